// The daemon against hostile neighbours: another program scribbling over the settings
// shown in the shared block while the units are polled. Polling, routing and the event
// log keep to the configuration; a slow relayed request and another program's request
// through the serial mailbox do not get in each other's way. Ports 28500..28699.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/agent_client.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/ports.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace e2e::agent;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 28500;
constexpr int kPorts = 200;
constexpr const char* kOnBattery = "E2E on battery";

// The settings part of a unit record: (offset, length).
constexpr std::pair<std::size_t, std::size_t> kSettings[] = {
    {678, 20},  // name
    {698, 1},   // address
    {699, 20},  // host
    {719, 30},  // link text
    {749, 1},   // family
    {750, 2},   // password
    {752, 1},   // link kind
    {753, 1},   // error limit
    {755, 16},  // serial
    {772, 2},   // remote unit
    {876, 4},   // UPS-off delay, restart
    {1011, 1},  // poll variant
    {1041, 1},  // port index
    {1060, 4},  // battery time, runtime lead
    {1069, 2},  // shutdown rules
    {1075, 20}, // model text
};

// Writes random values (often a 0 name byte, a line end, 127.0.0.9) into every settings
// field of every record until stopped.
class Scribbler {
public:
    explicit Scribbler(int key) : seg_(Segment::attach(key, true)) {
        if (seg_) thread_ = std::thread([this] { run(); });
    }
    ~Scribbler() { stop(); }
    bool ok() const { return seg_.has_value(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long rounds() const { return rounds_.load(); }

private:
    void run() {
        std::mt19937 rng(12345);
        const std::string forged = "forged\nname";
        const std::string host = "127.0.0.9";
        while (!stop_) {
            for (std::size_t slot = 0; slot < seg::kRecords; ++slot) {
                const std::size_t base = seg::record_offset(slot);
                for (const auto& [off, len] : kSettings)
                    for (std::size_t i = 0; i < len; ++i) seg_->put_u8(base + off + i, static_cast<std::uint8_t>(rng()));
                switch (rng() % 3) {
                    case 0: seg_->put_u8(base + 678, 0); break;
                    case 1:
                        for (std::size_t i = 0; i < forged.size(); ++i) seg_->put_u8(base + 678 + i, forged[i]);
                        break;
                    default:
                        for (std::size_t i = 0; i <= host.size(); ++i)
                            seg_->put_u8(base + 699 + i, i < host.size() ? host[i] : 0);
                        break;
                }
            }
            ++rounds_;
            std::this_thread::sleep_for(1ms);
        }
    }
    std::optional<Segment> seg_;
    std::atomic<bool> stop_{false};
    std::atomic<long> rounds_{0};
    std::thread thread_;
};

long polls_of(Upssim& sim) {
    const auto out = sim.command("status 0");
    std::smatch m;
    static const std::regex re("counters polls=([0-9]+)");
    return (out && std::regex_search(*out, m, re)) ? std::stol(m[1]) : -1;
}

}  // namespace

// A serial unit (slot 0) on the simulator and a unit behind a fake agent (slot 1): while
// every settings field of every record is overwritten, the serial unit is still polled,
// the agent still gets its requests with the configured unit number and password, and an
// on-battery change is logged in its usual time under the configured name.
TEST(DaemonGuard, SettingsWrittenIntoTheBlockChangeNothing) {
    Upssim sim;
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    FakeAgent agent(static_cast<std::uint16_t>(d.port()));
    ASSERT_TRUE(agent.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    std::map<int, std::string> t = kDaemonTexts;
    t[17] = kOnBattery;
    d.dir().write_kovmar(basic_kovmar(
        d.port(), true,
        "[System]\nDelayOfAlarm=1\n[Network]\nServer=0\nCheckRate=1\n[Serial_00]\nCheckRate=1\n"
        "[UPS_00]\nName=ups-a\nType=TORVA-2-3000\nConnection=0\nPort=" + sim.pty() +
        "\nAddress=0\n[UPS_01]\nName=remote\nType=TORVA-2-UPSSIM\nConnection=3\nIPAddress=127.0.0.1\nDevice=2\nPassword=321\n"));
    d.dir().write("jobs.ini", "[Job_02]\nLog=1\n");
    d.dir().write_lang(make_lang(t));
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();
    ASSERT_TRUE(agent.wait_count(1, 10s)) << d.output();

    Scribbler scribble(d.port());
    ASSERT_TRUE(scribble.ok());
    ASSERT_TRUE(wait_until([&] { return scribble.rounds() > 20; }, 5s));
    const long polls0 = polls_of(sim);
    const std::size_t asked0 = agent.received().size();
    ASSERT_GE(polls0, 0);

    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    const auto switched = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_text(d.event_log(), kOnBattery, 15s)) << d.output();
    EXPECT_LT(std::chrono::steady_clock::now() - switched, 8s);
    // Keep scribbling a few more poll rounds.
    ASSERT_TRUE(wait_until([&] { return polls_of(sim) >= polls0 + 4; }, 15s)) << "serial polling stopped";
    ASSERT_TRUE(agent.wait_count(asked0 + 3, 15s)) << "network polling stopped or went elsewhere";
    scribble.stop();

    for (const auto& r : agent.received()) {
        EXPECT_EQ(r.bytes, request(kGetDevData, 2, 321, version_text()));
        EXPECT_EQ(static_cast<int>(r.from_port), d.port() + 2);
    }
    const auto lines = read_event_log(d.event_log());
    bool seen = false;
    for (const auto& l : lines) {
        EXPECT_TRUE(l.well_formed) << l.text;
        EXPECT_EQ(l.text.find("name"), std::string::npos) << "a forged name reached the log: " << l.text;
        if (l.text == kOnBattery) {
            seen = true;
            EXPECT_EQ(l.name.substr(0, 6), "ups-a ");
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(d.proc().stop(5s), 90);
}

namespace {

// A daemon at a port P of this file's range with P - 4 leased too (for a fake agent of a
// unit of link kind 5).
struct WithAgentBelow {
    PortLease below;
    std::unique_ptr<DaemonRun> run;
};
WithAgentBelow lease_with_agent_below() {
    for (int p = kFirstPort + 104; p < kFirstPort + kPorts; p += 4) {
        WithAgentBelow w;
        w.below = lease_port(p - 4, 1, 0);
        if (!w.below) continue;
        w.run = std::make_unique<DaemonRun>("trelvane", p, 1);
        if (w.run->ok()) return w;
    }
    return {};
}

}  // namespace

// A raw request for a unit behind another agent, answered slowly (6 s, past the serial
// mailbox's 4 s hold): its answer reaches the requester, and a UPS-off another program
// posts into the serial mailbox meanwhile reaches the serial unit.
TEST(DaemonGuard, ARelayedRequestLeavesTheSerialMailboxAlone) {
    Upssim sim;
    WithAgentBelow w = lease_with_agent_below();
    ASSERT_TRUE(w.run);
    DaemonRun& d = *w.run;
    FakeAgent agent(static_cast<std::uint16_t>(w.below.port()));
    ASSERT_TRUE(agent.ok());
    agent.set_responder([](const Bytes& req) -> Bytes {
        const unsigned ident = rd16(req, 0), dev = rd16(req, 2);
        if (ident != kSetRq) return {};
        std::this_thread::sleep_for(6s);
        return reply(kSetRq, static_cast<std::uint16_t>(dev), 0, rq_answer({0x11, 0x06}, 0));
    });
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    d.dir().write_kovmar(basic_kovmar(
        d.port(), true,
        "[Network]\nServer=1\nCheckRate=5\n[Serial_00]\nCheckRate=1\n[UPS_00]\nName=ups-a\nType=TORVA-2-3000\n"
        "Connection=0\nPort=" + sim.pty() +
        "\nAddress=0\n[UPS_01]\nName=behind\nType=TORVA-2-UPSSIM\nConnection=5\nIPAddress=127.0.0.1\nDevice=3\n"));
    d.dir().write_lang(make_lang(kDaemonTexts));
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();

    Client c(static_cast<std::uint16_t>(d.port()));
    auto relayed = std::async(std::launch::async, [&] {
        return c.ask(request(kSetRq, 2, 0, rq_payload(0, 14, 3002, {0xB3, 0x03, 0x00, 0x00, 0xB6})), 20s);
    });
    ASSERT_TRUE(agent.wait_count(1, 5s));

    // Another program posts a UPS-off for the serial unit while the relay waits.
    auto s = Segment::attach(d.port(), true);
    ASSERT_TRUE(s);
    const std::size_t mb = seg::kSerialRq;
    ASSERT_TRUE(wait_until([&] { return s->u8(mb + 2) == 0; }, 3s)) << "the relay holds the serial mailbox";
    s->put_u8(mb + 2, 1);
    s->put_u16(mb + 3, 0);
    s->put_u8(mb + 5, 14);
    s->put_u16(mb + 6, 3002);
    const Bytes off{0xB0, 0x06, 0x78, 0x00, 0x2E};  // UPS off in 120 s, unit address 0
    for (std::size_t i = 0; i < off.size(); ++i) s->put_u8(mb + 10 + i, off[i]);
    s->put_u16(mb + 280, 5);
    s->put_u8(mb + 9, 255);
    EXPECT_TRUE(wait_until(
        [&] {
            auto r = sim.command("records");
            return r && r->find("upsoff") != std::string::npos;
        },
        15s))
        << "the posted UPS-off was never sent";
    s->put_u8(mb + 2, 0);

    auto rep = relayed.get();
    ASSERT_TRUE(rep) << d.output();
    ASSERT_EQ(rep->size(), kRqReplyLen);
    EXPECT_EQ((*rep)[off::RqStatus], 0) << "the slow answer was lost";
    EXPECT_EQ(rd16(*rep, off::RqAnswerLen), 2u);
    EXPECT_EQ((*rep)[off::RqAnswer], 0x11);
    EXPECT_EQ(d.proc().stop(5s), 90);
}

// A stream of raw requests for our own line (Dev 0xFFFF) that the unit never answers, each
// sent again as soon as its reply came: the unit keeps being polled, and an on-battery
// change is logged in its usual time.
TEST(DaemonGuard, AStreamOfRawRequestsDoesNotStopThePolling) {
    Upssim sim;
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    std::map<int, std::string> t = kDaemonTexts;
    t[17] = kOnBattery;
    d.dir().write_kovmar(basic_kovmar(d.port(), true,
                                      "[System]\nDelayOfAlarm=1\n[Network]\nServer=1\n[Serial_00]\nCheckRate=1\n"
                                      "[UPS_00]\nName=ups-a\nType=TORVA-2-3000\nConnection=0\nPort=" +
                                          sim.pty() + "\nAddress=0\n"));
    d.dir().write("jobs.ini", "[Job_02]\nLog=1\n");
    d.dir().write_lang(make_lang(t));
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();

    std::atomic<bool> stop{false};
    std::atomic<int> replies{0};
    std::thread requester([&] {
        Client c(static_cast<std::uint16_t>(d.port()));
        while (!stop.load())
            if (c.ask(request(kSetRq, kDevNone, 0, rq_payload(0, 14, 3002, {0xB0, 0x7F, 0x00, 0x00, 0x2F})), 20s))
                ++replies;
    });
    ASSERT_TRUE(wait_until([&] { return replies.load() >= 1; }, 20s)) << "the requests are not served";
    const long polls0 = polls_of(sim);
    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    const auto switched = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_text(d.event_log(), kOnBattery, 30s)) << d.output();
    EXPECT_LT(std::chrono::steady_clock::now() - switched, 15s) << "the on-battery change came late";
    EXPECT_TRUE(wait_until([&] { return polls_of(sim) >= polls0 + 3; }, 20s)) << "polling starved";
    stop = true;
    requester.join();
    EXPECT_EQ(d.proc().stop(5s), 90);
}

// The line's device goes away and comes back on the same path (the simulator stopped and
// started again, as an adapter unplugged and plugged back): the unit is shown lost, then
// answers again by itself, without a restart of the daemon.
TEST(DaemonGuard, ALineThatComesBackIsOpenedAgain) {
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    // Port= holds 23 characters: a short path, unique by the leased port.
    const std::string link = "/tmp/ttyU" + std::to_string(d.port());
    auto sim = std::make_unique<Upssim>();
    ASSERT_TRUE(sim->start(d.dir().path(), {"--unit", "0:torva", "--link", link}));
    d.dir().write_kovmar(basic_kovmar(d.port(), true,
                                      "[Serial_00]\nCheckRate=1\n[UPS_00]\nName=ups-a\nType=TORVA-2-3000\n"
                                      "Connection=0\nPort=" + link + "\nAddress=0\n"));
    d.dir().write_lang(make_lang(kDaemonTexts));
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 15s)) << d.output();

    sim->stop();
    sim.reset();
    const std::size_t comm = seg::record_offset(0) + seg::kDevCommStatus;
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = d.segment();
            return s && s->u8(comm) > 200;
        },
        60s))
        << "the unit was never shown lost";
    sim = std::make_unique<Upssim>();
    ASSERT_TRUE(sim->start(d.dir().path(), {"--unit", "0:torva", "--link", link}));
    EXPECT_TRUE(wait_until(
        [&] {
            auto s = d.segment();
            return s && s->u8(comm) == 0;
        },
        40s))
        << "the line was not opened again";
    EXPECT_EQ(d.proc().stop(5s), 90);
    sim->stop();
}
