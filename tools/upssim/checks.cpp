// Check codes and nibble characters of the simulated units (see checks.h). Written from
// the wire format alone; must never share code with the daemon's frame layer.
#include "tools/upssim/checks.h"

namespace upssim {

// Converts numbers to and from nibble characters and computes the check codes placed at the end of
// frames. The writer takes the highest nibble first, so 0x1F in width 2 becomes '1' and '?', and
// the reader undoes this by shifting. Nothing is kept between calls; width must not exceed 8, the
// nibbles in a 32-bit value.
void put_nibbles(uint8_t* out, unsigned width, uint32_t v) {
    for (unsigned i = 0; i < width; ++i) {
        unsigned shift = 4 * (width - 1 - i);
        out[i] = static_cast<uint8_t>(nibble_char((v >> shift) & 0x0F));
    }
}

std::string nibbles(unsigned width, uint32_t v) {
    std::string s(width, '0');
    put_nibbles(reinterpret_cast<uint8_t*>(s.data()), width, v);
    return s;
}

// On false, v holds only the nibbles read before the bad character, so callers must test the
// result first.
bool read_nibbles(const uint8_t* in, unsigned width, uint32_t& v) {
    v = 0;
    for (unsigned i = 0; i < width; ++i) {
        if (in[i] < 0x30 || in[i] > 0x3F) return false;
        v = (v << 4) | (in[i] - 0x30u);
    }
    return true;
}

uint16_t torva_sum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    // Keeps the sum modulo 65536.
    return static_cast<uint16_t>(s);
}

uint16_t quelm_bytesum(const uint8_t* p, size_t n) { return torva_sum(p, n); }

uint16_t quelm_crc(const uint8_t* p, size_t n) {
    uint16_t crc = 0x554D;
    for (size_t i = 0; i < n; ++i) {
        // Each byte enters at the low end, since the register shifts right.
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

uint16_t quelm_check(QuelmMode mode, const uint8_t* p, size_t n) {
    return mode == QuelmMode::Crc ? quelm_crc(p, n) : quelm_bytesum(p, n);
}

std::string to_hex(const uint8_t* p, size_t n, const char* sep) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += sep;
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

}  // namespace upssim
