// Daemon start-up through the real binary: start-up failures and their statuses, the
// refused and the ignored options, and the second-instance guard by heartbeat age,
// checked on exit status, output, event log and the shared segment. Ports 21000..21099.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;

namespace {

constexpr int kFirstPort = 21000;
constexpr int kPorts = 100;

}  // namespace

// Every start-up failure ends with its own status and message, before anything is
// written to the event log and without leaving a segment behind.
TEST(DaemonStartup, FailuresEndWithTheirStatus) {
    struct Case {
        const char* name;
        int premade_size;        // 0: no segment made beforehand
        std::uint32_t compat;    // compatibility word written into it
        void (*setup)(const DaemonRun&);
        int status;
        const char* message;
    } cases[] = {
        {"no kovmar.ini", 0, 0, [](const DaemonRun& d) { d.dir().remove("kovmar.ini"); }, 2,
         "Cannot load initialization file !"},
        {"no language file", 0, 0, [](const DaemonRun& d) { d.dir().remove("lang_00.ini"); }, 5,
         "Cannot load language strings file !"},
        {"language file without the daemon's section", 0, 0,
         [](const DaemonRun& d) { d.dir().write_lang(make_lang(kDaemonTexts, 200, "Quorvix")); }, 5,
         "Cannot load language strings file !"},
        {"language number without its file", 0, 0,
         [](const DaemonRun& d) {
             d.dir().write_kovmar(basic_kovmar(d.port(), true, "[System]\nLanguage=3\n"));
         },
         5, "Cannot load language strings file !"},
        {"segment of the key too small", 100, 22194, [](const DaemonRun&) {}, 6,
         "shmget problem - cannot to connect memory !"},
        {"segment of another layout", 22194, 20000, [](const DaemonRun&) {}, 6,
         "Cannot allocate memory for shared data !"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRun d("trelvane", kFirstPort, kPorts);
        ASSERT_TRUE(d.ok());
        d.write_config();
        c.setup(d);
        std::optional<Segment> premade;
        if (c.premade_size) {
            premade = Segment::create(d.port(), static_cast<std::size_t>(c.premade_size));
            ASSERT_TRUE(premade);
            premade->put_u32(seg::kCompat, c.compat);
        }
        ASSERT_TRUE(d.start());
        EXPECT_EQ(d.proc().wait(10s), c.status);
        EXPECT_NE(d.output().find(c.message), std::string::npos) << d.output();
        EXPECT_FALSE(d.dir().exists("event.log"));
        if (premade) {
            EXPECT_EQ(premade->u32(seg::kCompat), c.compat) << "a foreign segment was changed";
            EXPECT_EQ(premade->attach_count(), 0);
        } else {
            EXPECT_FALSE(segment_exists(d.port()));
        }
    }
}

// -install and -remove are refused at once, whatever came before and whether or not
// there is a configuration: nothing is loaded, nothing attached.
TEST(DaemonStartup, InstallAndRemoveAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* refused;
        bool with_config;
    } cases[] = {
        {{"-debug", "-install"}, "-install", true},
        {{"-remove", "-debug"}, "-remove", true},
        {{"-install"}, "-install", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        DaemonRun d("trelvane", kFirstPort, kPorts);
        ASSERT_TRUE(d.ok());
        if (c.with_config) d.write_config();
        ASSERT_TRUE(d.start(c.args));
        EXPECT_EQ(d.proc().wait(10s), 0);
        EXPECT_NE(d.output().find(std::string(c.refused) + " - This parameter not supported !"), std::string::npos)
            << d.output();
        EXPECT_FALSE(segment_exists(d.port()));
        EXPECT_FALSE(d.dir().exists("event.log"));
    }
}

// Options it does not know are ignored, and the ones without a visible effect
// (-clear on the not yet loaded key, the simulate switches) do not stop it either.
TEST(DaemonStartup, UnknownAndInertOptionsAreIgnored) {
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    d.write_config(true);
    ASSERT_TRUE(d.start({"-bogus", "debug", "-clear", "-simulate2", "-nocomm", "-nothreadtest"}));
    ASSERT_TRUE(d.wait_main_loop()) << d.output();
    EXPECT_TRUE(d.proc().running());
    EXPECT_EQ(d.output(), "") << "no trace option was given";
    EXPECT_EQ(d.proc().stop(5s), 90);
    EXPECT_EQ(d.events(), (std::vector<std::string>{kStartText, "Received termination signal", kStopText}));
}

// At trace level 3 the system information shows the byte-order self-test of the packet
// header conversion between the header size and the word sizes.
TEST(DaemonStartup, SystemInformationShowsTheHeaderByteOrderSelfTest) {
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    d.write_config(true);
    ASSERT_TRUE(d.start({"-debug"}));
    ASSERT_TRUE(d.wait_main_loop()) << d.output();
    EXPECT_NE(d.output().find("\n UDP header size: 16 By\n UDP header byte order: OK\n WORD size: 2 By"),
              std::string::npos)
        << d.output();
    EXPECT_EQ(d.proc().stop(5s), 90);
}

// A second daemon on the same key is refused (8) while the first one's heartbeat is
// fresh; the refusal leaves the first daemon and its segment as they were.
TEST(DaemonStartup, SecondDaemonRefusedWhileFirstRuns) {
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    d.write_config(true);  // [System] Nodemon 1 and no trace option: stays in the foreground
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_main_loop()) << d.output();
    EXPECT_TRUE(d.proc().running());

    Process second;
    StartOptions opt;
    opt.cwd = d.dir().path();
    opt.stdout_path = d.dir().file("second.txt");
    ASSERT_TRUE(second.start({d.exe()}, opt));
    EXPECT_EQ(second.wait(10s), 8);
    std::string out = d.dir().read("second.txt");
    EXPECT_NE(out.find(std::string("\n\r\n\r") + kRunningText + "\n\r\a"), std::string::npos) << out;

    {
        auto s = d.segment();  // detached again before the stop, so it cannot keep the segment
        ASSERT_TRUE(s);
        EXPECT_EQ(s->attach_count(), 1) << "the refused daemon must release its attachment";
        EXPECT_EQ(s->running(), 1);
    }
    EXPECT_TRUE(d.proc().running());
    EXPECT_EQ(count_event(d.event_log(), kStartText), 1);

    EXPECT_EQ(d.proc().stop(5s), 90);
    EXPECT_FALSE(segment_exists(d.port()));
}

// A running flag left behind by a daemon that died is judged by its heartbeat: fresh
// refuses, stale (old, or from the future after the clock was set back) is cleared.
TEST(DaemonStartup, LeftoverRunningFlagJudgedByHeartbeatAge) {
    struct Case {
        const char* name;
        std::int64_t heartbeat_offset;  // heartbeat = now + offset
        int status;                     // 8 refused, 90 started (and stopped by SIGTERM)
    } cases[] = {
        {"fresh", -2, 8},
        {"stale", -7, 90},
        {"long dead", -3600, 90},
        {"from the future", 600, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRun d("trelvane", kFirstPort, kPorts);
        ASSERT_TRUE(d.ok());
        d.write_config(true);
        auto pre = Segment::create(d.port());
        ASSERT_TRUE(pre);
        pre->put_u8(seg::kRunning, 1);
        pre->put_u16(seg::kAttachCount, 1);  // as left by a daemon that was killed
        pre->put_u32(seg::kHeartbeat, static_cast<std::uint32_t>(unix_now() + c.heartbeat_offset));
        ASSERT_TRUE(d.start());
        if (c.status == 8) {
            EXPECT_EQ(d.proc().wait(10s), 8);
            EXPECT_EQ(pre->attach_count(), 1);
            EXPECT_EQ(pre->running(), 1);
            EXPECT_FALSE(d.dir().exists("event.log"));
            continue;
        }
        ASSERT_TRUE(d.wait_main_loop()) << d.output();
        EXPECT_EQ(pre->running(), 1);
        EXPECT_EQ(pre->attach_count(), 2);
        EXPECT_LE(std::abs(static_cast<std::int64_t>(pre->heartbeat()) - static_cast<std::int64_t>(unix_now())), 2);
        EXPECT_EQ(d.proc().stop(5s), 90);
        EXPECT_EQ(pre->running(), 0);
        EXPECT_EQ(pre->attach_count(), 1);
        EXPECT_EQ(count_event(d.event_log(), kStopText), 1);
    }
}
