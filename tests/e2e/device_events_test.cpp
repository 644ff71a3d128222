// The daemon against the UPS simulator on a pseudo-terminal: device events follow the
// unit's status with the configured debounce, a back-to-normal event never comes before
// its alarm, an unopenable port marks its units failed at once, and the published time
// to shutdown follows the runtime-lead rule. Every build polls. Ports 23300..23399.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 23300;
constexpr int kPorts = 100;
constexpr int kDelayOfAlarm = 2;

constexpr const char* kCommLost = "E2E comm lost";
constexpr const char* kOnBattery = "E2E on battery";
constexpr const char* kPowerBack = "E2E power back";
constexpr const char* kPortFailed = "E2E serial port failed";

std::map<int, std::string> texts() {
    std::map<int, std::string> t = kDaemonTexts;
    t[15] = kCommLost;
    t[17] = kOnBattery;
    t[18] = kPowerBack;
    t[25] = kPortFailed;
    t[91] = "E2E lost";
    return t;
}

// One TORVA unit in slot 0 on `tty`, polled every second, events 0, 2 and 3 logged.
void write_unit_config(const DaemonRun& d, const std::string& tty, const std::string& ups_extra = {}) {
    std::string extra = "[System]\nDelayOfAlarm=" + std::to_string(kDelayOfAlarm) +
                        "\n[Serial_00]\nCheckRate=1\n[UPS_00]\nName=ups-a\nType=TORVA-2-3000\nConnection=0\nPort=" +
                        tty + "\nAddress=0\n" + ups_extra;
    d.dir().write_kovmar(basic_kovmar(d.port(), true, extra));
    d.dir().write("jobs.ini", "[Job_00]\nLog=1\n[Job_02]\nLog=1\n[Job_03]\nLog=1\n");
    d.dir().write_lang(make_lang(texts()));
}

std::size_t rec(std::size_t off) { return seg::record_offset(0) + off; }

int index_of(const std::vector<EventLine>& lines, const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].text == text) return static_cast<int>(i);
    return -1;
}

class EveryBuild : public ::testing::TestWithParam<const char*> {};

}  // namespace

// On battery: event 2 is logged no sooner than the debounce allows; back on mains:
// event 3, which is not logged before event 2 was (it starts unarmed).
TEST_P(EveryBuild, BatteryEventsFollowTheUnitWithTheDebounce) {
    Upssim sim;
    DaemonRun d(GetParam(), kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    write_unit_config(d, sim.pty());
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();
    const std::string log_path = d.event_log();
    EXPECT_EQ(count_event(log_path, kPowerBack), 0) << "on mains from the start: nothing to come back from";
    EXPECT_EQ(count_event(log_path, kOnBattery), 0);

    const auto switched = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    ASSERT_TRUE(wait_for_text(log_path, kOnBattery, 15s)) << d.output();
    const auto took = std::chrono::steady_clock::now() - switched;
    EXPECT_GE(took, std::chrono::milliseconds(kDelayOfAlarm * 1000 - 100)) << "logged before the debounce ran out";
    EXPECT_EQ(count_event(log_path, kPowerBack), 0);
    auto s = d.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->u16(rec(seg::kDevStatusWord)) & 0x0004, 0x0004);

    ASSERT_TRUE(sim.command_ok("set 0 battery 0"));
    ASSERT_TRUE(wait_for_text(log_path, kPowerBack, 15s)) << d.output();
    const auto lines = read_event_log(log_path);
    const int on = index_of(lines, kOnBattery);
    const int back = index_of(lines, kPowerBack);
    ASSERT_GE(on, 0);
    ASSERT_GT(back, on);
    EXPECT_EQ(lines[on].code, 2);
    EXPECT_EQ(lines[back].code, 3);
    EXPECT_EQ(lines[on].name.substr(0, 5), "ups-a");
    EXPECT_EQ(count_event(log_path, kCommLost), 0);

    EXPECT_EQ(d.proc().stop(5s), 90);
}

// A port that cannot be opened: the unit shows the general error and the lost link at
// once, event 0 is logged with the serial letter, and the failure is in the log.
TEST_P(EveryBuild, AnUnopenablePortMarksItsUnitFailedAtOnce) {
    DaemonRun d(GetParam(), kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    write_unit_config(d, d.dir().file("no-such-tty"));
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_for_text(d.event_log(), std::string(kCommLost) + " [S]", 8s)) << d.output();
    auto s = d.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->u8(rec(seg::kDevCommStatus)), 255);
    EXPECT_EQ(s->text(rec(seg::kDevCommText), 30), "! General error !");
    EXPECT_EQ(s->u16(rec(seg::kDevStatusWord)) & 0x8000, 0x8000);
    const auto lines = read_event_log(d.event_log());
    const int failed = index_of(lines, kPortFailed);
    const int lost = index_of(lines, std::string(kCommLost) + " [S]");
    ASSERT_GE(failed, 0);
    ASSERT_GT(lost, failed);
    EXPECT_EQ(lines[lost].code, 0);
    EXPECT_EQ(d.proc().stop(5s), 90);
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, EveryBuild, ::testing::Values("trelvane", "trelnousb", "trelone"));

// Runtime-lead rule: on battery the published time is (runtime - lead) minutes and
// follows the runtime down; back on mains it reads none again, unit and system alike.
TEST(TimeToShutdown, FollowsTheRuntimeLeadAndEndsWithTheCondition) {
    Upssim sim;
    DaemonRun d("trelone", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    ASSERT_TRUE(sim.command_ok("set 0 runtime 10"));
    write_unit_config(d, sim.pty(), "SystemShutdown=1\nSystemShutLeadAllow=1\nSystemShutdownLead=5\n");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();
    auto s = d.segment();
    ASSERT_TRUE(s);
    using Times = std::pair<std::uint16_t, std::uint16_t>;  // system, unit
    const auto times = [&] { return Times(s->time_to_shutdown(), s->u16(rec(seg::kDevUnitTts))); };
    EXPECT_EQ(times(), Times(0xFFFF, 0xFFFF));

    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    EXPECT_TRUE(wait_until([&] { return times() == Times(300, 300); }, 15s))
        << times().first << " / " << times().second;
    ASSERT_TRUE(sim.command_ok("set 0 runtime 8"));
    EXPECT_TRUE(wait_until([&] { return times() == Times(180, 180); }, 10s))
        << times().first << " / " << times().second;
    ASSERT_TRUE(sim.command_ok("set 0 battery 0"));
    EXPECT_TRUE(wait_until([&] { return times() == Times(0xFFFF, 0xFFFF); }, 15s))
        << times().first << " / " << times().second;
    EXPECT_EQ(d.proc().stop(5s), 90);
}
