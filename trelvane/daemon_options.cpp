// The daemon's command line: each option compared exactly, in the order given;
// anything else is ignored. It sets process switches only; it loads nothing except
// what -clear asks for.
#include <cstdio>
#include <cstring>

#include "foundation/console.h"
#include "foundation/shared_block.h"
#include "trelvane/daemon.h"

// Turns the command line into process-wide switches and tells the caller whether start-up goes on.
// ReadOptions walks argv once from left to right; the trace options go through trace_on, which
// sets the trace levels and clears demon in one step. A result of 0 or above is an exit status
// that trelvane_main returns at once, and -1 lets it go on to the configuration. The switches are
// plain globals without a lock, so they must be settled before start_threads runs. DaemonAlive
// depends on its three arguments alone and serves the second-instance check once the shared block
// is attached.
std::uint8_t demon = 1;
std::uint8_t bDebugNoComm = 0;
std::uint8_t bDebugNoThreadTest = 0;
std::uint8_t bDebugTest = 0;
std::uint32_t bDebugTestTime = 0;
std::uint8_t bDebugSimulate = 0;

void ResetDaemonSwitches() {
    demon = 1;
    bDebugNoComm = bDebugNoThreadTest = bDebugTest = bDebugSimulate = 0;
    bDebugTestTime = 0;
    bDebug = bDebugLog = k_monitor = k_monitor1 = k_errorlog = 0;
}

namespace {

// The levels are overwritten, so the last trace option wins, but to_log can only switch the log
// on: "-logmax -debug" ends at levels 3 and 2 with bDebugLog still 1.
void trace_on(std::uint8_t level, std::uint8_t packet_level, bool to_log) {
    k_monitor = level;
    k_monitor1 = packet_level;
    k_errorlog = 1;
    bDebug = 1;
    if (to_log) bDebugLog = 1;
    // start_daemon puts standard output on the null device, so terminal traces need the process in
    // the foreground.
    demon = 0;
}

}  // namespace

// Messages of a failed attach, printed directly (not through the trace switches).
void PrintSharedMemoryFailure(int result) {
    switch (result) {
    case SM_ERR_PARTS: std::printf("\n\rLow memory for shared data !\n"); break;
    case SM_ERR_SHMGET: std::printf("\n\r shmget problem - cannot to connect memory !\n"); break;
    case SM_ERR_SHMAT: std::printf("\n\r shmat problem - cannot get shared memory !\n"); break;
    default: std::printf("\n\rCannot allocate memory for shared data !\n"); break;
    }
}

void PrintUsage(const char* argv0) {
    const char* name = program_name(argv0, "trelvane");
    std::printf(
        "Usage: %s [option ...]\n"
        "UPS supervision daemon. It reads kovmar.ini and its other files from the directory it\n"
        "is started from, and detaches from the terminal unless an option below or\n"
        "[System] Nodemon=1 keeps it in the foreground.\n"
        "  -debug          traces on the terminal (level 3), stay in the foreground\n"
        "  -debugmax       every trace on the terminal, stay in the foreground\n"
        "  -log            as -debug, and the traces also go to debug.log\n"
        "  -logmax         as -debugmax, and the traces also go to debug.log\n"
        "  -test           as -logmax, and stop by itself 20 s after the start\n"
        "  -nocomm         poll no unit\n"
        "  -nothreadtest   never restart hung worker threads\n"
        "  -clear          attach and release a private shared block (before the configuration is read)\n"
        "  -simulate, -simulate1, -simulate2   accepted, no effect\n"
        "  -install, -remove   not supported: start the daemon from the host's init system\n"
        "  -h, --help      this text\n"
        "Other arguments are ignored. Exit status: 0 normal end, 1 fork failed, 2 configuration\n"
        "file, 4 text memory, 5 language file, 6 shared memory, 8 already running, 88 worker\n"
        "threads, 90 stopped by a termination signal.\n",
        name);
}

int ReadOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // strcmp on a null pointer is undefined, so an empty slot is skipped before the
        // comparisons.
        if (!a) continue;
        if (std::strcmp(a, "-install") == 0 || std::strcmp(a, "-remove") == 0) {
            std::printf("\n\r %s - This parameter not supported !\n", a);
            return EXIT_DAEMON_OK;
        } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            PrintUsage(argv[0]);
            return EXIT_DAEMON_OK;
        } else if (std::strcmp(a, "-debug") == 0) {
            trace_on(3, 2, false);
        } else if (std::strcmp(a, "-debugmax") == 0) {
            trace_on(10, 10, false);
        } else if (std::strcmp(a, "-log") == 0) {
            trace_on(3, 2, true);
        } else if (std::strcmp(a, "-logmax") == 0) {
            trace_on(10, 10, true);
        } else if (std::strcmp(a, "-test") == 0) {
            // Only the flag is set here; trelvane_main stamps bDebugTestTime just before the
            // workers start, so a slow start-up does not use up the test time.
            trace_on(10, 10, true);
            bDebugTest = 1;
        } else if (std::strcmp(a, "-nocomm") == 0) {
            bDebugNoComm = 1;
        } else if (std::strcmp(a, "-nothreadtest") == 0) {
            bDebugNoThreadTest = 1;
        } else if (std::strcmp(a, "-clear") == 0) {
            // The configuration is not loaded yet: this attaches and releases the block
            // under the key in force now (a fresh private one under key 0).
            int r = alloc_SM(2);
            // Results 0 and 1 both count as attached, the same test trelvane_main makes on its own
            // alloc_SM call later.
            if (r > 1) {
                PrintSharedMemoryFailure(r);
                return EXIT_DAEMON_SHMEM;
            }
            clear_SM();
        } else if (std::strcmp(a, "-simulate") == 0) {
            bDebugSimulate = 1;
        } else if (std::strcmp(a, "-simulate1") == 0) {
            bDebugSimulate = 2;
        } else if (std::strcmp(a, "-simulate2") == 0) {
            bDebugSimulate = 3;
        }
    }
    return -1;
}

int DaemonAlive(std::uint8_t running, std::uint32_t heartbeat, std::uint32_t now) {
    if (!running) return 0;
    // Signed distance: a heartbeat from the future (clock set back) ages like an old one.
    const std::int64_t age = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(heartbeat);
    // Both sides are signed 64-bit, so a negative age stays negative instead of wrapping. With now
    // 1000, a heartbeat of 995 (age 5) is alive, while 994 (age 6) and 1006 (age -6) are stale.
    const std::int64_t limit = HEARTBEAT_STALE_SECONDS;
    return (age > limit || age < -limit) ? 0 : 1;
}
