// Groups and redundancy, evaluated once per pass after the units: members' runtimes and
// status from the pass's record copies, members' events from their event states, group
// event actions timed as device events are (no arming; DisableJobs does not stop them).
// The group set-up (usable members, used events, their conditions) is fixed by
// GroupStateInit; the pass neither allocates nor reads a file. Arithmetic on loads,
// powers and times is signed 64-bit.
#include "trelvane/groups.h"

#include <algorithm>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/device_data.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/model_id.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"
#include "trelvane/device_setup.h"

std::uint16_t actual_ctrl_group_event = 0xFFFF;

namespace {

constexpr std::uint8_t kTypeNone = 0;
constexpr std::uint8_t kTypeOverload = 23;
constexpr std::uint8_t kTypeNoOverload = 24;
constexpr std::uint8_t kTypeRefused = 0xFF;  // outside 1..24 in the file: never holds

struct Condition {
    std::uint8_t type;      // 1..24, or kTypeRefused
    std::uint8_t priority;  // low byte of the file's Priority
    std::uint8_t index;     // condition number 0..5 in the file
};

struct GroupEvent {
    std::uint8_t number;  // 0..63
    std::uint8_t n;       // conditions in use
    Condition cond[MaxGroupConditions];
};

struct GroupSetup {
    bool named;
    std::uint8_t level;    // RedundancyLevel
    std::uint8_t members;  // usable member slots
    std::uint8_t unit[MaxGroupMembers];  // unit index of each, in slot order
    std::uint8_t slot[MaxGroupMembers];  // its member slot
    std::uint8_t events;
    GroupEvent event[MaxGroupEvents];
};

GroupSetup g_group[MaxGroups];
GroupEventState g_state[MaxGroups][MaxGroupEvents];
std::uint32_t g_all_on_battery[MaxGroups];

// What has been told about refused values, so that set-up (run once per unit) tells it once.
std::uint8_t g_told_member[MaxGroups];
std::uint8_t g_told_cond[MaxGroups][MaxGroupEvents];

void tell_member(int g, int k, unsigned number) {
    if ((g_told_member[g] >> k) & 1u) return;
    g_told_member[g] = static_cast<std::uint8_t>(g_told_member[g] | (1u << k));
    printfc("\n\rGroup %d: member UPS_%02d = %u refused (units are 1..16)", g, k, number);
}

void tell_condition(int g, int ge, int c, unsigned type) {
    if ((g_told_cond[g][ge] >> c) & 1u) return;
    g_told_cond[g][ge] = static_cast<std::uint8_t>(g_told_cond[g][ge] | (1u << c));
    printfc("\n\rGroup %d event %d: condition Type%d = %u refused (types are 1..24) - the event never holds", g, ge,
            c + 1, type);
}

void setup_group(int g) {
    const GroupRecord& gr = INI.Groups[g];
    GroupSetup& s = g_group[g];
    s = GroupSetup{};
    s.named = gr.Name[0] != 0;
    if (!s.named) return;
    s.level = gr.RedundancyLevel;
    for (int k = 0; k < MaxGroupMembers; ++k) {
        const unsigned number = GroupMember(gr, k);
        if (number == 0) continue;  // a free slot
        if (number > static_cast<unsigned>(MaxUps)) {
            tell_member(g, k, number);
            continue;
        }
        s.unit[s.members] = static_cast<std::uint8_t>(number - 1);
        s.slot[s.members] = static_cast<std::uint8_t>(k);
        ++s.members;
    }
    for (int ge = 0; ge < MaxGroupEvents; ++ge) {
        const GroupEventRecord& er = gr.Events[ge];
        if (er.Type1 == 0) continue;  // not in use
        GroupEvent& ev = s.event[s.events++];
        ev.number = static_cast<std::uint8_t>(ge);
        for (int c = 0; c < MaxGroupConditions; ++c) {
            const unsigned type = GroupEventType(er, c);
            if (type == kTypeNone) continue;
            Condition& cd = ev.cond[ev.n++];
            cd.index = static_cast<std::uint8_t>(c);
            cd.priority = static_cast<std::uint8_t>(GroupEventPriority(er, c) & 0xFF);
            if (type > kTypeNoOverload) {
                tell_condition(g, ge, c, type);
                cd.type = kTypeRefused;
            } else {
                cd.type = static_cast<std::uint8_t>(type);
            }
        }
    }
}

// A group time joins the pass minimum (smaller wins).
void join(std::int64_t seconds) {
    seconds = std::clamp<std::int64_t>(seconds, 0, 65535);
    if (seconds < PomTimeToShutdown) PomTimeToShutdown = static_cast<std::uint16_t>(seconds);
}

void group_asks(int g, std::uint8_t reason) {
    PomShutdownNow = 1;
    PomShutdownFrom = reason;
    PomShutdownFromGroup = static_cast<std::uint16_t>(g);
    PomTimeToShutdown = 0;
}

bool on_battery(int d) {
    const DeviceRecord* r = PassRecord(d);
    return r && (status_word_of(*r) & SW_ON_BATTERY) != 0;
}

// The members' count for condition Type 1..22 (device event type - 1) by the Priority
// rule. A member counts once even when it has both the event and a lost link.
bool counted_condition(int g, const Condition& cd, GroupEventState& st) {
    const GroupSetup& s = g_group[g];
    const int e = cd.type - 1;
    int with = 0, lost = 0, either = 0;
    for (int i = 0; i < s.members; ++i) {
        const int d = s.unit[i];
        if (!DevSetup[d].named) continue;  // no events: never with, never lost
        const EventState& ev = UpsEvents[d][e];
        const bool has = ev.active && !ev.not_armed;
        const bool gone = cd.type != 1 && UpsEvents[d][0].active;
        with += has;
        lost += gone;
        either += has || gone;
    }
    if (INI.System.LostCommRaiseAlarm && with != 0) with = either;
    st.members = s.members;
    st.with = static_cast<std::uint8_t>(with);
    st.lost = static_cast<std::uint8_t>(lost);
    // A group without members has nothing to count: no counted condition holds.
    if (s.members == 0) return false;
    const int p = cd.priority;
    if (p <= 99) return with == p;
    if (p <= 253) return with >= p - 100;
    if (p == 254) return with >= s.members - 1;
    return with == s.members;
}

bool event_holds(int g, const GroupEvent& ev, GroupEventState& st) {
    for (int i = 0; i < ev.n; ++i) {
        const Condition& cd = ev.cond[i];
        bool holds;
        if (cd.type == kTypeRefused)
            holds = false;
        else if (cd.type == kTypeOverload)
            holds = IsRedundancyOverload(g, ev.number, cd.index) == 1;
        else if (cd.type == kTypeNoOverload)
            holds = IsRedundancyOverload(g, ev.number, cd.index) == 0;
        else
            holds = counted_condition(g, cd, st);
        if (!holds) return false;  // the remaining conditions are not evaluated
    }
    return true;
}

void run_group_event(int g, const GroupEvent& ev, std::uint32_t now) {
    GroupEventState& st = g_state[g][ev.number];
    actual_ctrl_group_event = ev.number;
    st.true_now = event_holds(g, ev, st) ? 1 : 0;
    if (!st.true_now) {
        st.since = 0;
        for (ActionState& a : st.action) a.last_run = 0;
        return;
    }
    if (st.since == 0) st.since = now;
    const std::int64_t on_for = ElapsedSince(st.since, now);
    for (int k = 0; k < ActionKindCount; ++k) {
        ActionState& a = st.action[k];
        if (!a.enabled) continue;
        if (on_for < a.delay) {
            if (k == ActShutdown) join(a.delay - on_for);
            continue;
        }
        if (!ActionDue(a, on_for, now)) continue;
        RunEventAction(ev.number, k);
        a.last_run = now;
    }
}

// Nominal apparent power of a member in VA, by its family's unit for the field: TORVA
// reports kVA, QUELM VA (single-phase protocol) or hundreds of VA.
std::int64_t nominal_va(const DeviceRecord& r, std::uint8_t family) {
    const std::int64_t n = r.dd.nominal_va;
    if (family == FamilyTorva) return n * 1000;
    return r.dd.proto_chars[0] == '1' ? n : n * 100;
}

}  // namespace

const GroupEventState& GroupEventStateOf(int g, int ge) {
    static const GroupEventState none{};
    if (g < 0 || g >= MaxGroups || ge < 0 || ge >= MaxGroupEvents) return none;
    return g_state[g][ge];
}

std::uint32_t GroupAllOnBatterySince(int g) { return g >= 0 && g < MaxGroups ? g_all_on_battery[g] : 0; }

int GroupMemberCount(int g) { return g >= 0 && g < MaxGroups ? g_group[g].members : 0; }

void GroupStateInit() {
    for (int g = 0; g < MaxGroups; ++g) {
        setup_group(g);
        g_all_on_battery[g] = 0;
        for (int ge = 0; ge < MaxGroupEvents; ++ge) {
            GroupEventState& st = g_state[g][ge];
            st = GroupEventState{};
            LoadActions(st.action, INI.Groups[g].Events[ge].Job);
        }
    }
    actual_ctrl_group_event = NoIndex;
}

std::uint16_t CalculateGroupBatteryRuntime(int g) {
    if (g < 0 || g >= MaxGroups) return NoGroupRuntime;
    const GroupSetup& s = g_group[g];
    std::uint16_t slots[MaxGroupMembers];
    int n = 0;
    for (int i = 0; i < s.members; ++i) {
        const int d = s.unit[i];
        if (!DevSetup[d].named || !on_battery(d)) continue;
        const std::uint16_t rt = runtime_of(*PassRecord(d));
        if (rt == 0xFFFF) continue;  // unknown runtime: not in the rule
        // Ascending: before the first greater value, the later ones one place on.
        int at = 0;
        while (at < n && slots[at] <= rt) ++at;
        for (int j = n; j > at; --j) slots[j] = slots[j - 1];
        slots[at] = rt;
        ++n;
    }
    return s.level < n ? slots[s.level] : NoGroupRuntime;
}

int IsRedundancyOverload(int g, int ge, int c) {
    if (g < 0 || g >= MaxGroups || ge < 0 || ge >= MaxGroupEvents) return 0;
    const GroupSetup& s = g_group[g];
    const int level = GroupEventPriority(INI.Groups[g].Events[ge], c) & 0xFF;
    const bool trace = k_monitor > 5;
    if (trace)
        printfc("\n\rCalculate RedundancyOverload (Group:%d,Event:%d,Type:%d) : ", g, ge,
                static_cast<int>(GroupEventType(INI.Groups[g].Events[ge], c)));

    std::int64_t sum = 0, largest = 0, phase[3] = {0, 0, 0};
    for (int i = 0; i < s.members; ++i) {
        const int d = s.unit[i];
        const DeviceRecord* r = PassRecord(d);
        if (!DevSetup[d].named || !r) continue;
        if (trace) printfc("\n\r  RO UPS:[%i] %s ", d, DevSetup[d].name);
        const std::uint8_t family = DevSetup[d].family;
        if (family != FamilyTorva && family != FamilyQuelm) {
            if (trace) printfc("\n\r  RO incompatible UPS type! ");
            return 0;
        }
        const std::int64_t p = nominal_va(*r, family) / 3;
        if (p == 0) {
            if (trace) printfc("\n\r  RO Bad data - Nominal is zero !");
            return 0;
        }
        sum += p;
        largest = std::max(largest, p);
        std::int64_t va[3];
        for (int ph = 0; ph < 3; ++ph) {
            va[ph] = static_cast<std::int64_t>(r->dd.out_load[ph]) * p / 100;
            phase[ph] += va[ph];
        }
        if (trace) {
            printfc("\n\r  RO Nominal (for 1 phase): %lld [%u] - model:[%u],binary:[%X,%X]", static_cast<long long>(p),
                    static_cast<unsigned>(r->dd.nominal_va), static_cast<unsigned>(r->dd.model_code),
                    static_cast<unsigned>(r->dd.raw_answer[2]), static_cast<unsigned>(r->dd.raw_answer[3]));
            printfc("\n\r  RO Loads: %u,%u,%u [%%]   %lld,%lld,%lld [VA]    Sum: %lld,%lld,%lld ",
                    static_cast<unsigned>(r->dd.out_load[0]), static_cast<unsigned>(r->dd.out_load[1]),
                    static_cast<unsigned>(r->dd.out_load[2]), static_cast<long long>(va[0]),
                    static_cast<long long>(va[1]), static_cast<long long>(va[2]), static_cast<long long>(phase[0]),
                    static_cast<long long>(phase[1]), static_cast<long long>(phase[2]));
        }
    }
    // 90 % of what is left after losing `level` of the largest members, toward zero.
    const std::int64_t capacity = (sum - largest * level) * 9 / 10;
    const int overload = phase[0] > capacity || phase[1] > capacity || phase[2] > capacity ? 1 : 0;
    if (trace)
        printfc("\n\r  RO Status:%d  level:%d  PoutsumNom:%lld  PoutmaxNom:%lld  load:%lld  ", overload, level,
                static_cast<long long>(sum), static_cast<long long>(largest), static_cast<long long>(capacity));
    return overload;
}

void TestGroupEvent() {
    const std::uint32_t now = pass_now();
    actual_ctrl_dev = NoIndex;
    for (int g = 0; g < MaxGroups; ++g) {
        const GroupSetup& s = g_group[g];
        if (!s.named) continue;
        const GroupRecord& gr = INI.Groups[g];
        actual_ctrl_group = static_cast<std::uint16_t>(g);

        // 1. Battery runtime at the redundancy level.
        if (gr.AllowedBatteryShutdown) {
            const std::uint16_t r = CalculateGroupBatteryRuntime(g);
            if (r < NoGroupRuntime) {
                const std::int64_t t = (static_cast<std::int64_t>(r) - gr.BatteryRuntimeShutdown) * 60;
                if (t < 1)
                    group_asks(g, ReasonGroupRuntime);
                else
                    join(t);
            }
        }

        // 2. Every member on battery for the group's delay. A group without members is
        // never all on battery.
        if (gr.AllowedSystemShutdown) {
            bool all = s.members > 0;
            for (int i = 0; all && i < s.members; ++i) all = DevSetup[s.unit[i]].named && on_battery(s.unit[i]);
            if (all) {
                if (g_all_on_battery[g] == 0) g_all_on_battery[g] = now;
                const std::int64_t t =
                    static_cast<std::int64_t>(gr.SystemShutdownDelay) * 60 - ElapsedSince(g_all_on_battery[g], now);
                if (t < 1)
                    group_asks(g, ReasonGroupAllOnBattery);
                else
                    join(t);
            } else {
                g_all_on_battery[g] = 0;
            }
        }

        // 3. Messages built meanwhile show the time gathered so far.
        if (PublishedTimeToShutdown() == NoTimeToShutdown) PublishTimeToShutdown(PomTimeToShutdown);

        // 4..6. The group events.
        for (int i = 0; i < s.events; ++i) run_group_event(g, s.event[i], now);
        actual_ctrl_group_event = NoIndex;
    }
}
