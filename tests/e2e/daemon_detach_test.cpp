// Detaching from the terminal through the real binary: without a trace option and
// with [System] Nodemon 0 the started process ends with 0 at once and its child runs
// on in a session of its own, with the standard streams on the null device and no
// other inheritable descriptor. Ports 21200..21299.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;

TEST(DaemonDetach, ParentEndsAndChildRunsOn) {
    DaemonRun d("trelvane", 21200, 100);
    ASSERT_TRUE(d.ok());
    d.write_config(false, "[Network]\nServer=1\n");  // its agent server socket is checked too, once there is one
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.proc().wait(10s), 0);

    std::vector<pid_t> kids;
    ASSERT_TRUE(wait_until([&] { return !(kids = children_started_as(d.exe())).empty(); }, 3s));
    ASSERT_EQ(kids.size(), 1u);
    Process child = Process::adopt(kids[0]);
    ASSERT_TRUE(d.wait_main_loop());

    EXPECT_EQ(std_stream_targets(child.pid()), (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_EQ(session_of(child.pid()), child.pid());
    EXPECT_EQ(inheritable_fds(child.pid()), (std::vector<int>{0, 1, 2}))
        << "every descriptor the daemon opens must be close-on-exec";
    EXPECT_EQ(d.output(), "");
    {
        auto s = d.segment();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->attach_count(), 1) << "the parent must leave the child's attachment counted once";
        EXPECT_EQ(s->running(), 1);
    }

    ASSERT_TRUE(child.signal(SIGTERM));
    EXPECT_EQ(child.wait(10s), 90);
    EXPECT_EQ(d.events(), (std::vector<std::string>{kStartText, "Received termination signal", kStopText}));
    EXPECT_FALSE(segment_exists(d.port()));
}

// The serial line opened at set-up (here to a simulated unit) is kept by the detached
// child and is not inheritable by the site's scripts.
TEST(DaemonDetach, SerialLineIsCloseOnExec) {
    DaemonRun d("trelvane", 21200, 100);
    ASSERT_TRUE(d.ok());
    Upssim sim;
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"})) << sim.errors();
    d.write_config(false, "[UPS_00]\nName=SIM0\nType=TORVA-2-UPSSIM\nConnection=0\nAddress=0\nPort=" + sim.pty() +
                              "\n");
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.proc().wait(10s), 0);
    std::vector<pid_t> kids;
    ASSERT_TRUE(wait_until([&] { return !(kids = children_started_as(d.exe())).empty(); }, 3s));
    Process child = Process::adopt(kids[0]);
    ASSERT_TRUE(d.wait_main_loop());

    bool line_open = false;
    for (int fd = 3; fd < 64; ++fd) {
        char buf[256];
        std::string link = "/proc/" + std::to_string(child.pid()) + "/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == sim.pty()) line_open = true;
    }
    EXPECT_TRUE(line_open) << "the daemon should hold the serial line";
    EXPECT_EQ(inheritable_fds(child.pid()), (std::vector<int>{0, 1, 2}));
    ASSERT_TRUE(child.signal(SIGTERM));
    EXPECT_EQ(child.wait(10s), 90);
}
