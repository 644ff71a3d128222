// libFuzzer target over the modem frame detector: any byte stream from the modem line,
// fed byte by byte, must only ever yield frames of 24..1523 bytes that start with two
// complementary byte pairs and carry their own length; a frame that passes the check
// must frame back to the same bytes. No read or write past a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "trelvane/modem_frames.h"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
ModemFrameDetector g_detector;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    g_detector.reset();
    for (std::size_t i = 0; i < size; ++i) {
        if (!g_detector.feed(data[i])) continue;
        const std::uint8_t* f = g_detector.frame();
        const std::size_t n = g_detector.length();
        check(n >= MODEM_FRAME_MIN && n <= MODEM_FRAME_MAX);
        check(static_cast<std::uint8_t>(~f[0]) == f[2] && static_cast<std::uint8_t>(~f[1]) == f[3]);
        check(static_cast<std::size_t>(f[4] | (f[5] << 8)) == n);
        if (modem_frame_check(f, n) == 0 && f[0] == 0x01 && f[1] == 0x00) {
            static std::uint8_t again[MODEM_BUF_CAP];
            check(modem_frame(f + 6, n - MODEM_FRAME_OVERHEAD, again, sizeof again) == n);
            check(std::memcmp(again, f, n) == 0);
        }
    }
    return 0;
}
