// Check codes and nibble characters of the two serial UPS protocols, as a unit computes
// them. Pure functions over byte spans; must never depend on any project library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace upssim {

// QUELM check modes: the unit's GI answer announces which one it expects.
enum class QuelmMode : uint8_t { Sum = 0, Crc = 1 };

// A value 0..15 as a nibble character: '0'..'9', then ':' ';' '<' '=' '>' '?'.
inline char nibble_char(unsigned v) { return static_cast<char>(0x30 + (v & 0x0F)); }

// Writes `width` nibble characters of v, most significant first, at out[0..width-1].
void put_nibbles(uint8_t* out, unsigned width, uint32_t v);
std::string nibbles(unsigned width, uint32_t v);

// Reads `width` nibble characters (sum of (c - 0x30) x 16^k, k from the right).
// Returns false when a character lies outside '0'..'?'.
bool read_nibbles(const uint8_t* in, unsigned width, uint32_t& v);

// TORVA: 16-bit sum of bytes [0, n).
uint16_t torva_sum(const uint8_t* p, size_t n);

// QUELM: 16-bit byte sum, or CRC-16 (CCITT polynomial, reflected, start 0x554D, no final
// XOR), over bytes [0, n) of what follows the STX.
uint16_t quelm_bytesum(const uint8_t* p, size_t n);
uint16_t quelm_crc(const uint8_t* p, size_t n);
uint16_t quelm_check(QuelmMode mode, const uint8_t* p, size_t n);

// The 8-bit sum that ends a 5-byte TORVA command frame (sum of its first four bytes).
inline uint8_t torva_cmd_sum(const uint8_t* p) {
    return static_cast<uint8_t>(p[0] + p[1] + p[2] + p[3]);
}

// "B1 06 78" style text of bytes (sep between bytes).
std::string to_hex(const uint8_t* p, size_t n, const char* sep = " ");

}  // namespace upssim
