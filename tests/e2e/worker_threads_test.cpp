// The daemon's worker threads as the system shows them: one named thread of each kind in
// the threaded builds (channel workers only when enabled), polling through them, and a
// termination signal that ends every worker before the stop goes on to close the line;
// trelone polls the simulator with no thread besides its main one. Ports 24600..24649.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/tasks.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 24600;
constexpr int kPorts = 50;

const char* const kKinds[] = {"trv-serial-rd", "trv-serial-rq", "trv-net", "trv-modem", "trv-gsm", "trv-wap"};

// ThreadSanitizer runs a thread of its own in every process that started one, named as the
// process; a daemon of its build (the tests' own build) has that one more.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

int task_count(pid_t pid) {
    int n = 0;
    for (const auto& [name, k] : thread_names_of(pid)) n += k;
    return n;
}

// Status polls the simulated unit has received.
long sim_polls(Upssim& sim) {
    auto r = sim.command("status 0");
    if (!r) return -1;
    std::smatch m;
    static const std::regex re(" polls=([0-9]+)");
    return std::regex_search(*r, m, re) ? std::stol(m[1]) : -1;
}

void write_config(const DaemonRun& d, const std::string& tty, bool channels) {
    std::string extra = "[Serial_00]\nCheckRate=0\n[UPS_00]\nName=ups-a\nType=TORVA-2-3000\nConnection=0\nPort=" + tty +
                        "\nAddress=0\n";
    // The WAP server binds 8 ports: a block of its own for each daemon port of this range.
    if (channels)
        extra += "[ModemConfig]\nAllowed=1\n[SMSConfig]\nAllowed=1\n[WapConfig]\nAllowed=1\nPort=" +
                 std::to_string(40000 + 8 * (d.port() - 24600)) + "\n";
    d.dir().write_kovmar(basic_kovmar(d.port(), true, extra));
    d.dir().write_lang(make_lang(kDaemonTexts));
}

struct Build {
    const char* program;
    bool channels;
};
void PrintTo(const Build& b, std::ostream* os) { *os << b.program << (b.channels ? " with channels" : ""); }

class Threaded : public ::testing::TestWithParam<Build> {};

}  // namespace

TEST_P(Threaded, OneWorkerOfEachKindPollsAndAllEndBeforeTheLineCloses) {
    const Build b = GetParam();
    Upssim sim;
    DaemonRun d(b.program, kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    write_config(d, sim.pty(), b.channels);
    ASSERT_TRUE(d.start({"-debug"}));
    ASSERT_TRUE(d.wait_main_loop()) << d.output();
    const pid_t pid = d.proc().pid();

    const int want = b.channels ? 6 : 3;
    ASSERT_TRUE(wait_until(
        [&] {
            auto names = thread_names_of(pid);
            int n = 0;
            for (const char* k : kKinds) n += names.count(k) ? 1 : 0;
            return n == want;
        },
        5s));
    // After the first second the workers are past their gate: the set stays as it is.
    ASSERT_TRUE(wait_until([&] { return sim_polls(sim) >= 2; }, 10s)) << d.output();
    auto names = thread_names_of(pid);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(names[kKinds[i]], (i < 3 || b.channels) ? 1 : 0) << kKinds[i];
    EXPECT_EQ(task_count(pid), want + 1 + kSanitizerThreads) << "the main thread and the workers, nothing else";

    ASSERT_TRUE(d.proc().signal(SIGTERM));
    EXPECT_EQ(d.proc().wait(10s), 90);
    const std::string out = d.output();
    // The stop waits for each worker in order ("OK" once it has ended) before it closes
    // the line and releases the block ("Clear SM object !"); no read pass traces after it.
    const auto cancel = out.find("\nCancel threads:");
    ASSERT_NE(cancel, std::string::npos) << out;
    std::size_t at = cancel;
    // Each worker's label, then its "OK" before the next label; a trace line of a worker
    // still running (the request worker while the reader stops) may come in between.
    auto ended = [&](const char* label) {
        const auto p = out.find(label, at);
        if (p == std::string::npos) return false;
        const auto from = p + std::string(label).size();
        const auto ok = out.find("OK", from);
        const auto next = out.find("\n   ", from);
        if (ok == std::string::npos || (next != std::string::npos && next < ok)) return false;
        at = p;
        return true;
    };
    for (const char* l : {"\n   Serial thread ... ", "\n   Serial RQ thread ... ", "\n   Network thread ... "})
        ASSERT_TRUE(ended(l)) << l << "\n" << out.substr(cancel);
    if (b.channels) {
        for (const char* l : {"\n   Modem thread ... ", "\n   GSM Modem thread ... ", "\n   WAP thread ... "})
            ASSERT_TRUE(ended(l)) << l << "\n" << out.substr(cancel);
    }
    // Past the last label nothing runs a read pass (each traces "."), up to the release.
    const auto last = out.find("\n   WAP thread ... ", at);
    ASSERT_NE(last, std::string::npos) << out.substr(cancel);
    const auto from = last + std::string("\n   WAP thread ... ").size();
    const auto cleared = out.find("Clear SM object !", from);
    ASSERT_NE(cleared, std::string::npos) << out.substr(cancel);
    std::string between = out.substr(from, cleared - from);
    if (between.rfind("OK", 0) == 0) between.erase(0, 2);
    EXPECT_EQ(between.find('.'), std::string::npos) << "a worker still ran after the stop: [" << between << "]";
    EXPECT_EQ(out.find("did not stop"), std::string::npos) << out.substr(cancel);
    EXPECT_FALSE(segment_exists(d.port()));
    const auto events = d.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), std::string("Received termination signal")), 1);
}

INSTANTIATE_TEST_SUITE_P(Builds, Threaded,
                         ::testing::Values(Build{"trelvane", true}, Build{"trelnousb", false}),
                         [](const auto& info) {
                             return std::string(info.param.program) + (info.param.channels ? "_channels" : "");
                         });

// The single-threaded build polls from its main loop: the unit answers, the simulator
// keeps counting polls, and the process never has a second thread.
TEST(SingleThreaded, TrelonePollsWithoutWorkers) {
    Upssim sim;
    DaemonRun d("trelone", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    write_config(d, sim.pty(), true);
    ASSERT_TRUE(d.start({"-debug"}));
    ASSERT_TRUE(d.wait_main_loop()) << d.output();
    ASSERT_TRUE(wait_until([&] { return sim_polls(sim) >= 1; }, 10s)) << d.output();
    const long first = sim_polls(sim);
    ASSERT_TRUE(wait_until([&] { return sim_polls(sim) >= first + 2; }, 10s)) << "polling goes on";
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = d.segment();
            return s && s->u8(seg::record_offset(0) + seg::kDevDataValid) == 1 &&
                   s->u8(seg::record_offset(0) + seg::kDevCommStatus) == 0;
        },
        10s))
        << d.output();
    EXPECT_EQ(task_count(d.proc().pid()), 1);
    const std::string out = d.output();
    EXPECT_EQ(out.find("Start threads:"), std::string::npos);
    EXPECT_EQ(d.proc().stop(5s), 90);
    EXPECT_EQ(d.output().find("Cancel threads:"), std::string::npos);
}
