// The worker threads and their watchdog (threaded builds): start_threads creates them
// (a failure ends the daemon with 88), stop_threads asks them to end and waits, bounded,
// until none runs; CheckThreads is the watchdog, run by the main thread in every cycle.
// Workers end only cooperatively: never cancelled, never two of one kind at a time.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

// Heartbeats of the watched workers (seconds of the monotonic clock, see worker_clock_s),
// stamped by their worker every cycle and read by the watchdog. The serial reader has none.
extern std::atomic<std::uint32_t> SerialRQTimerProcessId_time;
extern std::atomic<std::uint32_t> NetworkTimerProcessId_time;
extern std::atomic<std::uint32_t> ModemProcessId_time;
extern std::atomic<std::uint32_t> GSMModemProcessId_time;
extern std::atomic<std::uint32_t> WAPProcessId_time;

// 1 while a generation of workers has been started and not yet stopped.
extern std::atomic<std::uint8_t> thread_started;

// Watch codes of the event-log restart line (the serial reader has none).
inline constexpr unsigned WATCH_SERIAL_RQ = 1;
inline constexpr unsigned WATCH_NETWORK = 2;
inline constexpr unsigned WATCH_MODEM = 3;
inline constexpr unsigned WATCH_GSM = 4;
inline constexpr unsigned WATCH_WAP = 5;

// A heartbeat older than this (seconds) counts as a hung worker.
inline constexpr std::uint32_t THREAD_HANG_SECONDS = 60;
// Cycle of every worker (ms).
inline constexpr unsigned WORKER_CYCLE_MS = 250;

// Creates the workers in their order, names them and stamps the heartbeats. When a
// worker cannot be created: traces, prints the cause on standard error, ends the workers
// already running, logs the cause, clears the running flag, closes the ports, releases
// the shared block and the texts, and ends the process with 88. Does nothing in trelone,
// and nothing while a worker of an earlier start still runs.
void start_threads();
// Asks every worker to end and waits for each, at most worker_stop_wait_ms. 0 when no
// worker runs any more; else the number still running (each logged once). Nothing
// (0) when no workers were started.
int stop_threads();
// The watchdog with the monotonic clock; see CheckThreadsAt.
void CheckThreads();
// Watchdog at `now` (worker_clock_s seconds): when a watched heartbeat is older than 60 s,
// logs "Thread hang detected [code] - threads restarted" and restarts all workers. If a
// worker does not end, no replacement is started: the restart is logged as refused and
// the main loop is told to stop (orderly stop). Returns the code found (0 none). Off
// with -nothreadtest.
unsigned CheckThreadsAt(std::uint32_t now);
// The end of a stop after stop_threads left a worker running: that worker may still touch
// the shared block, the texts and the ports, so none of them is released or closed and no
// destructor runs; the block is only marked for removal when nobody else is attached, and
// the process ends at once with `status` (the kernel detaches and closes the rest).
[[noreturn]] void end_with_workers_left(int status);
// Traces the result of one thread creation ("OK", or the error and its text).
void print_thread_error(int result);

// ---- For the workers' own code (cycle bodies and the waits inside them) ----------------

// Seconds of the monotonic clock, never 0: the heartbeats' clock (a wall-clock step
// must not look like a hang).
std::uint32_t worker_clock_s();
// The workers are asked to end (by stop_threads).
bool worker_stop_requested();
// Pauses `ms` milliseconds; ends early with 1 when the workers are asked to end (also
// when asked before the call), else 0.
int worker_wait_ms(unsigned ms);
// Waits up to `ms` for `events` on `fd` or for the request to end: -1 asked to end, 0
// time-out, else 1 with the descriptor's returned events in *revents.
int worker_wait_fd(int fd, short events, unsigned ms, short* revents);
// True in a worker thread of this module.
bool in_worker_thread();
// Inside a long step of a watched worker (a served UPS-off waits up to 14 s, a burst of
// them far longer): its heartbeat stamped now, so the watchdog sees it alive. Nothing
// outside a worker.
void worker_keep_heartbeat();

// ---- Test hooks --------------------------------------------------------------------------

// How long stop_threads waits for each worker (ms); tests shorten it.
extern unsigned worker_stop_wait_ms;
// Creation of one worker; tests make it fail. Defaults to pthread_create.
using WorkerCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern WorkerCreateFn worker_create;
// Called by the serial request worker before each of its steps, when set (tests: a
// worker that hangs or stops stamping).
extern void (*worker_rq_step_hook)();
