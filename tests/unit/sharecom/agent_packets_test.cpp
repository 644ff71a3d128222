// Agent-protocol packet layouts against byte vectors written out by hand from
// the wire tables; the encoders are checked against those bytes, never against
// themselves. Must never use the network or the shared block.
#include "sharecom/agent_packets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_reader.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A zeroed packet of `len` bytes with the given header bytes in front.
Bytes packet(std::size_t len, std::initializer_list<unsigned char> head = {}) {
    // The packet starts as all zeros, so a test names just the bytes it cares about. Writing
    // through at() throws when the header list is longer than len, which stops the test instead of
    // writing past the vector.
    Bytes b(len, 0);
    std::size_t i = 0;
    for (auto c : head) b.at(i++) = c;
    return b;
}
// Pokes raw bytes or a text at an offset of a hand-written vector.
void poke(Bytes& b, std::size_t off, std::initializer_list<unsigned char> v) {
    // `off` is a copy that advances with each byte, and at() turns a wrong offset near the end
    // into an exception.
    for (auto c : v) b.at(off++) = c;
}
// The terminator is not copied. A short text is ended by the zeros packet() left behind it, and a
// text as long as its field fills it to the last byte, as some wire fields do.
void poke_text(Bytes& b, std::size_t off, const char* s) {
    for (; *s; ++s) b.at(off++) = static_cast<unsigned char>(*s);
}
// A full field has no NUL, so the length must come from outside: FIELD passes sizeof, which is
// right for a char array member but would give the pointer size if handed a pointer.
std::string field(const char* f, std::size_t n) { return std::string(bytes::text_view(f, n)); }
#define FIELD(x) field((x), sizeof(x))

// N is deduced from the member itself, so the size given to text_put follows the struct if a field
// changes.
template <std::size_t N>
void set(char (&dst)[N], const char* s) {
    bytes::text_put(dst, N, s);
}

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------
TEST(UdpHeader, DecodesHandWrittenLittleEndianBytes) {
    // GET_DEVDATA to device 3 with password word 294 ("abc"), Size 22.
    const Bytes wire = {0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00,
                        0x16, 0x00, 0x00, 0x00, 0x26, 0x01, 0x00, 0x00};
    // The fields are six 16-bit words with the 32-bit Size between the fourth and the fifth. Size
    // is 0x16 = 22, the 16 header bytes plus 6 more, and the password bytes 26 01 give 0x0126 =
    // 294.
    UdpHeader h;
    ASSERT_EQ(decode_udp_header(wire.data(), wire.size(), h), 0);
    EXPECT_EQ(h.Ident, 4);
    EXPECT_EQ(h.Dev, 3);
    EXPECT_EQ(h.ActualPacket, 0);
    EXPECT_EQ(h.TotalPackets, 1);
    EXPECT_EQ(h.Size, 22u);
    EXPECT_EQ(h.Password, 294);
    EXPECT_EQ(h.RR, 0);
}

TEST(UdpHeader, BigEndianLookingFieldsKeepLittleEndianMeaning) {
    // Every byte of every field differs, so a swapped or shifted read shows.
    const Bytes wire = {0x00, 0x04, 0xFF, 0xFF, 0x02, 0x01, 0x04, 0x03,
                        0x01, 0x02, 0x03, 0x04, 0x00, 0x80, 0x01, 0x00};
    UdpHeader h;
    ASSERT_EQ(decode_udp_header(wire.data(), wire.size(), h), 0);
    // The first byte on the wire is the low one: 00 04 gives 0x0400, and the four Size bytes 01 02
    // 03 04 give 0x04030201. Password 0x8000 has its top bit set, so a signed 16-bit read would
    // show as a negative number.
    EXPECT_EQ(h.Ident, 0x0400);
    EXPECT_EQ(h.Dev, 0xFFFF);
    EXPECT_EQ(h.ActualPacket, 0x0102);
    EXPECT_EQ(h.TotalPackets, 0x0304);
    EXPECT_EQ(h.Size, 0x04030201u);
    EXPECT_EQ(h.Password, 0x8000);
    EXPECT_EQ(h.RR, 1);

    // The encoder is held against the hand-written vector, so a mistake made the same way in both
    // directions cannot cancel out.
    unsigned char out[16];
    ASSERT_EQ(encode_udp_header(h, out, sizeof out), 16u);
    EXPECT_EQ(Bytes(out, out + 16), wire);
}

TEST(UdpHeader, ShortBufferIsRejectedAndLeavesOutput) {
    const Bytes wire(15, 0xAB);
    UdpHeader h;
    // 77 is a marker. It must survive all three refusals below: 15 bytes, no bytes, and a null
    // pointer with a sufficient length.
    h.Ident = 77;
    EXPECT_EQ(decode_udp_header(wire.data(), wire.size(), h), 1);
    EXPECT_EQ(decode_udp_header(wire.data(), 0, h), 1);
    EXPECT_EQ(decode_udp_header(nullptr, 16, h), 1);
    EXPECT_EQ(h.Ident, 77);
    unsigned char out[15];
    // The two directions report failure differently. Decoders return 0 for success and 1 for
    // refusal, while encoders return the number of bytes written, so there 0 means refusal.
    EXPECT_EQ(encode_udp_header(h, out, sizeof out), 0u);
}

TEST(UdpHeader, SwapReversesEachFieldAtItsWidth) {
    unsigned char h[16];
    // Numbering the bytes 1 to 16 makes each move visible. The 16-bit fields turn 1,2 into 2,1,
    // while Size at offset 8 must turn as one unit of four, 9,10,11,12 into 12,11,10,9, and not as
    // two pairs.
    for (int i = 0; i < 16; ++i) h[i] = static_cast<unsigned char>(i + 1);
    swap_udp_header_fields(h);
    const Bytes want = {2, 1, 4, 3, 6, 5, 8, 7, 12, 11, 10, 9, 14, 13, 16, 15};
    EXPECT_EQ(Bytes(h, h + 16), want);
    // Swapping twice must give the starting bytes again, so the same routine serves for both
    // directions.
    swap_udp_header_fields(h);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(h[i], i + 1);
}

TEST(UdpHeader, SwapIsNothingOnThisHostAndRefusesShortHeaders) {
    // The expectations below hold for a little-endian host, where wire order and memory order
    // agree. On another host the build stops here instead of the test failing with puzzling bytes.
    static_assert(std::endian::native == std::endian::little);
    // There are 17 bytes here, one more than a header, so a change behind the header would show in
    // the comparison too.
    Bytes b = {0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00,
               0x16, 0x00, 0x00, 0x00, 0x26, 0x01, 0x00, 0x00, 0x2A};
    const Bytes before = b;
    EXPECT_EQ(swap_udp_header(b.data(), b.size()), 0);
    EXPECT_EQ(b, before);
    // The buffer really is long enough. It is the stated length of 15 that must cause the refusal.
    EXPECT_EQ(swap_udp_header(b.data(), 15), 1);
    EXPECT_EQ(swap_udp_header(nullptr, 16), 1);
    EXPECT_EQ(b, before);
}

TEST(UdpHeader, FieldDumpAtPacketTraceLevelFour) {
    const Bytes wire = {0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00,
                        0x16, 0x00, 0x00, 0x00, 0x26, 0x01, 0x01, 0x00};
    Bytes b = wire;
    auto run = [&](std::uint8_t level) {
        // bDebug and k_monitor1 are globals shared with the other tests in this program, so their
        // values are saved here and put back before the lambda returns.
        const std::uint8_t saved_debug = bDebug, saved_level = k_monitor1;
        bDebug = 1;
        k_monitor1 = level;
        testing::internal::CaptureStdout();
        swap_udp_header(b.data(), b.size());
        // Flushing before the capture is read makes sure that text still held in the stdio buffer
        // counts for this run.
        std::fflush(stdout);
        std::string got = testing::internal::GetCapturedStdout();
        bDebug = saved_debug;
        k_monitor1 = saved_level;
        return got;
    };
    EXPECT_EQ(run(3), "");  // nothing to swap on this host
    // Each field is printed in decimal and then in hex within brackets, so Size 22 shows as [16]
    // and Password 294 as [126]. The dump opens with a newline and ends without one, and the
    // comparison is exact in both places.
    EXPECT_EQ(run(4),
              "\nUDP header:  \n  Ident: 4 [4]\n  Dev: 3 [3]\n  ActualPacket: 0 [0]"
              "\n  TotalPackets: 1 [1]\n  Size: 22 [16]\n  Password: 294 [126]\n  RR: 1 [1]");
    EXPECT_EQ(b, wire);
}

TEST(UdpHeader, ByteOrderSelfTestPasses) { EXPECT_EQ(udp_header_selftest(), 0); }

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------
TEST(Requests, DevDataRequestCarriesVersionText) {
    unsigned char out[64];
    // The return value is the length of the whole packet: 16 header bytes plus the 6 characters of
    // version text give 22, which is also what the Size field carries as 0x16.
    std::size_t n = build_request(out, sizeof out, GET_DEVDATA, 2, CalculatePassword("abc"),
                                  UdpCodeVersion, UDP_VERSION_LEN);
    const Bytes want = {0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x16, 0x00, 0x00,
                        0x00, 0x26, 0x01, 0x00, 0x00, '*', '*', '0', '2', '0', '0'};
    ASSERT_EQ(n, DEVDATA_REQUEST_LEN);
    EXPECT_EQ(Bytes(out, out + n), want);
}

TEST(Requests, UpsOffDelay300IsSent2C01) {
    unsigned char pl[4];
    // 300 is 0x012C, so the low byte 2C goes first. UDP_NO_RESTART fills the second word with FF
    // FF, which the decoder below hands back as plain 0xFFFF.
    ASSERT_EQ(encode_ups_off_payload({300, UDP_NO_RESTART}, pl, sizeof pl), 4u);
    EXPECT_EQ(Bytes(pl, pl + 4), (Bytes{0x2C, 0x01, 0xFF, 0xFF}));

    unsigned char out[20];
    // The password argument is 0, so bytes 12 and 13 stay zero. Size is 0x14 = 20, the header plus
    // the 4 payload bytes.
    ASSERT_EQ(build_request(out, sizeof out, SET_UPSSHUTDOWN, 5, 0, pl, 4), UPS_OFF_REQUEST_LEN);
    const Bytes want = {0x0E, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x14, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x01, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(out, out + 20), want);

    UpsOffPayload back{};
    ASSERT_EQ(decode_ups_off_payload(out, 20, back), 0);
    EXPECT_EQ(back.Delay, 300);
    EXPECT_EQ(back.Restart, 0xFFFF);
    // The packet needs 20 bytes. With room for 19 the builder returns 0 rather than a cut packet.
    EXPECT_EQ(build_request(out, 19, SET_UPSSHUTDOWN, 5, 0, pl, 4), 0u);
    EXPECT_EQ(build_request(out, 20, SET_UPSSHUTDOWN, 5, 0, nullptr, 4), 0u);  // never a header alone
    // A null payload is accepted when its length is 0, and the result is a bare 16-byte request.
    // The line above differs by claiming 4 bytes it does not supply.
    EXPECT_EQ(build_request(out, 20, GET_STATUS, 5, 0, nullptr, 0), UDP_HEADER_SIZE);
}

TEST(Requests, UpsCommandSendsOneByteCodeAndReadsItAsWord) {
    unsigned char pl[4];
    // The two words are treated differently. Command 0x1206 loses its high byte and goes out as 06
    // 00, while Value 0x0102 keeps both bytes and goes out as 02 01.
    ASSERT_EQ(encode_ups_command_payload({0x1206, 0x0102}, pl, sizeof pl), 4u);
    EXPECT_EQ(Bytes(pl, pl + 4), (Bytes{0x06, 0x00, 0x02, 0x01}));

    // The agent reads bytes 0 and 1 together: a sender that left byte 1 set
    // names another command.
    Bytes p = packet(20, {0x0F});
    // Bytes 06 01 read as one word give command 0x0106, not 6. Decoding does not drop the high
    // byte as encoding does, so the two are not mirror images for codes above 255.
    poke(p, 16, {0x06, 0x01, 0x3C, 0x00});
    UpsCommandPayload c{};
    ASSERT_EQ(decode_ups_command_payload(p.data(), p.size(), c), 0);
    EXPECT_EQ(c.Command, 0x0106);
    EXPECT_EQ(c.Value, 60);
}

TEST(Requests, RqRequestAtItsOffsetsWithLengthCapped) {
    Bytes p = packet(RQ_REQUEST_LEN, {0x05, 0x00, 0xFF, 0xFF});
    // The payload starts with three single bytes, so the code word sits at the odd offset 3: BA 0B
    // is 0x0BBA = 3002. The 270 request bytes then begin at offset 7.
    poke(p, 16 + 0, {1, 7, 14, 0xBA, 0x0B, 0x42, 0xFE});  // lock, unit, family, 3002, aux, status
    poke(p, 16 + 7, {0xB1, 0x06, 0x78, 0x00, 0x2F});
    // Offset 7 + 269 = 276 is the last request byte, and the length word follows directly at 277.
    // Marking this byte catches a request array that is one too short or too long.
    p[16 + 7 + 269] = 0x99;  // last request byte
    poke(p, 16 + 277, {0x05, 0x00});
    RqRequest r{};
    ASSERT_EQ(decode_rq_request(p.data(), p.size(), r), 0);
    EXPECT_EQ(r.Lock, 1);
    EXPECT_EQ(r.Unit, 7);
    EXPECT_EQ(r.Family, 14);
    EXPECT_EQ(r.RequestCode, 3002);
    EXPECT_EQ(r.Aux, 0x42);
    EXPECT_EQ(r.Status, 0xFE);
    EXPECT_EQ(r.Request[0], 0xB1);
    EXPECT_EQ(r.Request[4], 0x2F);
    EXPECT_EQ(r.Request[269], 0x99);
    EXPECT_EQ(r.RequestLength, 5);

    unsigned char pl[RQ_REQUEST_SIZE];
    ASSERT_EQ(encode_rq_request(r, pl, sizeof pl), RQ_REQUEST_SIZE);
    EXPECT_EQ(Bytes(pl, pl + RQ_REQUEST_SIZE), Bytes(p.begin() + 16, p.end()));

    // The cap is tested on both sides of its edge. 0E 01 is 270 and passes, 0F 01 is 271 and is
    // cut to 270, FF FF is cut as well, and 0D 01 is 269 and must come through unchanged.
    for (auto [lo, hi, want] : {std::array<int, 3>{0x0E, 0x01, 270}, {0x0F, 0x01, 270},
                                {0xFF, 0xFF, 270}, {0x0D, 0x01, 269}}) {
        poke(p, 16 + 277, {static_cast<unsigned char>(lo), static_cast<unsigned char>(hi)});
        ASSERT_EQ(decode_rq_request(p.data(), p.size(), r), 0);
        EXPECT_EQ(r.RequestLength, want) << lo << " " << hi;
    }
    // The encoder applies the same cap by itself, so a record filled in by hand cannot put a
    // length on the wire that exceeds the 270 bytes behind it.
    r.RequestLength = 0xFFFF;
    encode_rq_request(r, pl, sizeof pl);
    EXPECT_EQ(bytes::le16(pl, 277), 270);
}

TEST(Requests, RqRequestFromRelayMailboxIsItsFirst279Bytes) {
    NetRequestBlock nb{};
    nb.lock = 1;
    nb.target_slot = 3;
    nb.family = 21;
    nb.code = 3002;
    nb.aux = 9;
    nb.status = 254;
    // Multiplying by 7 makes neighbouring bytes differ, and the cast lets the value wrap, as in 37
    // * 7 = 259 becoming 3. A copy shifted by one byte would not compare equal.
    for (int i = 0; i < 270; ++i) nb.request[i] = static_cast<unsigned char>(i * 7);
    nb.request_len = 12;
    nb.answer[0] = 0x55;  // not part of the request
    unsigned char pl[RQ_REQUEST_SIZE];
    ASSERT_EQ(encode_rq_request(rq_request_from_relay(nb), pl, sizeof pl), RQ_REQUEST_SIZE);
    // The block is compared as raw memory, which works while its first members lie in wire order
    // without padding. Inserting or reordering a member among them breaks this test.
    EXPECT_EQ(std::memcmp(pl, &nb, RQ_REQUEST_SIZE), 0);
}

// ---------------------------------------------------------------------------
// Replies: hand-written payloads decoded field by field
// ---------------------------------------------------------------------------
TEST(Replies, IdentifRecordFieldsAtTheirOffsets) {
    // A reply counts differently from a request: Size 0x7F = 127 is the payload alone, without the
    // 16 header bytes. The RR word at offset 14 is 1.
    Bytes p = packet(IDENTIF_REPLY_LEN, {0x01, 0x00, 0x02, 0x00, 0, 0, 1, 0, 0x7F, 0, 0, 0, 0, 0, 1, 0});
    poke_text(p, 16 + 0, "ABCDEFGHIJKLMNOPQRST");  // full: no terminator
    poke_text(p, 16 + 20, "10.0.0.1");
    // 34 12 is the word 0x1234 at offset 40, and the single address byte after it puts the
    // connection text at the odd offset 43.
    poke(p, 16 + 40, {0x34, 0x12, 7});
    poke_text(p, 16 + 43, "COM1 9600");
    poke(p, 16 + 73, {14, 3, 0x00, 0x00});
    for (int i = 0; i < 14; ++i) p[16 + 77 + i] = static_cast<unsigned char>(0xA0 + i);
    poke(p, 16 + 91, {0x2C, 0x01});
    // This filler lies between the shutdown time at 91 and the model text at 107. A decoder that
    // was off by a few bytes would pull EE into one of them.
    for (int i = 0; i < 14; ++i) p[16 + 93 + i] = 0xEE;  // no defined content
    poke_text(p, 16 + 107, "TRX 3000");

    IdentifRecord r{};
    ASSERT_EQ(decode_identif_record(p.data(), p.size(), r), 0);
    EXPECT_EQ(FIELD(r.Name), "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(FIELD(r.Host), "10.0.0.1");
    EXPECT_EQ(r.RemoteDevice, 0x1234);
    EXPECT_EQ(r.Address, 7);
    EXPECT_EQ(FIELD(r.ConnText), "COM1 9600");
    EXPECT_EQ(r.Family, 14);
    EXPECT_EQ(r.LinkKind, 3);
    EXPECT_EQ(r.Reserved, 0);
    EXPECT_EQ(r.DevDataReserved[0], 0xA0);
    EXPECT_EQ(r.DevDataReserved[13], 0xAD);
    EXPECT_EQ(r.SystemTimeToShutdown, 300);
    EXPECT_EQ(FIELD(r.Model), "TRX 3000");

    // Encoding gives the same bytes, the undefined ones as zeros.
    for (int i = 0; i < 14; ++i) p[16 + 93 + i] = 0;
    unsigned char pl[IDENTIF_RECORD_SIZE];
    ASSERT_EQ(encode_identif_record(r, pl, sizeof pl), IDENTIF_RECORD_SIZE);
    EXPECT_EQ(Bytes(pl, pl + IDENTIF_RECORD_SIZE), Bytes(p.begin() + 16, p.end()));
}

TEST(Replies, StatusRecordFieldsAtTheirOffsets) {
    Bytes p = packet(STATUS_REPLY_LEN, {0x03, 0x00, 0x01, 0x00, 0, 0, 1, 0, 0x4F, 0, 0, 0, 0, 0, 1, 0});
    poke(p, 16 + 0, {1, 0x88});
    poke_text(p, 16 + 2, "On Line");
    poke(p, 16 + 32, {254});
    // Thirty characters fill offsets 33 to 62, so the text runs straight into the time word at 63.
    // Reading it as a C string would carry on into the bytes behind it.
    poke_text(p, 16 + 33, "123456789012345678901234567890");  // full
    poke(p, 16 + 63, {0xFF, 0xFF});
    // These bytes follow the time word. A time read two bytes too late would come out as 0x1111
    // instead of 0xFFFF.
    for (int i = 0; i < 14; ++i) p[16 + 65 + i] = 0x11;

    StatusRecord r{};
    ASSERT_EQ(decode_status_record(p.data(), p.size(), r), 0);
    EXPECT_EQ(r.DataValid, 1);
    EXPECT_EQ(r.FlagByte, 0x88);
    EXPECT_EQ(FIELD(r.StatusMessage), "On Line");
    EXPECT_EQ(r.CommStatus, 254);
    EXPECT_EQ(FIELD(r.CommText), "123456789012345678901234567890");
    EXPECT_EQ(r.SystemTimeToShutdown, 0xFFFF);
}

TEST(Replies, RqAnswerFieldsAtTheirOffsets) {
    Bytes p = packet(RQ_REPLY_LEN, {0x05, 0x00, 0x01, 0x00, 0, 0, 1, 0, 0x11, 0x01, 0, 0, 0, 0, 1, 0});
    poke(p, 16, {0x02, 0x41, 0x42});
    p[16 + 269] = 0x77;
    // The answer fills offsets 0 to 269, then come the length word 03 00 and one status byte, 273
    // bytes in all, which is the 0x0111 in the header's Size.
    poke(p, 16 + 270, {0x03, 0x00, 0x03});
    RqAnswer a{};
    ASSERT_EQ(decode_rq_answer(p.data(), p.size(), a), 0);
    EXPECT_EQ(a.Answer[0], 0x02);
    EXPECT_EQ(a.Answer[2], 0x42);
    EXPECT_EQ(a.Answer[269], 0x77);
    EXPECT_EQ(a.AnswerLength, 3);
    EXPECT_EQ(a.Status, 3);

    // An excessive length does not make the decode fail. It is cut to 270, the size of the array,
    // so a reader may use AnswerLength as a loop bound over Answer.
    poke(p, 16 + 270, {0x00, 0x10});  // 4096 answer bytes claimed
    ASSERT_EQ(decode_rq_answer(p.data(), p.size(), a), 0);
    EXPECT_EQ(a.AnswerLength, 270);
}

TEST(Replies, BrowseRecordFieldsAtTheirOffsets) {
    Bytes p = packet(BROWSE_REPLY_LEN, {0x10, 0x00, 0xFF, 0xFF, 0, 0, 1, 0, 0xF8, 0, 0, 0, 0, 0, 1, 0});
    poke_text(p, 16 + 0, "KOVMAR - Version 5.3.0");
    poke_text(p, 16 + 32, "Unix S:Linux H:x86_64");
    poke_text(p, 16 + 104, "192.168.10.200");
    poke_text(p, 16 + 124, "Server room");
    // Family and link kind are single bytes at 144 and 145. The 16-byte serial number that follows
    // is filled to the end and touches the device word at 162.
    poke(p, 16 + 144, {21, 0});
    poke_text(p, 16 + 146, "SN0123456789ABCD");  // full
    poke(p, 16 + 162, {0x05, 0x00});
    poke_text(p, 16 + 164, "QX 10");
    poke_text(p, 16 + 184, "OK");
    poke_text(p, 16 + 214, "On battery");
    // 78 00 is the time 0x0078 = 120. The two bytes after it have no field in the record, and the
    // 5A is there to show that it is ignored.
    poke(p, 16 + 244, {0x78, 0x00, 0x00, 0x5A});

    BrowseRecord r{};
    ASSERT_EQ(decode_browse_record(p.data(), p.size(), r), 0);
    EXPECT_EQ(FIELD(r.Version), "KOVMAR - Version 5.3.0");
    EXPECT_EQ(FIELD(r.Platform), "Unix S:Linux H:x86_64");
    EXPECT_EQ(FIELD(r.AgentAddress), "192.168.10.200");
    EXPECT_EQ(FIELD(r.Name), "Server room");
    EXPECT_EQ(r.Family, 21);
    EXPECT_EQ(r.LinkKind, 0);
    EXPECT_EQ(FIELD(r.Serial), "SN0123456789ABCD");
    EXPECT_EQ(r.Device, 5);
    EXPECT_EQ(FIELD(r.Model), "QX 10");
    EXPECT_EQ(FIELD(r.CommText), "OK");
    EXPECT_EQ(FIELD(r.StatusMessage), "On battery");
    EXPECT_EQ(r.SystemTimeToShutdown, 120);

    p[16 + 247] = 0;  // no defined content: the encoder sends 0
    unsigned char pl[BROWSE_RECORD_SIZE];
    ASSERT_EQ(encode_browse_record(r, pl, sizeof pl), BROWSE_RECORD_SIZE);
    EXPECT_EQ(Bytes(pl, pl + BROWSE_RECORD_SIZE), Bytes(p.begin() + 16, p.end()));
}

TEST(Replies, DevDataPayloadIsTheDeviceDataImage) {
    Bytes p = packet(DEVDATA_REPLY_LEN, {0x04, 0x00, 0x01, 0x00, 0, 0, 1, 0, 0xA4, 0x02, 0, 0, 0, 0, 1, 0});
    poke(p, 16 + 0, {254, 0x18});
    poke(p, 16 + 96, {0xC3, 0x5A});           // raw TORVA answer
    poke(p, 16 + 216, {0x64, 0x00});          // model code 100
    poke_text(p, 16 + 218, "10 kVA");         // single-phase rating text
    poke(p, 16 + 290, {0xFF, 0xFF});          // runtime: no reading
    // The temperature is in the last two of these four bytes: 00 EB read high byte first is 235
    // tenths of a degree. Read low byte first, like the other words of the packet, it would be
    // 0xEB00.
    poke(p, 16 + 624, {0x01, 0x2D, 0x00, 0xEB});  // sensor 1: 23.5 degrees, high byte first
    // These are the last two of the 676 payload bytes. Unlike the undefined bytes of the other
    // records, they are kept on decoding and sent again, which the comparison with p at the end of
    // this test relies on.
    poke(p, 16 + 674, {0x7E, 0x7F});
    DeviceData d{};
    ASSERT_EQ(decode_devdata(p.data(), p.size(), d), 0);
    EXPECT_EQ(d.comm_status, 254);
    EXPECT_EQ(d.flag_byte, 0x18);
    EXPECT_EQ(d.raw_answer[0], 0xC3);
    EXPECT_EQ(d.model_code, 100);
    EXPECT_EQ(FIELD(d.rating_text1), "10 kVA");
    EXPECT_EQ(d.runtime, 0xFFFF);
    EXPECT_EQ(sensor_temp(d.sensors[0]), 235);
    EXPECT_EQ(d.reserved674[1], 0x7F);

    unsigned char out[DEVDATA_REPLY_LEN];
    // The reply takes Ident and Dev from this request header but not its Size of 22. It carries
    // 676, or A4 02, with RR set to 1.
    UdpHeader rq{GET_DEVDATA, 1, 0, 1, 22, 0, 0};
    ASSERT_EQ(build_devdata_reply(out, sizeof out, rq, d), DEVDATA_REPLY_LEN);
    EXPECT_EQ(Bytes(out, out + DEVDATA_REPLY_LEN), p);
}

TEST(Replies, ErrorRepliesAsTheAgentSendsThem) {
    struct Case {
        std::uint16_t ident, dev, code;
        Bytes want;
    };
    const Case cases[] = {
        {GET_DEVDATA, 0, 1, {0xFA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x01, 0x00}},
        {GET_DEVDATA, 17, 1, {0xFA, 0x00, 0x11, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x01, 0x00}},
        {GET_STATUS, 3, 2, {0xFA, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x02, 0x00}},
        // Unknown type: only its low byte fits the payload.
        {0x0211, 1, 99, {0xFA, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x11, 0x63, 0x00}},
    };
    // The reply type is FA for each case, and the refused type moves into the first payload byte,
    // followed by the code as a word. So type 0x0211 with code 99 ends in 11 63 00.
    for (const auto& c : cases) {
        // The request's password and other fields must not leak into the reply.
        UdpHeader rq{c.ident, c.dev, 3, 9, 22, 0x4321, 0};
        unsigned char out[32];
        ASSERT_EQ(build_error_reply(out, sizeof out, rq, c.code), ERROR_REPLY_LEN);
        EXPECT_EQ(Bytes(out, out + ERROR_REPLY_LEN), c.want) << c.ident << "/" << c.dev;
        ErrorPayload e{};
        ASSERT_EQ(decode_error_payload(out, ERROR_REPLY_LEN, e), 0);
        EXPECT_EQ(e.RequestIdent, c.ident & 0xFF);
        EXPECT_EQ(e.Code, c.code);
    }
    // An error reply is 16 + 3 = 19 bytes long, so this buffer is one byte too small.
    unsigned char small[18];
    EXPECT_EQ(build_error_reply(small, sizeof small, UdpHeader{}, 1), 0u);
}

TEST(Replies, ErrorTexts) {
    // Codes 0 to 8 have texts of their own, and the codes tested from 9 up to 0xFFFF share one
    // fallback. The comparison is exact, so changing the wording of a text means changing this
    // table.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0, "No error"},       {1, "Bad device number"}, {2, "Bad device"},
        {3, "Incompatible"},   {4, "Wrong password"},    {5, "RQ Lock"},
        {6, "Bad block number"}, {7, "Bad IP address"},  {8, "File error"},
        {9, "Unknow error"},   {99, "Unknow error"},     {0xFFFF, "Unknow error"},
    };
    for (auto [code, text] : cases) EXPECT_STREQ(udp_error_text(code), text) << code;
}

// ---------------------------------------------------------------------------
// Short datagrams: every decoder refuses one byte less than its type needs
// ---------------------------------------------------------------------------
TEST(Decoders, ShortDatagramsAreRejectedBeforeAnyRead) {
    // The decoders differ in the type they fill, so each is wrapped in a lambda with one common
    // signature. The lambdas hold references to the records declared below, which must stay in
    // scope for as long as the table is used.
    struct Case {
        const char* name;
        std::size_t need;
        std::function<int(const void*, std::size_t)> decode;
    };
    IdentifRecord ir;
    StatusRecord sr;
    DeviceData dd;
    RqRequest rq;
    RqAnswer ra;
    UpsOffPayload uo;
    UpsCommandPayload uc;
    BrowseRecord br;
    ErrorPayload ep;
    UdpHeader uh;
    // The sizes are written as plain numbers, each the 16-byte header plus the payload, such as
    // 143 = 16 + 127. A constant changed by accident in the header file therefore fails here
    // instead of moving the expectation along with it.
    const Case cases[] = {
        {"header", 16, [&](const void* p, std::size_t n) { return decode_udp_header(p, n, uh); }},
        {"identif", 143, [&](const void* p, std::size_t n) { return decode_identif_record(p, n, ir); }},
        {"status", 95, [&](const void* p, std::size_t n) { return decode_status_record(p, n, sr); }},
        {"devdata", 692, [&](const void* p, std::size_t n) { return decode_devdata(p, n, dd); }},
        {"rq request", 295, [&](const void* p, std::size_t n) { return decode_rq_request(p, n, rq); }},
        {"rq answer", 289, [&](const void* p, std::size_t n) { return decode_rq_answer(p, n, ra); }},
        {"ups off", 20, [&](const void* p, std::size_t n) { return decode_ups_off_payload(p, n, uo); }},
        {"ups command", 20, [&](const void* p, std::size_t n) { return decode_ups_command_payload(p, n, uc); }},
        {"browse", 264, [&](const void* p, std::size_t n) { return decode_browse_record(p, n, br); }},
        {"error", 19, [&](const void* p, std::size_t n) { return decode_error_payload(p, n, ep); }},
    };
    for (const auto& c : cases) {
        // Exactly sized heap buffers, so a read past the length trips the sanitizer.
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                              c.need - 1}) {
            // The header needs just 16 bytes, so the fixed length 16 would be valid for it and
            // must be skipped. The larger types still get that length as a short datagram.
            if (n > c.need - 1) continue;
            // An empty vector may return a null data(), and the refusal could then come from the
            // pointer check. One real byte with a stated length of 0 makes sure the length is what
            // gets tested.
            std::vector<unsigned char> b(n ? n : 1, 0xA5);
            EXPECT_EQ(c.decode(b.data(), n), 1) << c.name << " len " << n;
        }
        // A packet of zeros has no fitting type in its header and still decodes. These functions
        // look at the length and not at Ident, so choosing the right decoder is up to the caller.
        std::vector<unsigned char> exact(c.need, 0);
        EXPECT_EQ(c.decode(exact.data(), exact.size()), 0) << c.name;
        // Bytes beyond the needed length are accepted and do not cause a refusal.
        std::vector<unsigned char> longer(UDP_MAX_DATAGRAM, 0);
        EXPECT_EQ(c.decode(longer.data(), longer.size()), 0) << c.name;
        EXPECT_EQ(c.decode(nullptr, c.need), 1) << c.name;
    }
}

TEST(Decoders, RefusedDecodeLeavesTheOutputAsItWas) {
    Bytes p = packet(UPS_OFF_REQUEST_LEN - 1, {0x0E});
    // 11 and 22 stand for an earlier good value. The length has to be checked before the first
    // field is assigned, or a caller that keeps its last record would end up with a mixed one.
    UpsOffPayload uo{11, 22};
    EXPECT_EQ(decode_ups_off_payload(p.data(), p.size(), uo), 1);
    EXPECT_EQ(uo.Delay, 11);
    EXPECT_EQ(uo.Restart, 22);
    DeviceData d{};
    d.comm_status = 42;
    Bytes q = packet(DEVDATA_REPLY_LEN - 1, {0x04});
    EXPECT_EQ(decode_devdata(q.data(), q.size(), d), 1);
    EXPECT_EQ(d.comm_status, 42);
}

TEST(Encoders, RefuseABufferOneByteShort) {
    // The buffer is larger than any size tested, and the capacity is just the number passed in. A
    // missing check therefore shows up as a wrong return value, not as damaged memory.
    unsigned char buf[300];
    const std::pair<std::size_t, std::function<std::size_t(std::size_t)>> cases[] = {
        {127, [&](std::size_t c) { return encode_identif_record(IdentifRecord{}, buf, c); }},
        {79, [&](std::size_t c) { return encode_status_record(StatusRecord{}, buf, c); }},
        {279, [&](std::size_t c) { return encode_rq_request(RqRequest{}, buf, c); }},
        {273, [&](std::size_t c) { return encode_rq_answer(RqAnswer{}, buf, c); }},
        {4, [&](std::size_t c) { return encode_ups_off_payload(UpsOffPayload{}, buf, c); }},
        {4, [&](std::size_t c) { return encode_ups_command_payload(UpsCommandPayload{}, buf, c); }},
        {248, [&](std::size_t c) { return encode_browse_record(BrowseRecord{}, buf, c); }},
        {3, [&](std::size_t c) { return encode_error_payload(ErrorPayload{}, buf, c); }},
    };
    for (const auto& [size, enc] : cases) {
        EXPECT_EQ(enc(size - 1), 0u) << size;
        EXPECT_EQ(enc(size), size);
    }
}

// ---------------------------------------------------------------------------
// Round trips through whole packets
// ---------------------------------------------------------------------------
TEST(RoundTrip, EveryPayloadThroughAPacket) {
    unsigned char pl[300], pk[400];
    // One request header serves for all the replies below. Its Ident is set anew before each
    // build, and Dev stays 9.
    UdpHeader rq{0, 9, 0, 1, 0, 0, 0};

    // The records start from {} because they are compared as whole objects with memcmp, which
    // includes the unused tails of the text fields.
    IdentifRecord ir{};
    set(ir.Name, "NAME-OF-TWENTY-CHARS");
    set(ir.Host, "ups.example");
    // Several values here have their top bit set, such as 0xBEEF, 0xFE and 0x8001, so that a sign
    // extension on the way would change them.
    ir.RemoteDevice = 0xBEEF;
    ir.Address = 0xFE;
    set(ir.ConnText, "conn");
    ir.Family = 30;
    ir.LinkKind = 5;
    ir.Reserved = 0x0102;
    for (int i = 0; i < 14; ++i) ir.DevDataReserved[i] = static_cast<std::uint8_t>(i + 100);
    ir.SystemTimeToShutdown = 0x8001;
    set(ir.Model, "m");
    rq.Ident = GET_IDENTIF;
    // Arguments are evaluated before the call, so the encoder has filled pl by the time
    // build_reply reads it, and its return value serves as the payload length.
    std::size_t n = build_reply(pk, sizeof pk, rq, pl, encode_identif_record(ir, pl, sizeof pl));
    ASSERT_EQ(n, IDENTIF_REPLY_LEN);
    IdentifRecord ir2{};
    ASSERT_EQ(decode_identif_record(pk, n, ir2), 0);
    EXPECT_EQ(std::memcmp(&ir, &ir2, sizeof ir), 0);

    StatusRecord sr{};
    sr.DataValid = 1;
    sr.FlagByte = 0x81;
    set(sr.StatusMessage, "x");
    sr.CommStatus = 251;
    set(sr.CommText, "y");
    sr.SystemTimeToShutdown = 0x1234;
    rq.Ident = GET_STATUS;
    n = build_reply(pk, sizeof pk, rq, pl, encode_status_record(sr, pl, sizeof pl));
    ASSERT_EQ(n, STATUS_REPLY_LEN);
    StatusRecord sr2{};
    ASSERT_EQ(decode_status_record(pk, n, sr2), 0);
    EXPECT_EQ(std::memcmp(&sr, &sr2, sizeof sr), 0);

    RqAnswer ra{};
    // The values run downwards from 255 and wrap after 0, so that index 256 holds 255 again.
    for (int i = 0; i < 270; ++i) ra.Answer[i] = static_cast<std::uint8_t>(255 - i);
    ra.AnswerLength = 270;
    ra.Status = 0;
    rq.Ident = SET_RQ;
    // This builder takes the record itself and does the encoding, so the separate payload buffer
    // is not needed.
    n = build_rq_answer_reply(pk, sizeof pk, rq, ra);
    ASSERT_EQ(n, RQ_REPLY_LEN);
    RqAnswer ra2{};
    ASSERT_EQ(decode_rq_answer(pk, n, ra2), 0);
    EXPECT_EQ(std::memcmp(&ra, &ra2, sizeof ra), 0);

    // The command has to be below 256 to come back unchanged, since its high byte is cleared when
    // sending. The value has no such limit.
    UpsCommandPayload uc{11, 0xFFFE};
    n = build_request(pk, sizeof pk, SET_UPSCOMMAND, 1, 7, pl, encode_ups_command_payload(uc, pl, 4));
    ASSERT_EQ(n, UPS_COMMAND_REQUEST_LEN);
    UpsCommandPayload uc2{};
    ASSERT_EQ(decode_ups_command_payload(pk, n, uc2), 0);
    EXPECT_EQ(uc2.Command, 11);
    EXPECT_EQ(uc2.Value, 0xFFFE);

    UdpHeader h;
    ASSERT_EQ(decode_udp_header(pk, n, h), 0);
    EXPECT_EQ(h.Size, 20u);  // a request's Size is the whole packet
    EXPECT_EQ(h.Password, 7);
    EXPECT_EQ(h.RR, 0);
}

// ---------------------------------------------------------------------------
// Replies built from a unit's DeviceRecord
// ---------------------------------------------------------------------------
class FromDevice : public ::testing::Test {
protected:
    // GoogleTest creates a new fixture object for each test, so a test may change rec without
    // affecting the next one.
    DeviceRecord rec{};
    void SetUp() override {
        set(rec.name, "UPS-ROOM-A-TWENTY-CH");  // exactly 20: sent without NUL
        set(rec.host, "10.1.2.3");
        rec.remote_device = 0x0203;
        rec.address = 4;
        set(rec.link_text, "/dev/ttyS0");
        rec.family = 14;
        rec.link_kind = 0;
        set(rec.serial, "S1");
        set(rec.model_text, "TRV 10");
        rec.data_valid = 1;
        rec.comm_code = 253;
        set(rec.comm_code_text, "! NAK !");
        set(rec.link_message, "link message, not sent");
        rec.password = 0x5555;  // never goes into a payload
        rec.dd.flag_byte = 0x0A;
        set(rec.dd.status_msg, "On battery 12 min");
        // These 14 bytes belong to the device data but also travel in the identification reply, at
        // payload offset 77.
        for (int i = 0; i < 14; ++i) rec.dd.reserved202[i] = static_cast<std::uint8_t>(0xC0 + i);
    }
};

TEST_F(FromDevice, IdentifReply) {
    unsigned char out[IDENTIF_REPLY_LEN];
    UdpHeader rq{GET_IDENTIF, 2, 0, 1, 22, 0x1111, 0};
    // The time to shutdown is an argument and does not come from the record. Neither the request's
    // password 0x1111 nor the record's 0x5555 may appear, so the password bytes are expected as
    // zero.
    ASSERT_EQ(build_identif_reply(out, sizeof out, rq, rec, 300), IDENTIF_REPLY_LEN);
    Bytes want = packet(IDENTIF_REPLY_LEN, {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00,
                                            0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00});
    poke_text(want, 16 + 0, "UPS-ROOM-A-TWENTY-CH");
    poke_text(want, 16 + 20, "10.1.2.3");
    // The remote device 0x0203 goes out low byte first as 03 02, and the address 4 follows.
    poke(want, 16 + 40, {0x03, 0x02, 0x04});
    poke_text(want, 16 + 43, "/dev/ttyS0");
    poke(want, 16 + 73, {14, 0, 0, 0});
    for (int i = 0; i < 14; ++i) want[16 + 77 + i] = static_cast<unsigned char>(0xC0 + i);
    poke(want, 16 + 91, {0x2C, 0x01});
    poke_text(want, 16 + 107, "TRV 10");
    EXPECT_EQ(Bytes(out, out + IDENTIF_REPLY_LEN), want);
    EXPECT_EQ(build_identif_reply(out, IDENTIF_REPLY_LEN - 1, rq, rec, 300), 0u);
}

TEST_F(FromDevice, StatusReply) {
    unsigned char out[STATUS_REPLY_LEN];
    UdpHeader rq{GET_STATUS, 16, 0, 1, 22, 0, 0};
    ASSERT_EQ(build_status_reply(out, sizeof out, rq, rec, UDP_NO_TIME), STATUS_REPLY_LEN);
    Bytes want = packet(STATUS_REPLY_LEN, {0x03, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                                           0x4F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00});
    // The reply is gathered from two places: the validity byte and the communication code come
    // from the record, while the flag byte and the status message come from its dd part.
    poke(want, 16 + 0, {1, 0x0A});
    poke_text(want, 16 + 2, "On battery 12 min");
    poke(want, 16 + 32, {253});
    poke_text(want, 16 + 33, "! NAK !");
    poke(want, 16 + 63, {0xFF, 0xFF});
    EXPECT_EQ(Bytes(out, out + STATUS_REPLY_LEN), want);
}

TEST_F(FromDevice, DevDataReplyCarriesTheRecordsFirst676Bytes) {
    rec.dd.raw_answer[0] = 0xE1;
    set(rec.dd.rating_text3, "20 kVA");
    std::vector<unsigned char> out(DEVDATA_REPLY_LEN);
    UdpHeader rq{GET_DEVDATA, 1, 0, 1, 22, 0, 0};
    ASSERT_EQ(build_devdata_reply(out.data(), out.size(), rq, rec), DEVDATA_REPLY_LEN);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16),
              (Bytes{0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0xA4, 0x02, 0x00, 0x00,
                     0x00, 0x00, 0x01, 0x00}));
    // This compares with the start of the whole DeviceRecord, so dd has to remain its first member
    // and its layout has to stay equal to the wire layout.
    EXPECT_EQ(std::memcmp(out.data() + 16, &rec, DEVICE_DATA_SIZE), 0);
    EXPECT_EQ(out[16 + 96], 0xE1);
    // Building a string from a bare pointer needs a NUL. There is one here because the text is
    // shorter than its field and the record began as zeros.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[16 + 232])), "20 kVA");
    EXPECT_EQ(build_devdata_reply(out.data(), DEVDATA_REPLY_LEN - 1, rq, rec), 0u);
}

TEST_F(FromDevice, BrowseReplyCutsLongAgentTexts) {
    const std::string version(40, 'V');   // field holds 32
    const std::string platform(90, 'P');  // field holds 72
    unsigned char out[BROWSE_REPLY_LEN + 8];
    // The 8 spare bytes behind the packet are filled with CC and serve as a guard. The builder is
    // told the full size, so it must stop at the packet length by itself.
    std::memset(out, 0xCC, sizeof out);
    UdpHeader rq{GET_BROWSEDATA, UDP_DEV_NONE, 0, 1, 16, 0x2222, 0};
    ASSERT_EQ(build_browse_reply(out, sizeof out, rq, rec, 4, version.c_str(), platform.c_str(),
                                 "192.168.0.9", 0x0102),
              BROWSE_REPLY_LEN);
    Bytes want = packet(BROWSE_REPLY_LEN, {0x10, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00,
                                           0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00});
    poke_text(want, 16 + 0, std::string(32, 'V').c_str());
    // Of the 90 characters 72 are sent. They end right where the address begins at 104, without a
    // NUL between the two.
    poke_text(want, 16 + 32, std::string(72, 'P').c_str());
    poke_text(want, 16 + 104, "192.168.0.9");
    poke_text(want, 16 + 124, "UPS-ROOM-A-TWENTY-CH");
    poke(want, 16 + 144, {14, 0});
    poke_text(want, 16 + 146, "S1");
    poke(want, 16 + 162, {0x05, 0x00});  // slot 4 -> device 5
    poke_text(want, 16 + 164, "TRV 10");
    poke_text(want, 16 + 184, "! NAK !");
    poke_text(want, 16 + 214, "On battery 12 min");
    poke(want, 16 + 244, {0x02, 0x01, 0x00, 0x00});
    EXPECT_EQ(Bytes(out, out + BROWSE_REPLY_LEN), want);
    EXPECT_EQ(out[BROWSE_REPLY_LEN], 0xCC);  // nothing written past the packet

    // No address (host name did not resolve): the field is empty.
    ASSERT_EQ(build_browse_reply(out, sizeof out, rq, rec, 0, "v", "p", nullptr, 0), BROWSE_REPLY_LEN);
    // The buffer still held the first reply, with the '1' of its address at this offset. A zero
    // now proves that the field was cleared and not just skipped.
    EXPECT_EQ(out[16 + 104], 0);
    // Devices are numbered from 1 on the wire while slots start at 0, so slot 0 is sent as device
    // 1.
    EXPECT_EQ(out[16 + 162], 1);
}

TEST_F(FromDevice, RqAnswerFromSerialMailbox) {
    SerialRequestBlock mb{};
    // The XOR gives neighbouring bytes different values, so an answer copied with a shift is
    // noticed.
    for (int i = 0; i < 270; ++i) mb.answer[i] = static_cast<unsigned char>(i ^ 0x5A);
    mb.answer_len = 9;
    mb.status = 3;
    mb.request[0] = 0xE0;  // request part is not sent back
    unsigned char out[RQ_REPLY_LEN];
    UdpHeader rq{SET_RQ, UDP_DEV_NONE, 0, 1, 295, 0, 0};
    ASSERT_EQ(build_rq_answer_reply(out, sizeof out, rq, rq_answer_from_mailbox(mb)), RQ_REPLY_LEN);
    EXPECT_EQ(Bytes(out, out + 16), (Bytes{0x05, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x11,
                                           0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(std::memcmp(out + 16, mb.answer, 270), 0);
    // The 9 in the length word does not shorten the packet. All 270 answer bytes are sent, and the
    // length and status follow at their fixed places.
    EXPECT_EQ(Bytes(out + 16 + 270, out + RQ_REPLY_LEN), (Bytes{0x09, 0x00, 0x03}));

    mb.answer_len = 600;  // a corrupt mailbox length never leaves capped
    build_rq_answer_reply(out, sizeof out, rq, rq_answer_from_mailbox(mb));
    // The two numbers 270 mean different things: the first is the offset of the length word behind
    // the answer array, the second the greatest length it may hold.
    EXPECT_EQ(bytes::le16(out, 16 + 270), 270);
}

// ---------------------------------------------------------------------------
// Password word
// ---------------------------------------------------------------------------
TEST(Password, WhoAcceptsWhichWord) {
    // The three character codes 97, 98 and 99 add up to 294, which is 0x0126 and appears as 26 01
    // in the packets above.
    EXPECT_EQ(CalculatePassword("abc"), 294);
    struct Case {
        std::uint16_t mine, theirs;
        bool agent_serves, client_takes;
    };
    const Case cases[] = {
        {0, 0, true, true},       // nobody protected
        {0, 294, true, false},    // agent unprotected serves anyone; a client with no word refuses a worded reply
        {294, 294, true, true},   // matching words
        {294, 0, false, true},    // agent refuses a request without word; client takes a reply without word
        {294, 295, false, false}, // wrong word both ways
    };
    for (const auto& c : cases) {
        // Mind the argument order. The agent check takes its own word first and the received one
        // second, while the client check below takes the received word first. Both are plain
        // 16-bit numbers, so the compiler would not notice a swap, but the rows with a single zero
        // would fail.
        EXPECT_EQ(agent_password_accepts(c.mine, c.theirs), c.agent_serves) << c.mine << "/" << c.theirs;
        EXPECT_EQ(client_accepts_reply_password(c.theirs, c.mine), c.client_takes)
            << c.mine << "/" << c.theirs;
    }
}

TEST(Password, ReplyWordByPacketType) {
    for (std::uint16_t t : {GET_IDENTIF, GET_STATUS, GET_DEVDATA, SET_RQ})
        EXPECT_EQ(agent_reply_password(294, t), 294) << t;
    // Error and browse replies carry no word even when one is set. A client that has a word still
    // takes them, as the row {294, 0} in the test above shows.
    EXPECT_EQ(agent_reply_password(294, UDP_ERROR_REPLY), 0);
    EXPECT_EQ(agent_reply_password(294, GET_BROWSEDATA), 0);
    EXPECT_EQ(agent_reply_password(0, GET_DEVDATA), 0);

    unsigned char out[STATUS_REPLY_LEN];
    DeviceRecord rec{};
    // The request carries the word 294, and the builder must not copy it into the reply.
    std::size_t n = build_status_reply(out, sizeof out, UdpHeader{GET_STATUS, 1, 0, 1, 0, 294, 0}, rec, 0);
    EXPECT_EQ(bytes::le16(out, 12), 0);  // builders leave it 0; the UDP path fills it in
    // The word is patched into bytes 12 and 13 of the finished packet, so this has to come after
    // the build, which leaves them zero.
    ASSERT_EQ(set_packet_password(out, n, agent_reply_password(294, GET_STATUS)), 0);
    EXPECT_EQ(out[12], 0x26);
    EXPECT_EQ(out[13], 0x01);
    // The stated length is shorter than a header, so nothing may be written. Had the word 1 been
    // stored, byte 12 would now be 01 instead of 26.
    EXPECT_EQ(set_packet_password(out, 15, 1), 1);
    EXPECT_EQ(out[12], 0x26);
}

// ---------------------------------------------------------------------------
// Dotted address text
// ---------------------------------------------------------------------------
std::uint32_t addr(unsigned a, unsigned b, unsigned c, unsigned d) {
    const unsigned char o[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    std::uint32_t v;
    std::memcpy(&v, o, 4);  // network order: the first octet first in memory
    return v;
}

TEST(InetNtoa, DottedTextOfNetworkOrderAddress) {
    EXPECT_STREQ(inet_ntoa_custom(addr(192, 168, 1, 254)), "192.168.1.254");
    // This is the longest possible text, 15 characters plus the NUL.
    EXPECT_STREQ(inet_ntoa_custom(addr(255, 255, 255, 255)), "255.255.255.255");
    EXPECT_STREQ(inet_ntoa_custom(addr(0, 0, 0, 0)), "0.0.0.0");
    EXPECT_STREQ(inet_ntoa_custom(addr(127, 0, 0, 1)), "127.0.0.1");
}

TEST(InetNtoa, NextCallOverwritesOnlyThisThreadsBuffer) {
    const char* a = inet_ntoa_custom(addr(10, 0, 0, 1));
    const char* b = inet_ntoa_custom(addr(10, 0, 0, 2));
    // Both calls return the same buffer, so the first text is gone after the second call. A caller
    // that needs two addresses at once must copy the first or pass its own buffer.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "10.0.0.2");
    std::string other;
    // The text is copied into a std::string inside the thread, because the buffer belongs to that
    // thread and must not be read after it has ended.
    std::thread t([&] { other = inet_ntoa_custom(addr(172, 16, 0, 3)); });
    t.join();
    EXPECT_EQ(other, "172.16.0.3");
    EXPECT_STREQ(a, "10.0.0.2");

    char small[8];
    // With a buffer of its own the text is cut to fit: 8 bytes hold 7 characters and the NUL. The
    // cut goes by characters, and here it just happens to fall between two octets.
    EXPECT_STREQ(inet_ntoa_custom(addr(192, 168, 100, 200), small, sizeof small), "192.168");
}

}  // namespace
