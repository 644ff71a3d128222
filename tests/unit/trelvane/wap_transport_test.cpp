// WAP datagram handling without sockets: what each WTP/WSP datagram gets back, byte for
// byte (Result and Ack headers, TIDs, session identifiers, connectionless replies), what
// gets nothing, and a table of malformed datagrams that must be dropped whole.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ini_record.h"
#include "tests/e2e/harness/udp_client.h"
#include "tests/e2e/harness/wap_client.h"
#include "trelvane/channel_timers.h"
#include "trelvane/wap_transport.h"

namespace {

using wap::Bytes;

// Runs one datagram through the connection-oriented entry point when wtp is set, otherwise the
// connectionless one, and copies each reply out of the local WapOutput. The order of the vector is
// the order of the replies, and an empty vector means nothing was answered.
std::vector<Bytes> handle(bool wtp, const Bytes& in) {
    WapOutput out;
    if (wtp) process_wtpwsp_datagram(in.data(), in.size(), out);
    else process_wsp_datagram(in.data(), in.size(), out);
    std::vector<Bytes> v;
    for (int i = 0; i < out.count; ++i) v.emplace_back(out.out[i].bytes, out.out[i].bytes + out.out[i].len);
    return v;
}
// The count is clamped to the size, so a reply that is too short fails the comparison instead of
// being read past its end.
Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

TEST(WapTransport, InvokeGetIsAnsweredInAResultWithTheResponderTid) {
    // Invoke header first: 0x0A holds PDU type 1 in bits 3 to 6, then TID 0x0005, then transaction
    // class 2. The WSP part is Get (0x40), a URI length of 6 and the URI.
    const Bytes get = {0x0A, 0x00, 0x05, 0x02, 0x40, 0x06, 'w', 'a', 'p', 'u', 'p', 's'};
    auto r = handle(true, get);
    ASSERT_EQ(r.size(), 1u);
    // 0x16 is PDU type 2, Result. The TID returns as 0x8005 because the responder sets the top
    // bit, and the WSP Reply (0x04) follows with status 0x20, which is 200 OK.
    EXPECT_EQ(head(r[0], 6), (Bytes{0x16, 0x80, 0x05, 0x04, 0x20, 0x03}));
    auto reply = wap::parse_reply(Bytes(r[0].begin() + 3, r[0].end()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->content_type, "wmlc");
    EXPECT_LE(r[0].size(), WAP_REPLY_MAX + 3);

    Bytes with_up = get;
    // 0x12 differs from 0x02 only in bit 0x10, the user acknowledgement flag. With it set, an Ack
    // datagram goes out ahead of the same Result.
    with_up[3] = 0x12;
    r = handle(true, with_up);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (Bytes{0x1C, 0x80, 0x05}));
    EXPECT_EQ(head(r[1], 3), (Bytes{0x16, 0x80, 0x05}));

    // A high TID keeps its bits, with bit 15 set.
    r = handle(true, wap::invoke(0x1234, false, wap::get("wapups")));
    ASSERT_EQ(r.size(), 1u);
    // 0x1234 with 0x8000 added is 0x9234.
    EXPECT_EQ(head(r[0], 3), (Bytes{0x16, 0x92, 0x34}));
}

TEST(WapTransport, ConnectDrawsTheNextSessionIdentifier) {
    // The identifier counter is a global, so it is set here to make the expected octets
    // independent of earlier tests.
    serversessionid = 0;
    const Bytes c = wap::invoke(7, false, wap::connect(0x10, {0x02, 0x80, 0x10, 0x01, 0x83}, {}));
    EXPECT_EQ(handle(true, c), (std::vector<Bytes>{{0x16, 0x80, 0x07, 0x02, 0x01, 0x00, 0x00}}));
    // The very same datagram draws identifier 2: a repeated Connect is not matched to the session
    // it opened before.
    EXPECT_EQ(handle(true, c), (std::vector<Bytes>{{0x16, 0x80, 0x07, 0x02, 0x02, 0x00, 0x00}}));
    serversessionid = 127;
    // 128 no longer fits in one uintvar octet and becomes 0x81 0x00, so this reply is one octet
    // longer.
    EXPECT_EQ(handle(true, c), (std::vector<Bytes>{{0x16, 0x80, 0x07, 0x02, 0x81, 0x00, 0x00, 0x00}}));
    // A version the server does not know is still answered.
    EXPECT_EQ(handle(true, wap::invoke(8, false, Bytes{0x01, 0x40})).size(), 1u);
    // Connectionless Connect is not answered.
    EXPECT_TRUE(handle(false, Bytes{0x11, 0x01, 0x10, 0x00, 0x00}).empty());
}

TEST(WapTransport, ConnectionlessGetKeepsTheTidOctet) {
    auto r = handle(false, wap::cl_get(0x85, "wapups?info"));
    ASSERT_EQ(r.size(), 1u);
    // There is no WTP header here, so the first octet is the TID, returned unchanged, with the
    // Reply type straight after it.
    EXPECT_EQ(head(r[0], 3), (Bytes{0x85, 0x04, 0x20}));
    // The request headers are skipped, whatever their kinds.
    const Bytes headers = {0x80 | 0x29, 'x', '-', 'h', 0x00, 'v', 0x00, 0x03, 1, 2, 3, 0x1F, 0x02, 9, 9};
    // The 15 header octets split into items of 1, 4, 2, 4 and 4: a single high octet, two texts
    // with their NULs, a short length with 3 octets, and 0x1F with a separate length octet.
    r = handle(false, wap::cl_get(0x00, "wapups", headers));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head(r[0], 2), (Bytes{0x00, 0x04}));
}

TEST(WapTransport, TpisAreSkippedBeforeTheWspPdu) {
    // A short TPI (2 octets of data) that says another follows, then a long TPI of 5.
    const Bytes tpis = {0x80 | (3 << 3) | 0x02, 0xAA, 0xBB, 0x04 | (1 << 3), 0x05, 1, 2, 3, 4, 5};
    // The first TPI takes 3 octets and the second 7, because its length sits in an octet of its
    // own. Its top bit is clear, so the WSP PDU starts after 10 octets.
    auto r = handle(true, wap::invoke(9, false, wap::get("wapups"), tpis));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head(r[0], 4), (Bytes{0x16, 0x80, 0x09, 0x04}));
}

TEST(WapTransport, WhatIsNotAnswered) {
    const struct {
        const char* what;
        bool wtp;
        Bytes in;
    } cases[] = {
        {"ack", true, wap::ack(5)},
        {"abort", true, wap::abort_pdu(5)},
        {"nak of two", true, wap::nak(5, {1, 2})},
        {"nak of all", true, wap::nak(5, {})},
        {"disconnect", true, wap::invoke(5, false, wap::disconnect(1))},
        {"result from the phone", true, {0x12, 0x00, 0x05, 0x04}},
        {"get with an empty URI", true, wap::invoke(5, true, wap::get(""))},
        {"invoke without a WSP PDU", true, {0x0A, 0x00, 0x05, 0x02}},
        {"connectionless unknown", false, {0x01, 0x60, 0x00}},
        {"connectionless empty URI", false, wap::cl_get(1, "")},
    };
    for (const auto& c : cases) EXPECT_TRUE(handle(c.wtp, c.in).empty()) << c.what;
}

TEST(WapTransport, MalformedDatagramsAreDroppedWhole) {
    // The length field claims 5000 octets, encoded as 0xA7 0x08, while only three follow.
    Bytes long_uri = {0x0A, 0x00, 0x05, 0x02, 0x40};
    wap::uintvar(long_uri, 5000);
    long_uri.insert(long_uri.end(), {'w', 'a', 'p'});
    Bytes endless = {0x0A, 0x00, 0x05, 0x02, 0x40};
    // Every 0xFF has the continuation bit set, so the length runs to the end of the datagram
    // without a final octet.
    endless.insert(endless.end(), 40, 0xFF);
    const struct {
        const char* what;
        bool wtp;
        Bytes in;
    } cases[] = {
        {"empty", true, {}},
        {"empty connectionless", false, {}},
        {"tid only", false, {0x42}},
        {"concatenated", true, {0x00, 0x03, 0x0A, 0x00, 0x05}},
        {"invoke header cut", true, {0x0A, 0x00, 0x05}},
        {"ack header cut", true, {0x18, 0x00}},
        {"nak listing more than it has", true, {0x38, 0x00, 0x05, 0x09, 1}},
        {"reserved pdu type 9", true, {0x4A, 0x00, 0x05, 0x02, 0x40, 0x01, 'w'}},
        {"uintvar that never ends", true, endless},
        {"uintvar of six octets", true, {0x0A, 0x00, 0x05, 0x02, 0x40, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 'w'}},
        {"URI past the datagram", true, long_uri},
        {"URI one past the end", false, {0x01, 0x40, 0x04, 'w', 'a', 'p'}},
        {"header text without NUL", false, wap::cl_get(1, "wapups", {'A', 'c', 'c', 'e', 'p', 't'})},
        {"header length past the end", false, wap::cl_get(1, "wapups", {0x1E, 1, 2})},
        {"header uintvar length past the end", false, wap::cl_get(1, "wapups", {0x1F, 0x85, 0x00, 1})},
        {"TPIs that never end", true, {0x8A, 0x00, 0x05, 0x02, 0x81}},
        {"long TPI of 255", true, {0x8A, 0x00, 0x05, 0x02, 0x0C, 0xFF, 0x40, 0x01, 'w'}},
        {"connect cut after its type", true, {0x0A, 0x00, 0x05, 0x02, 0x01}},
        {"connect capabilities past the end", true, {0x0A, 0x00, 0x05, 0x02, 0x01, 0x10, 0x20, 0x00, 1}},
    };
    // Empty means that not even an Ack is sent for a datagram whose leading part was valid.
    for (const auto& c : cases) EXPECT_TRUE(handle(c.wtp, c.in).empty()) << c.what;
}

TEST(WapTransport, UintvarAndHeaderItemsAreBounded) {
    const struct {
        Bytes in;
        std::size_t used;
        std::uint32_t value;
    } vars[] = {
        {{0x00}, 1, 0},
        {{0x7F}, 1, 127},
        {{0x81, 0x00}, 2, 128},
        {{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 5, 0xFFFFFFFFu},
        {{0x90, 0x80, 0x80, 0x80, 0x00}, 0, 0},  // past 32 bits
        {{0x81}, 0, 0},                          // ends inside
        {{}, 0, 0},
    };
    // A return of 0 marks a rejected number, and the value is compared only when octets were used.
    // Five octets can carry 35 bits, so the first one decides: 0x8F gives 15 * 2^28 and still
    // fits, 0x90 gives 2^32 and does not.
    for (const auto& v : vars) {
        std::uint32_t got = 0;
        EXPECT_EQ(get_uintvar(v.in.data(), v.in.size(), &got), v.used);
        if (v.used) EXPECT_EQ(got, v.value);
    }
    const struct {
        Bytes in;
        std::size_t len;
    } items[] = {
        {{0x81, 0x00}, 1}, {{'a', 'b', 0, 'x'}, 3}, {{'a', 'b'}, 0}, {{0x02, 1, 2, 3}, 3},
        {{0x02, 1}, 0},    {{0x1F, 0x03, 1, 2, 3}, 5}, {{0x1F, 0x80}, 0}, {{}, 0},
    };
    // The length covers the whole first item, including its length octets or closing NUL, and
    // leaves what follows: 0x1F 0x03 plus 3 octets gives 5. Cut and empty input both give 0, so a
    // loop stepping by the result has to stop on 0.
    for (const auto& i : items) EXPECT_EQ(compact_get_variant(i.in.data(), i.in.size()), i.len);
}

TEST(WapTransport, BasePortDefaultsAndStaysInRange) {
    EXPECT_EQ(wap_base_port(0), 9200);
    EXPECT_EQ(wap_base_port(9300), 9300);
    // The WAP worker binds 8 ports from the base: 65528 + 7 is 65535, the last valid port, while
    // 65529 would need 65536 and yields 0.
    EXPECT_EQ(wap_base_port(65528), 65528);
    EXPECT_EQ(wap_base_port(65529), 0);
}

// One server step on real sockets (a block of ports in 42000..42799 that nothing else
// uses): every waiting datagram is taken off all eight sockets and only the newest is
// answered, whatever its port; the next step finds nothing left.
// Bytes the kernel holds for a local UDP port (rx_queue of /proc/net/udp), -1 unknown. A
// datagram on loopback may reach its socket after send() returns when the machine is
// busy, so the step's tests wait for it rather than sleep.
long rx_queue(std::uint16_t port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues;
        if (!(in >> slot >> local >> remote >> state >> queues)) continue;
        const auto colon = local.find(':'), qcolon = queues.find(':');
        if (colon == std::string::npos || qcolon == std::string::npos) continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        return std::stol(queues.substr(qcolon + 1), nullptr, 16);
    }
    return -1;
}

// Waits (up to 5 s) until the port's queue holds at least `bytes`.
void wait_queued(std::uint16_t port, long bytes) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (rx_queue(port) < bytes && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class WapStep : public ::testing::Test {
protected:
    void SetUp() override {
        INI = IniRecord{};
        for (int p = 42000; p < 42800 && !open_; p += 8) {
            INI.WapCfg.Port = static_cast<std::uint16_t>(p);
            open_ = WAP_Open() == 0;
        }
        ASSERT_TRUE(open_) << "no free block of WAP ports";
        base_ = INI.WapCfg.Port;
    }
    void TearDown() override {
        WAP_Close();
        INI = IniRecord{};
    }
    bool open_ = false;
    std::uint16_t base_ = 0;
};

TEST_F(WapStep, TheNewestDatagramOfAllPortsIsAnsweredAndTheRestDropped) {
    e2e::UdpClient a, b, c;
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    // Oldest first: two connectionless Gets on ports + 0 and + 3, then a Connect on + 1.
    ASSERT_TRUE(a.send_to(base_, wap::cl_get(0x81, "wapups")));
    wait_queued(base_, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(b.send_to(static_cast<std::uint16_t>(base_ + 3), wap::cl_get(0x82, "wapups")));
    wait_queued(static_cast<std::uint16_t>(base_ + 3), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(c.send_to(static_cast<std::uint16_t>(base_ + 1), wap::invoke(0x0103, false, wap::connect())));
    wait_queued(static_cast<std::uint16_t>(base_ + 1), 1);
    const std::uint32_t session = serversessionid + 1;
    EXPECT_EQ(WAP_Timer(), 0);
    auto r = c.receive(std::chrono::milliseconds(500));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Bytes{0x16, 0x81, 0x03, 0x02, static_cast<std::uint8_t>(session), 0x00, 0x00}));
    EXPECT_EQ(WAP_Timer(), 0);
    EXPECT_FALSE(a.receive(std::chrono::milliseconds(100))) << "an older datagram was answered";
    EXPECT_FALSE(b.receive(std::chrono::milliseconds(100))) << "an older datagram was answered";

    // A backlog of 200 on one port: one step empties it and answers its last.
    // Each of these datagrams takes the same room in the queue: the first one's tells when
    // all are there.
    const auto port1 = static_cast<std::uint16_t>(base_ + 1);
    ASSERT_TRUE(c.send_to(port1, wap::invoke(1, false, wap::connect())));
    wait_queued(port1, 1);
    const long one = rx_queue(port1);
    ASSERT_GT(one, 0);
    for (std::uint16_t tid = 2; tid <= 200; ++tid) ASSERT_TRUE(c.send_to(port1, wap::invoke(tid, false, wap::connect())));
    wait_queued(port1, 200 * one);
    EXPECT_EQ(WAP_Timer(), 0);
    r = c.receive(std::chrono::milliseconds(500));
    ASSERT_TRUE(r);
    ASSERT_GE(r->size(), 3u);
    EXPECT_EQ((*r)[2], 200);
    EXPECT_EQ(WAP_Timer(), 0);
    EXPECT_FALSE(c.receive(std::chrono::milliseconds(100))) << "the backlog was not taken off the socket";
}

}  // namespace
