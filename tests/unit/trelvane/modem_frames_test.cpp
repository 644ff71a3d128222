// Modem frames and their receive detector: the layout and sum, where frames start and
// end in a byte stream (complementary pairs, bounded lengths, restarts, bytes after a
// frame's end fed back), and the checks a received frame must pass.
#include "trelvane/modem_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes framed(const Bytes& packet) {
    Bytes out(MODEM_BUF_CAP);
    out.resize(modem_frame(packet.data(), packet.size(), out.data(), out.size()));
    return out;
}

Bytes packet(std::size_t n, std::uint8_t seed = 0x10) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i);
    return p;
}

// Every frame the detector completes in `stream`.
std::vector<Bytes> frames_in(const Bytes& stream) {
    ModemFrameDetector d;
    d.reset();
    std::vector<Bytes> out;
    for (std::uint8_t b : stream)
        if (d.feed(b)) out.emplace_back(d.frame(), d.frame() + d.length());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(ModemFrames, LayoutAndSum) {
    // A 22-byte packet (16-byte header and "**0200") makes a 30-byte frame.
    Bytes p(16, 0);
    p[0] = 1;
    for (char c : std::string("**0200")) p.push_back(static_cast<std::uint8_t>(c));
    const Bytes f = framed(p);
    ASSERT_EQ(f.size(), 30u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), (Bytes{0x01, 0x00, 0xFE, 0xFF, 0x1E, 0x00}));
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 28), p);
    unsigned sum = 0;
    for (int i = 0; i < 28; ++i) sum += f[i];
    EXPECT_EQ(f[28] | (f[29] << 8), static_cast<int>(sum & 0xFFFF));
    EXPECT_EQ(modem_frame_check(f.data(), f.size()), 0);

    // A flipped byte, a wrong length field, a bare 8-byte frame and an over-long one fail.
    Bytes bad = f;
    bad[10] ^= 0x40;
    EXPECT_EQ(modem_frame_check(bad.data(), bad.size()), 1);
    EXPECT_EQ(modem_frame_check(f.data(), f.size() - 1), 1);
    const Bytes empty = framed({});
    ASSERT_EQ(empty, (Bytes{0x01, 0x00, 0xFE, 0xFF, 0x08, 0x00, 0x06, 0x02}));
    EXPECT_EQ(modem_frame_check(empty.data(), empty.size()), 1);
    EXPECT_EQ(framed(packet(MODEM_FRAME_MAX - 7)).size(), 0u) << "no frame above 1523 bytes";
    EXPECT_EQ(framed(packet(MODEM_FRAME_MAX - 8)).size(), MODEM_FRAME_MAX);
}

TEST(ModemFrames, DetectorFindsFramesInTheStream) {
    const Bytes a = framed(packet(16, 0x20));
    const Bytes b = framed(packet(40, 0x30));
    const Bytes noise = {'\r', '\n', 'O', 'K', '\r', '\n', 0x00, 0xFF};
    struct Row {
        const char* what;
        Bytes stream;
        std::vector<Bytes> want;
    } rows[] = {
        {"one frame", a, {a}},
        {"noise around it", cat({noise, a, noise}), {a}},
        {"two back to back", cat({a, b}), {a, b}},
        {"+++ after a frame is not part of it", cat({a, {'+', '+', '+'}}), {a}},
        {"length 0 is no start", cat({{0x55, 0xAA, 0xAA, 0x55, 0x00, 0x00}, {1, 2, 3}, a}), {a}},
        {"short length is no start", cat({{0x55, 0xAA, 0xAA, 0x55, 0x03, 0x00}, {1, 2, 3}, a}), {a}},
        {"over-long length is no start", cat({{0x01, 0x00, 0xFE, 0xFF, 0xF4, 0x05}, a}), {a}},
        {"the 8-byte empty frame is no start", cat({framed({}), a}), {a}},
        {"any complementary pairs start one", cat({{0x55, 0xAA, 0xAA, 0x55, 0x18, 0x00}, packet(18)}),
         {cat({{0x55, 0xAA, 0xAA, 0x55, 0x18, 0x00}, packet(18)})}},
        {"a start inside a frame restarts it", cat({Bytes(a.begin(), a.begin() + 12), b}), {b}},
        {"a truncated frame completes nothing", Bytes(a.begin(), a.end() - 1), {}},
    };
    for (const Row& r : rows) EXPECT_EQ(frames_in(r.stream), r.want) << r.what;
}
