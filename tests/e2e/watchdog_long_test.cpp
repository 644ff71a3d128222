// The watchdog through the real binary: the serial request worker of a running daemon is
// held still (ptrace stops that one thread; the rest of the process runs on), its
// heartbeat ages, and after 60 s all workers are restarted, logged with code 1, with
// exactly one worker of each kind afterwards and polling going on. A second daemon with
// -nothreadtest, held the same way at the same time, restarts nothing. Takes over a
// minute; both daemons run side by side. A worker held through a stop does not hold the
// stop up. Ports 24660..24699.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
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

constexpr int kFirstPort = 24660;
constexpr int kPorts = 40;
constexpr const char* kRestartLine = "Thread hang detected [1] - threads restarted";

const char* const kKinds[] = {"trv-serial-rd", "trv-serial-rq", "trv-net", "trv-modem", "trv-gsm", "trv-wap"};


long sim_polls(Upssim& sim) {
    auto r = sim.command("status 0");
    if (!r) return -1;
    std::smatch m;
    static const std::regex re(" polls=([0-9]+)");
    return std::regex_search(*r, m, re) ? std::stol(m[1]) : -1;
}

// Holds one thread of a child process still (and only that thread) until released.
class HeldThread {
public:
    bool hold(pid_t tid) {
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
        tid_ = tid;
        if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) return false;
        int st = 0;
        return waitpid(tid, &st, __WALL) == tid && WIFSTOPPED(st);
    }
    void release() {
        if (tid_ > 0) ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
        tid_ = -1;
    }
    void forget() { tid_ = -1; }  // the thread has ended
    ~HeldThread() { release(); }

private:
    pid_t tid_ = -1;
};

struct Daemon {
    Upssim sim;
    std::unique_ptr<DaemonRun> run;
    HeldThread held;
    pid_t rq_before = -1;
    std::chrono::steady_clock::time_point held_at;
    long polls_held = -1;

    void start(const std::vector<std::string>& args) {
        run = std::make_unique<DaemonRun>("trelvane", kFirstPort, kPorts);
        ASSERT_TRUE(run->ok());
        ASSERT_TRUE(sim.start(run->dir().path(), {"--unit", "0:torva"}));
        std::string extra = "[Serial_00]\nCheckRate=0\n[UPS_00]\nName=ups-a\nType=TORVA-2-3000\nConnection=0\nPort=" +
                            sim.pty() + "\nAddress=0\n[ModemConfig]\nAllowed=1\n[SMSConfig]\nAllowed=1\n[WapConfig]\nAllowed=1\n" +
                            // 8 WAP ports of its own (the worker tests use the same rule)
                            "Port=" + std::to_string(40000 + 8 * (run->port() - 24600)) + "\n";
        run->dir().write_kovmar(basic_kovmar(run->port(), true, extra));
        run->dir().write_lang(make_lang(kDaemonTexts));
        ASSERT_TRUE(run->start(args));
        ASSERT_TRUE(run->wait_main_loop()) << run->output();
        ASSERT_TRUE(wait_until([&] { return sim_polls(sim) >= 2; }, 10s)) << run->output();
        rq_before = task_of(run->proc().pid(), "trv-serial-rq");
        ASSERT_GT(rq_before, 0);
        ASSERT_TRUE(held.hold(rq_before)) << "cannot hold the serial request thread: " << std::strerror(errno);
        held_at = std::chrono::steady_clock::now();
        polls_held = sim_polls(sim);
    }
};

void expect_one_of_each(pid_t pid) {
    auto t = tasks_of(pid);
    for (const char* k : kKinds) EXPECT_EQ(t.count(k), 1u) << k;
}

}  // namespace

TEST(Watchdog, AHeldSerialRequestWorkerRestartsAllWorkersUnlessTheWatchIsOff) {
    Daemon watched, unwatched;
    watched.start({"-debug"});
    if (HasFatalFailure()) return;
    unwatched.start({"-debug", "-nothreadtest"});
    if (HasFatalFailure()) return;

    // The watchdog notices after 60 s (the hang trace comes before it stops the workers);
    // the held thread is let go then, so that it can end when asked.
    ASSERT_TRUE(wait_for_text(watched.run->dir().file("stdout.txt"), "Thread hang detected: SerialRQ", 80s))
        << watched.run->output();
    watched.held.release();
    EXPECT_GE(std::chrono::steady_clock::now() - watched.held_at, 59s) << "acted before the heartbeat was 60 s old";
    EXPECT_LE(sim_polls(watched.sim), watched.polls_held + 1) << "nothing polled while the request worker was held";

    ASSERT_TRUE(wait_for_text(watched.run->event_log(), kRestartLine, 10s)) << watched.run->output();
    const pid_t pid = watched.run->proc().pid();
    // The new generation: a new serial request worker, and one worker of each kind.
    ASSERT_TRUE(wait_until(
        [&] {
            const pid_t rq = task_of(pid, "trv-serial-rq");
            return rq > 0 && rq != watched.rq_before && task_of(pid, "trv-wap") > 0;
        },
        5s))
        << "no new serial request worker";
    expect_one_of_each(pid);
    const long after = sim_polls(watched.sim);
    EXPECT_TRUE(wait_until([&] { return sim_polls(watched.sim) >= after + 2; }, 10s)) << "polling does not resume";
    EXPECT_EQ(count_event(watched.run->event_log(), kRestartLine), 1);
    EXPECT_EQ(watched.run->output().find("did not stop"), std::string::npos);

    // The other daemon was held just as long and still has its first workers.
    EXPECT_EQ(count_event(unwatched.run->event_log(), "Thread hang detected [1] - threads restarted"), 0);
    EXPECT_EQ(unwatched.run->output().find("Thread hang detected"), std::string::npos);
    EXPECT_EQ(task_of(unwatched.run->proc().pid(), "trv-serial-rq"), unwatched.rq_before);
    unwatched.held.release();

    EXPECT_EQ(watched.run->proc().stop(5s), 90);
    EXPECT_EQ(unwatched.run->proc().stop(5s), 90);
}

// A worker that cannot end (held still) when the daemon is told to stop: the stop waits
// for it a bounded time, logs it, and ends the daemon in order without releasing what
// the worker may still touch; the segment still goes away with the process.
TEST(Watchdog, AWorkerThatCannotEndDoesNotHoldUpTheStop) {
    Daemon d;
    d.start({"-debug"});
    if (HasFatalFailure()) return;
    const pid_t pid = d.run->proc().pid();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.run->proc().signal(SIGTERM));
    // The held thread is reaped here, its tracer being this test; then the process is.
    ASSERT_TRUE(wait_for_text(d.run->dir().file("stdout.txt"), "did not stop", 15s)) << d.run->output();
    int st = 0;
    waitpid(d.rq_before, &st, __WALL);
    d.held.forget();
    const auto status = d.run->proc().wait(10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(status, 90);
    EXPECT_LT(took, 12s);
    const auto events = d.run->events();
    const auto at = [&](const std::string& t) { return std::find(events.begin(), events.end(), t) - events.begin(); };
    ASSERT_LT(at("Thread did not stop: SerialRQ"), static_cast<long>(events.size())) << d.run->output();
    EXPECT_LT(at("Received termination signal"), at("Thread did not stop: SerialRQ"));
    EXPECT_LT(at("Thread did not stop: SerialRQ"), at(kStopText));
    EXPECT_LT(at(kStopText), static_cast<long>(events.size()));
    EXPECT_FALSE(segment_exists(d.run->port())) << "the segment must not outlive the daemon";
    (void)pid;
}
