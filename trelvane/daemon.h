// The daemon's program: command line, start-up, detaching, main loop and the two
// stops (orderly, and by a termination signal). It is the only place that ends the
// process; nothing here runs inside a signal handler.
#pragma once
#include <atomic>
#include <cstdint>

// Exit statuses of the daemon.
inline constexpr int EXIT_DAEMON_OK = 0;          // orderly stop, or a refused option
inline constexpr int EXIT_DAEMON_FORK = 1;        // fork failed
inline constexpr int EXIT_DAEMON_CONFIG = 2;      // configuration file
inline constexpr int EXIT_DAEMON_TEXTMEM = 4;     // text memory
inline constexpr int EXIT_DAEMON_LANG = 5;        // language file
inline constexpr int EXIT_DAEMON_SHMEM = 6;       // shared memory
inline constexpr int EXIT_DAEMON_RUNNING = 8;     // another daemon is running
inline constexpr int EXIT_DAEMON_THREADS = 88;    // worker thread creation
inline constexpr int EXIT_DAEMON_SIGNAL = 90;     // stopped by a termination signal

// Process switches set by the options (the trace switches bDebug, bDebugLog,
// k_monitor, k_monitor1 and k_errorlog live with printfc in foundation/console.h).
// Written only while the options are read, before any worker exists.
extern std::uint8_t demon;               // detach from the terminal (starts at 1)
extern std::uint8_t bDebugNoComm;        // no polling of units
extern std::uint8_t bDebugNoThreadTest;  // the worker watchdog is off
extern std::uint8_t bDebugTest;          // test mode: stop 20 s after the main loop starts
extern std::uint32_t bDebugTestTime;     // start of test mode
extern std::uint8_t bDebugSimulate;      // 1, 2, 3 by -simulate, -simulate1, -simulate2; read by nobody

// Seconds of test mode before the daemon stops by itself.
inline constexpr std::uint32_t TEST_MODE_SECONDS = 20;
// A running flag whose heartbeat is older than this (seconds) belongs to a dead daemon.
inline constexpr std::uint32_t HEARTBEAT_STALE_SECONDS = 5;

// Back to the values at process start (demon 1, everything else 0, traces off).
void ResetDaemonSwitches();

// Reads the options argv[1..] in order and applies them. -install and -remove print
// their refusal, -h and --help the usage, and end the reading: the result is then the
// exit status (0). A
// failure of -clear gives 6. Otherwise -1: start-up goes on.
int ReadOptions(int argc, char** argv);

// -h and --help: the options of the command line, one line each, on standard output.
void PrintUsage(const char* argv0);

// Prints the start-up message of a failed alloc_SM result (2..5) on standard output.
void PrintSharedMemoryFailure(int result);

// The second-instance rule: 1 when a daemon whose running flag is `running` and whose
// heartbeat is `heartbeat` must be taken as alive at `now`, else 0. A heartbeat more
// than 5 s away from now, in either direction, is stale.
int DaemonAlive(std::uint8_t running, std::uint32_t heartbeat, std::uint32_t now);

// Detaches from the terminal: standard streams onto the null device, fork (the parent
// leaves at once with status 0), new session. 0 in the child; 1 when fork failed.
int start_daemon();

// The whole program; returns the exit status (the parent of start_daemon and a failed
// worker creation end the process themselves).
int trelvane_main(int argc, char** argv);
