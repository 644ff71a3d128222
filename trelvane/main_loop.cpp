// The main loop's cycle, the stop request and the waits that a stop ends early. The
// signal handlers touch only lock-free atomics and write one byte to a pipe; all
// logging, stopping and freeing is left to the main thread.
#include "foundation/clock.h"
#include "trelvane/main_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"
#include "trelvane/build_switches.h"
#include "trelvane/comm_timer.h"
#include "trelvane/daemon.h"
#include "trelvane/status_test.h"
#include "trelvane/worker_threads.h"

std::atomic<std::int32_t> main_loop{1};
std::atomic<std::uint8_t> was_term_signal{0};

static_assert(std::atomic<std::uint8_t>::is_always_lock_free, "the stop request must be signal-safe");

namespace {

std::atomic<std::uint8_t> g_alarm_seen{0};
std::atomic<std::uint8_t> g_agent_running{0};
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
pthread_t g_main_thread;
std::atomic<bool> g_main_known{false};

static_assert(std::atomic<int>::is_always_lock_free);

constexpr unsigned kCyclePauseMs = 1000;

}  // namespace

int main_loop_init() {
    g_main_thread = pthread_self();
    g_main_known = true;
    if (g_wake_read.load() >= 0) return 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    g_wake_read = fds[0];
    g_wake_write = fds[1];
    // A stop requested before the channel existed still ends the waits.
    if (was_term_signal.load()) (void)!::write(fds[1], "s", 1);
    return 0;
}

bool in_main_thread() { return g_main_known.load() && pthread_equal(pthread_self(), g_main_thread); }

void signal_handler(int sig) {
    (void)sig;
    const int saved = errno;
    // Recorded once; a second signal finds it set and does nothing.
    if (was_term_signal.exchange(1) == 0) {
        const int fd = g_wake_write.load();
        if (fd >= 0) (void)!::write(fd, "s", 1);
    }
    errno = saved;
}

void signal_handler1(int sig) {
    (void)sig;
    g_alarm_seen.store(1);
}

void install_handlers() {
    was_term_signal = 0;
    g_alarm_seen = 0;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = signal_handler;
    // A closed terminal (HUP) or a quit key stops the daemon in order, as TERM does.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = signal_handler1;
    sigaction(SIGALRM, &sa, nullptr);
    // A peer gone from a pipe or socket is an error return, never the daemon's end; the
    // user signals mean nothing here.
    sa.sa_handler = SIG_IGN;
    for (const int sig : {SIGPIPE, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
}

namespace {

sigset_t handled_signals() {
    sigset_t s;
    sigemptyset(&s);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM}) sigaddset(&s, sig);
    return s;
}

}  // namespace

void start_signals_hold() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    for (const int sig : {SIGPIPE, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
    const sigset_t s = handled_signals();
    sigprocmask(SIG_BLOCK, &s, nullptr);
}

void start_signals_release() {
    const sigset_t s = handled_signals();
    sigprocmask(SIG_UNBLOCK, &s, nullptr);  // one that came meanwhile is taken now
}

bool stop_requested() { return was_term_signal.load() != 0; }

int stop_wake_fd() { return g_wake_read.load(); }

namespace {

// Runs `step` with the milliseconds left until `ms` have passed or a stop is requested:
// 1 when the stop ended it, 0 after the full time.
template <typename Step>
int wait_until_stop(unsigned ms, Step step) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stop_requested()) return 1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return 0;
        step(static_cast<long long>(left));
    }
}

}  // namespace

int stop_wait_ms(unsigned ms) {
    return wait_until_stop(ms, [](long long left) {
        const int fd = g_wake_read.load();
        if (fd < 0) {
            // No wake-up channel: sleep in short slices so a stop is still seen soon.
            const long slice = static_cast<long>(std::min<long long>(left, 50));
            timespec ts{0, slice * 1000000L};
            ::nanosleep(&ts, nullptr);
            return;
        }
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    });
}

void set_agent_running(std::uint8_t on) {
    g_agent_running = on;
    if (SM) SM->running = on;
}

std::uint8_t agent_running() { return g_agent_running.load(); }

void publish_heartbeat(std::uint32_t now) {
    if (!SM) return;
    SM->heartbeat = now;
    SM->running = g_agent_running.load();
}

namespace {

// Test mode ends TEST_MODE_SECONDS after it started; logged once.
void test_mode_check(std::uint32_t now) {
    if (!bDebugTest || main_loop.load() == 0) return;
    const std::int64_t ran = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(bDebugTestTime);
    if (ran < 0) {
        bDebugTestTime = now;  // the clock was set back: count from here
        return;
    }
    if (ran >= static_cast<std::int64_t>(TEST_MODE_SECONDS)) {
        Log_event("Test mode stops", 99);
        main_loop = 0;
    }
}

bool any_unit_configured() {
    for (const auto& u : INI.Ups)
        if (u.Name[0] != 0) return true;
    return false;
}

// One cycle with its pause bounded by pause_ms (the threaded builds' 1 s pause).
void cycle(int flag, unsigned pause_ms) {
    const bool main_thr = in_main_thread();
    if (main_thr) main_cycle_begin(static_cast<std::uint32_t>(trv_wall_seconds()));
    if constexpr (build::threads)
        s_tick();
    else
        DaemonCommPause(pause_ms);  // trelone: waits on the line and the sockets, not a fixed sleep
    if constexpr (build::threads) {
        if (in_worker_thread())
            worker_wait_ms(pause_ms);  // a worker's pause ends when the workers are stopped
        else
            stop_wait_ms(pause_ms);
        if (main_thr) CheckThreads();
    }
    DaemonCommTimer();
    if (main_thr) main_cycle_end(flag);
}

}  // namespace

void main_cycle_begin(std::uint32_t now) {
    real_time = now;
    publish_heartbeat(now);
    test_mode_check(now);
}

void main_cycle_end(int flag) {
    if (g_alarm_seen.exchange(0)) printfc("\n\rreceived SIGALRM signal.\n\r");
    if (flag == 1 && any_unit_configured()) MainUPSStatusTest(real_time.load());
}

void main_looping(int flag) { cycle(flag, kCyclePauseMs); }

int main_wait(unsigned ms) {
    return wait_until_stop(ms, [](long long left) {
        cycle(0, static_cast<unsigned>(std::min<long long>(left, kCyclePauseMs)));
    });
}
