// Stopping the daemon through the real binaries: a termination signal during the main
// loop gives the signal stop (status 90) promptly and once, in all three builds, and
// -test ends by itself after 20 s with the orderly stop (status 0). The segment is
// checked while running (size, stamp, heartbeat) and after the end (removed).
// Ports 21100..21199.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;

namespace {

constexpr int kFirstPort = 21100;
constexpr int kPorts = 100;

const char* const kOneThreadTexts[] = {
    "The modem comm.support not works in one-thread version of Trelvane",
    "The GSM comm.support not works in one-thread version of Trelvane",
    "The WAP comm.support not works in one-thread version of Trelvane",
};
constexpr const char* kNoUsb = "USB support not included in this version of Trelvane";

struct Build {
    const char* program;
    bool threads;
    bool usb;
    int sig;
};

const char* sig_name(int sig) {
    switch (sig) {
        case SIGTERM: return "TERM";
        case SIGINT: return "INT";
        case SIGHUP: return "HUP";
        case SIGQUIT: return "QUIT";
        default: return "other";
    }
}

void PrintTo(const Build& b, std::ostream* os) { *os << b.program << " SIG" << sig_name(b.sig); }

class SignalStop : public ::testing::TestWithParam<Build> {};

}  // namespace

// A trace option keeps the daemon in the foreground whatever [System] Nodemon says; a
// termination signal (the second one changing nothing) ends the loop at once, the
// stop runs in the main thread and the segment goes away.
TEST_P(SignalStop, DuringMainLoop) {
    const Build b = GetParam();
    DaemonRun d(b.program, kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    d.write_config(false, "[Serial_00]\nDevice=USB\n");
    ASSERT_TRUE(d.start({"-debug"}));
    ASSERT_TRUE(wait_for_text(d.dir().file("stdout.txt"), kLoopText, 5s)) << d.output();
    ASSERT_TRUE(d.wait_main_loop()) << d.output();
    ASSERT_TRUE(d.proc().running()) << "must not detach with a trace option";

    {
        auto s = d.segment();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->size(), seg::kSize);
        EXPECT_EQ(s->mode() & 0007, 0u) << "the segment must not be open to everyone";
        EXPECT_EQ(s->compat(), seg::kSize);
        EXPECT_EQ(s->attach_count(), 1);
        EXPECT_EQ(s->running(), 1);
        EXPECT_LE(std::abs(static_cast<std::int64_t>(s->heartbeat()) - static_cast<std::int64_t>(unix_now())), 2);
        EXPECT_EQ(s->time_to_shutdown(), 0xFFFF);
        EXPECT_EQ(s->prog_dir(), d.dir().path());
        EXPECT_EQ(s->event_log_name(), "event.log");
        EXPECT_EQ(s->u8(seg::kEventLogOn), 2);
        EXPECT_EQ(s->u16(seg::kBasePort), d.port());
    }

    // Right after a heartbeat the cycle has (in the threaded builds) almost its whole
    // 1 s pause ahead: a stop that waited for the pause to end would show here.
    ASSERT_TRUE(d.wait_main_loop());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.proc().signal(b.sig));
    d.proc().signal(b.sig);  // during the stop: must change nothing
    // The main thread logs the signal as soon as the loop has ended.
    EXPECT_TRUE(wait_until([&] { return count_event(d.event_log(), "Received termination signal") > 0; }, 5s,
                           5ms));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_LT(took, 800ms) << "the main loop's pause must end on the stop request";
    EXPECT_EQ(d.proc().wait(10s), 90);

    std::vector<std::string> want{kStartText};
    if (!b.threads) want.insert(want.end(), std::begin(kOneThreadTexts), std::end(kOneThreadTexts));
    if (!b.usb) want.push_back(kNoUsb);
    want.push_back("Received termination signal");
    want.push_back(kStopText);
    EXPECT_EQ(d.events(), want);
    for (const auto& e : read_event_log(d.event_log())) {
        EXPECT_TRUE(e.well_formed);
        EXPECT_EQ(e.code, -1) << "life-cycle entries use the code-99 form";
        EXPECT_EQ(e.name, std::string(16, ' '));
    }
    const std::string out = d.output();
    EXPECT_NE(out.find("\n\rReceived termination signal.\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find(" ... OK"), std::string::npos);
    EXPECT_FALSE(segment_exists(d.port()));
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, SignalStop,
                         ::testing::Values(Build{"trelvane", true, true, SIGTERM},
                                           Build{"trelnousb", true, false, SIGTERM},
                                           Build{"trelone", false, false, SIGTERM},
                                           Build{"trelvane", true, true, SIGINT},
                                           Build{"trelone", false, false, SIGINT},
                                           Build{"trelvane", true, true, SIGHUP},
                                           Build{"trelvane", true, true, SIGQUIT},
                                           Build{"trelone", false, false, SIGHUP}),
                         [](const auto& info) {
                             return std::string(info.param.program) + "_" + sig_name(info.param.sig);
                         });

// PIPE, USR1 and USR2 change nothing: the daemon keeps its loop and stops in order later.
TEST(SignalStop, PipeAndUserSignalsAreIgnored) {
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    d.write_config(false);
    ASSERT_TRUE(d.start({"-debug"}));
    ASSERT_TRUE(d.wait_main_loop()) << d.output();
    for (const int sig : {SIGPIPE, SIGUSR1, SIGUSR2}) ASSERT_TRUE(d.proc().signal(sig));
    ASSERT_TRUE(d.wait_main_loop()) << "the loop must go on";
    ASSERT_TRUE(d.wait_main_loop());
    EXPECT_TRUE(d.proc().running());
    EXPECT_EQ(count_event(d.event_log(), "Received termination signal"), 0);
    ASSERT_TRUE(d.proc().signal(SIGTERM));
    EXPECT_EQ(d.proc().wait(10s), 90);
    EXPECT_FALSE(segment_exists(d.port()));
}

// A HUP or PIPE that comes while the program is still starting (held by the start shim
// after the dynamic loader, before the program's own constructors and main) gets the
// same answer as later: HUP the signal stop with status 90, PIPE nothing.
TEST(SignalStop, SignalsInTheFirstMillisecondsAfterStart) {
    struct Row {
        int sig;
        bool stops;
    };
    for (const Row row : {Row{SIGHUP, true}, Row{SIGPIPE, false}}) {
        SCOPED_TRACE(row.sig);
        DaemonRun d("trelvane", kFirstPort, kPorts);
        ASSERT_TRUE(d.ok());
        d.write_config(true);
        const std::string hold = d.dir().path() + "hold";
        ASSERT_EQ(::mkdir(hold.c_str(), 0700), 0);
        const std::string asan = TRV_ASAN_RUNTIME;
        d.set_env({"LD_PRELOAD=" + (asan.empty() ? "" : asan + ":") + TRV_START_SHIM, "TRV_START_HOLD_DIR=" + hold});
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(wait_until([&] { return ::access((hold + "/started").c_str(), F_OK) == 0; }, 10s, 1ms))
            << d.output();
        ASSERT_TRUE(d.proc().signal(row.sig));
        d.dir().write("hold/go", "");
        if (row.stops) {
            EXPECT_EQ(d.proc().wait(20s), 90) << d.output();
            EXPECT_EQ(count_event(d.event_log(), "Received termination signal"), 1);
        } else {
            ASSERT_TRUE(d.wait_main_loop()) << d.output();
            EXPECT_TRUE(d.proc().running());
            ASSERT_TRUE(d.proc().signal(SIGTERM));
            EXPECT_EQ(d.proc().wait(10s), 90);
        }
        EXPECT_FALSE(segment_exists(d.port()));
    }
}

// -test: "Test mode started", about 20 s later "Test mode stops", then the orderly stop
// with status 0; it traces into the debug log too.
TEST(TestMode, EndsByItselfAfterTwentySeconds) {
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    d.write_config(false);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.start({"-test"}));
    ASSERT_TRUE(d.wait_main_loop()) << d.output();
    EXPECT_EQ(d.events(), (std::vector<std::string>{kStartText, "Test mode started"}));
    auto status = d.proc().wait(30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(status, 0);
    EXPECT_GE(took, 19s);
    EXPECT_LE(took, 24s);
    EXPECT_EQ(d.events(), (std::vector<std::string>{kStartText, "Test mode started", "Test mode stops", kStopText}));
    const std::string debug_log = d.dir().read("debug.log");
    EXPECT_NE(debug_log.find("Main loop stops ... "), std::string::npos) << debug_log;
    EXPECT_FALSE(segment_exists(d.port()));
}

// With the shipped English language file the daemon logs its own start and stop texts.
TEST(ShippedTexts, StartLoopAndStopTexts) {
    const std::string lang = project_lang();
    const std::string start = lang_entry(lang, "Trelvane", 1), stop = lang_entry(lang, "Trelvane", 5),
                      loop = lang_entry(lang, "Trelvane", 79);
    ASSERT_FALSE(start.empty() || stop.empty() || loop.empty()) << "lang/lang_00.ini lacks the daemon's texts";
    DaemonRun d("trelone", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    d.write_config(true);
    d.dir().write_lang(lang);
    ASSERT_TRUE(d.start({"-debug"}));
    ASSERT_TRUE(wait_for_text(d.dir().file("stdout.txt"), loop, 5s)) << d.output();
    EXPECT_EQ(d.proc().stop(5s), 90);
    auto ev = d.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.front(), start);
    EXPECT_EQ(ev.back(), stop);
}
