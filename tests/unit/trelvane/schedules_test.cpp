// Schedule runs over the test's clock with the time zone pinned: which schedules fire in
// which minute (once, daily, weekly, monthly, the day rules), once per minute across the
// ten-second marks, the UPS off with the restart up to the unit's next UPS-on, the UPS
// commands, the system shutdowns with their reasons and log order, the minutes run late
// after a busy main thread (never after a clock step), and the look-ahead against a plain
// minute-by-minute search, also across daylight-saving changes.
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "foundation/schedule.h"
#include "sharecom/ups_requests.h"
#include "trelvane/schedules.h"
#include "tests/unit/tz_helper.h"

using namespace engine_test;

namespace {

// What reached the units (network units: every request is a datagram) and the shutdowns.
struct Sent {
    std::uint16_t type;
    std::uint16_t device;
    std::uint16_t a, b;  // UPS off: delay, restart; command: command, value
};
std::vector<Sent> g_sent;
struct Shut {
    int mode;
    std::uint8_t reason;
    int log_lines;  // event-log lines written before the procedure started
};
std::vector<Shut> g_shuts;
std::string g_dir;

int lines_in(const std::string& path) {
    std::ifstream in(path);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

int fake_send(std::uint16_t type, const char*, std::uint16_t device, const std::uint8_t* p, std::size_t len,
              std::uint8_t, std::uint16_t) {
    Sent s{type, device, 0, 0};
    if (len >= 4) {
        s.a = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
        s.b = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
    }
    if (type == 15 && len >= 4) s = {type, device, p[0], static_cast<std::uint16_t>(p[2] | (p[3] << 8))};
    g_sent.push_back(s);
    return 0;
}
int record_shut(int mode) {
    g_shuts.push_back({mode, CD.reason, lines_in(g_dir + "event.log")});
    return 0;
}

// Seconds since 1970 of a UTC calendar time.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&tm));
}

class Schedules : public Engine {
protected:
    void SetUp() override {
        set_tz("UTC0");
        Engine::SetUp();
        g_dir = dir_;
        saved_send_ = ups_rq_net_send;
        ups_rq_net_send = fake_send;
        SetShutdownProcedure(&record_shut);
        g_sent.clear();
        g_shuts.clear();
        SchedulesReset();
        // The texts of the schedule lines as the shipped language file words them.
        std::snprintf(LangText[101], sizeof LangText[101], "Schedule:");
        std::snprintf(LangText[102], sizeof LangText[102], "UPS off and system shutdown");
        std::snprintf(LangText[103], sizeof LangText[103], "UPS off");
        std::snprintf(LangText[104], sizeof LangText[104], "UPS on");
        std::snprintf(LangText[105], sizeof LangText[105], "UPS test");
        std::snprintf(LangText[106], sizeof LangText[106], "Battery test");
        std::snprintf(LangText[107], sizeof LangText[107], "Panel test");
        std::snprintf(LangText[267], sizeof LangText[267], "System shutdown");
    }
    void TearDown() override {
        ups_rq_net_send = saved_send_;
        Engine::TearDown();
        set_tz(nullptr);
    }
    static void set_tz(const char* tz) {
        if (tz)
            setenv("TZ", tz, 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A network unit (link kind 3) at remote device 10 + d with a UPS-off delay of 120 s.
    void net_unit(int d, const char* name) {
        UpsRecord& u = unit(d, name, kTorva, 3);
        bytes::text_put(u.IPAddress, sizeof u.IPAddress, "127.0.0.1");
        u.Device = static_cast<std::uint16_t>(10 + d);
        u.UPSShutdown = 1;
        u.UPSShutdownDelay = 120;
    }
    void schedule(int i, std::int64_t start, unsigned unit_index, unsigned action, unsigned timing, unsigned day = 0) {
        ScheduleRecord& s = INI.Schedules[i];
        s = ScheduleRecord{};
        s.StartTime = static_cast<std::uint32_t>(start);
        s.UpsIndex = static_cast<std::uint16_t>(unit_index);
        s.Action = static_cast<std::uint8_t>(action);
        s.Timing = static_cast<std::uint8_t>(timing);
        s.Day = static_cast<std::uint8_t>(day);
    }
    std::vector<std::string> schedule_lines() const {
        std::vector<std::string> out;
        std::istringstream in(event_log());
        for (std::string l; std::getline(in, l);) {
            const auto p = l.find("Schedule:");
            if (p != std::string::npos) out.push_back(l.substr(p));
        }
        return out;
    }
    int (*saved_send_)(std::uint16_t, const char*, std::uint16_t, const std::uint8_t*, std::size_t, std::uint8_t,
                       std::uint16_t) = nullptr;
};

constexpr std::uint16_t kUpsOff = 14, kCommand = 15;

// Each row: one schedule (a UPS test command for unit 0) and the minutes it must and must
// not fire in. RunSchedules is called at a mark inside each probed minute.
TEST_F(Schedules, FireInTheirMinutesByTimingAndDay) {
    struct Probe {
        std::int64_t t;
        bool fires;
    };
    struct Case {
        const char* what;
        std::int64_t start;
        unsigned timing, day;
        std::vector<Probe> probes;
    } const cases[] = {
        {"once", utc(2026, 3, 14, 12, 34, 56), 1, 0,
         {{utc(2026, 3, 14, 12, 33, 50), false},
          {utc(2026, 3, 14, 12, 34, 0), true},
          {utc(2026, 3, 14, 12, 35, 0), false},
          {utc(2026, 3, 15, 12, 34, 0), false},
          {utc(2027, 3, 14, 12, 34, 0), false}}},
        {"daily, start in the future", utc(2030, 1, 1, 6, 30), 2, 0,
         {{utc(2026, 3, 14, 6, 30, 20), true}, {utc(2026, 3, 15, 6, 30, 0), true}, {utc(2026, 3, 15, 6, 31, 0), false},
          {utc(2026, 3, 15, 7, 30, 0), false}}},
        {"weekly on Saturday", utc(2026, 1, 1, 22, 0), 3, 6,
         {{utc(2026, 3, 14, 22, 0, 40), true}, {utc(2026, 3, 15, 22, 0, 0), false}, {utc(2026, 3, 21, 22, 0, 0), true}}},
        {"monthly on the 31st", utc(2026, 1, 1, 3, 15), 4, 31,
         {{utc(2026, 1, 31, 3, 15, 0), true}, {utc(2026, 4, 30, 3, 15, 0), false}, {utc(2026, 5, 1, 3, 15, 0), false},
          {utc(2026, 5, 31, 3, 15, 0), true}}},
        {"unknown timing", utc(2026, 3, 14, 12, 0), 5, 0, {{utc(2026, 3, 14, 12, 0, 0), false}}},
    };
    net_unit(0, "alpha");
    setup();
    for (const Case& c : cases) {
        for (const Probe& p : c.probes) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(p.t));
            schedule(0, c.start, 0, 4, c.timing, c.day);
            g_sent.clear();
            RunSchedules(p.t);
            RunSchedules(p.t + 9);  // a later mark of the same minute runs nothing again
            ASSERT_EQ(g_sent.size(), p.fires ? 1u : 0u);
            if (p.fires) {
                EXPECT_EQ(g_sent[0].type, kCommand);
                EXPECT_EQ(g_sent[0].device, 10);
                EXPECT_EQ(g_sent[0].a, 3);
                EXPECT_EQ(g_sent[0].b, 1);
                EXPECT_EQ(INI.Schedules[0].LastRun, static_cast<std::uint32_t>(p.t));
            }
        }
    }
}

// The marks: every second of a minute is a pass, the schedules of the minute run at its
// first ten-second mark and never again in it. The first schedule names a slot without
// a unit: it is skipped, left unstamped, and the second still runs.
TEST_F(Schedules, RunOncePerMinuteAtTheMarksAndSkipAnEmptySlot) {
    net_unit(0, "alpha");
    setup();
    const std::int64_t m = utc(2026, 3, 14, 8, 0);
    schedule(0, m, 5, 5, 2);  // unit slot 5 has no name
    schedule(1, m, 0, 6, 2);  // panel test of unit 0
    schedule(2, m, 0, 0, 2);  // an empty schedule
    schedule(3, m, 99, 4, 2); // beyond the units
    for (std::int64_t t = m - 5; t < m + 65; ++t) ScheduleMark(t, t);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].type, kCommand);
    EXPECT_EQ(g_sent[0].a, 5);
    EXPECT_EQ(INI.Schedules[0].LastRun, 0u);
    EXPECT_EQ(INI.Schedules[1].LastRun, static_cast<std::uint32_t>(m));
    EXPECT_EQ(schedule_lines(), std::vector<std::string>{"Schedule: Panel test"});
    EXPECT_TRUE(g_shuts.empty());
}

// Every action: what is sent (delay, restart; command, value), the log line and, for 1
// and 7, the shutdown with its reason, after the log line (1) or before it (7).
TEST_F(Schedules, EachActionSendsLogsAndShutsDownAsItShould) {
    struct Case {
        unsigned action;
        std::vector<Sent> sent;
        const char* line;
        int shut_reason;  // -1 none
        bool logged_before_shutdown;
    } const cases[] = {
        {1, {{kUpsOff, 10, 120, 510}}, "Schedule: UPS off and system shutdown", 97, true},
        {2, {{kUpsOff, 10, 1, 510}}, "Schedule: UPS off", -1, false},
        {3, {}, "Schedule: UPS on", -1, false},
        {4, {{kCommand, 10, 3, 1}}, "Schedule: UPS test", -1, false},
        {5, {{kCommand, 10, 4, 1}}, "Schedule: Battery test", -1, false},
        {6, {{kCommand, 10, 5, 1}}, "Schedule: Panel test", -1, false},
        {7, {}, "Schedule: System shutdown", 96, false},
        {9, {}, "Schedule:", -1, false},
    };
    net_unit(0, "alpha");
    net_unit(1, "beta");
    setup();
    int day = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("action " + std::to_string(c.action));
        // A daily schedule at 22:00, and the unit's UPS-on at 06:30 (510 minutes later);
        // a UPS-on of the other unit at 23:00 must not count.
        const std::int64_t t = utc(2026, 3, 1 + day++, 22, 0, 10);
        schedule(0, utc(2026, 1, 1, 22, 0), 0, c.action, 2);
        schedule(1, utc(2026, 1, 1, 23, 0), 1, 3, 2);
        schedule(2, utc(2026, 1, 1, 6, 30), 0, 3, 2);
        g_sent.clear();
        g_shuts.clear();
        const int before = static_cast<int>(schedule_lines().size());
        RunSchedules(t);
        ASSERT_EQ(g_sent.size(), c.sent.size());
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            EXPECT_EQ(g_sent[i].type, c.sent[i].type);
            EXPECT_EQ(g_sent[i].device, c.sent[i].device);
            EXPECT_EQ(g_sent[i].a, c.sent[i].a);
            EXPECT_EQ(g_sent[i].b, c.sent[i].b);
        }
        const auto lines = schedule_lines();
        ASSERT_EQ(static_cast<int>(lines.size()), before + 1);
        EXPECT_EQ(lines.back(), c.line);
        if (c.shut_reason < 0) {
            EXPECT_TRUE(g_shuts.empty());
            continue;
        }
        ASSERT_EQ(g_shuts.size(), 1u);
        EXPECT_EQ(g_shuts[0].mode, 0);
        EXPECT_EQ(g_shuts[0].reason, c.shut_reason);
        const int total = lines_in(g_dir + "event.log");
        EXPECT_EQ(g_shuts[0].log_lines, c.logged_before_shutdown ? total : total - 1);
    }
}

// The restart of a UPS off: none without a UPS-on of the unit; a UPS-on in the same
// minute is not a restart of 0 minutes but tomorrow's; the earliest of several counts.
TEST_F(Schedules, RestartComesFromTheUnitsNextUpsOn) {
    net_unit(0, "alpha");
    setup();
    const std::int64_t t = utc(2026, 3, 14, 22, 0, 10);
    schedule(0, utc(2026, 1, 1, 22, 0), 0, 2, 2);
    EXPECT_EQ(FindReboot(t, 0), 0xFFFF);
    RunSchedules(t);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].b, 0xFFFF) << "no UPS-on: no restart";

    schedule(1, utc(2026, 1, 1, 22, 0), 0, 3, 2);
    EXPECT_EQ(FindReboot(t, 0), 1440) << "the UPS-on of the same minute is tomorrow's";
    schedule(2, utc(2026, 3, 16, 1, 0), 0, 3, 1);
    EXPECT_EQ(FindReboot(t, 0), 1440);
    schedule(3, utc(2026, 3, 15, 0, 1), 0, 3, 1);
    EXPECT_EQ(FindReboot(t, 0), 121);
    schedule(4, utc(2026, 3, 15, 0, 0), 1, 3, 1);  // another unit's
    EXPECT_EQ(FindReboot(t, 0), 121);
    schedule(5, utc(2026, 4, 15, 0, 0), 2, 3, 1);
    EXPECT_EQ(FindReboot(utc(2026, 3, 14, 0, 0), 2), 0xFFFF) << "more than 31 days ahead";
    EXPECT_EQ(FindReboot(utc(2026, 3, 15, 0, 1), 2), 31 * 1440 - 1);
}


// Daylight-saving nights in real zones, run mark by mark from a daily UPS off at 22:00:
// the restart is the real minutes up to the unit's daily UPS-on; on a night without the
// UPS-on's local time (clock set forward over it) the UPS-on runs the gap's length later;
// a daily UPS test at that local time runs once in the night, also when its local time
// shows twice (clock set back), at the first showing; an ordinary night is unchanged.
TEST_F(Schedules, DaylightSavingNightsRestartInRealMinutesAndRunOnce) {
    struct Night {
        const char* what;
        const char* tz;
        int y, mo, d;    // the local evening of the UPS off
        int on_h, on_m;  // local time of the UPS-on and of the UPS test
        unsigned restart;
        std::int64_t runs_at;  // the one minute the UPS test runs in
    } const nights[] = {
        {"Prague, spring forward", "Europe/Prague", 2027, 3, 27, 2, 30, 270, utc(2027, 3, 28, 1, 30)},
        {"Prague, fall back", "Europe/Prague", 2027, 10, 30, 2, 30, 270, utc(2027, 10, 31, 0, 30)},
        {"Prague, ordinary night", "Europe/Prague", 2027, 5, 15, 2, 30, 270, utc(2027, 5, 16, 0, 30)},
        {"New York, spring forward", "America/New_York", 2027, 3, 13, 2, 30, 270, utc(2027, 3, 14, 7, 30)},
        {"New York, fall back", "America/New_York", 2027, 11, 6, 1, 30, 210, utc(2027, 11, 7, 5, 30)},
        {"New York, ordinary night", "America/New_York", 2027, 6, 12, 2, 30, 270, utc(2027, 6, 13, 6, 30)},
    };
    net_unit(0, "alpha");
    setup();
    for (const Night& n : nights) {
        SCOPED_TRACE(n.what);
        set_tz(n.tz);
        for (int i = 0; i < MaxSchedules; ++i) INI.Schedules[i] = ScheduleRecord{};
        schedule(0, local_minute(2027, 1, 10, 22, 0), 0, 2, 2);            // UPS off
        schedule(1, local_minute(2027, 1, 10, n.on_h, n.on_m), 0, 3, 2);   // UPS on
        schedule(2, local_minute(2027, 1, 10, n.on_h, n.on_m), 0, 4, 2);   // UPS test
        const std::int64_t off = local_minute(n.y, n.mo, n.d, 22, 0);
        EXPECT_EQ(FindReboot(off, 0), n.restart);
        SchedulesReset();
        g_sent.clear();
        std::vector<std::int64_t> test_runs;
        for (std::int64_t t = off; t < off + 10 * 3600; t += 10) {
            const std::size_t before = g_sent.size();
            ScheduleMark(t, t);
            for (std::size_t i = before; i < g_sent.size(); ++i)
                if (g_sent[i].type == kCommand) test_runs.push_back(t / 60 * 60);
        }
        ASSERT_FALSE(g_sent.empty());
        EXPECT_EQ(g_sent[0].type, kUpsOff);
        EXPECT_EQ(g_sent[0].b, n.restart) << "restart minutes of the UPS off";
        EXPECT_EQ(test_runs, std::vector<std::int64_t>{n.runs_at});
        EXPECT_EQ(INI.Schedules[1].LastRun / 60, n.runs_at / 60) << "the UPS-on ran in the same minute";
    }
}

// Minutes whose marks were all missed while the main thread was busy are run late, up to
// five minutes back; when the wall clock moved without the steady clock (set forward,
// a hibernation) or went back, no minute is run late.
TEST_F(Schedules, MissedMinutesRunLateOnlyWhenTheClocksAgree) {
    net_unit(0, "alpha");
    setup();
    const std::int64_t m0 = utc(2026, 3, 14, 9, 0);
    struct Case {
        const char* what;
        std::int64_t wall_gap, steady_gap;  // from a mark in minute m0 to the next mark
        std::vector<int> minutes_run;       // offsets from m0 whose schedules ran
    } const cases[] = {
        {"busy for three minutes", 190, 190, {1, 2, 3}},
        {"busy for eight minutes", 490, 490, {3, 4, 5, 6, 7, 8}},
        {"clock set forward two hours", 7200, 10, {120}},
        {"clock set back", -3000, 10, {-50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A once schedule in each minute from m0 - 60 to m0 + 130, each a different command
        // value cannot be told apart, so each minute gets its own unit-0 test command and
        // the run is read back from the last-run stamps.
        SchedulesReset();
        for (int i = 0; i < MaxSchedules; ++i) INI.Schedules[i] = ScheduleRecord{};
        std::vector<int> offsets;
        for (int k : {-50, 1, 2, 3, 4, 5, 6, 7, 8, 120}) offsets.push_back(k);
        for (std::size_t i = 0; i < offsets.size(); ++i) schedule(static_cast<int>(i), m0 + offsets[i] * 60, 0, 4, 1);
        ScheduleMark(m0, 1000);
        ScheduleMark(m0 + c.wall_gap, 1000 + c.steady_gap);
        std::vector<int> ran;
        for (std::size_t i = 0; i < offsets.size(); ++i)
            if (INI.Schedules[i].LastRun != 0) ran.push_back(offsets[i]);
        EXPECT_EQ(ran, c.minutes_run);
    }
}

// The look-ahead against the plain search it replaces (every minute of 31 days, the due
// test of each UPS-on schedule), in UTC and in zones with daylight saving (whole and half
// hours), from times around the changes, for local times that are skipped or repeated on
// those days.
TEST_F(Schedules, LookAheadMatchesTheMinuteByMinuteSearch) {
    auto slow = [](std::int64_t t, int u) -> std::uint16_t {
        const std::int64_t from = t / 60 * 60;
        for (std::int64_t k = 1; k < 31 * 1440; ++k)
            for (const ScheduleRecord& s : INI.Schedules)
                if (s.Action == 3 && s.UpsIndex == u && ScheduleDue(from + 60 * k, s))
                    return static_cast<std::uint16_t>(k);
        return 0xFFFF;
    };
    net_unit(0, "alpha");
    setup();
    struct Sched {
        std::int64_t start;
        unsigned timing, day;
    };
    const std::vector<std::vector<Sched>> sets = {
        {{utc(2026, 1, 1, 2, 30), 2, 0}},                                  // daily in the hour that is skipped / repeated
        {{utc(2026, 1, 1, 1, 30), 3, 0}, {utc(2026, 1, 1, 23, 59), 4, 31}}, // weekly Sunday, monthly 31st
        {{utc(2026, 3, 29, 1, 45), 1, 0}, {utc(2026, 10, 25, 0, 45), 1, 0}},
        {{utc(2026, 1, 1, 0, 0), 4, 29}},
    };
    const std::int64_t froms[] = {utc(2026, 3, 28, 23, 59, 30), utc(2026, 3, 29, 0, 40), utc(2026, 10, 24, 23, 50),
                                  utc(2026, 10, 25, 0, 30), utc(2026, 10, 25, 0, 50), utc(2026, 10, 25, 1, 0),
                                  utc(2026, 2, 1, 12, 0),
                                  // New York's changes (07:00 and 06:00 UTC), Lord Howe's half-hour ones
                                  utc(2026, 3, 8, 3, 0), utc(2026, 3, 8, 6, 59), utc(2026, 11, 1, 5, 10),
                                  utc(2026, 4, 4, 14, 0), utc(2026, 10, 3, 15, 0)};
    for (const char* tz : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "America/New_York", "Australia/Lord_Howe"}) {
        set_tz(tz);
        // Daily schedules at local times that the zone's changes skip or repeat.
        std::vector<std::vector<Sched>> zone_sets = sets;
        for (int hm : {130, 200, 215, 230, 245})
            zone_sets.push_back({{local_minute(2026, 1, 10, hm / 100, hm % 100), 2, 0}, {local_minute(2026, 1, 10, 2, 10), 3, 0}});
        for (const auto& set : zone_sets) {
            for (int i = 0; i < MaxSchedules; ++i) INI.Schedules[i] = ScheduleRecord{};
            for (std::size_t i = 0; i < set.size(); ++i)
                schedule(static_cast<int>(i), set[i].start, 0, 3, set[i].timing, set[i].day);
            for (std::int64_t from : froms) {
                SCOPED_TRACE(std::string(tz) + " from " + std::to_string(from) + " first " +
                             std::to_string(set[0].start));
                EXPECT_EQ(FindReboot(from, 0), slow(from, 0));
            }
        }
    }
}

}  // namespace
