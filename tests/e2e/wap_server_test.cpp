// The WAP server of the real daemon over loopback: kannel's fakewap (an independent WAP
// phone) fetches a simulated unit's pages connection-oriented and connectionless, and the
// decks it saves are decoded by kannel's decompile; a client of our own covers sessions,
// the Ack before the Result, Abort, every page and the last port, and malformed datagrams
// that must leave the server answering. trelone has no WAP server. Ports 31000..31799:
// each daemon P (a multiple of 16) has its WAP ports on P + 4 .. P + 11.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/udp_client.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"
#include "tests/e2e/harness/wap_client.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 31000;
constexpr int kBlocks = 50;

std::unique_ptr<DaemonRun> lease_daemon(const std::string& program) {
    const int start = static_cast<int>(::getpid() % kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
        auto d = std::make_unique<DaemonRun>(program, kFirstPort + 16 * ((start + i) % kBlocks), 1);
        if (d->ok()) return d;
    }
    return nullptr;
}
int wap_port(const DaemonRun& d) { return d.port() + 4; }

std::string text_of(int n) { return lang_entry(project_lang(), "Trelvane", n); }

// One TORVA unit on the simulator, WAP on P + 4.
bool start_with_unit(DaemonRun& d, Upssim& sim, const std::string& units_extra = {}) {
    if (!sim.start(d.dir().path(), {"--unit", "0:torva"})) return false;
    const std::string extra = "[Serial_00]\nCheckRate=1\n[UPS_00]\nName=ups-a\nType=TORVA-2-3000\nSerial=SN-0042\n"
                              "Connection=0\nPort=" +
                              sim.pty() + "\nAddress=0\n" + units_extra + "[WapConfig]\nAllowed=1\nPort=" +
                              std::to_string(wap_port(d)) + "\n";
    d.dir().write_kovmar(basic_kovmar(d.port(), true, extra));
    d.dir().write_lang(project_lang());
    return d.start() && wait_unit_answers(d, 20s);
}

// fakewap against the daemon: its log, and the deck it saved ("" when none).
struct FakewapRun {
    std::string log;
    wap::Bytes deck;
};
FakewapRun fakewap(const DaemonRun& d, int mode, int port, const std::string& url) {
    const std::string out = d.dir().file("fw.wmlc"), log = d.dir().file("fw.log");
    d.dir().remove("fw.wmlc");
    Process p;
    p.start({wap::kFakewap, "-g", "127.0.0.1", "-p", std::to_string(port), "-M", std::to_string(mode), "-m", "1", "-w",
             out, url},
            StartOptions{d.dir().path(), log, log});
    if (!p.wait(15s)) p.stop(1s);
    FakewapRun r;
    r.log = read_file(log);
    const std::string body = read_file(out);
    r.deck.assign(body.begin(), body.end());
    return r;
}

using Lines = std::vector<std::string>;
bool has(const Lines& l, const std::string& s) { return std::find(l.begin(), l.end(), s) != l.end(); }
std::string joined(const Lines& l) {
    std::string s;
    for (const auto& x : l) s += x + "\n";
    return s;
}

// The WSP Reply of a Result datagram, decoded.
Lines deck_lines(const DaemonRun& d, const wap::Bytes& wsp) {
    auto reply = wap::parse_reply(wsp);
    if (!reply) return {};
    auto xml = wap::decompile(reply->body, d.dir().path());
    return xml ? wap::lines_of(*xml) : Lines{};
}

std::string rec_text(const Segment& s, std::size_t off, std::size_t n) { return s.text(seg::record_offset(0) + off, n); }
unsigned rec_u16(const Segment& s, std::size_t off) { return s.u16(seg::record_offset(0) + off); }

// Unit 0 of the simulator switched to battery, and the daemon seeing it.
bool on_battery(const DaemonRun& d, Upssim& sim) {
    return sim.command_ok("set 0 battery 1") && wait_until(
                                                    [&] {
                                                        auto s = d.segment();
                                                        return s && (rec_u16(*s, seg::kDevStatusWord) & 0x0004) != 0;
                                                    },
                                                    15s);
}

class ThreadedBuild : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(ThreadedBuild, FakewapFetchesTheUnitPagesInBothModes) {
    if (!wap::tools_present()) GTEST_SKIP() << "kannel-extras is not installed";
    auto d = lease_daemon(GetParam());
    ASSERT_TRUE(d);
    Upssim sim;
    ASSERT_TRUE(start_with_unit(*d, sim)) << d->output();
    ASSERT_TRUE(on_battery(*d, sim));

    // Connection-oriented on P + 5: the overview.
    FakewapRun co = fakewap(*d, 1, wap_port(*d) + 1, "http://127.0.0.1/wapups?ups00");
    EXPECT_NE(co.log.find("Received WSP Reply with status code 200"), std::string::npos) << co.log;
    auto xml = wap::decompile(co.deck, d->dir().path());
    ASSERT_TRUE(xml) << co.log;
    Lines l = wap::lines_of(*xml);
    auto s = d->segment();
    ASSERT_TRUE(s);
    const std::string message = rec_text(*s, 845, 30);
    char status[96];
    std::snprintf(status, sizeof status, "%s: [%X] %s", text_of(117).c_str(), rec_u16(*s, seg::kDevStatusWord),
                  message.c_str());
    EXPECT_TRUE(has(l, "<card id=\"1\" title=\"01 ups-a\">")) << joined(l);
    EXPECT_TRUE(has(l, text_of(132) + ": ups-a")) << joined(l);
    EXPECT_TRUE(has(l, status)) << status << "\n" << joined(l);
    EXPECT_TRUE(has(l, "SN: SN-0042"));
    EXPECT_TRUE(has(l, "PRTK: TORVA-2-3000"));

    // Connectionless on P + 4: the measurements, with the simulator's values.
    FakewapRun cl = fakewap(*d, 0, wap_port(*d), "http://127.0.0.1/wapups?ups02");
    EXPECT_NE(cl.log.find("Received WSP Reply with status code 200"), std::string::npos) << cl.log;
    xml = wap::decompile(cl.deck, d->dir().path());
    ASSERT_TRUE(xml) << cl.log;
    l = wap::lines_of(*xml);
    s = d->segment();
    ASSERT_TRUE(s);
    char vin[32], fout[32];
    std::snprintf(vin, sizeof vin, "Vin1: %u V", rec_u16(*s, 250));
    std::snprintf(fout, sizeof fout, "Fout: %.1f Hz", rec_u16(*s, 288) / 10.0);
    EXPECT_TRUE(has(l, vin)) << vin << "\n" << joined(l);
    EXPECT_TRUE(has(l, fout)) << fout;
    EXPECT_TRUE(has(l, "<card id=\"1\" title=\"01 ups-a\">"));
}

TEST_P(ThreadedBuild, OwnClientSessionsPagesAndBadInput) {
    if (!wap::tools_present()) GTEST_SKIP() << "kannel-extras is not installed";
    auto d = lease_daemon(GetParam());
    ASSERT_TRUE(d);
    Upssim sim;
    ASSERT_TRUE(start_with_unit(*d, sim, "[UPS_03]\nName=Server\nConnection=2\nIPAddress=10.0.0.9\nDevice=2\n"))
        << d->output();
    UdpClient c;
    ASSERT_TRUE(c.ok());
    const auto wtp = static_cast<std::uint16_t>(wap_port(*d) + 1);
    auto ask = [&](std::uint16_t port, const wap::Bytes& b, std::chrono::milliseconds t = 3s) {
        c.send_to(port, b);
        return c.receive(t);
    };

    auto r = ask(wtp, wap::invoke(1, false, wap::connect()));
    ASSERT_TRUE(r) << d->output();
    EXPECT_EQ(*r, (wap::Bytes{0x16, 0x80, 0x01, 0x02, 0x01, 0x00, 0x00}));
    r = ask(wtp, wap::invoke(2, false, wap::connect()));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (wap::Bytes{0x16, 0x80, 0x02, 0x02, 0x02, 0x00, 0x00}));

    // U/P: the Ack comes first, then the Result of the same TID.
    c.send_to(wtp, wap::invoke(0x0105, true, wap::get("http://127.0.0.1/wapups")));
    auto a = c.receive(3s);
    auto res = c.receive(3s);
    ASSERT_TRUE(a && res);
    EXPECT_EQ(*a, (wap::Bytes{0x1C, 0x81, 0x05}));
    ASSERT_GT(res->size(), 3u);
    EXPECT_EQ(wap::Bytes(res->begin(), res->begin() + 3), (wap::Bytes{0x16, 0x81, 0x05}));
    Lines home = deck_lines(*d, wap::Bytes(res->begin() + 3, res->end()));
    EXPECT_TRUE(has(home, "01- ups-a")) << joined(home);
    EXPECT_TRUE(has(home, "04- Server"));
    EXPECT_TRUE(has(home, "<a href=\"wapups?ups30\">"));

    // Every page of unit 3 (and the page digit out of range shows page 0), unit 0 on battery.
    ASSERT_TRUE(on_battery(*d, sim));
    const struct {
        const char* uri;
        std::string line;
    } pages[] = {
        {"wapups?ups30?x=77", text_of(122) + ": [2] S,10.0.0.9,2"},
        {"wapups?ups31", "<a href=\"wapups?ups30\">"},
        {"wapups?ups32", "Vin: 0 V"},
        {"wapups?ups33", text_of(124) + ": 0"},  // nothing polls a unit of link kind 2
        {"wapups?ups03", text_of(124) + ": 1"},  // on battery
        {"wapups?ups39", "SN:"},
        {"wapups?info", "<card id=\"info\" title=\"KOVMAR system info\">"},
        {"wapups?ups90", "Ignored request wapups?ups90"},
    };
    std::uint16_t tid = 10;
    for (const auto& p : pages) {
        r = ask(wtp, wap::invoke(tid, false, wap::get(p.uri)));
        ASSERT_TRUE(r) << p.uri;
        EXPECT_EQ((*r)[2], tid & 0xFF);
        const Lines l = deck_lines(*d, wap::Bytes(r->begin() + 3, r->end()));
        EXPECT_TRUE(has(l, p.line)) << p.uri << ": " << p.line << "\n" << joined(l);
        ++tid;
    }

    // Ack, Abort, Nak and Disconnect get nothing; nor do malformed datagrams.
    wap::Bytes endless = {0x0A, 0x00, 0x05, 0x02, 0x40};
    endless.insert(endless.end(), 60, 0xFF);
    wap::Bytes long_uri = {0x0A, 0x00, 0x05, 0x02, 0x40, 0xA7, 0x10, 'w'};
    for (const wap::Bytes& b : {wap::ack(3), wap::abort_pdu(3), wap::nak(3, {1}), wap::invoke(3, false, wap::disconnect(1)),
                                endless, long_uri, wap::Bytes{0x8A, 0x00, 0x05, 0x02, 0x0C, 0xFF, 0x40},
                                wap::Bytes{0x0A, 0x00}, wap::Bytes(1400, 0x8A)})
        EXPECT_FALSE(ask(wtp, b, 600ms)) << b.size();
    for (const wap::Bytes& b : {wap::cl_get(1, "wapups", {'A', 'c', 'c'}), wap::Bytes{0x01}})
        EXPECT_FALSE(ask(static_cast<std::uint16_t>(wap_port(*d)), b, 600ms));

    // ... and the server still answers, on the first and on the last connectionless port.
    for (int port : {wap_port(*d), wap_port(*d) + 7}) {
        r = ask(static_cast<std::uint16_t>(port), wap::cl_get(0x85, "wapups"));
        ASSERT_TRUE(r) << port;
        EXPECT_EQ(wap::Bytes(r->begin(), r->begin() + 3), (wap::Bytes{0x85, 0x04, 0x20}));
    }
    EXPECT_TRUE(d->proc().running());
}

INSTANTIATE_TEST_SUITE_P(Wap, ThreadedBuild, ::testing::Values("trelvane", "trelnousb"));

TEST(WapSingleThreaded, TreloneServesNoWap) {
    auto d = lease_daemon("trelone");
    ASSERT_TRUE(d);
    Upssim sim;
    ASSERT_TRUE(start_with_unit(*d, sim)) << d->output();
    UdpClient c;
    ASSERT_TRUE(c.ok());
    c.send_to(static_cast<std::uint16_t>(wap_port(*d)), wap::cl_get(1, "wapups"));
    EXPECT_FALSE(c.receive(1500ms));
}

// A flood of Gets on all eight ports for a second and a half: once it ends, a phone that
// asks again every 200 ms (as phones retransmit; the first tries may find the port's queue
// still full) is answered within about a second, since every step takes the backlog off
// the sockets and answers the newest; and nothing of the flood is answered any more.
TEST(WapFlood, APhoneIsAnsweredWithinASecondOfTheFloodsEnd) {
    auto d = lease_daemon("trelvane");
    ASSERT_TRUE(d);
    Upssim sim;
    ASSERT_TRUE(start_with_unit(*d, sim)) << d->output();
    const auto base = static_cast<std::uint16_t>(wap_port(*d));
    UdpClient phone, flood;
    ASSERT_TRUE(phone.ok() && flood.ok());
    // The server answers before the flood.
    phone.send_to(static_cast<std::uint16_t>(base + 1), wap::invoke(1, false, wap::get("wapups")));
    ASSERT_TRUE(phone.receive(3s)) << d->output();

    const wap::Bytes wtp_get = wap::invoke(7, false, wap::get("wapups"));
    const wap::Bytes cl_get = wap::cl_get(7, "wapups");
    const auto flood_end = std::chrono::steady_clock::now() + 1500ms;
    unsigned long sent = 0;
    while (std::chrono::steady_clock::now() < flood_end)
        for (int i = 0; i < 8; ++i) sent += flood.send_to(static_cast<std::uint16_t>(base + i), i == 1 ? wtp_get : cl_get);
    ASSERT_GT(sent, 5000u) << "no flood";

    const auto asked = std::chrono::steady_clock::now();
    std::optional<wap::Bytes> r;
    while (!r && std::chrono::steady_clock::now() - asked < 10s) {
        phone.send_to(static_cast<std::uint16_t>(base + 1), wap::invoke(0x0123, false, wap::get("wapups")));
        r = phone.receive(200ms);
    }
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(r) << "the phone got no answer after the flood";
    EXPECT_EQ(wap::Bytes(r->begin(), r->begin() + 3), (wap::Bytes{0x16, 0x81, 0x23}));
    EXPECT_LT(waited, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    // At most the flood's newest datagrams were answered after its end; nothing comes later.
    while (flood.receive(0ms)) {
    }
    EXPECT_FALSE(flood.receive(2s)) << "the flood's backlog is still being answered";
    EXPECT_TRUE(d->proc().running());
}
