// The worker threads of the threaded builds, their start, their cooperative stop and the
// watchdog. Every pause and every wait of a worker ends on the stop request; a worker is
// never cancelled, and no worker of a kind is started while one of that kind still runs.
#include "foundation/clock.h"
#include "trelvane/worker_threads.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "sharecom/serial_engine.h"
#include "sharecom/serial_line.h"
#include "sharecom/udp_transport.h"
#include "sharecom/ups_requests.h"
#include "trelvane/build_switches.h"
#include "trelvane/channel_timers.h"
#include "trelvane/daemon.h"
#include "trelvane/device_setup.h"
#include "trelvane/main_loop.h"

std::atomic<std::uint32_t> SerialRQTimerProcessId_time{0};
std::atomic<std::uint32_t> NetworkTimerProcessId_time{0};
std::atomic<std::uint32_t> ModemProcessId_time{0};
std::atomic<std::uint32_t> GSMModemProcessId_time{0};
std::atomic<std::uint32_t> WAPProcessId_time{0};
std::atomic<std::uint8_t> thread_started{0};

unsigned worker_stop_wait_ms = 5000;
WorkerCreateFn worker_create = &pthread_create;
void (*worker_rq_step_hook)() = nullptr;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

namespace {

constexpr unsigned kGateFirstPauseMs = 1000;
constexpr unsigned kModemExtraPauseMs = 1000;
constexpr unsigned kReaderLineWaitMs = 1000;

std::atomic<std::uint8_t> g_stop{0};
std::atomic<int> g_wake{-1};
thread_local bool t_in_worker = false;
// The heartbeat of the worker this thread runs (null outside the watched workers).
thread_local std::atomic<std::uint32_t>* t_heartbeat = nullptr;

void serial_reader_body();
void serial_rq_body();
void network_body();
void modem_body();
void gsm_body();
void wap_body();

// One worker kind. `live`, `reported` and `handle` are touched by the main thread only;
// `ended` is set by the worker as its last act, under g_end_mutex.
struct Worker {
    const char* label;        // start and stop trace
    const char* thread_name;  // as the system shows it (at most 15 characters)
    const char* hang_name;    // in the hang trace and the "did not stop" line
    unsigned code;            // watch code; 0 not watched
    std::atomic<std::uint32_t>* heartbeat;
    void (*body)();
    pthread_t handle{};
    bool live = false;      // created and not yet joined
    bool reported = false;  // its failure to stop has been logged
    bool ended = false;
};

std::mutex g_end_mutex;
std::condition_variable g_end_cv;

Worker g_workers[] = {
    {"\n   Serial thread ... ", "trv-serial-rd", "Serial", 0, nullptr, serial_reader_body},
    {"\n   Serial RQ thread ... ", "trv-serial-rq", "SerialRQ", WATCH_SERIAL_RQ, &SerialRQTimerProcessId_time,
     serial_rq_body},
    {"\n   Network thread ... ", "trv-net", "Network", WATCH_NETWORK, &NetworkTimerProcessId_time, network_body},
    {"\n   Modem thread ... ", "trv-modem", "Modem", WATCH_MODEM, &ModemProcessId_time, modem_body},
    {"\n   GSM Modem thread ... ", "trv-gsm", "GSM", WATCH_GSM, &GSMModemProcessId_time, gsm_body},
    {"\n   WAP thread ... ", "trv-wap", "WAP", WATCH_WAP, &WAPProcessId_time, wap_body},
};
constexpr int kWorkers = sizeof g_workers / sizeof g_workers[0];

// Whether the configuration enables the channel worker with this watch code (the
// communication workers always run).
bool enabled(unsigned code) {
    switch (code) {
        case WATCH_MODEM: return INI.ModemCfg.Allowed != 0;
        case WATCH_GSM: return INI.SmsCfg.Allowed != 0;
        case WATCH_WAP: return INI.WapCfg.Allowed != 0;
        default: return true;
    }
}

const char* not_allowed_text(unsigned code) {
    switch (code) {
        case WATCH_MODEM: return "\n Modem communication not allowed ! \n";
        case WATCH_GSM: return "\n GSM Modem communication not allowed ! \n";
        case WATCH_WAP: return "\n WAP communication not allowed ! \n";
        default: return "";
    }
}

bool any_live() {
    for (const Worker& w : g_workers)
        if (w.live) return true;
    return false;
}

void stamp(std::atomic<std::uint32_t>& hb) {
    t_heartbeat = &hb;
    hb.store(worker_clock_s());
}

// ---- Stop request -----------------------------------------------------------------------

int wake_fd() {
    int fd = g_wake.load();
    if (fd >= 0) return fd;
    fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) g_wake = fd;
    return fd;
}

void request_stop() {
    g_stop = 1;
    const int fd = g_wake.load();
    if (fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    NetworkWake();
}

// Called only while no worker runs.
void clear_stop() {
    g_stop = 0;
    const int fd = g_wake.load();
    if (fd >= 0) {
        std::uint64_t v;
        (void)!::read(fd, &v, sizeof v);
    }
}

// A UPS request that a worker waits for gives up as soon as the workers are asked to end:
// seen from a stopping worker, every look of the wait lies a day after the one before,
// so the wait's limit has passed at its next look. Other threads see the plain clock.
std::time_t daemon_rq_clock() {
    const std::time_t now = trv_wall_seconds();
    if (!(t_in_worker && worker_stop_requested())) return now;
    thread_local std::time_t skew = 0;
    skew += 86400;
    return now + skew;
}

// Waits for the wake descriptor (and `fd` when >= 0) up to the time-out, restarting after
// a signal with the time left. -1 stop, 0 time-out, 1 fd ready.
int wait_until(int fd, short events, const timespec& timeout, short* revents) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout.tv_sec;
    deadline.tv_nsec += timeout.tv_nsec;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (worker_stop_requested()) return -1;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) return 0;
        pollfd p[2];
        int n = 0;
        const int wfd = g_wake.load();
        if (wfd >= 0) p[n++] = pollfd{wfd, POLLIN, 0};
        const int fd_at = n;
        if (fd >= 0) p[n++] = pollfd{fd, events, 0};
        if (wfd < 0) {
            // No wake descriptor: wait in short slices so that a stop is still seen soon.
            const timespec slice{0, 20000000L};
            if (left.tv_sec > 0 || left.tv_nsec > slice.tv_nsec) left = slice;
        }
        const int r = ::ppoll(p, static_cast<nfds_t>(n), &left, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            return 0;  // nothing to wait on that works: treat as the end of the pause
        }
        if (worker_stop_requested()) return -1;
        if (r > 0 && fd >= 0 && p[fd_at].revents != 0) {
            if (revents) *revents = p[fd_at].revents;
            return 1;
        }
        if (r == 0 && wfd >= 0) return 0;
    }
}

// ---- Worker bodies ------------------------------------------------------------------------

// The prologue of every worker: a first second, then until device set-up has finished.
bool worker_gate() {
    if (worker_wait_ms(kGateFirstPauseMs)) return false;
    while (FilledShared.load() == 0) {
        printfc("!");
        if (worker_wait_ms(WORKER_CYCLE_MS)) return false;
    }
    return true;
}

// The line must not block a read pass: the pass reads what waits and ends, and the wait
// for the next byte is ours, where a stop can end it.
void line_nonblocking(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The reader's pause for the rest of an answer; true when the stop ended it.
bool reader_pause_us(long us) {
    const timespec t{static_cast<time_t>(us / 1000000L), (us % 1000000L) * 1000L};
    return wait_until(-1, 0, t, nullptr) < 0;
}

void serial_reader_body() {
    if (!worker_gate()) return;
    int seen_fd = -1;
    for (;;) {
        if constexpr (build::usb) {
            if (serial_on_usb()) {
                // One input report per pass: the pass itself waits on the adapter's
                // interrupt IN endpoint (or for the link to open) up to a cycle.
                if (worker_stop_requested()) return;
                if (serial_dev == 0 || serial_error != 0) {
                    if (worker_wait_ms(WORKER_CYCLE_MS)) return;
                    continue;
                }
                SerialComm();
                continue;
            }
        }
        const int fd = serial_port_fd();
        if (fd < 0 || serial_dev == 0 || serial_error != 0) {
            if (worker_wait_ms(WORKER_CYCLE_MS)) return;
            continue;
        }
        if (fd != seen_fd) {
            line_nonblocking(fd);
            seen_fd = fd;
        }
        // Bytes, a hang-up and the stop all end this wait; its time-out only looks at the
        // line again (a reopen keeps the descriptor's number).
        short rev = 0;
        const int r = worker_wait_fd(fd, POLLIN, kReaderLineWaitMs, &rev);
        if (r < 0) return;
        if (r == 0) continue;
        int waiting = 0;
        if ((rev & POLLIN) && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            // The rest of an answer is waited for at the line's speed and read at once,
            // not woken for byte by byte.
            if (SerialCommAnswer(reader_pause_us) < 0) return;
            continue;
        }
        // Hung up, failed, or readable with nothing to read: passes 250 ms apart.
        if (worker_wait_ms(WORKER_CYCLE_MS)) return;
    }
}

bool rq_keep_going() { return !worker_stop_requested(); }

void serial_rq_body() {
    t_heartbeat = &SerialRQTimerProcessId_time;
    if (!worker_gate()) return;
    // The engine steps at its 250 ms cycle (which alone stamps the heartbeat) and, in
    // between, as soon as it is woken: an answer complete, a request posted. A step that
    // comes to an outcome is followed at once by the one that sends the next request.
    using Clock = std::chrono::steady_clock;
    const auto cycle = std::chrono::milliseconds(WORKER_CYCLE_MS);
    const int wake = sercom_wake_fd();
    auto next = Clock::now() + cycle;
    while (!worker_stop_requested()) {
        const auto now = Clock::now();
        if (now >= next) {
            next += cycle;
            if (next <= now) next = now + cycle;  // a late cycle is not made up
            if (worker_rq_step_hook) worker_rq_step_hook();
            stamp(SerialRQTimerProcessId_time);
            sercom_take_wake();
            SerialCommRQ_round(sercom_now(), rq_keep_going);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        const unsigned ms = static_cast<unsigned>(left);
        if (wake < 0) {
            if (worker_wait_ms(ms)) return;
            continue;
        }
        short rev = 0;
        const int r = worker_wait_fd(wake, POLLIN, ms, &rev);
        if (r < 0) return;
        if (r > 0 && sercom_take_wake() && !worker_stop_requested()) SerialCommRQ_round(sercom_now(), rq_keep_going);
    }
}

// The network step waits on its sockets (and on NetworkWake, which the stop calls).
void network_body() {
    t_heartbeat = &NetworkTimerProcessId_time;
    if (!worker_gate()) return;
    while (!worker_stop_requested()) {
        stamp(NetworkTimerProcessId_time);
        NetworkCommWait(WORKER_CYCLE_MS);
    }
}

void modem_body() {
    if (!worker_gate()) return;
    if (worker_wait_ms(kModemExtraPauseMs)) return;
    printfc("\n Start Modem timer thread ... \n");
    while (!worker_wait_ms(WORKER_CYCLE_MS)) {
        stamp(ModemProcessId_time);
        Modem_Timer();
    }
}

void gsm_body() {
    if (!worker_gate()) return;
    printfc("\n Start GSM Modem timer thread ... \n");
    while (!worker_wait_ms(WORKER_CYCLE_MS)) {
        stamp(GSMModemProcessId_time);
        GSMModem_Timer(nullptr);
    }
}

void wap_body() {
    if (!worker_gate()) return;
    printfc("\n Start WAP timer thread ... \n");
    while (!worker_wait_ms(WORKER_CYCLE_MS)) {
        stamp(WAPProcessId_time);
        if (WAP_Timer() != 0) {
            // Only the WAP service ends: a cleared heartbeat is not watched, so the other
            // workers are not restarted for it, and the failure is logged once per run.
            static std::atomic<bool> logged{false};
            WAPProcessId_time.store(0);
            printfc("\n\rWAP connection open error!");
            if (!logged.exchange(true)) Log_event("WAP connection open error!", 99);
            return;
        }
    }
}

void* worker_entry(void* arg) {
    Worker* w = static_cast<Worker*>(arg);
    t_in_worker = true;
    w->body();
    {
        std::lock_guard<std::mutex> g(g_end_mutex);
        w->ended = true;
    }
    g_end_cv.notify_all();
    return nullptr;
}

// ---- Start and stop -----------------------------------------------------------------------

// Waits for one worker until the deadline; joins it once it has ended (the join then
// only collects a thread that is returning). True when it has ended and is joined. The
// daemon is alive while its main thread waits here (up to a few seconds for each worker
// that does not end), so the heartbeat is kept fresh meanwhile: neither a second daemon
// nor the viewer may take it for a dead one.
bool join_until(Worker& w, std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock<std::mutex> g(g_end_mutex);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const auto slice = std::min(deadline, now + std::chrono::seconds(1));
            if (g_end_cv.wait_until(g, slice, [&] { return w.ended; })) break;
            if (slice >= deadline) return false;
            if (in_main_thread()) publish_heartbeat(static_cast<std::uint32_t>(trv_wall_seconds()));
        }
    }
    ::pthread_join(w.handle, nullptr);
    return true;
}

// Ends the workers after a failed creation and the process with 88: nothing of the
// daemon may stay behind (running flag, attachment of the block).
[[noreturn]] void creation_failed(int result) {
    const int left = stop_threads();
    char text[160];
    std::snprintf(text, sizeof text, "Thread creation failed: %s", std::strerror(result));
    Log_event(text, 99);
    set_agent_running(0);
    if (left != 0) end_with_workers_left(EXIT_DAEMON_THREADS);
    CloseComm();
    clear_SM();
    FreeText();
    std::fflush(nullptr);
    ::_exit(EXIT_DAEMON_THREADS);
}

}  // namespace

std::uint32_t worker_clock_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec) + 1u;
}

bool worker_stop_requested() { return g_stop.load() != 0; }


bool in_worker_thread() { return t_in_worker; }

void worker_keep_heartbeat() {
    if (t_heartbeat) t_heartbeat->store(worker_clock_s());
}

int worker_wait_ms(unsigned ms) {
    const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    return wait_until(-1, 0, t, nullptr) < 0 ? 1 : 0;
}

int worker_wait_fd(int fd, short events, unsigned ms, short* revents) {
    const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    if (revents) *revents = 0;
    return wait_until(fd, events, t, revents);
}

void end_with_workers_left(int status) {
    printfc("\nWorkers left running: shared data, texts and ports are left to the end of the process");
    const int id = SM_Mem;
    shmid_ds ds{};
    if (SM && id >= 0 && ::shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch <= 1) ::shmctl(id, IPC_RMID, nullptr);
    std::fflush(nullptr);
    ::_exit(status);
}

void print_thread_error(int result) {
    if (result == 0) {
        printfc("OK");
        return;
    }
    printfc("\nThread creation failed - error: %i [%X]", result, static_cast<unsigned>(result));
    std::fprintf(stderr, "Thread creation failed: %s\n", std::strerror(result));
}

void start_threads() {
    if constexpr (!build::threads) return;
    if (any_live()) {
        // The watchdog never gets here with a worker left over; any other caller must not
        // make a second worker of a kind.
        printfc("\nStart threads: a worker of the last start still runs - not started");
        return;
    }
    wake_fd();
    clear_stop();
    if (ups_rq_clock == nullptr) ups_rq_clock = &daemon_rq_clock;
    printfc("\nStart threads:");
    // The workers leave the termination signals to the main thread.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGQUIT);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    for (Worker& w : g_workers) {
        printfc("%s", w.label);
        if (!enabled(w.code)) {
            printfc("%s", not_allowed_text(w.code));
            continue;
        }
        w.reported = false;
        {
            std::lock_guard<std::mutex> g(g_end_mutex);
            w.ended = false;
        }
        const int r = worker_create(&w.handle, nullptr, worker_entry, &w);
        print_thread_error(r);
        if (r != 0) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            creation_failed(r);
        }
        w.live = true;
        ::pthread_setname_np(w.handle, w.thread_name);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    printfc("\n");
    const std::uint32_t now = worker_clock_s();
    for (Worker& w : g_workers)
        if (w.heartbeat) w.heartbeat->store(now);
    thread_started = 1;
}

int stop_threads() {
    if constexpr (!build::threads) return 0;
    if (!thread_started.load() && !any_live()) return 0;
    printfc("\nCancel threads:");
    request_stop();
    int left = 0;
    for (Worker& w : g_workers) {
        printfc("%s", w.label);
        if (!w.live) continue;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(worker_stop_wait_ms);
        if (join_until(w, deadline)) {
            w.live = false;
            printfc("OK");
            continue;
        }
        ++left;
        printfc("did not stop");
        if (!w.reported) {
            char text[80];
            std::snprintf(text, sizeof text, "Thread did not stop: %s", w.hang_name);
            Log_event(text, 99);
            w.reported = true;
        }
    }
    thread_started = 0;
    return left;
}

unsigned CheckThreadsAt(std::uint32_t now) {
    if constexpr (!build::threads) return 0;
    if (bDebugNoThreadTest || !thread_started.load()) return 0;
    unsigned found = 0;
    for (const Worker& w : g_workers) {
        if (w.code == 0 || !enabled(w.code)) continue;
        const std::uint32_t hb = w.heartbeat->load();
        if (hb != 0 && now > hb && now - hb > THREAD_HANG_SECONDS) {
            printfc("\nThread hang detected: %s ", w.hang_name);
            found = w.code;
        }
    }
    if (found == 0) return 0;
    char text[80];
    std::snprintf(text, sizeof text, "Thread hang detected [%u] - threads restarted", found);
    Log_event(text, 99);
    printfc("\nThreads restarting ... ");
    if (stop_threads() != 0) {
        // A worker that does not end must not get a twin: stop the daemon in order instead.
        printfc("\nThreads not restarted - a worker did not stop; daemon stops");
        Log_event("Threads not restarted - a worker did not stop", 99);
        main_loop = 0;
        return found;
    }
    start_threads();
    return found;
}

void CheckThreads() { CheckThreadsAt(worker_clock_s()); }
