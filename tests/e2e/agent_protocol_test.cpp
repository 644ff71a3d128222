// The agent protocol against the real daemon over loopback: every request type and
// refusal byte for byte, browse with several units, a protected agent, a raw request
// answered by a simulated serial unit, UPS requests and a raw request sent on to a fake
// agent, the polling cadence and miss timeline of a silent agent, and two daemons where
// one polls the other's unit. Request bytes come from the packet tables (agent_client.h).
// Ports 26100..26499.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <thread>
#include <cstring>

#include "tests/e2e/harness/agent_client.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/ports.h"
#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/segment.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace e2e::agent;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 26100;
constexpr int kPorts = 400;
constexpr const char* kWrongPasswordText = "E2E wrong UDP password";

std::string texts_lang() {
    std::map<int, std::string> t = kDaemonTexts;
    t[91] = "E2E comm lost";
    t[116] = kWrongPasswordText;
    return make_lang(t);
}

// kovmar.ini: [System] and [Network] with the given values, then `sections`.
std::string config(int port, int server, int check_rate, const std::string& system_extra,
                   const std::string& sections) {
    return "[System]\nName=e2e\nLanguage=0\nEventLog=2\nNodemon=1\n" + system_extra + "[Network]\nPort=" +
           std::to_string(port) + "\nServer=" + std::to_string(server) + "\nCheckRate=" + std::to_string(check_rate) +
           "\n" + sections;
}

std::string ups(int slot, const std::string& name, int connection, const std::string& keys) {
    char sec[16];
    std::snprintf(sec, sizeof sec, "[UPS_%02d]\n", slot);
    return std::string(sec) + "Name=" + name + "\nConnection=" + std::to_string(connection) + "\n" + keys;
}

bool start_daemon(DaemonRun& d, const std::string& kovmar) {
    d.dir().write_kovmar(kovmar);
    d.dir().write_lang(texts_lang());
    return d.start() && d.wait_main_loop(8s);
}

std::size_t at(std::size_t slot, std::size_t off) { return seg::record_offset(slot) + off; }

Bytes segment_bytes(const Segment& s, std::size_t off, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = s.u8(off + i);
    return b;
}

Bytes error_reply(unsigned dev, unsigned ident, unsigned code) {
    return reply(kErrorReply, static_cast<std::uint16_t>(dev), 0, error_payload(ident, code));
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The unshare program, when it can give a process an IPC namespace of its own.
std::string unshare_ipc() {
    for (const char* p : {"/usr/bin/unshare", "/bin/unshare"}) {
        if (::access(p, X_OK) != 0) continue;
        const std::string probe = std::string(p) + " --ipc true >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return p;
    }
    return {};
}

class EveryBuild : public ::testing::TestWithParam<const char*> {};

// A daemon set-up whose port P is a multiple of 4 in this file's range; its lease holds
// P + 2 (its client socket) as well and, when asked, P - 4 is held too (for a fake agent,
// or a second daemon there): no other test leases a port that one of these binds.
struct Leased {
    std::unique_ptr<DaemonRun> run;
    PortLease minus4;
    std::unique_ptr<DaemonRun> below;  // a second daemon at P - 4
    DaemonRun& operator*() { return *run; }
    DaemonRun* operator->() { return run.get(); }
    explicit operator bool() const { return run && run->ok(); }
};
enum class Below { Nothing, Lease, Daemon };
Leased lease_daemon(const std::string& program, Below below = Below::Nothing) {
    const int slots = kPorts / 4;
    const int start = static_cast<int>(::getpid() % slots);
    for (int i = 0; i < slots; ++i) {
        const int p = kFirstPort + 4 * ((start + i) % slots);
        if (below != Below::Nothing && p - 4 < kFirstPort) continue;
        Leased l;
        if (below == Below::Lease) {
            l.minus4 = lease_port(p - 4, 1, 0);
            if (!l.minus4) continue;
        } else if (below == Below::Daemon) {
            l.below = std::make_unique<DaemonRun>(program, p - 4, 1);
            if (!l.below->ok()) continue;
        }
        l.run = std::make_unique<DaemonRun>(program, p, 1);
        if (!l.run->ok()) continue;
        return l;
    }
    return {};
}

}  // namespace

// Three units that nothing polls (link kind 2): identification, status, data and browse
// replies carry their records; refusals carry the request type and their code.
TEST_P(EveryBuild, RequestsAndRefusalsByteForByte) {
    Leased l = lease_daemon(GetParam());
    ASSERT_TRUE(l);
    DaemonRun& d = *l;
    const std::string units = ups(0, "alpha", 2, "Type=TORVA-2-UPSSIM\nIPAddress=10.9.8.7\nDevice=5\n") +
                              ups(3, "ABCDEFGHIJKLMNOPQRST", 2, "Type=QUELM-2-UPSSIM\nIPAddress=10.9.8.6\n") +
                              ups(7, "gamma", 2, "Type=TORVA-2-UPSSIM\n");
    ASSERT_TRUE(start_daemon(d, config(d.port(), 1, 5, "", units))) << d.output();
    Client c(static_cast<std::uint16_t>(d.port()));
    ASSERT_TRUE(c.ok());

    auto id = c.ask(request(kGetIdentif, 1, 0, version_text()));
    ASSERT_TRUE(id) << d.output();
    ASSERT_EQ(id->size(), kIdentLen);
    EXPECT_EQ(Bytes(id->begin(), id->begin() + 16), (Bytes{1, 0, 1, 0, 0, 0, 1, 0, 127, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(text(*id, off::IdName, 20), "alpha");
    EXPECT_EQ(text(*id, off::IdHost, 20), "10.9.8.7");
    EXPECT_EQ(rd16(*id, off::IdRemoteDev), 5u);
    EXPECT_EQ((*id)[off::IdFamily], 14);
    EXPECT_EQ((*id)[off::IdLinkKind], 2);
    EXPECT_EQ(rd16(*id, off::IdTts), 0xFFFFu);
    EXPECT_EQ(text(*id, off::IdModel, 20), "TORVA-2-UPSSIM");

    auto id4 = c.ask(request(kGetIdentif, 4));
    ASSERT_TRUE(id4);
    EXPECT_EQ(std::string(id4->begin() + off::IdName, id4->begin() + off::IdName + 20), "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ((*id4)[off::IdFamily], 21);

    auto st = c.ask(request(kGetStatus, 4));
    ASSERT_TRUE(st);
    ASSERT_EQ(st->size(), kStatusLen);
    EXPECT_EQ(rd16(*st, off::Size), 79u);
    auto s = d.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ((*st)[off::StComm], s->u8(at(3, rec::CommStatus)));
    EXPECT_EQ(text(*st, off::StCommText, 30), s->text(at(3, rec::CommText), 30));

    auto data = c.ask(request(kGetDevData, 8, 0, version_text()));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), kDevDataLen);
    EXPECT_EQ(Bytes(data->begin(), data->begin() + 16), (Bytes{4, 0, 8, 0, 0, 0, 1, 0, 0xA4, 2, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(Bytes(data->begin() + 16, data->end()), segment_bytes(*s, at(7, 0), 676));

    struct Refusal {
        Bytes req;
        Bytes expect;
    } refusals[] = {
        {request(kGetDevData, 0, 0, version_text()), error_reply(0, 4, 1)},
        {request(kGetDevData, 17, 0, version_text()), error_reply(17, 4, 1)},
        {request(kGetStatus, 2), error_reply(2, 3, 2)},
        {request(kGetIdentif, 16), error_reply(16, 1, 2)},
        {request(2, 1), error_reply(1, 2, 99)},
        {request(17, 1), error_reply(1, 17, 99)},
    };
    for (const Refusal& r : refusals) {
        auto got = c.ask(r.req);
        ASSERT_TRUE(got) << rd16(r.req, 0) << "/" << rd16(r.req, 2);
        EXPECT_EQ(*got, r.expect) << rd16(r.req, 0) << "/" << rd16(r.req, 2);
    }

    // No reply: the broadcast form, a UPS-off request, a reply, an empty datagram.
    for (const Bytes& b : {request(kGetStatus, kDevNone), request(kSetUpsShutdown, 1, 0, ups_off_payload(60, 0xFFFF)),
                           reply(kGetStatus, 1, 0, Bytes(79, 0)), Bytes{}})
        EXPECT_FALSE(c.ask(b, 300ms)) << b.size();
    // ... and the socket is not wedged by the empty one.
    EXPECT_TRUE(c.ask(request(kGetStatus, 1)));

    ASSERT_TRUE(c.send(request(kGetBrowseData, kDevNone)));
    auto browse = c.collect(2s, 300ms);
    ASSERT_EQ(browse.size(), 3u);
    const unsigned devices[] = {1, 4, 8};
    const char* names[] = {"alpha", "ABCDEFGHIJKLMNOPQRST", "gamma"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(browse[i].size(), kBrowseLen);
        EXPECT_EQ(rd16(browse[i], off::Ident), kGetBrowseData);
        EXPECT_EQ(rd16(browse[i], off::Dev), kDevNone);
        EXPECT_EQ(rd16(browse[i], off::Size), 248u);
        EXPECT_EQ(rd16(browse[i], off::BrDevice), devices[i]);
        EXPECT_EQ(text(browse[i], off::BrName, 20), names[i]);
    }

    // Answered as it arrives.
    std::vector<double> rtt;
    for (int i = 0; i < 300; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.ask(request(kGetStatus, 1)));
        rtt.push_back(ms_between(t0, std::chrono::steady_clock::now()));
    }
    std::sort(rtt.begin(), rtt.end());
    EXPECT_LT(rtt[rtt.size() / 2], 2.0) << "median GET_STATUS round trip, ms";

    EXPECT_EQ(d.proc().stop(5s), 90);
}

INSTANTIATE_TEST_SUITE_P(Builds, EveryBuild, ::testing::Values("trelvane", "trelone"));

// A daemon with one unit that asks for `word` on every request.
static bool start_protected(DaemonRun& d, std::uint16_t word) {
    return start_daemon(d, config(d.port(), 1, 5, "PasswordProtection=" + std::to_string(word) + "\n",
                                  ups(0, "alpha", 2, "Type=TORVA-2-UPSSIM\n")));
}

TEST(AgentProtocol, ProtectedAgentRefusesAWrongWord) {
    Leased l = lease_daemon("trelvane");
    ASSERT_TRUE(l);
    DaemonRun& d = *l;
    const std::uint16_t word = password_word("secret");
    ASSERT_TRUE(start_protected(d, word)) << d.output();
    Client c(static_cast<std::uint16_t>(d.port()));
    auto good = c.ask(request(kGetStatus, 1, word));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->size(), kStatusLen);
    EXPECT_EQ(rd16(*good, off::Password), word);
    for (std::uint16_t bad : {std::uint16_t(0), std::uint16_t(word + 1)}) {
        auto refused = c.ask(request(kGetStatus, 1, bad));
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, error_reply(1, kGetStatus, 4));
    }
    // A refused UPS request does nothing but the refusal.
    auto off_refused = c.ask(request(kSetUpsShutdown, 1, 1, ups_off_payload(60, 0xFFFF)));
    ASSERT_TRUE(off_refused);
    EXPECT_EQ(*off_refused, error_reply(1, kSetUpsShutdown, 4));
    ASSERT_TRUE(c.send(request(kGetBrowseData, kDevNone, word)));
    auto browse = c.collect(2s, 300ms);
    ASSERT_EQ(browse.size(), 1u);
    EXPECT_EQ(rd16(browse[0], off::Password), 0u);
}

// A local user trying words from a few hundred loopback addresses in turn (all of 127/8
// is his, the viewer's own 127.0.0.1 too), the right word among them, beside a viewer
// that has shown the word: no guess is ever answered with anything but a refusal or
// silence, and the viewer's every request is answered throughout.
TEST(AgentProtocol, RotatingAddressAttackFindsNoWordAndATrustedClientIsServed) {
    Leased l = lease_daemon("trelvane");
    ASSERT_TRUE(l);
    DaemonRun& d = *l;
    const std::uint16_t word = password_word("secret");
    ASSERT_TRUE(start_protected(d, word)) << d.output();
    Client viewer(static_cast<std::uint16_t>(d.port()));
    ASSERT_TRUE(viewer.ask(request(kGetStatus, 1, word)));

    constexpr int kAddresses = 300;
    std::vector<int> socks;
    for (int i = 0; i < kAddresses; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // A few from the viewer's own address (other ports), the rest from 127.1.x.y.
        a.sin_addr.s_addr = i < 10 ? htonl(INADDR_LOOPBACK)
                                   : htonl(0x7F010000u | static_cast<std::uint32_t>((i / 200) << 8) |
                                           static_cast<std::uint32_t>(i % 200 + 1));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        socks.push_back(fd);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(d.port()));
    int found = 0, refusals = 0, viewer_asked = 0, viewer_served = 0;
    auto drain = [&] {
        for (const int fd : socks) {
            std::uint8_t buf[1500];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
                if (n >= 2 && (buf[0] | buf[1] << 8) == kErrorReply) ++refusals;
                else ++found;
            }
        }
    };
    // 3000 words around the right one, one a millisecond, each from the next address.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i) {
        const Bytes req = request(kGetStatus, 1, static_cast<std::uint16_t>(word - 1500 + i));
        (void)::sendto(socks[static_cast<std::size_t>(i % kAddresses)], req.data(), req.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (i % 200 == 199) {
            ++viewer_asked;
            auto r = viewer.ask(request(kGetStatus, 1, word), 1s);
            viewer_served += r && r->size() == kStatusLen;
            drain();
        }
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(i + 1));
    }
    std::this_thread::sleep_for(300ms);
    drain();
    for (const int fd : socks) ::close(fd);
    EXPECT_EQ(found, 0) << "a guess was served: the word is found";
    EXPECT_LE(refusals, 25) << "wrong words over all addresses are limited together";
    EXPECT_EQ(viewer_served, viewer_asked) << "the client that showed the word must stay served";
}

// A raw request answered from the simulated unit on the daemon's serial line.
TEST_P(EveryBuild, RawRequestAnsweredByTheSerialUnit) {
    Upssim sim;
    Leased l = lease_daemon(GetParam());
    ASSERT_TRUE(l);
    DaemonRun& d = *l;
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    const std::string unit =
        "[Serial_00]\nCheckRate=1\n" + ups(0, "serial", 0, "Type=TORVA-2-UPSSIM\nPort=" + sim.pty() + "\nAddress=0\n");
    ASSERT_TRUE(start_daemon(d, config(d.port(), 1, 5, "", unit))) << d.output();
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = d.segment();
            return s && s->u8(at(0, seg::kDevDataValid)) == 1 && s->u8(at(0, seg::kDevCommStatus)) == 0;
        },
        15s, 50ms))
        << d.output();
    Client c(static_cast<std::uint16_t>(d.port()));
    // TORVA command 11 to address 0: B0 03 00 00, 8-bit sum B3; the unit acknowledges 06.
    const Bytes frame{0xB0, 0x03, 0x00, 0x00, 0xB3};
    auto rep = c.ask(request(kSetRq, 1, 0, rq_payload(0, 14, 3002, frame)), 20s);
    ASSERT_TRUE(rep) << d.output();
    ASSERT_EQ(rep->size(), kRqReplyLen);
    EXPECT_EQ(Bytes(rep->begin(), rep->begin() + 16), (Bytes{5, 0, 1, 0, 0, 0, 1, 0, 0x11, 1, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ((*rep)[off::RqStatus], 0);
    EXPECT_EQ(rd16(*rep, off::RqAnswerLen), 2u);
    EXPECT_EQ((*rep)[off::RqAnswer + 1], 0x06);
    auto records = sim.command("records");
    ASSERT_TRUE(records);
    EXPECT_NE(records->find("command unit=0 family=torva code=11"), std::string::npos) << *records;

    // A unit byte or family the daemon does not know: refused before the mailbox.
    auto bad = c.ask(request(kSetRq, 1, 0, rq_payload(16, 14, 3002, frame)));
    ASSERT_TRUE(bad);
    EXPECT_EQ(*bad, error_reply(1, kSetRq, 1));
    EXPECT_EQ(d.proc().stop(5s), 90);
}

// A UPS off with restart for a TORVA unit reaches the line as its two frames back to
// back (restart time, then UPS off), with CheckRate 0 and a second unit polled on the same
// line, as the simulator's frame log shows; both units are polled on afterwards.
TEST_P(EveryBuild, UpsOffWithRestartReachesTheLineAsOnePair) {
    Upssim sim;
    Leased l = lease_daemon(GetParam());
    ASSERT_TRUE(l);
    DaemonRun& d = *l;
    const std::string log = d.dir().path() + "frames.log";
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva", "--unit", "1:torva:addr=1", "--log", log}));
    const std::string units = "[Serial_00]\nCheckRate=0\n" +
                              ups(0, "first", 0, "Type=TORVA-2-UPSSIM\nPort=" + sim.pty() + "\nAddress=0\n") +
                              ups(1, "second", 0, "Type=TORVA-2-UPSSIM\nPort=" + sim.pty() + "\nAddress=1\n");
    ASSERT_TRUE(start_daemon(d, config(d.port(), 1, 5, "", units))) << d.output();
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = d.segment();
            return s && s->u8(at(0, seg::kDevDataValid)) == 1 && s->u8(at(1, seg::kDevDataValid)) == 1;
        },
        15s, 50ms))
        << d.output();
    Client c(static_cast<std::uint16_t>(d.port()));
    ASSERT_TRUE(c.send(request(kSetUpsShutdown, 1, 0, ups_off_payload(120, 10))));
    ASSERT_TRUE(wait_until(
        [&] {
            auto r = sim.command("records");
            return r && r->find("upsoff unit=0 family=torva delay=120 restart=10") != std::string::npos;
        },
        20s, 100ms))
        << d.output();
    // Polls of the second unit after the pair.
    auto polls_of_1 = [&] {
        auto r = sim.command("status 1");
        const std::string key = " polls=";
        const auto k = r ? r->find("counters" ) : std::string::npos;
        const auto p = k == std::string::npos ? k : r->find(key, k);
        return p == std::string::npos ? -1L : std::atol(r->c_str() + p + key.size());
    };
    const long after_pair = polls_of_1();
    ASSERT_TRUE(wait_until([&] { return polls_of_1() >= after_pair + 3; }, 10s, 100ms));

    // Every request the line carried, in order ("B0 02 0A 00 BC" ...).
    std::vector<std::string> rx;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto bar = line.find(" | ");
        if (line.size() > 27 && bar != std::string::npos && line.compare(24, 3, "RX ") == 0)
            rx.push_back(line.substr(27, bar - 27));
    }
    const auto restart = std::find(rx.begin(), rx.end(), "B0 02 0A 00 BC");
    ASSERT_NE(restart, rx.end());
    ASSERT_NE(restart + 1, rx.end());
    EXPECT_EQ(*(restart + 1), "B0 01 78 00 29") << "a request went out between the restart time and the UPS off";
    EXPECT_EQ(d.proc().stop(5s), 90);
}

// UPS requests and a raw request for a unit behind another agent go on to that agent
// (link kind 5: Port - 4); the raw request's answer comes back to the requester.
TEST(AgentProtocol, RequestsForAUnitBehindAnotherAgentAreSentOn) {
    Leased d = lease_daemon("trelvane", Below::Lease);
    ASSERT_TRUE(d);
    auto agent = std::make_unique<FakeAgent>(static_cast<std::uint16_t>(d.minus4.port()));
    ASSERT_TRUE(agent->ok());
    const std::uint16_t word = 1234;
    // Answers the polls with valid data, and the raw request with two bytes.
    agent->set_responder([&](const Bytes& req) -> Bytes {
        const unsigned ident = rd16(req, 0), dev = rd16(req, 2);
        if (ident == kGetDevData) {
            Bytes dd(676, 0);
            dd[rec::DdCommStatus] = 0;
            dd[rec::DdCommText] = 'O';
            dd[rec::DdCommText + 1] = 'K';
            dd[rec::DdRaw] = 0x5A;
            return reply(kGetDevData, static_cast<std::uint16_t>(dev), word, dd);
        }
        if (ident == kSetRq) return reply(kSetRq, static_cast<std::uint16_t>(dev), word, rq_answer({0x11, 0x06}, 0));
        return {};
    });
    const std::string units = ups(1, "behind", 5,
                                  "Type=TORVA-2-UPSSIM\nIPAddress=127.0.0.1\nDevice=3\nPassword=" +
                                      std::to_string(word) + "\n");
    ASSERT_TRUE(start_daemon(*d, config(d->port(), 1, 1, "", units))) << d->output();
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = d->segment();
            return s && s->u8(at(1, seg::kDevDataValid)) == 1 && s->u8(at(1, rec::DdRaw)) == 0x5A;
        },
        10s, 50ms))
        << d->output();

    Client c(static_cast<std::uint16_t>(d->port()));
    const std::size_t before = agent->received().size();
    ASSERT_TRUE(c.send(request(kSetUpsShutdown, 2, 0, ups_off_payload(120, 5))));
    ASSERT_TRUE(c.send(request(kSetUpsCommand, 2, 0, ups_command_payload(4, 7))));
    auto rep = c.ask(request(kSetRq, 2, 0, rq_payload(0, 14, 3002, {0xB3, 0x03, 0x00, 0x00, 0xB6})), 20s);
    ASSERT_TRUE(rep) << d->output();
    ASSERT_EQ(rep->size(), kRqReplyLen);
    EXPECT_EQ((*rep)[off::RqStatus], 0);
    EXPECT_EQ(rd16(*rep, off::RqAnswerLen), 2u);
    EXPECT_EQ((*rep)[off::RqAnswer], 0x11);
    EXPECT_EQ((*rep)[off::RqAnswer + 1], 0x06);

    std::vector<Bytes> sent;
    for (const auto& r : agent->received())
        if (rd16(r.bytes, 0) != kGetDevData) sent.push_back(r.bytes);
    ASSERT_EQ(sent.size(), 3u) << "received before: " << before;
    EXPECT_EQ(sent[0], request(kSetUpsShutdown, 3, word, ups_off_payload(120, 5)));
    EXPECT_EQ(sent[1], request(kSetUpsCommand, 3, word, ups_command_payload(4, 7)));
    ASSERT_EQ(sent[2].size(), kRqRequestLen);
    EXPECT_EQ(rd16(sent[2], 0), kSetRq);
    EXPECT_EQ(rd16(sent[2], 2), 3u);
    EXPECT_EQ(rd16(sent[2], off::Password), word);
    EXPECT_EQ(sent[2][16 + 1], 1) << "the relaying daemon's own slot";
    EXPECT_EQ(sent[2][16 + 2], 14);
    EXPECT_EQ(rd16(sent[2], 16 + 3), 3002u);
    EXPECT_EQ(Bytes(sent[2].begin() + 16 + 7, sent[2].begin() + 16 + 12), (Bytes{0xB3, 0x03, 0x00, 0x00, 0xB6}));
    EXPECT_EQ(rd16(sent[2], 16 + 277), 5u);

    // A reply from anywhere else is not taken: it cannot put the unit on battery.
    Client spoofer(static_cast<std::uint16_t>(d->port() + 2));
    Bytes dd(676, 0);
    dd[rec::DdFlag] = 0x18;
    dd[rec::DdRaw] = 0x66;
    for (int i = 0; i < 5; ++i) {
        spoofer.send(reply(kGetDevData, 3, 0, dd));
        std::this_thread::sleep_for(200ms);
    }
    auto s = d->segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->u8(at(1, rec::DdRaw)), 0x5A);
    EXPECT_EQ(d->proc().stop(5s), 90);
}

// [Network] Server 0 answers nobody; a silent agent is asked every CheckRate seconds and
// its unit is marked lost at the fifth miss, about 24 s after the first request.
TEST(AgentProtocol, SilentAgentCadenceAndMissTimeline) {
    Leased l = lease_daemon("trelvane");
    ASSERT_TRUE(l);
    DaemonRun& d = *l;
    FakeAgent agent(static_cast<std::uint16_t>(d.port()));
    ASSERT_TRUE(agent.ok());
    const std::string unit = ups(0, "remote", 3, "Type=TORVA-2-UPSSIM\nIPAddress=127.0.0.1\nDevice=2\nPassword=321\n");
    ASSERT_TRUE(start_daemon(d, config(d.port(), 0, 1, "", unit))) << d.output();
    ASSERT_TRUE(agent.wait_count(1, 10s)) << d.output();
    const auto first = agent.received()[0];
    EXPECT_EQ(first.bytes, request(kGetDevData, 2, 321, version_text()));
    EXPECT_EQ(static_cast<int>(first.from_port), d.port() + 2);

    // Nobody is answered: not on Port (no server socket), not on Port + 2.
    Client c(static_cast<std::uint16_t>(d.port() + 2));
    EXPECT_FALSE(c.ask(request(kGetStatus, 1), 500ms));

    std::chrono::steady_clock::time_point lost_at{};
    bool counted_one = false;
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = d.segment();
            if (!s) return false;
            if (s->u8(at(0, rec::ErrorCount)) >= 1) counted_one = true;
            if (s->u8(at(0, rec::CommStatus)) == 254) {
                lost_at = std::chrono::steady_clock::now();
                return true;
            }
            return false;
        },
        40s, 100ms))
        << d.output();
    const double lost_after = ms_between(first.at, lost_at) / 1000.0;
    EXPECT_TRUE(counted_one);
    EXPECT_GE(lost_after, 20.0);
    EXPECT_LE(lost_after, 30.0);
    auto s = d.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text(at(0, rec::CommText), 30), "! Timeout !");
    EXPECT_EQ(s->text(at(0, rec::LinkMessage), 30), "TCPIP timeout !");
    EXPECT_EQ(s->u8(at(0, rec::DdCommStatus)), 254);
    EXPECT_EQ(s->u8(at(0, rec::ErrorCount)), 4);
    EXPECT_TRUE(s->u16(at(0, seg::kDevStatusWord)) & 0x8000);

    // Requests kept going out about once a second all along, on whole seconds of the
    // network thread's clock: never two in one second (by the kernel's arrival stamps, so
    // a late wake of our receiver is not counted). A wake of the daemon made late by a
    // loaded machine may move one request toward the next, so the gaps are judged by
    // their median and their longest, not by their shortest.
    const auto got = agent.received();
    ASSERT_GE(got.size(), 15u);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < got.size(); ++i) {
        gaps.push_back(ms_between(got[i - 1].at, got[i].at));
        EXPECT_NE(std::chrono::floor<std::chrono::seconds>(got[i - 1].wall),
                  std::chrono::floor<std::chrono::seconds>(got[i].wall))
            << "two requests in one second, at " << i;
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GT(gaps[gaps.size() / 2], 800.0);
    EXPECT_LT(gaps[gaps.size() / 2], 1300.0);
    EXPECT_LT(gaps.back(), 3000.0);
    EXPECT_EQ(d.proc().stop(5s), 90);
}

// Two daemons on one host: A polls B's serial unit as a unit behind another agent; B is
// password-protected, and A's second unit with a wrong word is refused. With an IPC
// namespace of its own B can use A's port (link kind 3); without, B sits at Port - 4
// (link kind 5, the same protocol).
TEST(AgentProtocol, TwoDaemonsOneProtectedPollsTheOther) {
    const std::string unshare = unshare_ipc();
    const bool own_ipc = !unshare.empty();
    Upssim sim;
    Leased l = lease_daemon("trelvane", own_ipc ? Below::Nothing : Below::Daemon);
    ASSERT_TRUE(l);
    DaemonRun& a = *l;
    // B's directory: with a namespace of its own B uses A's port, else it sits at Port - 4.
    Leased other;
    DaemonRun* b_lease = l.below.get();
    int b_port = a.port() - 4;
    if (own_ipc) {
        other = lease_daemon("trelvane");
        ASSERT_TRUE(other);
        b_lease = other.run.get();
        b_port = a.port();
    }
    const int kind = own_ipc ? 3 : 5;
    ASSERT_TRUE(sim.start(b_lease->dir().path(), {"--unit", "0:torva"}));
    const std::uint16_t word = password_word("secret");

    // B: the agent with the serial unit.
    b_lease->dir().write_kovmar(config(b_port, 1, 5, "PasswordProtection=" + std::to_string(word) + "\n",
                                       "[Serial_00]\nCheckRate=1\n" +
                                           ups(0, "serial", 0, "Type=TORVA-2-UPSSIM\nPort=" + sim.pty() + "\n")));
    b_lease->dir().write_lang(texts_lang());
    Process b;
    StartOptions opt;
    opt.cwd = b_lease->dir().path();
    opt.stdout_path = b_lease->dir().file("stdout.txt");
    std::vector<std::string> argv{b_lease->exe()};
    if (own_ipc) argv.insert(argv.begin(), {unshare, "--ipc"});
    ASSERT_TRUE(b.start(argv, opt));
    Client probe(static_cast<std::uint16_t>(b_port));
    ASSERT_TRUE(wait_until([&] { return probe.ask(request(kGetStatus, 1, word), 200ms).has_value(); }, 10s))
        << b_lease->output();

    // A: two units at B's device 1, the right word and a wrong one.
    const std::string keys = "Type=TORVA-2-UPSSIM\nIPAddress=localhost\nDevice=1\nPassword=";
    ASSERT_TRUE(start_daemon(a, config(a.port(), 0, 1, "",
                                       ups(0, "via-b", kind, keys + std::to_string(word) + "\n") +
                                           ups(1, "wrong-word", kind, keys + std::to_string(word + 1) + "\n"))))
        << a.output();

    ASSERT_TRUE(wait_until(
        [&] {
            auto s = a.segment();
            return s && s->u8(at(0, seg::kDevDataValid)) == 1 && s->u8(at(0, rec::CommStatus)) == 0 &&
                   s->u8(at(0, rec::DdRaw)) == 0xC0;  // B's raw TORVA answer, copied
        },
        20s, 100ms))
        << a.output() << b_lease->output();
    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    EXPECT_TRUE(wait_until(
        [&] {
            auto s = a.segment();
            return s && (s->u16(at(0, seg::kDevStatusWord)) & 0x0004);
        },
        20s, 100ms))
        << "A sees B's unit on battery";

    EXPECT_TRUE(wait_until(
        [&] {
            auto s = a.segment();
            return s && s->u8(at(1, rec::CommStatus)) == 251 && s->u8(at(1, rec::ErrorCount)) == 255 &&
                   s->text(at(1, rec::CommText), 30) == kWrongPasswordText;
        },
        15s, 100ms))
        << "the wrong word is refused and shown";
    auto s = a.segment();
    ASSERT_TRUE(s);
    EXPECT_NE(s->u8(at(1, seg::kDevDataValid)), 1);

    EXPECT_EQ(a.proc().stop(5s), 90);
    EXPECT_EQ(b.stop(5s), 90);
}
