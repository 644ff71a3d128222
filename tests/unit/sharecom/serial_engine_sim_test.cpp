// The polling engine against the UPS simulator on a pseudo-terminal: the engine runs in
// this process, driven step by step as the serial threads drive it (a tick, then a read
// pass), with a test clock; the results are read from a real shared segment of the test's
// own port, removed at the end.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/model_id.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"
#include "serial_pty.h"
#include "serial_test_env.h"
#include "sharecom/answer_sink.h"
#include "sharecom/frames.h"
#include "sharecom/quelm_decode.h"
#include "sharecom/serial_engine.h"
#include "sharecom/serial_line.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/torva_decode.h"
#include "tests/e2e/harness/ports.h"
#include "tests/e2e/harness/prog_dir.h"
#include "tests/e2e/harness/segment.h"
#include "tests/e2e/harness/upssim.h"

namespace {

std::time_t g_now = 0;
std::time_t sim_clock() { return g_now; }

std::string text(const char* field, std::size_t n) { return std::string(bytes::text_view(field, n)); }

struct UnitSpec {
    int slot;
    std::uint8_t family;
    std::uint8_t address;
};

struct SimEngine : ::testing::Test {
    e2e::PortLease lease = e2e::lease_port(23400, 60);
    std::unique_ptr<e2e::SegmentCleanup> cleanup;
    e2e::ProgDir dir{"trv_engine_sim"};
    e2e::Upssim sim;
    serial_test::EngineEnv env;
    int steps = 0;

    void SetUp() override {
        ASSERT_TRUE(lease) << "no free port for the segment";
        cleanup = std::make_unique<e2e::SegmentCleanup>(lease.port());
        ASSERT_EQ(alloc_SM_key(static_cast<key_t>(lease.port())), SM_OK);
        g_now = 1'700'000'000;
        ASSERT_EQ(env.begin(sim_clock, g_now), 0);
    }
    void TearDown() override {
        env.end();
        sim.stop();
        clear_SM();
    }

    // The simulator with its units, and the records as device set-up fills them.
    void start(const std::vector<std::string>& sim_units, const std::vector<UnitSpec>& units,
               std::uint8_t check_rate) {
        std::vector<std::string> args;
        for (const auto& u : sim_units) {
            args.push_back("--unit");
            args.push_back(u);
        }
        ASSERT_TRUE(sim.start(dir.path(), args)) << sim.errors();
        for (const UnitSpec& u : units) {
            DeviceRecord& r = *SM_DEV[u.slot];
            std::memset(&r, 0, sizeof r);
            bytes::text_put(r.name, sizeof r.name, "UPS " + std::to_string(u.slot));
            r.family = u.family;
            r.address = u.address;
            r.link_kind = 0;
            r.port_index = 0;
            r.dd.setup_marker = 1;
            for (auto& e : r.dd.sensors) e.state = SENSOR_ABSENT;
            if (u.family == FAMILY_QUELM) r.dd.status_bytes[0] = 8;
        }
        serial_test::configure_line(sim.pty(), 2400, check_rate);
        serial_dev = static_cast<int>(units.size());
        serial_error = open_serial_port();
        ASSERT_EQ(serial_error, 0);
    }

    // One 250 ms step of the serial threads: the request thread's tick, then the reader
    // pass over what the simulator sent. Four steps make a second of the test clock.
    void step() {
        real_time = static_cast<std::uint32_t>(g_now);
        SerialCommRQ(g_now);
        int wait_ms = 40;  // the simulator answers within a few milliseconds
        while (wait_packet.load() && !packet_ready() && serial_test::readable(port, wait_ms)) {
            SerialComm();
            wait_ms = 30;
        }
        if (++steps % 4 == 0) ++g_now;
    }
    void run_seconds(int s) {
        for (int i = 0; i < 4 * s; ++i) step();
    }
    // Steps until `done` holds or `limit_s` seconds of the test clock passed.
    template <typename F>
    bool run_until(F done, int limit_s) {
        const std::time_t end = g_now + limit_s;
        while (g_now <= end) {
            if (done()) return true;
            step();
        }
        return done();
    }

    // QUELM requests unit `id` received.
    long requests(int id) {
        long n = 0;
        for (const char* k : {"gi", "gn", "rs", "re", "rc"}) n += counter(id, k);
        return n;
    }
    DeviceRecord& rec(int slot) { return *SM_DEV[slot]; }
    // The unit's communication status as another process sees it in the segment.
    std::uint8_t outside_comm(int slot) {
        auto s = e2e::Segment::attach(lease.port());
        return s ? s->u8(e2e::seg::record_offset(static_cast<std::size_t>(slot)) + e2e::seg::kDevCommStatus)
                 : 0xEE;
    }
    std::uint16_t outside_status_word(int slot) {
        auto s = e2e::Segment::attach(lease.port());
        return s ? s->u16(e2e::seg::record_offset(static_cast<std::size_t>(slot)) + e2e::seg::kDevStatusWord)
                 : 0xEEEE;
    }
    // A counter of the simulator's status reply ("ext_polls", ...) for unit `id`.
    long counter(int id, const std::string& name) {
        auto r = sim.command("status " + std::to_string(id));
        if (!r) return -1;
        const std::string head = "unit " + std::to_string(id) + " counters ";
        const auto line = r->find(head);
        if (line == std::string::npos) return -1;
        const std::string counters = r->substr(line, r->find('\n', line) - line);
        const auto at = counters.find(" " + name + "=");
        if (at == std::string::npos) return -1;
        return std::strtol(counters.c_str() + at + name.size() + 2, nullptr, 10);
    }
};

void step_cb(void* ctx) { static_cast<SimEngine*>(ctx)->step(); }
std::time_t now_cb(void*) { return g_now; }

// A QUELM request with the byte-sum check: STX 0x20 (0x21+A) text check ETX.
std::vector<std::uint8_t> quelm_request(std::uint8_t address, const std::string& body) {
    std::vector<std::uint8_t> f = {0x02, 0x20, static_cast<std::uint8_t>(0x21 + address)};
    f.insert(f.end(), body.begin(), body.end());
    unsigned s = 0;
    for (std::size_t i = 1; i < f.size(); ++i) s += f[i];
    for (int k = 3; k >= 0; --k) f.push_back(static_cast<std::uint8_t>(0x30 + ((s >> (4 * k)) & 15)));
    f.push_back(0x03);
    return f;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Each family on its own

TEST_F(SimEngine, TorvaUnitIsDecodedAndAChangeOfStateCountsOnlyAfterDelayOfAlarm) {
    INI.System.DelayOfAlarm = 3;
    start({"0:torva:addr=2:variant=2"}, {{4, FAMILY_TORVA, 2}}, 1);
    // The first status answer tells the engine to use the extended poll from then on.
    ASSERT_TRUE(run_until([&] { return counter(0, "ext_polls") >= 2; }, 10));
    DeviceRecord& r = rec(4);
    EXPECT_EQ(r.torva_variant, 2);
    EXPECT_EQ(r.comm_code, COMM_OK);
    EXPECT_EQ(outside_comm(4), COMM_OK);
    EXPECT_EQ(text(r.dd.comm_text, 30), "OK");
    EXPECT_EQ(r.data_valid, 1);
    EXPECT_EQ(r.dd.model_code, 104);
    EXPECT_EQ(r.dd.in_volt[0], 230);
    EXPECT_EQ(r.dd.in_freq, 500);
    EXPECT_EQ(r.dd.batt_capacity, 100);
    EXPECT_EQ(text(r.dd.status_msg, 30), "On Line");
    EXPECT_EQ(r.status_word, 0);

    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    const long answers = counter(0, "answers");
    // The first answer that carries the change starts the delay.
    ASSERT_TRUE(run_until([&] { return counter(0, "answers") > answers; }, 5));
    const std::time_t seen = g_now;
    while (g_now <= seen + 3) {
        EXPECT_FALSE(r.status_word & SW_ON_BATTERY) << g_now - seen;
        EXPECT_EQ(text(r.dd.status_msg, 30), "On Line");
        step();
    }
    ASSERT_TRUE(run_until([&] { return (r.status_word & SW_ON_BATTERY) != 0; }, 3));
    EXPECT_TRUE(outside_status_word(4) & SW_ON_BATTERY);
    const std::string msg = text(r.dd.status_msg, 30);
    EXPECT_EQ(msg, "AC fail remaining 30 min.");
    run_seconds(3);
    EXPECT_EQ(text(r.dd.status_msg, 30), msg) << "a good answer keeps the committed message";
    EXPECT_EQ(r.comm_code, COMM_OK);
}

TEST_F(SimEngine, TorvaUnitsOfEveryPollVariantAboveAddressZeroReadWhatTheUnitReports) {
    // Variant 0 (0xC0 + A), variant 1 (0xF0 + A, its own battery and bypass form) and the
    // extended poll, each away from address 0, each read back as the simulator states it.
    start({"0:torva:addr=3:variant=0", "1:torva:addr=5:variant=1", "2:torva:addr=7:variant=2"},
          {{0, FAMILY_TORVA, 3}, {1, FAMILY_TORVA, 5}, {2, FAMILY_TORVA, 7}}, 0);
    for (int id : {0, 1, 2}) {
        ASSERT_TRUE(sim.command_ok("set " + std::to_string(id) + " batt_v 244"));
        ASSERT_TRUE(sim.command_ok("set " + std::to_string(id) + " bypass_v 226"));
        ASSERT_TRUE(sim.command_ok("set " + std::to_string(id) + " batt_i 12.5"));
    }
    ASSERT_TRUE(run_until([&] { return counter(1, "polls_f0") >= 2 && counter(2, "ext_polls") >= 2; }, 20))
        << sim.command("status").value_or("");
    const std::uint8_t variants[] = {0, 1, 2};
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        const DeviceData& dd = rec(s).dd;
        EXPECT_EQ(rec(s).torva_variant, variants[s]);
        EXPECT_EQ(rec(s).comm_code, COMM_OK);
        EXPECT_EQ(dd.batt_volt, 244);
        EXPECT_EQ(dd.bypass_volt[0], 226);
        EXPECT_EQ(dd.batt_curr_dir, 1) << "charging";
        EXPECT_EQ(dd.batt_curr, 125) << "tenths of an ampere while charging";
    }

    for (int id : {0, 1, 2}) ASSERT_TRUE(sim.command_ok("set " + std::to_string(id) + " battery 1"));
    ASSERT_TRUE(run_until([&] {
        for (int s = 0; s < 3; ++s)
            if (!(rec(s).status_word & SW_ON_BATTERY)) return false;
        return true;
    }, 20));
    for (int s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(rec(s).dd.batt_curr_dir, 0) << "discharging";
        EXPECT_EQ(rec(s).dd.batt_curr, 1250) << "hundredths of an ampere while discharging";
    }
}

TEST_F(SimEngine, QuelmUnitAndTransferSwitchAreWalkedThroughTheirCyclesInCrcMode) {
    INI.System.DelayOfAlarm = 1;
    start({"0:quelm21:addr=3:crc", "1:quelm30:addr=4:crc"},
          {{0, FAMILY_QUELM, 3}, {1, FAMILY_QUELM_TS, 4}}, 0);
    ASSERT_TRUE(run_until([&] { return counter(0, "rc") >= 1 && counter(1, "re") >= 2; }, 20))
        << sim.command("status").value_or("") << " comm " << int(rec(0).comm_code) << "/" << int(rec(1).comm_code);
    EXPECT_EQ(quelm_error_control.load(), 1) << "the GI answer switched the line to CRC-16";
    EXPECT_EQ(counter(0, "bad_check_rx"), 0);
    EXPECT_EQ(counter(1, "bad_check_rx"), 0);
    EXPECT_EQ(counter(0, "naks"), 0);
    // The cycles: 21 asks RS twice per round, 30 has no RC.
    EXPECT_GE(counter(0, "rs"), 2 * counter(0, "gi") - 2);
    EXPECT_EQ(counter(1, "rc"), 0);

    DeviceRecord& q = rec(0);
    EXPECT_EQ(q.comm_code, COMM_OK);
    EXPECT_EQ(outside_comm(0), COMM_OK);
    EXPECT_EQ(text(q.dd.ident1, 16), "QUELM-2-UPSSIM  ");
    EXPECT_EQ(text(q.dd.fw_ident, 12).substr(0, 6), "QDF100");
    EXPECT_EQ(q.dd.in_volt[0], 230);
    EXPECT_EQ(q.dd.in_freq, 500);
    EXPECT_EQ(q.dd.nominal_va, 10000);
    EXPECT_EQ(q.dd.out_curr[0], 109);
    EXPECT_EQ(q.dd.in_curr[0], NO_READING16);
    EXPECT_EQ(text(q.dd.status_msg, 30), "On Line");
    DeviceRecord& ts = rec(1);
    EXPECT_EQ(ts.comm_code, COMM_OK);
    EXPECT_EQ(ts.dd.in_volt[0], 230);
    EXPECT_EQ(ts.status_word, 0);

    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    // Seen at the next RS (its status characters are stored at once), taken over only
    // after DelayOfAlarm.
    ASSERT_TRUE(run_until([&] { return (q.dd.status_bytes[0] & 0x02) != 0; }, 20));
    const std::time_t seen = g_now;
    while (g_now <= seen + 1) {
        EXPECT_FALSE(q.status_word & SW_ON_BATTERY) << g_now - seen;
        EXPECT_EQ(text(q.dd.status_msg, 30), "On Line");
        step();
    }
    ASSERT_TRUE(run_until([&] { return (q.status_word & SW_ON_BATTERY) != 0; }, 20));
    EXPECT_EQ(q.dd.flag_byte & 0x04, 0x04);
    EXPECT_EQ(text(q.dd.status_msg, 30), "AC fail remaining 30 min.");
    ASSERT_TRUE(sim.command_ok("set 1 status 100000000000"));
    ASSERT_TRUE(run_until([&] { return ts.dd.status_bytes[0] == '1'; }, 10));
    EXPECT_EQ(ts.status_word, 0) << "a transfer switch has no status word";
}

TEST_F(SimEngine, TheModelTextsTheSimulatorNamesAreIdentifiedAsItsFamiliesAndRates) {
    ASSERT_TRUE(sim.start(dir.path(), {"--unit", "0:torva:baud=1200", "--unit", "1:quelm21:addr=1:baud=4800",
                                       "--unit", "2:quelm30:addr=2:baud=9600", "--unit", "3:torva:addr=3"}))
        << sim.errors();
    const struct {
        int id;
        std::uint8_t family;
        std::uint16_t baud;
    } cases[] = {{0, FAMILY_TORVA, 1200}, {1, FAMILY_QUELM, 4800}, {2, FAMILY_QUELM_TS, 9600}, {3, FAMILY_TORVA, 2400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto reply = sim.command("status " + std::to_string(c.id));
        ASSERT_TRUE(reply);
        const auto at = reply->find(" model=");
        ASSERT_NE(at, std::string::npos) << *reply;
        const std::string model = reply->substr(at + 7, reply->find(' ', at + 7) - at - 7);
        ASSERT_NE(FindUpsModelTxt(model), nullptr) << model;
        EXPECT_EQ(FindModel.family, c.family) << model;
        EXPECT_EQ(FindModel.baud, c.baud) << model;
    }
}

// ---------------------------------------------------------------------------
// Mixed families on one line

TEST_F(SimEngine, ASilentUnitIsLostWhileTheOthersOnTheLineStayOk) {
    start({"0:torva:addr=0", "1:quelm21:addr=1", "2:quelm30:addr=2"},
          {{0, FAMILY_TORVA, 0}, {1, FAMILY_QUELM, 1}, {2, FAMILY_QUELM_TS, 2}}, 0);
    ASSERT_TRUE(run_until([&] { return counter(2, "re") >= 1; }, 20));
    for (int s = 0; s < 3; ++s) EXPECT_EQ(rec(s).comm_code, COMM_OK) << s;

    ASSERT_TRUE(sim.command_ok("silent 1 on"));
    const long torva_polls = counter(0, "polls");
    const long ts_requests = requests(2);
    ASSERT_TRUE(run_until([&] { return rec(1).comm_code == COMM_TIMEOUT; }, 60));
    EXPECT_EQ(rec(1).error_count, ERROR_LIMIT_LINE + 1);
    EXPECT_EQ(outside_comm(1), COMM_TIMEOUT);
    EXPECT_TRUE(outside_status_word(1) & SW_COMM_LOST);
    EXPECT_EQ(text(rec(1).dd.comm_text, 30), "! TIMEOUT !");
    EXPECT_EQ(text(rec(1).dd.status_msg, 30), "Communication lost");
    for (int s : {0, 2}) {
        EXPECT_EQ(rec(s).comm_code, COMM_OK) << s;
        EXPECT_EQ(outside_comm(s), COMM_OK) << s;
        EXPECT_EQ(rec(s).error_count, 0) << s;
        EXPECT_GE(rec(s).last_answer_time + 8u, static_cast<std::uint32_t>(g_now)) << s;
    }
    EXPECT_GE(counter(0, "polls"), torva_polls + 5) << "the others kept being polled";
    EXPECT_GE(requests(2), ts_requests + 5);

    ASSERT_TRUE(sim.command_ok("silent 1 off"));
    ASSERT_TRUE(run_until([&] { return rec(1).comm_code == COMM_OK; }, 20));
    EXPECT_FALSE(outside_status_word(1) & SW_COMM_LOST);
    EXPECT_EQ(text(rec(1).dd.status_msg, 30), "On Line");
}

TEST_F(SimEngine, BadChecksAndRefusalsAreCounted) {
    start({"0:torva:addr=0", "1:quelm21:addr=1"}, {{0, FAMILY_TORVA, 0}, {1, FAMILY_QUELM, 1}}, 0);
    ASSERT_TRUE(run_until([&] { return rec(0).comm_code == COMM_OK && rec(1).data_valid; }, 10));

    ASSERT_TRUE(sim.command_ok("badcheck 0 on"));
    ASSERT_TRUE(run_until([&] { return rec(0).comm_code == COMM_BAD_CHECK; }, 10));
    EXPECT_EQ(text(rec(0).dd.comm_text, 30), "! BAD CRC !");
    EXPECT_EQ(outside_comm(0), COMM_BAD_CHECK);
    EXPECT_GE(rec(0).error_count, 1);
    ASSERT_TRUE(run_until([&] { return rec(0).comm_code == COMM_ERROR_LIMIT; }, 20));
    ASSERT_TRUE(sim.command_ok("badcheck 0 off"));
    ASSERT_TRUE(run_until([&] { return rec(0).comm_code == COMM_OK; }, 10));
    EXPECT_EQ(rec(0).error_count, 0);

    ASSERT_TRUE(sim.command_ok("nak 1 on"));
    ASSERT_TRUE(run_until([&] { return rec(1).comm_code == COMM_NAK; }, 10));
    EXPECT_EQ(text(rec(1).dd.comm_text, 30), "! NAK !");
    EXPECT_EQ(outside_comm(1), COMM_NAK);
    ASSERT_TRUE(run_until([&] { return rec(1).comm_code == COMM_ERROR_LIMIT; }, 20));
    EXPECT_EQ(text(rec(1).dd.status_msg, 30), "Communication lost");
    EXPECT_TRUE(rec(1).status_word & SW_COMM_LOST);
    EXPECT_EQ(rec(0).comm_code, COMM_OK) << "the other unit is not touched";
    ASSERT_TRUE(sim.command_ok("nak 1 off"));
    ASSERT_TRUE(run_until([&] { return rec(1).comm_code == COMM_OK; }, 10));
}

// ---------------------------------------------------------------------------
// Raw requests through the mailbox

TEST_F(SimEngine, RawRequestsAreAnsweredAndCopiedBackWellInsideTheRequestersWait) {
    start({"0:torva:addr=1", "1:quelm21:addr=5"}, {{0, FAMILY_TORVA, 1}, {1, FAMILY_QUELM, 5}}, 20);
    ASSERT_TRUE(run_until([&] { return rec(0).comm_code == COMM_OK && rec(1).data_valid; }, 45));
    SerialRqWait w;
    w.step = step_cb;
    w.now = now_cb;
    w.ctx = this;
    std::uint8_t answer[MB_DATA_MAX];
    int n = -1;

    // TORVA UPS off after 120 s: B1 06 78 00 2F, acknowledged with one byte 0x06.
    const std::uint8_t off[] = {0xB1, 0x06, 0x78, 0x00, 0x2F};
    std::time_t t0 = g_now;
    ASSERT_EQ(serial_rq_exchange(SM->serial_rq, 0, FAMILY_TORVA, off, 5, answer, sizeof answer, &n, w),
              MB_ANSWERED);
    EXPECT_LE(g_now - t0, 2) << "served at the next step, not after the 20 s poll interval";
    ASSERT_EQ(n, 2);
    EXPECT_EQ(answer[0], 0x00) << "nothing arrived between the last frame and the reply";
    EXPECT_EQ(answer[1], 0x06);
    auto records = sim.command("records");
    ASSERT_TRUE(records);
    EXPECT_NE(records->find("upsoff unit=0 family=torva delay=120 restart=none"), std::string::npos) << *records;

    // QUELM command TG00: its acknowledgement frame comes back whole, unchecked.
    const auto tg = quelm_request(5, "TG00");
    t0 = g_now;
    ASSERT_EQ(serial_rq_exchange(SM->serial_rq, 1, FAMILY_QUELM, tg.data(), static_cast<int>(tg.size()), answer,
                                 sizeof answer, &n, w),
              MB_ANSWERED);
    EXPECT_LE(g_now - t0, 2);
    ASSERT_GE(n, 12);
    EXPECT_EQ(answer[0], 0x02);
    EXPECT_EQ(answer[1], 0x21 + 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer) + 3, 2), "TG");
    EXPECT_EQ(answer[n - 1], 0x03);
    EXPECT_EQ(mb_lock(SM->serial_rq), MB_LOCK_FREE);

    // Polling goes on afterwards with decoded answers.
    const std::uint32_t before = rec(0).last_answer_time;
    ASSERT_TRUE(run_until([&] { return rec(0).last_answer_time > before; }, 45));
    EXPECT_EQ(rec(0).comm_code, COMM_OK);
    EXPECT_EQ(rec(1).comm_code, COMM_OK);
}

TEST_F(SimEngine, ARawRequestForAUnitThatDoesNotAnswerTimesOutWithStatusThree) {
    start({"0:torva:addr=0:silent"}, {{0, FAMILY_TORVA, 0}}, 1);
    SerialRqWait w;
    w.step = step_cb;
    w.now = now_cb;
    w.ctx = this;
    const std::uint8_t cmd[] = {0xB0, 0x04, 0x00, 0x00, 0xB4};
    std::uint8_t answer[MB_DATA_MAX];
    int n = -1;
    const std::time_t t0 = g_now;
    EXPECT_EQ(serial_rq_exchange(SM->serial_rq, 0, FAMILY_TORVA, cmd, 5, answer, sizeof answer, &n, w),
              MB_TIMED_OUT);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(mb_status(SM->serial_rq), MB_TIMED_OUT);
    EXPECT_GT(g_now - t0, sercom_timeout());
    EXPECT_LE(g_now - t0, MB_WAIT_LIMIT_S + 1);
    auto records = sim.command("records");
    ASSERT_TRUE(records);
    EXPECT_NE(records->find("command unit=0"), std::string::npos) << "it reached the line: " << *records;
}

// ---------------------------------------------------------------------------
// Driven by events, as the serial threads drive it: the reader passes as bytes arrive and
// wakes the engine when an answer is complete; the engine steps when woken and, after a
// step that came to an outcome, once more. Cycle steps (250 ms) only where a test says so.

struct WakeDriven : SimEngine {
    int wakes = 0;
    int cycles = 0;

    // Waits up to `ms` for the line or the engine's wake descriptor and serves what came:
    // a read pass, or an engine round. False when nothing came in time.
    bool serve(int ms) {
        pollfd p[2] = {{port, POLLIN, 0}, {sercom_wake_fd(), POLLIN, 0}};
        if (::poll(p, 2, ms) <= 0) return false;
        if (p[0].revents & POLLIN) SerialComm();
        if (sercom_take_wake()) {
            ++wakes;
            real_time = static_cast<std::uint32_t>(g_now);
            SerialCommRQ_round(g_now);
        }
        return true;
    }
    // One 250 ms cycle step of the request thread, on the test clock.
    void cycle() {
        if (++cycles % 4 == 0) ++g_now;
        real_time = static_cast<std::uint32_t>(g_now);
        SerialCommRQ_round(g_now);
    }
};

// Sixteen units on one line are answered in turn without a single cycle step: every
// answer wakes the engine, which takes it and sends the next poll at once. With the clock
// standing still nothing else could move the engine on.
TEST_F(WakeDriven, SixteenUnitsAreAnsweredInTurnOnWakeUpsAlone) {
    std::vector<std::string> sims;
    std::vector<UnitSpec> units;
    for (int u = 0; u < 16; ++u) {
        sims.push_back(std::to_string(u) + ":torva:addr=" + std::to_string(u));
        units.push_back({u, FAMILY_TORVA, static_cast<std::uint8_t>(u)});
    }
    start(sims, units, 0);
    cycle();  // the first poll goes out at the first cycle step
    const int answers = 16 * 4;
    while (wakes < answers) ASSERT_TRUE(serve(3000)) << "the engine stalled after " << wakes << " answers";
    EXPECT_EQ(cycles, 1);
    long least = 1 << 30, most = 0;
    for (int u = 0; u < 16; ++u) {
        const long p = counter(u, "polls");
        least = std::min(least, p);
        most = std::max(most, p);
        EXPECT_EQ(rec(u).comm_code, COMM_OK) << u;
    }
    EXPECT_LE(most - least, 1) << "units are polled in turn";
    EXPECT_GE(least, 3);
}

// A silent unit among them still takes its whole time-out each time (more than TIMEOUT
// seconds of the clock) and is lost only after its error limit; the others keep answering
// between its time-outs on wake-ups alone.
TEST_F(WakeDriven, ASilentUnitStillTakesItsTimeOutAndErrorLimit) {
    std::vector<std::string> sims;
    std::vector<UnitSpec> units;
    for (int u = 0; u < 4; ++u) {
        sims.push_back(std::to_string(u) + ":torva:addr=" + std::to_string(u) + (u == 2 ? ":silent" : ""));
        units.push_back({u, FAMILY_TORVA, static_cast<std::uint8_t>(u)});
    }
    start(sims, units, 0);
    std::vector<std::time_t> counted;  // when the silent unit's error count rose
    int last_errors = 0;
    const long polls0 = counter(0, "polls");
    while (rec(2).comm_code != COMM_TIMEOUT && g_now < 1'700'000'000 + 120) {
        if (!serve(30)) cycle();  // nothing on the line: the clock goes on by cycle steps
        if (rec(2).error_count != last_errors) {
            last_errors = rec(2).error_count;
            counted.push_back(g_now);
        }
    }
    ASSERT_EQ(rec(2).comm_code, COMM_TIMEOUT);
    EXPECT_EQ(rec(2).error_count, ERROR_LIMIT_LINE + 1);
    ASSERT_EQ(counted.size(), static_cast<std::size_t>(ERROR_LIMIT_LINE + 1));
    for (std::size_t i = 1; i < counted.size(); ++i)
        EXPECT_GT(counted[i] - counted[i - 1], sercom_timeout()) << "time-out " << i;
    for (int u : {0, 1, 3}) EXPECT_EQ(rec(u).comm_code, COMM_OK) << u;
    EXPECT_GE(counter(0, "polls") - polls0, ERROR_LIMIT_LINE + 1) << "polled between the time-outs";
}

// Raw requests keep their place between polls when both come by wake-ups: a requester
// that posts its next request as soon as it has the answer still leaves a poll between
// any two of them, and every request is answered.
TEST_F(WakeDriven, RawRequestsKeepTheirPlaceBetweenPolls) {
    start({"0:torva:addr=0", "1:torva:addr=1"}, {{0, FAMILY_TORVA, 0}, {1, FAMILY_TORVA, 1}}, 0);
    cycle();
    while (wakes < 8) ASSERT_TRUE(serve(3000));
    const long polls0 = counter(0, "polls") + counter(1, "polls");
    const long raw0 = counter(1, "polls_f0");
    // The raw request: the other poll form of unit 1 (0xF1), which the simulator counts apart.
    const std::uint8_t raw[] = {0xF1};
    SerialRequestBlock& mb = SM->serial_rq;
    int answered = 0;
    const int requests_wanted = 10;
    for (int guard = 0; answered < requests_wanted && guard < 400; ++guard) {
        if (mb_lock(mb) == MB_LOCK_FREE || !mb_busy(mb_status(mb))) {
            if (mb_status(mb) == MB_ANSWERED && mb_lock(mb) != MB_LOCK_FREE) {
                ++answered;
                serial_rq_release(mb);
            }
            if (answered < requests_wanted && mb_lock(mb) == MB_LOCK_FREE) {
                ASSERT_TRUE(mb_cas_lock(mb, MB_LOCK_FREE, 1));
                ASSERT_EQ(serial_rq_post(mb, 1, FAMILY_TORVA, 3001, 0, raw, 1), 0);
            }
        }
        ASSERT_TRUE(serve(3000)) << "stalled after " << answered << " requests";
    }
    EXPECT_EQ(answered, requests_wanted);
    EXPECT_EQ(counter(1, "polls_f0") - raw0, requests_wanted);
    EXPECT_GE(counter(0, "polls") + counter(1, "polls") - polls0, requests_wanted - 1)
        << "a poll between any two raw requests";
    EXPECT_EQ(cycles, 1);
}

}  // namespace
