// Byte-layout helpers: fixed records (shared block, device data, packets, frames,
// profile files) are read and written through these, never through misaligned
// pointers. Wire and file formats are little-endian whatever the host is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bytes {

// Host-order access at any offset (shared block: host order by definition).
template <typename T>
inline T get(const void* base, std::size_t off) {
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(base) + off, sizeof v);
    return v;
}
template <typename T>
inline void put(void* base, std::size_t off, T v) {
    std::memcpy(static_cast<unsigned char*>(base) + off, &v, sizeof v);
}

// Explicit little-endian encoding for wire and file formats.
inline std::uint16_t le16(const void* base, std::size_t off) {
    const auto* p = static_cast<const unsigned char*>(base) + off;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const void* base, std::size_t off) {
    const auto* p = static_cast<const unsigned char*>(base) + off;
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put_le16(void* base, std::size_t off, std::uint16_t v) {
    auto* p = static_cast<unsigned char*>(base) + off;
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put_le32(void* base, std::size_t off, std::uint32_t v) {
    auto* p = static_cast<unsigned char*>(base) + off;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Fixed text fields: "text N" holds at most N characters; a full field has no
// terminator, so a reader always bounds it by N.
inline std::size_t text_len(const char* field, std::size_t n) {
    const void* z = std::memchr(field, 0, n);
    return z ? static_cast<std::size_t>(static_cast<const char*>(z) - field) : n;
}
inline std::string_view text_view(const char* field, std::size_t n) {
    return {field, text_len(field, n)};
}
// Writes at most n characters and zero-fills the rest of the field.
inline void text_put(char* field, std::size_t n, std::string_view v) {
    std::size_t k = v.size() < n ? v.size() : n;
    if (k) std::memcpy(field, v.data(), k);  // an empty view may carry a null pointer
    if (k < n) std::memset(field + k, 0, n - k);
}
// Copies a bounded field into a C string buffer of cap bytes (always terminated).
inline void text_get(char* out, std::size_t cap, const char* field, std::size_t n) {
    if (cap == 0) return;
    std::size_t k = text_len(field, n);
    if (k > cap - 1) k = cap - 1;
    std::memcpy(out, field, k);
    out[k] = 0;
}
// The same without the blanks, tabs, CR and LF around the value (a value read from a
// CR-LF file keeps its CR; blanks are never part of a path or a phone number).
inline void text_get_trimmed(char* out, std::size_t cap, const char* field, std::size_t n) {
    if (cap == 0) return;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t k = text_len(field, n), b = 0;
    while (b < k && blank(field[b])) ++b;
    while (k > b && blank(field[k - 1])) --k;
    text_get(out, cap, field + b, k - b);
}

}  // namespace bytes
