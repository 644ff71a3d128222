// Modem frames: one agent-protocol packet between the pattern 01 00 FE FF with a length,
// and a 16-bit sum. The receive detector finds frames in the byte stream of the modem
// line. Never reads or writes past a buffer's length, never keeps more than one frame,
// never allocates.
#pragma once
#include <cstddef>
#include <cstdint>

// Size of the modem buffers; a frame is 24 (a bare header) to 1523 bytes long.
inline constexpr std::size_t MODEM_BUF_CAP = 1524;
inline constexpr std::size_t MODEM_FRAME_MIN = 24;
inline constexpr std::size_t MODEM_FRAME_MAX = 1523;
// Pattern, length and sum around the packet.
inline constexpr std::size_t MODEM_FRAME_OVERHEAD = 8;

// The 16-bit sum of n bytes, each unsigned.
std::uint16_t Modem_Checksum(const std::uint8_t* bytes, std::size_t n);

// Frames `packet` (n bytes) into `out`; the frame's length, or 0 when it does not fit
// `cap` or the frame limits.
std::size_t modem_frame(const std::uint8_t* packet, std::size_t n, std::uint8_t* out, std::size_t cap);
// Checks a received frame of `len` bytes (its own length field must say len, the sum
// over exactly that length): the packet's offset is 6 and its length len - 8. 0 good,
// 1 wrong length or sum.
int modem_frame_check(const std::uint8_t* frame, std::size_t len);

// The receive detector. Every byte shifts a six-byte window; two complementary byte
// pairs followed by a length of 24..1523 start a frame (also inside one being collected,
// which is then dropped); the frame is complete once its length is collected, and the
// bytes after it go on through the detector.
class ModemFrameDetector {
public:
    void reset();
    // Feeds one byte; true when it completed a frame (then frame() and length() hold it
    // until the next byte is fed).
    bool feed(std::uint8_t byte);
    const std::uint8_t* frame() const { return buf_; }
    std::size_t length() const { return len_; }
    bool collecting() const { return expected_ != 0; }

private:
    std::uint8_t window_[6] = {};
    std::size_t wlen_ = 0;
    std::size_t expected_ = 0;  // length of the frame being collected, 0 none
    std::size_t len_ = 0;
    bool done_ = false;
    std::uint8_t buf_[MODEM_BUF_CAP] = {};
};
