// SMS-SUBMIT PDUs: number rules, the GSM 7-bit default alphabet and septet packing.
// Never writes past a given capacity; a character the alphabet lacks becomes '?',
// never a wrong letter on the phone.
#include "trelvane/gsm_pdu.h"

#include <cstring>

#include "foundation/sms_number.h"
#include "foundation/utf8.h"

static_assert(GSM_MAX_DIGITS == SMS_NUMBER_MAX_DIGITS, "an address field holds every number the rule accepts");

namespace {

constexpr std::uint8_t kEscape = 0x1B;
constexpr std::uint8_t kUnknown = '?';

// Default-alphabet septet of one character (a Unicode code point: ASCII, the Latin-1
// letters and the Greek capitals the alphabet has), or, for the extension characters,
// kEscape with the second septet in *ext. kUnknown where the alphabet has no such
// character.
std::uint8_t septet_of(char32_t c, std::uint8_t* ext) {
    *ext = 0;
    switch (c) {
        case '@': return 0x00;
        case '$': return 0x02;
        case '_': return 0x11;
        case '\n': return 0x0A;
        case '\r': return 0x0D;
        case '^': *ext = 0x14; return kEscape;
        case '{': *ext = 0x28; return kEscape;
        case '}': *ext = 0x29; return kEscape;
        case '\\': *ext = 0x2F; return kEscape;
        case '[': *ext = 0x3C; return kEscape;
        case '~': *ext = 0x3D; return kEscape;
        case ']': *ext = 0x3E; return kEscape;
        case '|': *ext = 0x40; return kEscape;
        case '`': return kUnknown;
        // Latin-1 letters and signs of the basic table.
        case 0xA3: return 0x01;  // pound
        case 0xA5: return 0x03;  // yen
        case 0xE8: return 0x04;
        case 0xE9: return 0x05;
        case 0xF9: return 0x06;
        case 0xEC: return 0x07;
        case 0xF2: return 0x08;
        case 0xC7: return 0x09;
        case 0xD8: return 0x0B;
        case 0xF8: return 0x0C;
        case 0xC5: return 0x0E;
        case 0xE5: return 0x0F;
        case 0xC6: return 0x1C;
        case 0xE6: return 0x1D;
        case 0xDF: return 0x1E;
        case 0xC9: return 0x1F;
        case 0xA4: return 0x24;  // currency sign
        case 0xA1: return 0x40;  // inverted exclamation mark
        case 0xC4: return 0x5B;
        case 0xD6: return 0x5C;
        case 0xD1: return 0x5D;
        case 0xDC: return 0x5E;
        case 0xA7: return 0x5F;  // section sign
        case 0xBF: return 0x60;  // inverted question mark
        case 0xE4: return 0x7B;
        case 0xF6: return 0x7C;
        case 0xF1: return 0x7D;
        case 0xFC: return 0x7E;
        case 0xE0: return 0x7F;
        // Greek capitals of the basic table.
        case 0x0394: return 0x10;
        case 0x03A6: return 0x12;
        case 0x0393: return 0x13;
        case 0x039B: return 0x14;
        case 0x03A9: return 0x15;
        case 0x03A0: return 0x16;
        case 0x03A8: return 0x17;
        case 0x03A3: return 0x18;
        case 0x0398: return 0x19;
        case 0x039E: return 0x1A;
        case 0x20AC: *ext = 0x65; return kEscape;  // euro sign
        default: break;
    }
    // The rest of printable ASCII sits at its own code.
    if (c >= 0x20 && c < 0x7F) return static_cast<std::uint8_t>(c);
    return kUnknown;
}

}  // namespace

int gsm_number(const char* text, std::size_t cap, GsmNumber* out) {
    SmsNumber n{};
    const int r = sms_number_parse(text, cap, &n);
    out->type = n.international ? GSM_TOA_INTERNATIONAL : GSM_TOA_UNKNOWN;
    out->count = n.count;
    std::memcpy(out->digits, n.digits, n.count + 1);
    if (r == SMS_NUMBER_OK) return GSM_NUMBER_OK;
    return r == SMS_NUMBER_EMPTY ? GSM_NUMBER_EMPTY : GSM_NUMBER_BAD;
}

std::size_t gsm_map_text(const char* text, std::size_t cap, std::uint8_t* out) {
    const auto* t = reinterpret_cast<const unsigned char*>(text);
    std::size_t end = 0;
    while (end < cap && t[end] != 0) ++end;
    std::size_t n = 0;
    for (std::size_t i = 0; i < end;) {
        std::size_t len = 1;
        const char32_t c = utf8_char(std::string_view(text, end), i, &len);
        std::uint8_t ext = 0;
        const std::uint8_t s = septet_of(c, &ext);
        const std::size_t need = s == kEscape ? 2 : 1;
        if (n + need > GSM_MAX_SEPTETS) break;
        out[n++] = s;
        if (s == kEscape) out[n++] = ext;
        i += len;
    }
    return n;
}

std::size_t encode7(std::uint8_t* dst, const std::uint8_t* septets, std::size_t n) {
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned s = i % 8;
        if (s == 7) continue;  // its bits went into the octets before
        unsigned v = (septets[i] & 0x7Fu) >> s;
        if (i + 1 < n) v |= ((septets[i + 1] & 0x7Fu) << (7 - s)) & 0xFFu;
        dst[o++] = static_cast<std::uint8_t>(v);
    }
    return o;
}

std::size_t encode10(std::uint8_t* dst, const char* digits, std::size_t n) {
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; i += 2) {
        const unsigned lo = static_cast<unsigned>(digits[i] - '0') & 0x0Fu;
        const unsigned hi = i + 1 < n ? (static_cast<unsigned>(digits[i + 1] - '0') & 0x0Fu) : 0x0Fu;
        dst[o++] = static_cast<std::uint8_t>(lo | (hi << 4));
    }
    return o;
}

void gsm_build_pdu(GsmPdu* pdu, const GsmNumber& centre, const GsmNumber& dest, const std::uint8_t* septets,
                   std::size_t n) {
    if (n > GSM_MAX_SEPTETS) n = GSM_MAX_SEPTETS;
    std::uint8_t* p = pdu->octets;
    std::size_t o = 0;
    if (centre.count == 0) {
        p[o++] = 0x00;  // the SIM's own service centre
    } else {
        p[o++] = static_cast<std::uint8_t>(1 + (centre.count + 1) / 2);
        p[o++] = centre.type;
        o += encode10(p + o, centre.digits, centre.count);
    }
    const std::size_t sca = o;
    p[o++] = 0x11;  // SMS-SUBMIT, relative validity period
    p[o++] = 0x00;  // message reference: the modem sets it
    p[o++] = static_cast<std::uint8_t>(dest.count);
    p[o++] = dest.type;
    o += encode10(p + o, dest.digits, dest.count);
    p[o++] = 0x00;  // protocol identifier
    p[o++] = 0x00;  // 7-bit default alphabet
    p[o++] = 0xAA;  // 4 days
    p[o++] = static_cast<std::uint8_t>(n);
    o += encode7(p + o, septets, n);
    pdu->length = o;
    pdu->tpdu_length = o - sca;
}

std::size_t gsm_pdu_hex(const GsmPdu& pdu, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < pdu.length; ++i) {
        out[2 * i] = kHex[pdu.octets[i] >> 4];
        out[2 * i + 1] = kHex[pdu.octets[i] & 0x0F];
    }
    out[2 * pdu.length] = 0;
    return 2 * pdu.length;
}
