// Transfer-switch events: the bit table of the status bytes, pair arming and the
// jobsSTS.ini actions, a switch's own actions whatever its group says, its sensor events,
// and that it feeds no time to shutdown. Every row is one pass; nothing sleeps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine_fixture.h"
#include "trelvane/transfer_switch.h"

using namespace engine_test;

class TransferSwitch : public Engine {
protected:
    void bits(int d, std::vector<std::pair<int, int>> set) {
        std::memset(SM_DEV[d]->dd.status_bytes, 0, sizeof SM_DEV[d]->dd.status_bytes);
        for (auto [byte, n] : set) SM_DEV[d]->dd.status_bytes[byte - 416] |= static_cast<std::uint8_t>(1u << n);
    }
    std::vector<int> active(int d) const {
        std::vector<int> out;
        for (int e = 0; e < StatusEventCount; e += 2)
            if (UpsEvents[d][e].active) out.push_back(e);
        return out;
    }
};

TEST_F(TransferSwitch, EachStatusBitRaisesItsPair) {
    unit(0, "sts", kSwitch);
    setup();
    const std::vector<std::pair<std::pair<int, int>, int>> table = {
        {{417, 3}, 0},  {{421, 0}, 0},  {{421, 2}, 0},  {{421, 3}, 0},  {{422, 2}, 0},  {{422, 3}, 0},
        {{417, 2}, 2},  {{423, 0}, 2},  {{423, 2}, 2},  {{423, 3}, 2},  {{424, 2}, 2},  {{424, 3}, 2},
        {{422, 1}, 4},  {{424, 1}, 4},  {{416, 3}, 6},  {{418, 0}, 8},  {{418, 1}, 8},  {{420, 3}, 8},
        {{426, 3}, 8},  {{420, 2}, 10}, {{420, 1}, 12}, {{419, 2}, 14}, {{418, 2}, 16}, {{425, 0}, 18},
        {{425, 1}, 18}, {{425, 2}, 18}, {{425, 3}, 18}, {{416, 2}, 20},
    };
    std::uint32_t t = T0;
    for (const auto& [b, e] : table) {
        bits(0, {b});
        pass(++t);
        EXPECT_EQ(active(0), std::vector<int>{e}) << b.first << "." << b.second;
        for (int p = 0; p < StatusEventCount; p += 2)
            EXPECT_EQ(UpsEvents[0][p + 1].active, p != e) << b.first << "." << b.second << " event " << p + 1;
    }
    // Bits of no row raise nothing (the unused ones, and byte 427).
    bits(0, {{416, 0}, {416, 1}, {417, 0}, {417, 1}, {419, 0}, {419, 1}, {421, 1}, {423, 1}, {426, 0}, {427, 3}});
    pass(++t);
    EXPECT_TRUE(active(0).empty());
}

TEST_F(TransferSwitch, PairsArmAndRunTheirOwnJobsWhateverTheGroupSays) {
    unit(0, "sts", kSwitch);
    unit(1, "ups");
    INI.System.EnabledGroups = 1;
    INI.System.DeviceActions = 1;
    bytes::text_put(INI.Groups[0].Name, sizeof INI.Groups[0].Name, "g");
    INI.Groups[0].UPS_00 = 1;
    INI.Groups[0].UPS_01 = 2;
    INI.StsJobs[0].Log = 1;
    INI.StsJobs[1].Log = 1;
    INI.StsJobs[1].Execute = 1, INI.StsJobs[1].ExecuteDelay = 2;
    INI.Jobs[0].Log = 1;  // the UPS jobs are not the switch's
    setup();
    struct Row {
        std::uint32_t dt;
        bool bit;
        std::vector<std::pair<int, int>> calls;
    };
    const std::vector<Row> rows = {
        {0, false, {}},           // event 1 active but not armed
        {1, true, {{0, 0}}},      // 421.2: event 0, which arms event 1
        {2, true, {}},
        {3, false, {{1, 0}}},
        {4, false, {}},
        {5, false, {{1, 1}}},     // its Command after 2 s
    };
    for (const Row& r : rows) {
        bits(0, r.bit ? std::vector<std::pair<int, int>>{{421, 2}} : std::vector<std::pair<int, int>>{});
        pass(T0 + r.dt);
        std::vector<Call> want;
        for (auto [e, k] : r.calls) want.push_back({T0 + r.dt, 0, e, k});
        EXPECT_EQ(calls_at(T0 + r.dt), want) << "+" << r.dt;
    }
}

TEST_F(TransferSwitch, SensorEventsAndNoTimeToShutdown) {
    UpsRecord& u = unit(0, "sts", kSwitch);
    u.HaveSensor = 1;
    u.SystemShutdown = 1;
    unit(1, "ups");
    SensorRecord& s = INI.Sensors[0];
    bytes::text_put(s.Name, sizeof s.Name, "hall");
    s.IndexUPS = 0;
    s.IndexSensor = 1;
    s.TempThrUp = 500;
    s.TempThrDown = 250;
    INI.StsJobs[22].Log = 1;
    INI.StsJobs[6].Log = 1;
    INI.StsJobs[6].Shutdown = 1;  // the loader keeps it 0; a switch runs none anyway
    setup();
    SensorEntry& en = SM_DEV[0]->dd.sensors[0];
    en.state = 0;
    sensor_set_temp(en, 200);  // 20.0 degrees, inside 5.0 .. 30.0
    bits(0, {{416, 3}});
    pass(T0 + 1);
    sensor_set_temp(en, 310);
    pass(T0 + 2);
    EXPECT_EQ(g_calls, (std::vector<Call>{{T0 + 1, 0, 6, 0}, {T0 + 2, 0, 22, 0}}));
    EXPECT_EQ(SM->time_to_shutdown, 0xFFFF);
    EXPECT_TRUE(g_shutdowns.empty());
}
