// Answer acceptance and QUELM decoding: GI, GN, RS, RE, RC of families 21 and 30 built
// byte-exact, the check mode taken from GI, the family-21 flag byte and status message
// with their debounce, stamping of the answering units, and short answers.
#include "sharecom/quelm_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "serial_test_env.h"
#include "sharecom/frames.h"
#include "sharecom/torva_decode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The size passed in must be the capacity of the field, because a full field such as a
// 30-character status_msg may hold no terminator.
std::string field(const char* f, std::size_t n) { return std::string(bytes::text_view(f, n)); }
// The argument must be the array member itself: on a pointer, sizeof would give the pointer's size
// and the comparison would cover the wrong length.
#define FIELD(x) field((x), sizeof(x))

// sys_mess is global, so a name set here outlives the call. SetUp calls set_status_names before
// the next test relies on the usual texts.
void set_name(int i, const char* s) { std::snprintf(sys_mess[i], sizeof sys_mess[i], "%s", s); }

// Value v as k nibble characters, most significant first.
std::string nib(unsigned v, int k) {
    // Digits 10 to 15 become ':' to '?', not letters, since the value is simply added to '0'. 500
    // is 0x1F4, so nib(500, 3) gives "1?4". Bits above the k nibbles are dropped.
    std::string s(static_cast<std::size_t>(k), '0');
    for (int i = k - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = static_cast<char>('0' + (v & 15));
    return s;
}

// STX, 0x21 + address, a non-NAK byte, command, data length, data, byte-sum check, ETX.
Bytes frame(std::uint8_t addr, const char* cmd, const std::string& data, int declared = -1) {
    // The frame is 12 bytes longer than its data: STX, address, mark, two command and two length
    // characters in front, four check characters and ETX behind. The tests on short answers count
    // on this to tell where the data ends.
    std::string s;
    s += static_cast<char>(0x21 + addr);
    s += static_cast<char>(0x20);
    s += cmd;
    // A declared length other than -1 replaces the real one, which lets a test announce more or
    // less data than the frame carries. Two nibbles hold at most 255.
    s += nib(declared < 0 ? static_cast<unsigned>(data.size()) : static_cast<unsigned>(declared), 2);
    s += data;
    // The sum runs from the address character to the last data character. STX and ETX are added
    // afterwards and stay out of it, and a wrong declared length is still summed correctly.
    unsigned sum = 0;
    for (unsigned char c : s) sum += c;
    s += nib(sum & 0xFFFF, 4);
    Bytes f{0x02};
    f.insert(f.end(), s.begin(), s.end());
    f.push_back(0x03);
    return f;
}

// RS data of a family-21 unit: status characters then the measurement fields.
std::string rs21(const std::string& status, unsigned runtime = 0xFFF) {
    return status + nib(500, 3) + nib(230, 3) + nib(501, 3) + nib(229, 3) + nib(45, 2) +
           nib(499, 3) + nib(231, 3) + nib(2712, 4) + nib(95, 2) + nib(runtime, 3) + nib(28, 2);
}
// Input voltages of phases 2 and 3. Appended to the 36 characters of rs21 they make a declared
// length of 42.
const std::string kInL23 = nib(232, 3) + nib(233, 3);
// Output voltage, load and bypass voltage of phase 2, then the same for phase 3: 16 more
// characters, which brings the length from 42 to 58.
const std::string kBlock = nib(228, 3) + nib(46, 2) + nib(226, 3) + nib(227, 3) + nib(47, 2) + nib(225, 3);

class QuelmDecode : public ::testing::Test {
protected:
    DeviceRecord rec;
    QuelmLine line;

    // Some tests call this again in their middle to start from a clean record, so it must set up
    // everything itself and not count on a freshly built fixture.
    void SetUp() override {
        std::memset(&rec, 0, sizeof rec);
        bytes::text_put(rec.name, sizeof rec.name, "UPS2");
        rec.family = FAMILY_QUELM;
        rec.address = 1;
        rec.dd.status_bytes[0] = 8;
        serial_test::set_status_names();
        // Tests that need another delay must set it after SetUp, because a repeated SetUp puts 2
        // back.
        INI.System.DelayOfAlarm = 2;
        real_time = 1000;
        line = QuelmLine{};
        // The decoders keep state outside rec and line, such as a status change waiting for its
        // delay. Without these resets a pending change from one test or table row could commit in
        // the next.
        quelm_decode_reset(-1);
        torva_decode_reset(-1);
    }
    // Calls the decoder directly, without the stamping and the link message that acceptance adds.
    // The family is passed apart from rec.family, so a test can decode as a transfer switch
    // without changing the record.
    int decode(const Bytes& f, std::uint8_t family = FAMILY_QUELM) {
        return decode_Quelm_answer(rec, family, f.data(), f.size(), line);
    }
    int accept(const Bytes& f, std::time_t now, std::uint8_t family = FAMILY_QUELM) {
        // The frame is borrowed, not copied, so f must live until accept_answer returns. The nak,
        // bad_check and polled_slot members keep their defaults.
        AnswerFrame a;
        a.frame = f.data();
        a.length = f.size();
        a.family = family;
        a.polled_address = rec.address;
        DeviceRecord* recs[1] = {&rec};
        return accept_answer(a, now, line, recs, 1);
    }
};

TEST_F(QuelmDecode, GiIdentificationProtocolCharactersAndCheckMode) {
    // The GI data is 16 + 16 + 12 + 12 = 56 characters: two identifications, firmware and protocol
    // characters. The check mode is protocol character 4, that is data character 48.
    const std::string ident1 = "QUELM 3000 RT   ";
    const std::string ident2 = "SN-0012345678XYZ";  // 16th character is not kept
    const std::string fw = "FW 02.17 B3 ";
    for (char mode : {'1', '0', '5'}) {
        SCOPED_TRACE(mode);
        std::string proto = "2100";
        proto += mode;
        proto += "003000Z";  // index 7 is '3'; the 12th character is not kept
        // Filling with 'x' proves that the decoder writes the terminators itself. On a zeroed
        // field a missing one would go unnoticed.
        std::memset(rec.dd.ident2, 'x', sizeof rec.dd.ident2);
        rec.dd.reserved523 = 'x';
        ASSERT_EQ(decode(frame(1, "GI", ident1 + ident2 + fw + proto)), QK_GI);
        // The explicit length 17 takes the terminator into the comparison, so text without one
        // fails here.
        EXPECT_EQ(std::string(rec.dd.ident1, 17), ident1 + '\0');
        EXPECT_EQ(std::string(rec.dd.ident2, 17), ident2.substr(0, 15) + std::string(2, '\0'));
        EXPECT_EQ(rec.dd.reserved523, 'x');  // beyond the field
        EXPECT_EQ(std::string(rec.dd.fw_ident, 13), fw + '\0');
        EXPECT_EQ(std::string(rec.dd.proto_chars, 12), proto.substr(0, 11) + '\0');
        EXPECT_EQ(line.quelm_error_control, mode - '0');
        EXPECT_EQ(line.last_serial_packet, QK_GI);
        EXPECT_EQ(rec.dd.proto7, 3);
    }
    // The transfer switch identifies itself the same way.
    rec.family = FAMILY_QUELM_TS;
    ASSERT_EQ(decode(frame(1, "GI", ident1 + ident2 + fw + "40001001000Z"), FAMILY_QUELM_TS), QK_GI);
    EXPECT_EQ(line.quelm_error_control, 1);
    EXPECT_EQ(rec.dd.proto7, 1);
}

// The scale depends on protocol character 0, which GI stores, so on a live line GN is scaled by
// the last GI decoded into the record. Here '1' keeps the values and '2' and '4' divide by 100.
TEST_F(QuelmDecode, GnNominalValuesScaledIn32Bits) {
    struct Row { char phases; unsigned va, w; std::uint16_t e_va, e_w; };
    // Row two catches a cut to 16 bits before the division: 80000 would become 14464 and give 144
    // instead of 800. Row three gives 1048575 / 100 = 10485. In the last row 80000 exceeds 65535
    // undivided, so it is held at 0xFFFF instead of wrapping.
    const Row rows[] = {
        {'1', 3000, 2100, 3000, 2100},   // single-phase: VA and W as they are
        {'2', 80000, 64000, 800, 640},   // above 16 bits before the division
        {'4', 0xFFFFF, 100, 10485, 1},
        {'1', 80000, 70000, 0xFFFF, 0xFFFF},  // cannot be held: the largest value
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.va);
        rec.dd.proto_chars[0] = r.phases;
        const std::string d = nib(r.va, 5) + nib(r.w, 5) + nib(48, 3) + nib(9, 3) + nib(123, 3) + nib(456, 3);
        ASSERT_EQ(decode(frame(1, "GN", d)), QK_GN);
        EXPECT_EQ(rec.dd.nominal_va, r.e_va);
        EXPECT_EQ(rec.dd.nominal_w, r.e_w);
        EXPECT_EQ(rec.dd.nominal_batt_volt, 48);
        EXPECT_EQ(rec.dd.batt_ah, 9);
        EXPECT_EQ(rec.dd.rating_gn, 123);
        EXPECT_EQ(rec.dd.rating_gn_tenths, 456);
    }
    // Family 30 takes only the last three values.
    SetUp();
    // 7 and 8 differ from the 3000 and 48 in the frame, so they survive only if the switch branch
    // leaves these fields alone.
    rec.dd.nominal_va = 7;
    rec.dd.nominal_batt_volt = 8;
    ASSERT_EQ(decode(frame(1, "GN", nib(3000, 5) + nib(2100, 5) + nib(48, 3) + nib(9, 3) +
                                        nib(123, 3) + nib(456, 3)),
                     FAMILY_QUELM_TS),
              QK_GN);
    EXPECT_EQ(rec.dd.nominal_va, 7);
    EXPECT_EQ(rec.dd.nominal_batt_volt, 8);
    EXPECT_EQ(rec.dd.batt_ah, 9);
    EXPECT_EQ(rec.dd.rating_gn_tenths, 456);
}

TEST_F(QuelmDecode, RsSinglePhaseFieldsAndStatusCharacters) {
    // Old values in phases 2 and 3 must be cleared by a single-phase answer. Otherwise a record
    // could go on showing voltages of phases that the unit no longer reports.
    rec.dd.in_volt[1] = rec.dd.in_volt[2] = 99;
    rec.dd.out_volt[1] = rec.dd.out_load[2] = rec.dd.bypass_volt[2] = 99;
    // c0 '<' (bits 3, 2), c1 '?' (bits 0..3: bit 2 clears bit 3).
    ASSERT_EQ(decode(frame(1, "RS", rs21("<?000"))), QK_RS);
    const DeviceData& d = rec.dd;
    // '?' is 15, or 1111 in bits; clearing bit 3 leaves 7, so the corrected '7' is stored and not
    // the character received. The sixth character compared is the terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.status_bytes), 6), std::string("<7000") + '\0');
    EXPECT_EQ(d.quelm_bit1, 1);
    EXPECT_EQ(d.quelm_bit0, 1);
    EXPECT_EQ(d.quelm_bit, 1);
    EXPECT_EQ(d.in_freq, 500);
    EXPECT_EQ(d.in_volt[0], 230);
    EXPECT_EQ(d.out_freq, 501);
    EXPECT_EQ(d.out_volt[0], 229);
    EXPECT_EQ(d.out_load[0], 45);
    EXPECT_EQ(d.bypass_freq, 499);
    EXPECT_EQ(d.bypass_volt[0], 231);
    EXPECT_EQ(d.batt_volt, 2712);
    EXPECT_EQ(d.batt_capacity, 95);
    EXPECT_EQ(d.runtime, 0xFFFF);  // "???"
    EXPECT_EQ(d.temperature, 28);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(d.in_volt[i], 0);
        EXPECT_EQ(d.out_volt[i], 0);
        EXPECT_EQ(d.out_load[i], 0);
        EXPECT_EQ(d.bypass_volt[i], 0);
    }
    // Status character 0 without bit 3: no output frequency; a real runtime.
    ASSERT_EQ(decode(frame(1, "RS", rs21("4?000", 17))), QK_RS);
    // '4' has bit 3 clear, so the 501 in the frame is replaced by 0.
    EXPECT_EQ(d.out_freq, 0);
    EXPECT_EQ(d.runtime, 17);
    EXPECT_EQ(d.quelm_bit, 1);
}

TEST_F(QuelmDecode, RsPhasesByDeclaredLength) {
    // The extra 6 characters hold input voltages alone, so output and bypass of phases 2 and 3
    // read 0 until the 58-character form brings them.
    ASSERT_EQ(decode(frame(1, "RS", rs21("80000") + kInL23)), QK_RS);  // L = 42
    EXPECT_EQ(rec.dd.in_volt[1], 232);
    EXPECT_EQ(rec.dd.in_volt[2], 233);
    EXPECT_EQ(rec.dd.out_volt[1], 0);
    EXPECT_EQ(rec.dd.bypass_volt[2], 0);
    ASSERT_EQ(decode(frame(1, "RS", rs21("80000") + kInL23 + kBlock)), QK_RS);  // L = 58
    EXPECT_EQ(rec.dd.out_volt[1], 228);
    EXPECT_EQ(rec.dd.out_load[1], 46);
    EXPECT_EQ(rec.dd.bypass_volt[1], 226);
    EXPECT_EQ(rec.dd.out_volt[2], 227);
    EXPECT_EQ(rec.dd.out_load[2], 47);
    EXPECT_EQ(rec.dd.bypass_volt[2], 225);
}

TEST_F(QuelmDecode, RsOfTheTransferSwitch) {
    // The switch sends 12 status characters, so its fields start at 12 and not at 5. Character 0
    // is '0', with bit 3 clear: family 21 would zero the output frequency here, and the switch
    // must keep 501.
    const std::string status = "0123456789:;";
    const std::string d = status + nib(500, 3) + nib(230, 3) + nib(501, 3) + nib(229, 3) +
                          nib(45, 2) + nib(499, 3) + nib(231, 3) + nib(0x5A, 2) + nib(28, 2) +
                          kInL23 + kBlock;
    ASSERT_EQ(decode(frame(1, "RS", d), FAMILY_QUELM_TS), QK_RS);
    const DeviceData& dd = rec.dd;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dd.status_bytes), 12), status);
    EXPECT_EQ(dd.in_freq, 500);
    EXPECT_EQ(dd.in_volt[0], 230);
    EXPECT_EQ(dd.out_freq, 501);  // not forced to 0
    EXPECT_EQ(dd.out_volt[0], 229);
    EXPECT_EQ(dd.out_load[0], 45);
    EXPECT_EQ(dd.bypass_freq, 499);
    EXPECT_EQ(dd.bypass_volt[0], 231);
    EXPECT_EQ(dd.raw_49_50[0], 0x5A);
    EXPECT_EQ(dd.temperature, 28);
    EXPECT_EQ(dd.in_volt[2], 233);
    EXPECT_EQ(dd.bypass_volt[2], 225);
    EXPECT_EQ(dd.runtime, 0);  // a switch has no battery
}

TEST_F(QuelmDecode, ReCurrentsAndTransferSwitchFields) {
    rec.dd.in_curr[1] = 5;
    // The first 16 characters are not read as input currents: all three become 0xFFFF, even the
    // one preset to 5. The output currents follow as four characters each, from offset 16.
    ASSERT_EQ(decode(frame(1, "RE", std::string(16, '0') + nib(123, 4) + nib(45, 4) + nib(6789, 4))), QK_RE);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rec.dd.in_curr[i], 0xFFFF);
    EXPECT_EQ(rec.dd.out_curr[0], 123);
    EXPECT_EQ(rec.dd.out_curr[1], 45);
    EXPECT_EQ(rec.dd.out_curr[2], 6789);

    SetUp();
    // The '?' runs mark characters that are skipped. As the largest digits they would give a
    // plainly wrong number if an offset slipped. The fields sit at 3, 6, 15, 18 and 21.
    const std::string d = "???" + nib(11, 3) + nib(22, 3) + "??????" + nib(33, 3) + nib(44, 3) + nib(55, 3);
    ASSERT_EQ(decode(frame(1, "RE", d), FAMILY_QUELM_TS), QK_RE);
    EXPECT_EQ(rec.dd.raw_65_67[0], 11);
    EXPECT_EQ(rec.dd.raw_65_67[1], 22);
    EXPECT_EQ(rec.dd.raw_65_67[2], 33);
    EXPECT_EQ(rec.dd.batt_curr, 44);
    EXPECT_EQ(rec.dd.raw_49_50[1], 55);
    EXPECT_EQ(rec.dd.in_curr[0], 0);  // untouched on a switch
    EXPECT_EQ(rec.dd.out_curr[0], 0);
}

TEST_F(QuelmDecode, RcBytesFromNibblePairs) {
    // The test addresses DeviceData by byte offset, so moving or resizing a member before offset
    // 453 breaks it.
    auto* base = reinterpret_cast<std::uint8_t*>(&rec.dd);
    // The fill covers offsets 428 to 469, so that both written and untouched bytes can be told
    // apart behind the 22 decoded ones.
    std::memset(base + 428, 0xEE, 42);
    std::string d;
    // The bytes run from 3 to 234 in steps of 11, so two swapped or shifted bytes cannot match.
    // For i = 1 the value 14 is sent as "0>".
    for (int i = 0; i < 22; ++i) d += nib(static_cast<unsigned>(i * 11 + 3) & 0xFF, 2);
    ASSERT_EQ(decode(frame(1, "RC", d)), QK_RC);
    for (int i = 0; i < 22; ++i) EXPECT_EQ(base[428 + i], (i * 11 + 3) & 0xFF) << i;
    // The 22 bytes end at 449. Offset 450 is left alone while 451 and 452 are zeroed, and 453
    // shows that the clearing stops there.
    EXPECT_EQ(base[450], 0xEE);
    EXPECT_EQ(base[451], 0);
    EXPECT_EQ(base[452], 0);
    EXPECT_EQ(base[453], 0xEE);
}

// A short answer is decoded only from the data it carries: a field that is not whole
// inside the data area keeps its value; check characters and ETX are never data.
TEST_F(QuelmDecode, ShortAnswersDecodeOnlyWhatTheyCarry) {
    // A marker that no frame in this test encodes, so a field still holding it was not written.
    const std::uint16_t S = 0x5151;
    auto fill = [&] {
        SetUp();
        rec.dd.bypass_freq = rec.dd.bypass_volt[0] = rec.dd.batt_volt = rec.dd.runtime = S;
        rec.dd.in_volt[1] = rec.dd.in_volt[2] = rec.dd.out_volt[1] = rec.dd.bypass_volt[2] = S;
    };
    // Declares 36 characters, carries 20.
    fill();
    // Of the bypass frequency only character 19 is data; 20 and 21 would come from the check
    // characters. The decoder has to bound the data by the frame size, 32 - 12 = 20, and not by
    // the declared 36 alone.
    ASSERT_EQ(decode(frame(1, "RS", rs21("80000").substr(0, 20), 36)), QK_RS);
    EXPECT_EQ(rec.dd.out_load[0], 45);  // 17..18: carried
    EXPECT_EQ(rec.dd.bypass_freq, S);   // 19..21: not whole
    EXPECT_EQ(rec.dd.batt_volt, S);
    EXPECT_EQ(rec.dd.runtime, S);
    EXPECT_EQ(rec.dd.in_volt[1], 0);    // declared single-phase
    // Declares three phases, carries a single-phase answer.
    fill();
    // The declared length decides whether phases 2 and 3 are cleared, the carried length whether
    // they are read. Declared as three-phase but absent, they are neither cleared nor read.
    ASSERT_EQ(decode(frame(1, "RS", rs21("80000"), 58)), QK_RS);
    EXPECT_EQ(rec.dd.temperature, 28);
    EXPECT_EQ(rec.dd.in_volt[1], S);
    EXPECT_EQ(rec.dd.in_volt[2], S);
    EXPECT_EQ(rec.dd.out_volt[1], S);
    EXPECT_EQ(rec.dd.bypass_volt[2], S);
    // Declares fewer than it carries: the declared length counts.
    fill();
    ASSERT_EQ(decode(frame(1, "RS", rs21("80000"), 20)), QK_RS);
    EXPECT_EQ(rec.dd.out_load[0], 45);
    EXPECT_EQ(rec.dd.bypass_freq, S);
    // GI without its protocol characters leaves the check mode alone.
    fill();
    line.quelm_error_control = 1;
    rec.dd.proto_chars[4] = 'k';
    // 50 characters cover both identifications and the firmware (44) but just 6 protocol
    // characters. The mode character at 48 is present, yet the field is not whole, so its '0' must
    // not replace mode 1.
    ASSERT_EQ(decode(frame(1, "GI", std::string(50, '0'))), QK_GI);
    EXPECT_EQ(line.quelm_error_control, 1);
    EXPECT_EQ(rec.dd.proto_chars[4], 'k');
    EXPECT_EQ(rec.dd.fw_ident[0], '0');
    // GN whose power field is cut.
    fill();
    rec.dd.nominal_va = 77;
    // The first value needs five characters and four are there, so 77 stays.
    ASSERT_EQ(decode(frame(1, "GN", "0123")), QK_GN);
    EXPECT_EQ(rec.dd.nominal_va, 77);
}

TEST_F(QuelmDecode, EveryTruncationOfEveryKindStaysInsideTheFrame) {
    const std::string gi(56, '1');
    const std::vector<std::pair<const char*, std::string>> kinds = {
        {"GI", gi}, {"GN", std::string(22, '3')}, {"RS", rs21("80000") + kInL23 + kBlock},
        {"RE", std::string(28, '2')}, {"RC", std::string(44, '?')}, {"XX", "00"}};
    for (std::uint8_t family : {FAMILY_QUELM, FAMILY_QUELM_TS}) {
        for (const auto& [cmd, data] : kinds) {
            const Bytes full = frame(1, cmd, data);
            for (std::size_t n = 0; n <= full.size(); ++n) {
                // The vector is allocated at exactly n bytes, so that a memory checker can report
                // a read past the cut. A longer buffer would hide it.
                Bytes cut(full.begin(), full.begin() + static_cast<long>(n));  // exact size
                const int k = decode_Quelm_answer(rec, family, cut.data(), cut.size(), line);
                // Seven bytes are STX, address, mark, command and length. From there on the kind
                // can be told and is returned, however little data follows; below that the result
                // is negative.
                EXPECT_EQ(k < 0, n < 7) << cmd << " " << n;
                accept(cut, 100 + static_cast<std::time_t>(n), family);
            }
        }
    }
    // A null frame is refused whatever length is claimed, and so is a family that is not QUELM. 12
    // is the true size of a frame without data.
    EXPECT_EQ(decode_Quelm_answer(rec, FAMILY_QUELM, nullptr, 40, line), -1);
    EXPECT_EQ(decode_Quelm_answer(rec, FAMILY_TORVA, frame(1, "RS", "").data(), 12, line), -1);
}

TEST_F(QuelmDecode, NakAndForeignKindsDecodeNothing) {
    Bytes f = frame(1, "RS", rs21("80000"));
    // NAK stands at index 2, where frame() puts 0x20. The rest of the frame remains a valid RS, so
    // nothing but this byte can stop the decode.
    f[2] = 0x15;
    DeviceRecord before;
    // memcpy takes the padding along, which an assignment need not do, so the memcmp below can
    // compare whole records.
    std::memcpy(&before, &rec, sizeof rec);
    EXPECT_EQ(decode(f), -1);
    EXPECT_EQ(0, std::memcmp(&before, &rec, sizeof rec));
    line.last_serial_packet = QK_RS;
    // An unknown command is a well-formed answer and gives QK_NONE, which also replaces the last
    // packet kind. The NAK above gives -1.
    EXPECT_EQ(decode(frame(1, "ZZ", rs21("80000"))), QK_NONE);
    EXPECT_EQ(line.last_serial_packet, QK_NONE);
    EXPECT_EQ(0, std::memcmp(&before, &rec, sizeof rec));
}

// Flag byte and message from the status characters (DelayOfAlarm 0: the second answer
// one second later commits).
TEST_F(QuelmDecode, FlagByteAndStatusMessage) {
    INI.System.DelayOfAlarm = 0;
    struct Row { const char* status; unsigned runtime; std::uint8_t flag; const char* msg; };
    // In character 0, ':' is bits 3 and 1 and gives 0x04; ';' adds bit 0 and gives 0x06; '3' lacks
    // bit 3 as well, which adds 0x20 for 0x26. The message follows the last rule that applies, so
    // '3' reads Standby. The minutes are left out when the runtime is unknown or the battery is
    // low.
    const Row table[] = {
        {":0000", 12, 0x04, "AC fail remaining 12 min"},
        {":0000", 0xFFF, 0x04, "AC fail"},
        {";0000", 12, 0x06, "AC fail, battery low"},
        {"30000", 12, 0x26, "Standby"},  // the standby rule comes after the battery rules
        {"00000", 12, 0x20, "Standby"},
        {"88000", 12, 0x08, "On bypass"},
        {"84004", 12, 0x01, "Overload"},
        {"84008", 12, 0x10, "Line interactive"},
        {"80002", 12, 0x40, "On Line"},
        {"<4000", 12, 0x00, "On Line"},  // nothing changed: nothing committed
    };
    const std::time_t t = 100;
    for (const Row& r : table) {
        SCOPED_TRACE(r.status);
        SetUp();
        // SetUp has just put the delay back to 2, and one second between the answers would then
        // commit nothing.
        INI.System.DelayOfAlarm = 0;
        const Bytes f = frame(1, "RS", rs21(r.status, r.runtime));
        ASSERT_EQ(accept(f, t), ACCEPT_OK);
        // The first answer starts the pending change; the second commits it, as 1 second is more
        // than the delay of 0.
        ASSERT_EQ(accept(f, t + 1), ACCEPT_OK);
        EXPECT_EQ(rec.dd.flag_byte, r.flag);
        EXPECT_EQ(rec.decoder_flags, r.flag);
        EXPECT_EQ(FIELD(rec.dd.status_msg), r.msg);
        EXPECT_EQ(FIELD(rec.link_message), r.msg);
    }
}

TEST_F(QuelmDecode, CommitDerivesAlarmWordAndFlagsFromTheStatusWord) {
    INI.System.DelayOfAlarm = 0;
    bytes::text_put(rec.comm_code_text, sizeof rec.comm_code_text, "OK");
    rec.dd.comm_status = 254;
    // ';' gives bits 1 and 2 of the status word and the '8' in character 2 gives bit 9, together
    // 0x0206.
    const Bytes f = frame(1, "RS", rs21(";0800"));  // battery low on battery; 418.3
    ASSERT_EQ(accept(f, 300), ACCEPT_OK);
    ASSERT_EQ(accept(f, 301), ACCEPT_OK);
    EXPECT_EQ(rec.status_word & 0x0206, 0x0206);
    // The alarm word is the low byte, so bit 9 is lost there and shows up in alarm_flags[2] alone.
    EXPECT_EQ(rec.dd.alarm_word, rec.status_word & 0xFF);
    EXPECT_EQ(rec.dd.alarm_flags[2], 1);  // 472: bit 9
    EXPECT_EQ(rec.dd.alarm_flags[3], 1);  // 473: bit 2
    EXPECT_EQ(rec.dd.alarm_flags[4], 1);  // 474: bit 1
    EXPECT_EQ(rec.dd.alarm_flags[7], 0);  // 477: bit 0
    EXPECT_EQ(rec.dd.comm_status, 0);
    EXPECT_EQ(FIELD(rec.dd.comm_text), "OK");
    EXPECT_EQ(rec.dd.data_time, 301u);  // stamped just before the decode
    EXPECT_EQ(FIELD(rec.dd.data_time_text), FIELD(rec.last_answer_text));
    EXPECT_EQ(rec.dd.alarm_flags[0] | rec.dd.alarm_flags[1] | rec.dd.alarm_flags[5] | rec.dd.alarm_flags[6], 0);
}

// DelayOfAlarm 2: (time, status character 0, committed flag byte).
TEST_F(QuelmDecode, StatusDebounceTable) {
    struct Row { std::time_t t; const char* status; std::uint8_t flag; const char* msg; };
    // The rows share one record and the decoder's pending state, so their order matters. At 18 the
    // new value restarts the wait begun at 16; without the restart, Standby would commit at 20,
    // after 4 seconds. With it, 20 is exactly 2 seconds and 21 commits.
    const Row rows[] = {
        {10, ":0000", 0x00, "On Line"},
        {12, ":0000", 0x00, "On Line"},  // 2 s: not more than the delay
        {13, ":0000", 0x04, "AC fail"},
        {14, "80000", 0x04, "AC fail"},  // back: pending since 14
        {15, ":0000", 0x04, "AC fail"},  // equal to the committed flag: dropped
        {16, "80000", 0x04, "AC fail"},
        {18, "00000", 0x04, "AC fail"},  // another change: pending since 18
        {20, "00000", 0x04, "AC fail"},
        {21, "00000", 0x20, "Standby"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.t);
        ASSERT_EQ(accept(frame(1, "RS", rs21(r.status)), r.t), ACCEPT_OK);
        EXPECT_EQ(rec.dd.flag_byte, r.flag);
        EXPECT_EQ(FIELD(rec.dd.status_msg), r.msg);
    }
}

TEST_F(QuelmDecode, GoodAnswerKeepsTheCommittedMessage) {
    const Bytes f = frame(1, "RS", rs21(":0000", 30));
    // Ten seconds between the two answers exceed the delay of 2, so the second one commits.
    ASSERT_EQ(accept(f, 10), ACCEPT_OK);
    ASSERT_EQ(accept(f, 20), ACCEPT_OK);
    ASSERT_EQ(FIELD(rec.dd.status_msg), "AC fail remaining 30 min");
    put_status_name(rec.link_message, 11);  // the line was lost meanwhile
    put_status_name(rec.dd.status_msg, 11);
    // GN carries no status characters, so the message has to be rebuilt from the committed state,
    // minutes included, and replaces the lost-line name in both fields.
    ASSERT_EQ(accept(frame(1, "GN", std::string(22, '0')), 30), ACCEPT_OK);
    EXPECT_EQ(FIELD(rec.dd.status_msg), "AC fail remaining 30 min");
    EXPECT_EQ(FIELD(rec.link_message), "AC fail remaining 30 min");

    // A record committed on battery before this process started shows that state.
    SetUp();
    // With both flags preset, the first answer equals the committed state. The message must appear
    // at once, with no change to wait for.
    rec.decoder_flags = 0x04;
    rec.dd.flag_byte = 0x04;
    ASSERT_EQ(accept(f, 40), ACCEPT_OK);
    EXPECT_EQ(FIELD(rec.dd.status_msg), "AC fail remaining 30 min");
}

TEST_F(QuelmDecode, StatusMessageIsCutToItsField) {
    INI.System.DelayOfAlarm = 0;
    const char* long29 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabc";
    set_name(4, long29);
    set_name(2, long29);
    set_name(3, long29);
    rec.poll_step = 0x42;
    // 0xFFE is the largest runtime that is not "unknown", so it makes the longest number in the
    // message.
    const Bytes f = frame(1, "RS", rs21(":0000", 0xFFE));
    ASSERT_EQ(accept(f, 1), ACCEPT_OK);
    ASSERT_EQ(accept(f, 2), ACCEPT_OK);
    // The 29 letters and the joining space fill all 30 characters, and the rest of the message is
    // dropped. raw_answer and poll_step are checked below to show that nothing spills into them.
    EXPECT_EQ(std::string(rec.dd.status_msg, 30), std::string(long29) + " ");
    EXPECT_EQ(rec.dd.raw_answer[0], 0);
    EXPECT_EQ(rec.poll_step, 0x42);
}

TEST_F(QuelmDecode, AcceptanceResultsAndStamping) {
    const Bytes f = frame(1, "RS", rs21(":0000"));
    DeviceRecord r[8];
    for (auto& x : r) {
        std::memcpy(&x, &rec, sizeof rec);
        x.comm_code = 254;
    }
    // Records 1 to 6 differ from record 0 in one respect each, and any single difference must
    // exclude a unit. Record 7 is left equal to record 0, so two units are expected to match.
    r[1].address = 2;
    r[2].family = FAMILY_QUELM_TS;
    r[3].link_kind = 3;
    r[4].decoder_busy = 1;
    r[5].name[0] = 0;
    r[6].port_index = 1;
    // The null entry stands for an empty slot, which the search has to step over.
    DeviceRecord* recs[9] = {&r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &r[6], &r[7], nullptr};

    AnswerFrame a;
    a.frame = f.data();
    a.length = f.size();
    a.family = FAMILY_QUELM;
    a.nak = true;
    EXPECT_EQ(accept_answer(a, 777, line, recs, 9), ACCEPT_NAK);
    a.nak = false;
    a.bad_check = true;
    EXPECT_EQ(accept_answer(a, 777, line, recs, 9), ACCEPT_BAD_CHECK);
    // A refused answer must leave the time alone, or a unit that answers with NAK or damaged
    // frames would look alive.
    for (auto& x : r) EXPECT_EQ(x.last_answer_time, 0u);

    a.bad_check = false;
    EXPECT_EQ(accept_answer(a, 777, line, recs, 9), ACCEPT_OK);
    std::time_t t = 777;
    char expect[64];
    // The expected text is computed because ctime_r uses the local time zone. Its trailing newline
    // is removed, since the stored text has none.
    ctime_r(&t, expect);
    *std::strchr(expect, '\n') = 0;
    for (int i = 0; i < 8; ++i) {
        const bool stamped = i == 0 || i == 7;
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].last_answer_time, stamped ? 777u : 0u);
        EXPECT_EQ(r[i].comm_code, stamped ? 0 : 254);
        EXPECT_EQ(FIELD(r[i].last_answer_text), stamped ? std::string(expect) : "");
        EXPECT_EQ(r[i].dd.in_volt[0], stamped ? 230 : 0);
    }
    EXPECT_EQ(line.last_serial_packet, QK_RS);

    // A TORVA bad check is 3; a NAK is no TORVA notion.
    a.family = FAMILY_TORVA;
    a.nak = true;
    a.bad_check = true;
    // None of the records is a TORVA unit, so the result tells about the frame and not whether a
    // unit was stamped.
    EXPECT_EQ(accept_answer(a, 1, line, recs, 8), ACCEPT_BAD_CHECK);
    a.bad_check = false;
    EXPECT_EQ(accept_answer(a, 1, line, recs, 8), ACCEPT_OK);
}

TEST_F(QuelmDecode, TorvaAnswerStampsTheUnitOfItsVariant) {
    DeviceRecord r[3];
    for (auto& x : r) {
        std::memcpy(&x, &rec, sizeof rec);
        x.family = FAMILY_TORVA;
        x.address = 3;
    }
    r[1].torva_variant = 1;
    r[2].torva_variant = 2;
    // The low nibble of the first byte is the address, 3. The high nibble tells the poll: 0xF3
    // belongs to variant 1, 0xC3 to variant 0. polled_slot keeps its default, so the unit is found
    // by its variant.
    std::uint8_t f[TORVA_STATUS_ANSWER] = {0xF3, 0x67};
    DeviceRecord* recs[3] = {&r[0], &r[1], &r[2]};
    AnswerFrame a;
    a.frame = f;
    a.length = sizeof f;
    a.family = FAMILY_TORVA;
    a.polled_address = 3;
    ASSERT_EQ(accept_answer(a, 55, line, recs, 3), ACCEPT_OK);
    EXPECT_EQ(r[0].last_answer_time, 0u);
    EXPECT_EQ(r[1].last_answer_time, 55u);
    EXPECT_EQ(r[2].last_answer_time, 0u);  // a status answer is not the extended one
    EXPECT_EQ(r[1].dd.status_msg[0], 0);   // the TORVA decoder owns its message
}

TEST_F(QuelmDecode, TorvaAnswerThatChangedThePolledUnitsVariantStillStampsIt) {
    // Polled with 0xC3 (variant 0); its answer tells the decoder to use the extended poll
    // (or 0xF3) from now on before the engine accepts it.
    DeviceRecord r[2];
    std::memset(r, 0, sizeof r);
    for (DeviceRecord& u : r) {
        bytes::text_put(u.name, sizeof u.name, "T");
        u.family = FAMILY_TORVA;
    }
    r[0].address = 3;
    r[1].address = 3;  // another unit at that address: still by its own variant
    std::uint8_t f[TORVA_STATUS_ANSWER] = {0xC3, 0x67};
    DeviceRecord* recs[2] = {&r[0], &r[1]};
    for (std::uint8_t variant : {0, 1, 2}) {
        SCOPED_TRACE(int(variant));
        // Set anew on every pass, since decoding the previous answer may have changed it.
        r[0].torva_variant = variant;
        r[0].last_answer_time = 0;
        AnswerFrame a;
        a.frame = f;
        a.length = sizeof f;
        a.family = FAMILY_TORVA;
        a.polled_address = 3;
        // Naming the polled slot lets record 0 match whatever its variant is by now. Record 1 has
        // the same address but is not the polled slot, and its variant 2 does not fit a 0xC3
        // answer.
        a.polled_slot = 0;
        r[1].torva_variant = 2;
        ASSERT_EQ(accept_answer(a, 77, line, recs, 2), ACCEPT_OK);
        EXPECT_EQ(r[0].last_answer_time, 77u);
        EXPECT_EQ(r[1].last_answer_time, 0u);
    }
    // An answer of another address is not the polled unit's, whatever its variant.
    f[0] = 0xC5;
    r[0].torva_variant = 2;
    r[0].last_answer_time = 0;
    AnswerFrame a;
    a.frame = f;
    a.length = sizeof f;
    a.family = FAMILY_TORVA;
    a.polled_address = 3;
    a.polled_slot = 0;
    ASSERT_EQ(accept_answer(a, 78, line, recs, 2), ACCEPT_OK);
    EXPECT_EQ(r[0].last_answer_time, 0u);
}

TEST_F(QuelmDecode, TransferSwitchGoodAnswerShowsTheNormalName) {
    rec.family = FAMILY_QUELM_TS;
    // Name 11 is the lost-line text. A switch has no flag byte to derive a message from, so a good
    // answer has to put back the normal name.
    put_status_name(rec.link_message, 11);
    put_status_name(rec.dd.status_msg, 11);
    ASSERT_EQ(accept(frame(1, "RE", std::string(24, '1')), 5, FAMILY_QUELM_TS), ACCEPT_OK);
    EXPECT_EQ(FIELD(rec.dd.status_msg), "On Line");
    EXPECT_EQ(FIELD(rec.link_message), "On Line");
    EXPECT_EQ(rec.decoder_flags, 0);
    EXPECT_EQ(rec.dd.flag_byte, 0);
}

TEST_F(QuelmDecode, CheckModeFollowsTheLastGiOfAnyUnit) {
    // 44 characters stand for the identifications and the firmware. Eleven protocol characters
    // follow instead of twelve, which is enough, as the twelfth is not kept.
    const std::string head(44, 'A');
    ASSERT_EQ(accept(frame(1, "GI", head + "10001000000"), 1), ACCEPT_OK);
    EXPECT_EQ(line.quelm_error_control, 1);
    ASSERT_EQ(accept(frame(1, "RS", rs21("80000")), 2), ACCEPT_OK);
    EXPECT_EQ(line.quelm_error_control, 1);  // only GI sets it
    // The mode belongs to the line and not to a unit, so a GI from address 4 changes it for
    // address 1 too. The record has to take the new address to match the answer.
    rec.address = 4;
    ASSERT_EQ(accept(frame(4, "GI", head + "10000000000"), 3), ACCEPT_OK);
    EXPECT_EQ(line.quelm_error_control, 0);
}

// The engine's entry: the collector's frame and flags, the shared records, the globals.
TEST_F(QuelmDecode, AcceptRqWorksOnTheCollector) {
    frames_reset();
    DeviceRecord* saved[SM_UNITS];
    // The shared table is saved and put back at the end, since rec dies with the fixture. The
    // checks in between are EXPECT and not ASSERT, because an early return would leave SM_DEV[6]
    // pointing at a dead record.
    std::memcpy(saved, SM_DEV, sizeof saved);
    for (auto& p : SM_DEV) p = nullptr;
    SM_DEV[6] = &rec;

    const Bytes gi = frame(1, "GI", std::string(44, 'A') + "10001003000");
    std::memset(buffer, 0, COLLECT_BUF_SIZE);
    std::memcpy(buffer, gi.data(), gi.size());
    buf_ptr = static_cast<int>(gi.size());
    actual_type = FAMILY_QUELM;
    actual_address = 1;
    // The globals start at values the GI must change, 0 to 1 and QK_GN to QK_GI, so they pass only
    // if accept_RQ writes the line state back.
    quelm_error_control = 0;
    last_serial_packet = QK_GN;
    // The lock is taken before the call because accept_RQ has to release it, after a good answer
    // and after a NAK alike.
    port_lock = 1;
    EXPECT_EQ(accept_RQ(900), ACCEPT_OK);
    EXPECT_EQ(port_lock.load(), 0);
    EXPECT_EQ(quelm_error_control.load(), 1);
    EXPECT_EQ(last_serial_packet.load(), QK_GI);
    EXPECT_EQ(rec.last_answer_time, 900u);
    EXPECT_EQ(rec.dd.proto7, 3);

    bolo_nak = 1;
    port_lock = 1;
    EXPECT_EQ(accept_RQ(901), ACCEPT_NAK);
    // The flag is consumed by the call. If it stayed set, the next good answer would be refused as
    // well.
    EXPECT_EQ(bolo_nak.load(), 0);
    EXPECT_EQ(port_lock.load(), 0);
    bolo_badcrc = 1;
    EXPECT_EQ(accept_RQ(902), ACCEPT_BAD_CHECK);
    EXPECT_EQ(bolo_badcrc.load(), 0);
    EXPECT_EQ(rec.last_answer_time, 900u);
    // The buffer still holds the GI frame, so the call succeeds once the length is bounded.
    buf_ptr = COLLECT_BUF_SIZE + 50;  // a length beyond the buffer is bounded
    EXPECT_EQ(accept_RQ(903), ACCEPT_OK);
    const TrvClock old = trv_set_clock([] { return std::time_t{904}; });  // the process clock when no time is given
    EXPECT_EQ(accept_RQ(), ACCEPT_OK);
    // The previous clock is put back so that later tests do not run at the fixed time 904.
    trv_set_clock(old);
    EXPECT_EQ(rec.last_answer_time, 904u);

    std::memcpy(SM_DEV, saved, sizeof saved);
    frames_reset();
}

}  // namespace
