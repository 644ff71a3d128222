// UTF-8 sequences: one rule for the screens (letters shown whole) and the SMS encoder
// (letters mapped to the GSM alphabet).
#pragma once
#include <cstddef>
#include <string_view>

// Length (2..4) of the valid UTF-8 sequence that starts at text[i], else 0 (overlong
// forms, surrogates and code points above U+10FFFF are not valid).
std::size_t utf8_sequence(std::string_view text, std::size_t i);

// The character at text[i]: a valid UTF-8 sequence gives its code point, any other
// byte stands for itself (a Latin-1 text keeps its letters). *len gets the bytes taken.
char32_t utf8_char(std::string_view text, std::size_t i, std::size_t* len);
