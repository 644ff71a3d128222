// Answer frames of the simulated units (see answers.h). Offsets are those of the units'
// wire format; must never be taken from the daemon's decoders.
#include "tools/upssim/answers.h"

#include <algorithm>

namespace upssim {

namespace {

// Turns the fields of a Unit into the bytes it would send. The TORVA builders start from a zeroed
// buffer of fixed length, let one shared routine fill bytes 2..100, lay the raw overrides on top
// and compute the sum last, so overridden bytes up to the sum are covered by it. The QUELM side
// first builds a data area as fixed-width text, then wraps it in a frame with length and check
// code. Values that do not fit their field are clamped, not wrapped.
uint8_t clamp8(long v) { return static_cast<uint8_t>(std::clamp<long>(v, 0, 255)); }
uint16_t clamp16(long v) { return static_cast<uint16_t>(std::clamp<long>(v, 0, 0xFFFF)); }
// Rounds half away from zero: 2305 / 10 gives 231 and -25 / 10 gives -3. A zero divisor yields 0,
// which torva_body needs for units whose nominal current comes out as 0.
long round_div(long a, long b) { return b == 0 ? 0 : (a >= 0 ? (a + b / 2) / b : (a - b / 2) / b); }

// Low byte first: 0x1234 is stored as 34 12. The caller must leave room for off + 1.
void put16(Bytes& f, size_t off, uint16_t v) {
    f[off] = static_cast<uint8_t>(v & 0xFF);
    f[off + 1] = static_cast<uint8_t>(v >> 8);
}

// Codes from 3000 up hold ten times the kVA above 3000, lower ones ten times the kVA directly, so
// 3100 and 100 both give 10000 VA.
long torva_va(const Unit& u) {
    long kva = u.code >= 3000 ? (u.code - 3000) / 10 : u.code / 10;
    return kva * 1000;
}

// Bytes 0..100 common to both TORVA answers (byte 0 and 1 are set by the caller).
void torva_body(const Unit& u, Bytes& f, bool ext, const std::tm& clock) {
    put16(f, 2, clamp16(u.code));
    put16(f, 4, clamp16(u.fw_num));
    // A negative runtime means none and goes out as 0xFFFF.
    put16(f, 6, u.runtime < 0 ? 0xFFFF : clamp16(u.runtime));
    f[8] = clamp8(u.capacity);
    f[12] = clamp8(clock.tm_sec);
    f[13] = clamp8(clock.tm_min);
    f[14] = clamp8(clock.tm_hour);
    f[15] = clamp8(clock.tm_mday);
    f[16] = clamp8(clock.tm_mon + 1);
    f[17] = clamp8(clock.tm_year % 100);
    for (int i = 0; i < 16; ++i) f[19 + i] = u.torva_status[i];
    // Input voltage in percent of 230 V; input current in percent of VA / 690.
    long nominal_i = torva_va(u) / 690;
    for (int k = 0; k < 3; ++k) {
        // The voltage is in tenths, so times 10 over 230 is already a percentage: 2300 gives 100.
        f[35 + k] = clamp8(round_div(u.in_v[k] * 10L, 230));
        // At 10000 VA the nominal current is 14 A, so 145 (14.5 A) gives 1450 / 14, rounded to
        // 104.
        f[38 + k] = clamp8(round_div(u.in_i[k] * 10L, nominal_i));
    }
    put16(f, 41, clamp16(u.in_f));
    // Battery voltage: an answer to the 0xF0 + address poll, at any address (and the
    // extended one) carries two halves unless byte 100 bit 7 says it is one u16.
    const bool f0_form = !ext && f[0] >= 0xF0;
    bool halves = (ext || f0_form) && !(u.id_byte100 & 0x80);
    long bv = round_div(u.batt_v, 10);
    if (halves) {
        // Each half is rounded on its own: 273 V becomes 137 twice, which adds up to 274.
        f[43] = clamp8(round_div(bv, 2));
        f[44] = f[43];
    } else {
        put16(f, 43, clamp16(bv));
    }
    // Battery current in tenths of an ampere either way; a poller reads it as hundredths
    // while discharging (direction byte 47 = 0), so it multiplies by ten then.
    bool discharging = (u.torva_status[12] & 0x08) != 0;
    f[47] = discharging ? 0 : 1;
    put16(f, 45, clamp16(u.batt_i));
    f[48] = clamp8(u.temp);
    // Bypass voltage: the 0xF0 + address form carries half the voltage in bytes 51, 53, 55.
    for (int k = 0; k < 3; ++k) {
        long v = round_div(u.byp_v[k], 10);
        // The halved form fills one byte per phase and leaves 52, 54 and 56 zero.
        if (f0_form) f[51 + 2 * k] = clamp8(round_div(v, 2));
        else put16(f, 51 + 2 * k, clamp16(v));
    }
    put16(f, 57, clamp16(u.byp_f));
    // Three output voltages share one scale. A single phase above 255 V halves all of them, and
    // byte 79 announces it with 0x80: 277 V is sent as 139.
    bool doubled = false;
    for (int k = 0; k < 3; ++k) doubled = doubled || round_div(u.out_v[k], 10) > 255;
    for (int k = 0; k < 3; ++k) {
        long v = round_div(u.out_v[k], 10);
        f[59 + k] = clamp8(doubled ? round_div(v, 2) : v);
        f[62 + k] = clamp8(u.load[k]);
    }
    put16(f, 68, clamp16(u.out_f));
    f[73] = 230;  // nominal output voltage: the divisor of the output currents
    put16(f, 74, clamp16(u.ah));
    f[79] = doubled ? 0x80 : 0x00;
    f[91] = '2'; f[92] = '0'; f[93] = '2'; f[94] = '4';
    f[96] = '0'; f[97] = '5';
    f[99] = '1';
    f[100] = u.id_byte100;
    // Must come after every computed field so that an override wins. Bytes 0 and 1 stay with the
    // caller, and offsets above 100 are left to the extended answer.
    for (const auto& [off, val] : u.torva_raw)
        if (off >= 2 && off <= 100) f[static_cast<size_t>(off)] = val;
}

}  // namespace

Bytes torva_status_answer(const Unit& u, uint8_t first_byte, const std::tm& clock) {
    Bytes f(kTorvaStatusLen, 0);
    // Bytes 0 and 1 go in before the body, because torva_body reads byte 0 to choose between the
    // two voltage forms.
    f[0] = first_byte;
    f[1] = 0x67;
    torva_body(u, f, false, clock);
    uint16_t sum = torva_sum(f.data(), 100);  // byte 100 is not summed
    // The error is added after summing, so the rest of the frame stays correct.
    put16(f, 101, static_cast<uint16_t>(sum + (u.badcheck ? 1 : 0)));
    return f;
}

Bytes torva_ext_answer(const Unit& u, const std::tm& clock) {
    Bytes f(kTorvaExtLen, 0);
    f[0] = 0xB0;
    f[1] = 0xA4;
    torva_body(u, f, true, clock);
    // These copies keep the tenths of the unit as 16-bit values, where the body rounds voltages to
    // whole volts.
    for (int k = 0; k < 3; ++k) {
        put16(f, 117 + 2 * k, clamp16(u.in_v[k]));
        put16(f, 123 + 2 * k, clamp16(u.in_i[k]));
        put16(f, 129 + 2 * k, clamp16(u.byp_v[k]));
        put16(f, 135 + 2 * k, clamp16(u.out_v[k]));
        put16(f, 141 + 2 * k, clamp16(u.out_i[k]));
    }
    for (const auto& [off, val] : u.torva_raw)
        if (off >= 101 && off <= 161) f[static_cast<size_t>(off)] = val;
    // Unlike the status answer, this sum includes byte 100 and everything up to 161.
    uint16_t sum = torva_sum(f.data(), 162);
    put16(f, 162, static_cast<uint16_t>(sum + (u.badcheck ? 1 : 0)));
    return f;
}

namespace {

// n nibble characters of v, clamped to what n characters can hold.
std::string nib(unsigned n, long v) {
    long max = (1L << (4 * n)) - 1;
    return nibbles(n, static_cast<uint32_t>(std::clamp<long>(v, 0, max)));
}

bool three_in(const Unit& u) { return u.phases == 3 || u.phases == 4; }
bool three_out(const Unit& u) { return u.phases == 2 || u.phases == 4; }

}  // namespace

// Always 56 characters: two names of 16, the firmware text of 12 and 12 protocol characters. Each
// text is cut, then padded with spaces, to keep later offsets fixed. Character 4 of the last part
// announces the check mode.
std::string quelm_gi_data(const Unit& u) {
    std::string proto(12, '0');
    proto[0] = static_cast<char>('0' + u.phases);
    proto[1] = u.layout_class;
    proto[4] = u.mode == QuelmMode::Crc ? '1' : '0';
    proto[7] = u.proto7;
    std::string d = u.id1.substr(0, 16);
    d.resize(16, ' ');
    std::string t2 = u.id2.substr(0, 16);
    t2.resize(16, ' ');
    std::string fw = u.fw_text.substr(0, 12);
    fw.resize(12, ' ');
    return d + t2 + fw + proto;
}

std::string quelm_gn_data(const Unit& u) {
    return nib(5, u.va) + nib(5, u.watts) + nib(3, u.nom_batt_v) + nib(3, u.ah) +
           nib(3, u.rating) + nib(3, u.rating10);
}

std::string quelm_rs_data(const Unit& u) {
    std::string d;
    auto v = [](int tenths) { return round_div(tenths, 10); };
    if (u.family == Family::Quelm21) {
        for (int i = 0; i < 5; ++i) d += nibble_char(u.quelm_status[i]);
        d += nib(3, u.in_f) + nib(3, v(u.in_v[0])) + nib(3, u.out_f) + nib(3, v(u.out_v[0])) +
             nib(2, u.load[0]) + nib(3, u.byp_f) + nib(3, v(u.byp_v[0])) + nib(4, u.batt_v) +
             nib(2, u.capacity) + (u.runtime < 0 ? std::string("???") : nib(3, u.runtime)) +
             nib(2, u.temp);
    } else {
        for (int i = 0; i < 12; ++i) d += nibble_char(u.quelm_status[i]);
        d += nib(3, u.in_f) + nib(3, v(u.in_v[0])) + nib(3, u.out_f) + nib(3, v(u.out_v[0])) +
             nib(2, u.load[0]) + nib(3, u.byp_f) + nib(3, v(u.byp_v[0])) + nib(2, u.sts_field[4]) +
             nib(2, u.temp);
    }
    // Input phases 2 and 3 are also sent when only the output has three phases, so the output
    // fields that follow keep their offset.
    if (three_in(u) || three_out(u)) d += nib(3, v(u.in_v[1])) + nib(3, v(u.in_v[2]));
    if (three_out(u))
        d += nib(3, v(u.out_v[1])) + nib(2, u.load[1]) + nib(3, v(u.byp_v[1])) +
             nib(3, v(u.out_v[2])) + nib(2, u.load[2]) + nib(3, v(u.byp_v[2]));
    return d;
}

// sts_field[4] is absent here because quelm_rs_data carries it.
std::string quelm_re_data(const Unit& u) {
    if (u.family == Family::Quelm21)
        return std::string(16, '0') + nib(4, u.out_i[0]) + nib(4, u.out_i[1]) + nib(4, u.out_i[2]);
    return "000" + nib(3, u.sts_field[0]) + nib(3, u.sts_field[1]) + "000000" +
           nib(3, u.sts_field[2]) + nib(3, u.sts_field[3]) + nib(3, u.sts_field[5]);
}

std::string quelm_rc_data(const Unit& u) {
    std::string d;
    for (uint8_t b : u.quelm_rc) d += nib(2, b);
    return d;
}

namespace {

Bytes quelm_frame(const Unit& u, uint8_t byte2, const char cmd[2], const std::string& data) {
    Bytes f;
    f.push_back(0x02);
    f.push_back(static_cast<uint8_t>(0x21 + u.addr));
    f.push_back(byte2);
    f.push_back(static_cast<uint8_t>(cmd[0]));
    f.push_back(static_cast<uint8_t>(cmd[1]));
    // Counts the data characters only, in two nibble characters, hence at most 255.
    std::string len = nib(2, static_cast<long>(data.size()));
    f.insert(f.end(), len.begin(), len.end());
    f.insert(f.end(), data.begin(), data.end());
    bool gi = cmd[0] == 'G' && cmd[1] == 'I';
    // The GI data are what announces the mode, so its own check cannot depend on it.
    QuelmMode mode = gi ? QuelmMode::Sum : u.mode;
    // Skips the STX and runs from the address byte to the end of the data; the check characters
    // and ETX are appended afterwards.
    uint16_t chk = quelm_check(mode, f.data() + 1, f.size() - 1);
    if (u.badcheck) chk = static_cast<uint16_t>(chk + 1);
    std::string c = nibbles(4, chk);
    f.insert(f.end(), c.begin(), c.end());
    f.push_back(0x03);
    return f;
}

}  // namespace

Bytes quelm_answer(const Unit& u, const char cmd[2], const std::string& data) {
    return quelm_frame(u, 0x20, cmd, data);
}

// Shares the framing of a normal answer, so the length is "00" and a refused GI still uses the
// byte sum.
Bytes quelm_nak(const Unit& u, const char cmd[2]) { return quelm_frame(u, 0x15, cmd, ""); }

}  // namespace upssim
