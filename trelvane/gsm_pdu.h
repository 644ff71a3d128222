// SMS-SUBMIT PDUs for the GSM modem: phone numbers as semi-octets, the text mapped to the
// GSM 7-bit default alphabet and packed as septets. Pure functions: they never touch a
// port, never allocate and never write past the capacity they are given.
#pragma once
#include <cstddef>
#include <cstdint>

// The most septets one 7-bit SMS carries, and the most digits of an address field.
inline constexpr std::size_t GSM_MAX_SEPTETS = 160;
inline constexpr std::size_t GSM_MAX_DIGITS = 20;
// Size of the buffer one PDU is built in.
inline constexpr std::size_t GSM_PDU_CAP = 300;

// Type-of-address octets.
inline constexpr std::uint8_t GSM_TOA_INTERNATIONAL = 0x91;
inline constexpr std::uint8_t GSM_TOA_UNKNOWN = 0x81;

// A phone number taken from a setting: its digits and its type of address.
struct GsmNumber {
    char digits[GSM_MAX_DIGITS + 1];
    std::size_t count;
    std::uint8_t type;
};

// Results of gsm_number.
inline constexpr int GSM_NUMBER_OK = 0;
inline constexpr int GSM_NUMBER_EMPTY = 1;
inline constexpr int GSM_NUMBER_BAD = 2;  // a character that is not a digit, or too many digits

// Reads the number in `text` (at most `cap` bytes, no terminator needed) by the one SMS
// number rule (foundation/sms_number.h): a leading '+' makes it international (0x91, the
// '+' dropped); any other keeps all its digits with type 0x81.
int gsm_number(const char* text, std::size_t cap, GsmNumber* out);

// Maps `text` (terminated, or bounded by `cap`; UTF-8, a byte that is not part of a
// well-formed sequence read as Latin-1) to default-alphabet septets in `out` (room for
// GSM_MAX_SEPTETS): the characters the alphabet has at their places, the
// extension characters as escape pairs, anything else as '?'. The text is cut where the
// next character would pass 160 septets (an escape pair is never split). Returns the
// number of septets.
std::size_t gsm_map_text(const char* text, std::size_t cap, std::uint8_t* out);

// Packs `n` septets into `dst` (room for (7 n + 7) / 8 octets); returns the octets written.
std::size_t encode7(std::uint8_t* dst, const std::uint8_t* septets, std::size_t n);
// Writes the digits as semi-octets (first digit in the low nibble, an odd count padded
// with F); returns the octets written, (n + 1) / 2.
std::size_t encode10(std::uint8_t* dst, const char* digits, std::size_t n);

// One built PDU: its octets, all of them, and the count AT+CMGS announces (without the
// service-centre part).
struct GsmPdu {
    std::uint8_t octets[GSM_PDU_CAP];
    std::size_t length;
    std::size_t tpdu_length;
};
// Builds the SMS-SUBMIT PDU to `dest` through the centre `centre` (count 0: none, so the
// SIM's own centre is used) with the septets of the text (at most 160). Relative validity
// of 4 days, no status report.
void gsm_build_pdu(GsmPdu* pdu, const GsmNumber& centre, const GsmNumber& dest, const std::uint8_t* septets,
                   std::size_t n);
// The PDU as upper-case hexadecimal into `out` (room for 2 length + 1); returns 2 length.
std::size_t gsm_pdu_hex(const GsmPdu& pdu, char* out);
