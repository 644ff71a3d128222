// UPS-off and UPS-command requests against a stand-in for the polling engine that serves
// the serial mailbox inside the requester's wait, with a clock that moves one second a
// look: what reaches the mailbox, what the routine reports, and that a request that was
// not delivered (no answer, busy mailbox, no transport, no frame) never reads as success.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/ini_record.h"
#include "foundation/record_copy.h"
#include "foundation/shared_block.h"
#include "sharecom/agent_packets.h"
#include "sharecom/frames.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/ups_requests.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Posted {
    std::uint16_t target;
    std::uint8_t family;
    std::uint16_t code;
    Bytes frame;
    std::uint8_t lock;  // as the engine found it: 1 a fresh hold, 100 the hold it saw before
};

struct NetCall {
    std::uint16_t type;
    std::string host;
    std::uint16_t device;
    Bytes payload;
    std::uint8_t link_kind;
    std::uint16_t password;
};

// The stand-in engine and peers, driven from the requester's wait.
std::vector<Posted> g_posted;
std::vector<NetCall> g_net;
bool g_answer = true;        // the engine answers raw requests
int g_net_result = 0;        // what the network transport reports
bool g_net_reply = false;    // the remote agent answers a relayed request
std::time_t g_clock = 1000;
int g_steps = 0;

void engine_step() {
    ++g_steps;
    ++g_clock;
    SerialRequestBlock& mb = SM->serial_rq;
    const std::uint8_t lock = mb_lock(mb);
    if (lock == MB_LOCK_TAKEN) mb_set_lock(mb, MB_LOCK_SEEN);
    if (mb_status(mb) == MB_POSTED) {
        g_posted.push_back(
            {mb.target_slot, mb.family, mb.code, Bytes(mb.request, mb.request + mb.request_len), lock});
        if (g_answer) {
            mb.answer[0] = 0x06;
            mb.answer_len = 1;
            mb_set_status(mb, MB_ANSWERED);
        } else {
            mb_set_status(mb, MB_SENT);
        }
    }
    if (g_net_reply && SM->net_rq.status == RQ_SENT) {
        std::memcpy(SM->net_rq.answer, "REMOTE", 6);
        SM->net_rq.answer_len = 6;
        SM->net_rq.status = 0;
    }
}

std::time_t fake_clock() { return g_clock; }

int fake_send(std::uint16_t type, const char* host, std::uint16_t device, const std::uint8_t* payload, std::size_t len,
              std::uint8_t link_kind, std::uint16_t password) {
    g_net.push_back({type, host, device, Bytes(payload, payload + len), link_kind, password});
    return g_net_result;
}

class UpsRequests : public ::testing::Test {
protected:
    void SetUp() override {
        INI = IniRecord{};
        INI.Network.Port = 0;  // a private block of our own
        ASSERT_EQ(alloc_SM(2), 0);
        frames_reset();
        g_posted.clear();
        g_net.clear();
        g_answer = true;
        g_net_result = 0;
        g_net_reply = false;
        g_steps = 0;
        ups_rq_keepalive = engine_step;
        ups_rq_pause_ms = 0;
        ups_rq_clock = fake_clock;
        ups_rq_daemon = true;
        ups_rq_net_send = fake_send;
        ups_rq_net_receive = nullptr;
        unit(0, "torva", "TORVA-2-UPSSIM", 0, 1);
        unit(1, "quelm", "QUELM-2-UPSSIM", 0, 2);
        unit(2, "switch", "QUELM32-UPSSIM", 0, 3);
        unit(3, "remote", "TORVA-2-UPSSIM", 3, 0);
        unit(4, "pxn", "TORVA-2-UPSSIM", 4, 0);
        unit(5, "snmp", "TORVA-2-UPSSIM", 2, 5);
        unit(6, "unknown", "NO SUCH MODEL", 0, 6);
        unit(7, "r1628", "QUELM-2-UPSSIM", 5, 0);
    }
    void TearDown() override {
        ups_rq_keepalive = nullptr;
        ups_rq_pause_ms = 250;
        ups_rq_clock = nullptr;
        ups_rq_daemon = false;
        ups_rq_net_send = UpsNetSend;
        ups_rq_net_receive = UpsNetReceiveStep;
        clear_SM();
    }
    static void unit(int d, const char* name, const char* type, std::uint16_t link, std::uint8_t addr) {
        UpsRecord& u = INI.Ups[d];
        bytes::text_put(u.Name, sizeof u.Name, name);
        bytes::text_put(u.Type, sizeof u.Type, type);
        bytes::text_put(u.IPAddress, sizeof u.IPAddress, "127.0.0.1");
        u.Connection = link;
        u.Address = addr;
        u.Device = static_cast<std::uint16_t>(d + 1);
        u.Password = 0x1234;
    }
    static void mailbox_idle() {
        EXPECT_EQ(mb_lock(SM->serial_rq), MB_LOCK_FREE);
        EXPECT_FALSE(mb_busy(mb_status(SM->serial_rq)));
    }
};

}  // namespace

TEST_F(UpsRequests, NoDelayMeansNoRequest) {
    EXPECT_EQ(DalvorUPSOFF(0, 0, 10), UPSRQ_NOTHING);
    EXPECT_EQ(DalvorUPSOFF(0, 0xFFFF, 10), UPSRQ_NOTHING);
    EXPECT_TRUE(g_posted.empty());
    EXPECT_EQ(SM->port_state.last_rq_kind, 0);
}

TEST_F(UpsRequests, TorvaUpsOffThroughTheMailbox) {
    EXPECT_EQ(DalvorUPSOFF(0, 120, UPS_NO_RESTART), UPSRQ_OK);
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].target, 0);
    EXPECT_EQ(g_posted[0].family, 14);
    EXPECT_EQ(g_posted[0].code, 3002);
    EXPECT_EQ(g_posted[0].frame, (Bytes{0xB1, 0x06, 0x78, 0x00, 0x2F}));
    mailbox_idle();
    EXPECT_EQ(SM->port_state.last_rq_kind, PORT_RQ_UPS_OFF);
    EXPECT_EQ(SM->port_state.last_rq_value1, 120);
    EXPECT_EQ(SM->port_state.last_rq_value2, 0xFFFF);

    // With a restart: the restart frame, then the delay frame, both in one hold of the
    // lock (the engine polls no other unit in between).
    g_posted.clear();
    EXPECT_EQ(DalvorUPSOFF(0, 60, 5), UPSRQ_OK);
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[0].frame[1], 0x02);
    EXPECT_EQ(g_posted[1].frame[1], 0x01);
    EXPECT_EQ(g_posted[0].lock, MB_LOCK_TAKEN);
    EXPECT_EQ(g_posted[1].lock, MB_LOCK_SEEN) << "the lock was given up between the two frames";
    mailbox_idle();

    // The unit says it cannot restart by itself: the restart is dropped.
    g_posted.clear();
    SM_DEV[0]->dd.flag_byte = 0x04;
    EXPECT_EQ(DalvorUPSOFF(0, 120, 10), UPSRQ_OK);
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0].frame, (Bytes{0xB1, 0x06, 0x78, 0x00, 0x2F}));
    EXPECT_EQ(SM->port_state.last_rq_value2, 10);  // the request as asked is what is noted
}

TEST_F(UpsRequests, QuelmFamiliesShareTheMailboxFamily) {
    EXPECT_EQ(DalvorUPSOFF(1, 300, UPS_NO_RESTART), UPSRQ_OK);
    EXPECT_EQ(DalvorUPSOFF(2, 0xFFF0, UPS_NO_RESTART), UPSRQ_OK);
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[0].family, 21);
    EXPECT_EQ(g_posted[1].family, 21);
    EXPECT_EQ(g_posted[1].target, 2);
    EXPECT_EQ(Bytes(g_posted[0].frame.begin() + 3, g_posted[0].frame.begin() + 11),
              (Bytes{'C', 'S', '0', '4', 0x30, 0x31, 0x32, 0x3C}));
    // Above 0xF000 a serial frame carries 0xF000.
    EXPECT_EQ(Bytes(g_posted[1].frame.begin() + 7, g_posted[1].frame.begin() + 11), (Bytes{0x3F, 0x30, 0x30, 0x30}));
}

// The restart rule reads the flag byte and firmware id as one decoder commit left them,
// while another thread rewrites them (the writer pauses half-way, as a commit of a whole
// answer may): never half of one id and half of the other. The slot has no set-up name,
// as here, and still works.
TEST_F(UpsRequests, TheRestartRuleReadsTheFirmwareIdOfOneCommit) {
    DeviceRecord& rec = *SM_DEV[1];
    auto commit = [&rec](const char* fw, std::uint8_t flag) {
        RecordWrite w(rec);
        rec.dd.flag_byte = flag;
        std::memcpy(rec.dd.fw_ident, fw, 3);
        for (int k = 0; k < 50; ++k) std::this_thread::yield();
        std::memcpy(rec.dd.fw_ident + 3, fw + 3, 3);
    };
    commit("QDF108", 0x04);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) commit(i % 2 ? "QDF108" : "ABC999", i % 2 ? 0x04 : 0x00);
    });
    int torn = 0;
    for (int i = 0; i < 3000; ++i) {
        UpsRoute r;
        ASSERT_EQ(ups_route(1, r), 0);
        const std::string fw(r.fw_ident);
        const bool whole = (fw == "QDF108" && r.flag_byte == 0x04) || (fw == "ABC999" && r.flag_byte == 0x00);
        if (!whole) ++torn;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0) << "read while the record was being rewritten";
}

TEST_F(UpsRequests, UnansweredRequestIsATimeOut) {
    g_answer = false;
    EXPECT_EQ(DalvorUPSOFF(0, 120, UPS_NO_RESTART), UPSRQ_TIMEOUT);
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(mb_status(SM->serial_rq), MB_TIMED_OUT);
    EXPECT_EQ(mb_lock(SM->serial_rq), MB_LOCK_FREE);
    // 14 s of patience, a look a second: never much less, never much more.
    EXPECT_GE(g_steps, 14);
    EXPECT_LE(g_steps, 17);

    g_posted.clear();
    EXPECT_EQ(DalvorUPSCommand(1, 6, 0), UPSRQ_TIMEOUT);
    EXPECT_EQ(g_posted.size(), 1u);
}

TEST_F(UpsRequests, LockedMailboxIsReportedBusy) {
    // Somebody else holds the mailbox and never lets go.
    ASSERT_TRUE(mb_cas_lock(SM->serial_rq, MB_LOCK_FREE, MB_LOCK_TAKEN));
    ups_rq_keepalive = [] { ++g_clock; ++g_steps; };
    EXPECT_EQ(DalvorUPSOFF(0, 60, 5), UPSRQ_BUSY);
    EXPECT_EQ(mb_lock(SM->serial_rq), MB_LOCK_TAKEN);  // not taken over
    EXPECT_FALSE(mb_busy(mb_status(SM->serial_rq)));
    EXPECT_LE(g_steps, 17);  // and the second frame did not wait again
}

TEST_F(UpsRequests, RoutesWithoutASerialFrame) {
    // PXN300 refuses; SNMP has no transport (its address may belong to a serial unit);
    // an unidentified model has no frame; an unused slot is no unit.
    EXPECT_EQ(DalvorUPSOFF(4, 60, 5), UPSRQ_NOTHING);
    EXPECT_EQ(DalvorUPSCommand(4, 4, 0), UPSRQ_NOTHING);
    EXPECT_EQ(DalvorUPSOFF(5, 60, 5), UPSRQ_NO_TRANSPORT);
    EXPECT_EQ(DalvorUPSCommand(5, 4, 0), UPSRQ_NO_TRANSPORT);
    EXPECT_EQ(DalvorUPSOFF(6, 60, 5), UPSRQ_NO_FRAME);
    EXPECT_EQ(DalvorUPSOFF(9, 60, 5), UPSRQ_BAD_UNIT);
    EXPECT_EQ(DalvorUPSCommand(2, 4, 0), UPSRQ_NO_FRAME);                      // switches take no commands
    EXPECT_EQ(DalvorUPSCommand(0, UPS_CMD_SENSOR_OUTPUT, 0x0101), UPSRQ_NO_FRAME);  // no serial frame
    EXPECT_TRUE(g_posted.empty());
    EXPECT_TRUE(g_net.empty());
    mailbox_idle();
}

TEST_F(UpsRequests, CommandsByFamily) {
    EXPECT_EQ(DalvorUPSCommand(0, 11, 77), UPSRQ_OK);
    EXPECT_EQ(DalvorUPSCommand(1, 4, 77), UPSRQ_OK);
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[0].frame, (Bytes{0xB1, 0x03, 0, 0, 0xB4}));  // the value is not in a serial frame
    EXPECT_EQ(g_posted[1].frame.size(), 15u);
    EXPECT_EQ(SM->port_state.last_rq_kind, PORT_RQ_COMMAND);
    EXPECT_EQ(SM->port_state.last_rq_value1, 4);
    EXPECT_EQ(SM->port_state.last_rq_value2, 77);
}

TEST_F(UpsRequests, NetworkUnitsGetDatagrams) {
    SM->net_rq.status = 99;
    EXPECT_EQ(DalvorUPSOFF(3, 0xF123, 7), UPSRQ_OK);
    ASSERT_EQ(g_net.size(), 1u);
    EXPECT_EQ(g_net[0].type, SET_UPSSHUTDOWN);
    EXPECT_EQ(g_net[0].host, "127.0.0.1");
    EXPECT_EQ(g_net[0].device, 4);
    EXPECT_EQ(g_net[0].link_kind, 3);
    EXPECT_EQ(g_net[0].password, 0x1234);
    EXPECT_EQ(g_net[0].payload, (Bytes{0x23, 0xF1, 0x07, 0x00}));  // not capped: the agent caps
    EXPECT_EQ(SM->net_rq.status, 0);

    EXPECT_EQ(DalvorUPSCommand(7, UPS_CMD_SENSOR_OUTPUT, 0x0201), UPSRQ_OK);
    ASSERT_EQ(g_net.size(), 2u);
    EXPECT_EQ(g_net[1].type, SET_UPSCOMMAND);
    EXPECT_EQ(g_net[1].link_kind, 5);
    EXPECT_EQ(g_net[1].payload, (Bytes{15, 0, 0x01, 0x02}));

    // A datagram that could not be sent is a failure, and the viewer's result byte says so.
    g_net_result = 9;
    EXPECT_EQ(DalvorUPSOFF(3, 60, UPS_NO_RESTART), UPSRQ_NO_TRANSPORT);
    EXPECT_EQ(SM->net_rq.status, RQ_TIMED_OUT);
    // While a relay holds the relay mailbox its status is left alone.
    g_net_result = 0;
    SM->net_rq.lock = 1;
    SM->net_rq.status = RQ_SENT;
    EXPECT_EQ(DalvorUPSCommand(3, 4, 0), UPSRQ_OK);
    EXPECT_EQ(SM->net_rq.status, RQ_SENT);
    EXPECT_TRUE(g_posted.empty());
}

TEST_F(UpsRequests, WithoutTheClientSocketNothingIsSent) {
    ups_rq_net_send = UpsNetSend;
    EXPECT_EQ(DalvorUPSOFF(3, 60, UPS_NO_RESTART), UPSRQ_NO_TRANSPORT);
    EXPECT_EQ(DalvorUPSCommand(7, 4, 0), UPSRQ_NO_TRANSPORT);
}

TEST_F(UpsRequests, ViewerRemoteUnit) {
    bytes::text_put(UpsRqRemote.host, sizeof UpsRqRemote.host, "10.1.2.3");
    UpsRqRemote.device = 2;
    UpsRqRemote.family = 14;
    UpsRqRemote.password = 77;
    EXPECT_EQ(DalvorUPSOFF(16, 90, UPS_NO_RESTART), UPSRQ_OK);
    ASSERT_EQ(g_net.size(), 1u);
    EXPECT_EQ(g_net[0].host, "10.1.2.3");
    EXPECT_EQ(g_net[0].device, 2);
    EXPECT_EQ(g_net[0].link_kind, 3);
    EXPECT_EQ(g_net[0].password, 77);
    EXPECT_EQ(SM->port_state.last_rq_kind, 0);  // only slots 0..15 are noted
    UpsRqRemote = UpsRemoteUnit{};
}

TEST_F(UpsRequests, RelayedRawRequest) {
    // A raw request for unit 3 (behind another agent) goes out through the relay mailbox
    // alone: the serial mailbox, held by another requester with a posted UPS-off, stays.
    SerialRequestBlock& mb = SM->serial_rq;
    ASSERT_TRUE(mb_cas_lock(mb, MB_LOCK_FREE, MB_LOCK_TAKEN));
    const std::uint8_t off[5] = {0xB1, 0x06, 0x78, 0x00, 0x2F};
    std::memcpy(mb.request, off, sizeof off);
    mb.request_len = 5;
    mb_set_status(mb, MB_POSTED);
    g_answer = false;  // the engine leaves the posted UPS-off alone here
    RqRequest rq{};
    rq.Family = 14;
    rq.RequestCode = 3002;
    rq.Request[0] = 0xC1;
    rq.RequestLength = 1;
    RqAnswer a{};

    g_net_reply = true;
    EXPECT_EQ(relay_raw_request(3, rq, a), UPSRQ_OK);
    ASSERT_EQ(g_net.size(), 1u);
    EXPECT_EQ(g_net[0].type, SET_RQ);
    ASSERT_EQ(g_net[0].payload.size(), RQ_REQUEST_SIZE);
    EXPECT_EQ(g_net[0].payload[1], 3);      // unit byte
    EXPECT_EQ(g_net[0].payload[7], 0xC1);   // request bytes
    EXPECT_EQ(bytes::le16(g_net[0].payload.data(), 277), 1);
    EXPECT_EQ(std::string(SM->relay_host), "127.0.0.1");
    EXPECT_EQ(SM->relay_unit, 4);
    EXPECT_EQ(a.Status, MB_ANSWERED);
    EXPECT_EQ(a.AnswerLength, 6);
    EXPECT_EQ(std::memcmp(a.Answer, "REMOTE", 6), 0);
    EXPECT_EQ(SM->net_rq.lock, 0);
    EXPECT_EQ(mb_status(mb), MB_SENT) << "the other requester's UPS-off is the engine's to send, untouched";
    EXPECT_EQ(std::memcmp(mb.request, off, sizeof off), 0);
    EXPECT_NE(mb_lock(mb), MB_LOCK_FREE);

    // No reply: 14 s, then status 3.
    g_net_reply = false;
    g_steps = 0;
    EXPECT_EQ(relay_raw_request(3, rq, a), UPSRQ_TIMEOUT);
    EXPECT_EQ(a.Status, MB_TIMED_OUT);
    EXPECT_GE(g_steps, 14);
    EXPECT_LE(g_steps, 17);
    // Not sendable, and not a network unit.
    g_net_result = 9;
    EXPECT_EQ(relay_raw_request(3, rq, a), UPSRQ_NO_TRANSPORT);
    EXPECT_EQ(relay_raw_request(0, rq, a), UPSRQ_NO_TRANSPORT);
    EXPECT_EQ(SM->net_rq.lock, 0);
    EXPECT_EQ(mb_status(mb), MB_SENT);
}
