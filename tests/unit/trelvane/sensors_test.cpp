// Sensor events and outputs over the test clock: the temperature and humidity bands with
// their one-pass "back" events, a high alarm that ends although the reading fell below
// the low threshold, the digital input's one-pass events, the sensors flagged for
// $SENSORNAME, refused sensor.ini values, and the output command sent once per change
// and never to a unit that cannot take it. Every row is one pass; nothing sleeps.
#include <gtest/gtest.h>

#include <vector>

#include "engine_fixture.h"
#include "sharecom/agent_packets.h"
#include "sharecom/ups_requests.h"
#include "trelvane/sensors.h"

using namespace engine_test;

namespace {

struct Sent {
    std::uint16_t type;
    std::uint16_t device;
    std::uint8_t command;
    std::uint16_t value;
};
std::vector<Sent> g_sent;

int record_send(std::uint16_t type, const char*, std::uint16_t device, const std::uint8_t* payload, std::size_t len,
                std::uint8_t, std::uint16_t) {
    Sent s{type, device, 0, 0};
    if (len >= 4) {
        s.command = payload[0];
        s.value = static_cast<std::uint16_t>(payload[2] | (payload[3] << 8));
    }
    g_sent.push_back(s);
    return 0;
}

// The sensors flagged when each action ran.
std::vector<std::pair<int, std::uint32_t>> g_flagged;
void record_flagged(int e, int k) {
    record_action(e, k);
    g_flagged.push_back({e, __atomic_load_n(&StatusSensor, __ATOMIC_RELAXED)});
}

}  // namespace

class Sensors : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        g_sent.clear();
        g_flagged.clear();
        saved_send_ = ups_rq_net_send;
        ups_rq_net_send = record_send;
    }
    void TearDown() override {
        ups_rq_net_send = saved_send_;
        Engine::TearDown();
    }
    UpsRecord& sensor_unit(int d, unsigned kind = 2) {
        UpsRecord& u = unit(d, d == 0 ? "ups-a" : "ups-b", kTorva, kind);
        u.HaveSensor = 1;
        if (kind >= 3) bytes::text_put(u.IPAddress, sizeof u.IPAddress, "127.0.0.1");
        return u;
    }
    SensorRecord& sensor(int s, const char* name, int d, int entry, int type) {
        SensorRecord& r = INI.Sensors[s];
        bytes::text_put(r.Name, sizeof r.Name, name);
        r.IndexUPS = static_cast<std::uint8_t>(d);
        r.IndexSensor = static_cast<std::uint8_t>(entry);
        r.SensorType = static_cast<std::uint8_t>(type);
        r.TempThrUp = 550;    // 35.0 degrees
        r.TempThrDown = 300;  // 10.0 degrees
        r.HumThrUp = 70;
        r.HumThrDown = 20;
        return r;
    }
    // Entry n (1..6) of unit d: present, with this temperature (tenths) and aux byte.
    void reading(int d, int n, int tenths, std::uint8_t aux = 0) {
        SensorEntry& e = SM_DEV[d]->dd.sensors[n - 1];
        e.state = 0;
        e.aux = aux;
        sensor_set_temp(e, static_cast<std::int16_t>(tenths));
    }
    std::vector<int> sensor_events(int d) const {
        std::vector<int> out;
        for (int e = 22; e < 30; ++e)
            if (UpsEvents[d][e].active) out.push_back(e);
        return out;
    }
    decltype(ups_rq_net_send) saved_send_ = nullptr;
};

TEST_F(Sensors, TemperatureBandsAndOnePassBack) {
    sensor_unit(0);
    sensor(0, "rack", 0, 1, 0);
    setup();
    struct Row {
        int tenths;
        std::vector<int> active;
        SensorAlarm state;
    };
    const std::vector<Row> rows = {
        {350, {}, {0, 0, 0}},     // on the threshold: no alarm
        {351, {22}, {22, 0, 0}},  // 35.1 starts the high alarm
        {345, {22}, {22, 0, 0}},  // held inside the band
        {341, {22}, {22, 0, 0}},
        {339, {24}, {0, 0, 0}},   // 33.9: back, for one pass
        {339, {}, {0, 0, 0}},
        {99, {23}, {23, 0, 0}},   // below 10.0
        {105, {23}, {23, 0, 0}},
        {600, {24}, {0, 0, 0}},   // a low alarm passes "back" before it can turn high
        {600, {22}, {22, 0, 0}},
        // The reading falls from high straight below the low threshold: the high alarm
        // ends at once, and the low one starts as its own event.
        {50, {24}, {0, 0, 0}},
        {50, {23}, {23, 0, 0}},
        {-250, {23}, {23, 0, 0}},  // below zero
    };
    std::uint32_t t = T0;
    for (const Row& r : rows) {
        reading(0, 1, r.tenths);
        pass(++t);
        EXPECT_EQ(sensor_events(0), r.active) << "reading " << r.tenths;
        const SensorAlarm st = SensorAlarmState(0);
        EXPECT_EQ(st.temp, r.state.temp) << "reading " << r.tenths;
    }
}

TEST_F(Sensors, HumidityBandsOnlyForTemperatureAndHumiditySensors) {
    sensor_unit(0);
    sensor(0, "room", 0, 1, 1);
    sensor(1, "temp-only", 0, 2, 0);
    setup();
    struct Row {
        int hum;
        std::vector<int> active;
    };
    const std::vector<Row> rows = {
        {70, {}},    {71, {25}}, {68, {25}}, {67, {27}}, {67, {}},
        {19, {26}},  {22, {26}}, {23, {27}}, {90, {25}},
        {10, {27}},  // high ends inside its band though below the low threshold
        {10, {26}},
    };
    std::uint32_t t = T0;
    for (const Row& r : rows) {
        reading(0, 1, 200, static_cast<std::uint8_t>(r.hum));
        reading(0, 2, 200, static_cast<std::uint8_t>(r.hum));  // its humidity byte is not looked at
        pass(++t);
        EXPECT_EQ(sensor_events(0), r.active) << "humidity " << r.hum;
    }
    EXPECT_EQ(SensorAlarmState(1).hum, 0);
}

TEST_F(Sensors, DigitalInputEventsLastOnePass) {
    sensor_unit(0);
    sensor(0, "door", 0, 1, 2);                          // normally closed
    sensor(1, "smoke", 0, 2, 2).DgInputNormalOpen = 1;  // normally open
    setup();
    struct Row {
        std::uint8_t door, smoke;  // aux bytes: bit 1 = closed
        std::vector<int> active;
        SensorAlarm door_state;
    };
    const std::vector<Row> rows = {
        {0x02, 0x00, {}, {0, 0, 0}},
        {0x00, 0x00, {28}, {0, 0, 28}},  // the door opens
        {0x00, 0x00, {}, {0, 0, 28}},    // still open: nothing more
        {0x02, 0x00, {29}, {0, 0, 0}},   // closed again
        {0x02, 0x00, {}, {0, 0, 0}},
        {0x02, 0x02, {28}, {0, 0, 0}},   // the normally open input closes
        {0x02, 0x00, {29}, {0, 0, 0}},
    };
    std::uint32_t t = T0;
    for (const Row& r : rows) {
        reading(0, 1, 200, r.door);
        reading(0, 2, 200, r.smoke);
        pass(++t);
        EXPECT_EQ(sensor_events(0), r.active) << "pass +" << (t - T0);
        EXPECT_EQ(SensorAlarmState(0).io, r.door_state.io) << "pass +" << (t - T0);
    }
}

// $SENSORNAME lists the sensors whose alarm started or ended in the evaluation of the
// event whose action runs, not every sensor in alarm.
TEST_F(Sensors, FlaggedSensorsAreThoseThatChangedInThatEvaluation) {
    sensor_unit(0);
    sensor(3, "inlet", 0, 1, 0);
    sensor(7, "outlet", 0, 2, 0);
    for (int e : {22, 24}) INI.Jobs[e].Log = 1;
    setup();
    SetActionRunner(&record_flagged);
    reading(0, 1, 400);
    reading(0, 2, 200);
    pass(T0 + 1);
    reading(0, 2, 400);
    pass(T0 + 2);
    reading(0, 1, 200);
    pass(T0 + 3);
    // The outlet's start in the second pass runs nothing: event 22 was already active.
    const std::vector<std::pair<int, std::uint32_t>> want = {
        {22, 1u << 3},  // inlet starts
        {24, 1u << 3},  // inlet back while the outlet stays in alarm
    };
    EXPECT_EQ(g_flagged, want);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].t, T0 + 3);
}

TEST_F(Sensors, AbsentEntriesAndRefusedSensorsRaiseNothing) {
    sensor_unit(0);
    sensor_unit(1);
    sensor(0, "no-entry-1", 0, 2, 0);  // entry 1 absent: no sensor event at all
    sensor(1, "entry-0", 1, 0, 0);     // refused: entries are 1..6
    sensor(2, "entry-7", 1, 7, 2);
    sensor(3, "unit-16", 16, 1, 0);    // refused: units are 0..15
    sensor(4, "no-reading", 1, 2, 0);
    sensor(5, "good", 1, 1, 0);
    setup();
    EXPECT_FALSE(SensorUsable(1));
    EXPECT_FALSE(SensorUsable(2));
    EXPECT_FALSE(SensorUsable(3));
    EXPECT_TRUE(SensorUsable(5));
    for (int n = 1; n <= 6; ++n) reading(1, n, 900, 0);
    reading(0, 2, 900);
    SensorEntry& none = SM_DEV[1]->dd.sensors[1];
    sensor_set_no_temp(none);
    pass(T0 + 1);
    EXPECT_TRUE(sensor_events(0).empty());
    EXPECT_EQ(SensorAlarmState(0).temp, 0);
    EXPECT_EQ(sensor_events(1), std::vector<int>{22});  // only the good sensor
    EXPECT_EQ(SensorAlarmState(4).temp, 0);
    EXPECT_EQ(SensorAlarmState(5).temp, 22);
    // Without HaveSensor nothing is looked at.
    INI.Ups[1].HaveSensor = 0;
    setup();
    for (int n = 1; n <= 6; ++n) reading(1, n, 900, 0);
    pass(T0 + 2);
    EXPECT_TRUE(sensor_events(1).empty());
}

TEST_F(Sensors, OutputFollowsTheUnitAndTheSensorsOncePerChange) {
    sensor_unit(0, 5);  // behind an agent (Port - 4)
    INI.Ups[0].Device = 4;
    SensorRecord& relay = sensor(0, "relay", 0, 3, 2);
    relay.DgOutputEnableUps = 1;
    relay.DgOutputEnableSensor = 1;
    sensor(1, "rack", 0, 1, 0);
    setup();
    reading(0, 1, 200);
    reading(0, 3, 200, 0x02);
    struct Row {
        std::uint16_t sw;
        int tenths;
        std::vector<std::uint16_t> values;  // SET_UPSCOMMAND values sent in the pass
    };
    const std::vector<Row> rows = {
        {0x0000, 200, {}},
        {0x0004, 200, {0x0201}},  // on battery: entry 3 -> (3 - 1) x 256 + 1
        {0x0004, 200, {}},        // no change, nothing sent
        {0x0020, 200, {0x0200}},  // standby alone does not hold it
        {0x1000, 200, {}},
        {0x0000, 400, {0x0201}},  // the rack sensor in alarm
        {0x0004, 400, {}},
        {0x0000, 380, {}},        // held inside its band
        {0x0000, 300, {0x0200}},  // back: the output goes off in the same pass
    };
    std::uint32_t t = T0;
    for (const Row& r : rows) {
        g_sent.clear();
        status(0, r.sw);
        reading(0, 1, r.tenths);
        pass(++t);
        std::vector<std::uint16_t> values;
        for (const Sent& s : g_sent) {
            EXPECT_EQ(s.type, SET_UPSCOMMAND);
            EXPECT_EQ(s.device, 4u);
            EXPECT_EQ(s.command, UPS_CMD_SENSOR_OUTPUT);
            values.push_back(s.value);
        }
        EXPECT_EQ(values, r.values) << "pass +" << (t - T0);
    }
}

// A unit on the serial line (or counted only) cannot take command 15: nothing is asked
// of it, so the pass never waits for the serial mailbox.
TEST_F(Sensors, OutputOfAUnitThatTakesNoCommandsSendsNothing) {
    sensor_unit(0, 0);
    sensor_unit(1, 2);
    sensor(0, "relay-a", 0, 1, 2).DgOutputEnableUps = 1;
    sensor(1, "relay-b", 1, 1, 2).DgOutputEnableUps = 1;
    setup();
    SM->port_state.last_rq_kind = 0;
    for (int d : {0, 1}) {
        reading(d, 1, 200, 0x02);
        status(d, 0x0004);
    }
    pass(T0 + 1);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(SM->port_state.last_rq_kind, 0) << "no request was started";
    EXPECT_EQ(SensorOutputOn(0), 1);
    EXPECT_EQ(SensorOutputOn(1), 1);
}
