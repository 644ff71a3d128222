// The serial reader that takes an answer in a few wake-ups (SerialCommAnswer) against the
// byte-by-byte pass: the same byte streams (TORVA status and extended answers and QUELM
// frames, alone and behind noise, a bad check, a refusal) are handed to the collector once
// byte by byte and once through the reader from a pty that the test writes in pieces of
// every size and timing (whole, paced byte by byte at the line's speed, split at every
// offset, paced chunks, a stall in the middle); the frames and outcomes must be the same,
// and a paced answer must take a few passes, not one a byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "serial_pty.h"
#include "sharecom/answer_sink.h"
#include "sharecom/frames.h"
#include "sharecom/serial_engine.h"
#include "sharecom/serial_line.h"

using serial_test::Bytes;

namespace {

using serial_test::cat;
using serial_test::noise;

constexpr int kRate = 38400;  // fast enough for a few hundred paced answers
constexpr long kByteUs = 10'000'000L / kRate;

struct Decoded {
    int unit;
    Bytes frame;
    bool operator==(const Decoded& o) const { return unit == o.unit && frame == o.frame; }
};
std::vector<Decoded> g_decoded;
void record(int unit, const std::uint8_t* frame, int length) { g_decoded.push_back({unit, Bytes(frame, frame + length)}); }

// ---- Answers as the units send them, built here from the wire formats.

Bytes torva_status(std::uint8_t address, bool bad_sum = false) {
    Bytes f(TORVA_STATUS_LEN, 0);
    f[0] = static_cast<std::uint8_t>(0xC0 + address);
    f[1] = 0x67;
    for (int i = 2; i < 100; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
    unsigned s = 0;
    for (int i = 0; i < 100; ++i) s += f[static_cast<std::size_t>(i)];
    bytes::put_le16(f.data(), 101, static_cast<std::uint16_t>(s + (bad_sum ? 1 : 0)));
    return f;
}

Bytes torva_ext() {
    Bytes f(TORVA_EXT_LEN, 0);
    f[0] = 0xB0;
    f[1] = 0xA4;
    for (int i = 2; i < 162; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 3);
    unsigned s = 0;
    for (int i = 0; i < 162; ++i) s += f[static_cast<std::size_t>(i)];
    bytes::put_le16(f.data(), 162, static_cast<std::uint16_t>(s));
    return f;
}

// STX, 0x21 + A, status, command, length (two characters), data, byte-sum check, ETX.
Bytes quelm(std::uint8_t address, const std::string& cmd, const std::string& data, bool nak = false) {
    Bytes f = {STX, static_cast<std::uint8_t>(0x21 + address), static_cast<std::uint8_t>(nak ? NAK : 0x20),
               static_cast<std::uint8_t>(cmd[0]), static_cast<std::uint8_t>(cmd[1])};
    const unsigned n = static_cast<unsigned>(data.size());
    f.push_back(static_cast<std::uint8_t>(0x30 + ((n >> 4) & 15)));
    f.push_back(static_cast<std::uint8_t>(0x30 + (n & 15)));
    f.insert(f.end(), data.begin(), data.end());
    unsigned s = 0;
    for (std::size_t i = 1; i < f.size(); ++i) s += f[i];
    for (int k = 3; k >= 0; --k) f.push_back(static_cast<std::uint8_t>(0x30 + ((s >> (4 * k)) & 15)));
    f.push_back(ETX);
    return f;
}

// One exchange: the request the engine sends (to the unit in `slot`) and what comes back.
struct Exchange {
    const char* what;
    int slot;
    Bytes request;
    Bytes stream;
};

// What the collector made of an exchange.
struct Outcome {
    bool answered = false;  // the awaited answer was taken (cakaj_data cleared)
    int bad_check = 0, refused = 0, held = 0;
    Bytes buffer;           // the collected frame
    std::vector<Decoded> decoded;
    std::uint8_t valid[5] = {};
    bool operator==(const Outcome& o) const {
        return answered == o.answered && bad_check == o.bad_check && refused == o.refused && held == o.held &&
               buffer == o.buffer && decoded == o.decoded && std::memcmp(valid, o.valid, sizeof valid) == 0;
    }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{answered " << o.answered << ", bad check " << o.bad_check << ", refused " << o.refused << ", held "
              << o.held << ", " << o.buffer.size() << " bytes collected, " << o.decoded.size() << " decoded}";
}

// How the test writes a stream on the line: pieces of these sizes, each after a pause.
struct Piece {
    std::size_t bytes;
    long pause_us;  // before the piece
};
using Pattern = std::vector<Piece>;

bool pause_for(long us) {
    timespec t{us / 1000000L, (us % 1000000L) * 1000L};
    while (::nanosleep(&t, &t) != 0) {
    }
    return false;
}

class SerialReader : public ::testing::Test {
protected:
    serial_test::Pty line;
    serial_test::PrivateBlock block;
    TorvaAnswerHandler saved = nullptr;

    void SetUp() override {
        ASSERT_TRUE(line.ok());
        frames_reset();
        saved = set_torva_answer_handler(&record);
        block.unit(0, FRAME_TORVA, 3, 0);
        block.unit(1, FRAME_TORVA, 7, 2);  // the extended poll
        block.unit(2, FRAME_QUELM, 1);
        serial_test::configure_line(line.slave, kRate);
        serial_set_nonblocking(true);
        serial_dev = 3;
        ASSERT_EQ(open_serial_port(), 0);
        ASSERT_EQ(serial_byte_us(), kByteUs);
        quelm_error_control = 0;
    }
    void TearDown() override {
        close_serial_port();
        serial_set_nonblocking(false);
        set_torva_answer_handler(saved);
        frames_reset();
        serial_dev = 0;
    }

    // The engine's side of a send: current unit, family and address, then the bytes.
    void send(const Exchange& x) {
        const DeviceRecord& r = block.recs[x.slot];
        if (r.family == FRAME_QUELM) last_serial_packet = QP_RS;
        block.header.serial_rq.polled_slot = static_cast<std::uint16_t>(x.slot);
        actual_type = r.family;
        actual_address = r.address;
        g_decoded.clear();
        for (auto& rec : block.recs) rec.data_valid = 0;
        await_answer();
        posli_paket(r.family, x.request.data(), static_cast<int>(x.request.size()));
        EXPECT_EQ(line.read_sent(x.request.size()), x.request);
    }
    Outcome outcome() const {
        Outcome o;
        o.answered = cakaj_data.load() == 0;
        o.bad_check = bolo_badcrc.load();
        o.refused = bolo_nak.load();
        o.held = port_lock.load();
        o.buffer = Bytes(buffer, buffer + buf_ptr.load());
        o.decoded = g_decoded;
        for (int i = 0; i < 5; ++i) o.valid[i] = block.recs[i].data_valid;
        return o;
    }
    // A held frame is counted by the engine before the next request.
    static void engine_takes() {
        port_lock = 0;
        bolo_badcrc = 0;
        bolo_nak = 0;
    }

    Outcome byte_by_byte(const Exchange& x) {
        send(x);
        for (std::uint8_t b : x.stream) {
            commbyte = b;
            spracuj_port();
        }
        const Outcome o = outcome();
        engine_takes();
        return o;
    }

    // The stream written on the pty by `pattern` from another thread while this one reads
    // as the reader thread does: a wait on the line, then SerialCommAnswer. The passes.
    Outcome through_reader(const Exchange& x, const Pattern& pattern, int* passes) {
        send(x);
        std::atomic<bool> written{false};
        std::thread writer([&] {
            // Each piece at its time from the start, as a line keeps its pace even when
            // one write comes late.
            timespec due{};
            ::clock_gettime(CLOCK_MONOTONIC, &due);
            std::size_t at = 0;
            for (const Piece& p : pattern) {
                due.tv_nsec += p.pause_us * 1000L;
                while (due.tv_nsec >= 1000000000L) {
                    due.tv_nsec -= 1000000000L;
                    ++due.tv_sec;
                }
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
                }
                const std::size_t n = std::min(p.bytes, x.stream.size() - at);
                line.write_all(Bytes(x.stream.begin() + static_cast<long>(at), x.stream.begin() + static_cast<long>(at + n)));
                at += n;
            }
            written = true;
        });
        *passes = 0;
        for (;;) {
            const bool done = written.load();
            pollfd p{port, POLLIN, 0};
            if (::poll(&p, 1, done ? 10 : 200) > 0) {
                const int r = SerialCommAnswer(pause_for);
                if (r > 0) *passes += r;
            } else if (done) {
                break;
            }
        }
        writer.join();
        const Outcome o = outcome();
        engine_takes();
        return o;
    }
};

Pattern whole(std::size_t n) { return {{n, 0}}; }
Pattern paced(std::size_t n, std::size_t chunk) {
    Pattern p;
    for (std::size_t at = 0; at < n; at += chunk) p.push_back({chunk, static_cast<long>(chunk) * kByteUs});
    return p;
}
Pattern split(std::size_t n, std::size_t at, long pause_us) { return {{at, 0}, {n - at, pause_us}}; }

}  // namespace

TEST_F(SerialReader, EveryPieceSizeAndTimingGivesTheFramesAndOutcomesOfTheByteByBytePass) {
    const Bytes c3 = {0xC3};
    const Bytes ext = {0xB0, 0x67, 0x01, 0x00, 0x18};
    const Bytes rs = {STX, 0x20, 0x22, 'R', 'S', '0', '0', 0, 0, 0, 0, ETX};
    const Exchange cases[] = {
        {"TORVA status", 0, c3, torva_status(3)},
        {"TORVA status behind noise", 0, c3, cat(noise(37, 1), torva_status(3))},
        {"TORVA status with a bad check", 0, c3, torva_status(3, true)},
        {"TORVA extended", 1, ext, torva_ext()},
        {"QUELM RS", 2, rs, quelm(1, "RS", "0123456789ABCDEF")},
        {"QUELM RS behind noise", 2, rs, cat(noise(23, 2), quelm(1, "RS", "0123456789ABCDEF"))},
        {"QUELM refusal", 2, rs, quelm(1, "RS", "", true)},
        {"QUELM answer of another address, then the right one", 2, rs,
         cat(quelm(4, "RS", "XY"), quelm(1, "RS", "0123"))},
    };
    for (const Exchange& x : cases) {
        SCOPED_TRACE(x.what);
        const Outcome want = byte_by_byte(x);
        const std::size_t n = x.stream.size();
        std::vector<std::pair<std::string, Pattern>> patterns = {
            {"whole", whole(n)},
            {"paced byte by byte", paced(n, 1)},
            {"paced in chunks of 2", paced(n, 2)},
            {"paced in chunks of 7", paced(n, 7)},
            {"paced in chunks of 16", paced(n, 16)},
            {"stalled half-way", split(n, n / 2, 30 * kByteUs)},
        };
        for (std::size_t at = 1; at < n; ++at)
            patterns.push_back({"split at " + std::to_string(at), split(n, at, 3 * kByteUs)});
        for (const auto& [name, pattern] : patterns) {
            SCOPED_TRACE(name);
            int passes = 0;
            EXPECT_EQ(through_reader(x, pattern, &passes), want);
            if (name == "paced byte by byte") EXPECT_LE(passes, 12) << "woken for every byte of " << n;
        }
    }
}

// Two answers in a row with noise between them, each after its own request, and trailing
// noise once the answer is complete: each exchange as the byte-by-byte pass has it.
TEST_F(SerialReader, NoiseBetweenAnswersChangesNothing) {
    const Exchange seq[] = {
        {"TORVA status", 0, {0xC3}, cat(noise(11, 5), cat(torva_status(3), noise(9, 6)))},
        {"QUELM RS", 2, {STX, 0x20, 0x22, 'R', 'S', '0', '0', 0, 0, 0, 0, ETX},
         cat(noise(17, 7), cat(quelm(1, "RS", "ABCDEFGH"), noise(5, 8)))},
        {"TORVA extended", 1, {0xB0, 0x67, 0x01, 0x00, 0x18}, cat(noise(29, 9), torva_ext())},
    };
    std::vector<Outcome> want;
    for (const Exchange& x : seq) want.push_back(byte_by_byte(x));
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
        for (std::size_t i = 0; i < std::size(seq); ++i) {
            SCOPED_TRACE(testing::Message() << seq[i].what << ", paced chunks of " << chunk);
            int passes = 0;
            EXPECT_EQ(through_reader(seq[i], paced(seq[i].stream.size(), chunk), &passes), want[i]);
        }
    }
}
