// The polling engine driven tick by tick with a test clock, over a pseudo-terminal on which
// the test plays the UPS units byte for byte: poll cycles, time-outs, refusals and bad
// checks counted into the communication status, the lock watch and the raw requests of the
// serial mailbox with the requester's side.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/console.h"
#include "foundation/lang_text.h"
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

using serial_test::Bytes;

namespace {

std::time_t g_now = 0;
std::time_t test_clock() { return g_now; }

std::string text(const char* field, std::size_t n) { return std::string(bytes::text_view(field, n)); }

// ---- Answers as the units send them, built here from the wire format.

// TORVA 103-byte status answer: status bytes 19..30, alarm word 31, sum of bytes 0..99.
Bytes torva_answer(std::uint8_t address, std::uint8_t alarm_word = 0, bool bad_sum = false) {
    Bytes f(103, 0);
    f[0] = static_cast<std::uint8_t>(0xC0 + address);
    f[1] = 0x67;
    bytes::put_le16(f.data(), 2, 103);  // 10 kVA single-phase
    f[6] = 30;                          // runtime, minutes
    f[8] = 100;                         // capacity
    f[31] = alarm_word;
    f[35] = 100;                        // input voltage, percent of 230 V
    bytes::put_le16(f.data(), 41, 500);
    unsigned s = 0;
    for (int i = 0; i < 100; ++i) s += f[static_cast<std::size_t>(i)];
    bytes::put_le16(f.data(), 101, static_cast<std::uint16_t>(s + (bad_sum ? 1 : 0)));
    return f;
}

// QUELM answer with the byte-sum check: STX, 0x21+A, status, command, length, data, check, ETX.
Bytes quelm_answer(std::uint8_t address, const std::string& cmd, const std::string& data, bool nak = false) {
    Bytes f = {0x02, static_cast<std::uint8_t>(0x21 + address), static_cast<std::uint8_t>(nak ? 0x15 : 0x20),
               static_cast<std::uint8_t>(cmd[0]), static_cast<std::uint8_t>(cmd[1])};
    const unsigned L = static_cast<unsigned>(data.size());
    f.push_back(static_cast<std::uint8_t>(0x30 + ((L >> 4) & 15)));
    f.push_back(static_cast<std::uint8_t>(0x30 + (L & 15)));
    f.insert(f.end(), data.begin(), data.end());
    unsigned s = 0;
    for (std::size_t i = 1; i < f.size(); ++i) s += f[i];
    for (int k = 3; k >= 0; --k) f.push_back(static_cast<std::uint8_t>(0x30 + ((s >> (4 * k)) & 15)));
    f.push_back(0x03);
    return f;
}

// The command of a QUELM request seen on the line ("GI", ...), or "" when it is none.
std::string quelm_command(const Bytes& req) {
    if (req.size() != 12 || req[0] != 0x02 || req[11] != 0x03) return "";
    return std::string{static_cast<char>(req[3]), static_cast<char>(req[4])};
}

struct EngineTest : ::testing::Test {
    serial_test::Pty pty;
    serial_test::PrivateBlock blk;
    serial_test::EngineEnv env;

    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        g_now = 1'700'000'000;
        ASSERT_EQ(env.begin(test_clock, g_now), 0);
    }
    void TearDown() override {
        env.end();
    }

    // Opens the line on the pty as device set-up does; the engine starts with it.
    void open(std::uint8_t check_rate) {
        serial_test::configure_line(pty.slave, 2400, check_rate);
        serial_dev = 1;
        serial_error = open_serial_port();
        ASSERT_EQ(serial_error, 0);
    }

    // One step as the threads make it: the request thread's tick, then a reader pass over
    // whatever has arrived.
    void tick() {
        real_time = static_cast<std::uint32_t>(g_now);
        SerialCommRQ(g_now);
    }
    void read_pass(int wait_ms = 50) {
        while (serial_test::readable(port, wait_ms)) {
            SerialComm();
            wait_ms = 10;
        }
    }
    // Everything the engine wrote, until the line is quiet for `quiet_ms`.
    Bytes sent(int quiet_ms = 30) {
        Bytes out;
        while (serial_test::readable(pty.master, quiet_ms)) {
            std::uint8_t b[600];
            const ssize_t n = ::read(pty.master, b, sizeof b);
            if (n <= 0) break;
            out.insert(out.end(), b, b + n);
        }
        return out;
    }
    void answer(const Bytes& b) {
        pty.write_all(b);
        read_pass();
    }
    SerialRequestBlock& mb() { return SM->serial_rq; }
};

// ---------------------------------------------------------------------------
// Poll cycles and the order of the units

TEST_F(EngineTest, QuelmUnitsWalkTheirPollCycleAndAStepAdvancesOnEveryOutcome) {
    struct Case {
        std::uint8_t family;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {21, {"GI", "GN", "RS", "RE", "RC", "RS", "GI", "GN", "RS"}},
        {30, {"GI", "GN", "RS", "RE", "GI", "GN", "RS", "RE", "GI"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        frames_reset();
        quelm_decode_reset(-1);
        std::memset(&blk.recs[3], 0, sizeof blk.recs[3]);
        blk.unit(3, c.family, 4);
        open(0);
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            tick();
            const Bytes req = sent();
            seen.push_back(quelm_command(req));
            // Every third request is refused, the one after it times out: both advance the
            // step like a good answer does.
            if (i % 3 == 1) {
                answer(quelm_answer(4, seen.back(), "", true));
                tick();
                EXPECT_EQ(blk.recs[3].comm_code, COMM_NAK);
            } else if (i % 3 == 2) {
                g_now += TIMEOUT.load() + 1;
                tick();
                EXPECT_EQ(blk.recs[3].error_count, 2);
            } else {
                answer(quelm_answer(4, seen.back(), ""));
                tick();
                EXPECT_EQ(blk.recs[3].comm_code, COMM_OK);
                EXPECT_EQ(blk.recs[3].error_count, 0);
            }
            g_now += 1;
        }
        EXPECT_EQ(seen, c.expected);
        close_serial_port();
    }
}

TEST_F(EngineTest, UnitsArePolledInSlotOrderAndOnlyOnTheSerialLink) {
    blk.unit(2, 14, 2);
    blk.unit(5, 14, 5).link_kind = 1;   // a modem unit: never polled
    blk.unit(9, 14, 9);
    blk.unit(11, 14, 11).link_kind = 3; // reached over the network
    open(0);
    Bytes polls;
    for (int i = 0; i < 5; ++i) {
        tick();
        const Bytes b = sent();
        ASSERT_EQ(b.size(), 1u) << i;
        polls.push_back(b[0]);
        answer(torva_answer(static_cast<std::uint8_t>(b[0] - 0xC0)));
        tick();  // takes the answer, moves on
        g_now += 1;
    }
    EXPECT_EQ(polls, (Bytes{0xC2, 0xC9, 0xC2, 0xC9, 0xC2}));
    EXPECT_EQ(blk.recs[2].comm_code, COMM_OK);
    EXPECT_EQ(blk.recs[9].dd.in_freq, 500);
}

// ---------------------------------------------------------------------------
// Time-outs and error counting

TEST_F(EngineTest, ASilentUnitIsLostAfterMoreTimeOutsThanItsLimitEachLongerThanTimeout) {
    blk.unit(0, 14, 1);
    open(0);  // CheckRate 0: TIMEOUT 4 s, a poll on the first tick after each outcome
    ASSERT_EQ(TIMEOUT.load(), 4);
    const std::time_t t0 = g_now;
    std::vector<int> counted_at;
    std::vector<int> polled_at;
    int last = 0;
    for (int s = 0; s <= 40; ++s, ++g_now) {
        tick();
        if (!sent().empty()) polled_at.push_back(s);
        if (blk.recs[0].error_count != last) {
            last = blk.recs[0].error_count;
            counted_at.push_back(static_cast<int>(g_now - t0));
            if (last <= ERROR_LIMIT_LINE) {
                EXPECT_EQ(blk.recs[0].comm_code, COMM_OK) << s;
            }
        }
    }
    EXPECT_EQ(polled_at, (std::vector<int>{0, 6, 12, 18, 24, 30, 36}));
    EXPECT_EQ(counted_at, (std::vector<int>{5, 11, 17, 23, 29, 35}));
    const DeviceRecord& r = blk.recs[0];
    EXPECT_EQ(r.comm_code, COMM_TIMEOUT);
    EXPECT_EQ(r.dd.comm_status, COMM_TIMEOUT);
    EXPECT_EQ(text(r.comm_code_text, 30), "! TIMEOUT !");
    EXPECT_EQ(text(r.dd.comm_text, 30), "! TIMEOUT !");
    EXPECT_EQ(text(r.link_message, 30), "Communication lost");
    EXPECT_EQ(text(r.dd.status_msg, 30), "Communication lost");
    EXPECT_TRUE(r.status_word & SW_COMM_LOST);
}

TEST_F(EngineTest, RefusalsAndBadChecksAreCountedAndAGoodAnswerClearsThem) {
    blk.unit(0, 21, 0);
    blk.unit(1, 14, 1);
    open(0);
    // QUELM refusals: the same unit is asked again each time, until the limit is passed.
    for (int i = 1; i <= ERROR_LIMIT_LINE + 1; ++i) {
        tick();
        const Bytes req = sent();
        ASSERT_FALSE(quelm_command(req).empty()) << i;
        answer(quelm_answer(0, quelm_command(req), "", true));
        tick();
        EXPECT_EQ(blk.recs[0].error_count, i);
        if (i <= ERROR_LIMIT_LINE) {
            EXPECT_EQ(blk.recs[0].comm_code, COMM_NAK);
            EXPECT_EQ(Dev_RRQ_i.load(), 0) << "a refusal asks the same unit again";
        }
        g_now += 1;
    }
    EXPECT_EQ(blk.recs[0].comm_code, COMM_ERROR_LIMIT);
    EXPECT_EQ(blk.recs[0].dd.comm_status, COMM_ERROR_LIMIT);
    EXPECT_EQ(text(blk.recs[0].dd.comm_text, 30), "! NAK !");
    EXPECT_EQ(text(blk.recs[0].dd.status_msg, 30), "Communication lost");
    EXPECT_EQ(Dev_RRQ_i.load(), 1) << "over the limit the engine moves on";

    // A TORVA answer with a wrong sum, then a right one.
    tick();
    ASSERT_EQ(sent(), Bytes{0xC1});
    answer(torva_answer(1, 0, true));
    tick();
    EXPECT_EQ(blk.recs[1].comm_code, COMM_BAD_CHECK);
    EXPECT_EQ(text(blk.recs[1].dd.comm_text, 30), "! BAD CRC !");
    EXPECT_EQ(blk.recs[1].error_count, 1);
    g_now += 1;
    tick();
    ASSERT_EQ(sent(), Bytes{0xC1});
    answer(torva_answer(1));
    tick();
    EXPECT_EQ(blk.recs[1].comm_code, COMM_OK);
    EXPECT_EQ(text(blk.recs[1].dd.comm_text, 30), "OK");
    EXPECT_EQ(blk.recs[1].error_count, 0);

    // The QUELM unit answers again: back to OK, and its lost text is gone.
    g_now += 1;
    tick();
    const Bytes req = sent();
    ASSERT_FALSE(quelm_command(req).empty());
    answer(quelm_answer(0, quelm_command(req), ""));
    tick();
    EXPECT_EQ(blk.recs[0].comm_code, COMM_OK);
    EXPECT_EQ(blk.recs[0].dd.comm_status, COMM_OK);
    EXPECT_EQ(text(blk.recs[0].dd.status_msg, 30), "On Line");
}

TEST_F(EngineTest, AnUnidentifiedUnitCostsOneTimeoutAndDoesNotStarveTheNextUnit) {
    blk.unit(0, 255, 0);  // model not identified: never asked
    blk.unit(1, 14, 1);
    open(0);
    int polls = 0;
    for (int s = 0; s < 60; ++s, ++g_now) {
        tick();
        const Bytes b = sent();
        if (!b.empty()) {
            EXPECT_EQ(b, Bytes{0xC1}) << s;
            ++polls;
            answer(torva_answer(1));
        }
        EXPECT_EQ(blk.recs[1].error_count, 0) << s;
        EXPECT_EQ(blk.recs[1].comm_code, COMM_OK) << s;
    }
    EXPECT_GE(polls, 7);
    EXPECT_EQ(blk.recs[0].comm_code, COMM_TIMEOUT);
    EXPECT_TRUE(blk.recs[0].status_word & SW_COMM_LOST);
}

TEST_F(EngineTest, AGoodAnswerKeepsTheCommittedMessageAcrossALossOfCommunication) {
    blk.unit(0, 14, 0);
    open(0);
    auto exchange = [&](std::uint8_t alarm_word) {
        tick();
        const Bytes b = sent();
        if (!b.empty()) answer(torva_answer(0, alarm_word));
        tick();
        g_now += 1;
    };
    exchange(0);
    EXPECT_EQ(text(blk.recs[0].dd.status_msg, 30), "On Line");
    exchange(0x08);  // on battery: pending
    EXPECT_EQ(text(blk.recs[0].dd.status_msg, 30), "On Line");
    EXPECT_FALSE(blk.recs[0].status_word & SW_ON_BATTERY);
    exchange(0x08);  // the same bytes a second later: committed (DelayOfAlarm 0)
    const std::string on_battery = text(blk.recs[0].dd.status_msg, 30);
    EXPECT_EQ(on_battery, "AC fail remaining 30 min.");
    EXPECT_TRUE(blk.recs[0].status_word & SW_ON_BATTERY);
    for (int i = 0; i < 3; ++i) {
        exchange(0x08);
        EXPECT_EQ(text(blk.recs[0].dd.status_msg, 30), on_battery) << i;
        EXPECT_EQ(text(blk.recs[0].dd.comm_text, 30), "OK");
    }
    // Silent until lost, then answering again with the same state.
    for (int s = 0; s < 40 && blk.recs[0].comm_code != COMM_TIMEOUT; ++s, ++g_now) {
        tick();
        sent();
    }
    ASSERT_EQ(blk.recs[0].comm_code, COMM_TIMEOUT);
    EXPECT_EQ(text(blk.recs[0].dd.status_msg, 30), "Communication lost");
    for (int i = 0; i < 3; ++i) exchange(0x08);
    EXPECT_EQ(blk.recs[0].comm_code, COMM_OK);
    EXPECT_EQ(text(blk.recs[0].dd.status_msg, 30), on_battery);
    EXPECT_TRUE(blk.recs[0].status_word & SW_ON_BATTERY);
    EXPECT_FALSE(blk.recs[0].status_word & SW_COMM_LOST);
}

TEST_F(EngineTest, TheUsbLinkPollsAtLeastEveryThreeSecondsAndAllowsEightErrors) {
    // The engine's settings come from the configuration as the line was opened.
    blk.unit(0, 14, 0);
    const struct {
        const char* device;
        std::uint8_t check_rate;
        int interval, timeout, limit;
    } cases[] = {
        {"USB", 0, 3, 7, ERROR_LIMIT_USB},  {"USB", 2, 3, 7, ERROR_LIMIT_USB},
        {"USB", 5, 5, 9, ERROR_LIMIT_USB},  {"/dev/ttyS0", 0, 0, 4, ERROR_LIMIT_LINE},
        {"/dev/ttyS0", 5, 5, 9, ERROR_LIMIT_LINE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.device << " CheckRate " << int(c.check_rate));
        serial_test::configure_line(c.device, 2400, c.check_rate);
        blk.recs[0].error_limit = 0;
        init_sercom_at(g_now);
        EXPECT_EQ(sercom_poll_interval(), c.interval);
        EXPECT_EQ(sercom_timeout(), c.timeout);
        EXPECT_EQ(blk.recs[0].error_limit, c.limit);
    }
}

TEST_F(EngineTest, TwoUnitsWithTheSameAddressAndFamilyBothTakeTheAnswer) {
    blk.unit(2, 14, 1);
    blk.unit(5, 14, 1);
    open(0);
    tick();
    ASSERT_EQ(sent(), Bytes{0xC1});
    answer(torva_answer(1, 0, false));
    tick();
    for (int s : {2, 5}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(blk.recs[s].data_valid, 1);
        EXPECT_EQ(blk.recs[s].dd.in_freq, 500) << "decoded into both";
        EXPECT_EQ(blk.recs[s].last_answer_time, static_cast<std::uint32_t>(g_now)) << "stamped both";
    }
}

// ---------------------------------------------------------------------------
// Lock watch

TEST_F(EngineTest, ALockLeftByADeadRequesterIsFreedAfterFourSecondsAndStopsPollsMeanwhile) {
    blk.unit(0, 14, 0);
    open(0);
    tick();
    ASSERT_EQ(sent(), Bytes{0xC0});
    answer(torva_answer(0));
    tick();
    mb_set_lock(mb(), MB_LOCK_TAKEN);  // taken, then its requester died
    const std::time_t t0 = g_now;
    struct Row {
        int at;
        std::uint8_t lock;
        bool poll;
    };
    const Row rows[] = {{0, 100, false}, {1, 100, false}, {4, 100, false}, {5, 0, false}, {6, 0, true}};
    for (const Row& row : rows) {
        g_now = t0 + row.at;
        tick();
        EXPECT_EQ(mb_lock(mb()), row.lock) << row.at;
        EXPECT_EQ(!sent().empty(), row.poll) << row.at;
    }
}

TEST_F(EngineTest, ALockIsNotTakenFromItsRequesterWhileItsRequestIsInFlight) {
    blk.unit(0, 14, 0);
    open(0);
    ASSERT_EQ(serial_rq_try_take(mb()), 1);
    const std::uint8_t off[] = {0xB0, 0x06, 0x78, 0x00, 0x2E};
    ASSERT_EQ(serial_rq_post(mb(), 0, 14, RQ_RAW_2, 0, off, 5), 0);
    tick();
    ASSERT_EQ(sent(), Bytes(off, off + 5));
    // The unit stays silent for the whole answer time-out (more than 4 s).
    for (int s = 1; s <= TIMEOUT.load(); ++s) {
        g_now += 1;
        tick();
        EXPECT_NE(mb_lock(mb()), MB_LOCK_FREE) << s;
    }
    g_now += 1;
    tick();
    EXPECT_EQ(mb_status(mb()), MB_TIMED_OUT);
    EXPECT_NE(mb_lock(mb()), MB_LOCK_FREE) << "the requester has its time to collect the result";
    serial_rq_release(mb());
}

// ---------------------------------------------------------------------------
// Raw requests

TEST_F(EngineTest, ARawRequestGoesOutAtTheNextStepEvenWithALongPollInterval) {
    blk.unit(0, 14, 1);
    open(30);  // a poll every 30 s; TIMEOUT 34 s
    tick();
    ASSERT_EQ(sent(), Bytes{0xC1});
    // Posted while the poll is outstanding: it waits for the poll's outcome.
    ASSERT_EQ(serial_rq_try_take(mb()), 1);
    const std::uint8_t off[] = {0xB1, 0x06, 0x78, 0x00, 0x2F};
    ASSERT_EQ(serial_rq_post(mb(), 0, 14, RQ_RAW_2, 0, off, 5), 0);
    g_now += 1;
    tick();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(mb_status(mb()), MB_POSTED);
    answer(torva_answer(1));
    tick();  // the poll's outcome
    EXPECT_EQ(blk.recs[0].comm_code, COMM_OK);
    tick();  // the next step: the raw request, not 30 s later
    EXPECT_EQ(sent(), Bytes(off, off + 5));
    EXPECT_EQ(mb_status(mb()), MB_SENT);
    answer(Bytes{0x06});
    g_now += 1;
    tick();
    EXPECT_EQ(mb_status(mb()), MB_ANSWERED);
    std::uint8_t a[MB_DATA_MAX];
    ASSERT_EQ(serial_rq_answer(mb(), a, sizeof a), 2);
    EXPECT_EQ(a[1], 0x06);
    EXPECT_EQ(port_lock.load(), 0) << "the raw answer is released once copied";
    serial_rq_release(mb());

    // The next poll 30 s after the last one is collected and decoded as usual.
    blk.recs[0].dd.in_freq = 0;
    g_now += 29;
    tick();
    ASSERT_EQ(sent(), Bytes{0xC1});
    answer(torva_answer(1));
    tick();
    EXPECT_EQ(blk.recs[0].dd.in_freq, 500);
}

// A stream of raw requests the unit never answers, each posted again as soon as the last
// ended, with the mailbox held all along: a poll still goes out between two of them, the
// unit's answers to the polls keep it current, and a unit that stops answering is
// charged its poll time-outs and shown lost.
TEST_F(EngineTest, AStreamOfRawRequestsDoesNotStopThePolling) {
    blk.unit(0, 14, 0);
    open(1);
    ASSERT_EQ(serial_rq_try_take(mb()), 1);
    const std::uint8_t raw[] = {0xB0, 0x7F, 0x00, 0x00, 0x2F};  // nothing the unit answers
    int polls = 0, raws = 0;
    bool answer_polls = true;
    for (int s = 0; s < 200; ++s) {
        if (mb_status(mb()) != MB_POSTED && mb_status(mb()) != MB_SENT)
            ASSERT_EQ(serial_rq_post(mb(), 0, 14, RQ_RAW_2, 0, raw, 5), 0);
        tick();
        const Bytes out = sent();
        if (out == Bytes{0xC0}) {
            ++polls;
            if (answer_polls) answer(torva_answer(0));
        } else if (out == Bytes(raw, raw + 5)) {
            ++raws;
        }
        if (s == 60) {
            EXPECT_GE(polls, 5) << "polls starved by the raw requests";
            EXPECT_GE(raws, 5);
            EXPECT_EQ(blk.recs[0].comm_code, COMM_OK);
            answer_polls = false;  // the unit goes silent
        }
        g_now += 1;
    }
    EXPECT_GT(blk.recs[0].comm_code, 200) << "a unit that stopped answering is shown lost";
    serial_rq_release(mb());
}

// Two frames of one hold (a TORVA restart time, then the UPS off it belongs to) with
// CheckRate 0 and a second unit on the line: nothing goes out between them while their
// requester waits in between, also across a step that would let a poll out at once; the
// polls go on after the release.
TEST_F(EngineTest, TheFramesOfOneHoldGoOutBackToBackWithNoPollBetween) {
    blk.unit(0, 14, 0);
    blk.unit(1, 14, 1);
    open(0);
    std::vector<Bytes> line;  // every request in the order it reached the line
    auto step = [&] {
        tick();
        const Bytes out = sent();
        if (out.empty()) return;
        line.push_back(out);
        if (out.size() == 1 && (out[0] == 0xC0 || out[0] == 0xC1)) {
            answer(torva_answer(out[0] & 0x0F));
        } else if (out.size() == 5) {
            answer(Bytes{0x06});
        }
    };
    for (int i = 0; i < 6; ++i) step();  // polls of both units under way
    const std::uint8_t restart[] = {0xB0, 0x02, 0x0A, 0x00, 0xBC};
    const std::uint8_t off[] = {0xB0, 0x01, 0x3C, 0x00, 0xED};
    ASSERT_EQ(serial_rq_try_take(mb()), 1);
    ASSERT_EQ(serial_rq_post(mb(), 0, 14, RQ_RAW_2, 0, restart, 5), 0);
    for (int i = 0; i < 6 && mb_status(mb()) != MB_ANSWERED; ++i) step();
    ASSERT_EQ(mb_status(mb()), MB_ANSWERED);
    // The requester looks again a second later, keeping the lock.
    for (int i = 0; i < 5; ++i) step();
    g_now += 1;
    for (int i = 0; i < 5; ++i) step();
    ASSERT_EQ(serial_rq_post(mb(), 0, 14, RQ_RAW_2, 0, off, 5), 0);
    for (int i = 0; i < 6 && mb_status(mb()) != MB_ANSWERED; ++i) step();
    ASSERT_EQ(mb_status(mb()), MB_ANSWERED);
    serial_rq_release(mb());
    for (int i = 0; i < 6; ++i) step();

    std::size_t at_restart = line.size(), polls_after = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == Bytes(restart, restart + 5)) at_restart = i;
        if (at_restart < i && i > at_restart + 1 && line[i].size() == 1) ++polls_after;
    }
    ASSERT_LT(at_restart + 1, line.size());
    EXPECT_EQ(line[at_restart + 1], Bytes(off, off + 5)) << "a request went out between the restart time and the UPS off";
    EXPECT_GE(polls_after, 2u) << "polling goes on after the release";
}

TEST_F(EngineTest, ARawRequestThatCannotBeServedEndsWithStatusThreeAndSendsNothing) {
    blk.unit(0, 14, 0);
    open(0);
    tick();
    ASSERT_EQ(sent(), Bytes{0xC0});
    answer(torva_answer(0));
    tick();
    struct Case {
        std::uint16_t target;
        std::uint16_t code;
    };
    const Case cases[] = {{16, RQ_RAW_1}, {0xFFFF, RQ_RAW_2}, {0, RQ_GI}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        SCOPED_TRACE(c.code);
        // Written as another process might write it, without the requester's checks.
        mb().target_slot = c.target;
        mb().family = 14;
        mb().code = c.code;
        mb().request[0] = 0xB0;
        mb().request_len = 1;
        mb_set_status(mb(), MB_POSTED);
        g_now += 1;
        tick();
        EXPECT_EQ(mb_status(mb()), MB_TIMED_OUT);
        const Bytes b = sent();
        EXPECT_TRUE(b.empty() || b == Bytes{0xC0}) << "only the unit's own poll may go out";
        if (!b.empty()) {
            answer(torva_answer(0));
            tick();
        }
    }
    // The requester's helper refuses the same requests itself.
    ASSERT_EQ(serial_rq_try_take(mb()), 1);
    const std::uint8_t one = 0xB0;
    EXPECT_EQ(serial_rq_post(mb(), 16, 14, RQ_RAW_2, 0, &one, 1), 3);
    EXPECT_EQ(serial_rq_post(mb(), 0, 14, RQ_RS, 0, &one, 1), 3);
    EXPECT_EQ(serial_rq_post(mb(), 0, 14, RQ_RAW_2, 0, &one, 271), 3);
    EXPECT_EQ(mb_status(mb()), MB_TIMED_OUT);
    serial_rq_release(mb());
}

TEST_F(EngineTest, ARequestLengthFromTheBlockIsCappedAt270) {
    blk.unit(0, 21, 0);
    open(0);
    tick();
    sent();
    g_now += TIMEOUT.load() + 1;
    tick();  // time-out of the first poll: the engine is free
    mb().target_slot = 0;
    mb().family = 21;
    mb().code = RQ_RAW_1;
    for (int i = 0; i < MB_DATA_MAX; ++i) mb().request[i] = static_cast<std::uint8_t>(0x40 + i % 32);
    mb().request_len = 1000;
    mb_set_status(mb(), MB_POSTED);
    tick();
    const Bytes b = sent(100);
    ASSERT_EQ(b.size(), static_cast<std::size_t>(MB_DATA_MAX));
    EXPECT_EQ(b.back(), 0x40 + (MB_DATA_MAX - 1) % 32);
}

struct Stepper {
    EngineTest* t;
    int steps = 0;
    bool silent = true;
};

void engine_step(void* ctx) {
    auto* s = static_cast<Stepper*>(ctx);
    s->t->tick();
    const Bytes b = s->t->sent(5);
    if (!b.empty() && !s->silent) s->t->answer(Bytes{0x06});
    ++s->steps;
    if (s->steps % 4 == 0) g_now += 1;  // four steps of 250 ms a second
}
std::time_t stepper_now(void*) { return g_now; }

TEST_F(EngineTest, ARawRequestForASilentUnitTimesOutWithStatusThree) {
    blk.unit(0, 14, 0);
    open(0);
    Stepper st{this};
    SerialRqWait w;
    w.step = engine_step;
    w.now = stepper_now;
    w.ctx = &st;
    const std::uint8_t off[] = {0xB0, 0x06, 0x78, 0x00, 0x2E};
    std::uint8_t ans[MB_DATA_MAX];
    int n = -1;
    EXPECT_EQ(serial_rq_exchange(mb(), 0, 14, off, 5, ans, sizeof ans, &n, w), MB_TIMED_OUT);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(mb_status(mb()), MB_TIMED_OUT);
    EXPECT_EQ(mb_lock(mb()), MB_LOCK_FREE);
    EXPECT_FALSE(raw_request_active());

    // The same unit answering: the answer comes back through the helper.
    st.silent = false;
    EXPECT_EQ(serial_rq_exchange(mb(), 0, 14, off, 5, ans, sizeof ans, &n, w), MB_ANSWERED);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(ans[1], 0x06);
}

TEST_F(EngineTest, ARequesterThatGaveUpLosesNothingOfTheNextRequest) {
    blk.unit(0, 14, 0);
    open(30);  // TIMEOUT 34 s: longer than a requester's 14 s patience
    tick();
    ASSERT_EQ(sent(), Bytes{0xC0});
    answer(torva_answer(0));
    tick();
    Stepper st{this};
    SerialRqWait w;
    w.step = engine_step;
    w.now = stepper_now;
    w.ctx = &st;
    const std::uint8_t first[] = {0xB0, 0x04, 0x00, 0x00, 0xB4};
    ASSERT_EQ(serial_rq_take(mb(), w), 0);
    ASSERT_EQ(serial_rq_post(mb(), 0, 14, RQ_RAW_2, 0, first, 5), 0);
    EXPECT_EQ(serial_rq_wait(mb(), w), MB_TIMED_OUT);  // gave up after 14 s
    EXPECT_TRUE(raw_request_active()) << "the engine still waits for its answer";
    serial_rq_release(mb());

    // A second requester takes the mailbox; the late answer to the first request must not
    // end the second one.
    ASSERT_EQ(serial_rq_try_take(mb()), 1);
    const std::uint8_t second[] = {0xB0, 0x05, 0x00, 0x00, 0xB5};
    ASSERT_EQ(serial_rq_post(mb(), 0, 14, RQ_RAW_2, 0, second, 5), 0);
    answer(Bytes{0x06});
    tick();
    EXPECT_EQ(mb_status(mb()), MB_POSTED);
    EXPECT_EQ(mb().answer_len, 0);
    tick();
    EXPECT_EQ(sent(), Bytes(second, second + 5));
    answer(Bytes{0x15});
    tick();
    EXPECT_EQ(mb_status(mb()), MB_ANSWERED);
    EXPECT_EQ(mb().answer[1], 0x15);
    serial_rq_release(mb());
}

TEST_F(EngineTest, TheMailboxIsTakenOnlyWhenFreeAndNothingIsInFlight) {
    struct Case {
        std::uint8_t lock, status;
        int taken;
    };
    const Case cases[] = {
        {0, 0, 1}, {0, 3, 1}, {0, 255, 0}, {0, 254, 0}, {1, 0, 0}, {100, 0, 0}, {100, 255, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.lock) << "/" << int(c.status));
        mb_set_lock(mb(), c.lock);
        mb_set_status(mb(), c.status);
        EXPECT_EQ(serial_rq_try_take(mb()), c.taken);
        EXPECT_EQ(mb_lock(mb()), c.taken ? MB_LOCK_TAKEN : c.lock);
    }
    // Holding the lock does not allow overwriting a request in flight.
    mb_set_lock(mb(), MB_LOCK_TAKEN);
    mb_set_status(mb(), MB_SENT);
    const std::uint8_t b = 1;
    EXPECT_EQ(serial_rq_post(mb(), 0, 14, RQ_RAW_2, 0, &b, 1), 1);
    EXPECT_EQ(mb_status(mb()), MB_SENT);
    // Not within the limit: 1, and the time really passed.
    mb_set_lock(mb(), MB_LOCK_TAKEN);
    SerialRqWait w;
    w.now = stepper_now;
    w.step = [](void*) { g_now += 1; };
    const std::time_t t0 = g_now;
    EXPECT_EQ(serial_rq_take(mb(), w), 1);
    EXPECT_EQ(g_now - t0, MB_WAIT_LIMIT_S + 1);
}

// ---------------------------------------------------------------------------
// The per-cycle call

int g_net_calls = 0;
int g_net_saw_waiting = -1;
void net_step() {
    ++g_net_calls;
    g_net_saw_waiting = wait_packet.load();
}
int zero() { return 0; }
int one() { return 1; }

TEST_F(EngineTest, CommTimerStampsLiveLinksAndRunsTheWholeRoundInTheSingleThreadedBuild) {
    blk.unit(0, 14, 0);
    blk.unit(1, 14, 1).link_kind = 1;
    blk.unit(2, 255, 0).link_kind = 2;
    blk.unit(3, 21, 0).link_kind = 3;
    open(0);
    const SercomNetwork net{net_step, zero, one};  // sockets open, SNMP failed
    sercom_set_network(&net);
    for (auto& r : blk.recs) r.alive_stamp = 0;
    CommTimer(g_now);
    EXPECT_EQ(blk.recs[0].alive_stamp, static_cast<std::uint32_t>(g_now));
    EXPECT_EQ(blk.recs[1].alive_stamp, 0u);
    EXPECT_EQ(blk.recs[2].alive_stamp, 0u);
    EXPECT_EQ(blk.recs[3].alive_stamp, static_cast<std::uint32_t>(g_now));
    EXPECT_EQ(g_net_calls, 0) << "threaded builds: the network thread does its own work";
    EXPECT_TRUE(sent().empty());

    // trelone: network step, then the engine tick, then the read pass.
    sercom_set_single_thread(true);
    CommTimer(g_now);
    EXPECT_EQ(g_net_calls, 1);
    EXPECT_EQ(g_net_saw_waiting, 0) << "the network step runs before the tick";
    EXPECT_EQ(sent(), Bytes{0xC0});
    pty.write_all(torva_answer(0));
    for (int k = 0; k < 20 && !packet_ready(); ++k) {
        serial_test::readable(port, 50);
        CommTimer(g_now);  // its read pass collects the answer
    }
    EXPECT_EQ(packet_ready(), 1);
    CommTimer(g_now);
    EXPECT_EQ(blk.recs[0].dd.in_freq, 500);
    sercom_set_single_thread(false);

    // -nocomm: the request thread's step sends nothing.
    sercom_set_nocomm(true);
    g_now += 2;
    SerialCommRQ(g_now);
    EXPECT_TRUE(sent().empty());
    // A failed line: nothing either.
    sercom_set_nocomm(false);
    serial_error = SERIAL_OPEN_FAILED;
    SerialCommRQ(g_now);
    EXPECT_TRUE(sent().empty());
    serial_error = 0;
}

}  // namespace
