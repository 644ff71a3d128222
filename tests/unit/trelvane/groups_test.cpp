// Groups and redundancy over the test clock: the runtime slot at the redundancy level,
// the all-on-battery delay (never for a group without members), member counting by
// Priority with lost members counted once, the overload arithmetic in VA across
// families, refused group-file values, and group event actions timed as device events
// with the group's Shutdown action starting the shutdown in mode 2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "trelvane/groups.h"

using namespace engine_test;

class Groups : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        INI.System.EnabledGroups = 1;
    }
    GroupRecord& group(int g, const char* name, std::vector<int> members) {
        GroupRecord& gr = INI.Groups[g];
        bytes::text_put(gr.Name, sizeof gr.Name, name);
        for (std::size_t k = 0; k < members.size(); ++k) *GroupMemberPtr(gr, static_cast<int>(k)) = static_cast<std::uint16_t>(members[k]);
        return gr;
    }
    // Units 0..n-1, TORVA, counted only: the test sets their status.
    void units(int n) {
        for (int d = 0; d < n; ++d) unit(d, ("ups-" + std::to_string(d)).c_str());
    }
    void runtime(int d, std::uint16_t minutes) { SM_DEV[d]->runtime_min = minutes; }
    GroupEventRecord& event(int g, int ge, std::vector<std::pair<int, int>> conds) {
        GroupEventRecord& e = INI.Groups[g].Events[ge];
        std::uint16_t* type[] = {&e.Type1, &e.Type2, &e.Type3, &e.Type4, &e.Type5, &e.Type6};
        std::uint16_t* prio[] = {&e.Priority1, &e.Priority2, &e.Priority3, &e.Priority4, &e.Priority5, &e.Priority6};
        for (std::size_t c = 0; c < conds.size(); ++c) {
            *type[c] = static_cast<std::uint16_t>(conds[c].first);
            *prio[c] = static_cast<std::uint16_t>(conds[c].second);
        }
        e.Job.Log = 1;
        return e;
    }
    bool group_event_true(int g, int ge) const { return GroupEventStateOf(g, ge).true_now != 0; }
};

TEST_F(Groups, RuntimeAtTheRedundancyLevel) {
    units(4);
    GroupRecord& g = group(0, "feed", {1, 2, 3, 4});
    g.AllowedBatteryShutdown = 1;
    g.BatteryRuntimeShutdown = 10;
    g.RedundancyLevel = 1;
    setup();
    const std::uint16_t rt[4] = {20, 8, 15, 0xFFFF};  // the last reports no runtime
    for (int d = 0; d < 4; ++d) runtime(d, rt[d]);
    struct Row {
        std::uint16_t battery_mask;  // units on battery
        std::uint8_t level;
        std::uint16_t group_runtime;
        std::uint16_t published;
    };
    const std::vector<Row> rows = {
        {0x0, 1, 0xFFFF, 0xFFFF},
        {0x1, 1, 0xFFFF, 0xFFFF},  // one on battery: no second-shortest runtime
        {0x9, 1, 0xFFFF, 0xFFFF},  // the unknown runtime does not count
        {0x3, 1, 20, 600},
        {0x7, 1, 15, 300},         // 8, 15, 20: the second shortest
        {0x7, 2, 20, 600},
        {0x7, 3, 0xFFFF, 0xFFFF},
        {0x7, 200, 0xFFFF, 0xFFFF},  // a level beyond the members
    };
    std::uint32_t t = T0;
    for (const Row& r : rows) {
        INI.Groups[0].RedundancyLevel = r.level;
        GroupStateInit();
        for (int d = 0; d < 4; ++d) status(d, (r.battery_mask >> d) & 1 ? 0x0004 : 0);
        EXPECT_EQ(pass(++t), 0);
        EXPECT_EQ(CalculateGroupBatteryRuntime(0), r.group_runtime) << "mask " << r.battery_mask;
        EXPECT_EQ(SM->time_to_shutdown, r.published) << "mask " << r.battery_mask;
    }
    // At level 0 the shortest runtime, 8, is below the limit: the group asks at once.
    INI.Groups[0].RedundancyLevel = 0;
    GroupStateInit();
    EXPECT_EQ(pass(++t), 1);
    EXPECT_EQ(g_shutdowns, std::vector<int>{2});
    EXPECT_EQ(CD.reason, ReasonGroupRuntime);
    EXPECT_EQ(CD.group, 0);
    EXPECT_EQ(CD.device, -1);
}

TEST_F(Groups, AllOnBatteryDelayPerGroupAndNeverForAnEmptyGroup) {
    units(3);
    GroupRecord& a = group(0, "a", {1, 2});
    a.AllowedSystemShutdown = 1;
    a.SystemShutdownDelay = 1;
    GroupRecord& b = group(1, "b", {2, 3});
    b.AllowedSystemShutdown = 1;
    b.SystemShutdownDelay = 1;
    GroupRecord& empty = group(2, "empty", {});
    empty.AllowedSystemShutdown = 1;
    empty.SystemShutdownDelay = 1;
    event(2, 0, {{3, 255}});  // "all members on battery": never for no members
    setup();
    struct Row {
        std::uint32_t dt;
        std::uint16_t mask;
        std::uint16_t published;
        int started;
    };
    const std::vector<Row> rows = {
        {0, 0x0, 0xFFFF, 0},  {100, 0x0, 0xFFFF, 0},  // an empty group starts no countdown
        {101, 0x3, 60, 0},    {102, 0x3, 59, 0},
        {110, 0x1, 0xFFFF, 0},                        // one member back on mains: restarts
        {111, 0x3, 60, 0},    {150, 0x3, 21, 0},
        {170, 0x3, 1, 0},     {171, 0x3, 0, 1},       // group 1 (units 2, 3) is not all on battery
    };
    for (const Row& r : rows) {
        for (int d = 0; d < 3; ++d) status(d, (r.mask >> d) & 1 ? 0x0004 : 0);
        EXPECT_EQ(pass(T0 + r.dt), r.started) << "+" << r.dt;
        EXPECT_EQ(SM->time_to_shutdown, r.published) << "+" << r.dt;
        EXPECT_FALSE(group_event_true(2, 0)) << "+" << r.dt;
        EXPECT_EQ(GroupAllOnBatterySince(2), 0u);
    }
    EXPECT_EQ(CD.reason, ReasonGroupAllOnBattery);
    EXPECT_EQ(CD.group, 0);
    EXPECT_EQ(g_shutdowns, std::vector<int>{2});
}

TEST_F(Groups, MembersCountedByPriority) {
    units(4);
    group(0, "g", {1, 2, 3, 4});
    struct Row {
        int type, priority;
        std::uint16_t battery, lost;  // unit masks
        int lost_raises;              // [System] LostCommRaiseAlarm
        bool holds;
        int with;
    };
    const std::vector<Row> rows = {
        {3, 102, 0x3, 0x0, 0, true, 2},   // at least 2 of 4 on battery
        {3, 102, 0x1, 0x0, 0, false, 1},
        {3, 2, 0x7, 0x0, 0, false, 3},    // exactly 2
        {3, 2, 0x5, 0x0, 0, true, 2},
        {3, 0, 0x0, 0x0, 0, true, 0},     // exactly none
        {3, 254, 0x7, 0x0, 0, true, 3},   // all but at most one
        {3, 254, 0x3, 0x0, 0, false, 2},
        {3, 255, 0xF, 0x0, 0, true, 4},
        {3, 255, 0x7, 0x0, 0, false, 3},
        // Lost members count with LostCommRaiseAlarm, only when one member has the event.
        {3, 255, 0x1, 0x6, 1, false, 3},
        {3, 255, 0x1, 0xE, 1, true, 4},
        {3, 255, 0x0, 0xE, 1, false, 0},
        {3, 255, 0x1, 0xE, 0, false, 1},
        // A lost member that also shows on battery counts once.
        {3, 255, 0x7, 0x5, 1, false, 3},
        {3, 103, 0x3, 0x3, 1, false, 2},
        // Type 1 (link lost) counts no lost members on top.
        {1, 103, 0x0, 0x3, 1, false, 2},
    };
    std::uint32_t t = T0;
    for (const Row& r : rows) {
        INI.System.LostCommRaiseAlarm = static_cast<std::uint8_t>(r.lost_raises);
        event(0, 5, {{r.type, r.priority}});
        setup();
        for (int d = 0; d < 4; ++d)
            status(d, static_cast<std::uint16_t>(((r.battery >> d) & 1 ? 0x0004 : 0) | ((r.lost >> d) & 1 ? 0x8000 : 0)));
        pass(++t);
        EXPECT_EQ(group_event_true(0, 5), r.holds) << "type " << r.type << " priority " << r.priority << " battery "
                                                   << r.battery << " lost " << r.lost;
        EXPECT_EQ(GroupEventStateOf(0, 5).with, r.with) << "battery " << r.battery << " lost " << r.lost;
        EXPECT_LE(GroupEventStateOf(0, 5).with, GroupEventStateOf(0, 5).members);
    }
}

TEST_F(Groups, AndOfConditionsAndUnarmedMemberEvents) {
    units(2);
    group(0, "g", {1, 2});
    event(0, 0, {{3, 101}, {7, 101}});  // on battery and overload, each on at least one
    event(0, 1, {{4, 101}});            // power back (event 3): unarmed until event 2 was active
    setup();
    status(0, 0x0004);
    pass(T0 + 1);
    EXPECT_FALSE(group_event_true(0, 0));
    EXPECT_FALSE(group_event_true(0, 1)) << "event 3 of unit 1 is active but not armed";
    status(1, 0x0001);
    pass(T0 + 2);
    EXPECT_TRUE(group_event_true(0, 0));
    status(0, 0);
    pass(T0 + 3);
    EXPECT_TRUE(group_event_true(0, 1));
}

TEST_F(Groups, RedundancyOverloadInVAAcrossFamilies) {
    unit(0, "torva-a");
    unit(1, "torva-b");
    unit(2, "quelm", kQuelm);
    unit(3, "switch", kSwitch);
    group(0, "two", {1, 2});
    group(1, "mixed", {1, 3});
    group(2, "with-switch", {1, 4});
    event(0, 0, {{23, 1}});
    event(0, 1, {{24, 1}});
    event(1, 0, {{23, 1}});
    event(2, 0, {{23, 0}});
    event(2, 1, {{24, 0}});
    setup();
    auto set = [](int d, std::uint16_t nominal, std::uint16_t l1, std::uint16_t l2, std::uint16_t l3) {
        DeviceData& dd = SM_DEV[d]->dd;
        dd.nominal_va = nominal;
        dd.out_load[0] = l1;
        dd.out_load[1] = l2;
        dd.out_load[2] = l3;
    };
    struct Row {
        std::uint16_t kva_a, kva_b;  // TORVA nominal, kVA
        std::uint16_t load;          // % on phase 2 of both, 0 elsewhere
        std::uint8_t level;
        int overload;
    };
    // Two 10 kVA units: 3333 VA per phase each; at level 1 the group carries
    // (6666 - 3333) x 0.9 = 2999 VA per phase.
    const std::vector<Row> rows = {
        {10, 10, 50, 1, 1},  // 1666 + 1666 = 3332
        {10, 10, 45, 1, 0},  // 1499 + 1499 = 2998
        {10, 10, 90, 0, 0},  // level 0: 2999 + 2999 = 5998 of 5999
        {10, 10, 91, 0, 1},
        {10, 10, 0, 3, 1},   // losing more than there is: nothing can be carried
        {0, 10, 100, 1, 0},  // no nominal power: no answer
        {65535, 65535, 65535, 1, 1},  // far beyond 32 bits, no wrap
    };
    std::uint32_t t = T0;
    for (const Row& r : rows) {
        INI.Groups[0].Events[0].Priority1 = r.level;
        INI.Groups[0].Events[1].Priority1 = r.level;
        set(0, r.kva_a, 0, r.load, 0);
        set(1, r.kva_b, 0, r.load, 0);
        pass(++t);
        EXPECT_EQ(IsRedundancyOverload(0, 0, 0), r.overload) << r.kva_a << " kVA, " << r.load << " %, level " << +r.level;
        EXPECT_EQ(group_event_true(0, 0), r.overload == 1);
        EXPECT_EQ(group_event_true(0, 1), r.overload == 0);
    }
    // A QUELM unit of 10000 VA (single-phase protocol) next to a 10 kVA TORVA: the same
    // powers, compared in VA.
    set(0, 10, 0, 50, 0);
    std::memcpy(SM_DEV[2]->dd.proto_chars, "1", 2);
    set(2, 10000, 0, 50, 0);
    pass(++t);
    EXPECT_EQ(IsRedundancyOverload(1, 0, 0), 1);
    std::memcpy(SM_DEV[2]->dd.proto_chars, "3", 2);  // hundreds of VA
    set(2, 100, 0, 45, 0);
    set(0, 10, 0, 45, 0);
    pass(++t);
    EXPECT_EQ(IsRedundancyOverload(1, 0, 0), 0);
    // A transfer switch among the members: no answer, Type 23 false and 24 true.
    set(0, 10, 100, 100, 100);
    pass(++t);
    EXPECT_EQ(IsRedundancyOverload(2, 0, 0), 0);
    EXPECT_FALSE(group_event_true(2, 0));
    EXPECT_TRUE(group_event_true(2, 1));
}

TEST_F(Groups, RefusedMembersAndConditionTypes) {
    units(2);
    GroupRecord& g = group(0, "g", {1, 17, 0xFFFF, 2});
    g.AllowedSystemShutdown = 1;
    g.SystemShutdownDelay = 1;
    g.AllowedUPSShutdown = 1;
    event(0, 0, {{3, 255}});
    event(0, 1, {{3, 255}, {25, 0}});   // a type beyond 24 never holds
    event(0, 2, {{300, 255}});
    event(0, 3, {{0x0103, 255}});       // not taken as type 3 by its low byte
    setup();
    EXPECT_EQ(GroupMemberCount(0), 2);
    status(0, 0x0004);
    status(1, 0x0004);
    pass(T0 + 1);
    EXPECT_TRUE(group_event_true(0, 0));
    EXPECT_FALSE(group_event_true(0, 1));
    EXPECT_FALSE(group_event_true(0, 2));
    EXPECT_FALSE(group_event_true(0, 3));
    EXPECT_EQ(SM->time_to_shutdown, 60);
}

TEST_F(Groups, GroupEventActionsAreTimedAndItsShutdownIsTheGroups) {
    units(2);
    INI.System.DisableJobs = 1;  // stops the units' actions, not the group's
    GroupRecord& gr = group(3, "g3", {2, 1});
    gr.AllowedUPSShutdown = 1;
    GroupEventRecord& e = event(3, 40, {{3, 255}});
    e.Job.Execute = 1, e.Job.ExecuteDelay = 2, e.Job.ExecuteInterval = 3;
    e.Job.Shutdown = 1, e.Job.ShutdownDelay = 10;
    INI.Jobs[2].Log = 1;
    setup();
    struct Row {
        std::uint32_t dt;
        std::uint16_t mask;
        std::vector<int> kinds;  // group event 40's actions in this pass
        std::uint16_t published;
    };
    const std::vector<Row> rows = {
        {0, 0x1, {}, 0xFFFF},
        {1, 0x3, {ActLog}, 10},
        {2, 0x3, {}, 9},
        {3, 0x3, {ActCommand}, 8},
        {5, 0x3, {}, 6},
        {6, 0x3, {ActCommand}, 5},
        {7, 0x2, {}, 0xFFFF},  // no longer all on battery: not true, stamps cleared
        {8, 0x3, {ActLog}, 10},
    };
    for (const Row& r : rows) {
        for (int d = 0; d < 2; ++d) status(d, (r.mask >> d) & 1 ? 0x0004 : 0);
        EXPECT_EQ(pass(T0 + r.dt), 0) << "+" << r.dt;
        std::vector<Call> want;
        for (int k : r.kinds) want.push_back({T0 + r.dt, 0xFFFF, 40, k, 3});
        EXPECT_EQ(calls_at(T0 + r.dt), want) << "+" << r.dt;
        EXPECT_EQ(SM->time_to_shutdown, r.published) << "+" << r.dt;
    }
    for (std::uint32_t dt = 9; dt < 18; ++dt) EXPECT_EQ(pass(T0 + dt), 0) << "+" << dt;
    EXPECT_EQ(pass(T0 + 18), 1);
    EXPECT_EQ(g_shutdowns, std::vector<int>{2});
    EXPECT_EQ(CD.reason, 40);
    EXPECT_EQ(CD.group, 3);
}
