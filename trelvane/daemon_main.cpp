// The daemon's start-up in its fixed order, detaching from the terminal, the main
// loop and the two stops. Every start-up failure prints its line and returns its own
// status; from the shared block on, a failure also releases the block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/clock.h"
#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_reader.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "sharecom/agent_packets.h"
#include "trelvane/build_switches.h"
#include "trelvane/daemon.h"
#include "trelvane/device_setup.h"
#include "trelvane/main_loop.h"
#include "trelvane/startup_report.h"
#include "trelvane/worker_threads.h"

namespace {

constexpr const char* kNoUsbText = "USB support not included in this version of Trelvane";
constexpr const char* kOneThreadTexts[] = {
    "The modem comm.support not works in one-thread version of Trelvane",
    "The GSM comm.support not works in one-thread version of Trelvane",
    "The WAP comm.support not works in one-thread version of Trelvane",
};

std::uint32_t now_s() { return static_cast<std::uint32_t>(trv_wall_seconds()); }

// Descriptors 0..2 must be taken before any port is opened: started with one of them
// closed, the serial line or a socket would get its number and be lost when the
// daemon detaches. A missing one is opened on the null device.
void hold_std_streams() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int n = ::open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
    }
}

// Header fields the daemon stamps at start.
void stamp_header(std::uint32_t now) {
    set_agent_running(1);
    SM->heartbeat = now;
    SM->time_to_shutdown = 0xFFFF;
    bytes::text_put(SM->program_dir, sizeof SM->program_dir, ProgramDir);
    SM->program_dir[sizeof SM->program_dir - 1] = 0;  // always terminated
    SM->event_log = INI.System.EventLog;
    bytes::text_put(SM->event_log_name, sizeof SM->event_log_name, EVENT_LOG_NAME);
}

// A failure after the block was attached: release it and the texts.
int fail_attached(int status) {
    clear_SM();
    FreeText();
    return status;
}

// What both stops share once the main loop has ended; the exit status passes through.
int stop_common(int status) {
    int workers_left = 0;
    if constexpr (build::threads) workers_left = stop_threads();
    set_agent_running(0);
    if (workers_left == 0) CloseComm();  // never close a port under a worker that still runs
    Log_event(LangText[5], 99);
    if (workers_left == 0) {
        clear_SM();
        FreeText();
        printfc(" ... OK");
        return status;
    }
    printfc(" ... OK");
    end_with_workers_left(status);
}

int orderly_stop() {
    printfc("\n\rMain loop stops ... ");
    printfc("%d", static_cast<int>(main_loop.load()));
    return stop_common(EXIT_DAEMON_OK);
}

int signal_stop() {
    printfc("\n\rReceived termination signal.\n\r");
    Log_event("Received termination signal", 99);
    return stop_common(EXIT_DAEMON_SIGNAL);
}

void usb_check() {
    if constexpr (!build::usb) {
        if (bytes::text_view(INI.Serial.Device, sizeof INI.Serial.Device) == "USB") {
            printfc("\n\r");
            printfc("%s", kNoUsbText);
            Log_event(kNoUsbText, 99);
        }
    }
}

}  // namespace

int start_daemon() {
    printfc("\n\rStart daemon\n\r");
    std::fflush(nullptr);  // nothing buffered may reach the null device or be written twice
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        // dup2 replaces each stream in one step and leaves the copies inheritable,
        // so the site's scripts still get valid standard streams.
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        printfc("\n\rUnable to fork!\n\r");
        set_agent_running(0);
        return 1;
    }
    if (pid > 0) ::_exit(0);  // the parent touches nothing the child still owns
    ::setsid();
    return 0;
}

int trelvane_main(int argc, char** argv) {
    hold_std_streams();
    ProgramKind = PrgTrelvane;
    bThreadSupport = build::threads;
    bUsbSupport = build::usb;

    // 1. Handlers (and the channel by which a stop request ends the waits); a signal held
    // back since the program's start is taken now.
    main_loop_init();
    install_handlers();
    start_signals_release();

    // 2. Program directory.
    if (getprgdir(argc > 0 && argv[0] ? argv[0] : "", ProgramDir, sizeof ProgramDir) != 0) {
        // The directory does not fit: its configuration cannot be found.
        std::printf("\n\rCannot load initialization file !\n");
        return EXIT_DAEMON_CONFIG;
    }

    // 3. Options.
    if (int r = ReadOptions(argc, argv); r >= 0) return r;

    // 4. Configuration. Lines the reader ignores are shown before the daemon detaches.
    IniSetProblemSink(StartupReaderProblem);
    if (LoadINI(ProgramDir) != 0) {
        const int e = errno;
        std::printf("\n\rCannot load initialization file !\n");
        std::printf("%skovmar.ini: %s\n", ProgramDir, std::strerror(e));
        return EXIT_DAEMON_CONFIG;
    }
    IniSetProblemSink(nullptr);
    if (INI.Network.Port == 0)
        StartupProblem("%skovmar.ini: [Network] Port is 0 or missing: the shared block is private "
                       "(no viewer finds it) and no agent request can reach this daemon",
                       ProgramDir);

    // 5., 6. Language texts.
    if (AllocText() != 0) {
        std::printf("\n\rLow memory for strings !\n");
        return EXIT_DAEMON_TEXTMEM;
    }
    if (LoadText(PrgTrelvane, INI.System.Language) != 0) {
        std::printf("\n\rCannot load language strings file !\n");
        FreeText();
        return EXIT_DAEMON_LANG;
    }

    // 7. Shared block. The directory is published there whole or not at all: a cut
    // one would send the viewer to another directory.
    if (std::strlen(ProgramDir) > SH_PROGRAM_DIR_MAX) {
        std::printf("\n\rProgram directory too long for shared data !\n");
        FreeText();
        return EXIT_DAEMON_SHMEM;
    }
    if (int r = alloc_SM(2); r > 1) {
        PrintSharedMemoryFailure(r);
        FreeText();
        return EXIT_DAEMON_SHMEM;
    }

    // 8. Second-instance guard.
    {
        const std::uint32_t now = now_s();
        if (!DaemonAlive(SM->running, SM->heartbeat, now)) SM->running = 0;
        if (SM->running) {
            std::printf("\n\r\n\r%s\n\r", LangText[100]);
            std::printf("\a");
            return fail_attached(EXIT_DAEMON_RUNNING);
        }
    }

    // The system information (at trace level 3) checks the packet header conversion.
    system_info_selftest = udp_header_selftest_line;

    // 9. Traces from the configuration.
    if (INI.System.DebugLog) {
        bDebug = 1;
        bDebugLog = 1;
        k_monitor = INI.System.DebugMode;
    }

    // 10. Stamp the header.
    real_time = now_s();
    stamp_header(real_time.load());

    // 11., 12., 13.
    if (k_monitor > 0) {
        printfc("\n\r Program directory: %s", ProgramDir);
        printfc("\n\r Configuration file: %s%s", ProgramDir, "kovmar.ini");
    }
    Log_event(LangText[1], 99);
    if constexpr (!build::threads) {
        for (const char* t : kOneThreadTexts) {
            printfc("\n\r");
            printfc("%s", t);
            Log_event(t, 99);
        }
    } else {
        if (k_monitor > 0) printfc("\n\rPOSIX version: %ld", 199506L);
    }

    // 14. Units, serial line and UDP sockets.
    FillShared();
    usb_check();
    StartupProblemsShow();

    // 15. Detach unless a trace option or the configuration keeps us in the foreground.
    if (demon && INI.System.Nodemon == 0) {
        if (start_daemon() != 0) {
            CloseComm();
            return fail_attached(EXIT_DAEMON_FORK);
        }
    }

    // 16., 17.
    printfc("\n\r%s\n\r", LangText[79]);
    if (bDebugTest) {
        bDebugTestTime = now_s();
        Log_event("Test mode started", 99);
    }

    // 18. Workers.
    if constexpr (build::threads) start_threads();

    // 19. Main loop.
    while (main_loop.load() != 0 && !stop_requested()) main_looping(1);

    // 20. Stop.
    return stop_requested() ? signal_stop() : orderly_stop();
}
