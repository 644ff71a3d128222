// The console viewer as a user runs it, in tmux at 80x24: the main menu, a local unit of
// a real daemon fed by the simulator (values, a change shown after Enter, a daemon that
// stops), a remote unit of a fake agent over UDP, and every way out giving the terminal
// and the shared block back. Ports 29100..29299.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/e2e/harness/ports.h"
#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/udp_client.h"
#include "tests/e2e/viewer_e2e.h"
#include "tests/e2e/harness/agent_client.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/segment.h"
#include "tests/e2e/harness/tmux.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 29100;
constexpr int kPorts = 200;

}  // namespace

TEST(Viewer, LocalUnitScreensFollowTheDaemonAndExitRestoresEverything) {
    ViewerRun v(kFirstPort, kPorts);
    v.start_daemon();
    std::uint16_t attached_before = v.attach_count();
    v.start_viewer();
    ASSERT_TRUE(wait_until([&] { return v.attach_count() == attached_before + 1; }, 5s));
    v.select_local();
    // Status screens open on the basic screen: name, family and state.
    ASSERT_TRUE(v.tm.key("Down"));
    ASSERT_TRUE(v.tm.key("Enter"));
    ASSERT_TRUE(v.tm.wait_for(qtext(502) + ": TORVA")) << v.tm.last();
    EXPECT_NE(v.tm.last().find("ups-a"), std::string::npos);
    EXPECT_NE(v.tm.last().find("[" + qtext(15) + "]"), std::string::npos) << v.tm.last();  // mains OK

    // On battery: shown once Enter is pressed on the screen's own row, not before.
    ASSERT_TRUE(v.sim.command_ok("set 0 battery 1"));
    ASSERT_TRUE(wait_until([&] {
        auto s = v.d.segment();
        return s && (s->u16(seg::record_offset(0) + seg::kDevStatusWord) & 0x0004);
    }, 15s));
    EXPECT_EQ(v.tm.screen().find("[" + qtext(16) + "]"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(v.tm.key("Enter"));
    ASSERT_TRUE(v.tm.wait_for("[" + qtext(16) + "]", 5s)) << v.tm.last();
    auto redraw = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(redraw, 2s);  // 100 ms on an idle machine; generous under a loaded one
    std::cerr << "redraw after Enter: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(redraw).count() << " ms\n";

    // The standard screen shows the measurements.
    ASSERT_TRUE(v.tm.keys({"Down", "Enter"}));
    ASSERT_TRUE(v.tm.wait_for(qtext(25))) << v.tm.last();
    EXPECT_NE(v.tm.last().find(" V"), std::string::npos);
    // Back, then leave: exit row is 4 rows below "Show" (event log, info, exit).
    ASSERT_TRUE(v.tm.keys({"Down", "Down", "Down", "Enter"}));
    ASSERT_TRUE(v.tm.wait_for(qtext(413))) << v.tm.last();
    ASSERT_EQ(v.tm.arrow_row(), v.tm.row_of("2 - " + qtext(453)));
    v.leave_main_menu(3);
    auto st = v.tm.wait_exit();
    ASSERT_TRUE(st.has_value()) << v.tm.last();
    EXPECT_EQ(*st, 0);
    EXPECT_TRUE(stty_is_sane(v.tm.last())) << v.tm.last();
    EXPECT_TRUE(wait_until([&] { return v.attach_count() == attached_before; }, 5s));
    // The running daemon's directory was left as it published it.
    auto s = v.d.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->prog_dir().back(), '/');
}

TEST(Viewer, ADaemonThatStopsIsShownAsStopped) {
    ViewerRun v(kFirstPort, kPorts);
    v.start_daemon();
    v.start_viewer();
    v.select_local();
    ASSERT_TRUE(v.tm.keys({"Down", "Enter"}));
    ASSERT_TRUE(v.tm.wait_for(qtext(502) + ": TORVA")) << v.tm.last();
    ASSERT_TRUE(v.d.proc().signal(SIGSTOP));  // heartbeat goes stale, the segment stays
    ASSERT_TRUE(wait_until([&] {
        auto s = v.d.segment();
        return s && static_cast<std::int32_t>(unix_now() - s->heartbeat()) > 5;
    }, 20s));
    ASSERT_TRUE(v.tm.key("Enter"));
    ASSERT_TRUE(v.tm.wait_for(qtext(448))) << v.tm.last();
    auto s = v.d.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->running(), 0);  // the viewer cleared the stale flag
    v.d.proc().signal(SIGCONT);
}

TEST(Viewer, StopSignalsRestoreTheTerminalAndReleaseTheBlock) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ViewerRun v(kFirstPort, kPorts);
        v.config_without_daemon();
        v.start_viewer();
        ASSERT_TRUE(wait_until([&] { return v.attach_count() == 1; }, 5s));
        {
            auto s = v.d.segment();
            ASSERT_TRUE(s);
            // No daemon runs: the viewer published its own (absolute) directory.
            EXPECT_EQ(s->prog_dir().front(), '/');
            EXPECT_EQ(s->prog_dir().back(), '/');
        }
        int pid = v.tm.pane_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, sig), 0);
        auto st = v.tm.wait_exit();
        ASSERT_TRUE(st.has_value()) << v.tm.last();
        EXPECT_EQ(*st, 128 + sig);
        EXPECT_TRUE(stty_is_sane(v.tm.last())) << "signal " << sig << ": " << v.tm.last();
        // The viewer was the block's only user: the segment is gone.
        EXPECT_TRUE(wait_until([&] { return !Segment::attach(v.d.port()).has_value(); }, 5s)) << sig;
    }
}

TEST(Viewer, WithoutADaemonTheMenuOffersOnlyTheChoiceAndTheExit) {
    ViewerRun v(kFirstPort, kPorts);
    v.config_without_daemon();
    v.start_viewer();
    EXPECT_EQ(v.tm.last().find("5 - " + qtext(321)), std::string::npos);  // OEMMode even
    int first = v.tm.arrow_row();
    ASSERT_TRUE(v.tm.key("Down"));
    ASSERT_TRUE(wait_until([&] { return v.tm.arrow_row() == v.tm.row_of("0 - " + qtext(474)); }, 5s)) << v.tm.last();
    ASSERT_TRUE(v.tm.key("Down"));  // no wrap-around
    ASSERT_TRUE(v.tm.key("Up"));
    ASSERT_TRUE(wait_until([&] { return v.tm.arrow_row() == first; }, 5s)) << v.tm.last();
    ASSERT_TRUE(v.tm.key("Enter"));  // straight to the remote screen: no daemon runs
    ASSERT_TRUE(v.tm.wait_for(qtext(480))) << v.tm.last();
    // An address longer than its field keeps 19 characters.
    ASSERT_TRUE(v.tm.key("Enter"));
    ASSERT_TRUE(v.tm.wait_for(qtext(481))) << v.tm.last();
    ASSERT_TRUE(v.tm.line(std::string(25, '7')));
    ASSERT_TRUE(v.tm.wait_for(qtext(89) + ":     " + std::string(19, '7'))) << v.tm.last();
    EXPECT_EQ(v.tm.last().find(std::string(20, '7')), std::string::npos);
    ASSERT_TRUE(v.tm.keys({"Down", "Down", "Down", "Enter"}));  // back
    ASSERT_TRUE(v.tm.wait_for(qtext(413))) << v.tm.last();
    v.leave_main_menu(1);
    EXPECT_EQ(v.tm.wait_exit().value_or(-1), 0) << v.tm.last();
}

namespace {
// A fake agent answering as a daemon with one TORVA unit (device 3).
agent::Bytes fake_reply(const agent::Bytes& rq, const std::string& name, unsigned family) {
    unsigned ident = agent::rd16(rq, agent::off::Ident), dev = agent::rd16(rq, agent::off::Dev);
    if (ident == agent::kGetIdentif) {
        agent::Bytes p(127, 0);
        std::copy(name.begin(), name.end(), p.begin());
        agent::put16(p, 40, dev);
        p[73] = static_cast<std::uint8_t>(family);
        p[74] = 0;
        std::string model = "TORVA-2-3000";
        std::copy(model.begin(), model.end(), p.begin() + 107);
        return agent::reply(1, dev, 0, p);
    }
    if (ident == agent::kGetStatus) return agent::reply(3, dev, 0, agent::Bytes(79, 0));
    if (ident == agent::kGetDevData) {
        agent::Bytes p(676, 0);
        agent::put16(p, 250, 231);  // input voltage L1
        agent::put16(p, 264, 229);  // output voltage L1
        agent::put16(p, 276, 42);   // load L1
        return agent::reply(4, dev, 0, p);
    }
    return {};
}
}  // namespace

TEST(Viewer, RemoteUnitOverUdpInTheCycleAndWithoutEscapes) {
    ViewerRun v(kFirstPort, kPorts);
    ASSERT_TRUE(v.d.ok());
    agent::FakeAgent agent(static_cast<std::uint16_t>(v.d.port()));
    ASSERT_TRUE(agent.ok());
    agent.set_responder([](const agent::Bytes& rq) { return fake_reply(rq, "far\x1b[2J\x1b]0;x\aups", 14); });
    v.d.dir().write_kovmar(basic_kovmar(v.d.port(), true, "[System]\nOEMMode=0\n"));
    v.d.dir().write_lang(project_lang());
    v.start_viewer("127.0.0.1 3");
    ASSERT_TRUE(v.tm.wait_for(qtext(413) + ":     [" + qtext(8) + "]")) << v.tm.last();
    ASSERT_TRUE(v.tm.keys({"Down", "Enter"}));
    ASSERT_TRUE(v.tm.wait_for(qtext(502) + ": TORVA")) << v.tm.last();
    // The name reaches the screen without its control characters.
    EXPECT_NE(v.tm.last().find("far [2J ]0;x ups"), std::string::npos) << v.tm.last();
    EXPECT_NE(v.tm.last().find("TCPIP - 127.0.0.1 - 3"), std::string::npos) << v.tm.last();
    auto got = agent.received();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(agent::rd16(got[0].bytes, agent::off::Ident), agent::kGetIdentif);
    EXPECT_EQ(agent::rd16(got[1].bytes, agent::off::Ident), agent::kGetStatus);
    EXPECT_EQ(agent::rd16(got[2].bytes, agent::off::Ident), agent::kGetDevData);
    for (const auto& r : got) {
        EXPECT_EQ(agent::rd16(r.bytes, agent::off::Dev), 3u);
        EXPECT_EQ(r.from_port, v.d.port() + 2);
    }
    // Standard screen: the agent's measurements.
    ASSERT_TRUE(v.tm.keys({"Down", "Enter"}));
    ASSERT_TRUE(v.tm.wait_for("231 V")) << v.tm.last();
    EXPECT_NE(v.tm.last().find("229 V"), std::string::npos);
}

TEST(Viewer, RemoteUnitOfUnknownFamilyIsShownUnidentifiedNotAskedAgainAndAgain) {
    ViewerRun v(kFirstPort, kPorts);
    ASSERT_TRUE(v.d.ok());
    agent::FakeAgent agent(static_cast<std::uint16_t>(v.d.port()));
    ASSERT_TRUE(agent.ok());
    agent.set_responder([](const agent::Bytes& rq) { return fake_reply(rq, "odd", 255); });
    v.d.dir().write_kovmar(basic_kovmar(v.d.port(), true, "[System]\nOEMMode=0\n"));
    v.d.dir().write_lang(project_lang());
    v.start_viewer("127.0.0.1 1");
    ASSERT_TRUE(v.tm.keys({"Down", "Enter"}));
    ASSERT_TRUE(v.tm.wait_for(qtext(502) + ": " + qtext(476), 15s)) << v.tm.last();
    auto got = agent.received();
    std::size_t identif = 0, devdata = 0;
    for (const auto& r : got) {
        identif += agent::rd16(r.bytes, agent::off::Ident) == agent::kGetIdentif;
        devdata += agent::rd16(r.bytes, agent::off::Ident) == agent::kGetDevData;
    }
    std::string seen;
    for (const auto& r : got) seen += std::to_string(agent::rd16(r.bytes, agent::off::Ident)) + " ";
    EXPECT_EQ(identif, 1u) << seen;
    EXPECT_EQ(devdata, 1u) << seen;
}

TEST(Viewer, SilentRemoteAgentGivesTheLinkErrorScreen) {
    ViewerRun v(kFirstPort, kPorts);
    ASSERT_TRUE(v.d.ok());
    agent::FakeAgent agent(static_cast<std::uint16_t>(v.d.port()));  // records, never answers
    ASSERT_TRUE(agent.ok());
    v.d.dir().write_kovmar(basic_kovmar(v.d.port(), true, "[System]\nOEMMode=0\n"));
    v.d.dir().write_lang(project_lang());
    v.start_viewer("127.0.0.1 2");
    ASSERT_TRUE(v.tm.keys({"Down", "Enter"}));
    ASSERT_TRUE(v.tm.wait_for(qtext(500))) << v.tm.last();
    ASSERT_TRUE(v.tm.wait_for(qtext(448), 20s)) << v.tm.last();
    // One identification request a second while nothing answers.
    auto got = agent.received();
    EXPECT_GE(got.size(), 8u);
    EXPECT_LE(got.size(), 12u);
    for (const auto& r : got) EXPECT_EQ(agent::rd16(r.bytes, agent::off::Ident), agent::kGetIdentif);
}

// An agent that refuses the unit (an error reply, not a password refusal) shows the link
// as lost, not as data that is merely missing.
TEST(Viewer, RemoteErrorReplyShowsTheLinkLost) {
    ViewerRun v(kFirstPort, kPorts);
    ASSERT_TRUE(v.d.ok());
    agent::FakeAgent agent(static_cast<std::uint16_t>(v.d.port()));
    ASSERT_TRUE(agent.ok());
    agent.set_responder([](const agent::Bytes& rq) {
        agent::Bytes p(3, 0);
        p[0] = static_cast<std::uint8_t>(agent::rd16(rq, agent::off::Ident));
        agent::put16(p, 1, 2);  // no such device
        return agent::reply(agent::kErrorReply, static_cast<std::uint16_t>(agent::rd16(rq, agent::off::Dev)), 0, p);
    });
    v.d.dir().write_kovmar(basic_kovmar(v.d.port(), true, "[System]\nOEMMode=0\n"));
    v.d.dir().write_lang(project_lang());
    v.start_viewer("127.0.0.1 4");
    ASSERT_TRUE(v.tm.keys({"Down", "Enter"}));
    ASSERT_TRUE(v.tm.wait_for(qtext(500))) << v.tm.last();
    ASSERT_TRUE(v.tm.wait_for(qtext(539), 20s)) << v.tm.last();
    EXPECT_EQ(v.tm.last().find(qtext(448)), std::string::npos) << v.tm.last();
    ASSERT_TRUE(agent.wait_count(1, 1s));
    EXPECT_EQ(agent::rd16(agent.received()[0].bytes, agent::off::Dev), 4u);
}

// Answers for another unit of the agent are not this unit's: the fetch ends without data.
TEST(Viewer, RemoteRepliesForAnotherDeviceAreIgnored) {
    ViewerRun v(kFirstPort, kPorts);
    ASSERT_TRUE(v.d.ok());
    agent::FakeAgent agent(static_cast<std::uint16_t>(v.d.port()));
    ASSERT_TRUE(agent.ok());
    agent.set_responder([](const agent::Bytes& rq) {
        agent::Bytes out = fake_reply(rq, "other", 14);
        if (!out.empty()) agent::put16(out, agent::off::Dev, agent::rd16(rq, agent::off::Dev) + 1);
        return out;
    });
    v.d.dir().write_kovmar(basic_kovmar(v.d.port(), true, "[System]\nOEMMode=0\n"));
    v.d.dir().write_lang(project_lang());
    v.start_viewer("127.0.0.1 5");
    ASSERT_TRUE(v.tm.keys({"Down", "Enter"}));
    ASSERT_TRUE(v.tm.wait_for(qtext(500))) << v.tm.last();
    ASSERT_TRUE(v.tm.wait_for(qtext(448), 20s)) << v.tm.last();
    EXPECT_EQ(v.tm.last().find("other"), std::string::npos) << v.tm.last();
    // Never identified, so never past the identification request.
    for (const auto& r : agent.received()) EXPECT_EQ(agent::rd16(r.bytes, agent::off::Ident), agent::kGetIdentif);
}

// Start-up failures end with their own status and leave no segment behind.
TEST(Viewer, StartUpFailuresExitWithTheirStatus) {
    struct Case { const char* name; int want; const char* text; } cases[] = {
        {"no configuration", 2, "Cannot load initialization file!"},
        {"no language file", 5, "Cannot load language strings file!"},
        {"foreign segment", 6, nullptr},
        {"no free UDP port", 8, nullptr},
    };
    for (const auto& c : cases) {
        PortLease lease = lease_port(kFirstPort, kPorts, 11);  // Port+2 .. Port+22 free
        ASSERT_TRUE(lease) << c.name;
        SegmentCleanup cleanup(lease.port());
        ProgDir dir("trv_quorvix");
        std::string exe = dir.install("quorvix");
        if (c.want != 2) dir.write_kovmar(basic_kovmar(lease.port(), true, "[System]\nOEMMode=0\n"));
        if (c.want > 5) dir.write_lang(project_lang());
        std::optional<Segment> foreign;
        if (c.want == 6) {
            foreign = Segment::create(lease.port());
            ASSERT_TRUE(foreign) << c.name;
            foreign->put_u32(seg::kCompat, 12345);
        }
        std::vector<std::unique_ptr<UdpClient>> taken;
        if (c.want == 8)
            for (int p = lease.port() + 2; p < lease.port() + 22; ++p) {
                // The lease locks every other port only: an odd one may be another test's
                // for a moment, and left free after it the viewer would find it.
                ASSERT_TRUE(wait_until([&] {
                    auto s = std::make_unique<UdpClient>(static_cast<std::uint16_t>(p));
                    if (!s->ok()) return false;
                    taken.push_back(std::move(s));
                    return true;
                }, 10s)) << "port " << p << " stays taken";
            }
        Process proc;
        ASSERT_TRUE(proc.start({exe}, {.cwd = dir.path(), .stdout_path = dir.file("out.txt")})) << c.name;
        auto st = proc.wait(20s);
        ASSERT_TRUE(st.has_value()) << c.name;
        EXPECT_EQ(*st, c.want) << c.name << ": " << dir.read("out.txt");
        if (c.text) EXPECT_NE(dir.read("out.txt").find(c.text), std::string::npos) << c.name;
        if (c.want == 8) {
            EXPECT_NE(dir.read("out.txt").find(qtext(463)), std::string::npos) << dir.read("out.txt");
            // The viewer made the segment and released it: nothing is left.
            EXPECT_FALSE(Segment::attach(lease.port()).has_value());
        }
        if (c.want == 6) EXPECT_EQ(foreign->attached(), 1u);  // only the test's own attachment
    }
}

// A viewer killed outright leaves its segment behind; a daemon started afterwards takes it over.
TEST(Viewer, AKilledViewerLeavesNothingThatBlocksTheDaemon) {
    ViewerRun v(kFirstPort, kPorts);
    v.config_without_daemon();
    v.start_viewer();
    int pid = v.tm.pane_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(v.tm.wait_exit().has_value()) << v.tm.last();
    ASSERT_TRUE(v.d.start());
    EXPECT_TRUE(v.d.wait_main_loop()) << v.d.output();
    auto s = v.d.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->running(), 1);
}
