// Groups, sensors and transfer switches end to end: units behind fake agents (link kinds 3
// and 5) whose device data the test changes while the daemon polls, and a family-30
// switch simulated on the serial line. A redundancy group of two shuts down only when
// both members are on battery, with UPS-off to the members it allows, in slot order; a
// group event runs its Log and Command actions once; a temperature raises 22, 24, 23; a
// digital output follows its unit with one command per change; a switch logs its own
// events. Ports 32400..32599 (each test also holds Port - 2 and Port - 4).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/agent_client.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace e2e::agent;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 32400;
constexpr int kPorts = 200;
constexpr const char* kShutdownText = "E2E shutdown started";
constexpr const char* kOnBattery = "E2E on battery";

std::map<int, std::string> texts() {
    std::map<int, std::string> t = kDaemonTexts;
    t[12] = kShutdownText;
    t[17] = kOnBattery;
    t[155] = "E2E temperature high";
    t[156] = "E2E temperature low";
    t[157] = "E2E temperature back";
    t[163] = "E2E switch source 1 failure";
    t[164] = "E2E switch source 1 back";
    return t;
}

std::string kovmar(int port, const std::string& system, const std::string& units) {
    return "[System]\nName=e2e\nLanguage=0\nEventLog=2\nNodemon=1\nDelayOfAlarm=0\n" + system +
           "[Network]\nPort=" + std::to_string(port) + "\nServer=0\nCheckRate=1\n" + units;
}

// A TORVA unit behind an agent: link kind 5 (Port - 4) or 3 (Port).
std::string agent_unit(int slot, const std::string& name, int kind, int dev, const std::string& extra = {}) {
    char sec[16];
    std::snprintf(sec, sizeof sec, "[UPS_%02d]\n", slot);
    return std::string(sec) + "Name=" + name + "\nConnection=" + std::to_string(kind) +
           "\nType=TORVA-2-3000\nIPAddress=127.0.0.1\nDevice=" + std::to_string(dev) + "\n" + extra;
}

void start(DaemonRun& d, const std::string& kovmar_text) {
    d.dir().write_kovmar(kovmar_text);
    d.dir().write_lang(make_lang(texts(), 200));
    ASSERT_TRUE(d.start()) << d.output();
    ASSERT_TRUE(d.wait_main_loop()) << d.output();
}

// Status of a TORVA unit in its device data: on battery (alarm word bit 3), battery low
// (bit 4), runtime in minutes, nominal kVA and output load.
void torva(Bytes& b, bool battery, bool low, unsigned runtime, unsigned kva = 10, unsigned load = 10) {
    b[dd::AlarmWord] = static_cast<std::uint8_t>((battery ? 0x08 : 0) | (low ? 0x10 : 0));
    put16(b, dd::Runtime, runtime);
    put16(b, dd::Nominal, kva);
    for (int ph = 0; ph < 3; ++ph) put16(b, dd::Loads + 2 * ph, load);
}

bool units_answer(const DaemonRun& d, std::initializer_list<std::size_t> slots) {
    for (std::size_t s : slots)
        if (!wait_unit_answers(d, 15s, s)) return false;
    return true;
}

// Waits until the daemon's published status word of `slot` shows all of `bits`, then for
// two more passes (the heartbeat moves on twice).
bool settle(const DaemonRun& d, std::size_t slot, std::uint16_t bits, std::uint16_t clear = 0) {
    if (!wait_until(
            [&] {
                auto s = d.segment();
                if (!s) return false;
                const std::uint16_t w = s->u16(seg::record_offset(slot) + seg::kDevStatusWord);
                return (w & bits) == bits && (w & clear) == 0;
            },
            15s, 50ms))
        return false;
    auto s = d.segment();
    const std::uint32_t beat = s ? s->heartbeat() : 0;
    return wait_until([&] { return s && s->heartbeat() >= beat + 2; }, 10s, 50ms);
}

std::vector<Bytes> of_type(const FakeAgent& a, std::uint16_t ident) {
    std::vector<Bytes> out;
    for (const auto& r : a.received())
        if (rd16(r.bytes, off::Ident) == ident) out.push_back(r.bytes);
    return out;
}

std::vector<EventLine> lines_with(const DaemonRun& d, const std::string& text) {
    std::vector<EventLine> out;
    for (const EventLine& l : read_event_log(d.event_log()))
        if (l.text.rfind(text, 0) == 0) out.push_back(l);
    return out;
}

class UpsOffAllowed : public ::testing::TestWithParam<bool> {};

}  // namespace

// Two members at redundancy level 1 with a 5-minute runtime limit: one on battery with
// battery low changes nothing (the group still has its second unit, and the members'
// own timers are off); both on battery start the group's shutdown (201) in mode 2, with
// UPS-off to the members in slot order when the group allows it, and never to the unit
// outside the group.
TEST_P(UpsOffAllowed, ARedundantPairShutsDownOnlyWhenBothRunOnBattery) {
    const bool allowed = GetParam();
    DaemonRun d("trelvane", kFirstPort, kPorts, 2);
    ASSERT_TRUE(d.ok());
    FakeAgent agent(static_cast<std::uint16_t>(d.port() - 4));
    ASSERT_TRUE(agent.ok());
    DevDataServer units;
    for (unsigned dev : {1u, 2u, 3u}) units.edit(dev, [](Bytes& b) { torva(b, false, false, 30); });
    agent.set_responder(units.responder());

    const std::string own = "SystemShutdown=1\nSystemShutDelayAllow=1\nSystemShutdownDelay=1\nUPSShutdown=1\nUPSShutdownDelay=60\n";
    d.dir().write("group_00.ini", std::string("[Common]\nName=feed\nAllowedBatteryShutdown=1\nAllowedUPSShutdown=") +
                                      (allowed ? "1" : "0") +
                                      "\nAllowedUPSReboot=1\nBatteryRuntimeShutdown=5\nUPSShutdownDelay=30\n"
                                      "RedundancyLevel=1\n[UPS]\nUPS_00=2\nUPS_01=1\n");
    d.dir().write("jobs.ini", "[Job_02]\nLog=1\n");
    ASSERT_NO_FATAL_FAILURE(start(d, kovmar(d.port(), "EnabledGroups=1\nDisableShutdownForSingleUPS=1\n",
                                            agent_unit(0, "ups-a", 5, 1, own) + agent_unit(1, "ups-b", 5, 2, own) +
                                                agent_unit(2, "ups-c", 5, 3, "UPSShutdown=1\nUPSShutdownDelay=60\n"))));
    ASSERT_TRUE(units_answer(d, {0, 1, 2})) << d.output();

    // ups-a on battery with battery low and 2 minutes left.
    units.edit(1, [](Bytes& b) { torva(b, true, true, 2); });
    ASSERT_TRUE(settle(d, 0, 0x0006)) << d.output();
    ASSERT_TRUE(wait_until([&] { return !lines_with(d, kOnBattery).empty(); }, 5s)) << d.event_log();
    EXPECT_TRUE(lines_with(d, kShutdownText).empty()) << d.event_log();
    EXPECT_TRUE(of_type(agent, kSetUpsShutdown).empty());
    EXPECT_EQ(d.segment()->time_to_shutdown(), 0xFFFF);

    // ups-b too, 3 minutes left: the second shortest runtime (3) is below the limit.
    units.edit(2, [](Bytes& b) { torva(b, true, false, 3); });
    ASSERT_TRUE(wait_until([&] { return !lines_with(d, kShutdownText).empty(); }, 15s)) << d.event_log();
    const auto started = lines_with(d, kShutdownText);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].text, std::string(kShutdownText) + "             [201]");
    EXPECT_EQ(started[0].code, -1);  // the code-98 life-cycle form

    if (allowed) {
        ASSERT_TRUE(wait_until([&] { return of_type(agent, kSetUpsShutdown).size() >= 2; }, 10s)) << d.output();
    } else {
        std::this_thread::sleep_for(2s);  // the UPS-offs would go out within a second; none may
    }
    const auto offs = of_type(agent, kSetUpsShutdown);
    if (allowed) {
        ASSERT_EQ(offs.size(), 2u);
        EXPECT_EQ(offs[0], request(kSetUpsShutdown, 2, 0, ups_off_payload(30, 1))) << "slot UPS_00 first";
        EXPECT_EQ(offs[1], request(kSetUpsShutdown, 1, 0, ups_off_payload(30, 1)));
    } else {
        EXPECT_TRUE(offs.empty());
    }
    EXPECT_EQ(d.proc().stop(10s), 90);
    for (const Bytes& b : of_type(agent, kSetUpsShutdown)) EXPECT_NE(rd16(b, off::Dev), 3u) << "not a member";
}

INSTANTIATE_TEST_SUITE_P(Group, UpsOffAllowed, ::testing::Values(true, false));

// A group event whose conditions hold (both members on battery, no redundancy overload)
// runs its Log and Command actions once per activation.
TEST(GroupEvents, ConditionsThatHoldRunLogAndCommandOnce) {
    DaemonRun d("trelvane", kFirstPort, kPorts, 2);
    ASSERT_TRUE(d.ok());
    FakeAgent agent(static_cast<std::uint16_t>(d.port() - 4));
    ASSERT_TRUE(agent.ok());
    DevDataServer units;
    for (unsigned dev : {1u, 2u}) units.edit(dev, [](Bytes& b) { torva(b, false, false, 30); });
    agent.set_responder(units.responder());
    d.dir().write("cmd.sh", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/runs.txt\"\n", 0755);
    d.dir().write("group_03.ini",
                  "[Common]\nName=feed\n[UPS]\nUPS_00=1\nUPS_01=2\n"
                  "[Event_07]\nType1=3\nPriority1=255\nType2=24\nPriority2=1\nLog=1\nExecute=1\nFile=" +
                      d.dir().file("cmd.sh") + " $NAME\nMessage=E2E both on battery\n");
    ASSERT_NO_FATAL_FAILURE(start(d, kovmar(d.port(), "EnabledGroups=1\n", agent_unit(0, "ups-a", 5, 1) + agent_unit(1, "ups-b", 5, 2))));
    ASSERT_TRUE(units_answer(d, {0, 1})) << d.output();

    units.edit(1, [](Bytes& b) { torva(b, true, false, 30); });
    ASSERT_TRUE(settle(d, 0, 0x0004)) << d.output();
    EXPECT_TRUE(lines_with(d, "E2E both on battery").empty()) << "one member is not all";

    units.edit(2, [](Bytes& b) { torva(b, true, false, 30); });
    ASSERT_TRUE(wait_until([&] { return !lines_with(d, "E2E both on battery").empty(); }, 15s)) << d.event_log();
    ASSERT_TRUE(wait_for_text(d.dir().file("runs.txt"), "feed", 10s)) << d.output();
    ASSERT_TRUE(settle(d, 1, 0x0004));
    const auto logged = lines_with(d, "E2E both on battery");
    ASSERT_EQ(logged.size(), 1u) << d.event_log();
    EXPECT_EQ(logged[0].code, 7);
    EXPECT_EQ(logged[0].name.substr(0, 4), "feed");
    EXPECT_EQ(d.dir().read("runs.txt"), "feed\n");
    EXPECT_EQ(d.proc().stop(5s), 90);
}

// A temperature crossing both thresholds raises 22, then 24 (the high alarm ends although
// the reading is below the low threshold), then 23; a digital output of a unit at Port
// (link kind 3) follows the unit's alarms with one SET_UPSCOMMAND per change.
TEST(Sensors, TemperatureAlarmsAndADigitalOutput) {
    DaemonRun d("trelvane", kFirstPort, kPorts, 2);
    ASSERT_TRUE(d.ok());
    FakeAgent below(static_cast<std::uint16_t>(d.port() - 4));
    FakeAgent at_port(static_cast<std::uint16_t>(d.port()));
    ASSERT_TRUE(below.ok() && at_port.ok());
    DevDataServer rack, relay;
    rack.edit(1, [](Bytes& b) { put_sensor(b, 1, 0, 0, 200); });
    relay.edit(6, [](Bytes& b) { put_sensor(b, 2, 0, 0x02, 210); });
    below.set_responder(rack.responder());
    at_port.set_responder(relay.responder());
    d.dir().write("sensor.ini",
                  "[Sensor_00]\nName=rack-temp\nSensorType=0\nIndexUPS=0\nIndexSensor=1\nTempThrUp=550\nTempThrDown=300\n"
                  "[Sensor_01]\nName=relay\nSensorType=2\nIndexUPS=1\nIndexSensor=2\nDgOutputEnableUps=1\n"
                  "[Sensor_02]\nName=bad-entry\nSensorType=0\nIndexUPS=0\nIndexSensor=9\nTempThrUp=210\n");
    d.dir().write("jobs.ini", "[Job_22]\nLog=1\n[Job_23]\nLog=1\n[Job_24]\nLog=1\n");
    ASSERT_NO_FATAL_FAILURE(start(d, kovmar(d.port(), "", agent_unit(0, "rack", 5, 1, "HaveSensor=1\n") +
                                      agent_unit(1, "relay-ups", 3, 6, "HaveSensor=1\n"))));
    ASSERT_TRUE(units_answer(d, {0, 1})) << d.output();

    rack.edit(1, [](Bytes& b) { put_sensor(b, 1, 0, 0, 400); });  // 40.0 above 35.0
    ASSERT_TRUE(wait_until([&] { return !lines_with(d, "E2E temperature high").empty(); }, 15s)) << d.event_log();
    rack.edit(1, [](Bytes& b) { put_sensor(b, 1, 0, 0, 50); });  // 5.0 below 10.0
    ASSERT_TRUE(wait_until([&] { return !lines_with(d, "E2E temperature low").empty(); }, 15s)) << d.event_log();
    std::vector<std::string> order;
    for (const EventLine& l : read_event_log(d.event_log()))
        if (l.text.rfind("E2E temperature", 0) == 0) order.push_back(l.text + " " + std::to_string(l.code));
    EXPECT_EQ(order, (std::vector<std::string>{"E2E temperature high 22", "E2E temperature back 24",
                                               "E2E temperature low 23"}));

    // The relay unit on battery: its output goes on once, and off once when it is back.
    EXPECT_TRUE(of_type(at_port, kSetUpsCommand).empty());
    relay.edit(6, [](Bytes& b) { torva(b, true, false, 30); });
    ASSERT_TRUE(wait_until([&] { return !of_type(at_port, kSetUpsCommand).empty(); }, 15s)) << d.output();
    ASSERT_TRUE(settle(d, 1, 0x0004));
    relay.edit(6, [](Bytes& b) { torva(b, false, false, 30); });
    ASSERT_TRUE(wait_until([&] { return of_type(at_port, kSetUpsCommand).size() >= 2; }, 15s)) << d.output();
    ASSERT_TRUE(settle(d, 1, 0, 0x0004));
    const auto cmds = of_type(at_port, kSetUpsCommand);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], request(kSetUpsCommand, 6, 0, ups_command_payload(15, 0x0101)));
    EXPECT_EQ(cmds[1], request(kSetUpsCommand, 6, 0, ups_command_payload(15, 0x0100)));
    EXPECT_TRUE(of_type(below, kSetUpsCommand).empty());
    EXPECT_EQ(d.proc().stop(5s), 90);
}

// A transfer switch on the serial line: status character 5 bit 2 raises its event 0 and,
// when it clears, event 1, with the texts and jobs of the switch (jobsSTS.ini).
TEST(TransferSwitch, StatusBitsOnTheSerialLineRaiseItsOwnEvents) {
    Upssim sim;
    DaemonRun d("trelvane", kFirstPort, kPorts, 2);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:quelm30"}));
    d.dir().write("jobsSTS.ini", "[Job_00]\nLog=1\n[Job_01]\nLog=1\n");
    d.dir().write("jobs.ini", "[Job_00]\nLog=1\nMessage=E2E not the switch's job\n");
    ASSERT_NO_FATAL_FAILURE(start(d, kovmar(d.port(), "",
                    "[Serial_00]\nCheckRate=1\n[UPS_00]\nName=sts\nConnection=0\nType=QUELM32-UPSSIM\nPort=" + sim.pty() +
                        "\nAddress=0\n")));
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();
    ASSERT_TRUE(sim.command_ok("set 0 bit 5.2 1"));
    ASSERT_TRUE(wait_until([&] { return !lines_with(d, "E2E switch source 1 failure").empty(); }, 15s))
        << d.event_log();
    ASSERT_TRUE(sim.command_ok("set 0 bit 5.2 0"));
    ASSERT_TRUE(wait_until([&] { return !lines_with(d, "E2E switch source 1 back").empty(); }, 15s)) << d.event_log();
    const auto failure = lines_with(d, "E2E switch source 1 failure");
    ASSERT_EQ(failure.size(), 1u);
    EXPECT_EQ(failure[0].code, 0);
    EXPECT_EQ(failure[0].name.substr(0, 3), "sts");
    EXPECT_TRUE(lines_with(d, "E2E not the switch's job").empty());
    EXPECT_EQ(d.segment()->time_to_shutdown(), 0xFFFF);
    EXPECT_EQ(d.proc().stop(5s), 90);
}
