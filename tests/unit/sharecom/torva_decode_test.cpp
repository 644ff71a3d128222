// TORVA answer decoding: the answer byte map of status and extended answers, the poll
// variant, the alarm debounce driven through tables of (time, answer, expected), the
// status message, and answers that are short or carry over-long texts.
#include "sharecom/torva_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "foundation/clock.h"
#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "serial_test_env.h"

namespace {

// Gives a fixed-size character field as a string, so that a failed EXPECT_EQ prints the text and
// not an address.
std::string field(const char* f, std::size_t n) { return std::string(bytes::text_view(f, n)); }
// Takes the length from sizeof, so x has to be a real array member; for a pointer it would pass
// the size of the pointer.
#define FIELD(x) field((x), sizeof(x))

// Replaces one status name, cut to its slot. sys_mess is global, but SetUp() refills it before the
// next test, so a replaced name does not leak out.
void set_name(int i, const char* s) { std::snprintf(sys_mess[i], sizeof sys_mess[i], "%s", s); }

// A TORVA answer built byte by byte; seal() adds the sum the line would carry.
struct Answer {
    // Sized for the longer answer and zeroed, so a byte that a test does not set reads as 0 in
    // either kind.
    std::array<std::uint8_t, TORVA_EXT_ANSWER> b{};
    // Bytes in use: the length handed to the decoder, and what seal() goes by to tell the two
    // kinds of answer apart.
    std::size_t n = 0;

    // The caller gives byte 0 because it carries the unit's address on top of 0xC0 or 0xF0: 0xC3
    // and 0xF3 both stand for address 3. Byte 1 has to be 0x67 or the answer is refused as
    // foreign.
    static Answer status(std::uint8_t first, std::uint16_t code) {
        Answer a;
        a.n = TORVA_STATUS_ANSWER;
        a.b[0] = first;
        a.b[1] = 0x67;
        a.u16(2, code);
        return a;
    }
    // Both leading bytes are fixed here: an extended answer does not say which address it comes
    // from, which is why matching one also needs the polled address.
    static Answer ext(std::uint16_t code) {
        Answer a;
        a.n = TORVA_EXT_ANSWER;
        a.b[0] = 0xB0;
        a.b[1] = 0xA4;
        a.u16(2, code);
        return a;
    }
    // `i` is a byte offset, not a field number, and the low byte goes first: u16(4, 1234) stores
    // 0xD2 at 4 and 0x04 at 5. Returns the answer so that calls can be chained.
    Answer& u16(int i, std::uint16_t v) {
        bytes::put_le16(b.data(), static_cast<std::size_t>(i), v);
        return *this;
    }
    // Call it after the last change to the bytes, since the sum is taken from them as they stand;
    // a test that alters a sealed answer and wants a matching sum seals it again. Returns the
    // answer, so it can be passed straight to decode() or commit().
    Answer& seal() {
        const int upto = n == TORVA_STATUS_ANSWER ? 100 : 162;
        std::uint16_t s = 0;
        for (int i = 0; i < upto; ++i) s = static_cast<std::uint16_t>(s + b[i]);
        bytes::put_le16(b.data(), n == TORVA_STATUS_ANSWER ? 101 : 162, s);
        return *this;
    }
};

// Each test gets a fresh record and a decoder put back to its start. Time reaches the decoder as
// an argument of decode(), so tests step through seconds without waiting.
class TorvaDecode : public ::testing::Test {
protected:
    DeviceRecord rec;

    // Some tests also call this inside their loops to start a row from nothing. It sets
    // DelayOfAlarm back to 3, so a test that wants another delay has to set it again afterwards.
    void SetUp() override {
        std::memset(&rec, 0, sizeof rec);
        bytes::text_put(rec.name, sizeof rec.name, "UPS1");
        rec.family = 14;
        rec.address = 2;
        serial_test::set_status_names();
        INI.System.DelayOfAlarm = 3;
        real_time = 1000;
        // The decoder is a set of free functions, so anything it remembers outside `rec` would
        // survive from one test to the next without this reset.
        torva_decode_reset(-1);
    }

    // Without `r` the answer goes into the fixture's record. A test with two units passes both a
    // unit number and a record, so that neither the waiting state nor the data is shared.
    int decode(const Answer& a, std::time_t now, int unit = 0, DeviceRecord* r = nullptr) {
        return torva_decode_answer(unit, a.b.data(), a.n, r ? r : &rec, now);
    }
    // Two identical answers far enough apart for any delay used here: committed.
    void commit(const Answer& a, std::time_t t0 = 5000) {
        // The first answer starts the wait and the second, 100 s later, ends it. A second commit()
        // in one test steps back from 5100 to 5000, which works because a clock going back
        // restarts the wait. A failing ASSERT here leaves this helper but not the calling test.
        ASSERT_EQ(decode(a, t0), TD_OK);
        ASSERT_EQ(decode(a, t0 + 100), TD_OK);
    }
};

// Fills nearly every mapped byte of a variant-0 answer, mostly with values that differ from their
// neighbours, so that a field read from a wrong offset shows up.
TEST_F(TorvaDecode, StatusAnswerByteMap) {
    Answer a = Answer::status(0xC2, 103);
    a.u16(4, 1234).u16(6, 45);
    a.b[8] = 87;
    a.b[9] = 0x02;
    // Low byte first: 0x02 and 0x01 are expected back as 0x0102.
    a.b[10] = 0x01;
    a.b[11] = 0x11;
    // Seconds, minutes, hours, day, month, year. The six values all differ, so any two swapped
    // would change the expected "02.01.25 03:04:05".
    const std::uint8_t clock[6] = {5, 4, 3, 2, 1, 25};
    std::memcpy(&a.b[12], clock, 6);
    a.b[18] = 0x22;
    // Input voltages come as a percentage of 230: 100 gives 230, 99 gives 227.7 and is cut to 227,
    // and byte 37, left at 0, gives 0.
    a.b[35] = 100;
    a.b[36] = 99;
    a.b[38] = 50;
    // The three frequencies are 500 here, 499 for the bypass and 501 for the output, so mixing
    // them up cannot pass.
    a.u16(41, 500);
    a.b[43] = 0xB0;
    a.b[44] = 0x01;
    a.u16(45, 12);
    a.b[47] = 0;
    a.b[48] = 31;
    a.b[49] = 7;
    a.b[50] = 8;
    a.u16(51, 231).u16(53, 232).u16(55, 233).u16(57, 499);
    a.b[59] = 115;
    a.b[62] = 40;
    a.b[65] = 10;
    a.b[66] = 11;
    a.b[67] = 12;
    a.u16(68, 501);
    a.b[73] = 2;
    a.u16(74, 17);
    a.b[76] = 0x08;
    a.b[77] = 1;
    a.b[78] = 2;
    // Two things in one byte: bit 7 doubles the output voltage (115 becomes 230), and the
    // remaining 0x05 is what the record keeps in raw_76_81[3].
    a.b[79] = 0x85;
    a.b[80] = 3;
    a.b[81] = 4;
    a.u16(83, 1000).u16(85, 2000).u16(87, 3000).u16(89, 4000);
    // The array is five bytes long with its terminator; four are copied, so byte 95 stays free for
    // its own value.
    const char id[] = "ABCD";
    std::memcpy(&a.b[91], id, 4);
    a.b[95] = 9;
    a.b[96] = 'E';
    a.b[97] = 'F';
    a.b[98] = 7;
    a.b[99] = 'G';
    // Byte 100 is also the one the poll variant is read from. With code 103 the variant stays 0
    // whatever this character is.
    a.b[100] = 'H';
    a.seal();

    ASSERT_EQ(decode(a, 100), TD_OK);
    const DeviceData& d = rec.dd;
    EXPECT_EQ(d.model_code, 103);
    EXPECT_EQ(FIELD(d.rating_text1), "10 kVA");
    EXPECT_EQ(FIELD(d.rating_text3), "");
    // The code holds the rating in tenths of a kVA: 103 / 10 is cut to 10.
    EXPECT_EQ(d.nominal_va, 10);
    EXPECT_EQ(d.nominal_w, 9);  // byte 76 bit 3: 0.9
    EXPECT_EQ(d.proto_chars[0], '3');
    EXPECT_EQ(d.proto_chars[1], '3');
    EXPECT_EQ(d.proto_chars[6], '2');
    EXPECT_EQ(0, std::memcmp(d.raw_answer, a.b.data(), 103));
    // The record's copy is longer than a status answer, and the three bytes past its end have to
    // be zero. The OR is 0 only if each of them is.
    EXPECT_EQ(d.raw_answer[103] | d.raw_answer[104] | d.raw_answer[105], 0);
    EXPECT_EQ(d.firmware, 1234);
    // Compares exactly five characters, so the check does not rely on a terminator in the field.
    EXPECT_EQ(std::string(d.fw_ident, 5), "12.34");
    EXPECT_EQ(d.raw_9_10, 0x0102);
    EXPECT_EQ(d.in_volt[0], 230);
    EXPECT_EQ(d.in_volt[1], 227);
    EXPECT_EQ(d.in_volt[2], 0);
    EXPECT_EQ(d.in_curr[0], 7);  // 10000 / 690 = 14, x 50 / 100
    EXPECT_EQ(d.in_freq, 500);
    EXPECT_EQ(d.out_volt[0], 230);  // doubled by byte 79 bit 7
    EXPECT_EQ(d.out_curr[0], 2000);  // 10000 / 2 x 40 / 100; code & 7 = 7: no factor
    EXPECT_EQ(d.out_load[0], 40);
    EXPECT_EQ(d.raw_65_67[0], 30);
    EXPECT_EQ(d.raw_65_67[1], 0);  // single-phase output
    EXPECT_EQ(d.raw_65_67[2], 0);
    EXPECT_EQ(d.out_freq, 501);
    EXPECT_EQ(d.runtime, 45);
    EXPECT_EQ(d.batt_capacity, 87);
    EXPECT_EQ(d.batt_volt, 0x01B0);
    EXPECT_EQ(d.batt_curr, 120);  // discharging: x 10
    EXPECT_EQ(d.batt_curr_dir, 0);
    EXPECT_EQ(d.raw_11, 0x11);
    EXPECT_EQ(0, std::memcmp(d.ups_clock, clock, 6));
    EXPECT_EQ(FIELD(d.ups_clock_text), "02.01.25 03:04:05");
    EXPECT_EQ(d.raw_18, 0x22);
    EXPECT_EQ(d.temperature, 31);
    EXPECT_EQ(d.raw_49_50[0], 7);
    EXPECT_EQ(d.raw_49_50[1], 8);
    EXPECT_EQ(d.batt_ah, 17);
    EXPECT_EQ(d.raw_76_81[0], 8);
    EXPECT_EQ(d.raw_76_81[3], 0x05);
    EXPECT_EQ(d.raw_76_81[5], 4);
    EXPECT_EQ(d.raw_83_90[3], 4000);
    const std::uint8_t chars[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    EXPECT_EQ(0, std::memcmp(d.raw_chars, chars, 8));
    EXPECT_EQ(FIELD(d.torva_ident), "GH.EF.ABCD");
    EXPECT_EQ(d.raw_95_98[0], 9);
    EXPECT_EQ(d.raw_95_98[1], 7);
    EXPECT_EQ(d.bypass_volt[0], 231);
    EXPECT_EQ(d.bypass_volt[2], 233);
    EXPECT_EQ(d.bypass_freq, 499);
    EXPECT_EQ(rec.torva_variant, 0);
    // Nothing to commit: an answer without alarm bits matches the zero start state.
    EXPECT_EQ(d.flag_byte, 0);
    EXPECT_EQ(FIELD(d.status_msg), "On Line");
}

// Code 3150 gives 150 / 10 = 15 kVA, and the rating text moves to the three-phase field while the
// single-phase one stays empty. Byte 76 is 0 here, so the power factor is 0.8 and 15 kVA gives 12
// kW.
TEST_F(TorvaDecode, ThreePhaseOutputRatingsAndCurrents) {
    Answer a = Answer::status(0xC2, 3150);
    a.b[73] = 3;
    a.b[62] = 30;
    a.b[63] = 60;
    a.b[64] = 90;
    a.b[66] = 5;
    a.b[67] = 6;
    a.seal();
    ASSERT_EQ(decode(a, 1), TD_OK);
    EXPECT_EQ(FIELD(rec.dd.rating_text1), "");
    EXPECT_EQ(FIELD(rec.dd.rating_text3), "15 kVA");
    EXPECT_EQ(rec.dd.nominal_va, 15);
    EXPECT_EQ(rec.dd.nominal_w, 12);
    EXPECT_EQ(rec.dd.proto_chars[0], '4');
    EXPECT_EQ(rec.dd.out_curr[0], 500);  // 15000 / 3 x 30 / 300
    EXPECT_EQ(rec.dd.out_curr[1], 1000);
    EXPECT_EQ(rec.dd.out_curr[2], 1500);
    // Bytes 66 and 67 count threefold, 5 to 15 and 6 to 18, and are kept here, where the
    // single-phase answer above had them zeroed.
    EXPECT_EQ(rec.dd.raw_65_67[1], 15);
    EXPECT_EQ(rec.dd.raw_65_67[2], 18);
}

TEST_F(TorvaDecode, OutputCurrentFactorAndDegenerateCodes) {
    struct Row { std::uint16_t code; std::uint8_t b73, b62; std::uint16_t expect; };
    const Row rows[] = {
        {104, 4, 50, 1125},  // 10000 / 4 x 50 / 100 = 1250, code & 7 below 4: x 0.9
        {103, 4, 50, 1250},
        {104, 0, 50, 0},     // no divisor: 0, not a division by zero
        {5, 4, 50, 0},       // below 10: 0 kVA
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        // A leftover value that no row expects: the rows expecting 0 pass only if the decoder
        // really writes the 0 and does not skip the field.
        rec.dd.out_curr[0] = 777;
        Answer a = Answer::status(0xC2, r.code);
        a.b[73] = r.b73;
        a.b[62] = r.b62;
        // Input load at 100 %, so an input current of 0 for code 5 comes from its rating of 5 / 10
        // = 0 kVA and not from an empty load byte.
        a.b[38] = 100;
        ASSERT_EQ(decode(a.seal(), 1), TD_OK);
        EXPECT_EQ(rec.dd.out_curr[0], r.expect);
        if (r.code < 10) {
            EXPECT_EQ(rec.dd.in_curr[0], 0);
            EXPECT_EQ(rec.dd.nominal_va, 0);
        }
    }
}

TEST_F(TorvaDecode, PollVariantFromCodeAndByte100) {
    // 103 and 104 lie on either side of the limit between variant 0 and the others. Above it bit 0
    // of byte 100 decides: 0x80 has it clear and gives 1, 0xFF has it set and gives 2.
    struct Row { std::uint16_t code; std::uint8_t b100; std::uint8_t variant; };
    const Row rows[] = {{103, 0x01, 0}, {104, 0x00, 1}, {104, 0x01, 2}, {109, 0x80, 1},
                        {3003, 0x01, 0}, {3154, 0x00, 1}, {3154, 0xFF, 2}, {100, 0x01, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        // The function is checked by itself first and then through a decoded answer, so the
        // record's variant cannot drift from the rule.
        EXPECT_EQ(torva_poll_variant(r.code, r.b100), r.variant);
        Answer a = Answer::status(0xC2, r.code);
        a.b[100] = r.b100;
        ASSERT_EQ(decode(a.seal(), 1), TD_OK);
        EXPECT_EQ(rec.torva_variant, r.variant);
    }
}

// A variant-1 unit answers 0xF0 + address at every address, not only at 0.
TEST_F(TorvaDecode, VariantOneAnswersAtEveryAddressUseTheirForm) {
    struct Row { std::uint8_t first, b100; std::uint16_t batt, bypass0; };
    // The code is 104 in every row, and the first and last rows share byte 100 as well, so byte 0
    // is what makes the last row read u16 values.
    const Row rows[] = {
        {0xF0, 0x00, 220, 230}, {0xF3, 0x00, 220, 230}, {0xFF, 0x00, 220, 230},
        {0xF3, 0x80, 0x6E78, 230},  // byte 100 bit 7: the u16 of 43..44
        {0xC3, 0x00, 0x6E78, 0x7473},  // variant 0: u16 values
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.first);
        Answer a = Answer::status(r.first, 104);
        // These bytes give clearly different results in the two forms: 110 x 2 = 220 from byte 44
        // alone, or 0x6E78 = 28280 from both. The bypass bytes work alike: 115 x 2 = 230, or
        // 0x7473.
        a.b[43] = 0x78;  // 120
        a.b[44] = 0x6E;  // 110
        a.b[51] = 0x73;  // 115
        a.b[52] = 0x74;
        a.b[53] = 116;
        a.b[55] = 117;
        a.b[100] = r.b100;
        ASSERT_EQ(decode(a.seal(), 1), TD_OK);
        EXPECT_EQ(rec.dd.batt_volt, r.batt);
        EXPECT_EQ(rec.dd.bypass_volt[0], r.bypass0);
        if (r.first >= 0xF0) {
            // The third bypass voltage is a single doubled byte as well: byte 55, 117 x 2 = 234.
            EXPECT_EQ(rec.dd.bypass_volt[2], 234);
        }
    }
}

TEST_F(TorvaDecode, ExtendedAnswerReplacesTheScaledFields) {
    Answer a = Answer::ext(3104);
    a.b[100] = 0x01;
    // Extended values are in tenths and are cut, not rounded: 2301 gives 230, 999 gives 99 and 789
    // gives 78.
    a.u16(117, 2301).u16(119, 2310).u16(121, 2320);
    a.u16(123, 105).u16(125, 0).u16(127, 999);
    a.u16(129, 2290).u16(131, 2291).u16(133, 2292);
    a.u16(135, 2300).u16(137, 2301).u16(139, 2302);
    a.u16(141, 123).u16(143, 456).u16(145, 789);
    a.b[35] = 100;  // the byte forms are not used
    a.b[43] = 120;
    a.b[44] = 110;
    a.b[73] = 1;
    a.b[62] = 100;
    // Non-zero marks beyond the length of a status answer, so comparing 106 bytes of the record's
    // copy shows that it also takes bytes 103 to 105 from an extended answer.
    a.b[103] = 0x5A;
    a.b[105] = 0xA5;
    a.seal();
    ASSERT_EQ(decode(a, 1), TD_OK);
    const DeviceData& d = rec.dd;
    EXPECT_EQ(rec.torva_variant, 2);
    EXPECT_EQ(d.in_volt[0], 230);
    EXPECT_EQ(d.in_volt[2], 232);
    EXPECT_EQ(d.in_curr[0], 10);
    EXPECT_EQ(d.in_curr[2], 99);
    EXPECT_EQ(d.bypass_volt[1], 229);
    EXPECT_EQ(d.out_volt[0], 230);
    EXPECT_EQ(d.out_curr[0], 12);  // no 0.9 factor although code & 7 is 0
    EXPECT_EQ(d.out_curr[2], 78);
    EXPECT_EQ(d.batt_volt, 220);  // byte-100 rule whatever byte 0 is
    EXPECT_EQ(0, std::memcmp(d.raw_answer, a.b.data(), 106));
    EXPECT_EQ(FIELD(d.rating_text3), "10 kVA");
}

TEST_F(TorvaDecode, StatusBitsWithoutMeaningAbove80KvaAreCleared) {
    INI.System.DelayOfAlarm = 0;
    // 1000 stands for 100 kVA and 800 for exactly 80 kVA, which still counts as not above the
    // limit and keeps its bits.
    for (std::uint16_t code : {1000, 800}) {
        SCOPED_TRACE(code);
        SetUp();
        INI.System.DelayOfAlarm = 0;
        Answer a = Answer::status(0xC2, code);
        // Status bytes start at answer byte 19, so byte 20 lands in status_bytes[1] and byte 24 in
        // status_bytes[5]. Bit 3 goes from the first (0x0F to 0x07) and bit 2 from the second
        // (0x0F to 0x0B).
        a.b[20] = 0x0F;
        a.b[24] = 0x0F;
        a.seal();
        commit(a);
        const bool cleared = code > 800;
        EXPECT_EQ(rec.dd.status_bytes[1], cleared ? 0x07 : 0x0F);
        EXPECT_EQ(rec.dd.status_bytes[5], cleared ? 0x0B : 0x0F);
        // The clearing reaches the stored copy of the answer too, so that copy can differ from
        // what came over the line.
        EXPECT_EQ(rec.dd.raw_answer[20], cleared ? 0x07 : 0x0F);
    }
}

TEST_F(TorvaDecode, ShortOrForeignAnswersWriteNothing) {
    Answer a = Answer::status(0xC2, 103);
    // A non-zero voltage and an alarm bit, so that even a partly decoded answer would change the
    // record and fail the comparison at the end.
    a.b[35] = 100;
    a.b[31] = 0x08;
    a.seal();
    Answer e = Answer::ext(104);
    e.seal();
    DeviceRecord before;
    // Copied as raw bytes, so the memcmp below can cover the whole record, padding included.
    std::memcpy(&before, &rec, sizeof rec);
    EXPECT_EQ(prepocet_TORVA_stat(0, a.b.data(), 0, &rec, 1), TD_SHORT);
    // 102 is one byte less than a full status answer. The lengths of 103 and 163 below do the same
    // for the extended one, the first being enough only for a status answer.
    EXPECT_EQ(prepocet_TORVA_stat(0, a.b.data(), 102, &rec, 1), TD_SHORT);
    EXPECT_EQ(prepocet_TORVA_stat(0, nullptr, 103, &rec, 1), TD_SHORT);
    EXPECT_EQ(prepocet_TORVA_stat_ext(0, e.b.data(), 103, &rec, 1), TD_SHORT);
    EXPECT_EQ(prepocet_TORVA_stat_ext(0, e.b.data(), 163, &rec, 1), TD_SHORT);
    EXPECT_EQ(torva_decode_answer(0, a.b.data(), 1, &rec, 1), TD_SHORT);
    EXPECT_EQ(torva_decode_answer(0, e.b.data(), 150, &rec, 1), TD_SHORT);
    Answer f = a;
    f.b[1] = 0x66;
    EXPECT_EQ(torva_decode_answer(0, f.b.data(), 103, &rec, 1), TD_NOT_ANSWER);
    // 0xBF is just below the lowest first byte of a status answer, 0xC0 for address 0. Byte 1 is
    // correct again, so byte 0 alone causes the refusal.
    f.b[0] = 0xBF;
    f.b[1] = 0x67;
    EXPECT_EQ(torva_decode_answer(0, f.b.data(), 103, &rec, 1), TD_NOT_ANSWER);
    // Units run from 0 to 15, and both neighbours are refused even though a valid record is passed
    // along.
    EXPECT_EQ(prepocet_TORVA_stat(-1, a.b.data(), 103, &rec, 1), TD_NO_RECORD);
    EXPECT_EQ(prepocet_TORVA_stat(16, a.b.data(), 103, &rec, 1), TD_NO_RECORD);
    EXPECT_EQ(0, std::memcmp(&before, &rec, sizeof rec));
    // Without a record of its own and no shared block, nothing to write to.
    DeviceRecord* saved = SM_DEV[0];
    // SM_DEV is global, so the old pointer has to come back. The check in between is an EXPECT,
    // which lets the test go on to the restore even when it fails.
    SM_DEV[0] = nullptr;
    EXPECT_EQ(prepocet_TORVA_stat(0, a.b.data(), 103, nullptr, 1), TD_NO_RECORD);
    SM_DEV[0] = saved;
}

// Debounce of answer bytes 19..34, DelayOfAlarm = 3: a change is committed by an
// answer with the same bytes more than 3 s after the change was first seen.
TEST_F(TorvaDecode, DebounceCommitsOnlyAfterDelayOfAlarm) {
    struct Row { std::time_t t; std::uint8_t b31; std::uint8_t b22; std::uint8_t committed; };
    const Row rows[] = {
        {100, 0x08, 0, 0x00},  // on battery: pending since 100
        {102, 0x08, 0, 0x00},
        {103, 0x08, 0, 0x00},  // 3 s: not more than the delay
        {104, 0x08, 0, 0x08},  // 4 s: committed
        {105, 0x00, 0, 0x08},  // back on line: pending since 105
        {106, 0x08, 0, 0x08},  // equal to the committed bytes: pending dropped
        {109, 0x00, 0, 0x08},  // pending again, since 109
        {111, 0x00, 1, 0x08},  // a status byte differs too: new pending since 111
        {113, 0x00, 1, 0x08},  // 4 s after 109 but only 2 after 111
        {115, 0x00, 1, 0x00},  // committed
    };
    // The record and the decoder carry over from row to row, so the rows form one timeline;
    // adding, removing or moving one changes what the later ones should expect.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.t);
        Answer a = Answer::status(0xC2, 103);
        a.u16(6, 12);
        a.b[31] = r.b31;
        a.b[22] = r.b22;
        ASSERT_EQ(decode(a.seal(), r.t), TD_OK);
        EXPECT_EQ(rec.dd.flag_byte, r.committed);
        EXPECT_EQ(rec.dd.alarm_word, r.committed);
        EXPECT_EQ(rec.decoder_flags, r.committed);
    }
    // Byte 22 was committed together with the alarm byte by the answer at 115: 22 - 19 = 3 gives
    // its place in status_bytes.
    EXPECT_EQ(rec.dd.status_bytes[3], 1);
    EXPECT_EQ(FIELD(rec.dd.status_msg), "On Line");
}

TEST_F(TorvaDecode, BlipShorterThanTheDelayNeverReachesTheRecord) {
    const std::time_t ts[] = {10, 11, 12, 13, 20, 30};
    // Pending since 10, dropped at 12 by an answer equal to the committed zeros, pending again
    // since 13. By 20 more than 3 s have passed, but that answer is zero again, so there is
    // nothing left to commit.
    const std::uint8_t b31[] = {0x08, 0x08, 0x00, 0x08, 0x00, 0x00};
    for (int i = 0; i < 6; ++i) {
        Answer a = Answer::status(0xC2, 103);
        a.b[31] = b31[i];
        ASSERT_EQ(decode(a.seal(), ts[i]), TD_OK);
        EXPECT_EQ(rec.dd.flag_byte, 0) << ts[i];
        EXPECT_EQ(rec.status_word & 0x0004, 0) << ts[i];
    }
}

TEST_F(TorvaDecode, DelayZeroCommitsAtTheSecondAnswerOneSecondLater) {
    INI.System.DelayOfAlarm = 0;
    Answer a = Answer::status(0xC2, 103);
    a.b[31] = 0x80;
    a.seal();
    ASSERT_EQ(decode(a, 50), TD_OK);
    // The same second again: 0 s elapsed is not more than a delay of 0, so repeating the answer is
    // not enough.
    ASSERT_EQ(decode(a, 50), TD_OK);
    EXPECT_EQ(rec.dd.flag_byte, 0);
    ASSERT_EQ(decode(a, 51), TD_OK);
    EXPECT_EQ(rec.dd.flag_byte, 0x80);
    EXPECT_EQ(FIELD(rec.dd.status_msg), "Overload");
}

TEST_F(TorvaDecode, ClockGoingBackRestartsTheWait) {
    Answer a = Answer::status(0xC2, 103);
    a.b[31] = 0x08;
    a.seal();
    ASSERT_EQ(decode(a, 1000), TD_OK);
    // Had the wait kept its start at 1000, the answer at 504 could not commit; counted from 500 it
    // is 4 s old and does, while the one at 503 is still at the limit.
    ASSERT_EQ(decode(a, 500), TD_OK);  // pending restarts at 500
    ASSERT_EQ(decode(a, 503), TD_OK);
    EXPECT_EQ(rec.dd.flag_byte, 0);
    ASSERT_EQ(decode(a, 504), TD_OK);
    EXPECT_EQ(rec.dd.flag_byte, 0x08);
}

TEST_F(TorvaDecode, TwoUnitsDebounceIndependently) {
    DeviceRecord other;
    std::memcpy(&other, &rec, sizeof rec);
    other.address = 3;
    Answer a = Answer::status(0xC2, 103);
    a.b[31] = 0x08;
    a.seal();
    Answer b = Answer::status(0xC3, 103);
    b.b[31] = 0x08;
    b.seal();
    ASSERT_EQ(decode(a, 100, 0, &rec), TD_OK);
    ASSERT_EQ(decode(b, 102, 1, &other), TD_OK);
    // At 104 the first unit has waited 4 s and the second only 2 s. With a shared start time the
    // two could not differ here.
    ASSERT_EQ(decode(a, 104, 0, &rec), TD_OK);
    ASSERT_EQ(decode(b, 104, 1, &other), TD_OK);
    EXPECT_EQ(rec.dd.flag_byte, 0x08);
    EXPECT_EQ(other.dd.flag_byte, 0);
    ASSERT_EQ(decode(b, 106, 1, &other), TD_OK);
    EXPECT_EQ(other.dd.flag_byte, 0x08);
}

TEST_F(TorvaDecode, CommitWritesAlarmAndStatusFields) {
    rec.comm_code = 0;
    bytes::text_put(rec.comm_code_text, sizeof rec.comm_code_text, "OK");
    rec.last_answer_time = 4321;
    bytes::text_put(rec.last_answer_text, sizeof rec.last_answer_text, "Thu Jan  1 01:12:01 1970");
    // Starts at a value other than comm_code, so the 0 expected below shows that the commit copies
    // the record's own link state into the data.
    rec.dd.comm_status = 254;
    Answer a = Answer::status(0xC2, 103);
    // Twelve different values, so the status text below shows both their order and how they are
    // grouped.
    const std::uint8_t st[12] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    std::memcpy(&a.b[19], st, 12);
    a.b[31] = 0x18;  // on battery, battery low
    a.b[32] = 0x12;
    a.b[33] = 0x34;
    a.b[34] = 0x56;
    a.u16(6, 7);
    a.seal();
    commit(a);
    const DeviceData& d = rec.dd;
    EXPECT_EQ(0, std::memcmp(d.status_bytes, st, 12));
    EXPECT_EQ(d.alarm_word, 0x18);
    EXPECT_EQ(d.alarm_bytes[0], 0x12);
    EXPECT_EQ(d.alarm_bytes[2], 0x56);
    EXPECT_EQ(FIELD(d.alarm_text), "a=1812-3456");
    EXPECT_EQ(FIELD(d.status_text), "s=0102 c=0304 b=0506 r=0708-09 i=0A0B-0C");
    // One flag for each bit of byte 31, lowest bit first: 0x18 has bits 3 and 4 set.
    const std::uint8_t flags[8] = {0, 0, 0, 1, 1, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(d.alarm_flags, flags, 8));
    EXPECT_EQ(d.any_alarm, 1);
    EXPECT_EQ(d.any_status, 1);
    EXPECT_EQ(d.flag_byte, 0x18);
    EXPECT_EQ(rec.decoder_flags, 0x18);
    EXPECT_EQ(FIELD(d.status_msg), "AC fail, battery low");
    EXPECT_EQ(FIELD(rec.link_message), "AC fail, battery low");
    EXPECT_EQ(d.comm_status, 0);
    EXPECT_EQ(FIELD(d.comm_text), "OK");
    // The data time is the record's last_answer_time, not the time of 5100 at which the commit
    // happened.
    EXPECT_EQ(d.data_time, 4321u);
    EXPECT_EQ(FIELD(d.data_time_text), "Thu Jan  1 01:12:01 1970");
    EXPECT_EQ(rec.status_word & 0x0006, 0x0006);  // on battery with battery low
}

TEST_F(TorvaDecode, AnyStatusIgnoresBitOneOfByte20) {
    INI.System.DelayOfAlarm = 0;
    Answer a = Answer::status(0xC2, 103);
    a.b[20] = 0x02;
    commit(a.seal());
    EXPECT_EQ(rec.dd.status_bytes[1], 0x02);
    EXPECT_EQ(rec.dd.any_status, 0);
    EXPECT_EQ(rec.dd.any_alarm, 0);
    // Bit 2 joins the ignored bit 1, and that alone turns any_status on.
    a.b[20] = 0x06;
    commit(a.seal());
    EXPECT_EQ(rec.dd.any_status, 1);
}

TEST_F(TorvaDecode, StatusMessageRules) {
    // Alarm bits are counted on from byte 32 into byte 33, so bit 4 of b33 (0x10) is alarm bit 8 +
    // 4 = 12.
    struct Row { std::uint8_t b31, b32, b33; const char* msg; };
    const Row rows[] = {
        {0x80, 0, 0, "Overload"},
        {0x02, 0, 0, "On bypass"},
        {0x00, 0x01, 0, "On bypass"},  // alarm bit 0
        {0x00, 0, 0x10, "On bypass"},  // alarm bit 12
        {0x00, 0, 0x40, "On bypass"},  // alarm bit 14
        {0x00, 0, 0x80, "On Line"},    // alarm bit 15: no rule
        {0x08, 0, 0, "AC fail remaining 12 min"},
        {0x88, 0, 0, "AC fail remaining 12 min"},  // a later rule replaces the text
        {0x18, 0, 0, "AC fail, battery low"},
        {0x10, 0, 0, "Battery low"},
        {0x82, 0, 0, "On bypass"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.msg);
        // Starts each row from a zeroed record and decoder, so a message cannot be left over from
        // the row before.
        SetUp();
        Answer a = Answer::status(0xC2, 103);
        // The 12 minutes of the expected text; the words around the number come from status names
        // 4, 2 and 3.
        a.u16(6, 12);
        a.b[31] = r.b31;
        a.b[32] = r.b32;
        a.b[33] = r.b33;
        commit(a.seal());
        EXPECT_EQ(FIELD(rec.dd.status_msg), r.msg);
    }
}

// Texts built from answers stay inside their fields.
TEST_F(TorvaDecode, TextsAreCutToTheirFields) {
    // 29 characters, so the name and one space already fill the 30 characters of the message
    // fields, and the minutes and the other names have to be cut off.
    const char* long29 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabc";
    set_name(4, long29);
    set_name(2, long29);
    set_name(3, long29);
    Answer a = Answer::status(0xC2, 103);
    // Gives the longest clock text, "255.255.255 255:255:255", which is 23 characters for a field
    // of 20. The 0x5A set below lands in the field behind it and would show an overrun.
    for (int i = 12; i <= 17; ++i) a.b[i] = 255;
    a.u16(6, 65535);
    a.b[18] = 0x5A;
    a.b[31] = 0x08;
    a.seal();
    rec.poll_step = 0x77;
    commit(a);
    // Built with an explicit length because a completely filled field leaves no room for a
    // terminator.
    EXPECT_EQ(std::string(rec.dd.ups_clock_text, 20), "255.255.255 255:255:");
    EXPECT_EQ(rec.dd.raw_18, 0x5A);
    EXPECT_EQ(std::string(rec.dd.status_msg, 30), std::string(long29) + " ");
    EXPECT_EQ(std::string(rec.link_message, 30), std::string(long29) + " ");
    EXPECT_EQ(rec.dd.raw_answer[0], 0xC2);  // the field after the message
    EXPECT_EQ(rec.poll_step, 0x77);         // the field after the agent-part message
}

// A good answer shows the committed message, whatever was written in between (for
// instance the lost-communication name while the line was dead).
TEST_F(TorvaDecode, GoodAnswerKeepsTheCommittedMessage) {
    Answer a = Answer::status(0xC2, 103);
    a.u16(6, 12);
    a.b[31] = 0x08;
    a.seal();
    commit(a);
    ASSERT_EQ(FIELD(rec.dd.status_msg), "AC fail remaining 12 min");
    put_status_name(rec.link_message, 11);
    put_status_name(rec.dd.status_msg, 11);
    // The bytes equal the committed ones, so no commit is due; the message has to be written again
    // all the same, into both fields.
    ASSERT_EQ(decode(a, 9000), TD_OK);
    EXPECT_EQ(FIELD(rec.dd.status_msg), "AC fail remaining 12 min");
    EXPECT_EQ(FIELD(rec.link_message), "AC fail remaining 12 min");
}

// A record already holding a committed on-battery state (block kept from an earlier
// run) never shows the normal-state name while the unit stays on battery.
TEST_F(TorvaDecode, CommittedStateFromTheRecordGivesTheFirstMessage) {
    // SetUp() has reset the decoder, so the committed state can come from the record alone. The
    // three fields are set alike, as a commit leaves them.
    rec.dd.alarm_word = 0x08;
    rec.decoder_flags = 0x08;
    rec.dd.flag_byte = 0x08;
    put_status_name(rec.dd.status_msg, 11);
    Answer a = Answer::status(0xC2, 103);
    a.u16(6, 12);
    a.b[31] = 0x08;
    // A single answer is enough: its bytes match the committed state, so there is no wait before
    // the message appears.
    ASSERT_EQ(decode(a.seal(), 10), TD_OK);
    EXPECT_EQ(FIELD(rec.dd.status_msg), "AC fail remaining 12 min");
}

TEST_F(TorvaDecode, AnswerMatchingByPollVariant) {
    Answer st3 = Answer::status(0xC3, 103);
    Answer f3 = Answer::status(0xF3, 104);
    Answer ext = Answer::ext(104);
    struct Row { std::uint8_t variant, address; const Answer* a; std::uint8_t polled; bool match; };
    // Variant 0 wants 0xC0 + address and variant 1 wants 0xF0 + address. Variant 2 wants the
    // extended form, and since that has no address in it, the polled one has to equal the
    // record's: polling 5 for a unit at 3 does not match.
    const Row rows[] = {
        {0, 3, &st3, 3, true},  {0, 3, &f3, 3, false}, {0, 3, &ext, 3, false},
        {0, 4, &st3, 4, false}, {1, 3, &f3, 3, true},  {1, 3, &st3, 3, false},
        {1, 3, &ext, 3, false}, {2, 3, &ext, 3, true},  {2, 3, &ext, 5, false},
        {2, 3, &st3, 3, false}, {2, 3, &f3, 3, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.variant) << " " << int(r.a->b[0]) << " "
                                        << int(r.polled));
        rec.torva_variant = r.variant;
        rec.address = r.address;
        EXPECT_EQ(torva_answer_matches(rec, r.a->b.data(), r.a->n, r.polled), r.match);
    }
    EXPECT_FALSE(torva_answer_matches(rec, st3.b.data(), 1, 3));
    EXPECT_FALSE(torva_answer_matches(rec, nullptr, 103, 3));
}

TEST_F(TorvaDecode, SinkDecodesIntoTheSharedRecordWithTheProcessClock) {
    INI.System.DelayOfAlarm = 0;
    DeviceRecord* saved = SM_DEV[5];
    // The sink gets neither a record nor a time: it finds the record through SM_DEV by unit number
    // and asks the process clock. The old pointer has to be put back because `rec` ends with this
    // test.
    SM_DEV[5] = &rec;
    Answer a = Answer::status(0xC2, 103);
    a.b[31] = 0x80;
    a.b[35] = 100;
    a.seal();
    // Static because the clock is a plain function: a lambda that captured a local could not be
    // converted to one.
    static std::time_t now;
    const TrvClock old = trv_set_clock([] { return now; });
    now = 2000;
    torva_answer_sink(5, a.b.data(), static_cast<int>(a.n));
    EXPECT_EQ(rec.dd.in_volt[0], 230);
    EXPECT_EQ(rec.dd.flag_byte, 0);
    now = 2001;
    torva_answer_sink(5, a.b.data(), static_cast<int>(a.n));
    trv_set_clock(old);
    EXPECT_EQ(rec.dd.flag_byte, 0x80);
    // A negative length and a unit beyond 15 both have to return without doing anything.
    torva_answer_sink(5, a.b.data(), -1);  // nothing
    torva_answer_sink(16, a.b.data(), 103);
    SM_DEV[5] = saved;
}

}  // namespace
