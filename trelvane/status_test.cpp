// The per-second status test: device events from the status word in pairs with
// partner arming, action timing by delay and interval, the time to shutdown of every
// unit and of the system, and the start and abort of the system shutdown. Main thread
// only. It reads only measured data from the shared block (status word, runtime,
// sensor presence); every configured value comes from the engine's own copies.
#include "trelvane/status_test.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/model_id.h"
#include "foundation/record_copy.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"
#include "trelvane/device_setup.h"
#include "trelvane/engine_calls.h"
#include "trelvane/main_loop.h"

EventState UpsEvents[MaxUps][DeviceEventCount];

std::uint16_t PomTimeToShutdown = NoTimeToShutdown;
std::uint8_t PomShutdownNow = 0;
std::uint8_t PomShutdownFrom = ReasonNone;
std::uint16_t PomShutdownFromDevice = NoIndex;
std::uint16_t PomShutdownFromGroup = NoIndex;
std::int32_t UPSTimeToShutdown = 65535;
std::uint8_t TypeOfAcFailShutdown = 0;
std::uint32_t last_test_time = 0;
ShutdownControl CD = {0, ReasonNone, -1, -1};
std::uint8_t UpsOffRequest[MaxUps];

namespace {

// Status-word bit of each event pair (events 2p and 2p + 1).
constexpr std::uint16_t kPairMask[StatusEventCount / 2] = {0x8000, 0x0004, 0x0002, 0x0001, 0x0008, 0x0010,
                                                           0x0040, 0x0080, 0x0100, 0x0200, 0x0800};
constexpr int kOnBattery = 2;
constexpr int kBatteryLow = 4;

// Read by the WAP thread's messages too.
std::atomic<std::uint16_t> g_published{NoTimeToShutdown};
// The rule of the unit whose own timer set shutdown-now in this pass (0xFF none): the
// shutdown's log line names that unit's rule, not that of the last unit evaluated.
constexpr std::uint8_t kNoRule = 0xFF;
std::uint8_t g_asking_rule = kNoRule;
ActionRunner g_run_action = &RunAction;
ShutdownProcedure g_shutdown = &System_shutdown;

// The records of the running pass (see PassRecord).
DeviceRecord g_pass_rec[MaxUps];
bool g_pass_ok[MaxUps];

void take_pass_records() {
    for (int d = 0; d < MaxUps; ++d)
        g_pass_ok[d] = DevSetup[d].named && SM_DEV[d] && unit_record_copy(d, g_pass_rec[d]);
}

int current_unit() {
    const unsigned d = actual_ctrl_dev.load();
    return d < static_cast<unsigned>(MaxUps) ? static_cast<int>(d) : -1;
}


// A value fed to the time to shutdown of the unit under test. A unit's battery rules
// count only when it may start the system shutdown; a Shutdown action's countdown always
// does, since the action shuts the host down whatever SystemShutdown says. The first feed
// of a pass is published at once so that messages built meanwhile show it.
void feed_time(int d, std::int64_t seconds, bool shutdown_action = false) {
    seconds = std::clamp<std::int64_t>(seconds, 0, 65535);
    if (seconds < UPSTimeToShutdown) UPSTimeToShutdown = static_cast<std::int32_t>(seconds);
    if (!DevSetup[d].system_shutdown && !shutdown_action) return;
    if (seconds < PomTimeToShutdown) PomTimeToShutdown = static_cast<std::uint16_t>(seconds);
    if (PublishedTimeToShutdown() == NoTimeToShutdown) PublishTimeToShutdown(PomTimeToShutdown);
}

bool group_member_rule(std::uint8_t rule) { return rule != 0 && IsUpsDefinedInGroup(); }

// The last runtime each unit reported, and when: a unit that loses its link on battery
// keeps draining it, so its runtime-lead rule runs on from that reading.
struct RuntimeSeen {
    std::uint16_t minutes = 0;
    std::uint32_t at = 0;  // 0: none known
};
RuntimeSeen g_runtime_seen[MaxUps];

bool runtime_known(std::uint16_t minutes) { return minutes != 0 && minutes != 0xFFFF; }

void note_runtime(int d, std::uint16_t minutes, std::uint32_t now) {
    if (runtime_known(minutes)) g_runtime_seen[d] = RuntimeSeen{minutes, now};
}

// Seconds of runtime left: the reported value, or the last known one less the time since
// it was read; -1 when none was ever known.
std::int64_t runtime_left_s(int d, std::uint16_t minutes, std::uint32_t now) {
    if (runtime_known(minutes)) return static_cast<std::int64_t>(minutes) * 60;
    RuntimeSeen& seen = g_runtime_seen[d];
    if (seen.at == 0) return -1;
    return std::max<std::int64_t>(static_cast<std::int64_t>(seen.minutes) * 60 - ElapsedSince(seen.at, now), 0);
}

}  // namespace

ActionRunner SetActionRunner(ActionRunner runner) {
    ActionRunner old = g_run_action;
    g_run_action = runner ? runner : &RunAction;
    return old;
}

ShutdownProcedure SetShutdownProcedure(ShutdownProcedure procedure) {
    ShutdownProcedure old = g_shutdown;
    g_shutdown = procedure ? procedure : &System_shutdown;
    return old;
}

int RunShutdownProcedure(int mode) { return g_shutdown(mode); }

void RunEventAction(int e, int k) { g_run_action(e, k); }

const DeviceRecord* PassRecord(int d) {
    return d >= 0 && d < MaxUps && g_pass_ok[d] ? &g_pass_rec[d] : nullptr;
}

std::int64_t ElapsedSince(std::uint32_t& stamp, std::uint32_t now) {
    std::int64_t diff = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(stamp);
    if (diff < 0) {
        stamp = now;
        diff = 0;
    }
    return diff;
}

bool ActionDue(ActionState& a, std::int64_t on_for, std::uint32_t now) {
    if (on_for < a.delay) return false;
    const bool ran_before = a.last_run != 0;
    const std::int64_t since_run = ran_before ? ElapsedSince(a.last_run, now) : INT64_MAX;
    return since_run >= a.interval && (a.interval != 0 || !ran_before);
}

void SetEventCondition(int d, int e, bool cond) {
    if (d < 0 || d >= MaxUps || e < 0 || e >= DeviceEventCount) return;
    EventState& ev = UpsEvents[d][e];
    ev.active = static_cast<std::uint8_t>(ev.polarity == 0 ? cond : !cond);
    if (ev.active) {
        const int p = EventPartner(e);
        if (p >= 0) UpsEvents[d][p].not_armed = 0;
        if (ev.since == 0) ev.since = pass_now();
    } else {
        ev.since = 0;
        for (ActionState& a : ev.action) a.last_run = 0;
    }
}

void SetUpsOffRequest(int d, std::uint8_t v) {
    if (d < 0 || d >= MaxUps) return;
    UpsOffRequest[d] = v;
    if (SM_DEV[d]) rec_store_u8(*SM_DEV[d], offsetof(DeviceRecord, ups_off_request), v);
}

void PublishTimeToShutdown(std::uint16_t seconds) {
    g_published.store(seconds, std::memory_order_relaxed);
    if (SM) SM->time_to_shutdown = seconds;
}

std::uint16_t PublishedTimeToShutdown() { return g_published.load(std::memory_order_relaxed); }

std::uint16_t EventStatusBit(int e) {
    return (e >= 0 && e < StatusEventCount) ? kPairMask[e / 2] : 0;
}

int EventPartner(int e) {
    if (e >= 0 && e < StatusEventCount) return e ^ 1;
    switch (e) {
        case 22:
        case 23: return 24;
        case 25:
        case 26: return 27;
        case 28: return 29;
        default: return -1;
    }
}

std::uint16_t DefaultEventText(std::uint8_t family, int e) {
    if (e < 0 || e >= DeviceEventCount) return 0;
    if (e >= StatusEventCount) return static_cast<std::uint16_t>(155 + (e - StatusEventCount));
    if (family == FamilyQuelmSts) return static_cast<std::uint16_t>(163 + e);
    if (e < 8) return static_cast<std::uint16_t>(15 + e);
    return static_cast<std::uint16_t>(30 + (e - 8));
}

void LoadActions(ActionState (&out)[ActionKindCount], const JobRecord& j) {
    const std::uint16_t enable[ActionKindCount] = {j.Log,      j.Execute, j.LocalMessage, j.NetMessage, j.Shutdown,
                                                   j.Email,    j.SMS,     j.Call,         j.Fax,        j.Voice};
    const std::uint16_t delay[ActionKindCount] = {j.LogDelay,   j.ExecuteDelay, j.LocalMessageDelay,
                                                  j.NetMessageDelay, j.ShutdownDelay, j.EmailDelay,
                                                  j.SMSDelay,   j.CallDelay,    j.FaxDelay,
                                                  j.VoiceDelay};
    for (int k = 0; k < ActionKindCount; ++k) {
        out[k].enabled = static_cast<std::uint8_t>(enable[k] & 0xFF);
        out[k].last_run = 0;
        out[k].delay = delay[k];
        out[k].interval = 0;
    }
    out[ActCommand].interval = j.ExecuteInterval;
    out[ActLocal].interval = j.LocalMessageInterval;
    out[ActBroadcast].interval = j.NetMessageInterval;
}

void StatusTestReset() {
    PomTimeToShutdown = NoTimeToShutdown;
    PomShutdownNow = 0;
    PomShutdownFrom = ReasonNone;
    PomShutdownFromDevice = NoIndex;
    PomShutdownFromGroup = NoIndex;
    UPSTimeToShutdown = 65535;
    TypeOfAcFailShutdown = 0;
    last_test_time = 0;
    for (RuntimeSeen& r : g_runtime_seen) r = RuntimeSeen{};
    CD = {0, ReasonNone, -1, -1};
    std::memset(UpsOffRequest, 0, sizeof UpsOffRequest);
    g_published.store(NoTimeToShutdown, std::memory_order_relaxed);
    g_asking_rule = kNoRule;
}

int IsUpsDefinedInGroup() {
    const int d = current_unit();
    if (d < 0) return 0;
    for (const GroupRecord& g : INI.Groups) {
        if (g.Name[0] == 0) continue;  // an unused group has no members
        for (int k = 0; k < MaxGroupMembers; ++k)
            if (GroupMember(g, k) == d + 1) return 1;
    }
    return 0;
}

std::int32_t CalculateShutdownTime(std::int32_t* battery, std::int32_t* lead, std::int32_t* spare) {
    const int d = current_unit();
    if (d < 0 || !DevSetup[d].system_shutdown) return 65535;
    const UnitSetup& u = DevSetup[d];
    const std::uint32_t now = pass_now();
    EventState& onbatt = UpsEvents[d][kOnBattery];
    const std::int64_t diff = onbatt.since ? ElapsedSince(onbatt.since, now) : 0;
    const DeviceRecord* rec = PassRecord(d);
    const std::uint16_t runtime = rec ? runtime_of(*rec) : std::uint16_t{0xFFFF};

    if (k_monitor > 5) {
        printfc("\n\rCalculateShutdownTime - RT: %lu  Start_time: %lu  DIFF: %ld ", static_cast<unsigned long>(now),
                static_cast<unsigned long>(onbatt.since), static_cast<long>(diff));
        printfc("\n\rCalculateShutdownTime - actual_ctrl_dev: %d  SystemSh: %d  ShutType: %d ", d,
                static_cast<int>(u.system_shutdown), static_cast<int>(u.rules));
        printfc("\n\rCalculateShutdownTime - UPSShutStatus.Battime (m): %d  BatteryLife (s): %d  ShutdownBattTime (m): %d ",
                static_cast<int>(runtime), static_cast<int>(u.batt_time), static_cast<int>(u.runtime_lead));
        printfc("\n\rCalculateShutdownTime - Num0: %ld  Num1: %ld  Num2: %ld   Pom: %ld ", static_cast<long>(*battery),
                static_cast<long>(*lead), static_cast<long>(*spare), 65535L);
    }

    std::int64_t bat = *battery;
    std::int64_t ld = *lead;
    if (u.rules & 1) bat = static_cast<std::int64_t>(u.batt_time) - diff;
    // A runtime that was never known (0 or 0xFFFF from the start) leaves the rule out.
    const std::int64_t left = runtime_left_s(d, runtime, now);
    if ((u.rules & 2) && left >= 0) ld = std::max<std::int64_t>(left - static_cast<std::int64_t>(u.runtime_lead) * 60, 0);
    if (u.rules & 4) *spare = 65535;
    *battery = static_cast<std::int32_t>(std::clamp<std::int64_t>(bat, INT32_MIN, INT32_MAX));
    *lead = static_cast<std::int32_t>(std::clamp<std::int64_t>(ld, INT32_MIN, INT32_MAX));
    const std::int32_t result = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::min(bat, ld), 0, 65535));

    if (k_monitor > 5)
        printfc("\n\rCalculateShutdownTime - Num0: %ld  Num1: %ld  Num2: %ld   Pom: %ld ", static_cast<long>(*battery),
                static_cast<long>(*lead), static_cast<long>(*spare), static_cast<long>(result));
    return result;
}

int TestAlarm(int e) {
    const int d = current_unit();
    if (d < 0 || e < 0 || e >= DeviceEventCount) return 0;
    EventState& ev = UpsEvents[d][e];
    const std::uint32_t now = pass_now();
    if (!ev.active) {
        ev.since = 0;
        for (ActionState& a : ev.action) a.last_run = 0;
        return 0;
    }
    if (INI.System.DisableJobs) return 3;
    if (ev.since == 0) ev.since = now;  // active events always carry their start
    const std::int64_t on_for = ElapsedSince(ev.since, now);
    const bool is_switch = DevSetup[d].family == FamilyQuelmSts;
    const bool single_shutdown = !is_switch && !group_member_rule(INI.System.DisableShutdownForSingleUPS);

    if (single_shutdown) {
        const ActionState& sd = ev.action[ActShutdown];
        if (sd.enabled && !ev.not_armed && on_for < sd.delay) feed_time(d, sd.delay - on_for, true);
        if (e == kOnBattery && DevSetup[d].system_shutdown) {
            std::int32_t bat = 65535, lead = 65535, spare = 65535;
            feed_time(d, CalculateShutdownTime(&bat, &lead, &spare));
        }
    }

    for (int k = 0; k < ActionKindCount; ++k) {
        ActionState& a = ev.action[k];
        if (!a.enabled) continue;
        if (ev.not_armed) return 2;
        if (!ActionDue(a, on_for, now)) continue;
        // A member of a group without its own shutdown stamps its Shutdown action
        // without running it; a transfer switch never asks for the shutdown.
        if (k != ActShutdown || single_shutdown) g_run_action(e, k);
        a.last_run = now;
    }
    return 0;
}

int TestBasicEvent() {
    const int d = current_unit();
    const DeviceRecord* rec = PassRecord(d);
    if (!rec) return 0;
    const std::uint16_t sw = status_word_of(*rec);
    note_runtime(d, runtime_of(*rec), pass_now());
    const bool in_group = IsUpsDefinedInGroup() != 0;
    const bool own_actions = !in_group || !INI.System.DeviceActions;
    const int count = rec->dd.sensors[0].state != SENSOR_ABSENT ? DeviceEventCount : StatusEventCount;

    for (int e = 0; e < count; ++e) {
        SetEventCondition(d, e, e < StatusEventCount ? (sw & kPairMask[e / 2]) != 0 : TestBasicEventSensor(e) != 0);
        if (own_actions) TestAlarm(e);
    }
    if (own_actions) TestAlarmSensor();
    if (in_group && INI.System.DeviceActions) return 1;
    if (in_group && INI.System.DisableShutdownForSingleUPS) return 2;

    const UnitSetup& u = DevSetup[d];
    const EventState& onbatt = UpsEvents[d][kOnBattery];
    const EventState& low = UpsEvents[d][kBatteryLow];
    if (onbatt.active && u.system_shutdown) {
        std::int32_t bat = 65535, lead = 65535, spare = 65535;
        CalculateShutdownTime(&bat, &lead, &spare);
        // The rule that gives the time is named even when the action timing already fed
        // the same value (the shutdown's log line carries it).
        if (std::min(bat, lead) <= UPSTimeToShutdown && std::min(bat, lead) < 65535) {
            UPSTimeToShutdown = std::min(bat, lead);
            TypeOfAcFailShutdown = bat < lead ? 0 : 1;
        }
        if (UPSTimeToShutdown < 0) UPSTimeToShutdown = 0;
    }
    if (onbatt.active && low.active) {
        UPSTimeToShutdown = 0;
        TypeOfAcFailShutdown = 3;
    }
    // Only a unit that may start the system shutdown counts in the pass minimum; a unit
    // that may not leaves the others' countdowns as they are.
    if (u.system_shutdown && UPSTimeToShutdown < PomTimeToShutdown)
        PomTimeToShutdown = static_cast<std::uint16_t>(std::max<std::int32_t>(UPSTimeToShutdown, 0));

    if (u.system_shutdown && UPSTimeToShutdown == 0) {
        PomShutdownNow = 1;
        PomShutdownFrom = low.active ? ReasonBatteryLow : ReasonOnBattery;
        PomShutdownFromDevice = static_cast<std::uint16_t>(d);
        g_asking_rule = TypeOfAcFailShutdown;
        if (u.ups_off_delay != -1) SetUpsOffRequest(d, 1);
    } else if (!(PomShutdownNow && PomShutdownFromDevice == d)) {
        // A request set by this unit's own Shutdown action in this pass stays.
        SetUpsOffRequest(d, 0);
    }
    return 0;
}

int MainUPSStatusTest(std::uint32_t now) {
    PomTimeToShutdown = NoTimeToShutdown;
    PomShutdownNow = 0;
    PomShutdownFrom = ReasonNone;
    PomShutdownFromDevice = NoIndex;
    PomShutdownFromGroup = NoIndex;
    g_asking_rule = kNoRule;
    set_agent_running(1);
    publish_heartbeat(now);

    // One pass per second. A clock set back starts a pass at once rather than
    // stopping every pass until it has caught up again.
    if (now == last_test_time) return 0;
    last_test_time = now;
    take_pass_records();

    int tested = 0;
    for (int d = 0; d < MaxUps; ++d) {
        if (!DevSetup[d].named || !SM_DEV[d]) continue;
        actual_ctrl_dev = static_cast<std::uint16_t>(d);
        IsAlarmSensor = 0;
        if (DevSetup[d].family == FamilyQuelmSts) {
            TestBasicEventSTS();
            continue;
        }
        ++tested;
        UPSTimeToShutdown = 65535;
        TestBasicEvent();
        if (INI.System.DataLog) LogData(d);
        {
            RecordWrite w(*SM_DEV[d]);  // an odd offset: stored under the record lock, never torn
            SM_DEV[d]->time_to_shutdown = DevSetup[d].system_shutdown
                                              ? static_cast<std::uint16_t>(std::clamp(UPSTimeToShutdown, 0, 65535))
                                              : NoTimeToShutdown;
        }
    }
    actual_ctrl_dev = NoIndex;
    if (tested == 0) return 0;

    if (INI.System.EnabledGroups) TestGroupEvent();
    actual_ctrl_dev = NoIndex;
    actual_ctrl_group = NoIndex;
    actual_ctrl_group_event = NoIndex;

    PublishTimeToShutdown(PomTimeToShutdown);
    const bool abort = CD.state == 1 && PomTimeToShutdown == NoTimeToShutdown;
    if (PomShutdownNow) {
        CD.state = 1;
        CD.reason = PomShutdownFrom;
        CD.device = PomShutdownFromDevice == NoIndex ? std::int16_t{-1} : static_cast<std::int16_t>(PomShutdownFromDevice);
        CD.group = PomShutdownFromGroup == NoIndex ? std::int16_t{-1} : static_cast<std::int16_t>(PomShutdownFromGroup);
        if (CD.reason == ReasonOnBattery && g_asking_rule != kNoRule) TypeOfAcFailShutdown = g_asking_rule;
        const int mode = (PomShutdownFromDevice == NoIndex && PomShutdownFromGroup != NoIndex) ? 2 : 0;
        g_shutdown(mode);
        return 1;
    }
    if (abort) {
        CD.state = 0;
        PublishTimeToShutdown(NoTimeToShutdown);
    }
    HtmlData();
    SheduleAction();
    return 0;
}
