// Check codes of the simulator against values worked out by hand from the wire rules:
// QUELM byte sum and CRC-16 (start 0x554D, reflected), nibble characters, TORVA sums.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/upssim/answers.h"
#include "tools/upssim/checks.h"

using namespace upssim;

namespace {

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

struct CheckCase {
    const char* what;
    const char* body;  // the bytes after STX up to the check code
    uint16_t sum, crc;
};

// Worked out independently: the sum by adding the bytes, the CRC by the non-reflected
// form (polynomial 0x1021 over bit-reversed bytes, reversed start and result).
const CheckCase kChecks[] = {
    {"GI to address 0", " !GI00", 0x0131, 0xD652},
    {"GN to address 1", " \"GN00", 0x0137, 0x479B},
    {"RS to address 0", " !RS00", 0x0146, 0x8D4B},
    {"UPS off 300 s to address 0", " !CS04012<", 0x020A, 0x3C9B},
    {"nothing", "", 0x0000, 0x554D},
    {"check string", "123456789", 0x01DD, 0x63D0},
};

}  // namespace

TEST(QuelmCheck, ByteSumAndCrcMatchHandValues) {
    for (const CheckCase& c : kChecks) {
        size_t n = std::strlen(c.body);
        EXPECT_EQ(quelm_bytesum(bytes(c.body), n), c.sum) << c.what;
        EXPECT_EQ(quelm_crc(bytes(c.body), n), c.crc) << c.what;
        EXPECT_EQ(quelm_check(QuelmMode::Sum, bytes(c.body), n), c.sum) << c.what;
        EXPECT_EQ(quelm_check(QuelmMode::Crc, bytes(c.body), n), c.crc) << c.what;
    }
}

TEST(QuelmCheck, ByteSumWrapsAt16Bits) {
    std::string many(300, '\xFF');  // 300 x 255 = 76500 = 0x12AD4
    EXPECT_EQ(quelm_bytesum(bytes(many.c_str()), many.size()), 0x2AD4);
}

TEST(NibbleChars, ValuesAboveNineUsePunctuation) {
    EXPECT_EQ(nibbles(4, 0x5A57), "5:57");
    EXPECT_EQ(nibbles(4, 0xABCD), ":;<=");
    EXPECT_EQ(nibbles(2, 0xEF), ">?");
    EXPECT_EQ(nibbles(3, 0x012C), "12<");
    EXPECT_EQ(nibbles(4, 0x012C), std::string("\x30\x31\x32\x3C"));  // delay 300 of a CS04 frame
    uint32_t v = 0;
    EXPECT_TRUE(read_nibbles(bytes("?:0="), 4, v));
    EXPECT_EQ(v, 0xFA0Du);
    EXPECT_FALSE(read_nibbles(bytes("0A00"), 4, v)) << "'A' is not a nibble character";
    EXPECT_FALSE(read_nibbles(bytes("0/00"), 4, v)) << "'/' lies below '0'";
}

TEST(TorvaCheck, CommandFrameSum) {
    const uint8_t off120[4] = {0xB1, 0x06, 0x78, 0x00};
    EXPECT_EQ(torva_cmd_sum(off120), 0x2F);  // B1 06 78 00 2F
    const uint8_t ext[4] = {0xB0, 0x67, 0x01, 0x00};
    EXPECT_EQ(torva_cmd_sum(ext), 0x18);  // the extended poll B0 67 01 00 18
}

TEST(TorvaCheck, StatusAnswerSumSkipsByte100) {
    Unit u;
    std::string e = parse_unit_spec("3:torva:variant=2", u);
    ASSERT_EQ(e, "");
    std::tm clock{};
    Bytes a = torva_status_answer(u, 0xC3, clock);
    ASSERT_EQ(a.size(), 103u);
    uint32_t sum = 0;
    for (int i = 0; i < 100; ++i) sum += a[i];
    EXPECT_EQ(a[101] | (a[102] << 8), static_cast<int>(sum & 0xFFFF));
    // Byte 100 carries the variant bit but is outside the sum: flipping it keeps the check.
    Unit v = u;
    v.id_byte100 = static_cast<uint8_t>(u.id_byte100 ^ 0x01);
    Bytes b = torva_status_answer(v, 0xC3, clock);
    EXPECT_NE(a[100], b[100]);
    EXPECT_EQ(a[101], b[101]);
    EXPECT_EQ(a[102], b[102]);
    // A change in byte 99 does change it.
    v = u;
    v.torva_raw[99] = static_cast<uint8_t>(a[99] + 1);
    Bytes c = torva_status_answer(v, 0xC3, clock);
    EXPECT_EQ(c[101] | (c[102] << 8), static_cast<int>((sum + 1) & 0xFFFF));
}

TEST(TorvaCheck, ExtendedAnswerSumCoversBytes0To161) {
    Unit u;
    ASSERT_EQ(parse_unit_spec("0:torva:variant=2", u), "");
    std::tm clock{};
    Bytes a = torva_ext_answer(u, clock);
    ASSERT_EQ(a.size(), 164u);
    uint32_t sum = 0;
    for (int i = 0; i < 162; ++i) sum += a[i];
    EXPECT_EQ(a[162] | (a[163] << 8), static_cast<int>(sum & 0xFFFF));
}
