// Control command interpreter of the simulator (see control.h). Changes unit state only
// through the fields of Unit; must never touch descriptors.
#include "tools/upssim/control.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace upssim {

// Interprets one text line at a time and returns the whole reply as a string. run_command splits
// the line into words, picks the operation and, for unit commands, looks the unit up on the Line;
// "set" then passes its remaining words to set_key, which checks them and writes the Unit fields.
// Status and record text is read from the same Line, while pace and quit live in ControlState.
// Helpers report failure as a reason text, empty meaning success, and run_command turns that into
// the closing OK or ERR.
const char* const kControlHelp =
    "commands (one per line; every reply ends with OK or ERR <reason>):\n"
    "  status [ID] | dump [ID]     state, counters and records\n"
    "  records                     UPS-off and UPS-command records only\n"
    "  set ID KEY VALUE...         change a unit (keys below)\n"
    "  silent ID on|off            the unit stops/starts answering\n"
    "  badcheck ID on|off          answers carry a wrong check code\n"
    "  nak ID on|off               QUELM: refuse every request\n"
    "  pace on|off                 pace output at the unit's baud rate\n"
    "  clear                       zero all counters, drop the records\n"
    "  quit                        stop the simulator\n"
    "set keys: battery low overload bypass standby (0|1); capacity (%); runtime (min|none);\n"
    "  load (% x1..3); in_v out_v bypass_v (V x1..3); in_i out_i (A x1..3);\n"
    "  in_freq out_freq bypass_freq (Hz); batt_v (V); batt_i (A); temp (C);\n"
    "  va watts nom_batt_v ah rating rating10; fw; TORVA: code variant alarm HEX8 raw OFF HEX|clear;\n"
    "  status HEX (TORVA 24 digits = bytes 19..30, QUELM one digit per status character);\n"
    "  bit N.B 0|1 (TORVA answer byte 19..34, QUELM status character); QUELM: rc HEX44;\n"
    "  quelm30: field 282|284|286|296|332|334 VALUE\n";

namespace {

// Splits on any run of whitespace and knows no quoting, so a value can never contain a space.
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    std::string t;
    while (in >> t) w.push_back(t);
    return w;
}

// Accepts decimal only: "0x10" fails because parsing stops at the x. Numbers too large for a long
// are saturated by strtol and then fail the range test, as long as the bounds are narrower than
// long. out is written only on success.
bool to_long(const std::string& s, long lo, long hi, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// "230", "49.9", "-3.25" -> tenths (rounded half away from zero).
bool to_tenths(const std::string& s, long lo, long hi, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // lo and hi are in tenths, like the result. The negated form also refuses "nan", which strtod
    // accepts and for which both comparisons are false.
    if (*end != '\0' || !(v * 10 >= lo && v * 10 <= hi)) return false;
    // The cast cuts toward zero, so half a unit is added in the direction of the sign first: -3.25
    // becomes -32.5, then -33.
    out = static_cast<long>(v * 10 + (v < 0 ? -0.5 : 0.5));
    return true;
}

bool on_off(const std::string& s, bool& v) {
    if (s == "1" || s == "on") { v = true; return true; }
    if (s == "0" || s == "off") { v = false; return true; }
    return false;
}

// Delivers one element per digit, each 0..15, not packed bytes; callers join pairs themselves or
// use a digit as a whole status character. The length must match n exactly.
bool hex_digits(const std::string& s, size_t n, std::vector<uint8_t>& out) {
    if (s.size() != n) return false;
    out.clear();
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        // Both letter cases are accepted: 'b' is raised to 'B' and gives 11.
        out.push_back(static_cast<uint8_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10)));
    }
    return true;
}

// The sign is printed apart because -3 / 10 is 0 and would lose it; this way -3 gives "-0.3".
std::string tenths(long v) {
    char t[32];
    std::snprintf(t, sizeof t, "%s%ld.%ld", v < 0 ? "-" : "", std::labs(v) / 10, std::labs(v) % 10);
    return t;
}

std::string tenths3(const int v[3]) { return tenths(v[0]) + "," + tenths(v[1]) + "," + tenths(v[2]); }

// Named flags: where each lives in the unit's status bits.
struct FlagPlace {
    // Stays -1 when the family has no such flag; test this before using the index.
    int index = -1;      // TORVA: torva_status index (answer byte - 19); QUELM: status character
    uint8_t mask = 0;
    // True when the flag is on while its bit is clear.
    bool inverted = false;
};

// Quelm30 has no branch, so each name gives the default index of -1 there. The same table serves
// reading and writing, which keeps "set" and "status" in agreement.
FlagPlace flag_place(const Unit& u, const std::string& name) {
    if (u.family == Family::Torva) {
        // Index 12 is answer byte 31, the first of the four alarm bytes; bit 0x08 is also the one
        // torva_body tests to decide that the battery is discharging.
        if (name == "battery") return {12, 0x08};
        if (name == "low") return {12, 0x10};
        if (name == "overload") return {12, 0x80};
        if (name == "bypass") return {12, 0x02};
        if (name == "standby") return {15, 0x04};
    } else if (u.family == Family::Quelm21) {
        if (name == "battery") return {0, 0x2};
        if (name == "low") return {0, 0x1};
        // Inverted: standby is on when bit 3 of the first status character is 0.
        if (name == "standby") return {0, 0x8, true};
        if (name == "bypass") return {1, 0x8};
        if (name == "overload") return {4, 0x4};
    }
    return {};
}

// Needs an index of 0 or more, which set_key checks beforehand. The pointer leads into the unit
// itself, so writing through it changes the next answer.
uint8_t* flag_byte(Unit& u, const FlagPlace& p) {
    return u.family == Family::Torva ? &u.torva_status[p.index] : &u.quelm_status[p.index];
}

int get_flag(const Unit& u, const std::string& name) {
    FlagPlace p = flag_place(u, name);
    // A flag unknown to the family reads as 0.
    if (p.index < 0) return 0;
    uint8_t b = u.family == Family::Torva ? u.torva_status[p.index] : u.quelm_status[p.index];
    bool set = (b & p.mask) != 0;
    // Comparing with inverted flips the result only for inverted flags: a Quelm21 status character
    // of 0 reports standby 1, and 8 reports 0.
    return set != p.inverted;
}

// Produces three lines for a unit: identity and switches, measured state, and counters. Each
// begins with "unit" and the id, so a reader can pick out one unit's lines.
std::string unit_lines(const Unit& u) {
    std::ostringstream o;
    std::string id = "unit " + std::to_string(u.id);
    o << id << " family=" << family_name(u.family) << " addr=" << u.addr << " model=" << model_text(u)
      << " baud=" << u.baud;
    if (u.family == Family::Torva) {
        o << " variant=" << torva_variant(u) << " code=" << u.code << " fw=" << u.fw_num;
    } else {
        // Trims a copy; the stored text keeps the padding that "set fw" gave it.
        std::string fw = u.fw_text;
        while (!fw.empty() && fw.back() == ' ') fw.pop_back();
        o << " mode=" << (u.mode == QuelmMode::Crc ? "crc" : "sum") << " phases=" << u.phases
          << " fw=" << fw;
    }
    o << " silent=" << u.silent << " badcheck=" << u.badcheck << " nak=" << u.nak << "\n";
    o << id << " state";
    if (u.family != Family::Quelm30)
        for (const char* f : {"battery", "low", "overload", "bypass", "standby"}) o << " " << f << "=" << get_flag(u, f);
    // Voltages, currents and frequencies are stored in tenths and printed with one decimal, in the
    // form "set" accepts.
    o << " capacity=" << u.capacity << " runtime=" << (u.runtime < 0 ? std::string("none") : std::to_string(u.runtime))
      << " load=" << u.load[0] << "," << u.load[1] << "," << u.load[2] << " in_v=" << tenths3(u.in_v)
      << " out_v=" << tenths3(u.out_v) << " bypass_v=" << tenths3(u.byp_v) << " in_i=" << tenths3(u.in_i)
      << " out_i=" << tenths3(u.out_i) << " in_freq=" << tenths(u.in_f) << " out_freq=" << tenths(u.out_f)
      << " bypass_freq=" << tenths(u.byp_f) << " batt_v=" << tenths(u.batt_v) << " batt_i=" << tenths(u.batt_i)
      << " temp=" << u.temp << " va=" << u.va << " watts=" << u.watts << " nom_batt_v=" << u.nom_batt_v
      << " ah=" << u.ah << " rating=" << u.rating << " rating10=" << u.rating10;
    if (u.family == Family::Torva) {
        // The 16 status bytes are split 12 and 4, as the "status" and "alarm" keys take them, so
        // printed digits can be sent back unchanged.
        o << " status=" << to_hex(u.torva_status, 12, "") << " alarm=" << to_hex(u.torva_status + 12, 4, "");
        if (u.pending_restart >= 0) o << " pending_restart=" << u.pending_restart;
    } else {
        std::string s;
        // One hex digit per status character, 5 or 12 by family. The mask keeps the index inside
        // the 16 digits.
        for (int i = 0; i < (u.family == Family::Quelm21 ? 5 : 12); ++i) s += "0123456789ABCDEF"[u.quelm_status[i] & 0xF];
        o << " status=" << s << " rc=" << to_hex(u.quelm_rc, 22, "");
        if (u.family == Family::Quelm30)
            o << " field282=" << u.sts_field[0] << " field284=" << u.sts_field[1] << " field286=" << u.sts_field[2]
              << " field296=" << u.sts_field[3] << " field332=" << u.sts_field[4] << " field334=" << u.sts_field[5];
    }
    o << "\n";
    const UnitCounters& c = u.counters;
    o << id << " counters polls=" << c.polls << " polls_f0=" << c.polls_f0 << " ext_polls=" << c.ext_polls
      << " gi=" << c.gi << " gn=" << c.gn << " rs=" << c.rs << " re=" << c.re << " rc=" << c.rc
      << " command_frames=" << c.command_frames << " answers=" << c.answers << " naks=" << c.naks
      << " bad_check_rx=" << c.bad_check_rx << " unknown_rx=" << c.unknown_rx << " silent_drops=" << c.silent_drops
      << "\n";
    return o.str();
}

// An UPS-off record shows its delay and restart, a negative restart being "none"; the other kind
// shows its command code. Both end with the time and the frame bytes in hex without separators.
std::string record_line(const Record& r) {
    std::ostringstream o;
    o << "record " << r.seq << (r.kind == RecordKind::UpsOff ? " upsoff" : " command") << " unit=" << r.unit
      << " family=" << family_name(r.family);
    if (r.kind == RecordKind::UpsOff)
        o << " delay=" << r.delay << " restart=" << (r.restart < 0 ? std::string("none") : std::to_string(r.restart));
    else
        o << " code=" << r.command;
    if (!r.text.empty()) o << " text=" << r.text;
    o << " time=" << static_cast<long long>(r.when) << " frame=" << to_hex(r.frame.data(), r.frame.size(), "") << "\n";
    return o.str();
}

// One "set" on unit u; returns "" or the reason it was refused.
std::string set_key(Unit& u, const std::string& key, const std::vector<std::string>& v) {
    bool torva = u.family == Family::Torva;
    bool q30 = u.family == Family::Quelm30;
    // Later branches read v[0] without asking, so an empty list has to be refused here.
    if (v.empty()) return "missing value";
    long n = 0;
    // Flags are tried before the other keys, and through the family's table, so one name can
    // address different bits in different families.
    FlagPlace fp = flag_place(u, key);
    if (fp.index >= 0) {
        bool on = false;
        if (v.size() != 1 || !on_off(v[0], on)) return key + " takes 0 or 1";
        uint8_t* b = flag_byte(u, fp);
        // For Quelm21 "standby 1", on and inverted are both true, so the bit is cleared; "standby
        // 0" sets it.
        if (on != fp.inverted) *b = static_cast<uint8_t>(*b | fp.mask);
        else *b = static_cast<uint8_t>(*b & ~fp.mask);
        return "";
    }
    // Reached only when the family has no place for the flag, as with Quelm30; the caller gets a
    // hint instead of "unknown key".
    if (key == "battery" || key == "low" || key == "overload" || key == "bypass" || key == "standby")
        return key + " is not a flag of " + family_name(u.family) + " (use status or bit)";
    // The field changes only after the number has passed the range test, so a refused value leaves
    // the unit as it was.
    auto one_int = [&](int& field, long lo, long hi) -> std::string {
        if (v.size() != 1 || !to_long(v[0], lo, hi, n)) return key + " takes one number " + std::to_string(lo) + ".." + std::to_string(hi);
        field = static_cast<int>(n);
        return "";
    };
    // hi counts tenths: 65535 allows values up to 6553.5, the most a 16-bit field in tenths can
    // carry.
    auto one_tenths = [&](int& field, long hi) -> std::string {
        if (v.size() != 1 || !to_tenths(v[0], 0, hi, n)) return key + " takes one value 0.." + tenths(hi);
        field = static_cast<int>(n);
        return "";
    };
    // Values fill the phases from L1 on, and phases not named keep what they had: "load 40 50"
    // leaves L3 alone.
    auto phases = [&](int* field, bool tenth, long hi) -> std::string {
        if (v.size() > 3) return key + " takes 1 to 3 values (L1 L2 L3)";
        for (size_t i = 0; i < v.size(); ++i) {
            bool ok = tenth ? to_tenths(v[i], 0, hi, n) : to_long(v[i], 0, hi, n);
            if (!ok) return key + ": bad value '" + v[i] + "'";
            field[i] = static_cast<int>(n);
        }
        return "";
    };
    if (key == "capacity") return one_int(u.capacity, 0, 255);
    if (key == "runtime") {
        if (v.size() == 1 && v[0] == "none") { u.runtime = -1; return ""; }
        // Stops at 0xFFFE because 0xFFFF in a TORVA answer already means no runtime.
        return one_int(u.runtime, 0, 0xFFFE);
    }
    if (key == "temp") return one_int(u.temp, 0, 255);
    if (key == "load") return phases(u.load, false, 255);
    if (key == "in_v") return phases(u.in_v, true, 65535);
    if (key == "out_v") return phases(u.out_v, true, 65535);
    if (key == "bypass_v") return phases(u.byp_v, true, 65535);
    if (key == "in_i") return phases(u.in_i, true, 65535);
    if (key == "out_i") return phases(u.out_i, true, 65535);
    if (key == "in_freq") return one_tenths(u.in_f, 65535);
    if (key == "out_freq") return one_tenths(u.out_f, 65535);
    if (key == "bypass_freq") return one_tenths(u.byp_f, 65535);
    if (key == "batt_v") return one_tenths(u.batt_v, 65535);
    if (key == "batt_i") return one_tenths(u.batt_i, 65535);
    // The limits follow the GN fields: five nibble characters hold up to 0xFFFFF, three up to
    // 0xFFF.
    if (key == "va") return one_int(u.va, 0, 0xFFFFF);
    if (key == "watts") return one_int(u.watts, 0, 0xFFFFF);
    if (key == "nom_batt_v") return one_int(u.nom_batt_v, 0, 0xFFF);
    if (key == "ah") return one_int(u.ah, 0, 0xFFFF);
    if (key == "rating") return one_int(u.rating, 0, 0xFFF);
    if (key == "rating10") return one_int(u.rating10, 0, 0xFFF);
    if (key == "fw") {
        // TORVA firmware is a number; the other families store it as text.
        if (torva) return one_int(u.fw_num, 0, 0xFFFF);
        bool printable = v.size() == 1;
        for (char c : v.empty() ? std::string() : v[0]) printable = printable && c >= 0x20 && c <= 0x7E;
        if (!printable || v[0].size() > 12) return "fw takes one printable text of at most 12 characters";
        u.fw_text = v[0];
        // Padded to the 12 characters the GI answer gives to this text.
        u.fw_text.resize(12, ' ');
        return "";
    }
    if (torva && key == "code") return one_int(u.code, 0, 0xFFFF);
    if (torva && key == "variant") {
        // Parsed into a local first, so set_torva_variant runs only with 0, 1 or 2.
        int var = 0;
        std::string e = one_int(var, 0, 2);
        if (e.empty()) set_torva_variant(u, var);
        return e;
    }
    if (key == "status") {
        std::vector<uint8_t> d;
        if (torva) {
            if (v.size() != 1 || !hex_digits(v[0], 24, d)) return "status takes 24 hex digits (answer bytes 19..30)";
            // Two digits make one byte, high digit first: "3F" gives 3 and 15, stored as 0x3F. The
            // four alarm bytes are not touched.
            for (int i = 0; i < 12; ++i) u.torva_status[i] = static_cast<uint8_t>(d[2 * i] << 4 | d[2 * i + 1]);
        } else {
            size_t cnt = q30 ? 12 : 5;
            if (v.size() != 1 || !hex_digits(v[0], cnt, d))
                return "status takes " + std::to_string(cnt) + " hex digits (one per status character)";
            // Here each digit is a whole status character, so nothing is paired.
            for (size_t i = 0; i < cnt; ++i) u.quelm_status[i] = d[i];
        }
        return "";
    }
    if (torva && key == "alarm") {
        std::vector<uint8_t> d;
        if (v.size() != 1 || !hex_digits(v[0], 8, d)) return "alarm takes 8 hex digits (answer bytes 31..34)";
        // Index 12 is answer byte 31, right after the bytes that "status" sets.
        for (int i = 0; i < 4; ++i) u.torva_status[12 + i] = static_cast<uint8_t>(d[2 * i] << 4 | d[2 * i + 1]);
        return "";
    }
    if (key == "bit") {
        long pos = 0, bit = 0;
        bool on = false;
        size_t dot = v[0].find('.');
        if (v.size() != 2 || dot == std::string::npos || !on_off(v[1], on)) return "bit takes N.B and 0|1";
        // "31.3" splits into byte 31 and bit 3, which lands on index 12 with mask 0x08, the same
        // bit as the battery flag.
        std::string a = v[0].substr(0, dot), b = v[0].substr(dot + 1);
        uint8_t* byte = nullptr;
        if (torva) {
            if (!to_long(a, 19, 34, pos) || !to_long(b, 0, 7, bit)) return "TORVA bit: answer byte 19..34, bit 0..7";
            // The table starts at answer byte 19, hence the subtraction; the range 19..34 keeps
            // the index in 0..15.
            byte = &u.torva_status[pos - 19];
        } else {
            // A status character carries a nibble, so only bits 0..3 exist. Positions count from 0
            // here, not from the start of the frame.
            if (!to_long(a, 0, q30 ? 11 : 4, pos) || !to_long(b, 0, 3, bit))
                return std::string("QUELM bit: status character 0..") + (q30 ? "11" : "4") + ", bit 0..3";
            byte = &u.quelm_status[pos];
        }
        if (on) *byte = static_cast<uint8_t>(*byte | (1u << bit));
        else *byte = static_cast<uint8_t>(*byte & ~(1u << bit));
        return "";
    }
    if (!torva && key == "rc") {
        std::vector<uint8_t> d;
        if (v.size() != 1 || !hex_digits(v[0], 44, d)) return "rc takes 44 hex digits (22 bytes)";
        for (int i = 0; i < 22; ++i) u.quelm_rc[i] = static_cast<uint8_t>(d[2 * i] << 4 | d[2 * i + 1]);
        return "";
    }
    if (q30 && key == "field") {
        // The position of a number in this list is its index in sts_field, so the order must match
        // what the RS and RE builders and unit_lines expect.
        static const int kFields[6] = {282, 284, 286, 296, 332, 334};
        long f = 0;
        if (v.size() != 2 || !to_long(v[0], 0, 999, f)) return "field takes NUMBER VALUE";
        for (int i = 0; i < 6; ++i)
            if (kFields[i] == f) {
                // Index 4, field 332, is sent as two nibble characters in the RS answer; the
                // others take three in RE, hence 0xFF against 0xFFF.
                if (!to_long(v[1], 0, i == 4 ? 0xFF : 0xFFF, n)) return "field value out of range";
                u.sts_field[i] = static_cast<int>(n);
                return "";
            }
        return "field must be 282, 284, 286, 296, 332 or 334";
    }
    if (torva && key == "raw") {
        if (v.size() == 1 && v[0] == "clear") { u.torva_raw.clear(); return ""; }
        long off = 0;
        std::vector<uint8_t> d;
        // The digit count must be even, and the run has to end before the sum at 162: two bytes at
        // 160 fit, three do not.
        if (v.size() != 2 || !to_long(v[0], 2, 161, off) || v[1].size() % 2 || !hex_digits(v[1], v[1].size(), d) ||
            d.empty() || off + static_cast<long>(d.size() / 2) > 162)
            return "raw takes OFFSET (2..161) and HEX bytes that end before 162, or 'clear'";
        // A run that starts in the common part must also end there: two bytes at 99 cover 99 and
        // 100 and pass, three would reach 101. Runs starting at 101 or later show only in the
        // extended answer.
        if (off <= 100 && off + static_cast<long>(d.size() / 2) > 101) return "raw bytes may not cover the check bytes 101..102";
        // Overrides add up over several commands, a later one replacing an earlier one at the same
        // offset, until "raw clear" drops them all.
        for (size_t i = 0; i < d.size() / 2; ++i)
            u.torva_raw[static_cast<int>(off + i)] = static_cast<uint8_t>(d[2 * i] << 4 | d[2 * i + 1]);
        return "";
    }
    return "unknown key '" + key + "' for " + family_name(u.family);
}

}  // namespace

// A negative only_unit selects all units. The first line describes the whole line, so its counters
// and record total are not narrowed by the choice of unit.
std::string status_text(const Line& line, const ControlState& st, int only_unit) {
    std::ostringstream o;
    const LineCounters& c = line.counters;
    o << "line units=" << line.units.size() << " pace=" << st.pace << " rx_bytes=" << c.rx_bytes
      << " rx_frames=" << c.rx_frames << " junk_bytes=" << c.junk_bytes << " unaddressed=" << c.unaddressed
      << " malformed=" << c.malformed << " records=" << line.records.size() << "\n";
    for (const Unit& u : line.units)
        if (only_unit < 0 || u.id == only_unit) o << unit_lines(u);
    for (const Record& r : line.records)
        if (only_unit < 0 || r.unit == only_unit) o << record_line(r);
    return o.str();
}

std::string run_command(Line& line, ControlState& st, const std::string& command) {
    std::vector<std::string> w = words(command);
    auto err = [](const std::string& why) { return "ERR " + why + "\n"; };
    // Guards the w[0] below.
    if (w.empty()) return err("empty command");
    const std::string& op = w[0];
    // Leaves u null when it returns a reason, so callers must check the text before using the
    // pointer.
    auto get_unit = [&](Unit*& u) -> std::string {
        long id = 0;
        if (w.size() < 2 || !to_long(w[1], 0, 15, id)) return "unit id 0..15 expected";
        u = line.unit(static_cast<int>(id));
        return u ? "" : "no unit " + w[1];
    };
    if (op == "help") return std::string(kControlHelp) + "OK\n";
    if (op == "status" || op == "dump") {
        // Stays -1 without an ID, which status_text takes as all units.
        long id = -1;
        // The existence of the unit is checked here because status_text would simply print no unit
        // lines for an unknown id.
        if (w.size() > 2 || (w.size() == 2 && (!to_long(w[1], 0, 15, id) || !line.unit(static_cast<int>(id)))))
            return err("usage: " + op + " [ID]");
        return status_text(line, st, static_cast<int>(id)) + "OK\n";
    }
    if (op == "records") {
        if (w.size() != 1) return err("usage: records");
        std::string s;
        for (const Record& r : line.records) s += record_line(r);
        return s + "OK\n";
    }
    if (op == "clear") {
        line.clear_counters();
        return "OK\n";
    }
    if (op == "quit") {
        // Only raises the flag; the reply is still returned, and stopping is up to whoever holds
        // st.
        st.quit = true;
        return "OK\n";
    }
    if (op == "pace") {
        bool on = false;
        if (w.size() != 2 || !on_off(w[1], on)) return err("usage: pace on|off");
        st.pace = on;
        return "OK\n";
    }
    // The three switches share their parsing and differ only in the field written. For nak the
    // family is checked last, so a TORVA unit is refused even for "off".
    if (op == "silent" || op == "badcheck" || op == "nak") {
        Unit* u = nullptr;
        std::string e = get_unit(u);
        if (!e.empty()) return err(e);
        bool on = false;
        if (w.size() != 3 || !on_off(w[2], on)) return err("usage: " + op + " ID on|off");
        if (op == "silent") u->silent = on;
        else if (op == "badcheck") u->badcheck = on;
        else if (!is_quelm(u->family)) return err("nak is for QUELM units");
        else u->nak = on;
        return "OK\n";
    }
    if (op == "set") {
        Unit* u = nullptr;
        std::string e = get_unit(u);
        if (!e.empty()) return err(e);
        // Four words are the minimum, which also makes w[2] and the iterator at position 3 valid.
        if (w.size() < 4) return err("usage: set ID KEY VALUE...");
        std::vector<std::string> vals(w.begin() + 3, w.end());
        // set_key receives only the values; its reason text becomes the ERR reply.
        e = set_key(*u, w[2], vals);
        return e.empty() ? "OK\n" : err(e);
    }
    return err("unknown command '" + op + "' (try help)");
}

}  // namespace upssim
