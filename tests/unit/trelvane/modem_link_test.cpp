// The modem link's state machine on a pseudo-terminal with the test's clock and carrier:
// the reset dialogue, the alarm call cycle over both numbers with its waits, pause and
// rounds (minutes of the link's time, no real waiting), the empty-number rules, and the
// result words of modem replies.
#include "trelvane/modem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"
#include "sharecom/agent_packets.h"
#include "sharecom/agent_server.h"
#include "trelvane/modem_frames.h"
#include "tests/unit/sharecom/serial_pty.h"

namespace {

long long g_ms = 0;  // the link's clock, milliseconds
int g_cd = 0;        // the carrier line

std::time_t fake_now() { return static_cast<std::time_t>(1700000000 + g_ms / 1000); }
int fake_carrier(int) { return g_cd; }
int fake_wait(int, unsigned ms) {
    g_ms += ms;
    return 0;
}

struct Sent {
    double t;  // seconds since the start
    std::string what;
};

class ModemLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        g_ms = 0;
        g_cd = 0;
        old_clock = trv_set_clock(fake_now);
        modem_carrier = fake_carrier;
        modem_wait = fake_wait;
        INI.ModemCfg = ModemConfigRecord{};
        INI.ModemCfg.Allowed = 1;
        bytes::text_put(INI.ModemCfg.Port, sizeof INI.ModemCfg.Port, pty.slave);
        modem_reset_state();
    }
    void TearDown() override {
        modem_reset_state();
        trv_set_clock(old_clock);
        INI.ModemCfg = ModemConfigRecord{};
    }
    void numbers(const char* n1, const char* n2, int repeat, int delay) {
        bytes::text_put(INI.ModemCfg.Number1, sizeof INI.ModemCfg.Number1, n1);
        bytes::text_put(INI.ModemCfg.Number2, sizeof INI.ModemCfg.Number2, n2);
        INI.ModemCfg.Repeat = static_cast<std::uint8_t>(repeat);
        INI.ModemCfg.Delay = static_cast<std::uint8_t>(delay);
    }
    // Steps 250 ms apart until `until` holds or `limit_s` of link time have passed;
    // every command the modem got is recorded with the time its step began.
    void run(double limit_s, const std::function<bool()>& until = [] { return false; }) {
        while (g_ms < limit_s * 1000) {
            const double t = g_ms / 1000.0;
            Modem_Timer();
            collect(t);
            if (until()) return;
            g_ms += 250;
        }
    }
    void collect(double t) {
        while (true) {
            pollfd p{pty.master, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;
            char buf[512];
            const ssize_t r = ::read(pty.master, buf, sizeof buf);
            if (r <= 0) return;
            pending.append(buf, static_cast<std::size_t>(r));
            std::size_t at;
            while ((at = pending.find_first_of("\r\n")) != std::string::npos || pending.rfind("+++", 0) == 0) {
                if (pending.rfind("+++", 0) == 0) at = 3;
                const std::string item = pending.substr(0, at);
                pending.erase(0, at == 3 && item == "+++" ? 3 : at + 1);
                if (!item.empty()) sent.push_back({t, item});
            }
        }
    }
    std::vector<Sent> of(const std::string& prefix) const {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.what.rfind(prefix, 0) == 0) out.push_back(s);
        return out;
    }
    void post(int unit) {
        DeviceRecord rec{};
        bytes::text_put(rec.name, sizeof rec.name, "unit");
        modem_post_alarm(unit, rec);
    }

    serial_test::Pty pty;
    TrvClock old_clock = nullptr;
    std::string pending;
    std::vector<Sent> sent;
};

}  // namespace

// Repeat 1, Delay 2 min, no answer: Number1 at once, Number2 60 s later, hang-up 60 s
// after that, a 2-minute pause, the same again, then "not accepted": hang-up and reset,
// and no dial after the last round.
TEST_F(ModemLink, DialCycleWithoutAnswer) {
    numbers("111", " 222\r", 1, 2);
    run(10, [] { return modem_status().step == MODEM_SERVE; });
    const auto resets = of("ATZ");
    ASSERT_EQ(resets.size(), 1u);
    ASSERT_EQ(of("ATX3&K0").size(), 1u) << "the default init string";
    ASSERT_EQ(of("ATS0=0").size(), 1u) << "incoming calls not allowed";
    post(3);
    run(1200, [] { return modem_status().alarm_dial == 0 && modem_status().step == MODEM_SERVE; });
    const auto d1 = of("ATDT111"), d2 = of("ATDT222");
    ASSERT_EQ(d1.size(), 2u);
    ASSERT_EQ(d2.size(), 2u) << "the number is trimmed";
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        EXPECT_GE(d2[r].t - d1[r].t, 59.0);  // the link counts whole seconds
        EXPECT_LE(d2[r].t - d1[r].t, 61.0);
    }
    // Between the rounds: the hang-up before Number2 (its guard times, 4.5 s, in the step
    // stamped at its start), 60 s on Number2, its hang-up, 2 min.
    EXPECT_GE(d1[1].t - d2[0].t, 4.5 + 60 + 4.5 + 120 - 1);
    EXPECT_LE(d1[1].t - d2[0].t, 4.5 + 60 + 4.5 + 120 + 1);
    // After the last round: hang-up, the end of the alarm, a reset; nothing dialled since.
    EXPECT_EQ(of("ATZ").size(), 2u);
    EXPECT_GT(of("ATZ").back().t, d2[1].t + 60.0);
    EXPECT_GE(of("ATH0").size(), 4u);
    EXPECT_EQ(modem_status().alarm_accepted, 2);
    run(g_ms / 1000.0 + 600);
    EXPECT_EQ(of("ATDT").size(), 4u) << "no dial after the last round";
}

// An empty first number: the second is dialled at once in each round; both empty: the
// alarm is refused at once and nothing is dialled.
TEST_F(ModemLink, EmptyNumbersAreSkipped) {
    numbers("", "222", 0, 1);
    run(10, [] { return modem_status().step == MODEM_SERVE; });
    post(0);
    run(600, [] { return modem_status().alarm_dial == 0 && modem_status().step == MODEM_SERVE; });
    EXPECT_EQ(of("ATDT").size(), 1u);
    EXPECT_EQ(of("ATDT222").size(), 1u);

    numbers("", " \r", 0, 1);
    const std::size_t before = of("ATDT").size();
    post(1);
    run(g_ms / 1000.0 + 300);
    EXPECT_EQ(of("ATDT").size(), before);
    EXPECT_EQ(modem_status().alarm_dial, 0);
    EXPECT_EQ(modem_status().alarm_unit, MODEM_NO_ALARM);
}

// A Call posted while an alarm runs waits for it; it never replaces the running alarm.
TEST_F(ModemLink, ASecondCallWaitsForTheRunningAlarm) {
    numbers("111", "", 0, 0);
    run(10, [] { return modem_status().step == MODEM_SERVE; });
    post(2);
    run(g_ms / 1000.0 + 1);
    ASSERT_EQ(modem_status().alarm_unit, 2);
    post(5);
    run(g_ms / 1000.0 + 2);
    EXPECT_EQ(modem_status().alarm_unit, 2);
    run(600, [] { return modem_status().alarm_unit == 5; });
    EXPECT_EQ(modem_status().alarm_unit, 5);
    EXPECT_EQ(of("ATDT111").size(), 2u);
}

// A line that never runs dry (here /dev/zero: every read full) holds no step: the reset,
// a call coming up and serving each end within their step, so the silence and acceptance
// checks and the workers' stop still come round.
TEST_F(ModemLink, ALineThatNeverRunsDryHoldsNoStep) {
    bytes::text_put(INI.ModemCfg.Port, sizeof INI.ModemCfg.Port, "/dev/zero");
    auto steps = std::async(std::launch::async, [] {
        for (int i = 0; i < 20; ++i) {
            if (modem_status().step == MODEM_SERVE) g_cd = 1;
            Modem_Timer();
            g_ms += 250;
        }
        return modem_status();
    });
    if (steps.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "a modem step never ended on a line that keeps sending";
        std::fflush(stdout);
        std::_Exit(1);  // the stuck step cannot be ended from here
    }
    const ModemStatus st = steps.get();
    EXPECT_EQ(st.step, MODEM_SERVE);
    EXPECT_EQ(st.connected, 1);
}

// With the password word set, a caller cannot find it by trying: after a few wrong words
// in a row the line's UPS-off requests go unanswered, as a UDP sender's would.
TEST_F(ModemLink, WrongPasswordWordsOverTheLineAreLimited) {
    run(10, [] { return modem_status().step == MODEM_SERVE; });
    collect(0);
    INI.System.PasswordProtection = 1234;
    agent_gate_reset();
    std::uint8_t packet[64], frame[96];
    const std::uint8_t payload[4] = {};
    for (int word = 1; word <= 20; ++word) {
        const std::size_t n = build_request(packet, sizeof packet, SET_UPSSHUTDOWN, 1,
                                            static_cast<std::uint16_t>(word), payload, sizeof payload);
        const std::size_t f = modem_frame(packet, n, frame, sizeof frame);
        ASSERT_GT(f, 0u);
        Modem_udp_receive(frame, f);
    }
    // Every answer is a framed error reply of the same size.
    std::size_t bytes_back = 0;
    while (true) {
        pollfd p{pty.master, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) break;
        std::uint8_t got[1024];
        const ssize_t r = ::read(pty.master, got, sizeof got);
        if (r <= 0) break;
        bytes_back += static_cast<std::size_t>(r);
    }
    const std::size_t answered = bytes_back / (ERROR_REPLY_LEN + MODEM_FRAME_OVERHEAD);
    INI.System.PasswordProtection = 0;
    agent_gate_reset();
    EXPECT_GE(answered, 1u) << "the first wrong words get their error reply";
    EXPECT_LE(answered, 6u) << "twenty tries in a few seconds are not all answered";
}

TEST(ModemResult, Words) {
    struct Row {
        std::string reply;
        int code;
        const char* word;
    } rows[] = {
        {"", MODEM_RESULT_NONE, ""},
        {"\r\nOK\r\n", 0, "OK"},
        {"ATZ\r\r\nOK\r\n", 0, "OK"},
        {"\r\nCONNECT 9600\r\n", 1, "CONNECT"},
        {"RING", 2, "RING"},
        {"\r\nNO DIALTONE\r\n", 3, "NO"},
        {"NO CARRIER\r\n", 3, "NO"},
        {"\r\nERROR\r\n", 4, "ERROR"},
        {"BUSY\r\n", 7, "BUSY"},
        {"0\r", 0, "0"},
        {"3\r", 3, "3"},
        {"\r\nHELLO\r\n", MODEM_RESULT_UNKNOWN, "HELLO"},
        {std::string("OK\0junk", 7), 0, "OK"},
        {std::string(300, 'x') + "\nOK", MODEM_RESULT_UNKNOWN, ""},  // only the first 249 characters count
    };
    for (const Row& r : rows) {
        char word[64];
        EXPECT_EQ(Modem_FindLastResult(r.reply.data(), r.reply.size(), word, sizeof word), r.code) << r.reply;
        if (std::string(r.word).size()) EXPECT_EQ(std::string(word), r.word) << r.reply;
    }
}

// A reply word is traced; bytes that reach the port from the far end during a call must
// not reach the terminal of a daemon run in debug mode as escape sequences.
TEST(ModemResult, TracedWordCarriesNoControlBytes) {
    const std::uint8_t saved = bDebug;
    bDebug = 1;
    testing::internal::CaptureStdout();
    char word[64];
    const std::string reply = "\r\n\x1b]0;owned\x07\x1b[2J\r\n";
    const int code = Modem_FindLastResult(reply.data(), reply.size(), word, sizeof word);
    const std::string traced = testing::internal::GetCapturedStdout();
    bDebug = saved;
    EXPECT_EQ(code, MODEM_RESULT_UNKNOWN);
    EXPECT_NE(traced.find("Unknow result"), std::string::npos);
    EXPECT_EQ(traced.find('\x1b'), std::string::npos) << traced;
    EXPECT_EQ(traced.find('\x07'), std::string::npos) << traced;
}
