// Event actions end to end against the UPS simulator, with recording scripts: Command,
// Local, Broadcast and Email run first at their delay and then at their interval with
// their macros expanded (and quoted for the command line); a Shutdown action with a delay
// counts down in the published time and, when its event clears first, ends without a
// shutdown; DisableJobs stops the actions but not the battery timer. Ports 25700..25799.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <sstream>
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

constexpr int kFirstPort = 25700;
constexpr int kPorts = 100;
constexpr const char* kShutdownText = "E2E shutdown started";
constexpr const char* kOnBattery = "E2E on battery";

std::string unit_section(const std::string& tty, const std::string& extra) {
    return "[Serial_00]\nCheckRate=1\n[UPS_00]\nName=ups a;b\nType=TORVA-2-3000\nConnection=0\nPort=" + tty +
           "\nAddress=0\n" + extra;
}

void write_files(const DaemonRun& d, const std::string& system, const std::string& unit, const std::string& jobs) {
    d.dir().write_kovmar(basic_kovmar(d.port(), true, "[System]\nDelayOfAlarm=1\n" + system + unit));
    d.dir().write("jobs.ini", jobs);
    auto texts = kDaemonTexts;
    texts[12] = kShutdownText;
    texts[17] = kOnBattery;
    d.dir().write_lang(make_lang(texts));
    // Recorders: "<unix time> <what>:<arguments or message>" per run, into runs.txt.
    const std::string rec = "printf '%s %s:%s\\n' \"$(date +%s)\" ";
    d.dir().write("cmd.sh", "#!/bin/sh\nfor a in \"$@\"; do s=\"$s<$a>\"; done\n" + rec + "command \"$s\" >> \"$(dirname \"$0\")/runs.txt\"\n", 0755);
    for (const char* k : {"loc", "mess", "eml"})
        d.dir().write(std::string("ups_") + k + ".scr",
                      "#!/bin/sh\n" + rec + k + " \"$(cat \"$1\")\" >> \"$(dirname \"$0\")/runs.txt\"\n", 0755);
    d.dir().write("ups_shut.scr", "#!/bin/sh\ndate +%s >> \"$(dirname \"$0\")/shut_runs.txt\"\n", 0755);
}

struct Run {
    long t;
    std::string what;
    std::string text;
};
std::vector<Run> runs(const DaemonRun& d) {
    std::vector<Run> out;
    std::istringstream in(d.dir().read("runs.txt"));
    std::string line;
    while (std::getline(in, line)) {
        const auto sp = line.find(' ');
        const auto colon = line.find(':', sp);
        if (sp == std::string::npos || colon == std::string::npos) continue;
        out.push_back({std::stol(line.substr(0, sp)), line.substr(sp + 1, colon - sp - 1), line.substr(colon + 1)});
    }
    return out;
}
std::vector<Run> runs_of(const std::vector<Run>& all, const std::string& what) {
    std::vector<Run> out;
    for (const Run& r : all)
        if (r.what == what) out.push_back(r);
    return out;
}

long logged_at(const DaemonRun& d, const std::string& text) {
    for (const EventLine& l : read_event_log(d.event_log()))
        if (l.text == text) return stamp_time(l.stamp);
    return 0;
}
bool has_shutdown_line(const DaemonRun& d) {
    for (const std::string& t : event_texts(d.event_log()))
        if (t.rfind(kShutdownText, 0) == 0) return true;
    return false;
}

}  // namespace

// On battery (event 2): Command after 2 s every 4 s, Local after 2 s every 4 s,
// Broadcast after 3 s every 4 s, Email once after 3 s; the unit's name with its blank and
// ';' arrives as one argument, the unknown time to shutdown as '?', not as a glob.
TEST(EventActions, RunAtTheirDelayThenTheirIntervalWithMacros) {
    Upssim sim;
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    const std::string jobs = "[Job_02]\nLog=1\nExecute=1\nExecuteDelay=2\nExecuteInterval=4\nFile=\"" +
                             d.dir().file("cmd.sh") + " $NAME $SHUTTIME x$SYSNAME_y\"\n"
                             "LocalMessage=1\nLocalMessageDelay=2\nLocalMessageInterval=4\n"
                             "NetMessage=1\nNetMessageDelay=3\nNetMessageInterval=4\n"
                             "Email=1\nEmailDelay=3\nMessage=\"$NAME on battery ($REMCAP%)\"\n";
    write_files(d, "", unit_section(sim.pty(), ""), jobs);
    ASSERT_TRUE(sim.command_ok("set 0 capacity 87"));
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();
    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    const std::string logged = "ups a;b on battery (87%)";  // the Log action shares the Message
    ASSERT_TRUE(wait_for_text(d.event_log(), logged, 15s)) << d.output();
    const long t0 = logged_at(d, logged);  // the event's activation: its Log has no delay
    ASSERT_NE(t0, 0);
    ASSERT_TRUE(wait_until([&] { return runs_of(runs(d), "mess").size() >= 3; }, 20s)) << d.dir().read("runs.txt");
    ASSERT_TRUE(sim.command_ok("set 0 battery 0"));

    const auto all = runs(d);
    const auto cmd = runs_of(all, "command");
    const auto loc = runs_of(all, "loc");
    const auto mess = runs_of(all, "mess");
    const auto eml = runs_of(all, "eml");
    ASSERT_GE(cmd.size(), 2u) << d.dir().read("runs.txt");
    ASSERT_GE(loc.size(), 2u);
    ASSERT_EQ(eml.size(), 1u) << "Email has no interval: once per activation";
    const auto near = [](long got, long want) { return got >= want - 1 && got <= want + 1; };
    EXPECT_TRUE(near(cmd[0].t - t0, 2)) << cmd[0].t - t0;
    EXPECT_TRUE(near(loc[0].t - t0, 2)) << loc[0].t - t0;
    EXPECT_TRUE(near(mess[0].t - t0, 3)) << mess[0].t - t0;
    EXPECT_TRUE(near(eml[0].t - t0, 3)) << eml[0].t - t0;
    for (std::size_t i = 1; i < cmd.size(); ++i) EXPECT_TRUE(near(cmd[i].t - cmd[i - 1].t, 4)) << i;
    for (std::size_t i = 1; i < loc.size(); ++i) EXPECT_TRUE(near(loc[i].t - loc[i - 1].t, 4)) << i;
    for (std::size_t i = 1; i < mess.size(); ++i) EXPECT_TRUE(near(mess[i].t - mess[i - 1].t, 4)) << i;

    EXPECT_EQ(cmd[0].text, "<ups a;b><?><xe2ey>");
    EXPECT_EQ(loc[0].text, "ups a;b: ups a;b on battery (87%)");
    EXPECT_EQ(mess[0].text, loc[0].text);
    EXPECT_EQ(eml[0].text, loc[0].text);
    EXPECT_EQ(d.proc().stop(10s), 90);
}

// A Shutdown action of 8 s on the overload event: the published time counts down, and
// when the overload clears first the count disappears and no shutdown follows.
TEST(ShutdownAction, CountsDownAndEndsWithoutShutdownWhenTheEventClears) {
    Upssim sim;
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    write_files(d, "", unit_section(sim.pty(), "SystemShutdown=1\nUPSShutdown=1\nUPSShutdownDelay=60\n"),
                "[Job_06]\nShutdown=1\nShutdownDelay=8\n");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();
    auto s = d.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->time_to_shutdown(), 0xFFFF);

    ASSERT_TRUE(sim.command_ok("set 0 overload 1"));
    ASSERT_TRUE(wait_until([&] { return s->time_to_shutdown() <= 8; }, 10s)) << s->time_to_shutdown();
    const std::uint16_t first = s->time_to_shutdown();
    const auto seen = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return s->time_to_shutdown() < first; }, 3s));
    EXPECT_GE(s->time_to_shutdown(), 4) << "counts by the second";
    ASSERT_TRUE(sim.command_ok("set 0 overload 0"));
    EXPECT_TRUE(wait_until([&] { return s->time_to_shutdown() == 0xFFFF; }, 5s)) << s->time_to_shutdown();
    // Past the moment the action would have run: nothing happened.
    std::this_thread::sleep_until(seen + std::chrono::seconds(first + 2));
    EXPECT_FALSE(has_shutdown_line(d)) << d.dir().read("event.log");
    EXPECT_EQ(d.dir().read("shut_runs.txt"), "");
    EXPECT_EQ(s->time_to_shutdown(), 0xFFFF);
    EXPECT_EQ(sim.command("records").value_or("?"), "OK\n");
    EXPECT_EQ(d.proc().stop(10s), 90);
}

// DisableJobs: on battery no action of the event runs, yet the battery timer counts down
// and battery low still starts the shutdown (reason 4).
TEST(DisableJobs, StopsTheActionsButNotTheBatteryTimer) {
    Upssim sim;
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    write_files(d, "DisableJobs=1\n",
                unit_section(sim.pty(), "SystemShutdown=1\nSystemShutDelayAllow=1\nSystemShutdownDelay=1\n"),
                "[Job_02]\nLog=1\nLocalMessage=1\nLocalMessageInterval=1\nExecute=1\nFile=\"" +
                    d.dir().file("cmd.sh") + "\"\n[Job_04]\nLog=1\nShutdown=1\n");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();
    auto s = d.segment();
    ASSERT_TRUE(s);
    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    ASSERT_TRUE(wait_until([&] { return s->time_to_shutdown() <= 60; }, 10s)) << s->time_to_shutdown();
    const std::uint16_t first = s->time_to_shutdown();
    ASSERT_TRUE(wait_until([&] { return s->time_to_shutdown() <= first - 3; }, 6s)) << s->time_to_shutdown();
    EXPECT_EQ(count_event(d.event_log(), kOnBattery), 0);
    EXPECT_EQ(d.dir().read("runs.txt"), "");

    ASSERT_TRUE(sim.command_ok("set 0 low 1"));
    EXPECT_TRUE(wait_until([&] { return has_shutdown_line(d); }, 10s)) << d.dir().read("event.log");
    EXPECT_EQ(count_event(d.event_log(), std::string(kShutdownText) + "             [4]"), 1);
    EXPECT_EQ(d.proc().stop(10s), 90);  // ends the procedure's wait
    EXPECT_EQ(d.dir().read("runs.txt"), "");
}
