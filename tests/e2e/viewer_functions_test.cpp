// The viewer's UPS functions behind the operator password and its event-log view, in
// tmux at 80x24: the password set and checked (a wrong one sends nothing), the frame of
// the chosen function on the simulator's line, a function that times out shown as failed,
// a remote UPS off reaching a fake agent, and the log paged from its newest lines.
// Ports 29300..29499.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/e2e/viewer_e2e.h"
#include "tests/e2e/harness/agent_client.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/tmux.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 29300;
constexpr int kPorts = 200;

// The viewer's run with the UPS functions offered; the function menu reached from it.
struct FnRun : ViewerRun {
    FnRun() : ViewerRun(kFirstPort, kPorts) {}
    void open_functions_local() {
        select_local();
        ASSERT_TRUE(tm.keys({"Down", "Down", "Down", "Down", "Enter"}));  // 2, 3, 4 -> 5
        ASSERT_TRUE(tm.wait_for("6 - " + qtext(382))) << tm.last();
    }
    std::string records() { return sim.command("records").value_or(""); }
};

}  // namespace

TEST(ViewerFunctions, PasswordGuardsTheCommandsAndTheFrameReachesTheLine) {
    FnRun r;
    r.start_daemon(true);
    r.start_viewer();
    r.open_functions_local();
    // Each row names the request it sends: row 2 is UPS command 4, the battery test that
    // the schedules send under that name; rows 3 and 4 send commands 6 and 11.
    for (const char* row : {"1 - UPS off", "2 - Battery test", "3 - UPS command 6", "4 - UPS command 11"})
        EXPECT_NE(r.tm.last().find(row), std::string::npos) << row << "\n" << r.tm.last();
    EXPECT_EQ(r.tm.last().find("Panel test"), std::string::npos) << r.tm.last();
    // Rows of a TORVA unit: 1, 2, 3, 4 enabled; the arrow starts on row 1. Set a password.
    ASSERT_TRUE(r.tm.keys({"Down", "Down", "Down", "Down", "Enter"}));  // 6 - change password
    ASSERT_TRUE(r.tm.wait_for(qtext(400))) << r.tm.last();
    ASSERT_TRUE(r.tm.line("Secret-7"));
    ASSERT_TRUE(r.tm.wait_for(qtext(401))) << r.tm.last();
    ASSERT_TRUE(r.tm.line("Secret-7"));
    ASSERT_TRUE(r.tm.wait_for("6 - " + qtext(382))) << r.tm.last();
    EXPECT_EQ(r.tm.last().find("Secret-7"), std::string::npos);
    std::string bin = r.d.dir().read("config.bin");
    ASSERT_EQ(bin.size(), 32u);
    EXPECT_EQ(bin.find("Secret"), std::string::npos);
    EXPECT_NE(bin, std::string(32, '\0'));
    struct stat st {};
    ASSERT_EQ(stat(r.d.dir().file("config.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A wrong password sends nothing.
    ASSERT_TRUE(r.tm.keys({"Up", "Up", "Up", "Enter"}));  // from row 6 up over 4 and 3 to row 2: command 4
    ASSERT_TRUE(r.tm.wait_for(qtext(67))) << r.tm.last();
    ASSERT_TRUE(r.tm.line("wrong"));
    ASSERT_TRUE(r.tm.wait_for("Password refused")) << r.tm.last();
    ASSERT_TRUE(r.tm.wait_for("6 - " + qtext(382))) << r.tm.last();
    EXPECT_EQ(r.records().find("record"), std::string::npos) << r.records();

    // The right one: command 4 reaches the line as its frame and is shown as done.
    ASSERT_TRUE(r.tm.key("Enter"));
    ASSERT_TRUE(r.tm.wait_for(qtext(67))) << r.tm.last();
    ASSERT_TRUE(r.tm.line("Secret-7"));
    ASSERT_TRUE(r.tm.wait_for(qtext(526), 20s)) << r.tm.last();
    ASSERT_TRUE(wait_until([&] { return r.records().find("code=4") != std::string::npos; }, 5s)) << r.records();
    EXPECT_NE(r.records().find("frame=B0040000B4"), std::string::npos) << r.records();
}

TEST(ViewerFunctions, UpsOffWithoutRestartAndATimedOutCommandShownAsFailed) {
    FnRun r;
    r.start_daemon(true);
    r.start_viewer();
    r.open_functions_local();
    // No config.bin: no password is asked. UPS off, no restart.
    ASSERT_TRUE(r.tm.key("Enter"));
    ASSERT_TRUE(r.tm.wait_for(qtext(395))) << r.tm.last();
    ASSERT_TRUE(r.tm.line(qtext(8).substr(0, 1)));
    ASSERT_TRUE(r.tm.wait_for("Restart the UPS afterwards (when it can)?")) << r.tm.last();
    ASSERT_TRUE(r.tm.line(qtext(9).substr(0, 1)));
    ASSERT_TRUE(r.tm.wait_for(qtext(526), 20s)) << r.tm.last();
    ASSERT_TRUE(wait_until([&] { return r.records().find("upsoff") != std::string::npos; }, 5s)) << r.records();
    EXPECT_NE(r.records().find("frame=B0060100B7"), std::string::npos) << r.records();
    EXPECT_NE(r.records().find("restart=none"), std::string::npos) << r.records();

    // A silent unit: the command times out and is shown as failed, never as done.
    ASSERT_TRUE(r.tm.wait_for("6 - " + qtext(382))) << r.tm.last();
    ASSERT_TRUE(r.sim.command_ok("silent 0 on"));
    ASSERT_TRUE(r.tm.keys({"Down", "Down", "Enter"}));  // row 3: command 6
    ASSERT_TRUE(r.tm.wait_for(qtext(511), 10s)) << r.tm.last();
    ASSERT_TRUE(r.tm.wait_for(qtext(527), 40s)) << r.tm.last();
    EXPECT_EQ(r.tm.last().find(qtext(526)), std::string::npos);
}

TEST(ViewerFunctions, RemoteUpsOffReachesTheAgentWithDelayAndRestart) {
    FnRun r;
    r.config_without_daemon(1);
    agent::FakeAgent agent(static_cast<std::uint16_t>(r.d.port()));
    ASSERT_TRUE(agent.ok());
    agent.set_responder([](const agent::Bytes& rq) -> agent::Bytes {
        unsigned ident = agent::rd16(rq, agent::off::Ident), dev = agent::rd16(rq, agent::off::Dev);
        if (ident == agent::kGetIdentif) {
            agent::Bytes p(127, 0);
            std::string name = "far", model = "TORVA-2-3000";
            std::copy(name.begin(), name.end(), p.begin());
            p[73] = 14;
            std::copy(model.begin(), model.end(), p.begin() + 107);
            return agent::reply(1, dev, 0, p);
        }
        if (ident == agent::kGetStatus) return agent::reply(3, dev, 0, agent::Bytes(79, 0));
        if (ident == agent::kGetDevData) return agent::reply(4, dev, 0, agent::Bytes(676, 0));
        return {};
    });
    r.start_viewer("127.0.0.1 2");
    ASSERT_TRUE(r.tm.keys({"Down", "Down", "Enter"}));  // rows 1, 3, 8: UPS functions
    ASSERT_TRUE(r.tm.wait_for("6 - " + qtext(382))) << r.tm.last();
    ASSERT_TRUE(r.tm.key("Enter"));
    ASSERT_TRUE(r.tm.wait_for(qtext(395))) << r.tm.last();
    ASSERT_TRUE(r.tm.line(qtext(8).substr(0, 1)));
    ASSERT_TRUE(r.tm.wait_for("Restart the UPS afterwards (when it can)?")) << r.tm.last();
    ASSERT_TRUE(r.tm.line(qtext(8).substr(0, 1)));
    ASSERT_TRUE(r.tm.wait_for("[0-999]")) << r.tm.last();
    ASSERT_TRUE(r.tm.line("10"));
    ASSERT_TRUE(r.tm.wait_for(qtext(526), 20s)) << r.tm.last();
    bool found = false;
    for (const auto& g : agent.received()) {
        if (agent::rd16(g.bytes, agent::off::Ident) != agent::kSetUpsShutdown) continue;
        found = true;
        ASSERT_GE(g.bytes.size(), agent::kUpsRequestLen);
        EXPECT_EQ(agent::rd16(g.bytes, agent::off::Dev), 2u);
        EXPECT_EQ(agent::rd16(g.bytes, 16), 1u);   // delay 1 s
        EXPECT_EQ(agent::rd16(g.bytes, 18), 10u);  // restart 10 min
    }
    EXPECT_TRUE(found);
}

TEST(ViewerFunctions, EventLogOpensOnTheNewestPageAndPages) {
    FnRun r;
    ASSERT_TRUE(r.d.ok());
    r.d.dir().write_kovmar(basic_kovmar(r.d.port(), true, "[System]\nOEMMode=0\n[UPS_00]\nName=ups-a\n"));
    r.d.dir().write_lang(project_lang());
    std::string log;
    for (int i = 1; i <= 13; ++i) log += "26.12.2026 10:00:" + std::to_string(10 + i) + " 99 line-" + std::to_string(i) + "\n";
    log += "x\n";                                     // one character: not shown
    log += std::string(300, 'L') + "\n";              // cut at the screen, not wrapped
    log += "evil \x1b[2J\x1b]0;t\a end\n";           // control bytes stripped
    r.d.dir().write("event.log", log);
    r.start_viewer("-v0");  // slot 0 selected: the log row is enabled
    ASSERT_TRUE(r.tm.keys({"Down", "Down", "Enter"}));
    // 13 lines + the two pieces of the long line + the evil line = 16 lines, 3 pages.
    ASSERT_TRUE(r.tm.wait_for(qtext(486) + " 3/3 [16]")) << r.tm.last();
    EXPECT_NE(r.tm.last().find("line-13"), std::string::npos) << r.tm.last();
    EXPECT_NE(r.tm.last().find("evil  [2J ]0;t  end"), std::string::npos) << r.tm.last();
    EXPECT_NE(r.tm.last().find(std::string(45, 'L')), std::string::npos);
    EXPECT_EQ(r.tm.last().find(std::string(80, 'L')), std::string::npos);
    ASSERT_TRUE(r.tm.key("Enter"));  // older
    ASSERT_TRUE(r.tm.wait_for(qtext(486) + " 2/3 [16]")) << r.tm.last();
    ASSERT_TRUE(r.tm.keys({"Down", "Down", "Enter"}));  // oldest
    ASSERT_TRUE(r.tm.wait_for(qtext(486) + " 1/3 [16]")) << r.tm.last();
    EXPECT_NE(r.tm.last().find("line-1\n"), std::string::npos) << r.tm.last();
    ASSERT_TRUE(r.tm.keys({"Up", "Enter"}));  // newer
    ASSERT_TRUE(r.tm.wait_for(qtext(486) + " 2/3 [16]")) << r.tm.last();
    ASSERT_TRUE(r.tm.keys({"Down", "Down", "Down", "Enter"}));  // back
    ASSERT_TRUE(r.tm.wait_for(qtext(413))) << r.tm.last();
    // An empty log shows 0/0.
    r.d.dir().write("event.log", "");
    ASSERT_TRUE(r.tm.key("Enter"));
    ASSERT_TRUE(r.tm.wait_for(qtext(486) + " 0/0 [0]")) << r.tm.last();
    // No log at all: its message, then the main menu again.
    ASSERT_TRUE(r.tm.keys({"Down", "Down", "Down", "Down", "Enter"}));
    ASSERT_TRUE(r.tm.wait_for(qtext(413))) << r.tm.last();
    ASSERT_EQ(std::remove(r.d.dir().file("event.log").c_str()), 0);
    ASSERT_TRUE(r.tm.key("Enter"));
    ASSERT_TRUE(r.tm.wait_for(qtext(417))) << r.tm.last();
    EXPECT_EQ(r.tm.last().find(qtext(486)), std::string::npos) << r.tm.last();
    ASSERT_TRUE(r.tm.wait_for(qtext(413))) << r.tm.last();
}
