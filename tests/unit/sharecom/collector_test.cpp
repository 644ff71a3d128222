// The byte collector fed real byte streams over a pseudo-terminal: the bytes go through
// the line layer (s_read) exactly as the serial reader hands them over, one at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "serial_pty.h"
#include "serial_test_env.h"
#include "sharecom/answer_sink.h"
#include "sharecom/frames.h"
#include "sharecom/serial_line.h"

using serial_test::Bytes;

namespace {

using serial_test::cat;

struct Decoded {
    int unit;
    int length;
    Bytes frame;  // the answer and the three bytes after it
};
std::vector<Decoded> decoded;

void record(int unit, const std::uint8_t* frame, int length) {
    decoded.push_back({unit, length, Bytes(frame, frame + length + 3)});
}

Bytes torva_status(std::uint8_t first, std::uint8_t seed = 1) {
    Bytes f(TORVA_STATUS_LEN, 0);
    f[0] = first;
    f[1] = 0x67;
    for (int i = 2; i < 101; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((i * 7 + seed) & 0x7F);
    unsigned s = 0;
    for (int i = 0; i < 100; ++i) s += f[static_cast<std::size_t>(i)];
    bytes::put_le16(f.data(), 101, static_cast<std::uint16_t>(s));
    return f;
}

Bytes torva_ext() {
    Bytes f(TORVA_EXT_LEN, 0);
    f[0] = 0xB0;
    f[1] = 0xA4;
    for (int i = 2; i < 162; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i & 0x3F);
    unsigned s = 0;
    for (int i = 0; i < 162; ++i) s += f[static_cast<std::size_t>(i)];
    bytes::put_le16(f.data(), 162, static_cast<std::uint16_t>(s));
    return f;
}

// A QUELM answer: STX, 0x21 + address, status byte, command, data length, data, check, ETX.
Bytes quelm(std::uint8_t address, std::uint8_t status, const char* cmd, const char* data, bool crc) {
    const std::size_t L = std::strlen(data);
    Bytes f = {STX, static_cast<std::uint8_t>(0x21 + address), status, static_cast<std::uint8_t>(cmd[0]),
               static_cast<std::uint8_t>(cmd[1]), 0, 0};
    put_nibbles(f.data() + 5, static_cast<unsigned>(L), 2);
    f.insert(f.end(), data, data + L);
    unsigned check = 0;
    if (crc) check = quelm_crc16(f.data() + 1, static_cast<int>(f.size() - 1));
    else for (std::size_t i = 1; i < f.size(); ++i) check += f[i];
    f.resize(f.size() + 4);
    put_nibbles(f.data() + f.size() - 4, check & 0xFFFF, 4);
    f.push_back(ETX);
    return f;
}

class Collector : public ::testing::Test {
protected:
    serial_test::Pty pty;
    serial_test::PrivateBlock block;
    TorvaAnswerHandler saved = nullptr;

    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        frames_reset();
        decoded.clear();
        saved = set_torva_answer_handler(&record);
        serial_test::configure_line(pty.slave, 2400);
        serial_dev = 1;
        ASSERT_EQ(open_serial_port(), 0);
        block.header.serial_rq.polled_slot = 16;
    }
    void TearDown() override {
        close_serial_port();
        set_torva_answer_handler(saved);
        frames_reset();
        serial_dev = 0;
    }

    // What the engine does around a send: current unit, family and address, then the frame.
    void request(int unit, const Bytes& frame) {
        const DeviceRecord& r = block.recs[unit];
        block.header.serial_rq.polled_slot = static_cast<std::uint16_t>(unit);
        actual_type = r.family;
        actual_address = r.address;
        await_answer();
        posli_paket(r.family, frame.data(), static_cast<int>(frame.size()));
        EXPECT_EQ(pty.read_sent(frame.size()), frame);
    }

    // Writes the stream in chunks of `chunk` bytes; after each chunk the reader side takes
    // every byte from the line and hands it to the collector.
    void feed(const Bytes& stream, std::size_t chunk = 4096) {
        ASSERT_EQ(serial_test::feed_collector(pty, stream, chunk), stream.size()) << "bytes never arrived";
    }
};

}  // namespace

TEST_F(Collector, TorvaAnswersReachTheirUnitByPollVariant) {
    struct Case {
        std::uint8_t variant, address;
        Bytes poll, answer;
    } cases[] = {
        {0, 3, {0xC3}, torva_status(0xC3)},
        {1, 3, {0xF3}, torva_status(0xF3)},
        {1, 0, {0xF0}, torva_status(0xF0)},
        {1, 15, {0xFF}, torva_status(0xFF)},  // above 0xF0: decoded, not only matched
        {2, 3, {0xB0, 0x67, 0x01, 0x00, 0x18}, torva_ext()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "variant " << int(c.variant) << " address " << int(c.address));
        decoded.clear();
        DeviceRecord& r = block.unit(2, FRAME_TORVA, c.address, c.variant);
        r.data_valid = 0;
        request(2, c.poll);
        feed(c.answer);
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0].unit, 2);
        EXPECT_EQ(decoded[0].length, static_cast<int>(c.answer.size()));
        EXPECT_EQ(Bytes(decoded[0].frame.begin(), decoded[0].frame.begin() + static_cast<long>(c.answer.size())),
                  c.answer);
        EXPECT_EQ(decoded[0].frame[c.answer.size()], 0);  // zeros after the answer
        EXPECT_EQ(r.data_valid, 1);
        EXPECT_EQ(r.decoder_busy, 0);
        EXPECT_EQ(cakaj_data.load(), 0);
        EXPECT_EQ(port_lock.load(), 0);
        EXPECT_EQ(bolo_badcrc.load(), 0);
    }
}

TEST_F(Collector, ExtendedAnswerGoesOnlyToThePolledUnit) {
    DeviceRecord& a = block.unit(1, FRAME_TORVA, 3, 2);
    DeviceRecord& b = block.unit(4, FRAME_TORVA, 5, 2);
    DeviceRecord& c = block.unit(6, FRAME_TORVA, 5, 0);  // same address, other variant
    request(4, {0xB0, 0x67, 0x01, 0x00, 0x18});
    feed(torva_ext());
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].unit, 4);
    EXPECT_EQ(b.data_valid, 1);
    EXPECT_EQ(a.data_valid, 0);
    EXPECT_EQ(c.data_valid, 0);

    // A status answer is no answer to the extended poll.
    decoded.clear();
    request(4, {0xB0, 0x67, 0x01, 0x00, 0x18});
    feed(torva_status(0xC5));
    EXPECT_EQ(decoded.size(), 1u);  // unit 6 (variant 0, address 5) takes its own frame
    EXPECT_EQ(decoded.empty() ? -1 : decoded[0].unit, 6);
}

TEST_F(Collector, SplitFramesAndLeadingNoise) {
    block.unit(0, FRAME_TORVA, 3, 0);
    std::mt19937 rng(7);
    Bytes noise;
    for (int i = 0; i < 300; ++i) noise.push_back(static_cast<std::uint8_t>(rng() % 0x60));  // no start pattern
    const Bytes frame = torva_status(0xC3, 9);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, std::size_t{4096}}) {
        SCOPED_TRACE(chunk);
        decoded.clear();
        request(0, {0xC3});
        feed(cat(noise, frame), chunk);
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(Bytes(decoded[0].frame.begin(), decoded[0].frame.begin() + TORVA_STATUS_LEN), frame);
        EXPECT_EQ(cakaj_data.load(), 0);
    }

    // QUELM: noise (no STX) before the frame.
    block.unit(1, FRAME_QUELM, 1);
    last_serial_packet = QP_RS;
    request(1, {STX, 0x20, 0x22, 'R', 'S', '0', '0', '0', '0', '0', '0', ETX});
    const Bytes q = quelm(1, 0x06, "RS", "0123456789:;<=>?", false);
    feed(cat(Bytes{'x', 0x20, 0x7F, 0x03, 0x21}, q), 3);
    EXPECT_EQ(cakaj_data.load(), 0);
    EXPECT_EQ(block.recs[1].data_valid, 1);
    EXPECT_EQ(buf_ptr.load(), static_cast<int>(q.size()));
    EXPECT_EQ(Bytes(buffer, buffer + q.size()), q);
}

TEST_F(Collector, BadCheckIsHeldUndecodedAndLaterBytesAreLost) {
    DeviceRecord& r = block.unit(0, FRAME_TORVA, 3, 0);
    Bytes bad = torva_status(0xC3);
    bad[50] ^= 0x01;
    request(0, {0xC3});
    feed(bad);
    EXPECT_TRUE(decoded.empty());
    EXPECT_EQ(bolo_badcrc.load(), 1);
    EXPECT_EQ(port_lock.load(), 1);  // held until the engine has counted it
    EXPECT_EQ(cakaj_data.load(), 0);
    EXPECT_EQ(r.data_valid, 0);

    // While the frame is held, arriving bytes are dropped and the frame stays intact.
    feed(torva_status(0xC3, 2));
    EXPECT_TRUE(decoded.empty());
    EXPECT_EQ(Bytes(buffer, buffer + TORVA_STATUS_LEN), bad);

    // The engine counts it and releases; the next send starts clean.
    port_lock = 0;
    request(0, {0xC3});
    EXPECT_EQ(bolo_badcrc.load(), 0);
    feed(torva_status(0xC3, 3));
    EXPECT_EQ(decoded.size(), 1u);
    EXPECT_EQ(bolo_badcrc.load(), 0);
}

TEST_F(Collector, QuelmNakShortFramesAndCheckModes) {
    DeviceRecord& r = block.unit(5, FRAME_QUELM, 2);
    const Bytes rq = {STX, 0x20, 0x23, 'R', 'S', '0', '0', '0', '0', '0', '0', ETX};
    struct Case {
        const char* what;
        std::uint8_t mode, packet;
        Bytes answer;
        int nak, bad, valid;
    } cases[] = {
        {"good, sum", 0, QP_RS, quelm(2, 0x06, "RS", "0000", false), 0, 0, 1},
        {"good, crc", 1, QP_RS, quelm(2, 0x06, "RS", "0000", true), 0, 0, 1},
        {"crc answer in sum mode", 0, QP_RS, quelm(2, 0x06, "RS", "0000", true), 0, 1, 0},
        {"GI is summed in crc mode", 1, QP_GI, quelm(2, 0x06, "GI", "12", false), 0, 0, 1},
        {"GI with crc is bad", 1, QP_GI, quelm(2, 0x06, "GI", "12", true), 0, 1, 0},
        {"NAK with a good check", 0, QP_RS, quelm(2, NAK, "RS", "", false), 1, 0, 1},
        {"NAK with a bad check", 1, QP_RS, quelm(2, NAK, "RS", "", false), 0, 1, 0},
        {"shorter than the minimum", 0, QP_RS, Bytes{STX, 0x23, NAK, ETX}, 0, 1, 0},
        {"eleven bytes", 0, QP_RS, Bytes{STX, 0x23, 0x06, 'R', 'S', '0', '0', '0', '0', '0', ETX}, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.data_valid = 0;
        port_lock = 0;
        quelm_error_control = c.mode;
        last_serial_packet = c.packet;
        request(5, rq);
        feed(c.answer);
        EXPECT_EQ(zapisuj.load(), 0);
        EXPECT_EQ(cakaj_data.load(), 0);
        EXPECT_EQ(bolo_nak.load(), c.nak);
        EXPECT_EQ(bolo_badcrc.load(), c.bad);
        EXPECT_EQ(r.data_valid, c.valid);
        EXPECT_EQ(port_lock.load(), c.bad);  // a bad frame stays held for the engine
        EXPECT_EQ(buf_ptr.load(), static_cast<int>(c.answer.size()));
    }
    EXPECT_TRUE(decoded.empty());  // QUELM answers are decoded by the engine
}

TEST_F(Collector, QuelmAnswerStaysIntactUntilTheNextSend) {
    block.unit(5, FRAME_QUELM_TS, 2);
    last_serial_packet = QP_RE;
    request(5, {STX, 0x20, 0x23, 'R', 'E', '0', '0', '0', '0', '0', '0', ETX});
    const Bytes a = quelm(2, 0x06, "RE", "123456789012345678901234", false);
    feed(a);
    ASSERT_EQ(cakaj_data.load(), 0);
    feed(quelm(2, 0x06, "RE", "999999999999999999999999", false));
    EXPECT_EQ(Bytes(buffer, buffer + a.size()), a);
    EXPECT_EQ(buf_ptr.load(), static_cast<int>(a.size()));
}

TEST_F(Collector, OverlongFrameIsDroppedAndTheCollectorResynchronises) {
    DeviceRecord& r = block.unit(0, FRAME_QUELM, 1);
    last_serial_packet = QP_RC;
    request(0, {STX, 0x20, 0x22, 'R', 'C', '0', '0', '0', '0', '0', '0', ETX});
    Bytes junk = {STX, 0x22};
    junk.insert(junk.end(), COLLECT_BUF_SIZE + 300, '5');
    feed(junk, 512);
    EXPECT_NE(cakaj_data.load(), 0);  // no answer yet
    EXPECT_EQ(r.data_valid, 0);
    EXPECT_LT(buf_ptr.load(), COLLECT_BUF_SIZE);
    const Bytes good = quelm(1, 0x06, "RC", "00112233", false);
    feed(good);
    EXPECT_EQ(cakaj_data.load(), 0);
    EXPECT_EQ(r.data_valid, 1);
    EXPECT_EQ(Bytes(buffer, buffer + good.size()), good);
}

TEST_F(Collector, BytesBeforeTheFirstRequestOrWithoutAUnitAreIgnored) {
    block.unit(0, FRAME_TORVA, 3, 0);
    block.header.serial_rq.polled_slot = 0;  // a unit, but nothing sent yet
    feed(torva_status(0xC3));
    EXPECT_TRUE(decoded.empty());
    EXPECT_EQ(buf_ptr.load(), 0);
    EXPECT_EQ(zapisuj.load(), 0);
    for (std::uint8_t b : LAST_DATA) EXPECT_EQ(b, 0);

    request(0, {0xC3});
    block.header.serial_rq.polled_slot = 16;  // no current unit
    feed(torva_status(0xC3));
    EXPECT_TRUE(decoded.empty());
    EXPECT_NE(cakaj_data.load(), 0);
    block.header.serial_rq.polled_slot = 0xFFFF;
    feed(torva_status(0xC3));
    EXPECT_TRUE(decoded.empty());
}

TEST_F(Collector, AnswerOfNoConfiguredUnitLeavesThePolledUnitWaiting) {
    DeviceRecord& t = block.unit(0, FRAME_TORVA, 3, 0);
    request(0, {0xC3});
    feed(torva_status(0xC5));  // address 5: nobody's
    EXPECT_TRUE(decoded.empty());
    EXPECT_NE(cakaj_data.load(), 0);
    EXPECT_EQ(port_lock.load(), 0);
    EXPECT_EQ(t.data_valid, 0);
    feed(torva_status(0xC3));  // the polled unit's answer still gets through
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(cakaj_data.load(), 0);

    // A unit of another family at that address does not match either.
    block.unit(1, FRAME_QUELM, 1);
    DeviceRecord& q = block.unit(2, FRAME_QUELM, 2);
    last_serial_packet = QP_RS;
    request(2, {STX, 0x20, 0x23, 'R', 'S', '0', '0', '0', '0', '0', '0', ETX});
    block.recs[1].family = FRAME_QUELM_TS;
    feed(quelm(1, NAK, "RS", "", false));  // a refusal from address 1, not ours
    EXPECT_NE(cakaj_data.load(), 0);
    EXPECT_EQ(bolo_nak.load(), 0);
    EXPECT_EQ(block.recs[1].data_valid, 0);
    const Bytes mine = quelm(2, 0x06, "RS", "0000", false);
    feed(mine);
    EXPECT_EQ(cakaj_data.load(), 0);
    EXPECT_EQ(q.data_valid, 1);
    EXPECT_EQ(Bytes(buffer, buffer + mine.size()), mine);
}

TEST_F(Collector, TorvaLengthIsTakenAtTheStartOnly) {
    block.unit(0, FRAME_TORVA, 3, 0);
    Bytes f = torva_status(0xC3);
    // Start pairs inside the frame must not change where it ends.
    f[40] = 0xB0;
    f[41] = 0xA4;
    f[60] = 0xC1;
    f[61] = 0x67;
    unsigned s = 0;
    for (int i = 0; i < 100; ++i) s += f[static_cast<std::size_t>(i)];
    bytes::put_le16(f.data(), 101, static_cast<std::uint16_t>(s));
    request(0, {0xC3});
    feed(f);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].length, TORVA_STATUS_LEN);

    Bytes e = torva_ext();
    e[10] = 0xC4;
    e[11] = 0x67;
    s = 0;
    for (int i = 0; i < 162; ++i) s += e[static_cast<std::size_t>(i)];
    bytes::put_le16(e.data(), 162, static_cast<std::uint16_t>(s));
    block.unit(0, FRAME_TORVA, 3, 2);
    decoded.clear();
    request(0, {0xB0, 0x67, 0x01, 0x00, 0x18});
    feed(e);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].length, TORVA_EXT_LEN);
}

TEST_F(Collector, RawAnswersAreHeldUncheckedAndUndecoded) {
    DeviceRecord& r = block.unit(0, FRAME_TORVA, 3, 0);
    block.unit(1, FRAME_QUELM, 1);

    // A TORVA command answered by one byte: the frame is the byte before it and that byte.
    raw_request_begin(FRAME_TORVA, 0x55);
    request(0, {0x55, 0x01});
    feed({0x41});
    EXPECT_EQ(cakaj_data.load(), 0);
    EXPECT_EQ(port_lock.load(), 1);
    EXPECT_EQ(buf_ptr.load(), 2);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 0x41);

    // 0xCC and 0xE0 requests get a 103-byte answer; its sum is not tested.
    port_lock = 0;
    raw_request_begin(FRAME_TORVA, 0xCC);
    request(0, {0xCC});
    Bytes a = torva_status(0xC3);
    a[101] ^= 0xFF;
    feed(a);
    EXPECT_EQ(cakaj_data.load(), 0);
    EXPECT_EQ(port_lock.load(), 1);
    EXPECT_EQ(bolo_badcrc.load(), 0);
    EXPECT_EQ(buf_ptr.load(), TORVA_STATUS_LEN);

    // QUELM family: the STX..ETX frame, whatever its check.
    port_lock = 0;
    raw_request_begin(FRAME_QUELM, STX);
    request(1, {STX, 0x20, 0x22, 'X', 'Y', '0', '0', '0', '0', '0', '0', ETX});
    Bytes q = quelm(1, 0x06, "XY", "77", false);
    q[q.size() - 2] ^= 0x01;
    feed(q);
    EXPECT_EQ(cakaj_data.load(), 0);
    EXPECT_EQ(port_lock.load(), 1);
    EXPECT_EQ(bolo_badcrc.load(), 0);
    EXPECT_EQ(Bytes(buffer, buffer + q.size()), q);
    raw_request_end();

    EXPECT_TRUE(decoded.empty());
    EXPECT_EQ(r.data_valid, 0);
}

TEST_F(Collector, ASendInTheMiddleOfAFrameStartsAfresh) {
    block.unit(0, FRAME_TORVA, 3, 0);
    const Bytes first = torva_status(0xC3, 4);
    request(0, {0xC3});
    feed(Bytes(first.begin(), first.begin() + 40));
    request(0, {0xC3});  // time-out: the engine polls again
    const Bytes second = torva_status(0xC3, 5);
    feed(second);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(Bytes(decoded[0].frame.begin(), decoded[0].frame.begin() + TORVA_STATUS_LEN), second);
}

TEST_F(Collector, BusyDecoderIsNotEnteredTwice) {
    DeviceRecord& r = block.unit(0, FRAME_TORVA, 3, 0);
    r.decoder_busy = 1;
    request(0, {0xC3});
    feed(torva_status(0xC3));
    EXPECT_TRUE(decoded.empty());
    EXPECT_EQ(r.data_valid, 1);
    EXPECT_EQ(r.decoder_busy, 1);

    // Without a decoder installed the answer is still matched and marked valid.
    r.decoder_busy = 0;
    r.data_valid = 0;
    set_torva_answer_handler(nullptr);
    request(0, {0xC3});
    feed(torva_status(0xC3));
    EXPECT_EQ(r.data_valid, 1);
    EXPECT_EQ(cakaj_data.load(), 0);
}

TEST_F(Collector, TheTorvaDecoderIsInstalledByDefault) {
    set_torva_answer_handler(saved);  // what a program starts with
    DeviceRecord& r = block.unit(0, FRAME_TORVA, 3, 0);
    Bytes f = torva_status(0xC3);
    bytes::put_le16(f.data(), 2, 100);  // model code: 10 kVA
    unsigned s = 0;
    for (int i = 0; i < 100; ++i) s += f[static_cast<std::size_t>(i)];
    bytes::put_le16(f.data(), 101, static_cast<std::uint16_t>(s));
    request(0, {0xC3});
    feed(f);
    EXPECT_EQ(r.data_valid, 1);
    EXPECT_EQ(r.dd.model_code, 100);
    EXPECT_EQ(r.decoder_busy, 0);
}

TEST_F(Collector, AFrameLeftHeldFromAnEarlierRequestIsReleasedByTheNextSend) {
    // A unit answers after its time-out with a wrong sum: the frame is held, but the engine
    // has moved on and will never count it. The next request must still get its answer.
    block.unit(0, FRAME_TORVA, 3, 0);
    block.unit(1, FRAME_TORVA, 4, 0);
    request(0, {0xC3});
    cakaj_data = 0;  // the engine's time-out outcome
    Bytes late = torva_status(0xC3);
    late[30] ^= 0x40;
    feed(late);
    ASSERT_EQ(port_lock.load(), 1);
    request(1, {0xC4});
    EXPECT_EQ(port_lock.load(), 0);
    EXPECT_EQ(bolo_badcrc.load(), 0);
    feed(torva_status(0xC4));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].unit, 1);
    EXPECT_EQ(cakaj_data.load(), 0);
}

TEST_F(Collector, AFrameEndsOnlyTheRequestThatWasAwaitedWhenItBegan) {
    // The reader handles the last byte of a frame while the request thread starts the next
    // request (its answer is marked awaited before its send resets the collector), or gives
    // up on the old one. Neither the new request nor the engine may see the old frame.
    DeviceRecord& q = block.unit(5, FRAME_QUELM, 2);
    const Bytes rq = {STX, 0x20, 0x23, 'R', 'S', '0', '0', '0', '0', '0', '0', ETX};
    last_serial_packet = QP_RS;
    struct Case {
        const char* what;
        bool next_request;  // else the engine timed out (nothing awaited any more)
        bool bad;
    } cases[] = {
        {"good frame, next request marked", true, false},
        {"bad frame, next request marked", true, true},
        {"bad frame after the time-out", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        q.data_valid = 0;
        request(5, rq);
        Bytes a = quelm(2, 0x06, "RS", "0000", false);
        if (c.bad) a[8] ^= 0x01;
        feed(Bytes(a.begin(), a.end() - 1));
        int pending = 0;
        if (c.next_request) {
            await_answer();
            pending = cakaj_data.load();
        } else {
            cakaj_data = 0;
        }
        feed(Bytes{ETX});
        EXPECT_EQ(cakaj_data.load(), pending) << "the new request is still awaited";
        EXPECT_EQ(port_lock.load(), 0) << "nothing is held for anyone";
        EXPECT_EQ(bolo_badcrc.load(), 0);
        EXPECT_EQ(bolo_nak.load(), 0);
    }
    // Without such an interruption the same bad frame is held and reported.
    request(5, rq);
    Bytes a = quelm(2, 0x06, "RS", "0000", false);
    a[8] ^= 0x01;
    feed(a);
    EXPECT_EQ(cakaj_data.load(), 0);
    EXPECT_EQ(port_lock.load(), 1);
    EXPECT_EQ(bolo_badcrc.load(), 1);
}
