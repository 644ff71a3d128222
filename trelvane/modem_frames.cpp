// Modem frames and their receive detector (see modem_frames.h).
#include "trelvane/modem_frames.h"

#include <cstring>

std::uint16_t Modem_Checksum(const std::uint8_t* bytes, std::size_t n) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s += bytes[i];
    return static_cast<std::uint16_t>(s);
}

std::size_t modem_frame(const std::uint8_t* packet, std::size_t n, std::uint8_t* out, std::size_t cap) {
    const std::size_t len = n + MODEM_FRAME_OVERHEAD;
    if (len > MODEM_FRAME_MAX || len > cap) return 0;
    out[0] = 0x01;
    out[1] = 0x00;
    out[2] = 0xFE;
    out[3] = 0xFF;
    out[4] = static_cast<std::uint8_t>(len & 0xFF);
    out[5] = static_cast<std::uint8_t>(len >> 8);
    if (n) std::memmove(out + 6, packet, n);  // an empty packet may come as a null pointer
    const std::uint16_t sum = Modem_Checksum(out, len - 2);
    out[len - 2] = static_cast<std::uint8_t>(sum & 0xFF);
    out[len - 1] = static_cast<std::uint8_t>(sum >> 8);
    return len;
}

int modem_frame_check(const std::uint8_t* frame, std::size_t len) {
    if (len < MODEM_FRAME_MIN || len > MODEM_FRAME_MAX) return 1;
    if (static_cast<std::size_t>(frame[4] | (frame[5] << 8)) != len) return 1;
    const std::uint16_t sum = static_cast<std::uint16_t>(frame[len - 2] | (frame[len - 1] << 8));
    return Modem_Checksum(frame, len - 2) == sum ? 0 : 1;
}

void ModemFrameDetector::reset() {
    wlen_ = 0;
    expected_ = 0;
    len_ = 0;
    done_ = false;
}

bool ModemFrameDetector::feed(std::uint8_t byte) {
    if (done_) {
        // The frame handed out last time is gone with this byte.
        done_ = false;
        len_ = 0;
    }
    if (wlen_ == sizeof window_) {
        std::memmove(window_, window_ + 1, sizeof window_ - 1);
        --wlen_;
    }
    window_[wlen_++] = byte;
    if (wlen_ == sizeof window_ && static_cast<std::uint8_t>(~window_[0]) == window_[2] &&
        static_cast<std::uint8_t>(~window_[1]) == window_[3]) {
        const std::size_t size = window_[4] | (window_[5] << 8);
        if (size >= MODEM_FRAME_MIN && size <= MODEM_FRAME_MAX) {
            // A start, also inside a frame: what was collected is dropped.
            std::memcpy(buf_, window_, sizeof window_);
            len_ = sizeof window_;
            expected_ = size;
            wlen_ = 0;
            return false;
        }
        // Length 0 or out of bounds: no frame can start here.
    }
    if (expected_ == 0) return false;
    buf_[len_++] = byte;
    if (len_ < expected_) return false;
    expected_ = 0;
    wlen_ = 0;  // the bytes after the frame start a fresh window
    done_ = true;
    return true;
}
