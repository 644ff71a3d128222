// Checks of the end-to-end harness itself, against plain system tools: if these fail,
// the daemon tests' verdicts mean nothing. Ports 21900..21949.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/e2e/agent_unit_e2e.h"
#include "tests/e2e/harness/agent_client.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/ports.h"
#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/prog_dir.h"
#include "tests/e2e/harness/segment.h"
#include "tests/e2e/harness/tmux.h"
#include "tests/e2e/harness/udp_client.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;

// A normal end is reported as the exit status itself (7), an end by signal as the negated signal
// number, so one integer tells the two apart. A wait that runs out has no value.
TEST(Harness, ProcessStatusTimeoutAndKill) {
    ProgDir dir("trv_harness");
    Process ok;
    StartOptions opt;
    opt.cwd = dir.path();
    opt.stdout_path = dir.file("out");
    ASSERT_TRUE(ok.start({"/bin/sh", "-c", "pwd; echo err >&2; exit 7"}, opt));
    EXPECT_EQ(ok.wait(5s), 7);
    std::string out = dir.read("out");
    // The last character of path() is left out of the search, so a closing slash, which pwd does
    // not print, cannot spoil the match.
    EXPECT_NE(out.find(dir.path().substr(0, dir.path().size() - 1)), std::string::npos) << out;
    // "err" went to standard error, yet it is looked for in the "out" file: with only stdout_path
    // set, both streams must land there.
    EXPECT_NE(out.find("err"), std::string::npos);

    Process slow;
    ASSERT_TRUE(slow.start({"/bin/sleep", "30"}));
    EXPECT_FALSE(slow.wait(100ms).has_value());
    EXPECT_TRUE(slow.running());
    // -SIGTERM shows that the process ended on the polite signal within the grace time; a forced
    // kill would give -SIGKILL.
    EXPECT_EQ(slow.stop(2s), -SIGTERM);
    EXPECT_FALSE(slow.running());

    pid_t leftover;
    {
        Process p;
        ASSERT_TRUE(p.start({"/bin/sleep", "30"}));
        leftover = p.pid();
    }  // destructor kills and reaps
    // Signal 0 delivers nothing and only asks whether the pid exists. A killed process that nobody
    // has waited for still exists as a zombie, so this needs the destructor to reap as well as
    // kill.
    EXPECT_NE(::kill(leftover, 0), 0);
}

TEST(Harness, DetachedGrandchildIsAdopted) {
    ProgDir dir("trv_harness");
    // The script exits at once while its background sleep runs on, which leaves the sleep without
    // its parent, as a program that detaches itself does.
    dir.write("detach.sh", "#!/bin/sh\nsleep 30 </dev/null >/dev/null 2>&1 &\nexit 0\n", 0755);
    Process p;
    ASSERT_TRUE(p.start({dir.file("detach.sh")}));
    EXPECT_EQ(p.wait(5s), 0);
    std::vector<pid_t> kids;
    // The predicate assigns `kids` on every poll, so after success it holds the list that ended
    // the wait.
    ASSERT_TRUE(wait_until([&] { return !(kids = children_started_as("sleep")).empty(); }, 2s));
    Process child = Process::adopt(kids[0]);
    auto streams = std_stream_targets(child.pid());
    // The entries are indexed by descriptor number, 0 to 2; the size must be known before entry 1
    // is read.
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[1], "/dev/null");
    EXPECT_EQ(child.stop(2s), -SIGTERM);
}

TEST(Harness, PortLeaseIsExclusiveAndAvoidsSegments) {
    PortLease a = lease_port(21900, 50);
    ASSERT_TRUE(a);
    SegmentCleanup clean_a(a.port());
    // The search starts on the port that `a` holds, so it has to step over it to succeed.
    PortLease b = lease_port(a.port(), 50);
    ASSERT_TRUE(b);
    EXPECT_NE(a.port(), b.port());
    // Every port a lease checked stays its own: the client port above it, and the ports
    // below it that were asked for.
    EXPECT_NE(b.port(), a.port() + 2) << "a's daemon binds its port + 2";
    EXPECT_FALSE(lease_port(a.port() + 2, 1, 0));
    {
        // With 1 port above and 2 below, in steps of 2, a lease on 21940 also holds 21942, 21938
        // and 21936. The probes that follow offer a single candidate, so a taken port means
        // refusal and not a move to the next one.
        PortLease below = lease_port(a.port() + 40, 10, 1, 2);
        ASSERT_TRUE(below);
        EXPECT_FALSE(lease_port(below.port() - 2, 1, 0));
        EXPECT_FALSE(lease_port(below.port() - 4, 1, 0));
        EXPECT_FALSE(lease_port(below.port() + 2, 1, 0));
        // The number is saved first because the assignment of an empty lease gives the old one up.
        const int gone = below.port();
        below = PortLease();
        EXPECT_TRUE(lease_port(gone - 4, 1, 0)) << "a lease that ended frees all its ports";
    }
    // A port whose key has a segment is skipped.
    SegmentCleanup clean_b(b.port());
    {
        auto s = Segment::create(b.port());
        ASSERT_TRUE(s);
        int held = b.port();
        // The lease is dropped while the segment stays, so the segment alone can be the reason for
        // the refusal below.
        b = PortLease();
        PortLease c = lease_port(held, 1);
        EXPECT_FALSE(c);
    }
}

TEST(Harness, SegmentCreateReadAndCleanup) {
    PortLease lease = lease_port(21900, 50);
    ASSERT_TRUE(lease);
    const int key = lease.port();
    {
        // Declared before the handles `w` and `r`, so it is destroyed after them and the segment
        // is removed once both are gone.
        SegmentCleanup clean(key);
        auto w = Segment::create(key);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->size(), seg::kSize);
        EXPECT_EQ(w->mode(), 0660u);
        w->put_u32(seg::kHeartbeat, 0x01020304u);
        w->put_u8(seg::kRunning, 1);
        // A second handle on the same key: what was written through `w` must be readable through
        // `r`.
        auto r = Segment::attach(key);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->compat(), seg::kSize);
        EXPECT_EQ(r->heartbeat(), 0x01020304u);
        EXPECT_EQ(r->running(), 1);
        EXPECT_EQ(r->u32(seg::kSize - 2), 0u);  // a read past the end gives 0, never faults
        EXPECT_FALSE(Segment::create(key));    // exists already
        EXPECT_TRUE(segment_exists(key));
    }
    EXPECT_FALSE(segment_exists(key));
}

TEST(Harness, EventLineForms) {
    // A code of -1 stands for a line without one. The name column is 16 characters wide and is
    // kept unstripped, so a line without a name yields 16 blanks.
    struct Case {
        std::string line;
        bool ok;
        int code;
        std::string name, text;
    } cases[] = {
        {"05.03.2026 10:11:12                     Service started", true, -1, std::string(16, ' '),
         "Service started"},
        {"05.03.2026 10:11:12 UPS-ONE-LONGNAME 05 Power restored", true, 5, "UPS-ONE-LONGNAME", "Power restored"},
        {"garbage", false, -1, "", ""},
    };
    for (const auto& c : cases) {
        EventLine e = parse_event_line(c.line);
        EXPECT_EQ(e.well_formed, c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.text, c.text);
    }
}

TEST(Harness, UdpLoopback) {
    UdpClient a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.send_to(b.local_port(), {1, 2, 3}));
    std::uint16_t from = 0;
    auto got = b.receive(1s, &from);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(from, a.local_port());
    // The first receive consumed the only datagram, so this one must run into its time-out.
    EXPECT_FALSE(b.receive(50ms));
}

// A fake agent's responder stays valid after the data it was made from went out of
// scope: an agent declared before its data answers from that data to its own end.
TEST(Harness, AnAgentAnswersFromDataThatWentOutOfScopeBeforeIt) {
    agent::FakeAgent fake(0);
    ASSERT_TRUE(fake.ok());
    agent::Client client(fake.port());
    ASSERT_TRUE(client.ok());
    {
        agent::DevDataServer units;
        units.edit(3, [](agent::Bytes& b) { b[agent::dd::Runtime] = 0x2A; });
        // The responder has to keep the data alive itself, because `units` is destroyed at the
        // closing brace, before the client asks.
        fake.set_responder(units.responder());
    }
    auto got = client.ask(agent::request(agent::kGetDevData, 3), 2s);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), agent::kDevDataLen);
    // Field offsets count from the start of the device data, which follows the header in the
    // reply.
    EXPECT_EQ((*got)[agent::kHeader + agent::dd::Runtime], 0x2A);
    {
        AgentData data;
        data.set(5, [](AgentData::Image& img) { img[agent::dd::Capacity] = 0x5B; });
        fake.set_responder(data.responder());
    }
    got = client.ask(agent::request(agent::kGetDevData, 5), 2s);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), agent::kDevDataLen);
    EXPECT_EQ((*got)[agent::kHeader + agent::dd::Capacity], 0x5B);
}

// The simulator runner against the real simulator: terminal path, control replies.
TEST(Harness, UpssimStartsAndAnswersControlCommands) {
    if (::access((bin_dir() + "/upssim").c_str(), X_OK) != 0) GTEST_SKIP() << "upssim not built";
    ProgDir dir("trv_harness");
    Upssim sim;
    ASSERT_TRUE(sim.start(dir.path(), {"--unit", "0:torva"})) << sim.errors();
    EXPECT_EQ(sim.pty().rfind("/dev/pts/", 0), 0u) << sim.pty();
    EXPECT_EQ(::access(sim.pty().c_str(), R_OK | W_OK), 0);
    auto r = sim.command("status");
    ASSERT_TRUE(r);
    EXPECT_TRUE(Upssim::reply_ok(*r)) << *r;
    // An unknown command is still answered: the reply arrives and ends with an ERR line, unlike a
    // time-out, which gives no value.
    auto bad = sim.command("no-such-command");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(Upssim::reply_ok(*bad)) << *bad;
    EXPECT_TRUE(sim.process().running());
    EXPECT_TRUE(sim.stop().has_value());
    EXPECT_FALSE(sim.process().running());
}

// The tmux driver: a command in an 80x24 pane, typed text, the screen awaited, the
// exit status and the terminal's state after it; its server's socket file goes with it.
TEST(HarnessTmux, TypesReadsAndReportsTheExit) {
    e2e::ProgDir dir("tmux");
    std::string socket_file;
    {
        e2e::Tmux tm;
        ASSERT_TRUE(tm.start("exit 0", dir.path()));
        // Copied out because the session object is gone when the file is checked again.
        socket_file = tm.socket_path();
        ASSERT_FALSE(socket_file.empty());
        EXPECT_EQ(::access(socket_file.c_str(), F_OK), 0);
    }
    EXPECT_NE(::access(socket_file.c_str(), F_OK), 0) << socket_file << " left behind";

    e2e::Tmux tm;
    ASSERT_TRUE(tm.start("echo ready; read x; echo got=$x; exit 3", dir.path()));
    ASSERT_TRUE(tm.wait_for("ready")) << tm.last();
    ASSERT_TRUE(tm.line("abc"));
    ASSERT_TRUE(tm.wait_for("got=abc")) << tm.last();
    // "ready" is on row r, the terminal's echo of the typed "abc" on r + 1, and the answer on r +
    // 2.
    EXPECT_EQ(tm.row_of("got=abc"), tm.row_of("ready") + 2);
    auto st = tm.wait_exit();
    ASSERT_TRUE(st.has_value()) << tm.last();
    EXPECT_EQ(*st, 3);
    EXPECT_TRUE(e2e::stty_is_sane(tm.last())) << tm.last();
}
