// UPS-off and UPS-command frames of every family, worked out by hand from the frame
// rules; the QUELM check code is recomputed here from its definition (byte sum, or the
// CRC routine that frames_test checks against the polynomial).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sharecom/frames.h"
#include "sharecom/ups_requests.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_bytes(const UpsFrame& f) { return Bytes(f.bytes, f.bytes + f.len); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// The four check characters and ETX of a QUELM frame whose body (from STX on) is given.
Bytes quelm_tail(const Bytes& body) {
    std::uint16_t v = 0;
    if (quelm_error_control.load() != 0) {
        v = quelm_crc16(body.data() + 1, static_cast<int>(body.size()) - 1);
    } else {
        for (std::size_t i = 1; i < body.size(); ++i) v = static_cast<std::uint16_t>(v + body[i]);
    }
    Bytes t(4);
    for (int i = 0; i < 4; ++i) t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x30 + ((v >> (12 - 4 * i)) & 0xF));
    t.push_back(0x03);
    return t;
}
Bytes quelm_frame(std::uint8_t address, const Bytes& payload) {
    Bytes body = cat({{0x02, 0x20, static_cast<std::uint8_t>(address + 0x21)}, payload});
    return cat({body, quelm_tail(body)});
}

class UpsFrames : public ::testing::Test {
protected:
    void SetUp() override { frames_reset(); }
    void TearDown() override { frames_reset(); }
};

}  // namespace

TEST_F(UpsFrames, TorvaUpsOffWithAndWithoutRestart) {
    UpsFrame f[2];
    ASSERT_EQ(ups_off_frames(14, 1, 120, UPS_NO_RESTART, f), 1);
    EXPECT_EQ(frame_bytes(f[0]), (Bytes{0xB1, 0x06, 0x78, 0x00, 0x2F}));

    // Restart first (0x02), then the delay (0x01), each with its 8-bit sum.
    ASSERT_EQ(ups_off_frames(14, 0, 300, 10, f), 2);
    EXPECT_EQ(frame_bytes(f[0]), (Bytes{0xB0, 0x02, 0x0A, 0x00, 0xBC}));
    EXPECT_EQ(frame_bytes(f[1]), (Bytes{0xB0, 0x01, 0x2C, 0x01, 0xDE}));

    // Values above 0xF000 go out as 0xF000; a restart of 0 is a restart.
    ASSERT_EQ(ups_off_frames(14, 2, 0xFFFE, 0, f), 2);
    EXPECT_EQ(frame_bytes(f[0]), (Bytes{0xB2, 0x02, 0x00, 0x00, 0xB4}));
    EXPECT_EQ(frame_bytes(f[1]), (Bytes{0xB2, 0x01, 0x00, 0xF0, 0xA3}));
}

TEST_F(UpsFrames, QuelmUpsOffInBothCheckModes) {
    for (std::uint8_t mode : {0, 1}) {
        quelm_error_control = mode;
        SCOPED_TRACE(mode);
        UpsFrame f[2];
        ASSERT_EQ(ups_off_frames(21, 1, 300, UPS_NO_RESTART, f), 1);
        // 300 = 0x012C: nibbles 0, 1, 2, 12.
        EXPECT_EQ(frame_bytes(f[0]), quelm_frame(1, cat({text("CS04"), {0x30, 0x31, 0x32, 0x3C}})));
        EXPECT_EQ(f[0].len, 16);

        ASSERT_EQ(ups_off_frames(30, 0, 0xF123, 0x00FF, f), 1);
        EXPECT_EQ(frame_bytes(f[0]),
                  quelm_frame(0, cat({text("CR08"), {0x3F, 0x30, 0x30, 0x30}, {0x30, 0x30, 0x3F, 0x3F}})));
        EXPECT_EQ(f[0].len, 20);
    }
    EXPECT_EQ(ups_mailbox_family(30), 21);
    EXPECT_EQ(ups_mailbox_family(21), 21);
    EXPECT_EQ(ups_mailbox_family(14), 14);
}

TEST_F(UpsFrames, ZorveMinutesAndRestart) {
    UpsFrame f[2];
    // 30 s is one minute, never 0; a restart not above it becomes minutes + 1.
    ASSERT_EQ(ups_off_frames(15, 0, 30, 1, f), 2);
    EXPECT_EQ(frame_bytes(f[0]), (Bytes{0x02, '0', 'V', '0', '0', '0', '2', 0x03}));
    EXPECT_EQ(frame_bytes(f[1]), (Bytes{0x02, '0', 'B', '1', '0', '0', '0', '1', 0x03}));
    // 20000 s = 333 min is sent as 240 (0xF0) and without a restart there is one frame.
    ASSERT_EQ(ups_off_frames(15, 0, 20000, UPS_NO_RESTART, f), 1);
    EXPECT_EQ(frame_bytes(f[0]), (Bytes{0x02, '0', 'B', '1', '0', '0', '?', '0', 0x03}));
    // A restart beyond 0xF000 is capped.
    ASSERT_EQ(ups_off_frames(15, 0, 600, 0xFF00, f), 2);
    EXPECT_EQ(frame_bytes(f[0]), (Bytes{0x02, '0', 'V', '?', '0', '0', '0', 0x03}));
}

TEST_F(UpsFrames, UnknownFamilyGetsNoFrame) {
    UpsFrame f[2];
    EXPECT_EQ(ups_off_frames(255, 0, 60, UPS_NO_RESTART, f), 0);
    EXPECT_EQ(ups_off_frames(0, 0, 60, 5, f), 0);
    UpsFrame c;
    EXPECT_EQ(ups_command_frame(255, 0, 4, c), 0);
}

TEST_F(UpsFrames, CommandFramesByFamily) {
    struct Case {
        std::uint16_t command;
        int torva_code;       // -1: none
        const char* quelm;    // nullptr: none
    };
    const Case cases[] = {
        {1, -1, nullptr},     {2, -1, nullptr},     {3, -1, "TG00"},   {4, 0x04, "TB03005"},
        {5, -1, "TP00"},      {6, 0x05, "CD00"},    {7, -1, "CA011"},  {8, -1, "CA010"},
        {9, -1, "CB01E"},     {10, -1, "CB01D"},    {11, 0x03, "CB01B"}, {12, -1, "CB01I"},
        {13, -1, nullptr},    {15, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        UpsFrame f{};
        if (c.torva_code < 0) {
            EXPECT_EQ(ups_command_frame(14, 3, c.command, f), 0);
        } else {
            ASSERT_EQ(ups_command_frame(14, 3, c.command, f), 1);
            const auto code = static_cast<std::uint8_t>(c.torva_code);
            EXPECT_EQ(frame_bytes(f), (Bytes{0xB3, code, 0, 0, static_cast<std::uint8_t>(0xB3 + code)}));
        }
        if (!c.quelm) {
            EXPECT_EQ(ups_command_frame(21, 3, c.command, f), 0);
        } else {
            ASSERT_EQ(ups_command_frame(21, 3, c.command, f), 1);
            EXPECT_EQ(frame_bytes(f), quelm_frame(3, text(c.quelm)));
            EXPECT_EQ(f.len, 8 + static_cast<int>(std::strlen(c.quelm)));
        }
        // Transfer switches take no commands.
        EXPECT_EQ(ups_command_frame(30, 3, c.command, f), 0);
    }
}

TEST_F(UpsFrames, NoRestartRule) {
    struct Case {
        std::uint8_t family, flag;
        const char* fw;
        std::uint16_t want;
    };
    const Case cases[] = {
        {14, 0x00, "", 10},       {14, 0x04, "", UPS_NO_RESTART}, {14, 0xFB, "", 10},
        {21, 0x04, "QDF108", 10}, {21, 0x04, "QDF107", UPS_NO_RESTART}, {30, 0x04, "", UPS_NO_RESTART},
        {30, 0x04, "QDF108xx", 10}, {21, 0x00, "", 10},   {15, 0x04, "", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + "/" + std::to_string(c.flag) + "/" + c.fw);
        char fw[6] = {};
        std::memcpy(fw, c.fw, std::min<std::size_t>(6, std::strlen(c.fw)));  // a full field, no terminator
        EXPECT_EQ(ups_restart_rule(c.family, c.flag, fw, 10), c.want);
    }
}
