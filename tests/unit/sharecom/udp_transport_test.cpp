// UDP transport and network polling over loopback: the two sockets, which datagrams are
// served or taken and which are dropped, the miss timeline and cadence of the polling
// (driven by a table of whole seconds), the relay's answer and UPS requests sent on to a
// fake agent. Remote agents are plain sockets; request and reply bytes are written here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"
#include "sharecom/agent_server.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/udp_transport.h"
#include "sharecom/ups_requests.h"
#include "udp_fixture.h"

using udp_test::Bytes;
using udp_test::Peer;
using udp_test::packet;
using udp_test::rd16;
using udp_test::request;

namespace {

constexpr unsigned kPortFirst = 27104;  // this file's port range
constexpr unsigned kPortSpan = 800;

// A GET_DEVDATA reply payload: status byte, marker at the raw answer's first byte.
Bytes devdata(std::uint8_t status, std::uint8_t marker, const char* text = "OK") {
    // Bytes not set below stay zero, so a short text ends at its first zero.
    // StoredReplyUpdatesTheUnit shows where the parts land: byte 0 in comm_code, byte 1 in
    // decoder_flags, the text at 2 in comm_code_text and the one at 66 in link_message.
    Bytes d(676, 0);
    d[0] = status;
    d[1] = 0x08;  // flag byte: on battery (TORVA)
    std::memcpy(&d[2], text, std::strlen(text));
    std::memcpy(&d[66], "On Line", 7);
    // This byte becomes dd.raw_answer[0], so a test that gives each reply its own marker can tell
    // which reply was stored.
    d[96] = marker;
    return d;
}

// Fixture around process-wide state: INI, the two sockets and ups_rq_pause_ms are globals, so they
// are put back both before and after each test. A test first fills the units through block, then
// calls open(), because open_tcpip_port() decides from the configuration which sockets it wants.
class Transport : public ::testing::Test {
protected:
    udp_test::Block block;
    // Base port, 0 until open() succeeds. Our server socket sits at P and our client socket at
    // P+2, so replies to our polling go to P+2 while requests to our server go to P.
    std::uint16_t P = 0;
    std::unique_ptr<Peer> agent3, agent4, agent5;  // fake agents at P, P-2, P-4

    void SetUp() override {
        // INI is cleared before a test adds units; clearing it later would remove them again, as
        // the end of the first test does on purpose.
        std::memset(static_cast<void*>(&INI), 0, sizeof INI);
        AllocText();
        udp_reset();
        agent_server_default_hooks();
        // Shortened from the 250 ms that TearDown puts back, to keep the tests quick.
        ups_rq_pause_ms = 20;
    }
    void TearDown() override {
        udp_reset();
        ups_rq_pause_ms = 250;
        std::memset(static_cast<void*>(&INI), 0, sizeof INI);
    }

    // Claims a base port with the fake agents bound (no agent at P when the server socket
    // wants it) and opens the sockets as the configuration says.
    bool open(bool server, std::uint8_t check_rate = 10) {
        // The callback judges one candidate base port: it returns true only when the needed agents
        // are bound and open_tcpip_port() returned 0. P stays 0 when no port was found, which
        // makes open() return false.
        P = udp_test::claim_port(kPortFirst, kPortSpan, [&](std::uint16_t p) {
            // An agent left at the base port would hold the very port our server socket needs.
            agent3.reset();
            if (!server) agent3 = std::make_unique<Peer>(p);
            agent4 = std::make_unique<Peer>(p - 2);
            agent5 = std::make_unique<Peer>(p - 4);
            if ((agent3 && !agent3->ok()) || !agent4->ok() || !agent5->ok()) return false;
            INI.Network.Port = p;
            INI.Network.Server = server ? 1 : 0;
            INI.Network.CheckRate = check_rate;
            const int rc = open_tcpip_port();
            if (rc != 0) {
                // A non-zero result can still leave one of the two sockets open, as the squatter
                // checks below show, so both are dropped before giving up this port.
                udp_reset();
                return false;
            }
            return true;
        });
        return P != 0;
    }

    // Takes every datagram that arrives on `sock` within `ms`.
    void pump(int sock, std::uint32_t now, int ms = 1000) {
        // A quiet socket is no failure here. A test that expects a datagram has to check its
        // effect itself.
        if (!udp_test::readable_fd(sock, ms)) return;
        // The socket is readable from the first datagram on; the short pause lets others sent with
        // it arrive before the loop empties the queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (udp_receive_at(sock, now) == UDP_OK) {
        }
    }
    // Sends a reply from `from` to our client socket and takes it in.
    void reply_from(const Peer& from, const Bytes& b, std::uint32_t now) {
        // A failed ASSERT leaves only this helper, not the calling test, which then fails on its
        // own checks as well.
        ASSERT_TRUE(from.send_to(P + 2, b));
        pump(active_udp_socket, now);
    }
};

}  // namespace

TEST_F(Transport, SocketsOpenEachOnItsOwnNonBlockingAndCloseOnExec) {
    block.unit(0, "Remote", 3, "127.0.0.1");
    ASSERT_TRUE(open(true));
    for (int s : {active_udp_socket, pasive_udp_socket}) {
        ASSERT_GE(s, 0);
        EXPECT_TRUE(::fcntl(s, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(::fcntl(s, F_GETFL) & O_NONBLOCK);
    }
    udp_reset();

    // Another program holds Port+2: the server still opens (and the reverse).
    {
        Peer squatter(P + 2);
        ASSERT_TRUE(squatter.ok());
        UdpOpenReport rep;
        EXPECT_EQ(open_tcpip_port(&rep), 1);
        EXPECT_TRUE(rep.client.failed && !rep.server.failed);
        EXPECT_EQ(rep.client.port, static_cast<unsigned>(P + 2));
        EXPECT_EQ(rep.client.error, EADDRINUSE);
        EXPECT_LT(active_udp_socket, 0);
        EXPECT_GE(pasive_udp_socket, 0);
        EXPECT_FALSE(udp_client_ready());
        udp_reset();
    }
    {
        Peer squatter(P);
        ASSERT_TRUE(squatter.ok());
        UdpOpenReport rep;
        EXPECT_EQ(open_tcpip_port(&rep), 1);
        EXPECT_TRUE(rep.server.failed && !rep.client.failed);
        EXPECT_EQ(rep.server.port, static_cast<unsigned>(P));
        EXPECT_EQ(rep.server.error, EADDRINUSE);
        EXPECT_GE(active_udp_socket, 0);
        EXPECT_LT(pasive_udp_socket, 0);
        EXPECT_TRUE(udp_client_ready());
        udp_reset();
    }

    // Without network units no client socket is wanted; with Server 0 no server socket.
    std::memset(static_cast<void*>(&INI.Ups), 0, sizeof INI.Ups);
    INI.Network.Server = 0;
    EXPECT_EQ(open_tcpip_port(), 0);
    EXPECT_LT(active_udp_socket, 0);
    EXPECT_LT(pasive_udp_socket, 0);
    EXPECT_TRUE(udp_client_ready());
}

TEST_F(Transport, OnlyTheServerSocketServesRequests) {
    block.unit(0, "Remote", 5, "127.0.0.1");
    ASSERT_TRUE(open(true));
    Peer client;
    ASSERT_TRUE(client.ok());
    // On the server socket: answered.
    ASSERT_TRUE(client.send_to(P, request(GET_STATUS, 1)));
    pump(pasive_udp_socket, 1000);
    auto r = client.receive(1000);
    ASSERT_TRUE(r);
    // 16 header bytes and 79 bytes of payload.
    EXPECT_EQ(r->size(), 95u);
    // On the client socket: not served.
    ASSERT_TRUE(client.send_to(P + 2, request(GET_STATUS, 1)));
    pump(active_udp_socket, 1000);
    // Silence can only be shown by waiting, so this check costs its full 200 ms.
    EXPECT_FALSE(client.receive(200));
}

TEST_F(Transport, EmptyDatagramIsConsumedAndTheNextOneServed) {
    block.unit(0, "Unit", 0);
    ASSERT_TRUE(open(true));
    Peer client;
    // A UDP receive of 0 bytes is a real, empty datagram and not the end of the data. Taking it
    // for an empty queue would leave the request behind it unanswered in this step.
    ASSERT_TRUE(client.send_to(P, Bytes{}));
    ASSERT_TRUE(client.send_to(P, request(GET_STATUS, 1)));
    ASSERT_TRUE(udp_test::readable_fd(pasive_udp_socket, 1000));
    // The socket turns readable with the empty datagram alone. The pause makes sure the request is
    // queued too, since NetworkComm runs only once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    NetworkComm(1000);
    auto r = client.receive(1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(rd16(*r, 0), GET_STATUS);
}

TEST_F(Transport, SixDatagramsPerSocketPerStep) {
    block.unit(0, "Unit", 0);
    ASSERT_TRUE(open(true));
    Peer client;
    // Seven is one more than a step takes, so the first step must leave exactly one behind.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(client.send_to(P, request(GET_STATUS, 1)));
    ASSERT_TRUE(udp_test::readable_fd(pasive_udp_socket, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The result is 1 after the step that stopped at its limit with a datagram still waiting, and
    // 0 after the one that emptied the queue.
    EXPECT_EQ(NetworkComm(1000), 1);
    EXPECT_EQ(client.drain(100).size(), 6u);
    EXPECT_EQ(NetworkComm(1000), 0);
    EXPECT_EQ(client.drain(100).size(), 1u);
}

TEST_F(Transport, ServerRepliesCarryTheAgentsWord) {
    // The slots have gaps on purpose: the browse answer must name devices 1, 5 and 10, not count
    // 1, 2, 3.
    for (int s : {0, 4, 9}) block.unit(s, "Unit", 0);
    INI.System.PasswordProtection = 1234;
    ASSERT_TRUE(open(true));
    Peer client;
    const unsigned browse_devices[] = {1, 5, 10};
    struct Case {
        Bytes req;
        unsigned ident, password;
        std::size_t len, count;
    } cases[] = {
        {request(GET_STATUS, 1, 1234), GET_STATUS, 1234, 95, 1},
        {request(GET_STATUS, 1, 1233), UDP_ERROR_REPLY, 0, 19, 1},  // wrong word: error 4, word 0
        {request(GET_STATUS, 2, 1234), UDP_ERROR_REPLY, 0, 19, 1},
        {request(GET_BROWSEDATA, 0xFFFF, 1234), GET_BROWSEDATA, 0, 264, 3},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(client.send_to(P, c.req));
        pump(pasive_udp_socket, 1000);
        auto got = client.drain(200);
        ASSERT_EQ(got.size(), c.count) << c.ident;
        unsigned n = 0;
        for (const Bytes& b : got) {
            EXPECT_EQ(b.size(), c.len);
            EXPECT_EQ(rd16(b, 0), c.ident);
            EXPECT_EQ(rd16(b, 12), c.password);
            EXPECT_EQ(rd16(b, 14), 1u);
            if (c.ident == UDP_ERROR_REPLY) {
                // The error payload is three bytes: the refused command at 16, then a 16-bit code
                // at 17. Byte 2 of the request is the low byte of its device number, so device 1
                // with the wrong word gives 4, and device 2, which is not configured, gives 2.
                EXPECT_EQ(rd16(b, 17), c.req[2] == 1 ? 4u : 2u);
            }
            if (c.ident == GET_BROWSEDATA) {
                // A browse request is answered with one datagram per configured unit. Each holds
                // its device number at payload offset 162, and they are expected in slot order.
                EXPECT_EQ(rd16(b, 16 + 162), browse_devices[n++]);
            }
        }
    }
}

TEST_F(Transport, PollRequestBytesAndPortsByLinkKind) {
    // The device numbers 2, 3 and 4 differ from slot + 1, so a request built from the slot would
    // show. The two bytes of 0x0102 differ, so a swapped byte order would show as well.
    block.unit(0, "Agent", 3, "127.0.0.1", 2, 0x0102);
    block.unit(1, "Pxn", 4, "localhost", 3);
    block.unit(2, "Snmp1628", 5, "127.0.0.1", 4);
    ASSERT_TRUE(open(false));
    std::uint32_t now = 5000;
    // A step sends at most one request and returns 1 when it did. Three units therefore need three
    // steps within the same second, and the fourth finds nobody due.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TimerProcessing1(now), 1);
    EXPECT_EQ(TimerProcessing1(now), 0);
    struct Where {
        Peer* agent;
        unsigned dev, password;
    } where[] = {{agent3.get(), 2, 0x0102}, {agent4.get(), 3, 0}, {agent5.get(), 4, 0}};
    // The link kind picks the port: kind 3 is asked at P, kind 4 at P-2 and kind 5 at P-4.
    for (const Where& w : where) {
        auto r = w.agent->receive(1000);
        ASSERT_TRUE(r) << w.dev;
        EXPECT_EQ(*r, request(GET_DEVDATA, w.dev, w.password, udp_test::version_text()));
        EXPECT_EQ(r->size(), 22u);
    }
}

TEST_F(Transport, ARepliedIsTakenOnlyFromTheAskedHostAndPort) {
    DeviceRecord& u = block.unit(0, "Agent", 3, "127.0.0.1", 1, 0);
    block.unit(1, "Twin", 3, "localhost", 1, 55);  // same agent and device, another word
    ASSERT_TRUE(open(false, 1));
    Peer other_port;
    // Same port as the agent but another loopback address, so only a check of the sender's address
    // can tell the two apart.
    Peer other_addr(P, "127.0.0.2");
    ASSERT_TRUE(other_addr.ok());
    std::uint32_t now = 100;
    std::uint8_t marker = 0;
    // Moving on by 2 s passes the CheckRate of 1, so both units are due, and two steps are needed
    // for their two requests. The agent's queue is emptied so that requests do not pile up from
    // case to case.
    auto poll_both = [&] {
        now += 2;
        EXPECT_EQ(TimerProcessing1(now), 1);
        EXPECT_EQ(TimerProcessing1(now), 1);
        agent3->drain(20);
    };
    struct Case {
        const char* what;
        const Peer* from;
        unsigned dev, password;
        std::size_t cut;
        bool asked;
        bool taken0, taken1;
    };
    // The order of the rows matters. Both units take the first reply, which uses up their
    // requests, so the second row, which does not poll, really finds nobody waiting. The last row
    // leaves the refused state that is checked after the loop. A reply with word 0 is taken even
    // by the unit configured with 55; any other word must match.
    const Case cases[] = {
        {"good reply, word 0", nullptr, 1, 0, 0, true, true, true},
        {"nobody asked", nullptr, 1, 0, 0, false, false, false},
        {"from another port", &other_port, 1, 0, 0, true, false, false},
        {"from another address", &other_addr, 1, 0, 0, true, false, false},
        {"another device number", nullptr, 2, 0, 0, true, false, false},
        {"one byte short", nullptr, 1, 0, 1, true, false, false},
        {"word 55: only the unit configured with 55", nullptr, 1, 55, 0, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asked) poll_both();
        // Cleared, and paired with a new marker each time, so that bytes stored by an earlier row
        // cannot pass for a reply taken now.
        block.recs[0].dd.raw_answer[0] = 0;
        block.recs[1].dd.raw_answer[0] = 0;
        block.recs[0].comm_code = block.recs[1].comm_code = 0;
        ++marker;
        Bytes b = packet(GET_DEVDATA, c.dev, c.password, 1, devdata(0, marker));
        b.resize(b.size() - c.cut);
        reply_from(c.from ? *c.from : *agent3, b, now);
        EXPECT_EQ(block.recs[0].dd.raw_answer[0] == marker, c.taken0);
        EXPECT_EQ(block.recs[1].dd.raw_answer[0] == marker, c.taken1);
    }
    // The refused word (55 is not unit 0's 0) left unit 0 in the password-refused state.
    EXPECT_EQ(u.comm_code, 251);
    EXPECT_EQ(u.error_count, 255);

    // A second copy of a reply already taken is not taken again: a spoofed "on battery"
    // record cannot follow a good one.
    poll_both();
    reply_from(*agent3, packet(GET_DEVDATA, 1, 0, 1, devdata(0, 0x31)), now);
    ASSERT_EQ(u.dd.raw_answer[0], 0x31);
    Bytes spoof = packet(GET_DEVDATA, 1, 0, 1, devdata(0, 0x32));
    spoof[16 + 1] = 0x18;
    reply_from(*agent3, spoof, now);
    EXPECT_EQ(u.dd.raw_answer[0], 0x31);
}

TEST_F(Transport, StoredReplyUpdatesTheUnit) {
    DeviceRecord& u = block.unit(0, "Agent", 3, "127.0.0.1");
    ASSERT_TRUE(open(false, 1));
    std::uint32_t now = 1700000000;
    auto poll = [&] {
        now += 2;
        ASSERT_EQ(TimerProcessing1(now), 1);
        agent3->drain(20);
    };
    // Each reply below needs its own poll, because a unit takes a reply only while a request of
    // its own is outstanding.
    poll();
    reply_from(*agent3, packet(GET_DEVDATA, 1, 0, 1, devdata(0, 1)), now);
    EXPECT_EQ(u.comm_code, 0);
    EXPECT_EQ(u.data_valid, 1);
    EXPECT_EQ(u.error_count, 0);
    EXPECT_EQ(u.last_answer_time, now);
    EXPECT_EQ(u.decoder_flags, 0x08);
    EXPECT_EQ(bytes::text_view(u.comm_code_text, 30), "OK");
    EXPECT_EQ(bytes::text_view(u.link_message, 30), "On Line");
    EXPECT_FALSE(bytes::text_view(u.last_answer_text, 30).empty());
    EXPECT_EQ(bytes::text_view(u.last_answer_text, 30).find('\n'), std::string_view::npos);

    // The remote agent lost its unit: we show it lost too; data-valid and counter stay.
    u.error_count = 2;
    poll();
    reply_from(*agent3, packet(GET_DEVDATA, 1, 0, 1, devdata(254, 2, "! TIMEOUT !")), now);
    EXPECT_EQ(u.comm_code, 254);
    EXPECT_EQ(u.dd.comm_status, 254);
    EXPECT_EQ(u.data_valid, 1);
    EXPECT_EQ(u.error_count, 2);
    EXPECT_TRUE(u.status_word & SW_COMM_LOST);

    // Error replies: 2 makes a valid unit 255 "TCPIP Error"; a second one changes nothing;
    // 4 is a password refusal.
    u.comm_code = 0;
    poll();
    reply_from(*agent3, packet(UDP_ERROR_REPLY, 1, 0, 1, Bytes{GET_DEVDATA, 2, 0}), now);
    EXPECT_EQ(u.comm_code, 255);
    EXPECT_EQ(bytes::text_view(u.comm_code_text, 30), "TCPIP Error");
    EXPECT_EQ(bytes::text_view(u.link_message, 30), std::string_view(sys_mess[11]));
    // A marker text: if the second error wrote the unit again, "TCPIP Error" would replace it.
    bytes::text_put(u.comm_code_text, sizeof u.comm_code_text, "marked");
    poll();
    reply_from(*agent3, packet(UDP_ERROR_REPLY, 1, 0, 1, Bytes{GET_DEVDATA, 2, 0}), now);
    EXPECT_EQ(bytes::text_view(u.comm_code_text, 30), "marked");
    poll();
    reply_from(*agent3, packet(UDP_ERROR_REPLY, 1, 0, 1, Bytes{GET_DEVDATA, 4, 0}), now);
    EXPECT_EQ(u.comm_code, 251);
    EXPECT_EQ(u.error_count, 255);
    // The field has 30 bytes, so at most 29 characters of the message fit before the terminator.
    EXPECT_EQ(bytes::text_view(u.comm_code_text, 30), std::string_view(lang_text(116)).substr(0, 29));
}

// The miss timeline of a silent agent, CheckRate 10, four steps a second.
TEST_F(Transport, MissTimelineOfASilentAgent) {
    DeviceRecord& u = block.unit(0, "Agent", 3, "127.0.0.1");
    ASSERT_TRUE(open(false, 10));
    struct Seen {
        std::uint32_t t;
        unsigned count, code;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> changes;
    std::vector<std::uint32_t> requests;
    unsigned count = 0, code = 0;
    for (std::uint32_t t = 1000; t <= 1080; ++t) {
        // All four steps see the same second. Requests and misses must follow the time that has
        // passed, not the number of calls.
        for (int step = 0; step < 4; ++step) {
            if (TimerProcessing1(t) == 1) requests.push_back(t);
            // Only changes are recorded, so comparing the whole list also proves that nothing else
            // happened in between.
            if (u.error_count != count || u.comm_code != code) {
                count = u.error_count;
                code = u.comm_code;
                changes.push_back({t, count, code});
            }
        }
    }
    // The first request at 1000 already counts as 1, and each further 15 s without an answer adds
    // one. At 1060 the counter stays at 4 and the code turns to 254 instead. The requests keep
    // their own 10 s rhythm throughout, also after the loss.
    const std::vector<Seen> expect{{1000, 1, 0}, {1015, 2, 0}, {1030, 3, 0}, {1045, 4, 0}, {1060, 4, 254}};
    EXPECT_EQ(changes, expect);
    EXPECT_EQ(requests, (std::vector<std::uint32_t>{1000, 1010, 1020, 1030, 1040, 1050, 1060, 1070, 1080}));
    EXPECT_EQ(agent3->drain(50).size(), requests.size());
    EXPECT_EQ(bytes::text_view(u.comm_code_text, 30), "! Timeout !");
    EXPECT_EQ(bytes::text_view(u.link_message, 30), "TCPIP timeout !");
    EXPECT_EQ(u.dd.comm_status, 254);
    EXPECT_EQ(bytes::text_view(u.dd.comm_text, 30), "! Timeout !");
    EXPECT_EQ(bytes::text_view(u.dd.status_msg, 30), "TCPIP timeout !");
    EXPECT_TRUE(u.status_word & SW_COMM_LOST);

    // The next good reply makes it valid again.
    ASSERT_EQ(TimerProcessing1(1090), 1);
    agent3->drain(20);
    reply_from(*agent3, packet(GET_DEVDATA, 1, 0, 1, devdata(0, 9)), 1090);
    EXPECT_EQ(u.comm_code, 0);
    EXPECT_EQ(u.error_count, 0);
    EXPECT_FALSE(u.status_word & SW_COMM_LOST);
}

TEST_F(Transport, PasswordRefusalStaysAndItsMissesShowText116) {
    DeviceRecord& u = block.unit(0, "Agent", 3, "127.0.0.1", 1, 0);
    ASSERT_TRUE(open(false, 10));
    ASSERT_EQ(TimerProcessing1(2000), 1);
    agent3->drain(20);
    // Word 77 does not match the configured 0, and it is not the 0 that any unit accepts, so the
    // reply is refused although everything else about it fits.
    reply_from(*agent3, packet(GET_DEVDATA, 1, 77, 1, devdata(0, 1)), 2000);
    EXPECT_EQ(u.comm_code, 251);
    EXPECT_EQ(u.error_count, 255);
    EXPECT_EQ(u.dd.raw_answer[0], 0);  // not stored
    char t116[30] = {};
    std::strncpy(t116, lang_text(116), 29);
    EXPECT_EQ(bytes::text_view(u.comm_code_text, 30), std::string_view(t116));
    // Planted to show that the next miss writes the refusal text again.
    bytes::text_put(u.comm_code_text, sizeof u.comm_code_text, "changed meanwhile");
    // Runs past 2015, where the first miss after the request at 2000 falls. That miss renews the
    // texts but must not turn 251 into the timeout code 254. The loop also sends the request due
    // at 2010, which makes the next one due at 2020.
    for (std::uint32_t t = 2001; t <= 2016; ++t) TimerProcessing1(t);
    EXPECT_EQ(u.comm_code, 251);
    EXPECT_EQ(bytes::text_view(u.comm_code_text, 30), std::string_view(t116));
    EXPECT_EQ(bytes::text_view(u.link_message, 30), std::string_view(t116));
    EXPECT_EQ(u.dd.comm_status, 251);
    // A reply with a matching word (0) ends it.
    ASSERT_EQ(TimerProcessing1(2020), 1);
    agent3->drain(20);
    reply_from(*agent3, packet(GET_DEVDATA, 1, 0, 1, devdata(0, 2)), 2020);
    EXPECT_EQ(u.comm_code, 0);
    EXPECT_EQ(u.error_count, 0);
}

TEST_F(Transport, CadenceOfSeveralUnitsAndHostsWithoutAddress) {
    block.unit(0, "A", 3, "127.0.0.1", 1);
    block.unit(3, "B", 3, "127.0.0.1", 2);
    // 300 is out of range for an address byte, so this is no IPv4 address. The next host is the
    // broadcast address, which is treated as having no address either.
    DeviceRecord& bad1 = block.unit(5, "Bad1", 3, "300.1.2.3", 3);
    DeviceRecord& bad2 = block.unit(6, "Bad2", 3, "255.255.255.255", 4);
    block.unit(7, "Snmp", 2, "127.0.0.1", 5);  // never polled
    ASSERT_TRUE(open(false, 3));
    std::map<unsigned, std::vector<std::uint32_t>> seen;
    for (std::uint32_t t = 3000; t <= 3012; ++t) {
        for (int step = 0; step < 4; ++step) {
            const std::size_t before = seen[1].size() + seen[2].size();
            TimerProcessing1(t);
            // Requests are sorted by the device number at offset 2 and stamped with the second of
            // the step that sent them.
            for (const Bytes& b : agent3->drain(5)) seen[rd16(b, 2)].push_back(t);
            // Both units fall due in the same second, yet the second request has to wait for the
            // next step. With four steps a second it still goes out at the same t, which is why
            // both lists below are equal.
            EXPECT_LE(seen[1].size() + seen[2].size(), before + 1) << "two requests in one step";
        }
    }
    const std::vector<std::uint32_t> every3{3000, 3003, 3006, 3009, 3012};
    EXPECT_EQ(seen[1], every3);
    EXPECT_EQ(seen[2], every3);
    // Asked with count(), because operator[] would create the missing entry.
    EXPECT_EQ(seen.count(5), 0u);
    // Nothing was sent to the hosts without an address; they count misses all the same.
    EXPECT_EQ(seen.count(3) + seen.count(4), 0u);
    EXPECT_GE(bad1.error_count, 1);
    EXPECT_GE(bad2.error_count, 1);
    // The turn is noted even though nothing could be sent.
    EXPECT_NE(bad1.last_request_time, 0u);
}

TEST_F(Transport, RelayedRequestTakesItsAnswer) {
    block.unit(0, "Agent", 3, "127.0.0.1", 3);
    ASSERT_TRUE(open(false));
    Bytes rq(279, 0);
    rq[1] = 0;
    rq[2] = 14;
    rq[7] = 0xB1;
    udp_test::le16(rq, 277, 1);
    // The two answer bytes come first, and the 16-bit number at 270 is their count, which shows up
    // below as answer_len 2.
    Bytes answer(273, 0);
    answer[0] = 0xC1;
    answer[1] = 0xC2;
    udp_test::le16(answer, 270, 2);
    answer[272] = 0;

    struct Case {
        const char* what;
        bool right_port;
        unsigned ident, dev;
        Bytes payload;
        std::uint8_t status;
    };
    Peer stranger;
    // The two rows that expect 254 are dropped datagrams: the status keeps the value set before
    // the request. A refusal ends the wait with status 3, whatever code the agent gave, here 5.
    const Case cases[] = {
        {"answer from another port", false, SET_RQ, 3, answer, 254},
        {"answer for another device", true, SET_RQ, 4, answer, 254},
        {"the answer", true, SET_RQ, 3, answer, 0},
        {"refused by the agent", true, UDP_ERROR_REPLY, 3, Bytes{SET_RQ, 5, 0}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(&block.header.net_rq, 0, sizeof block.header.net_rq);
        // Set after the clearing, because the zero left by memset is also the status of a good
        // answer and a dropped datagram would then look like success.
        __atomic_store_n(&block.header.net_rq.status, std::uint8_t{254}, __ATOMIC_RELEASE);
        ASSERT_EQ(udp_send_unit_request(SET_RQ, "127.0.0.1", 3, rq.data(), rq.size(), 3, 0), 0);
        auto sent = agent3->receive(1000);
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, request(SET_RQ, 3, 0, rq));
        const Peer& from = c.right_port ? *agent3 : stranger;
        ASSERT_TRUE(from.send_to(P + 2, packet(c.ident, c.dev, 0, 1, c.payload)));
        // The datagram must have arrived before the single step runs. Otherwise a status of 254
        // could mean that it was late rather than dropped.
        ASSERT_TRUE(udp_test::readable_fd(active_udp_socket, 1000));
        udp_relay_receive_step();
        EXPECT_EQ(block.header.net_rq.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(block.header.net_rq.answer[0], 0xC1);
            EXPECT_EQ(block.header.net_rq.answer[1], 0xC2);
            EXPECT_EQ(block.header.net_rq.answer_len, 2);
        }
    }
}

TEST_F(Transport, UpsRequestsForUnitsBehindAnotherAgentGoOnByLinkKind) {
    // Asked for as device 3 at our server, but known as device 4 with word 99 at its own agent, so
    // a request sent on without translation would show.
    block.unit(2, "Behind", 5, "127.0.0.1", 4, 99);
    block.unit(3, "Pxn", 4, "127.0.0.1", 6);
    ASSERT_TRUE(open(true));
    Peer client;
    // A requester asks our server; we send the request on to the unit's agent.
    ASSERT_TRUE(client.send_to(P, request(SET_UPSSHUTDOWN, 3, 0, Bytes{0x2C, 0x01, 0x0A, 0x00})));
    pump(pasive_udp_socket, 1000);
    auto off = agent5->receive(1000);
    ASSERT_TRUE(off);
    // The header is rewritten for the unit's agent: device 4 at offset 2 and word 99 at 12, while
    // the 0x14 at 8 equals the 20 bytes of the whole datagram. The payload goes on unchanged:
    // 0x012C = 300 and 0x000A = 10, low byte first.
    EXPECT_EQ(*off, (Bytes{0x0E, 0, 0x04, 0, 0, 0, 1, 0, 0x14, 0, 0, 0, 99, 0, 0, 0, 0x2C, 0x01, 0x0A, 0x00}));
    ASSERT_TRUE(client.send_to(P, request(SET_UPSCOMMAND, 3, 0, Bytes{0x0F, 0x00, 0x01, 0x02})));
    pump(pasive_udp_socket, 1000);
    auto cmd = agent5->receive(1000);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(*cmd, (Bytes{0x0F, 0, 0x04, 0, 0, 0, 1, 0, 0x14, 0, 0, 0, 99, 0, 0, 0, 0x0F, 0x00, 0x01, 0x02}));
    EXPECT_FALSE(client.receive(100));  // neither gets a reply

    // A PXN300 accepts no commands; refused remote commands go nowhere.
    ASSERT_TRUE(client.send_to(P, request(SET_UPSSHUTDOWN, 4, 0, Bytes{0x2C, 0x01, 0x0A, 0x00})));
    pump(pasive_udp_socket, 1000);
    EXPECT_FALSE(agent4->receive(200));
    // Changed while the sockets stay open. The same request was sent on above, so only this
    // setting can account for the silence.
    INI.System.IgnoreRemoteUPSCommands = 1;
    ASSERT_TRUE(client.send_to(P, request(SET_UPSSHUTDOWN, 3, 0, Bytes{0x2C, 0x01, 0x0A, 0x00})));
    pump(pasive_udp_socket, 1000);
    EXPECT_FALSE(agent5->receive(200));
}

// The network thread's cycle body: a request is answered as it arrives, not at the next
// 250 ms tick, and a wake-up ends the wait at once.
TEST_F(Transport, WaitingCycleAnswersAtOnceAndWakesForStop) {
    block.unit(0, "Unit", 0);
    ASSERT_TRUE(open(true));
    std::atomic<bool> stop{false};
    std::atomic<int> wakes{0};
    std::thread net([&] {
        // The loop looks at stop only between two waits, so setting it is not enough to end a wait
        // that is under way.
        while (!stop.load())
            if (NetworkCommWait(250) == 1) ++wakes;
    });
    Peer client;
    std::vector<double> rtt;
    const Bytes req = request(GET_STATUS, 1);
    for (int i = 0; i < 200; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send_to(P, req));
        auto r = client.receive(1000);
        ASSERT_TRUE(r);
        rtt.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(rtt.begin(), rtt.end());
    // The median keeps a few slow thread switches from failing the test. An answer held back to
    // the next tick could take up to 250 ms, far above the 5 ms limit.
    EXPECT_LT(rtt[rtt.size() / 2], 5.0) << "median round trip in ms";

    // Many requests in flight: served far faster than six per 250 ms.
    const int total = 20000, window = 32;
    int sent = 0, got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (got < total && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
        while (sent < total && sent - got < window) {
            ASSERT_TRUE(client.send_to(P, req));
            ++sent;
        }
        if (client.receive(200))
            ++got;
        else
            got = sent;  // a reply lost under load: go on with the window
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 10.0) << total << " requests";

    const auto w0 = std::chrono::steady_clock::now();
    const int before = wakes.load();
    // stop is set before the wake-up. The other way round, the thread could wake, still read false
    // and go into another wait of 250 ms.
    stop = true;
    NetworkWake();
    net.join();
    EXPECT_LT(std::chrono::steady_clock::now() - w0, std::chrono::milliseconds(200));
    // A wait that merely ran out could also end within the 200 ms, so the counter is what proves
    // that the wake-up ended it, and that one call woke the thread once.
    EXPECT_EQ(wakes.load(), before + 1);
}
