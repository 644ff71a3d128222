// Layouts of the answers the simulated units send: lengths, the key fields at their
// offsets, and the check code each one carries, read back the way a poller reads them.
#include <gtest/gtest.h>

#include <string>

#include "tools/upssim/answers.h"

using namespace upssim;

namespace {

// A parse error comes back as text and success as an empty string. The check is an EXPECT because
// ASSERT macros can only be used in functions that return void, so after a bad spec the test is
// marked failed but carries on with whatever the parser left in the unit.
Unit make(const std::string& desc) {
    Unit u;
    std::string e = parse_unit_spec(desc, u);
    EXPECT_EQ(e, "") << desc;
    return u;
}

// Low byte first: 0x34 at off and 0x12 at off + 1 read as 0x1234. There is no bounds check, so
// tests assert the frame size before they read from it.
int le16(const Bytes& b, size_t off) { return b[off] | (b[off + 1] << 8); }

// Decodes width characters from pos, four bits each with the most significant first, and fails the
// test with the offending characters if one is not a nibble character. The caller must make sure
// that pos + width lies inside the answer.
uint32_t field(const std::string& d, size_t pos, unsigned width) {
    uint32_t v = 0;
    EXPECT_TRUE(read_nibbles(reinterpret_cast<const uint8_t*>(d.data()) + pos, width, v)) << d.substr(pos, width);
    return v;
}

// A fixed time with a different value in each field, so that two swapped clock bytes show up.
// tm_mon counts from 0 and tm_year from 1900, so the answer has to turn 8 into month 9 and 124
// into year 24.
std::tm clock_at() {
    std::tm t{};
    t.tm_sec = 5;
    t.tm_min = 6;
    t.tm_hour = 7;
    t.tm_mday = 8;
    t.tm_mon = 8;  // September
    t.tm_year = 124;
    return t;
}

// The check a poller computes over an answer frame (bytes 1..n-6) against its four
// characters at n-5..n-2.
bool quelm_check_ok(const Bytes& f, QuelmMode mode) {
    size_t n = f.size();
    uint32_t got = 0;
    if (!read_nibbles(&f[n - 5], 4, got)) return false;
    // For the shortest frame, 12 bytes, the code covers bytes 1 to 6 and its characters sit at 7
    // to 10, with the end byte at 11. The start byte and the end byte are outside the check.
    return got == quelm_check(mode, &f[1], n - 6);
}

}  // namespace

// Neighbouring readings get different values, for example 499, 501 and 502 for the three
// frequencies, so that a field written at another field's offset is noticed. The unit has address
// 3, hence the poll byte 0xC3.
TEST(TorvaAnswer, StatusAnswerFieldsAtTheirOffsets) {
    Unit u = make("3:torva:variant=0");
    u.capacity = 87;
    u.runtime = 0x1234;
    u.load[0] = 42;
    u.in_v[0] = 2277;  // 227.7 V -> 99 % of 230 V
    u.in_f = 499;
    u.out_f = 501;
    u.byp_f = 502;
    u.out_v[0] = 2310;
    u.byp_v[0] = 2290;
    u.batt_v = 2415;
    u.temp = 31;
    // Status byte i of the unit lands at answer byte 19 + i, so index 12 is byte 31 and index 15
    // is byte 34. The 0x08 bit set here is also what makes byte 47 report discharging below.
    u.torva_status[12] = 0x18;  // alarm word: on battery + battery low
    u.torva_status[15] = 0x04;  // byte 34
    Bytes a = torva_status_answer(u, 0xC3, clock_at());
    ASSERT_EQ(a.size(), kTorvaStatusLen);
    EXPECT_EQ(a[0], 0xC3);
    EXPECT_EQ(a[1], 0x67);
    EXPECT_EQ(le16(a, 2), 103);  // model code
    EXPECT_EQ(le16(a, 4), 1234); // firmware
    EXPECT_EQ(le16(a, 6), 0x1234);
    EXPECT_EQ(a[8], 87);
    EXPECT_EQ(a[12], 5); EXPECT_EQ(a[13], 6); EXPECT_EQ(a[14], 7);
    EXPECT_EQ(a[15], 8); EXPECT_EQ(a[16], 9); EXPECT_EQ(a[17], 24);
    EXPECT_EQ(a[31], 0x18);
    EXPECT_EQ(a[34], 0x04);
    EXPECT_EQ(a[35], 99);
    EXPECT_EQ(le16(a, 41), 499);
    // Voltages are kept in tenths and sent here as whole volts, rounded: 2415 tenths become 242.
    EXPECT_EQ(le16(a, 43), 242);  // battery voltage as u16 (byte 0 is not 0xF0)
    EXPECT_EQ(a[47], 0);          // discharging while on battery
    EXPECT_EQ(a[48], 31);
    EXPECT_EQ(le16(a, 51), 229);  // bypass L1 as u16
    EXPECT_EQ(le16(a, 57), 502);
    EXPECT_EQ(a[59], 231);
    EXPECT_EQ(a[62], 42);
    EXPECT_EQ(le16(a, 68), 501);
    EXPECT_NE(a[73], 0) << "divisor of the output currents";
    // Bit 7 is clear because 231 V fits in one byte, so byte 59 above holds the voltage itself and
    // not half of it.
    EXPECT_EQ(a[79] & 0x80, 0);
    EXPECT_EQ(a[100] & 1, 0);
}

// Variants 1 and 2 share code 104 and differ only in bit 0 of byte 100, so a poller needs both
// values to tell them apart.
TEST(TorvaAnswer, VariantFollowsCodeAndByte100) {
    struct Case { const char* desc; int code; int byte100_bit0; int variant; };
    const Case cases[] = {
        {"0:torva:variant=0", 103, 0, 0},
        {"0:torva:variant=1", 104, 0, 1},
        {"0:torva:variant=2", 104, 1, 2},
        {"0:torva:code=3150", 3150, 0, 0},
        {"0:torva:code=3154:variant=2", 3154, 1, 2},
    };
    for (const Case& c : cases) {
        Unit u = make(c.desc);
        Bytes a = torva_status_answer(u, 0xC0, clock_at());
        EXPECT_EQ(le16(a, 2), c.code) << c.desc;
        EXPECT_EQ(a[100] & 1, c.byte100_bit0) << c.desc;
        EXPECT_EQ(torva_variant(u), c.variant) << c.desc;
    }
    Unit bad;
    // Code 103 belongs to variant 0, so asking for it together with variant 2 must give an error
    // text and not a unit that contradicts itself.
    EXPECT_NE(parse_unit_spec("0:torva:code=103:variant=2", bad), "");
}

TEST(TorvaAnswer, F0AnswerCarriesHalvedBatteryAndBypassAtEveryAddress) {
    // Addresses 0, 5 and 15 give the poll bytes 0xF0, 0xF5 and 0xFF, which covers both ends of the
    // low nibble.
    for (const char* desc : {"0:torva:variant=1", "5:torva:variant=1", "15:torva:variant=1"}) {
        SCOPED_TRACE(desc);
        Unit u = make(desc);
        u.batt_v = 2400;
        u.byp_v[0] = 2300;
        const auto poll = static_cast<uint8_t>(0xF0 + u.addr);
        Bytes a = torva_status_answer(u, poll, clock_at());
        EXPECT_EQ(a[0], poll);
        // 240 V is sent as two separate bytes of 120. Read as one u16 they would be 0x7878, so the
        // reader has to know which form it asked for.
        EXPECT_EQ(a[43], 120);
        EXPECT_EQ(a[44], 120);  // a poller takes twice the smaller
        EXPECT_EQ(a[51], 115);  // a poller doubles it
        u.id_byte100 |= 0x80;   // bit 7: the battery voltage is one u16 again
        a = torva_status_answer(u, poll, clock_at());
        EXPECT_EQ(le16(a, 43), 240);
        EXPECT_EQ(a[51], 115) << "the bypass form does not depend on bit 7";
    }
    // The 0xC0 + address form carries both as u16.
    Unit v = make("5:torva");
    v.batt_v = 2400;
    v.byp_v[0] = 2300;
    Bytes c = torva_status_answer(v, 0xC5, clock_at());
    EXPECT_EQ(le16(c, 43), 240);
    EXPECT_EQ(le16(c, 51), 230);
}

TEST(TorvaAnswer, BatteryCurrentIsInTenthsInBothDirections) {
    // A poller reads tenths while charging and, multiplying by ten, hundredths while
    // discharging: the wire value is tenths of an ampere either way.
    Unit u = make("0:torva");
    u.batt_i = 125;  // 12.5 A
    Bytes a = torva_status_answer(u, 0xC0, clock_at());
    EXPECT_EQ(a[47], 1) << "charging";
    EXPECT_EQ(le16(a, 45), 125);
    // The direction comes from the on-battery bit and not from the sign of batt_i, which stays at
    // 125. Only byte 47 may change.
    u.torva_status[12] |= 0x08;  // on battery
    a = torva_status_answer(u, 0xC0, clock_at());
    EXPECT_EQ(a[47], 0) << "discharging";
    EXPECT_EQ(le16(a, 45), 125);
}

TEST(TorvaAnswer, HighOutputVoltageIsHalvedWithByte79Bit7) {
    Unit u = make("0:torva:code=3104");
    // 400 V does not fit in a byte, so 200 is sent, and bit 7 of byte 79 tells the reader to
    // double it.
    u.out_v[0] = u.out_v[1] = u.out_v[2] = 4000;
    Bytes a = torva_status_answer(u, 0xC0, clock_at());
    EXPECT_EQ(a[79] & 0x80, 0x80);
    EXPECT_EQ(a[59], 200);
    EXPECT_EQ(a[61], 200);
}

// Five groups of three u16 values start at bytes 117, 123, 129, 135 and 141, with phase n (from 0)
// at the group start + 2n. Voltages stay in tenths here, whereas the status answer rounds them to
// whole volts.
TEST(TorvaAnswer, ExtendedAnswerLayout) {
    Unit u = make("0:torva:code=3104:variant=2");
    u.in_v[1] = 2311;
    u.in_i[2] = 123;
    u.byp_v[0] = 2299;
    u.out_v[2] = 2305;
    u.out_i[1] = 456;
    Bytes a = torva_ext_answer(u, clock_at());
    ASSERT_EQ(a.size(), kTorvaExtLen);
    EXPECT_EQ(a[0], 0xB0);
    EXPECT_EQ(a[1], 0xA4);
    EXPECT_EQ(le16(a, 2), 3104);
    EXPECT_EQ(a[100] & 1, 1) << "keeps the unit on the extended poll";
    EXPECT_EQ(le16(a, 117 + 2), 2311);
    EXPECT_EQ(le16(a, 123 + 4), 123);
    EXPECT_EQ(le16(a, 129), 2299);
    EXPECT_EQ(le16(a, 135 + 4), 2305);
    EXPECT_EQ(le16(a, 141 + 2), 456);
}

TEST(TorvaAnswer, DefaultAnswersHoldNoFalseFrameStart) {
    // (>= 0xC0, 0x67) and (0xB0, 0xA4) start a frame at a poller that is not collecting
    // one (it lost this frame's start, or held an earlier frame while it began): the
    // defaults must not contain such a pair past the frame start.
    for (const char* desc : {"0:torva:variant=0", "15:torva:variant=1", "0:torva:code=3154:variant=2"}) {
        Unit u = make(desc);
        // Each unit is asked for all three answer forms, whatever its variant, so a default that
        // is harmless in one layout cannot hide a false start in another.
        for (const Bytes& a : {torva_status_answer(u, static_cast<uint8_t>(0xC0 + u.addr), clock_at()),
                               torva_status_answer(u, static_cast<uint8_t>(0xF0 + u.addr), clock_at()),
                               torva_ext_answer(u, clock_at())}) {
            // Bytes 0 and 1 are the real frame start. A pair beginning at byte 1 cannot match
            // either, because that byte is 0x67 or 0xA4.
            for (size_t i = 2; i + 1 < a.size(); ++i) {
                EXPECT_FALSE(a[i] >= 0xC0 && a[i + 1] == 0x67) << desc << " at " << i;
                EXPECT_FALSE(a[i] == 0xB0 && a[i + 1] == 0xA4) << desc << " at " << i;
            }
        }
    }
}

TEST(TorvaAnswer, BadcheckSpoilsOnlyTheSum) {
    Unit u = make("0:torva");
    Bytes good = torva_status_answer(u, 0xC0, clock_at());
    u.badcheck = true;
    Bytes bad = torva_status_answer(u, 0xC0, clock_at());
    // Bytes 0 to 100 must be identical, which leaves the sum at 101 and 102 as the only place for
    // a difference.
    EXPECT_TRUE(std::equal(good.begin(), good.begin() + 101, bad.begin()));
    EXPECT_NE(le16(good, 101), le16(bad, 101));
    // This takes a new unit because u already has badcheck set.
    Bytes ext_good = torva_ext_answer(make("0:torva:variant=2"), clock_at());
    Unit v = make("0:torva:variant=2");
    v.badcheck = true;
    EXPECT_NE(le16(ext_good, 162), le16(torva_ext_answer(v, clock_at()), 162));
}

TEST(QuelmAnswer, FrameLayoutAndCheckModes) {
    Unit u = make("4:quelm21:crc");
    const char rs[2] = {'R', 'S'};
    Bytes f = quelm_answer(u, rs, quelm_rs_data(u));
    // The 12 bytes around the data are start, address, status, two command characters, two length
    // characters, four check characters and end.
    ASSERT_EQ(f.size(), 12u + 36u);
    EXPECT_EQ(f[0], 0x02);
    EXPECT_EQ(f[1], 0x21 + 4);
    EXPECT_EQ(f[2], 0x20);
    EXPECT_EQ(f[3], 'R');
    EXPECT_EQ(f[4], 'S');
    EXPECT_EQ(f[5], '2');
    EXPECT_EQ(f[6], '4');  // 36 = 0x24 data characters
    EXPECT_EQ(f.back(), 0x03);
    EXPECT_TRUE(quelm_check_ok(f, QuelmMode::Crc));
    // Reading the same frame with the other mode must fail. Otherwise the line above would not
    // prove that the unit's mode was used.
    EXPECT_FALSE(quelm_check_ok(f, QuelmMode::Sum));
    // GI answers carry the byte sum whatever the mode (the poller cannot know it yet).
    const char gi[2] = {'G', 'I'};
    Bytes g = quelm_answer(u, gi, quelm_gi_data(u));
    EXPECT_TRUE(quelm_check_ok(g, QuelmMode::Sum));
    EXPECT_FALSE(quelm_check_ok(g, QuelmMode::Crc));
    // NAK: byte 2 is 0x15, no data.
    Bytes n = quelm_nak(u, rs);
    ASSERT_EQ(n.size(), 12u);
    EXPECT_EQ(n[2], 0x15);
    EXPECT_EQ(n[5], '0');
    EXPECT_EQ(n[6], '0');
    // Unlike a GI answer, a NAK follows the unit's own check mode.
    EXPECT_TRUE(quelm_check_ok(n, QuelmMode::Crc));
    u.badcheck = true;
    EXPECT_FALSE(quelm_check_ok(quelm_answer(u, rs, quelm_rs_data(u)), QuelmMode::Crc));
    EXPECT_FALSE(quelm_check_ok(quelm_answer(u, gi, quelm_gi_data(u)), QuelmMode::Sum));
}

// GI is where a poller learns how to check later answers: character 48 is '1' for CRC and '0' for
// the byte sum. Character 44 holds the phase setting.
TEST(QuelmAnswer, GiAnnouncesCheckModeAndPhases) {
    Unit u = make("0:quelm21:crc:phases=4:fw=QDF108");
    std::string d = quelm_gi_data(u);
    ASSERT_EQ(d.size(), 56u);
    EXPECT_EQ(d.substr(0, 14), "QUELM-2-UPSSIM");
    EXPECT_EQ(d.substr(32, 6), "QDF108");
    EXPECT_EQ(d[44 + 0], '4');  // phases
    EXPECT_EQ(d[44 + 4], '1');  // check mode: CRC
    Unit s = make("0:quelm30:baud=9600");
    d = quelm_gi_data(s);
    EXPECT_EQ(d.substr(0, 14), "QUELM39-UPSSIM");
    EXPECT_EQ(d[44 + 0], '1');
    EXPECT_EQ(d[44 + 4], '0');  // byte sum
}

TEST(QuelmAnswer, GnFields) {
    Unit u = make("0:quelm21");
    // Each nibble is above nine, so the field consists entirely of punctuation: A to E become ':'
    // to '>'.
    u.va = 0xABCDE;
    u.watts = 8000;
    u.nom_batt_v = 240;
    u.ah = 17;
    u.rating = 230;
    u.rating10 = 5;
    std::string d = quelm_gn_data(u);
    ASSERT_EQ(d.size(), 22u);
    EXPECT_EQ(d.substr(0, 5), ":;<=>");
    // 8000 is 0x1F40, sent as "01?40".
    EXPECT_EQ(field(d, 5, 5), 8000u);
    EXPECT_EQ(field(d, 10, 3), 240u);
    EXPECT_EQ(field(d, 13, 3), 17u);
    EXPECT_EQ(field(d, 16, 3), 230u);
    EXPECT_EQ(field(d, 19, 3), 5u);
}

// The fields follow each other without gaps, so a wrong width shifts everything after it. Input,
// output and bypass voltages go out as whole volts in three characters, while the battery voltage
// keeps its tenths in four.
TEST(QuelmAnswer, RsFamily21Fields) {
    Unit u = make("0:quelm21");
    u.quelm_status[0] = 0xB;  // inverter on, on battery, battery low
    u.quelm_status[4] = 0x4;  // overload
    u.in_f = 499;
    u.in_v[0] = 2280;
    u.out_f = 500;
    u.out_v[0] = 2300;
    u.load[0] = 77;
    u.byp_f = 501;
    u.byp_v[0] = 2310;
    u.batt_v = 2415;
    u.capacity = 64;
    u.runtime = 12;
    u.temp = 33;
    std::string d = quelm_rs_data(u);
    ASSERT_EQ(d.size(), 36u);
    EXPECT_EQ(d.substr(0, 5), ";0004");
    EXPECT_EQ(field(d, 5, 3), 499u);
    EXPECT_EQ(field(d, 8, 3), 228u);
    EXPECT_EQ(field(d, 11, 3), 500u);
    EXPECT_EQ(field(d, 14, 3), 230u);
    EXPECT_EQ(field(d, 17, 2), 77u);
    EXPECT_EQ(field(d, 19, 3), 501u);
    EXPECT_EQ(field(d, 22, 3), 231u);
    EXPECT_EQ(field(d, 25, 4), 2415u);
    EXPECT_EQ(field(d, 29, 2), 64u);
    EXPECT_EQ(field(d, 31, 3), 12u);
    EXPECT_EQ(field(d, 34, 2), 33u);
    u.runtime = -1;
    // A negative runtime means that there is no value. '?' is the nibble character for 15, so the
    // field also decodes, as 0xFFF.
    EXPECT_EQ(quelm_rs_data(u).substr(31, 3), "???");  // no reading
}

// The length does not grow with the phase number. Setting 3 adds two input voltages (36 + 6 = 42),
// while settings 2 and 4 also add output voltage, load and bypass voltage for two more phases (42
// + 16 = 58).
TEST(QuelmAnswer, RsLengthFollowsPhases) {
    struct Case { const char* desc; size_t len; };
    for (Case c : {Case{"0:quelm21:phases=1", 36}, Case{"0:quelm21:phases=3", 42},
                   Case{"0:quelm21:phases=2", 58}, Case{"0:quelm21:phases=4", 58},
                   Case{"0:quelm30", 36}, Case{"0:quelm30:phases=4", 58}})
        EXPECT_EQ(quelm_rs_data(make(c.desc)).size(), c.len) << c.desc;
    Unit u = make("0:quelm21:phases=4");
    u.in_v[1] = 2210; u.in_v[2] = 2220;
    u.out_v[1] = 2230; u.load[1] = 11; u.byp_v[1] = 2240;
    u.out_v[2] = 2250; u.load[2] = 12; u.byp_v[2] = 2260;
    std::string d = quelm_rs_data(u);
    // Both extra input voltages come first, then output voltage, load and bypass voltage together
    // for the second phase and again for the third.
    EXPECT_EQ(field(d, 36, 3), 221u);
    EXPECT_EQ(field(d, 39, 3), 222u);
    EXPECT_EQ(field(d, 42, 3), 223u);
    EXPECT_EQ(field(d, 45, 2), 11u);
    EXPECT_EQ(field(d, 47, 3), 224u);
    EXPECT_EQ(field(d, 50, 3), 225u);
    EXPECT_EQ(field(d, 53, 2), 12u);
    EXPECT_EQ(field(d, 55, 3), 226u);
}

TEST(QuelmAnswer, TransferSwitchRsAndRe) {
    Unit u = make("0:quelm30");
    for (int i = 0; i < 12; ++i) u.quelm_status[i] = static_cast<uint8_t>(i);
    u.sts_field[4] = 0x42;  // 332
    u.temp = 0x1F;
    u.in_v[0] = 2300;
    std::string d = quelm_rs_data(u);
    EXPECT_EQ(d.substr(0, 12), "0123456789:;");
    EXPECT_EQ(field(d, 15, 3), 230u);
    EXPECT_EQ(field(d, 32, 2), 0x42u);
    EXPECT_EQ(field(d, 34, 2), 0x1Fu);
    // sts_field[4] is left out of the RE answer, since it travels in RS at character 32. That is
    // why 0x105 directly follows 0x103 at the end.
    for (int i = 0; i < 6; ++i) u.sts_field[i] = 0x100 + i;
    std::string e = quelm_re_data(u);
    ASSERT_EQ(e.size(), 24u);
    EXPECT_EQ(field(e, 3, 3), 0x100u);   // 282
    EXPECT_EQ(field(e, 6, 3), 0x101u);   // 284
    EXPECT_EQ(field(e, 15, 3), 0x102u);  // 286
    EXPECT_EQ(field(e, 18, 3), 0x103u);  // 296
    EXPECT_EQ(field(e, 21, 3), 0x105u);  // 334
}

TEST(QuelmAnswer, ReFamily21AndRc) {
    Unit u = make("0:quelm21");
    u.out_i[0] = 109; u.out_i[1] = 0x1234; u.out_i[2] = 7;
    std::string e = quelm_re_data(u);
    ASSERT_EQ(e.size(), 28u);
    EXPECT_EQ(field(e, 16, 4), 109u);
    EXPECT_EQ(field(e, 20, 4), 0x1234u);
    EXPECT_EQ(field(e, 24, 4), 7u);
    // Each byte takes two characters, so byte i starts at character 2i: the last one, 0xA0 + 21 =
    // 0xB5, is at 42.
    for (int i = 0; i < 22; ++i) u.quelm_rc[i] = static_cast<uint8_t>(0xA0 + i);
    std::string c = quelm_rc_data(u);
    ASSERT_EQ(c.size(), 44u);
    EXPECT_EQ(field(c, 0, 2), 0xA0u);
    EXPECT_EQ(field(c, 42, 2), 0xB5u);
}
