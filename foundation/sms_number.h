// The one rule for an SMS phone number (a recipient's or the SMS centre's), shared by the
// daemon's PDU encoder and the configuration program's forms: digits with an optional
// leading '+', blanks and dashes allowed between the digits and dropped, at most 20
// digits (the most an address field carries). Blanks, tabs, CR and LF around the number
// are trimmed. A pure function: no allocation, never reads past `cap`.
#pragma once
#include <cstddef>

inline constexpr std::size_t SMS_NUMBER_MAX_DIGITS = 20;

// Results of sms_number_parse.
inline constexpr int SMS_NUMBER_OK = 0;
inline constexpr int SMS_NUMBER_EMPTY = 1;  // nothing but blanks
inline constexpr int SMS_NUMBER_BAD = 2;    // another character, no digit, or more than 20 digits

struct SmsNumber {
    char digits[SMS_NUMBER_MAX_DIGITS + 1];  // terminated
    std::size_t count;
    bool international;  // written with a leading '+'
};

// Reads the number in `text` (at most `cap` bytes; a terminator ends it earlier). On
// anything but SMS_NUMBER_OK `out` holds no digits (`international` still tells whether a
// '+' led the text).
int sms_number_parse(const char* text, std::size_t cap, SmsNumber* out);
