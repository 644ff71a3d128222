/*
 * Checks and decodes one UTF-8 sequence at a time: utf8_char lets utf8_sequence judge the bytes
 * first, so its bit work meets only complete, valid sequences.
 */
#include "foundation/utf8.h"

std::size_t utf8_sequence(std::string_view t, std::size_t i) {
    if (i >= t.size()) return 0;
    const unsigned char c = static_cast<unsigned char>(t[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the first continuation byte
    // 0xC0 and 0xC1 fall through to 0, since they could only begin overlong forms.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;  // no overlong form
        if (c == 0xed) hi = 0x9f;  // no surrogate
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + len > t.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = static_cast<unsigned char>(t[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
    }
    return len;
}

char32_t utf8_char(std::string_view t, std::size_t i, std::size_t* len) {
    const std::size_t n = utf8_sequence(t, i);
    const unsigned char first = static_cast<unsigned char>(t[i]);
    *len = n ? n : 1;
    if (n == 0) return first;
    // The mask drops the length marker of the first byte: for C3 A9, 0xC3 & 0x1F gives 3, then (3
    // << 6) | 0x29 gives 0xE9.
    char32_t cp = first & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3Fu);
    return cp;
}
