// The main loop's cycle, the stop request and the waits of the main thread. The
// termination handler only records the request and wakes the waits; stopping is
// done by the main thread. The engine's "now" is handed in, never read here twice.
#pragma once
#include <atomic>
#include <cstdint>

// The main loop runs while this is non-zero (test-mode end clears it). Main thread only.
extern std::atomic<std::int32_t> main_loop;
// One-shot stop request, set by SIGTERM/SIGINT (async-signal-safe, lock-free).
extern std::atomic<std::uint8_t> was_term_signal;

// Records the calling thread as the main thread and makes the wake-up channel of
// the waits. 0, or 1 when the channel cannot be made (waits then sleep fully).
int main_loop_init();
// SIGTERM and SIGINT: stop request; SIGALRM: traced at the end of the cycle only.
void install_handlers();
// The program's first act, before its static initialisers run: PIPE, USR1 and USR2
// ignored, and the signals the handlers take (the ones the workers block) blocked, so
// that one arriving before the handlers are in place waits for them instead of ending
// the process. start_signals_release() (after install_handlers) lets them in again.
void start_signals_hold();
void start_signals_release();
// What the handlers do; usable directly (tests, and any part that asks for a stop).
void signal_handler(int sig);
void signal_handler1(int sig);

bool stop_requested();
// The read end of the stop request's wake-up channel (readable once a stop is requested;
// never read from), for waits that also wait on other descriptors. -1 without one.
int stop_wake_fd();
bool in_main_thread();

// Pauses up to `ms` milliseconds; returns early, with 1, as soon as a stop is
// requested (also when it was requested before the call). 0 after the full pause.
int stop_wait_ms(unsigned ms);

// One main-loop cycle. flag 1: from the main loop (runs the status test). flag 0:
// from the long waits of a UPS command or any other wait inside a cycle: in the main
// thread it keeps the bookkeeping going (time, heartbeat, running flag, test-mode
// end, watchdog, alive stamps) and runs no status test; in a worker it only pauses
// and runs the alive stamps.
void main_looping(int flag);

// A wait of `ms` milliseconds that keeps the main loop's bookkeeping running (as
// main_looping with flag 0, about once a second) and ends early on a stop request.
// For long pauses inside a cycle (system shutdown, schedules). 1 when a stop ended it.
int main_wait(unsigned ms);

// The pieces of a cycle, with the time handed in (tests drive them with their own clock).
// Begin: real_time = now, heartbeat and running flag published, test-mode end.
void main_cycle_begin(std::uint32_t now);
// End: the SIGALRM trace, then (flag 1) the status test with real_time.
void main_cycle_end(int flag);

// The daemon's own running flag, published with every heartbeat. The system shutdown
// clears it for its duration; the stops clear it for good.
void set_agent_running(std::uint8_t on);
std::uint8_t agent_running();
// Writes heartbeat = now and the running flag into the shared header (when attached).
void publish_heartbeat(std::uint32_t now);
