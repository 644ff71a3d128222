// Unit identity helpers: model text, TORVA poll variant, defaults and the --unit option
// parser. Must never do I/O.
#include "tools/upssim/unit.h"

#include <cstdlib>
#include <vector>

namespace upssim {

// Builds a Unit from its text description and keeps its dependent fields in step. parse_unit_spec
// resets the unit, reads id and family, then the options from left to right, since the family
// decides which options exist, and calls finish_defaults last because texts and phase values
// depend on the options. The TORVA poll variant has no field of its own: it is worked out from the
// last digit of code and bit 0 of id_byte100.
const char* family_name(Family f) {
    switch (f) {
        case Family::Torva: return "torva";
        case Family::Quelm21: return "quelm21";
        case Family::Quelm30: return "quelm30";
    }
    return "?";
}

static char baud_char(int baud) {
    switch (baud) {
        case 1200: return '1';
        case 4800: return '4';
        case 9600: return '9';
        default: return '2';
    }
}

// Quelm30 at 9600 gives QUELM39-UPSSIM, Torva at 2400 gives TORVA-2-UPSSIM.
std::string model_text(const Unit& u) {
    std::string s = u.family == Family::Torva ? "TORVA" : "QUELM";
    s += u.family == Family::Quelm30 ? '3' : '-';
    s += baud_char(u.baud);
    s += "-UPSSIM";
    return s;
}

int torva_variant(const Unit& u) {
    // Code 103 ends in 3 and gives 0 whatever byte 100 holds; code 104 gives 1 with '0' there and
    // 2 with '1', whose bit 0 is set.
    int d = u.code >= 3000 ? (u.code - 3000) % 10 : u.code % 10;
    if (d < 4) return 0;
    return (u.id_byte100 & 1) ? 2 : 1;
}

void set_torva_variant(Unit& u, int v) {
    int base = u.code >= 3000 ? u.code - 3000 : u.code;
    int d = base % 10;
    // Moves the last digit just over the border and leaves it alone when it is on the right side:
    // 107 becomes 103 for variant 0, 103 becomes 104 for 1 or 2.
    if (v == 0 && d >= 4) u.code -= d - 3;
    if (v != 0 && d < 4) u.code += 4 - d;
    u.id_byte100 = static_cast<uint8_t>((u.id_byte100 & ~1u) | (v == 2 ? 1u : 0u));
}

static std::string pad(std::string s, size_t n) {
    // Cuts a longer text as well as filling a shorter one.
    s.resize(n, ' ');
    return s;
}

void finish_defaults(Unit& u) {
    bool three_in = false, three_out = false;
    if (u.family == Family::Torva) {
        three_out = u.code >= 3000;
        three_in = three_out;
    } else {
        // phases 1 is one phase in and out, 2 one in and three out, 3 three in and one out, 4
        // three both ways.
        three_in = u.phases == 3 || u.phases == 4;
        three_out = u.phases == 2 || u.phases == 4;
        if (u.id1.empty()) u.id1 = model_text(u);
        if (u.id2.empty()) u.id2 = "UNIT " + std::to_string(u.id);
        u.id1 = pad(u.id1, 16);
        u.id2 = pad(u.id2, 16);
        u.fw_text = pad(u.fw_text, 12);
        if (u.family == Family::Quelm21) u.quelm_status[0] = 0x8;  // inverter on
    }
    // Phase 0 is the pattern: its currents and load are copied, or zeros are written, so values
    // set earlier for the other two phases are lost.
    for (int k = 1; k < 3; ++k) {
        u.in_v[k] = three_in ? 2300 : 0;
        u.in_i[k] = three_in ? u.in_i[0] : 0;
        u.out_v[k] = three_out ? 2300 : 0;
        u.byp_v[k] = three_out ? 2300 : 0;
        u.load[k] = three_out ? u.load[0] : 0;
        u.out_i[k] = three_out ? u.out_i[0] : 0;
    }
}

static std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        // Empty parts are kept, so 3::silent gives three parts and the empty one is later refused
        // as a family.
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

// Texts go into frames between STX and ETX: control characters would break them.
static bool printable(const std::string& s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

static bool to_int(const std::string& s, long lo, long hi, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // Base 0 takes 0x10 as 16 and 010 as 8. A number too big for long is clamped by strtol and
    // then fails the range test.
    long v = std::strtol(s.c_str(), &end, 0);
    if (*end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

std::string parse_unit_spec(const std::string& desc, Unit& u) {
    std::vector<std::string> f = split(desc, ':');
    if (f.size() < 2) return "expected ID:FAMILY[:OPTION]...";
    u = Unit{};
    if (!to_int(f[0], 0, 15, u.id)) return "unit id must be 0..15";
    if (f[1] == "torva") u.family = Family::Torva;
    else if (f[1] == "quelm21") u.family = Family::Quelm21;
    else if (f[1] == "quelm30") u.family = Family::Quelm30;
    else return "family must be torva, quelm21 or quelm30";
    u.addr = u.id;
    // Kept aside until the loop ends, because code may follow variant in the text.
    int variant = -1;
    bool code_given = false;
    for (size_t i = 2; i < f.size(); ++i) {
        const std::string& o = f[i];
        size_t eq = o.find('=');
        std::string key = o.substr(0, eq);
        std::string val = eq == std::string::npos ? "" : o.substr(eq + 1);
        bool torva = u.family == Family::Torva;
        if (key == "addr") {
            // 222 is the highest QUELM address: 0x21 + 222 is 0xFF, the last value a byte holds.
            if (!to_int(val, 0, torva ? 15 : 0xDE, u.addr))
                return torva ? "addr must be 0..15" : "addr must be 0..222";
        } else if (key == "baud") {
            if (!to_int(val, 1200, 9600, u.baud) ||
                (u.baud != 1200 && u.baud != 2400 && u.baud != 4800 && u.baud != 9600))
                return "baud must be 1200, 2400, 4800 or 9600";
        } else if (key == "silent" && val.empty()) {
            u.silent = true;
        } else if (key == "badcheck" && val.empty()) {
            u.badcheck = true;
        } else if (torva && key == "variant") {
            if (!to_int(val, 0, 2, variant)) return "variant must be 0, 1 or 2";
        } else if (torva && key == "code") {
            if (!to_int(val, 0, 0xFFFF, u.code)) return "code must be 0..65535";
            code_given = true;
        } else if (torva && key == "fw") {
            if (!to_int(val, 0, 0xFFFF, u.fw_num)) return "fw must be 0..65535";
        } else if (!torva && key == "crc" && val.empty()) {
            u.mode = QuelmMode::Crc;
        } else if (!torva && key == "sum" && val.empty()) {
            u.mode = QuelmMode::Sum;
        } else if (!torva && key == "nak" && val.empty()) {
            u.nak = true;
        } else if (!torva && key == "phases") {
            if (!to_int(val, 1, 4, u.phases)) return "phases must be 1..4";
        } else if (!torva && key == "fw") {
            if (val.size() > 12 || !printable(val)) return "fw is at most 12 printable characters";
            u.fw_text = val;
        } else {
            return "unknown option '" + o + "' for " + family_name(u.family);
        }
    }
    // Without a code, one that fits is chosen. A given code has to agree: code=3005 ends in 5, so
    // variant 1 or 2 passes and 0 is refused.
    if (u.family == Family::Torva && variant >= 0) {
        if (!code_given) u.code = variant == 0 ? 103 : 104;
        int d = (u.code >= 3000 ? u.code - 3000 : u.code) % 10;
        if ((variant == 0) != (d < 4)) return "code and variant disagree (variant 0 needs code % 10 below 4)";
        u.id_byte100 = static_cast<uint8_t>((u.id_byte100 & ~1u) | (variant == 2 ? 1u : 0u));
    }
    finish_defaults(u);
    return "";
}

}  // namespace upssim
