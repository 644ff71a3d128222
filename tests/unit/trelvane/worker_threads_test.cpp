// The worker threads in-process: one named thread per enabled kind, each behind the set-up
// gate; a stop ends every one of them at once, also while they wait (gate, cycle, line);
// the watchdog restarts all on a stale heartbeat (table), never leaves two of a kind when
// one does not end, and a failed creation ends the process with 88 after releasing
// everything. Shared-memory keys 41650..41659.
#include <dirent.h>
#include <gtest/gtest.h>

#include "tests/unit/trelvane/daemon_dir.h"
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "sharecom/serial_line.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/ups_requests.h"
#include "tests/e2e/harness/ports.h"
#include "trelvane/daemon.h"
#include "trelvane/device_setup.h"
#include "trelvane/main_loop.h"
#include "trelvane/worker_threads.h"
#include "foundation/clock.h"

using namespace std::chrono_literals;

namespace {

constexpr int kDeathKey = 41650;  // outside every range the end-to-end tests lease

const char* const kKinds[] = {"trv-serial-rd", "trv-serial-rq", "trv-net", "trv-modem", "trv-gsm", "trv-wap"};

// Threads of this process by name.
std::map<std::string, int> thread_names() {
    std::map<std::string, int> names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(in, n)) ++names[n];
    }
    closedir(d);
    return names;
}

int workers_running() {
    int n = 0;
    auto names = thread_names();
    for (const char* k : kKinds) n += names.count(k) ? names[k] : 0;
    return n;
}

// Joined workers as the system lists them: a thread that pthread_join has collected can
// still be listed for a moment while the kernel finishes its exit, so this waits briefly.
bool no_worker_listed() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        if (workers_running() == 0) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

class Workers : public daemon_test::DaemonDirTest {
protected:
    void SetUp() override {
        open_program_dir("trv_workers");
        ResetDaemonSwitches();
        ASSERT_EQ(main_loop_init(), 0);
        main_loop = 1;
        FilledShared = 1;
        serial_dev = 0;
        worker_stop_wait_ms = 2000;
        worker_rq_step_hook = nullptr;
        worker_create = &pthread_create;
    }
    void TearDown() override {
        release_hook = true;
        stop_threads();
        worker_rq_step_hook = nullptr;
        port = -1;
        serial_dev = 0;
        close_program_dir();
    }
    void enable_channels(bool on) {
        INI.ModemCfg.Allowed = on;
        INI.SmsCfg.Allowed = on;
        INI.WapCfg.Allowed = on;
        INI.WapCfg.Port = wap_port();
    }
    // The WAP worker binds 8 ports: a block of this range that no other test process holds.
    static std::uint16_t wap_port() {
        static e2e::PortLease lease = [] {
            for (int p = 40800; p < 41600; p += 8)
                if (auto l = e2e::lease_port(p, 1, 0)) return l;
            return e2e::PortLease{};
        }();
        return static_cast<std::uint16_t>(lease.port());
    }
    static void all_heartbeats(std::uint32_t v) {
        SerialRQTimerProcessId_time = v;
        NetworkTimerProcessId_time = v;
        ModemProcessId_time = v;
        GSMModemProcessId_time = v;
        WAPProcessId_time = v;
    }

    static inline std::atomic<bool> release_hook{false};
    static inline std::atomic<bool> in_hook{false};
    // A serial request step that never returns until the test lets it, whatever a stop says.
    static void hang_step() {
        in_hook = true;
        while (!release_hook.load()) std::this_thread::sleep_for(5ms);
        in_hook = false;
    }

    // A serial request step that waits for its own raw request as a UPS command does: the
    // keep-alive cycle between looks, the request clock limiting the wait. Nothing serves
    // the mailbox meanwhile (the engine would run in this very thread).
    static inline std::atomic<int> rq_result{-1};
    static void command_wait_step() {
        static std::atomic<bool> done{false};
        if (done.exchange(true)) return;
        SerialRqWait w;
        w.step = [](void*) { main_looping(0); };
        w.now = [](void*) { return ups_rq_clock ? ups_rq_clock() : trv_wall_seconds(); };
        w.limit_s = 14;
        const std::uint8_t req[1] = {0x55};
        std::uint8_t ans[8];
        int alen = 0;
        in_hook = true;
        rq_result = serial_rq_exchange(SM->serial_rq, 0, 14, req, 1, ans, sizeof ans, &alen, w);
        in_hook = false;
    }
};

}  // namespace

TEST_F(Workers, OneNamedThreadOfEachEnabledKindAndAStopEndsThemAtOnce) {
    struct Case {
        bool channels;
        int expect;
    };
    for (const Case c : {Case{true, 6}, Case{false, 3}}) {
        SCOPED_TRACE(c.channels ? "channels enabled" : "channels disabled");
        enable_channels(c.channels);
        all_heartbeats(0);
        start_threads();
        EXPECT_EQ(thread_started.load(), 1);
        auto names = thread_names();
        for (int i = 0; i < 6; ++i) {
            const bool want = i < 3 || c.channels;
            EXPECT_EQ(names[kKinds[i]], want ? 1 : 0) << kKinds[i];
        }
        const std::uint32_t now = worker_clock_s();
        EXPECT_LE(now - SerialRQTimerProcessId_time.load(), 1u) << "start stamps the heartbeats";
        EXPECT_LE(now - WAPProcessId_time.load(), 1u);

        // Still in their first second: the stop must not wait for the pause to run out.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(stop_threads(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);
        EXPECT_TRUE(no_worker_listed());
        EXPECT_EQ(thread_started.load(), 0);
        EXPECT_EQ(stop_threads(), 0) << "a second stop has nothing to do";
    }
}

TEST_F(Workers, GateHoldsTheCyclesUntilSetUpHasFinished) {
    enable_channels(true);
    FilledShared = 0;
    start_threads();
    all_heartbeats(0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(SerialRQTimerProcessId_time.load(), 0u) << "no cycle before the gate opens";
    EXPECT_EQ(NetworkTimerProcessId_time.load(), 0u);
    EXPECT_EQ(GSMModemProcessId_time.load(), 0u);
    FilledShared = 1;
    // Every watched worker stamps within a few cycles; the modem one a second later.
    EXPECT_TRUE(wait_for(
        [] {
            return SerialRQTimerProcessId_time.load() && NetworkTimerProcessId_time.load() &&
                   GSMModemProcessId_time.load() && WAPProcessId_time.load() && ModemProcessId_time.load();
        },
        3s));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_threads(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms) << "cycles end on the stop";
}

TEST_F(Workers, StopDuringTheGateWaitEndsAtOnce) {
    FilledShared = 0;
    start_threads();
    std::this_thread::sleep_for(1200ms);  // past the first second: waiting on the gate
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_threads(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);
}

// The reader waits on the line, hands over what arrives (the line is drained, also when it
// was opened blocking) and a stop ends it while it waits for the next byte.
TEST_F(Workers, SerialReaderDrainsTheLineAndEndsOnStopWhileWaiting) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    port = p[0];  // blocking, as a line opened by someone else could be
    serial_dev = 1;
    serial_error = 0;
    start_threads();
    ASSERT_EQ(write(p[1], "\x01\x02\x03", 3), 3);
    EXPECT_TRUE(wait_for(
        [&] {
            int n = -1;
            return ioctl(p[0], FIONREAD, &n) == 0 && n == 0;
        },
        3s))
        << "the bytes were not taken off the line";
    ASSERT_EQ(write(p[1], "\x04", 1), 1);
    EXPECT_TRUE(wait_for(
        [&] {
            int n = -1;
            return ioctl(p[0], FIONREAD, &n) == 0 && n == 0;
        },
        1s));
    std::this_thread::sleep_for(100ms);  // the reader is back waiting on the line
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_threads(), 0) << "the reader must not sit in a read";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);
    port = -1;
    serial_dev = 0;
    close(p[0]);
    close(p[1]);
}

// Watchdog at a driven time: which heartbeat is stale, which channels are enabled,
// -nothreadtest; the code found (the last stale one in code order) and the restart.
TEST_F(Workers, WatchdogTable) {
    struct Row {
        const char* what;
        std::uint32_t age[5];  // age of heartbeats 1..5 in seconds; 0xFFFFFFFF = stamp 0
        bool channels;
        bool nothreadtest;
        unsigned expect;
    };
    constexpr std::uint32_t Z = 0xFFFFFFFFu;
    const Row rows[] = {
        {"all fresh", {0, 0, 0, 0, 0}, true, false, 0},
        {"exactly 60 s is not a hang", {60, 60, 60, 60, 60}, true, false, 0},
        {"serial request 61 s", {61, 0, 0, 0, 0}, true, false, WATCH_SERIAL_RQ},
        {"network", {0, 100, 0, 0, 0}, false, false, WATCH_NETWORK},
        {"last found wins", {61, 0, 0, 0, 61}, true, false, WATCH_WAP},
        {"disabled modem is not watched", {0, 0, 500, 0, 0}, false, false, 0},
        {"enabled modem is", {0, 0, 500, 0, 0}, true, false, WATCH_MODEM},
        {"gsm", {0, 0, 0, 61, 0}, true, false, WATCH_GSM},
        {"a heartbeat of 0 is not watched", {Z, Z, Z, Z, Z}, true, false, 0},
        {"-nothreadtest", {1000, 1000, 1000, 1000, 1000}, true, true, 0},
    };
    const std::uint32_t now = worker_clock_s() + 10000;
    std::atomic<std::uint32_t>* hb[] = {&SerialRQTimerProcessId_time, &NetworkTimerProcessId_time,
                                        &ModemProcessId_time, &GSMModemProcessId_time, &WAPProcessId_time};
    int restarts = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        enable_channels(r.channels);
        bDebugNoThreadTest = r.nothreadtest;
        start_threads();
        for (int i = 0; i < 5; ++i) hb[i]->store(r.age[i] == Z ? 0 : now - r.age[i]);
        EXPECT_EQ(CheckThreadsAt(now), r.expect);
        if (r.expect) {
            ++restarts;
            char line[80];
            std::snprintf(line, sizeof line, "Thread hang detected [%u] - threads restarted", r.expect);
            EXPECT_EQ(count(log(), line), 1);
            EXPECT_EQ(thread_started.load(), 1) << "restarted";
            EXPECT_LE(worker_clock_s() - SerialRQTimerProcessId_time.load(), 1u) << "heartbeats stamped anew";
            EXPECT_EQ(main_loop.load(), 1);
        }
        // A joined worker can stay listed for a moment after a restart: let the list settle.
        auto expected_kinds = [&] {
            auto names = thread_names();
            for (int i = 0; i < 6; ++i)
                if (names[kKinds[i]] != ((i < 3 || r.channels) ? 1 : 0)) return false;
            return true;
        };
        wait_for(expected_kinds, 500ms);
        auto names = thread_names();
        for (int i = 0; i < 6; ++i) EXPECT_EQ(names[kKinds[i]], (i < 3 || r.channels) ? 1 : 0) << kKinds[i];
        EXPECT_EQ(stop_threads(), 0);
        EXPECT_TRUE(no_worker_listed());
    }
    EXPECT_EQ(count(log(), "Thread hang detected"), restarts);
    bDebugNoThreadTest = 0;
}

// A worker that ignores the stop: logged, no twin started, the daemon told to stop; once it
// has ended, the next stop finds nothing left.
TEST_F(Workers, AWorkerThatDoesNotEndGetsNoTwinAndTheDaemonStops) {
    worker_stop_wait_ms = 300;
    release_hook = false;
    in_hook = false;
    worker_rq_step_hook = &hang_step;
    start_threads();
    ASSERT_TRUE(wait_for([] { return in_hook.load(); }, 3s));
    const std::uint32_t now = worker_clock_s();
    SerialRQTimerProcessId_time = now - 61;  // the others go on stamping
    EXPECT_EQ(CheckThreadsAt(now), WATCH_SERIAL_RQ);
    const std::string l = log();
    EXPECT_EQ(count(l, "Thread hang detected [1] - threads restarted"), 1);
    EXPECT_EQ(count(l, "Thread did not stop: SerialRQ"), 1);
    EXPECT_EQ(count(l, "Threads not restarted - a worker did not stop"), 1);
    EXPECT_EQ(main_loop.load(), 0) << "the daemon stops in order";
    // The ended ones may stay listed a moment after their join (see no_worker_listed).
    wait_for([] { return workers_running() == 1; }, 500ms);
    auto names = thread_names();
    EXPECT_EQ(names["trv-serial-rq"], 1) << "the stuck one, and no twin";
    EXPECT_EQ(names["trv-serial-rd"], 0);
    EXPECT_EQ(names["trv-net"], 0);

    start_threads();  // any later start is refused while it runs
    EXPECT_EQ(thread_names()["trv-serial-rd"], 0);
    EXPECT_EQ(stop_threads(), 1);
    EXPECT_EQ(count(log(), "Thread did not stop: SerialRQ"), 1) << "logged once";

    release_hook = true;
    EXPECT_EQ(stop_threads(), 0);
    EXPECT_TRUE(no_worker_listed());
    worker_rq_step_hook = nullptr;
}

// While the main thread waits for a worker that does not end, the daemon is still alive:
// its heartbeat stays fresh and its running flag set, so no second daemon starts beside it.
// A long serve inside a worker (a burst of UPS-offs, each waiting up to 14 s) keeps that
// worker's heartbeat fresh through the requests' keep-alive step, so the watchdog does
// not restart the workers in the middle of the burst.
TEST_F(Workers, ALongServeKeepsItsWorkersHeartbeat) {
    static std::atomic<std::uint32_t> seen{0};
    static std::atomic<bool> done{false};
    seen = 0;
    done = false;
    worker_rq_step_hook = [] {
        if (done.load()) return;
        SerialRQTimerProcessId_time = 1;  // as if the serve had run for minutes
        ASSERT_NE(ups_rq_keepalive, nullptr);
        ups_rq_keepalive();
        seen = SerialRQTimerProcessId_time.load();
        done = true;
    };
    start_threads();
    ASSERT_TRUE(wait_for([] { return done.load(); }, 5s));
    EXPECT_GE(seen.load() + 2, worker_clock_s());
    EXPECT_EQ(CheckThreadsAt(worker_clock_s()), 0u) << "no restart";
    worker_rq_step_hook = nullptr;
}

TEST_F(Workers, WaitingForAWorkerThatDoesNotEndKeepsTheHeartbeat) {
    worker_stop_wait_ms = 2300;
    release_hook = false;
    in_hook = false;
    worker_rq_step_hook = &hang_step;
    set_agent_running(1);
    start_threads();
    ASSERT_TRUE(wait_for([] { return in_hook.load(); }, 3s));
    SM->heartbeat = 1;
    EXPECT_EQ(stop_threads(), 1);
    const auto now = static_cast<std::int64_t>(trv_wall_seconds());
    EXPECT_LE(std::abs(now - static_cast<std::int64_t>(SM->heartbeat)), 2) << "heartbeat not kept during the wait";
    EXPECT_EQ(SM->running, 1);
    release_hook = true;
    EXPECT_EQ(stop_threads(), 0);
    set_agent_running(0);
    worker_rq_step_hook = nullptr;
}

// A worker waiting up to 14 s for a UPS command gives it up when the workers are stopped,
// so the stop does not wait for the command's time-out.
TEST_F(Workers, AWorkersCommandWaitEndsOnTheStop) {
    rq_result = -1;
    worker_rq_step_hook = &command_wait_step;
    start_threads();
    ASSERT_TRUE(wait_for([] { return in_hook.load(); }, 3s));
    std::this_thread::sleep_for(300ms);  // inside the wait, in its keep-alive pause
    EXPECT_EQ(mb_status(SM->serial_rq), MB_POSTED) << "nobody served it";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_threads(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(rq_result.load(), MB_TIMED_OUT) << "given up, never reported as answered";
    EXPECT_EQ(mb_lock(SM->serial_rq), MB_LOCK_FREE) << "the mailbox is released";
    worker_rq_step_hook = nullptr;
}

// Creation fails for the third worker: the two running ones are ended, the cause is
// logged, the block is released and the process ends with 88.
TEST(WorkersDeath, CreationFailureEndsWith88AfterReleasingEverything) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fixed directory: the death test's child runs this body again in a new process.
    const std::string dir = "/tmp/trv_workers_death_" + std::to_string(kDeathKey) + "/";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    int id = shmget(kDeathKey, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    EXPECT_EXIT(
        {
            std::snprintf(ProgramDir, sizeof ProgramDir, "%s", dir.c_str());
            INI = IniRecord{};
            INI.System.EventLog = 2;
            INI.Network.Port = kDeathKey;
            if (alloc_SM(2) != 0) _exit(3);
            main_loop_init();
            set_agent_running(1);
            FilledShared = 1;
            static int calls = 0;
            worker_create = [](pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
                if (++calls == 3) return EAGAIN;
                return pthread_create(t, a, f, arg);
            };
            start_threads();
            _exit(0);
        },
        ::testing::ExitedWithCode(EXIT_DAEMON_THREADS), "Thread creation failed: Resource temporarily unavailable");
    std::ifstream in(dir + "event.log");
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("Thread creation failed: Resource temporarily unavailable"), std::string::npos) << s.str();
    EXPECT_LT(shmget(kDeathKey, 0, 0), 0) << "the block must be released";
    std::filesystem::remove_all(dir);
}
