// Schedule runs: the ten-second marks, the actions of each due schedule (UPS off with
// restart, UPS commands, system shutdown) and the look-ahead for a unit's next UPS-on.
// Main thread. A schedule runs at most once in its minute; it never acts on a slot
// without a unit, and the look-ahead never changes the schedule being run.
#include "trelvane/schedules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/schedule.h"
#include "sharecom/ups_requests.h"
#include "trelvane/device_setup.h"
#include "trelvane/engine_calls.h"
#include "trelvane/main_loop.h"
#include "trelvane/status_test.h"
#include "trelvane/worker_threads.h"

namespace {

constexpr int kActUpsOffShutdown = 1, kActUpsOff = 2, kActUpsOn = 3, kActCommand1 = 4, kActCommand3 = 6,
              kActShutdown = 7;
constexpr std::uint8_t kReasonSchedule = 96, kReasonScheduleUpsOff = 97;
constexpr std::int64_t kLookAheadMinutes = 31 * 24 * 60;  // 31 days
// Wall and steady clock may disagree by this much between two marks before the wall
// clock counts as set (a jump, a hibernation): then no minute is run late.
constexpr std::int64_t kClockSlack = 60;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((b - 1 - a) / b); }

// Mark state: the minute, wall time and steady time of the last mark.
bool g_marked = false;
std::int64_t g_mark_minute = 0, g_mark_wall = 0, g_mark_steady = 0;

// The first minute in (from, last] in which s fires, or -1. Each local day of the window
// has one wanted hour and minute; the time mktime gives for it, and that time one DST
// step either way (a repeated local hour), are the candidates; on a day whose wanted
// time does not exist (the clock set forward over it) every minute around it is one. The
// due test itself decides which of them fire.
std::int64_t next_firing_minute(const ScheduleRecord& s, std::int64_t from, std::int64_t last) {
    std::int64_t best = -1;
    auto consider = [&](std::int64_t t) {
        const std::int64_t m = floor_div(t, 60);
        if (m <= from || m > last || (best >= 0 && m >= best)) return;
        if (ScheduleDue(m * 60, s)) best = m;
    };
    constexpr std::int64_t kSteps[] = {0, -3600, 3600, -1800, 1800, -7200, 7200};
    constexpr std::int64_t kGapReach = 3 * 3600;  // farther than any clock change
    if (s.Timing == 1) {
        for (std::int64_t k : kSteps) consider(static_cast<std::int64_t>(s.StartTime) + k);
        return best;
    }
    if (s.Timing < 2 || s.Timing > 4) return -1;
    std::tm start{};
    const std::time_t st = static_cast<std::time_t>(s.StartTime);
    if (!localtime_r(&st, &start)) return -1;
    std::tm day{};
    const std::time_t ft = static_cast<std::time_t>(from * 60);
    if (!localtime_r(&ft, &day)) return -1;
    const std::int64_t days = (last - from) / (24 * 60) + 2;
    for (std::int64_t k = 0; k <= days; ++k) {
        std::tm want = day;
        want.tm_mday += static_cast<int>(k);
        want.tm_hour = start.tm_hour;
        want.tm_min = start.tm_min;
        want.tm_sec = 0;
        want.tm_isdst = -1;
        const std::time_t c = std::mktime(&want);
        if (c == static_cast<std::time_t>(-1)) continue;
        for (std::int64_t step : kSteps) consider(static_cast<std::int64_t>(c) + step);
        if (want.tm_hour != start.tm_hour || want.tm_min != start.tm_min)  // no such local time that day
            for (std::int64_t m = c - kGapReach; m <= c + kGapReach; m += 60) consider(m);
        if (best >= 0 && best * 60 < static_cast<std::int64_t>(c) - kGapReach - 3600) break;  // later days fire later
    }
    return best;
}

void do_shutdown(std::uint8_t reason) {
    CD.reason = reason;
    CD.device = -1;
    CD.group = -1;
    RunShutdownProcedure(0);
}

// One due schedule (its own copy), already checked to name a unit.
void run_schedule(const ScheduleRecord& job, std::int64_t now, std::uint32_t stamp, ScheduleRecord& slot) {
    const unsigned u = job.UpsIndex;
    char text[3 * (LangTextLen + 1) + 16];
    int n = std::snprintf(text, sizeof text, "%s", lang_text(101));
    auto append = [&](const char* fmt, auto... args) {
        if (n >= 0 && static_cast<std::size_t>(n) < sizeof text)
            n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), fmt, args...);
    };
    switch (job.Action) {
        case kActUpsOffShutdown:
        case kActUpsOff: {
            append(" %s", lang_text(job.Action == kActUpsOff ? 103 : 102));
            const std::uint16_t restart = FindReboot(now, static_cast<int>(u));
            if (bDebug && restart != UPS_NO_RESTART) append(" [%u]", static_cast<unsigned>(restart));
            const std::uint16_t delay =
                job.Action == kActUpsOff ? std::uint16_t{1} : static_cast<std::uint16_t>(DevSetup[u].ups_off_delay);
            const int r = DalvorUPSOFF(u, delay, restart);
            if (r != UPSRQ_OK && r != UPSRQ_NOTHING) printfc("\n\rScheduler: UPS off of device %u failed (%d)", u, r);
            break;
        }
        case kActUpsOn: append(" %s", lang_text(104)); break;
        case kActCommand1:
        case kActCommand1 + 1:
        case kActCommand3: {
            append(" %s", lang_text(105 + (job.Action - kActCommand1)));
            const int r = DalvorUPSCommand(u, static_cast<std::uint16_t>(3 + job.Action - kActCommand1), 1);
            if (r != UPSRQ_OK) printfc("\n\rScheduler: UPS command to device %u failed (%d)", u, r);
            break;
        }
        case kActShutdown:
            append(" %s", lang_text(267));
            do_shutdown(kReasonSchedule);
            break;
        default: break;
    }
    Log_event(text, 99);
    slot.LastRun = stamp;
    if (job.Action == kActUpsOffShutdown) do_shutdown(kReasonScheduleUpsOff);
}

}  // namespace

std::uint16_t FindReboot(std::int64_t t, int u) {
    const std::int64_t from = floor_div(t, 60);
    const std::int64_t last = from + kLookAheadMinutes - 1;
    std::int64_t best = -1;
    for (const ScheduleRecord& s : INI.Schedules) {
        if (s.Action != kActUpsOn || s.UpsIndex != u) continue;
        const std::int64_t m = next_firing_minute(s, from, best >= 0 ? best - 1 : last);
        if (m >= 0) best = m;
    }
    return best < 0 ? UPS_NO_RESTART : static_cast<std::uint16_t>(best - from);
}

int RunSchedules(std::int64_t t, std::int64_t now) {
    for (int i = 0; i < MaxSchedules; ++i) {
        if (INI.Schedules[i].Action == 0) continue;
        if (!TestSchedules(t, INI, i)) continue;
        const ScheduleRecord job = ShedAction;
        if (k_monitor > 0)
            printfc("\n\rScheduler action executed: UPS_index: %u , Action_type: %u ", static_cast<unsigned>(job.UpsIndex),
                    static_cast<unsigned>(job.Action));
        if (job.UpsIndex >= MaxUps || !DevSetup[job.UpsIndex].named) {
            printfc("\n\rScheduler: no UPS found !");
            continue;  // not stamped: looked at again at the next mark of the minute
        }
        run_schedule(job, now, static_cast<std::uint32_t>(t), INI.Schedules[i]);
        if (stop_requested()) break;
    }
    return 0;
}

void ScheduleMark(std::int64_t now, std::int64_t steady) {
    std::tm lt{};
    const std::time_t tt = static_cast<std::time_t>(now);
    if (!localtime_r(&tt, &lt) || lt.tm_sec % 10 != 0) return;
    const std::int64_t minute = floor_div(now, 60);
    const bool was_marked = g_marked;
    const std::int64_t last_minute = g_mark_minute;
    const bool clocks_agree = now - g_mark_wall > 0 && std::llabs((now - g_mark_wall) - (steady - g_mark_steady)) <= kClockSlack;
    g_marked = true;
    g_mark_minute = minute;
    g_mark_wall = now;
    g_mark_steady = steady;
    if (was_marked && clocks_agree)
        for (std::int64_t m = std::max(last_minute + 1, minute - ScheduleCatchUpMinutes); m < minute; ++m)
            RunSchedules(m * 60, now);
    RunSchedules(now, now);
}

void SchedulesReset() { g_marked = false; }

void SheduleAction() { ScheduleMark(real_time.load(), static_cast<std::int64_t>(worker_clock_s())); }
