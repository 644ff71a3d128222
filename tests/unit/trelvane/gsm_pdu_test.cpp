// SMS-SUBMIT PDUs: septet packing at the 7/8-character boundaries and at 160 characters,
// the number rules (international, national, trimmed, refused), the default-alphabet
// mapping with its escape pairs, and whole PDUs with their AT+CMGS length.
#include "trelvane/gsm_pdu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char k[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}

std::string packed(const std::string& text) {
    std::uint8_t sept[GSM_MAX_SEPTETS];
    const std::size_t n = gsm_map_text(text.c_str(), text.size() + 1, sept);
    std::uint8_t out[GSM_MAX_SEPTETS];
    return hex(out, encode7(out, sept, n));
}

GsmNumber number(const char* s) {
    GsmNumber n{};
    EXPECT_EQ(gsm_number(s, std::strlen(s) + 1, &n), GSM_NUMBER_OK) << s;
    return n;
}

}  // namespace

TEST(GsmPdu, SeptetPacking) {
    struct Row {
        const char* text;
        const char* octets;
    } rows[] = {
        {"", ""},
        {"a", "61"},
        {"hello", "E8329BFD06"},
        {"1234567", "31D98C56B3DD00"},   // 7 characters: 7 octets, the last one half empty
        {"12345678", "31D98C56B3DD70"},  // 8: still 7 octets, the 8th rides in the top bits
        {"123456789", "31D98C56B3DD7039"},
    };
    for (const Row& r : rows) EXPECT_EQ(packed(r.text), r.octets) << r.text;

    // 160 characters: 140 octets; the 161st is cut.
    const std::string full(160, 'A');
    EXPECT_EQ(packed(full).size(), 2u * 140);
    EXPECT_EQ(packed(full + "B"), packed(full));
}

TEST(GsmPdu, AlphabetMappingAndTheCut) {
    struct Row {
        std::string text;
        std::vector<std::uint8_t> septets;
    } rows[] = {
        {"@$_", {0x00, 0x02, 0x11}},
        {"Az09 !?", {'A', 'z', '0', '9', ' ', '!', '?'}},
        {"[]{}", {0x1B, 0x3C, 0x1B, 0x3E, 0x1B, 0x28, 0x1B, 0x29}},
        {"\\^~|", {0x1B, 0x2F, 0x1B, 0x14, 0x1B, 0x3D, 0x1B, 0x40}},
        {"`\t\x01", {'?', '?', '?'}},
        {"\xE9\xFC\xA3\x80", {0x05, 0x7E, 0x01, '?'}},  // Latin-1 letters the alphabet has; the rest '?'
        {"a\r\nb", {'a', 0x0D, 0x0A, 'b'}},
        // UTF-8: one septet per character the alphabet has, one '?' per character it lacks.
        {"\xC3\x84\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA0\xC3\x91", {0x5B, 0x7C, 0x7E, 0x1E, 0x05, 0x7F, 0x5D}},
        {"\xCE\x94\xCE\xA6\xCE\x93\xCE\x9B\xCE\xA9\xCE\xA0\xCE\xA8\xCE\xA3\xCE\x98\xCE\x9E",
         {0x10, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A}},
        {"5\xE2\x82\xAC \xC2\xA3", {'5', 0x1B, 0x65, ' ', 0x01}},  // euro (an escape pair), pound
        {"\xC4\x8D\xE2\x80\x93\xF0\x9F\x98\x80x", {'?', '?', '?', 'x'}},  // c-caron, en dash, an emoji
        // Not well-formed UTF-8: a lone lead byte, an overlong form, a surrogate, a cut
        // sequence at the end: each byte read as Latin-1.
        {"\xC3x", {'?', 'x'}},
        {"\xC1\x81", {'?', '?'}},
        {"\xED\xA0\x80", {'?', '?', '?'}},
        {"a\xC3", {'a', '?'}},
    };
    for (const Row& r : rows) {
        std::uint8_t s[GSM_MAX_SEPTETS];
        const std::size_t n = gsm_map_text(r.text.c_str(), r.text.size() + 1, s);
        EXPECT_EQ(std::vector<std::uint8_t>(s, s + n), r.septets) << r.text;
    }
    // Escape pairs count against 160 and are never split: 159 letters and a '[' give 159.
    std::uint8_t s[GSM_MAX_SEPTETS];
    const std::string t = std::string(159, 'x') + "[";
    EXPECT_EQ(gsm_map_text(t.c_str(), t.size() + 1, s), 159u);
    const std::string u = std::string(158, 'x') + "[";
    EXPECT_EQ(gsm_map_text(u.c_str(), u.size() + 1, s), 160u);
    // A field without a terminator is read only up to its size.
    const char field[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(gsm_map_text(field, 3, s), 3u);
    // ... and a sequence cut by the field's end is never completed from beyond it.
    const char cut[3] = {'a', '\xC3', '\x84'};
    EXPECT_EQ(gsm_map_text(cut, 2, s), 2u);
    EXPECT_EQ(s[1], '?');
}

TEST(GsmPdu, NumberRules) {
    struct Row {
        const char* text;
        int result;
        const char* digits;
        std::uint8_t type;
    } rows[] = {
        {"+447700900123", GSM_NUMBER_OK, "447700900123", GSM_TOA_INTERNATIONAL},
        {"0603123456", GSM_NUMBER_OK, "0603123456", GSM_TOA_UNKNOWN},  // national: every digit kept
        {"  +391 \r", GSM_NUMBER_OK, "391", GSM_TOA_INTERNATIONAL},
        {"\t123\r\n", GSM_NUMBER_OK, "123", GSM_TOA_UNKNOWN},
        {"", GSM_NUMBER_EMPTY, "", GSM_TOA_UNKNOWN},
        {" \r", GSM_NUMBER_EMPTY, "", GSM_TOA_UNKNOWN},
        {"+", GSM_NUMBER_BAD, "", GSM_TOA_INTERNATIONAL},
        {"12-34", GSM_NUMBER_OK, "1234", GSM_TOA_UNKNOWN},  // separators inside are dropped
        {"+44 7700", GSM_NUMBER_OK, "447700", GSM_TOA_INTERNATIONAL},
        {"0903 12a", GSM_NUMBER_BAD, "", GSM_TOA_UNKNOWN},
        {"++44", GSM_NUMBER_BAD, "", GSM_TOA_INTERNATIONAL},
        {"123456789012345678901", GSM_NUMBER_BAD, "", GSM_TOA_UNKNOWN},  // 21 digits: no address holds them
    };
    for (const Row& r : rows) {
        GsmNumber n{};
        EXPECT_EQ(gsm_number(r.text, std::strlen(r.text) + 1, &n), r.result) << r.text;
        if (r.result == GSM_NUMBER_OK) {
            EXPECT_EQ(std::string(n.digits, n.count), r.digits) << r.text;
            EXPECT_EQ(n.type, r.type) << r.text;
        }
    }
    // A full 32-byte field without a terminator is bounded by its size.
    char field[32];
    std::memset(field, '7', sizeof field);
    GsmNumber n{};
    EXPECT_EQ(gsm_number(field, 20, &n), GSM_NUMBER_OK);
    EXPECT_EQ(n.count, 20u);
}

TEST(GsmPdu, WholePdusAndTheirCmgsLength) {
    struct Row {
        const char* centre;
        const char* dest;
        const char* text;
        const char* pdu;
        std::size_t cmgs;
    } rows[] = {
        {"+391", "+447", "hello", "039193F1110003914 4F70000AA05E8329BFD06", 15},
        {"+391", "0603", "hi", "039193F1110004816030 0000AA02E834", 12},
        {"", "+447", "hello", "00110003914 4F70000AA05E8329BFD06", 15},  // the SIM's own centre
    };
    for (const Row& r : rows) {
        GsmNumber c{};
        if (r.centre[0]) c = number(r.centre);
        const GsmNumber d = number(r.dest);
        std::uint8_t s[GSM_MAX_SEPTETS];
        const std::size_t n = gsm_map_text(r.text, std::strlen(r.text) + 1, s);
        GsmPdu pdu{};
        gsm_build_pdu(&pdu, c, d, s, n);
        std::string want = r.pdu;
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        char h[2 * GSM_PDU_CAP + 1];
        EXPECT_EQ(gsm_pdu_hex(pdu, h), want.size());
        EXPECT_EQ(std::string(h), want) << r.text;
        EXPECT_EQ(pdu.tpdu_length, r.cmgs) << r.text;
    }
    // The longest PDU (20-digit centre and destination, 160 septets) fits its buffer.
    const GsmNumber big = number("+12345678901234567890");
    std::uint8_t s[GSM_MAX_SEPTETS];
    std::memset(s, 'x', sizeof s);
    GsmPdu pdu{};
    gsm_build_pdu(&pdu, big, big, s, GSM_MAX_SEPTETS);
    EXPECT_EQ(pdu.length, 12u + 14u + 4u + 140u);
    EXPECT_LE(pdu.length, GSM_PDU_CAP);
}
