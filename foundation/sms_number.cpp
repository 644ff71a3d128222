// SMS phone numbers: "+421 903-123 456" gives the international number 421903123456.
#include "foundation/sms_number.h"

namespace {

bool around(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool separator(char c) { return c == ' ' || c == '-'; }

}  // namespace

// Narrows the text to the span b..n without copying it, then filters that span in one pass into
// out->digits.
int sms_number_parse(const char* text, std::size_t cap, SmsNumber* out) {
    // Cleared before the first check, so each early return leaves an empty, terminated number.
    out->count = 0;
    out->digits[0] = 0;
    out->international = false;
    std::size_t n = 0;
    while (n < cap && text[n] != 0) ++n;
    std::size_t b = 0;
    while (b < n && around(text[b])) ++b;
    while (n > b && around(text[n - 1])) --n;
    if (b == n) return SMS_NUMBER_EMPTY;
    if (text[b] == '+') {
        out->international = true;
        ++b;
    }
    // The number starts and ends with a digit; separators only between digits.
    if (b == n || !digit(text[b]) || !digit(text[n - 1])) return SMS_NUMBER_BAD;
    std::size_t count = 0;
    for (std::size_t i = b; i < n; ++i) {
        const char c = text[i];
        if (digit(c)) {
            // Tested before the store: digits 1 to 20 fill digits[0..19], which leaves digits[20]
            // for the terminator; digit 21 is refused.
            if (count == SMS_NUMBER_MAX_DIGITS) {
                // Hides the digits stored so far; count is still 0, as it is set only on success.
                out->digits[0] = 0;
                return SMS_NUMBER_BAD;
            }
            out->digits[count++] = c;
        } else if (!separator(c)) {
            out->digits[0] = 0;
            return SMS_NUMBER_BAD;
        }
    }
    out->digits[count] = 0;
    out->count = count;
    return SMS_NUMBER_OK;
}
