// The system shutdown end to end against the UPS simulator: on battery with battery low
// the procedure starts with reason 4, the unit receives exactly the UPS-off of its
// configured delay and restart, the site's script (a recorder here) runs once, a stop
// request ends the long wait in order, and while the condition holds the procedure comes
// back no sooner than its 34 s. Never a real shutdown. Ports 25600..25699.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 25600;
constexpr int kPorts = 100;
constexpr const char* kShutdownText = "E2E shutdown started";
constexpr const char* kHibernation = "Hibernation state forced";

// One TORVA unit with a UPS-off of 120 s and a restart; the battery-time rule is long
// (10 min) so that only battery low starts the shutdown.
void write_config(const DaemonRun& d, const std::string& tty, const std::string& system_extra = {}) {
    const std::string extra = "[System]\nDelayOfAlarm=1\n" + system_extra +
                              "[Serial_00]\nCheckRate=1\n"
                              "[UPS_00]\nName=ups-a\nType=TORVA-2-3000\nConnection=0\nPort=" + tty +
                              "\nAddress=0\nSystemShutdown=1\nSystemShutDelayAllow=1\nSystemShutdownDelay=10\n"
                              "UPSShutdown=1\nUPSShutdownDelay=120\nUPSReboot=1\n";
    d.dir().write_kovmar(basic_kovmar(d.port(), true, extra));
    d.dir().write("jobs.ini", "[Job_02]\nLog=1\n[Job_04]\nLog=1\n");
    auto texts = kDaemonTexts;
    texts[12] = kShutdownText;
    d.dir().write_lang(make_lang(texts));
    // The recorder in place of the site's shutdown script: one line per run.
    d.dir().write("ups_shut.scr", "#!/bin/sh\ndate +%s >> \"$(dirname \"$0\")/shut_runs.txt\"\n", 0755);
}

std::vector<EventLine> shutdown_lines(const DaemonRun& d, const std::string& reason) {
    std::vector<EventLine> out;
    for (const EventLine& l : read_event_log(d.event_log()))
        if (l.text == std::string(kShutdownText) + "             " + reason) out.push_back(l);
    return out;
}

std::vector<std::string> ups_off_records(Upssim& sim) {
    std::vector<std::string> out;
    const auto reply = sim.command("records");
    if (!reply) return out;
    std::size_t p = 0;
    while (p < reply->size()) {
        const std::size_t e = reply->find('\n', p);
        const std::string line = reply->substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (line.rfind("record ", 0) == 0) out.push_back(line);
        if (e == std::string::npos) break;
        p = e + 1;
    }
    return out;
}

int lines_of(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class Builds : public ::testing::TestWithParam<const char*> {};

}  // namespace

// Battery low: reason 4, exactly one UPS-off (delay 120, restart 1) on the line, the
// script once; a SIGTERM during the long wait stops the daemon in order at once.
TEST_P(Builds, BatteryLowSwitchesTheUpsOffAndRunsTheScriptOnce) {
    Upssim sim;
    DaemonRun d(GetParam(), kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    write_config(d, sim.pty());
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();

    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    ASSERT_TRUE(sim.command_ok("set 0 low 1"));
    ASSERT_TRUE(wait_until([&] { return !shutdown_lines(d, "[4]").empty(); }, 15s)) << d.output();
    auto s = d.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->running(), 0) << "the running flag is cleared for the procedure";

    ASSERT_TRUE(wait_until([&] { return lines_of(d.dir().read("shut_runs.txt")) >= 1; }, 25s)) << d.output();
    const auto records = ups_off_records(sim);
    ASSERT_EQ(records.size(), 1u) << sim.command("records").value_or("");
    EXPECT_NE(records[0].find(" upsoff unit=0 "), std::string::npos) << records[0];
    EXPECT_NE(records[0].find(" delay=120 restart=1 "), std::string::npos) << records[0];
    // The heartbeat stays fresh through the long wait after the script.
    std::this_thread::sleep_for(3s);
    EXPECT_GE(s->heartbeat() + 2, unix_now());

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(d.proc().stop(10s), 90);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the 30 s wait did not end on the stop";
    EXPECT_EQ(lines_of(d.dir().read("shut_runs.txt")), 1);
    EXPECT_EQ(count_event(d.event_log(), kStopText), 1);
    EXPECT_EQ(count_event(d.event_log(), kHibernation), 0);
    EXPECT_EQ(ups_off_records(sim).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ThreadedAndSingle, Builds, ::testing::Values("trelvane", "trelone"));

// While on battery with battery low, the procedure comes back after it ended (34 s and
// more): again the code-98 line, the UPS-off and the script.
TEST(ShutdownProcedure, RepeatsNoSoonerThanItsLengthWhileTheConditionHolds) {
    Upssim sim;
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    write_config(d, sim.pty());
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();
    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    ASSERT_TRUE(sim.command_ok("set 0 low 1"));
    ASSERT_TRUE(wait_until([&] { return shutdown_lines(d, "[4]").size() >= 1; }, 15s)) << d.output();
    ASSERT_TRUE(wait_until([&] { return shutdown_lines(d, "[4]").size() >= 2; }, 50s)) << d.output();
    const auto lines = shutdown_lines(d, "[4]");
    EXPECT_GE(stamp_time(lines[1].stamp) - stamp_time(lines[0].stamp), 34);
    ASSERT_TRUE(wait_until([&] { return lines_of(d.dir().read("shut_runs.txt")) >= 2; }, 15s));
    ASSERT_TRUE(wait_until([&] { return ups_off_records(sim).size() >= 2; }, 15s));
    EXPECT_EQ(ups_off_records(sim).size(), 2u);
    EXPECT_EQ(d.proc().stop(10s), 90);
}
