// The status pass as a function of the clock: action delays and intervals, partner
// arming, the battery-time and runtime-lead rules, the Shutdown-action countdown, the
// pass minimum over units, the start and abort of the shutdown, and the group rules.
// Every table row is one pass at its own second; nothing sleeps.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "engine_fixture.h"

using namespace engine_test;

namespace {

struct Row {
    std::uint32_t dt;          // seconds after T0
    std::uint16_t sw;          // status word of unit 0 before the pass
    std::vector<std::pair<int, int>> calls;  // (event, kind) run in this pass, in order
};

}  // namespace

class StatusPass : public Engine {
protected:
    void drive(const std::vector<Row>& rows, int d = 0) {
        for (const Row& r : rows) {
            status(d, r.sw);
            pass(T0 + r.dt);
            std::vector<Call> want;
            for (auto [e, k] : r.calls) want.push_back({T0 + r.dt, d, e, k});
            EXPECT_EQ(calls_at(T0 + r.dt), want) << "pass at +" << r.dt << " s";
        }
    }
    // Published system time, unit time and the result of one pass.
    struct Tts {
        std::uint32_t dt;
        std::uint16_t sw;
        std::uint16_t system;
        std::uint16_t unit;
        int started;
    };
    void drive_tts(const std::vector<Tts>& rows, int d = 0) {
        for (const Tts& r : rows) {
            status(d, r.sw);
            const int started = pass(T0 + r.dt);
            EXPECT_EQ(SM->time_to_shutdown, r.system) << "system time at +" << r.dt;
            EXPECT_EQ(SM_DEV[d]->time_to_shutdown, r.unit) << "unit time at +" << r.dt;
            EXPECT_EQ(started, r.started) << "shutdown start at +" << r.dt;
        }
    }
};

TEST_F(StatusPass, ActionsRunAfterTheirDelayThenByTheirInterval) {
    unit(0, "ups-a");
    JobRecord& j6 = INI.Jobs[6];  // overload
    j6.Log = 1;
    j6.Execute = 1, j6.ExecuteDelay = 10, j6.ExecuteInterval = 30;
    j6.LocalMessage = 1, j6.LocalMessageDelay = 5, j6.LocalMessageInterval = 0;
    INI.Jobs[7].Log = 1;  // overload over
    setup();
    drive({
        {0, 0x0001, {{6, 0}}},
        {4, 0x0001, {}},
        {5, 0x0001, {{6, 2}}},                 // interval 0: once per activation
        {9, 0x0001, {}},
        {10, 0x0001, {{6, 1}}},
        {39, 0x0001, {}},
        {40, 0x0001, {{6, 1}}},
        {41, 0x0001, {}},
        {95, 0x0001, {{6, 1}}},                // missed seconds are not made up
        {124, 0x0001, {}},
        {125, 0x0001, {{6, 1}}},
        {130, 0x0000, {{7, 0}}},               // back half armed by the overload
        {131, 0x0001, {{6, 0}}},               // a new activation starts from scratch
        {136, 0x0001, {{6, 2}}},
        {141, 0x0001, {{6, 1}}},
    });
}

TEST_F(StatusPass, BackToNormalRunsOnlyAfterItsPartnerWasActive) {
    unit(0, "ups-a");
    for (int e : {0, 1, 2, 3}) INI.Jobs[e].Log = 1;
    setup();
    drive({
        {0, 0x0000, {}},          // mains and link fine from the start: events 1 and 3 unarmed
        {1, 0x0000, {}},
        {2, 0x0004, {{2, 0}}},    // on battery
        {3, 0x0004, {}},
        {4, 0x0000, {{3, 0}}},    // power back, now armed
        {5, 0x0000, {}},
        {6, 0x8000, {{0, 0}}},    // link lost: event 0 is armed from the start
        {7, 0x0000, {{1, 0}}},
        {8, 0x0004, {{2, 0}}},
        {9, 0x0000, {{3, 0}}},    // stays armed
    });
}

TEST_F(StatusPass, BatteryTimeCountsDownAndStartsTheShutdownAtZero) {
    battery_unit(0, "ups-a", 5);
    setup();
    drive_tts({
        {0, 0x0000, 0xFFFF, 0xFFFF, 0},
        {1, 0x0004, 300, 300, 0},
        {2, 0x0004, 299, 299, 0},
        {151, 0x0004, 150, 150, 0},
        {300, 0x0004, 1, 1, 0},
    });
    EXPECT_TRUE(g_shutdowns.empty());
    status(0, 0x0004);
    EXPECT_EQ(pass(T0 + 301), 1);
    EXPECT_EQ(SM->time_to_shutdown, 0);
    EXPECT_EQ(g_shutdowns, std::vector<int>{0});
    EXPECT_EQ(CD.state, 1);
    EXPECT_EQ(CD.reason, ReasonOnBattery);
    EXPECT_EQ(CD.device, 0);
    EXPECT_EQ(TypeOfAcFailShutdown, 0);
    // Still on battery: the next pass starts the procedure again.
    EXPECT_EQ(pass(T0 + 302), 1);
    EXPECT_EQ(g_shutdowns.size(), 2u);
    // Power back: the shutdown is aborted and the time reads none again.
    status(0, 0x0000);
    EXPECT_EQ(pass(T0 + 303), 0);
    EXPECT_EQ(CD.state, 0);
    EXPECT_EQ(SM->time_to_shutdown, 0xFFFF);
    EXPECT_EQ(SM_DEV[0]->time_to_shutdown, 0xFFFF);
}

TEST_F(StatusPass, RuntimeLeadRule) {
    struct Case {
        std::uint16_t runtime, lead;
        std::uint16_t published;
        int started;
    };
    const Case cases[] = {
        {12, 5, 420, 0},
        {12, 11, 60, 0},
        {12, 12, 0, 1},       // lead reached: at once
        {3, 12, 0, 1},
        {0, 5, 0xFFFF, 0},    // unknown runtime: rule off
        {0xFFFF, 5, 0xFFFF, 0},
        {0xFFFF, 0xFFFF, 0xFFFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "runtime " << c.runtime << " lead " << c.lead);
        INI = IniRecord{};
        INI.System.EventLog = 2;
        UpsRecord& u = unit(0, "ups-a");
        u.SystemShutdown = 1;
        u.SystemShutLeadAllow = 1;
        u.SystemShutdownLead = c.lead;
        setup();
        g_shutdowns.clear();
        status(0, 0x0004);
        SM_DEV[0]->runtime_min = c.runtime;
        EXPECT_EQ(pass(T0), c.started);
        EXPECT_EQ(SM->time_to_shutdown, c.published);
        if (c.started) {
            EXPECT_EQ(CD.reason, ReasonOnBattery);
            EXPECT_EQ(TypeOfAcFailShutdown, 1);
        }
    }
}

// Communication lost on battery (status word 0x8004, runtime 0xFFFF): the runtime-lead
// rule runs on from the last known runtime less the time since; the battery-time rule
// keeps counting from the start of the on-battery period.
TEST_F(StatusPass, LossOnBatteryKeepsBothRulesCounting) {
    for (const bool lead_rule : {true, false}) {
        SCOPED_TRACE(lead_rule ? "runtime-lead rule alone" : "battery-time rule alone");
        INI = IniRecord{};
        INI.System.EventLog = 2;
        UpsRecord& u = lead_rule ? unit(0, "ups-a") : battery_unit(0, "ups-a", 10);
        u.SystemShutdown = 1;
        if (lead_rule) {
            u.SystemShutLeadAllow = 1;
            u.SystemShutdownLead = 5;
        }
        setup();
        g_shutdowns.clear();
        // 420 s by the lead rule while the unit reports 12 minutes; 600 s by the battery time.
        SM_DEV[0]->runtime_min = 12;
        auto tts = [&](std::uint16_t lead, std::uint16_t battery) { return lead_rule ? lead : battery; };
        drive_tts({{0, 0x0004, tts(420, 600), tts(420, 600), 0}, {10, 0x0004, tts(420, 590), tts(420, 590), 0}});
        SM_DEV[0]->runtime_min = 0xFFFF;  // last reading at +10
        drive_tts({
            {11, 0x8004, tts(419, 589), tts(419, 589), 0},
            {300, 0x8004, tts(130, 300), tts(130, 300), 0},
        });
        status(0, 0x8004);
        EXPECT_EQ(pass(T0 + tts(430, 600)), 1) << "the host goes down in time";
        EXPECT_EQ(CD.reason, ReasonOnBattery);
    }
}

TEST_F(StatusPass, TheSmallerRuleWinsAndIsNamed) {
    UpsRecord& u = battery_unit(0, "ups-a", 10);  // 600 s
    u.SystemShutLeadAllow = 1;
    u.SystemShutdownLead = 5;
    setup();
    status(0, 0x0004);
    SM_DEV[0]->runtime_min = 15;  // lead gives 600 s too: ties go to the lead rule
    pass(T0);
    EXPECT_EQ(SM->time_to_shutdown, 600);
    EXPECT_EQ(TypeOfAcFailShutdown, 1);
    pass(T0 + 1);  // battery time 599 now smaller
    EXPECT_EQ(SM->time_to_shutdown, 599);
    EXPECT_EQ(TypeOfAcFailShutdown, 0);
    SM_DEV[0]->runtime_min = 7;  // lead 120 s
    pass(T0 + 2);
    EXPECT_EQ(SM->time_to_shutdown, 120);
    EXPECT_EQ(TypeOfAcFailShutdown, 1);
}

namespace {
int g_rule_at_shutdown = -1;
int rule_probe(int mode) {
    g_shutdowns.push_back(mode);
    g_rule_at_shutdown = TypeOfAcFailShutdown;
    return 0;
}
}  // namespace

// The shutdown's log line names the rule of the unit whose timer ran out, whichever slot
// another unit on battery under the other rule is evaluated in.
TEST_F(StatusPass, TheShutdownNamesTheRuleOfTheUnitThatAsked) {
    struct Case {
        int timer_slot, lead_slot;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 0}}) {
        SCOPED_TRACE(testing::Message() << "battery-time unit in slot " << c.timer_slot);
        INI = IniRecord{};
        INI.System.EventLog = 2;
        battery_unit(c.timer_slot, "timer", 1);  // 60 s
        UpsRecord& l = unit(c.lead_slot, "lead");
        l.SystemShutdown = 1;
        l.SystemShutLeadAllow = 1;
        l.SystemShutdownLead = 5;
        setup();
        SetShutdownProcedure(&rule_probe);
        g_shutdowns.clear();
        g_rule_at_shutdown = -1;
        status(0, 0x0004);
        status(1, 0x0004);
        SM_DEV[c.lead_slot]->runtime_min = 12;  // 420 s by the runtime-lead rule
        EXPECT_EQ(pass(T0), 0);
        EXPECT_EQ(SM->time_to_shutdown, 60);
        EXPECT_EQ(pass(T0 + 60), 1);
        EXPECT_EQ(CD.reason, ReasonOnBattery);
        EXPECT_EQ(CD.device, c.timer_slot);
        EXPECT_EQ(g_rule_at_shutdown, 0) << "battery-time rule";
    }
}

TEST_F(StatusPass, BatteryLowOnBatteryShutsDownAtOnceAndAsksForUpsOff) {
    UpsRecord& u = battery_unit(0, "ups-a", 30);
    u.UPSShutdown = 1;
    u.UPSShutdownDelay = 120;
    setup();
    status(0, 0x0006);
    EXPECT_EQ(pass(T0), 1);
    EXPECT_EQ(CD.reason, ReasonBatteryLow);
    EXPECT_EQ(TypeOfAcFailShutdown, 3);
    EXPECT_EQ(SM->time_to_shutdown, 0);
    EXPECT_EQ(UpsOffRequest[0], 1);
    EXPECT_EQ(SM_DEV[0]->ups_off_request, 1);
    status(0, 0x0000);
    pass(T0 + 1);
    EXPECT_EQ(UpsOffRequest[0], 0);
    EXPECT_EQ(SM_DEV[0]->ups_off_request, 0);
}

TEST_F(StatusPass, ShutdownActionDelayCountsDownAndResetsWhenTheEventEnds) {
  for (const bool system_shutdown : {true, false}) {
    // The action shuts the host down whatever SystemShutdown says: its countdown shows.
    SCOPED_TRACE(system_shutdown ? "SystemShutdown on" : "SystemShutdown off");
    INI = IniRecord{};
    INI.System.EventLog = 2;
    g_calls.clear();
    UpsRecord& u = unit(0, "ups-a");
    u.SystemShutdown = system_shutdown ? 1 : 0;
    u.UPSShutdown = 1;
    u.UPSShutdownDelay = 30;
    JobRecord& j6 = INI.Jobs[6];
    j6.Shutdown = 1;
    j6.ShutdownDelay = 60;
    setup();
    // The unit's own time shows only for a unit that may shut the system down.
    const auto own = [&](std::uint16_t v) { return system_shutdown ? v : std::uint16_t{0xFFFF}; };
    drive_tts({
        {0, 0x0001, 60, own(60), 0},
        {1, 0x0001, 59, own(59), 0},
        {40, 0x0001, 20, own(20), 0},
        {41, 0x0000, 0xFFFF, 0xFFFF, 0},  // overload gone before the delay: no count left
        {50, 0x0001, 60, own(60), 0},     // a new activation counts from the full delay
        {109, 0x0001, 1, own(1), 0},
    });
    status(0, 0x0001);
    EXPECT_EQ(pass(T0 + 110), 1);
    EXPECT_EQ(calls_at(T0 + 110), (std::vector<Call>{{T0 + 110, 0, 6, ActShutdown}}));
    EXPECT_EQ(CD.reason, 6);
    EXPECT_EQ(SM->time_to_shutdown, 0);
    EXPECT_EQ(UpsOffRequest[0], 1) << "the action's UPS-off request survives the unit's own timer step";
  }
}

TEST_F(StatusPass, AUnitThatMayNotShutDownLeavesOnlyItsOwnShareOut) {
    for (bool off_first : {false, true}) {
        SCOPED_TRACE(off_first ? "unit without shutdown in slot 0" : "unit without shutdown in slot 1");
        INI = IniRecord{};
        INI.System.EventLog = 2;
        const int on = off_first ? 1 : 0, off = off_first ? 0 : 1;
        battery_unit(on, "counts", 5);
        UpsRecord& o = battery_unit(off, "does-not", 1);
        o.SystemShutdown = 0;
        setup();
        status(on, 0x0004);
        status(off, 0x0007);  // on battery, battery low, overload
        EXPECT_EQ(pass(T0), 0);
        EXPECT_EQ(SM->time_to_shutdown, 300);
        EXPECT_EQ(SM_DEV[on]->time_to_shutdown, 300);
        EXPECT_EQ(SM_DEV[off]->time_to_shutdown, 0xFFFF);
        EXPECT_EQ(pass(T0 + 5), 0);
        EXPECT_EQ(SM->time_to_shutdown, 295);
    }
}

TEST_F(StatusPass, DisabledJobsRunNoActionButTheBatteryTimerStillCounts) {
    battery_unit(0, "ups-a", 1);
    INI.System.DisableJobs = 1;
    INI.Jobs[2].Log = 1;
    INI.Jobs[2].Shutdown = 1;
    INI.Jobs[2].ShutdownDelay = 10;  // would count 10 s if jobs ran
    setup();
    status(0, 0x0004);
    EXPECT_EQ(pass(T0), 0);
    EXPECT_EQ(SM->time_to_shutdown, 60);
    EXPECT_EQ(pass(T0 + 60), 1);
    EXPECT_EQ(CD.reason, ReasonOnBattery);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(StatusPass, ALongStallNeverWrapsTheBatteryTime) {
    battery_unit(0, "ups-a", 1092);  // 65520 s
    setup();
    status(0, 0x0004);
    EXPECT_EQ(pass(T0), 0);
    EXPECT_EQ(SM->time_to_shutdown, 65520);
    EXPECT_EQ(pass(T0 + 70000), 1) << "a main thread blocked beyond the battery time shuts down at once";
    EXPECT_EQ(SM->time_to_shutdown, 0);
}

TEST_F(StatusPass, OnePassPerSecondAndAClockSetBackStillPasses) {
    unit(0, "ups-a");
    INI.Jobs[2].Execute = 1;
    INI.Jobs[2].ExecuteDelay = 0;
    INI.Jobs[2].ExecuteInterval = 10;
    setup();
    status(0, 0x0004);
    pass(T0);
    pass(T0);  // the same second: no second pass
    EXPECT_EQ(g_calls.size(), 1u);
    pass(T0 - 3600);  // clock set back an hour: passes go on, counting from there
    pass(T0 - 3600 + 9);
    EXPECT_EQ(g_calls.size(), 1u);
    pass(T0 - 3600 + 10);
    EXPECT_EQ(calls_at(T0 - 3600 + 10).size(), 1u);
}

TEST_F(StatusPass, GroupMembership) {
    unit(0, "member");
    unit(1, "listed-by-unused");
    battery_unit(2, "timer-member", 5);
    INI.Jobs[2].Log = 1;
    INI.Jobs[2].Shutdown = 1;
    INI.Jobs[2].ShutdownDelay = 0;
    INI.System.EnabledGroups = 1;
    INI.System.DeviceActions = 1;
    bytes::text_put(INI.Groups[0].Name, sizeof INI.Groups[0].Name, "g0");
    INI.Groups[0].UPS_03 = 1;   // unit 0
    INI.Groups[0].UPS_05 = 3;   // unit 2
    INI.Groups[4].UPS_00 = 2;   // unit 1, but group 4 has no name
    setup();
    for (int d : {0, 1, 2}) {
        actual_ctrl_dev = static_cast<std::uint16_t>(d);
        EXPECT_EQ(IsUpsDefinedInGroup(), d != 1) << "unit " << d;
    }
    for (int d : {0, 1, 2}) status(d, 0x0004);
    pass(T0);
    // Unit 1 is in no group: its own actions run; the members' do not, nor their timer.
    ASSERT_EQ(calls_at(T0).size(), 2u);
    EXPECT_EQ(calls_at(T0)[0].unit, 1);
    EXPECT_EQ(calls_at(T0)[1].unit, 1);
    EXPECT_EQ(SM_DEV[2]->time_to_shutdown, 0xFFFF) << "a member with DeviceActions has no single-unit timer";
}

TEST_F(StatusPass, AMemberWithoutSingleShutdownStampsItsShutdownActionWithoutRunningIt) {
    battery_unit(0, "member", 5);
    INI.Jobs[2].Log = 1;
    INI.Jobs[2].Shutdown = 1;
    INI.Jobs[2].ShutdownDelay = 20;
    INI.System.EnabledGroups = 1;
    INI.System.DisableShutdownForSingleUPS = 1;
    bytes::text_put(INI.Groups[9].Name, sizeof INI.Groups[9].Name, "g9");
    INI.Groups[9].UPS_07 = 1;
    setup();
    status(0, 0x0004);
    EXPECT_EQ(pass(T0), 0);
    EXPECT_EQ(SM->time_to_shutdown, 0xFFFF) << "no shutdown-action countdown and no battery timer";
    EXPECT_EQ(calls_at(T0), (std::vector<Call>{{T0, 0, 2, ActLog}}));
    EXPECT_EQ(pass(T0 + 20), 0);
    EXPECT_TRUE(calls_at(T0 + 20).empty());
    EXPECT_EQ(UpsEvents[0][2].action[ActShutdown].last_run, T0 + 20);
}

TEST_F(StatusPass, GroupsOffMakeMembershipHarmless) {
    battery_unit(0, "member", 5);
    INI.Jobs[2].Log = 1;
    INI.System.EnabledGroups = 0;
    INI.System.DeviceActions = 1;
    INI.System.DisableShutdownForSingleUPS = 1;
    bytes::text_put(INI.Groups[0].Name, sizeof INI.Groups[0].Name, "g0");
    INI.Groups[0].UPS_00 = 1;
    setup();
    EXPECT_EQ(INI.System.DeviceActions, 0);
    EXPECT_EQ(INI.System.DisableShutdownForSingleUPS, 0);
    status(0, 0x0004);
    pass(T0);
    EXPECT_EQ(calls_at(T0).size(), 1u);
    EXPECT_EQ(SM->time_to_shutdown, 300);
}

TEST_F(StatusPass, OnlyTransferSwitchesMeansNoPublishedTime) {
    unit(0, "sts", kSwitch);
    setup();
    PublishTimeToShutdown(1234);  // anything; a pass without a tested unit leaves it
    EXPECT_EQ(pass(T0), 0);
    EXPECT_EQ(SM->time_to_shutdown, 1234);
    EXPECT_EQ(actual_ctrl_dev.load(), NoIndex);
}

TEST(CalculateShutdownTime, WithoutSystemShutdownTheValuesStayAndTheResultIsNone) {
    DevSetup[3] = UnitSetup{};
    DevSetup[3].named = true;
    DevSetup[3].rules = 3;
    actual_ctrl_dev = 3;
    std::int32_t b = 65535, l = 65535, s = 65535;
    EXPECT_EQ(CalculateShutdownTime(&b, &l, &s), 65535);
    EXPECT_EQ(b, 65535);
    EXPECT_EQ(l, 65535);
    actual_ctrl_dev = NoIndex;
}
