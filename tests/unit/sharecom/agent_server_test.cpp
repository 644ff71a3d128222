// The agent request server's dispatcher: request bytes written by hand from the packet
// tables, replies checked byte for byte; refusals and their codes; UPS requests and raw
// requests reaching (or not reaching) the parts that carry them out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/ini_record.h"
#include "foundation/shared_block.h"
#include "sharecom/agent_server.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/udp_transport.h"
#include "udp_fixture.h"

using udp_test::Bytes;
using udp_test::le16;
using udp_test::rd16;
using udp_test::request;

namespace {

struct Call {
    char what;  // 'o' UPS off, 'c' command, 's' serial request, 'r' relay
    unsigned a, b, c;
};
std::vector<Call> g_calls;
// What the fake serial engine answers, and the mailbox as it saw it when posted.
Bytes g_answer;
std::uint8_t g_answer_status = 0;
SerialRequestBlock g_seen{};

int fake_off(unsigned u, std::uint16_t d, std::uint16_t r) {
    g_calls.push_back({'o', u, d, r});
    return 0;
}
int fake_cmd(unsigned u, std::uint16_t c, std::uint16_t v) {
    g_calls.push_back({'c', u, c, v});
    return 0;
}
int fake_serial() {
    SerialRequestBlock& mb = SM->serial_rq;
    std::memcpy(&g_seen, &mb, sizeof g_seen);
    g_calls.push_back({'s', mb.target_slot, mb.family, mb.code});
    std::memcpy(mb.answer, g_answer.data(), g_answer.size());
    mb.answer_len = static_cast<std::uint16_t>(g_answer.size());
    mb_set_status(mb, g_answer_status);
    return 0;
}
RqRequest g_relayed{};
int fake_relay(unsigned target, const RqRequest& rq, RqAnswer& out) {
    g_relayed = rq;
    g_calls.push_back({'r', target, rq.Unit, rq.Family});
    out = RqAnswer{};
    out.Answer[0] = 0x77;
    out.AnswerLength = 1;
    out.Status = 0;
    return 0;
}
unsigned g_lock_wait = 1;
unsigned lock_wait() { return g_lock_wait; }
void lock_step() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

class AgentServer : public ::testing::Test {
protected:
    udp_test::Block block;

    void SetUp() override {
        std::memset(static_cast<void*>(&INI), 0, sizeof INI);
        AgentHooks = AgentServerHooks{fake_off, fake_cmd, fake_serial, fake_relay, lock_wait, lock_step};
        g_calls.clear();
        g_answer = {0xA1, 0xA2, 0xA3};
        g_answer_status = 0;
        g_lock_wait = 1;
        std::memset(static_cast<void*>(&g_seen), 0, sizeof g_seen);
    }
    void TearDown() override {
        agent_server_default_hooks();
        std::memset(static_cast<void*>(&INI), 0, sizeof INI);
    }

    // The password gate's tests: one unit, password 1234, a fresh gate.
    void gate_setup() {
        agent_gate_reset();
        block.unit(0, "First", 0);
        INI.System.PasswordProtection = 1234;
    }
    // A GET_STATUS request to device 1 carrying `word`.
    static UdpHeader with(std::uint16_t word) {
        UdpHeader h{};
        h.Ident = GET_STATUS;
        h.Dev = 1;
        h.Password = word;
        return h;
    }

    // The reply the dispatcher builds (empty when there is nothing to send).
    Bytes serve(const Bytes& req, int* rc = nullptr) {
        std::uint8_t reply[AGENT_REPLY_CAP];
        std::size_t n = 999;
        const int r = udp_agent_parse(req.data(), req.size(), reply, sizeof reply, &n, nullptr, -1);
        if (rc) *rc = r;
        return n > 16 ? Bytes(reply, reply + n) : Bytes{};
    }
};

Bytes error_reply(unsigned dev, unsigned ident, unsigned code) {
    return Bytes{0xFA, 0x00, static_cast<std::uint8_t>(dev), static_cast<std::uint8_t>(dev >> 8), 0, 0, 1, 0, 3, 0,
                 0,    0,    0,    0, 1, 0, static_cast<std::uint8_t>(ident), static_cast<std::uint8_t>(code),
                 static_cast<std::uint8_t>(code >> 8)};
}

// A SET_RQ payload (279 bytes): lock, unit, family, code, aux, status, 270 bytes, length.
Bytes rq_payload(unsigned unit, unsigned family, unsigned code, const Bytes& frame, long len = -1,
                 unsigned status = 0) {
    Bytes p(279, 0);
    p[0] = 1;
    p[1] = static_cast<std::uint8_t>(unit);
    p[2] = static_cast<std::uint8_t>(family);
    le16(p, 3, code);
    p[5] = 0;
    p[6] = static_cast<std::uint8_t>(status);
    std::memcpy(&p[7], frame.data(), frame.size());
    le16(p, 277, len >= 0 ? static_cast<unsigned>(len) : frame.size());
    return p;
}

}  // namespace

TEST_F(AgentServer, RefusalsCarryTheRequestTypeAndTheirCode) {
    block.unit(0, "First", 0);
    struct Case {
        unsigned ident, dev, code;
    } cases[] = {
        {GET_STATUS, 3, 2},    {GET_IDENTIF, 16, 2},  {GET_DEVDATA, 2, 2},    // unconfigured slots
        {GET_DEVDATA, 0, 1},   {GET_DEVDATA, 17, 1},  {GET_STATUS, 0xFFFE, 1}, // bad device numbers
        {SET_UPSSHUTDOWN, 0, 1}, {2, 1, 99},          {17, 1, 99},            // unknown types
        {250, 1, 99},          {0x1234, 1, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ident " << c.ident << " dev " << c.dev);
        Bytes payload = c.ident == SET_UPSSHUTDOWN ? Bytes{1, 0, 0, 0} : Bytes{};
        EXPECT_EQ(serve(request(c.ident, c.dev, 0, payload)), error_reply(c.dev, c.ident & 0xFF, c.code));
    }
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(AgentServer, IdentificationStatusAndDataRepliesByteForByte) {
    DeviceRecord& r = block.unit(1, "ABCDEFGHIJKLMNOPQRST", 0, "10.0.0.9", 7, 0, 21);
    r.address = 3;
    bytes::text_put(r.link_text, sizeof r.link_text, "COM1 addr 3");
    bytes::text_put(r.model_text, sizeof r.model_text, "QUELM 10");
    for (int i = 0; i < 14; ++i) r.dd.reserved202[i] = static_cast<std::uint8_t>(i + 1);
    r.data_valid = 1;
    r.dd.flag_byte = 0x44;
    bytes::text_put(r.dd.status_msg, sizeof r.dd.status_msg, "On Line");
    r.comm_code = 0;
    bytes::text_put(r.comm_code_text, sizeof r.comm_code_text, "OK");
    for (std::size_t i = 0; i < sizeof r.dd; ++i) reinterpret_cast<std::uint8_t*>(&r.dd)[i] ^= static_cast<std::uint8_t>(i * 7);
    const Bytes dd(reinterpret_cast<const std::uint8_t*>(&r.dd), reinterpret_cast<const std::uint8_t*>(&r.dd) + 676);
    block.header.time_to_shutdown = 300;

    Bytes id = serve(request(GET_IDENTIF, 2, 0, udp_test::version_text()));
    ASSERT_EQ(id.size(), 143u);
    EXPECT_EQ(Bytes(id.begin(), id.begin() + 16),
              (Bytes{0x01, 0, 0x02, 0, 0, 0, 1, 0, 0x7F, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[16]), 20), "ABCDEFGHIJKLMNOPQRST");  // full, no NUL
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[36]), 9), std::string("10.0.0.9\0", 9));
    EXPECT_EQ(rd16(id, 56), 7u);
    EXPECT_EQ(id[58], 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[59]), 12), std::string("COM1 addr 3\0", 12));
    EXPECT_EQ(id[89], 21);
    EXPECT_EQ(id[90], 0);
    EXPECT_EQ(rd16(id, 91), 0u);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(id[93 + i], dd[202 + i]);
    EXPECT_EQ(rd16(id, 107), 300u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[123]), 9), std::string("QUELM 10\0", 9));

    Bytes st = serve(request(GET_STATUS, 2));
    ASSERT_EQ(st.size(), 95u);
    EXPECT_EQ(rd16(st, 0), 3u);
    EXPECT_EQ(udp_test::rd16(st, 8), 79u);
    EXPECT_EQ(st[16], 1);
    EXPECT_EQ(st[17], dd[1]);
    EXPECT_EQ(0, std::memcmp(&st[18], &dd[66], 30));
    EXPECT_EQ(st[48], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&st[49]), 3), std::string("OK\0", 3));
    EXPECT_EQ(rd16(st, 79), 300u);

    Bytes data = serve(request(GET_DEVDATA, 2, 0, udp_test::version_text()));
    ASSERT_EQ(data.size(), 692u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 16),
              (Bytes{0x04, 0, 0x02, 0, 0, 0, 1, 0, 0xA4, 0x02, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(Bytes(data.begin() + 16, data.end()), dd);
}

// The time to shutdown in the replies is the one the daemon's main thread publishes
// (read whole from the network thread), not a copy read from the header half-written.
TEST_F(AgentServer, TimeToShutdownComesFromThePublishedValue) {
    block.unit(0, "one", 0, "", 1, 0, 14);
    block.header.time_to_shutdown = 300;
    const auto saved = agent_system_tts;
    agent_system_tts = [] { return std::uint16_t{120}; };
    const Bytes st = serve(request(GET_STATUS, 1));
    const Bytes id = serve(request(GET_IDENTIF, 1));
    agent_system_tts = saved;
    ASSERT_EQ(st.size(), 95u);
    ASSERT_EQ(id.size(), 143u);
    EXPECT_EQ(rd16(st, 16 + 63), 120u);
    EXPECT_EQ(rd16(id, 16 + 91), 120u);
    EXPECT_EQ(rd16(serve(request(GET_STATUS, 1)), 16 + 63), 300u) << "without a publisher: the header's word";
}

TEST_F(AgentServer, RequestsThatGetNoReply) {
    block.unit(0, "First", 0);
    int rc = -1;
    // A reply is never answered, and nothing is built for it.
    EXPECT_TRUE(serve(udp_test::packet(GET_STATUS, 1, 0, 1), &rc).empty());
    EXPECT_EQ(rc, 0);
    // Broadcast form of the three data requests.
    for (unsigned ident : {GET_IDENTIF, GET_STATUS, GET_DEVDATA}) {
        EXPECT_TRUE(serve(request(ident, 0xFFFF), &rc).empty()) << ident;
        EXPECT_EQ(rc, 1);
    }
    // Shorter than the header, or than what the type's handler reads.
    struct Short {
        unsigned ident;
        std::size_t len;
    } shorts[] = {{GET_STATUS, 15}, {SET_RQ, 294}, {SET_UPSSHUTDOWN, 19}, {SET_UPSCOMMAND, 17}, {0, 0}};
    for (const Short& s : shorts) {
        Bytes b = request(s.ident, 1, 0, Bytes(300, 0));
        b.resize(s.len);
        EXPECT_TRUE(serve(b, &rc).empty()) << s.ident << "/" << s.len;
        EXPECT_EQ(rc, 1);
    }
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(AgentServer, UpsOffAndCommandsAreHandedOnWithoutReply) {
    block.unit(4, "Fifth", 3, "127.0.0.1", 2);
    // Delay 300 s = 2C 01, restart 10 min; command 11 with value 0x0102.
    EXPECT_TRUE(serve(request(SET_UPSSHUTDOWN, 5, 0, Bytes{0x2C, 0x01, 0x0A, 0x00})).empty());
    EXPECT_TRUE(serve(request(SET_UPSCOMMAND, 5, 0, Bytes{0x0B, 0x00, 0x02, 0x01})).empty());
    // 0xFFFF names no unit: traced, nothing done.
    EXPECT_TRUE(serve(request(SET_UPSSHUTDOWN, 0xFFFF, 0, Bytes{0x2C, 0x01, 0x0A, 0x00})).empty());
    EXPECT_TRUE(serve(request(SET_UPSCOMMAND, 0xFFFF, 0, Bytes{0x0B, 0x00, 0x02, 0x01})).empty());
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].what, 'o');
    EXPECT_EQ(g_calls[0].a, 4u);
    EXPECT_EQ(g_calls[0].b, 300u);
    EXPECT_EQ(g_calls[0].c, 10u);
    EXPECT_EQ(g_calls[1].what, 'c');
    EXPECT_EQ(g_calls[1].a, 4u);
    EXPECT_EQ(g_calls[1].b, 11u);
    EXPECT_EQ(g_calls[1].c, 0x0102u);

    // IgnoreRemoteUPSCommands refuses all three kinds that can switch a unit off; the raw
    // request, whose requester waits for an answer, gets the refusal at once.
    g_calls.clear();
    INI.System.IgnoreRemoteUPSCommands = 1;
    block.unit(0, "Serial", 0);
    EXPECT_TRUE(serve(request(SET_UPSSHUTDOWN, 5, 0, Bytes{0x2C, 0x01, 0x0A, 0x00})).empty());
    EXPECT_TRUE(serve(request(SET_UPSCOMMAND, 5, 0, Bytes{0x0B, 0x00, 0x02, 0x01})).empty());
    EXPECT_EQ(serve(request(SET_RQ, 1, 0, rq_payload(0, 14, 3002, {0xB1, 0x06, 0x78, 0x00, 0x2F}))),
              error_reply(1, SET_RQ, UDP_ERR_RQ_LOCK));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(block.header.serial_rq.lock, 0);
    EXPECT_EQ(block.header.serial_rq.request_len, 0);
}

TEST_F(AgentServer, RawRequestRunsOnTheNamedUnitAndAnswersFromTheMailbox) {
    block.unit(2, "Serial", 0);
    const Bytes frame{0xB1, 0x06, 0x78, 0x00, 0x2F};
    // The sender's own index (9) travels in byte 1; the request is for our slot 2.
    Bytes rep = serve(request(SET_RQ, 3, 0, rq_payload(9, 14, 3002, frame, -1, 255)));
    ASSERT_EQ(rep.size(), 289u);
    EXPECT_EQ(Bytes(rep.begin(), rep.begin() + 16),
              (Bytes{0x05, 0, 0x03, 0, 0, 0, 1, 0, 0x11, 0x01, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(Bytes(rep.begin() + 16, rep.begin() + 19), (Bytes{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(rd16(rep, 16 + 270), 3u);
    EXPECT_EQ(rep[16 + 272], 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].what, 's');
    EXPECT_EQ(g_calls[0].a, 2u);
    EXPECT_EQ(g_calls[0].b, 14u);
    EXPECT_EQ(g_calls[0].c, 3002u);
    EXPECT_EQ(g_seen.status, 255);  // posted by us, whatever the wire said
    EXPECT_EQ(g_seen.request_len, 5);
    EXPECT_EQ(0, std::memcmp(g_seen.request, frame.data(), frame.size()));
    EXPECT_EQ(block.header.serial_rq.lock, 0);  // released

    // 0xFFFF: our own line, the unit the request names.
    g_calls.clear();
    g_answer_status = 3;
    rep = serve(request(SET_RQ, 0xFFFF, 0, rq_payload(2, 21, 3001, frame)));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].a, 2u);
    EXPECT_EQ(g_calls[0].b, 21u);
    EXPECT_EQ(rep[16 + 272], 3);  // a time-out is not an error reply

    // A length field beyond the 270 bytes it indexes is capped.
    rep = serve(request(SET_RQ, 3, 0, rq_payload(2, 14, 3002, frame, 600)));
    EXPECT_EQ(g_seen.request_len, 270);

    // First byte 0xE0: the lock stays taken (the engine's watchdog frees it).
    serve(request(SET_RQ, 3, 0, rq_payload(2, 14, 3002, {0xE0, 0x00})));
    EXPECT_EQ(block.header.serial_rq.lock, 1);
}

TEST_F(AgentServer, RawRequestsFromTheWireAreChecked) {
    block.unit(0, "Serial", 0);
    const Bytes frame{0xB1, 0x06, 0x78, 0x00, 0x2F};
    struct Case {
        unsigned dev, unit, family, code, expect;
    } cases[] = {
        {1, 16, 14, 3002, 1},  {0xFFFF, 255, 14, 3002, 1}, {1, 0, 15, 3002, 1}, {1, 0, 255, 3002, 1},
        {1, 0, 0, 3002, 1},    {1, 0, 14, 0, 1},           {1, 0, 14, 801, 1},  {4, 0, 14, 3002, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dev " << c.dev << " unit " << c.unit << " family " << c.family << " code "
                                        << c.code);
        EXPECT_EQ(serve(request(SET_RQ, c.dev, 0, rq_payload(c.unit, c.family, c.code, frame))),
                  error_reply(c.dev, SET_RQ, c.expect));
    }
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(block.header.serial_rq.lock, 0);
    EXPECT_EQ(block.header.serial_rq.status, 0);
}

TEST_F(AgentServer, RawRequestRoutesByLinkKind) {
    block.unit(3, "Remote", 3, "127.0.0.1", 1);
    block.unit(5, "Snmp", 2, "10.1.1.1", 1);
    const Bytes frame{0xB1, 0x06, 0x78, 0x00, 0x2F};
    // Behind another agent: relayed from the request itself; our serial mailbox is neither
    // taken nor written, so a UPS-off another requester posted there meanwhile stays.
    SerialRequestBlock& mb = block.header.serial_rq;
    mb.lock = 1;
    mb.status = 255;
    std::memcpy(mb.request, frame.data(), frame.size());
    mb.request_len = 5;
    const SerialRequestBlock before = mb;
    Bytes rep = serve(request(SET_RQ, 4, 0, rq_payload(0, 14, 3002, Bytes{0xC1}, -1, 255)));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].what, 'r');
    EXPECT_EQ(g_calls[0].a, 3u);
    EXPECT_EQ(g_relayed.RequestLength, 1);
    EXPECT_EQ(g_relayed.Request[0], 0xC1);
    EXPECT_EQ(g_relayed.RequestCode, 3002);
    EXPECT_EQ(std::memcmp(&before, &mb, sizeof mb), 0) << "the relay touched the serial mailbox";
    mb.lock = 0;
    mb.status = 0;
    EXPECT_EQ(rep[16], 0x77);
    EXPECT_EQ(rd16(rep, 16 + 270), 1u);
    EXPECT_EQ(rep[16 + 272], 0);

    // SNMP has no transport: nothing ran, nothing answered, and no stale answer leaks.
    g_calls.clear();
    block.header.serial_rq.answer[0] = 0x55;
    block.header.serial_rq.answer_len = 9;
    rep = serve(request(SET_RQ, 6, 0, rq_payload(0, 14, 3002, frame, -1, 0)));
    EXPECT_TRUE(g_calls.empty());
    ASSERT_EQ(rep.size(), 289u);
    EXPECT_EQ(rep[16], 0);
    EXPECT_EQ(rd16(rep, 16 + 270), 0u);
    EXPECT_EQ(rep[16 + 272], 3);
}

TEST_F(AgentServer, RawRequestWaitsForTheMailboxLock) {
    block.unit(0, "Serial", 0);
    const Bytes frame{0xB1, 0x06, 0x78, 0x00, 0x2F};
    // Held by another requester (1), or in the middle of its request (100): error 5 after
    // the wait, and the other request's bytes are left alone.
    for (std::uint8_t held : {std::uint8_t{1}, std::uint8_t{100}}) {
        block.header.serial_rq.lock = held;
        block.header.serial_rq.request[0] = 0x99;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(serve(request(SET_RQ, 1, 0, rq_payload(0, 14, 3002, frame))), error_reply(1, SET_RQ, 5)) << +held;
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
        EXPECT_EQ(block.header.serial_rq.lock, held);
        EXPECT_EQ(block.header.serial_rq.request[0], 0x99);
    }
    // Freed while we wait: the request goes on.
    block.header.serial_rq.lock = 1;
    g_lock_wait = 5;
    std::thread freer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mb_set_lock(block.header.serial_rq, 0);
    });
    Bytes rep = serve(request(SET_RQ, 1, 0, rq_payload(0, 14, 3002, frame)));
    freer.join();
    ASSERT_EQ(rep.size(), 289u);
    EXPECT_EQ(rep[16 + 272], 0);
    ASSERT_EQ(g_calls.size(), 1u);
}

TEST_F(AgentServer, PasswordCheckOfTheUdpPath) {
    block.unit(0, "First", 0);
    std::uint8_t reply[AGENT_REPLY_CAP];
    std::size_t n = 0;
    UdpHeader h{};
    h.Ident = GET_STATUS;
    h.Dev = 1;
    h.Password = 4321;
    // Not protected: every word is served.
    EXPECT_EQ(agent_password_refused(h, reply, sizeof reply, &n), 0);
    INI.System.PasswordProtection = 1234;
    EXPECT_EQ(agent_password_refused(h, reply, sizeof reply, &n), 1);
    EXPECT_EQ(Bytes(reply, reply + n), error_reply(1, GET_STATUS, 4));
    h.Password = 1234;
    EXPECT_EQ(agent_password_refused(h, reply, sizeof reply, &n), 0);
}

// Trying words from one address: a few refusals a second, the rest dropped unanswered
// (a right word among them too, so a guess cannot be told by its reply); the allowance
// refills with time and slows for a source that keeps trying; other addresses and right
// words are never held back.
TEST_F(AgentServer, WrongWordsFromOneSourceAreAnsweredAFewTimesASecond) {
    gate_setup();
    std::uint8_t reply[AGENT_REPLY_CAP];
    std::size_t n = 0;
    const UdpHeader bad = with(1), good = with(1234);
    constexpr std::uint32_t kTrier = 0x0A000001, kOther = 0x0A000002;

    for (int i = 0; i < 50; ++i) EXPECT_EQ(agent_password_gate(good, kOther, 0, reply, sizeof reply, &n), AGENT_GATE_SERVE);
    int refused = 0, dropped = 0;
    for (int i = 0; i < 10000; ++i) {
        const int r = agent_password_gate(bad, kTrier, i, reply, sizeof reply, &n);  // one a millisecond, 10 s
        refused += r == AGENT_GATE_REFUSED;
        dropped += r == AGENT_GATE_DROPPED;
    }
    EXPECT_LE(refused, 4 + 20 + 1) << "burst, then two a second, until it slows";
    EXPECT_GE(refused, 20);
    EXPECT_EQ(refused + dropped, 10000);
    EXPECT_EQ(agent_gate_dropped(), static_cast<unsigned long>(dropped));
    EXPECT_EQ(agent_password_gate(good, kTrier, 1000, reply, sizeof reply, &n), AGENT_GATE_DROPPED)
        << "no reply tells a right guess from a wrong one";
    EXPECT_EQ(agent_password_gate(good, kOther, 1000, reply, sizeof reply, &n), AGENT_GATE_SERVE);

    // After many wrong words: one every ten seconds. At 65536 words that is days.
    for (int i = 0; i < 100; ++i) agent_password_gate(bad, kTrier, 20'000 + i * 1000, reply, sizeof reply, &n);
    int later = 0;
    for (int s = 0; s < 100; ++s)
        later += agent_password_gate(bad, kTrier, 200'000 + s * 1000, reply, sizeof reply, &n) == AGENT_GATE_REFUSED;
    // The budget over all sources holds a lone trier to the same pace: what it refilled in
    // the 80 s pause (8), then one each ten seconds.
    EXPECT_LE(later, 8 + 10 + 2) << "what refilled meanwhile, then one each ten seconds";
    EXPECT_GE(later, 9);

    // Its allowance back, a right word is served and ends the slow mode.
    EXPECT_EQ(agent_password_gate(good, kTrier, 400'000, reply, sizeof reply, &n), AGENT_GATE_SERVE);
    int fresh = 0;
    for (int s = 0; s < 10; ++s)
        fresh += agent_password_gate(bad, kTrier, 400'000 + s * 1000, reply, sizeof reply, &n) == AGENT_GATE_REFUSED;
    EXPECT_GE(fresh, 9);
    INI.System.PasswordProtection = 0;
}

// Trying words from a new address each time (a local user has all of 127/8): the wrong
// words of all sources spend one budget, after which only a client that showed the right
// word is served; the right word from the attack is dropped like the rest, so it is never
// found. Once the attack stops, the budget refills and new clients are served again.
TEST_F(AgentServer, RotatingAddressesSpendOneBudgetAndATrustedClientIsStillServed) {
    gate_setup();
    std::uint8_t reply[AGENT_REPLY_CAP];
    std::size_t n = 0;
    constexpr std::uint32_t kClient = 0x0100007F;  // 127.0.0.1 in network order
    ASSERT_EQ(agent_password_gate(with(1234), kClient, 0, reply, sizeof reply, &n), AGENT_GATE_SERVE);

    int served = 0, refused = 0, client_served = 0;
    for (std::uint32_t i = 1; i <= 5000; ++i) {  // one a millisecond; the right word at i = 1234
        const int r = agent_password_gate(with(static_cast<std::uint16_t>(i)), 0x7F000000u + i * 7, i, reply,
                                          sizeof reply, &n);
        served += r == AGENT_GATE_SERVE;
        refused += r == AGENT_GATE_REFUSED;
        if (i % 100 == 0) client_served += agent_password_gate(with(1234), kClient, i, reply, sizeof reply, &n) == AGENT_GATE_SERVE;
    }
    EXPECT_EQ(served, 0) << "the word was found";
    EXPECT_LE(refused, 20 + 1) << "the budget, and what refilled in 5 s";
    EXPECT_EQ(client_served, 50) << "the trusted client must keep being served";
    // A client that has not shown the word yet gets nothing while the budget is spent.
    EXPECT_EQ(agent_password_gate(with(1234), 0x0200007F, 5000, reply, sizeof reply, &n), AGENT_GATE_DROPPED);
    // The attack over, the budget refills at one word each ten seconds: a new client is
    // served again within seconds.
    EXPECT_EQ(agent_password_gate(with(1234), 0x0200007F, 20'000, reply, sizeof reply, &n), AGENT_GATE_SERVE);
    INI.System.PasswordProtection = 0;
}

// An address that spent its own allowance gets none back because many other addresses
// came and went meanwhile (a table that pushes its oldest entry out would start it afresh).
TEST_F(AgentServer, AnAddressNeverGetsAFreshAllowanceBackFromOtherAddresses) {
    gate_setup();
    std::uint8_t reply[AGENT_REPLY_CAP];
    std::size_t n = 0;
    const UdpHeader bad = with(1);
    constexpr std::uint32_t kA = 0x0A000001;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(agent_password_gate(bad, kA, 0, reply, sizeof reply, &n), AGENT_GATE_REFUSED);
    EXPECT_EQ(agent_password_gate(bad, kA, 0, reply, sizeof reply, &n), AGENT_GATE_DROPPED);
    for (std::uint32_t i = 0; i < 5000; ++i) agent_password_gate(bad, 0x0C000000u + i, 0, reply, sizeof reply, &n);
    for (int ms : {0, 100, 400})
        EXPECT_EQ(agent_password_gate(bad, kA, ms, reply, sizeof reply, &n), AGENT_GATE_DROPPED) << ms;
    INI.System.PasswordProtection = 0;
}

// A client that showed the word is known by its address and port: another program trying
// words from the same address (another port) spends neither its allowance nor its
// standing, finds nothing, and the client keeps being served; a typo of the client is
// refused and the next right word served.
TEST_F(AgentServer, AKnownClientIsNotShadowedByTryingFromItsAddress) {
    gate_setup();
    std::uint8_t reply[AGENT_REPLY_CAP];
    std::size_t n = 0;
    constexpr std::uint32_t kLocal = 0x0100007F;
    constexpr std::uint16_t kViewerPort = 0x3A5C, kOtherPort = 0x1234;
    ASSERT_EQ(agent_password_gate(with(1234), kLocal, kViewerPort, 0, reply, sizeof reply, &n), AGENT_GATE_SERVE);
    int found = 0, refused = 0, viewer = 0;
    for (int i = 1; i <= 3000; ++i) {
        const int r = agent_password_gate(with(static_cast<std::uint16_t>(1234 - 1500 + i)), kLocal, kOtherPort, i, reply,
                                          sizeof reply, &n);
        found += r == AGENT_GATE_SERVE;
        refused += r == AGENT_GATE_REFUSED;
        if (i % 100 == 0) viewer += agent_password_gate(with(1234), kLocal, kViewerPort, i, reply, sizeof reply, &n) == AGENT_GATE_SERVE;
    }
    EXPECT_EQ(found, 0);
    EXPECT_LE(refused, 4 + 6 + 1) << "the address's own allowance over 3 s";
    EXPECT_EQ(viewer, 30);
    EXPECT_EQ(agent_password_gate(with(99), kLocal, kViewerPort, 3000, reply, sizeof reply, &n), AGENT_GATE_REFUSED);
    EXPECT_EQ(agent_password_gate(with(1234), kLocal, kViewerPort, 3001, reply, sizeof reply, &n), AGENT_GATE_SERVE);

    // Wrong words in a row from the known port (another program took it over) end its
    // standing: once the budget is spent, nothing more from it is answered, the word neither.
    int lost_refused = 0;
    for (int i = 0; i < 8; ++i)
        lost_refused += agent_password_gate(with(static_cast<std::uint16_t>(100 + i)), kLocal, kViewerPort, 4000 + i * 500,
                                            reply, sizeof reply, &n) == AGENT_GATE_REFUSED;
    EXPECT_EQ(lost_refused, 8);
    for (std::uint32_t i = 0; i < 50; ++i) agent_password_gate(with(1), 0x0D000000u + i, 7999, reply, sizeof reply, &n);
    EXPECT_EQ(agent_password_gate(with(1234), kLocal, kViewerPort, 8000, reply, sizeof reply, &n), AGENT_GATE_DROPPED);
    INI.System.PasswordProtection = 0;
}

TEST_F(AgentServer, BrowseOverTheModemLinkLeavesTheLastRecord) {
    for (int s : {0, 4, 9}) block.unit(s, "Unit", 0);
    Bytes rep = serve(request(GET_BROWSEDATA, 0xFFFF));
    ASSERT_EQ(rep.size(), 264u);
    EXPECT_EQ(rd16(rep, 0), 16u);
    EXPECT_EQ(rd16(rep, 2), 0xFFFFu);
    EXPECT_EQ(rd16(rep, 8), 248u);
    EXPECT_EQ(rd16(rep, 12), 0u);
    EXPECT_EQ(rd16(rep, 16 + 162), 10u);
}
