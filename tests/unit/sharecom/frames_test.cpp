// Check codes and frame building: vectors worked out by hand from the frame rules, and an
// independent bit-by-bit CRC so the table-free routine cannot drift from the definition.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sharecom/frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes str(const char* s) { return Bytes(s, s + std::strlen(s)); }

// CRC-16 CCITT computed the long way: polynomial x^16+x^12+x^5+1 (0x1021) over the
// bit-reversed message, MSB first, with the bit-reversed start value, then reversed back.
// That is what "reflected form, least significant bit first" means.
std::uint16_t reverse16(std::uint16_t v) {
    std::uint16_t r = 0;
    for (int i = 0; i < 16; ++i) r = static_cast<std::uint16_t>(r | (((v >> i) & 1) << (15 - i)));
    return r;
}
std::uint16_t crc_by_definition(const Bytes& msg, std::uint16_t start) {
    std::uint16_t reg = reverse16(start);
    for (std::uint8_t byte : msg) {
        for (int bit = 0; bit < 8; ++bit) {  // least significant bit of the byte first
            const int in = (byte >> bit) & 1;
            const int top = (reg >> 15) & 1;
            reg = static_cast<std::uint16_t>(reg << 1);
            if (in ^ top) reg ^= 0x1021;
        }
    }
    return reverse16(reg);
}

std::string nibbles(unsigned v, int n) {
    std::uint8_t out[8] = {};
    put_nibbles(out, v, n);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

class Frames : public ::testing::Test {
protected:
    void SetUp() override { frames_reset(); }
    void TearDown() override { frames_reset(); }
};

}  // namespace

TEST_F(Frames, NibbleCharactersRunFromZeroToQuestionMark) {
    EXPECT_EQ(nibbles(0x5A57, 4), "5:57");  // nibbles 5, 10, 5, 7
    EXPECT_EQ(nibbles(0xABCDEF, 6), ":;<=>?");
    EXPECT_EQ(nibbles(0x0131, 4), "0131");
    EXPECT_EQ(nibbles(0x1F, 2), "1?");
    const Bytes q = str("???");
    EXPECT_EQ(get_nibbles(q.data(), 3), 0xFFFu);
    const Bytes w = str("5:57");
    EXPECT_EQ(get_nibbles(w.data(), 4), 0x5A57u);
    const Bytes big = str("?????");  // a 16-bit field keeps it modulo 65536
    EXPECT_EQ(static_cast<std::uint16_t>(get_nibbles(big.data(), 5)), 0xFFFF);
}

TEST_F(Frames, Crc16MatchesTheBitwiseDefinitionAndHandVectors) {
    // One zero byte from 0x554D, shifted out by hand: 0x99B4.
    EXPECT_EQ(quelm_crc16(Bytes{0x00}.data(), 1), 0x99B4);
    EXPECT_EQ(quelm_crc16(nullptr, 0), 0x554D);  // no final XOR
    const std::vector<Bytes> msgs = {Bytes{0x00}, Bytes{0x01}, Bytes{0xFF}, str(" !GI00"), str(" !RS00"),
                                     str("!@RS0012345678"), Bytes(300, 0xA5)};
    for (const Bytes& m : msgs)
        EXPECT_EQ(quelm_crc16(m.data(), static_cast<int>(m.size())), crc_by_definition(m, 0x554D));
}

TEST_F(Frames, TorvaSumSkipsByte100OfTheStatusAnswer) {
    std::uint8_t f[TORVA_STATUS_LEN] = {};
    f[0] = 0xC3;
    f[1] = 0x67;
    f[50] = 0x10;
    f[99] = 0xFF;
    f[100] = 0xAB;  // not summed
    // 0xC3 + 0x67 + 0x10 + 0xFF = 569 = 0x0239
    EXPECT_EQ(calc_CRC(FRAME_TORVA, f, 101), 0x0239);
    f[101] = 0x39;
    f[102] = 0x02;
    EXPECT_EQ(test_crc(FRAME_TORVA, f, TORVA_STATUS_LEN), 0);
    f[100] = 0x00;  // a wrong byte 100 is still accepted
    EXPECT_EQ(test_crc(FRAME_TORVA, f, TORVA_STATUS_LEN), 0);
    f[99] = 0xFE;
    EXPECT_EQ(test_crc(FRAME_TORVA, f, TORVA_STATUS_LEN), 1);
    // Other lengths sum every byte.
    EXPECT_EQ(calc_CRC(FRAME_TORVA, f, 2), 0xC3 + 0x67);
}

TEST_F(Frames, TorvaExtendedSumCoversBytes0To161) {
    std::uint8_t f[TORVA_EXT_LEN] = {};
    f[0] = 0xB0;
    f[1] = 0xA4;
    f[100] = 0x40;  // summed here
    f[161] = 0x01;
    const std::uint16_t want = 0xB0 + 0xA4 + 0x40 + 0x01;  // 0x0195
    EXPECT_EQ(calc_CRC(FRAME_TORVA, f, 162), want);
    f[162] = 0x95;
    f[163] = 0x01;
    EXPECT_EQ(test_crc(FRAME_TORVA, f, TORVA_EXT_LEN), 0);
    f[163] = 0x02;
    EXPECT_EQ(test_crc(FRAME_TORVA, f, TORVA_EXT_LEN), 1);
}

TEST_F(Frames, QuelmCheckModesAndTheGiException) {
    // Request bytes 1..6 of a GI to address 0: 0x20 '!' 'G' 'I' '0' '0'.
    std::uint8_t gi[QUELM_REQUEST_LEN] = {STX, 0x20, 0x21, 'G', 'I', '0', '0'};
    std::uint8_t rs[QUELM_REQUEST_LEN] = {STX, 0x20, 0x21, 'R', 'S', '0', '0'};
    const std::uint16_t gi_sum = 0x20 + 0x21 + 'G' + 'I' + '0' + '0';  // 305 = 0x131
    const std::uint16_t rs_sum = 0x20 + 0x21 + 'R' + 'S' + '0' + '0';
    const std::uint16_t rs_crc = crc_by_definition(Bytes(rs + 1, rs + 7), 0x554D);
    const std::uint16_t gi_crc = crc_by_definition(Bytes(gi + 1, gi + 7), 0x554D);
    ASSERT_EQ(gi_sum, 0x131);

    struct Case {
        std::uint8_t mode, packet;
        bool raw;
        std::uint8_t kind;
        const std::uint8_t* frame;
        std::uint16_t want;
    } cases[] = {
        {0, QP_RS, false, FRAME_QUELM, rs, rs_sum},
        {1, QP_RS, false, FRAME_QUELM, rs, rs_crc},
        {1, QP_RS, false, FRAME_QUELM_TS, rs, rs_crc},
        {7, QP_RS, false, FRAME_QUELM, rs, rs_crc},        // any non-zero mode is CRC
        {1, QP_GI, false, FRAME_QUELM, gi, gi_sum},        // GI exchange: byte sum
        {1, QP_GI, false, FRAME_QUELM_TS, gi, gi_sum},
        {1, QP_GI, true, FRAME_QUELM, gi, gi_crc},         // ...unless a raw request is served
        {1, QP_GI, false, FRAME_QUELM_ANY, gi, gi_crc},    // kind 99 always takes the mode
        {0, QP_GI, false, FRAME_QUELM_ANY, gi, gi_sum},
        {1, QP_RS, false, 15, rs, 0},                      // no check for another kind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " packet " << int(c.packet) << " raw "
                                        << c.raw << " kind " << int(c.kind));
        quelm_error_control = c.mode;
        last_serial_packet = c.packet;
        if (c.raw) raw_request_begin(FRAME_QUELM, STX);
        else raw_request_end();
        EXPECT_EQ(calc_CRC(c.kind, c.frame, 7), c.want);
        EXPECT_EQ(last_serial_packet.load(), c.packet);  // left as it was
    }
}

TEST_F(Frames, VytvorCrcWritesFourNibblesAfterTheFrame) {
    std::uint8_t f[QUELM_REQUEST_LEN + 4];
    std::memset(f, 0xEE, sizeof f);
    const std::uint8_t head[] = {STX, 0x20, 0x21, 'G', 'I', '0', '0'};
    std::memcpy(f, head, sizeof head);
    last_serial_packet = QP_GI;
    quelm_error_control = 1;
    vytvor_crc(FRAME_QUELM, f, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 7), 4), "0131");
    EXPECT_EQ(f[11], 0xEE);  // nothing beyond the four characters

    std::memset(f + 7, 0xEE, 4);
    vytvor_crc(FRAME_TORVA, f, 7);  // TORVA has no appended check
    EXPECT_EQ(f[7], 0xEE);
}

TEST_F(Frames, WholeRequestsCarryTheHandWorkedCheckCharacters) {
    // Check values worked out off-line (the CRC-16 also with the standard non-reflected
    // CCITT routine over bit-reversed bytes), written as nibble characters.
    const struct {
        const char* body;  // bytes 1..6 after the STX
        std::uint8_t kind, mode, packet;
        const char* check;
    } cases[] = {
        {" !GI00", FRAME_QUELM, 0, QP_GI, "0131"},      // byte sum 0x0131
        {" !GI00", FRAME_QUELM, 1, QP_GI, "0131"},      // GI is summed in CRC mode too
        {" !GI00", FRAME_QUELM_ANY, 1, QP_GI, "=652"},  // ... but not kind 99: CRC 0xD652
        {" !RS00", FRAME_QUELM, 0, QP_RS, "0146"},      // byte sum 0x0146
        {" !RS00", FRAME_QUELM, 1, QP_RS, "8=4;"},      // CRC 0x8D4B
        {" \"RE00", FRAME_QUELM_TS, 1, QP_RE, "<3<;"},  // address 1, CRC 0xC3CB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.body << " kind " << int(c.kind) << " mode " << int(c.mode));
        std::uint8_t f[QUELM_REQUEST_LEN] = {STX};
        std::memcpy(f + 1, c.body, 6);
        quelm_error_control = c.mode;
        last_serial_packet = c.packet;
        vytvor_crc(c.kind, f, 7);
        f[11] = ETX;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 7), 4), c.check);
    }
}

TEST_F(Frames, QuelmAnswerCheckAndMinimumLength) {
    // An RS answer of address 1 with no data, byte-sum mode.
    Bytes a = {STX, 0x22, 0x06, 'R', 'S', '0', '0'};
    const unsigned sum = 0x22 + 0x06 + 'R' + 'S' + '0' + '0';
    a.resize(QUELM_MIN_FRAME);
    put_nibbles(a.data() + 7, sum, 4);
    a[11] = ETX;
    last_serial_packet = QP_RS;
    EXPECT_EQ(test_crc(FRAME_QUELM, a.data(), 12), 0);
    a[8] ^= 1;
    EXPECT_EQ(test_crc(FRAME_QUELM, a.data(), 12), 1);

    // Frames too short for STX..ETX are bad whatever they hold. Each sits alone in an
    // exact-size allocation: reading a check from before the frame would be caught.
    for (int n = 0; n <= 11; ++n) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> v(static_cast<std::size_t>(n), '0');
        if (n > 0) v[0] = STX;
        if (n > 1) v[static_cast<std::size_t>(n - 1)] = ETX;
        EXPECT_EQ(test_crc(FRAME_QUELM, v.data(), n), 1);
        EXPECT_EQ(test_crc(FRAME_QUELM_TS, v.data(), n), 1);
    }
    std::vector<std::uint8_t> t(2, 0);
    EXPECT_EQ(test_crc(FRAME_TORVA, t.data(), 2), 1);
}

TEST_F(Frames, NothingIsTestedWhileARawRequestIsServed) {
    std::uint8_t junk[QUELM_MIN_FRAME] = {STX, 1, 2, 3};
    raw_request_begin(FRAME_QUELM, STX);
    EXPECT_EQ(test_crc(FRAME_QUELM, junk, 4), 0);
    EXPECT_EQ(test_crc(FRAME_TORVA, junk, 12), 0);
    raw_request_end();
    EXPECT_EQ(test_crc(FRAME_QUELM, junk, 4), 1);
    EXPECT_EQ(test_crc(FRAME_TORVA, junk, 12), 1);
}

TEST_F(Frames, SendResetsTheCollectorAndBoundsTheCopy) {
    buf_ptr = 57;
    buffer[0] = 0xC3;
    zapisuj = 1;
    bolo_nak = 1;
    bolo_badcrc = 1;
    Bytes big(SEND_BUF_SIZE + 40);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(posli_paket(FRAME_QUELM, big.data(), static_cast<int>(big.size())), 0);
    EXPECT_EQ(buf_ptr.load(), 0);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(zapisuj.load(), 0);
    EXPECT_EQ(bolo_nak.load(), 0);
    EXPECT_EQ(bolo_badcrc.load(), 0);
    EXPECT_EQ(bufff[SEND_BUF_SIZE - 1], static_cast<std::uint8_t>(SEND_BUF_SIZE - 1));
    EXPECT_EQ(posli_paket(FRAME_QUELM, big.data(), -5), 0);  // nothing to send, no harm
}

TEST_F(Frames, StartAndEndDetection) {
    int len = -1;
    // TORVA: previous byte from 0xC0 and 0x67, or 0xB0 and 0xA4.
    EXPECT_EQ(header(FRAME_TORVA, 0xBF, &len), 0);
    EXPECT_EQ(header(FRAME_TORVA, 0x67, &len), 0);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(header(FRAME_TORVA, 0xFF, &len), 0);
    EXPECT_EQ(header(FRAME_TORVA, 0x67, &len), 1);
    EXPECT_EQ(len, TORVA_STATUS_LEN);
    EXPECT_EQ(header(FRAME_TORVA, 0xB0, &len), 0);
    EXPECT_EQ(header(FRAME_TORVA, 0xA4, &len), 1);
    EXPECT_EQ(len, TORVA_EXT_LEN);
    EXPECT_EQ(LAST_DATA[4], 0xB0);
    EXPECT_EQ(LAST_DATA[5], 0xA4);
    EXPECT_EQ(LAST_DATA[3], 0x67);
    EXPECT_EQ(LAST_DATA[0], 0xBF);  // oldest first

    // QUELM: STX then a byte above 0x20, only while nothing has been collected.
    EXPECT_EQ(header(FRAME_QUELM, STX, &len), 0);
    EXPECT_EQ(header(FRAME_QUELM, 0x20, &len), 0);
    EXPECT_EQ(header(FRAME_QUELM, STX, &len), 0);
    EXPECT_EQ(header(FRAME_QUELM_TS, 0x21, &len), 1);
    buf_ptr = 3;
    EXPECT_EQ(header(FRAME_QUELM, STX, &len), 0);
    EXPECT_EQ(header(FRAME_QUELM, 0x21, &len), 0);
    EXPECT_EQ(header(15, STX, &len), 0);
    EXPECT_EQ(header(15, 0x21, &len), 0);

    buf_ptr = 102;
    EXPECT_EQ(koniec(FRAME_TORVA, TORVA_STATUS_LEN), 0);
    buf_ptr = 103;
    EXPECT_EQ(koniec(FRAME_TORVA, TORVA_STATUS_LEN), 1);
    EXPECT_EQ(koniec(FRAME_TORVA, 0), 0);  // no length taken: never ends by itself
    buffer[102] = ETX;
    EXPECT_EQ(koniec(FRAME_QUELM, 0), 1);
    buffer[102] = 'x';
    EXPECT_EQ(koniec(FRAME_QUELM, 0), 0);

    // Raw TORVA requests: 0xCC / 0xE0 get 103 bytes, anything else two.
    raw_request_begin(FRAME_TORVA, 0x55);
    EXPECT_EQ(header(FRAME_TORVA, 0x00, &len), 1);
    buf_ptr = 2;
    EXPECT_EQ(koniec(FRAME_TORVA, 0), 1);
    raw_request_begin(FRAME_TORVA, 0xCC);
    EXPECT_EQ(header(FRAME_TORVA, 0x00, &len), 0);
    EXPECT_EQ(koniec(FRAME_TORVA, 0), 0);
    buf_ptr = 103;
    EXPECT_EQ(koniec(FRAME_TORVA, 0), 1);
    raw_request_end();

    buf_ptr = 12;
    buffer[2] = NAK;
    EXPECT_EQ(prislo_nak(FRAME_QUELM), 1);
    EXPECT_EQ(prislo_nak(FRAME_TORVA), 0);
    buffer[2] = 0x06;
    EXPECT_EQ(prislo_nak(FRAME_QUELM_TS), 0);
}
