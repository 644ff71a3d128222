// The six status screens, the status and alarm lists and the ratings, chosen by model
// family and protocol characters; each drawing fetches the unit's data afresh.
// Never prints a record text unbounded or with its control characters.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/model_id.h"
#include "quorvix/viewer.h"

namespace qv {

using namespace tui;

namespace {

// Turns the unit record in S.rec into terminal screens and runs the menu that moves between them.
// paint_screen fetches fresh data, draw_screen picks a painter by S.screen, and the key chosen
// sets S.screen for the next call. The painters read measurements by byte offset through u8, u16,
// i16 and text_at, while family and protocol characters decide which offsets, scales and rows
// apply. S also carries the menu set and the list pages from one drawing to the next. Texts come
// from numbered strings through T(), so many choices here are choices of a string number.
const std::uint8_t* dd() { return reinterpret_cast<const std::uint8_t*>(&S.rec.dd); }
unsigned u8(std::size_t off) { return dd()[off]; }
// Offsets count bytes from the start of S.rec.dd, and the caller must keep the whole value inside
// that block. 0xFFFF is tested as "no value" in several fields, so check for it before scaling.
unsigned u16(std::size_t off) { return bytes::get<std::uint16_t>(dd(), off); }
int i16(std::size_t off) { return bytes::get<std::int16_t>(dd(), off); }
// width limits how far the field is read, and append_safe stands between the record's bytes and
// the terminal. Use this for record text that goes into label_value, which prints its value raw.
std::string text_at(std::size_t off, std::size_t width) {
    std::string out;
    append_safe(out, bytes::text_view(reinterpret_cast<const char*>(dd()) + off, width));
    return out;
}
// The attribute lets the compiler check arguments against the format string, as it does for
// printf.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    // Results are cut at 255 characters, since vsnprintf keeps one byte for the terminator.
    char b[256];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// Either sign is enough: a link marked as lost, or a record without valid data. Painters use this
// to hide or replace old values.
bool lost() { return S.comm_lost || S.rec.data_valid == 0; }
unsigned family() { return S.rec.family; }
// The protocol characters are digits in text form, so compare them with '1', not with 1.
char proto(int i) { return static_cast<char>(u8(658 + i)); }
unsigned status_word() { return S.rec.status_word; }
unsigned runtime_w() { return S.rec.runtime_min; }
unsigned capacity_w() { return S.rec.capacity_pct; }
// Compares only the length of prefix, so "QDF108" also matches a longer text that starts with it.
// Offset 524 is the same field the detail and ratings screens print.
bool fw_is(const char* prefix) { return std::strncmp(reinterpret_cast<const char*>(dd()) + 524, prefix, std::strlen(prefix)) == 0; }
std::string name() {
    std::string s;
    append_safe(s, bytes::text_view(S.rec.name, sizeof S.rec.name));
    return s;
}
std::string message() {
    std::string s;
    append_safe(s, bytes::text_view(S.rec.link_message, sizeof S.rec.link_message));
    return s;
}

// State text and colour, as the header line and the basic screen show them.
std::string state_text(int* colour) {
    if (lost()) {
        *colour = EscRed;
        // The link message is shown here only when it equals string 448; other messages give the
        // general text 539.
        std::string m = message();
        return m == T(448) ? m : std::string(T(539));
    }
    if (family() == 14 || family() == 21) {
        *colour = EscGreen;
        return T(538);
    }
    *colour = EscRed;
    return T(476);
}

std::string phase_text() {
    // The character codes a pair. The second half changes with '2' and '4', the first with '3' and
    // '4', in step with the in3 and out3 tests of the painters: '3' gives 106//105, three inputs
    // and one output.
    switch (proto(0)) {
        case '1': return fmt("%s//%s", T(105), T(105));
        case '2': return fmt("%s//%s", T(105), T(106));
        case '3': return fmt("%s//%s", T(106), T(105));
        case '4': return fmt("%s//%s", T(106), T(106));
        default: return {};
    }
}

void at(Screen& sc, int row, int col) { sc.gotopos(row, col); }
// text is a string number, cleaned on output, but value goes out raw so that it may carry colour
// codes. Text from the record must therefore be cleaned before it gets here.
void label_value(Screen& sc, int row, int col, int text, const std::string& value) {
    at(sc, row, col);
    sc.esc(EscWhite).safe(T(text)).raw(":").esc(EscCyan).raw(" ").raw(value).esc(EscWhite);
}

void print_status(Screen& sc) {
    // Shows the unit name, link and state on row 5; the painters that follow place their own rows
    // below it.
    at(sc, 5, 0);
    sc.esc(EscCyan).raw(name()).raw(" (").safe(link_text(S.rec, S.sel == SelRemote)).raw(")");
    int c;
    std::string st = state_text(&c);
    sc.raw(" ").esc(c).safe(st).esc(EscWhite).rule(RuleDash);
}

// ---- 1 basic -------------------------------------------------------------------------
void centred(Screen& sc, int row, const std::string& line) {
    at(sc, row, 0);
    // Colour codes take no room on screen, so the visible length is used for the margin. A line as
    // wide as the rule or wider gets no margin, which also keeps the unsigned subtraction from
    // wrapping.
    std::size_t len = visible_len(line);
    if (len < RuleWidth) sc.raw(std::string((RuleWidth - len) / 2, ' '));
    sc.raw(line);
}

// Returns the indicator as a string instead of printing it, because centred() needs the whole line
// to work out its margin.
std::string ind(int colour, int text) { return std::string(esc(colour)) + "[" + T(text) + "]" + std::string(esc(EscWhite)); }

void paint_basic(Screen& sc) {
    std::string model_field;
    append_safe(model_field, bytes::text_view(S.rec.model_text, sizeof S.rec.model_text));
    // The model text is looked up in the model table; a null result shows the unknown text 476.
    // The table name is read up to 20 characters, so it need not end in a zero byte.
    ModelInfo* mi = FindUpsModelTxt(model_field);
    std::string model = mi ? std::string(mi->name, strnlen(mi->name, 20)) : std::string(T(476));
    std::string cyan(esc(EscCyan)), white(esc(EscWhite));
    centred(sc, 7, std::string(T(81)) + ": " + cyan + name() + white + "     " + T(92) + ": " + cyan + model + white);
    const char* fam = family() == 14 ? "TORVA" : family() == 21 ? "QUELM" : T(476);
    centred(sc, 9, std::string(T(501)) + ": " + cyan + link_text(S.rec, S.sel == SelRemote) + white + "     " + T(502) +
                       ": " + cyan + fam + white);
    int c;
    std::string st = state_text(&c);
    // Green needs both a live link and a known family; everything else is red.
    int sc_col = (!lost() && (family() == 14 || family() == 21)) ? EscGreen : EscRed;
    centred(sc, 11, std::string(T(85)) + ":" + std::string(esc(sc_col)) + fmt(" [%04X] ", status_word()) + st + white);
    // Stops before the indicators, because the status bits are not current once the link is lost.
    if (lost()) {
        centred(sc, 13, std::string(esc(EscRed)) + st + white);
        return;
    }
    unsigned w = status_word();
    // Every indicator has a text for both cases, so the line keeps four brackets whatever the bits
    // are.
    std::string l = (w & 0x0004) ? ind(EscYellow, 16) : ind(EscGreen, 15);
    l += "     " + ((w & 0x0002) ? ind(EscRed, 17) : ind(EscGreen, 503));
    l += "     " + ((w & 0x0001) ? ind(EscRed, 19) : ind(EscGreen, 504));
    // 0xC3D7 includes the three bits tested above, so any of those also turns this one red. With w
    // = 0x0004 the line shows 16 in yellow, 503 and 504 in green, and 22 in red.
    l += "     " + ((w & 0xC3D7) ? ind(EscRed, 22) : ind(EscGreen, 505));
    centred(sc, 13, l);
}

// ---- 2 standard ----------------------------------------------------------------------
void paint_standard(Screen& sc) {
    // The layout decides both the lamps and the measured rows. Family 14 uses 2; family 21 depends
    // on the second protocol character and, for '3' and '4', on the first. It stays -1 for other
    // families, which get the four common lamps and no voltage, load or frequency rows.
    int layout = -1;
    if (family() == 14) layout = 2;
    if (family() == 21) {
        char c1 = proto(1);
        layout = (c1 == '1' || c1 == '2') ? 0 : (c1 == '3' || c1 == '4') ? (proto(0) == '1' ? 1 : 2) : 1;
    }
    unsigned w = status_word();
    int row = 7;
    // An unlit lamp is still drawn, only dimmed, and takes its row, so lamps keep their places as
    // bits change. The order of the calls is the order on screen.
    auto lamp = [&](int text, bool lit, int colour) {
        at(sc, row++, 0);
        sc.esc(lit ? colour : EscDim).raw("[").safe(T(text)).raw("]").esc(EscWhite);
    };
    bool q = family() == 21;
    auto l1_tail = [&] {  // layout 1 rows 8..10
        lamp(21, w & 0x0100, EscRed);
        // This lamp has two sources: bits of the status word and one bit of byte 416.
        lamp(22, (w & 0x0210) || (u8(416) & 0x04), EscRed);
        if (proto(1) == '4') lamp(44, w & 0x1000, EscGreen);
    };
    if (!lost()) {
        lamp(14, !(w & 0x0020), EscGreen);
        lamp(15, !(w & 0x0004), EscGreen);
        lamp(16, w & 0x0004, EscYellow);
        lamp(17, w & 0x0002, EscYellow);
        if (layout == 0) {
            lamp(19, w & 0x0001, EscRed);
            lamp(21, w & 0x0100, EscRed);
            lamp(22, w & 0xC3D7, EscRed);
            // One lamp has three texts: 40 if the word at 648 is set, else 41 if the one at 650
            // is, else 23. It is lit only in the first two cases, and 648 wins when both are set.
            int t = i16(648) ? 40 : i16(650) ? 41 : 23;
            lamp(t, i16(648) || i16(650), EscGreen);
            // Firmware starting with QDF108 has no lamp 20 in this layout.
            if (!(q && fw_is("QDF108"))) lamp(20, w & 0x0040, EscRed);
        } else if (layout == 1) {
            lamp(18, u8(1) & 0x08, EscYellow);
            lamp(19, w & 0x0001, EscRed);
            lamp(20, w & 0x0040, EscRed);
            l1_tail();
        } else if (layout == 2) {
            lamp(18, w & 0x0008, EscYellow);
            lamp(19, w & 0x0001, EscRed);
            lamp(20, w & 0x0040, EscRed);
            // Family 14 shares this layout but ends with a single lamp driven by byte 478; family
            // 21 adds the tail of layout 1 instead.
            if (family() == 14)
                lamp(22, u8(478) != 0, EscRed);
            else
                l1_tail();
        }
    }
    auto val = [&](const std::string& v) { return lost() ? std::string(esc(EscDim)) + "???" + std::string(esc(EscWhite)) : v; };
    // Phase values lie in consecutive 16-bit words, so off, off + 2 and off + 4 are phases 1 to 3.
    // With one phase only the first column is printed.
    auto phases = [&](int r, std::size_t off, const char* unit, bool three) {
        label_value(sc, r, 30, 37, val(fmt("%u %s", u16(off), unit)));
        if (three) {
            label_value(sc, r, 46, 38, val(fmt("%u %s", u16(off + 2), unit)));
            label_value(sc, r, 62, 39, val(fmt("%u %s", u16(off + 4), unit)));
        }
    };
    if (layout >= 0) {
        char c0 = proto(0);
        // Family 14 is always drawn with three phases. For family 21 the first protocol character
        // decides: '2' gives one input and three outputs, '3' the reverse.
        bool in3 = layout == 2 && (family() == 14 || (c0 != '1' && c0 != '2'));
        bool out3 = layout == 2 && (family() == 14 || (c0 != '1' && c0 != '3'));
        at(sc, 7, 25);
        sc.safe(T(25));
        phases(8, 250, "V", in3);
        at(sc, 9, 25);
        sc.safe(T(26));
        phases(10, 276, "%", out3);
        at(sc, 11, 25);
        sc.safe(T(507));
        phases(12, 264, "V", out3);
        // The word at 294 holds whole volts for family 14 and tenths otherwise: 2730 prints as
        // 273.0 V for family 21.
        label_value(sc, 13, 25, 42, val(family() == 14 ? fmt("%u V", u16(294)) : fmt("%.1f V", u16(294) / 10.0)));
        if (capacity_w() != 0xFFFF) label_value(sc, 14, 25, 27, val(fmt("%u %%", u16(292))));
        label_value(sc, 15, 25, 506, val(fmt("%.1f Hz", u16(288) / 10.0)));
        row = 16;
    } else {
        // Without a layout there are no measured rows, so the runtime line moves up: to 12 below
        // the four lamps, or to 8 when none were drawn.
        row = lost() ? 8 : 12;
    }
    // Runtime is kept in minutes and shown as hours and minutes, so 125 prints as 2:05. The line
    // is left out if either runtime or capacity is 0xFFFF.
    if (runtime_w() != 0xFFFF && capacity_w() != 0xFFFF)
        label_value(sc, row, 25, 24, val(fmt("%u:%02u", runtime_w() / 60, runtime_w() % 60)));
}

// ---- 3 detail ------------------------------------------------------------------------
std::string volts_amps(std::size_t v, std::size_t a) { return fmt("%u V - %u A", u16(v), u16(a)); }

void paint_detail(Screen& sc) {
    int layout = -1;
    if (family() == 14) layout = 0;
    if (family() == 21) {
        char c1 = proto(1);
        // Family 21 gets layout 1 unless the second protocol character is '3' or '4' and the first
        // is not '1'; only that case has the three-phase layout 2.
        layout = (c1 == '1' || c1 == '2') ? 1 : (c1 == '3' || c1 == '4') ? (proto(0) == '1' ? 1 : 2) : 1;
    }
    bool known = runtime_w() != 0xFFFF && capacity_w() != 0xFFFF;
    // The runtime line takes row 9 when it is known. The rows after it are placed relative to r,
    // so in layouts 0 and 2 they move up by one when it is missing.
    int r = known ? 10 : 9;
    auto title = [&](int row, int text) { at(sc, row, 0); sc.esc(EscWhite).safe(T(text)); };
    std::string rt = fmt("%u:%02u", runtime_w() / 60, runtime_w() % 60);
    std::string cap = u16(292) == 0xFFFF ? std::string("?") : fmt("%u %%", u16(292));
    // Readings from 0 to 254 are printed; anything above, including 0xFFFF, becomes a question
    // mark.
    std::string temp = u16(330) > 254 ? std::string("?") : fmt("%i", i16(330));
    if (layout == 0) {
        title(7, 51);
        label_value(sc, 7, 30, 29, fmt("%.1f Hz", u16(262) / 10.0));
        // Voltages and currents are stored as two runs of three words, so the phase 1 voltage at
        // 250 pairs with the current at 256, and 252 with 258.
        label_value(sc, 8, 5, 37, volts_amps(250, 256));
        label_value(sc, 8, 30, 38, volts_amps(252, 258));
        label_value(sc, 8, 55, 39, volts_amps(254, 260));
        title(9, 57);
        if (known) label_value(sc, 9, 30, 24, rt);
        label_value(sc, r, 5, 50, i16(298) == 0 ? fmt("-%.1f A", u16(296) / 100.0) : fmt(" %.1f A", u16(296) / 10.0));
        label_value(sc, r, 30, 43, fmt("%u V", u16(294)));
        label_value(sc, r, 55, 518, cap);
        title(r + 1, 508);
        label_value(sc, r + 1, 30, 29, fmt("%.1f Hz", u16(288) / 10.0));
        label_value(sc, r + 2, 5, 37, volts_amps(264, 270));
        label_value(sc, r + 2, 30, 38, volts_amps(266, 272));
        label_value(sc, r + 2, 55, 39, volts_amps(268, 274));
        label_value(sc, r + 3, 5, 37, fmt("%u %%", u16(276)));
        label_value(sc, r + 3, 30, 38, fmt("%u %%", u16(278)));
        label_value(sc, r + 3, 55, 39, fmt("%u %%", u16(280)));
        title(r + 4, 509);
        label_value(sc, r + 4, 30, 29, fmt("%.1f Hz", u16(396) / 10.0));
        label_value(sc, r + 5, 5, 37, fmt("%u V", u16(390)));
        label_value(sc, r + 5, 30, 38, fmt("%u V", u16(392)));
        label_value(sc, r + 5, 55, 39, fmt("%u V", u16(394)));
        label_value(sc, r + 6, 0, 55, temp);
    } else if (layout == 1) {
        title(7, 510);
        // The three text fields lie end to end, 18 bytes each: 488, 506 and 524. Each width must
        // stay 18 or a field runs into its neighbour.
        label_value(sc, 7, 35, 94, text_at(488, 18));
        label_value(sc, 8, 5, 93, text_at(506, 18));
        label_value(sc, 8, 35, 95, text_at(524, 18));
        title(9, 51);
        label_value(sc, 10, 5, 43, fmt("%u V", u16(250)));
        label_value(sc, 10, 35, 29, fmt("%.1f Hz", u16(262) / 10.0));
        title(11, 57);
        label_value(sc, 11, 35, 43, fmt("%.1f V", u16(294) / 10.0));
        if (known) {
            label_value(sc, 12, 5, 518, u16(292) == 0xFFFF ? std::string("?") : fmt("%u", u16(292)));
            label_value(sc, 12, 35, 24, fmt("%u:%02u", u16(290) / 60, u16(290) % 60));
        }
        title(13, 508);
        label_value(sc, 13, 35, 29, fmt("%.1f Hz", u16(288) / 10.0));
        label_value(sc, 14, 5, 43, fmt("%u V", u16(264)));
        label_value(sc, 14, 35, 26, fmt("%u %%", u16(276)));
        label_value(sc, 15, 0, 55, temp);
    } else if (layout == 2) {
        char c0 = proto(0);
        bool in3 = c0 > '2', out3 = c0 != '1' && c0 != '3';
        // Gives "230 V - 5.2 A" for 230 and 52, as current is in tenths here; with show_a false
        // the voltage stands alone.
        auto va = [&](std::size_t v, std::size_t a, bool show_a) {
            std::string s = fmt("%u V ", u16(v));
            if (show_a) s += fmt("- %.1f A", u16(a) / 10.0);
            return s;
        };
        title(7, 51);
        label_value(sc, 7, 35, 29, fmt("%.1f Hz", u16(262) / 10.0));
        // The current of phase 1 speaks for all three: if it reads 0xFFFF, no phase on that side
        // shows a current.
        bool ia = u16(256) != 0xFFFF, oa = u16(270) != 0xFFFF;
        label_value(sc, 8, 5, 37, va(250, 256, ia));
        if (in3) {
            label_value(sc, 8, 30, 38, va(252, 258, ia));
            label_value(sc, 8, 55, 39, va(254, 260, ia));
        }
        title(9, 57);
        if (known) label_value(sc, 9, 30, 24, rt);
        if (u16(296) != 0xFFFF) label_value(sc, r, 5, 50, fmt("%.1f A", u16(296) / 10.0));
        label_value(sc, r, 30, 43, fmt("%.1f V", u16(294) / 10.0));
        label_value(sc, r, 55, 518, cap);
        title(r + 1, 508);
        label_value(sc, r + 1, 30, 29, fmt("%.1f Hz", u16(288) / 10.0));
        label_value(sc, r + 2, 5, 37, va(264, 270, oa));
        if (out3) {
            label_value(sc, r + 2, 30, 38, va(266, 272, oa));
            label_value(sc, r + 2, 55, 39, va(268, 274, oa));
        }
        label_value(sc, r + 3, 5, 37, fmt("%u %%", u16(276)));
        if (out3) {
            label_value(sc, r + 3, 30, 38, fmt("%u %%", u16(278)));
            label_value(sc, r + 3, 55, 39, fmt("%u %%", u16(280)));
        }
        title(r + 4, 509);
        label_value(sc, r + 4, 30, 29, fmt("%.1f Hz", u16(396) / 10.0));
        label_value(sc, r + 5, 5, 37, fmt("%u V", u16(390)));
        if (out3) {
            label_value(sc, r + 5, 30, 38, fmt("%u V", u16(392)));
            label_value(sc, r + 5, 55, 39, fmt("%u V", u16(394)));
        }
        label_value(sc, r + 6, 0, 55, temp);
    }
}

// ---- 4 / 5 lists ---------------------------------------------------------------------
bool bit(unsigned k) { return (u8(416 + k / 8) >> (k % 8)) & 1; }
// Gives the last decimal digit of the model code, so 204 and 3204 both give 4. The lists use it to
// choose between sets of texts.
unsigned variant() {
    unsigned code = u16(216);
    if (code >= 3000) code -= 3000;
    return code % 10;
}

// Gives the string numbers of the active states in bit order. Bits and texts are tied by position,
// so adding or removing a string in these ranges shifts every message after it.
std::vector<int> status_list() {
    std::vector<int> out;
    if (family() == 14) {
        unsigned v = variant();
        for (unsigned k = 0; k < 96; ++k) {
            if (!bit(k)) continue;
            // Variants above 3 have their own run of texts starting at 207: bit 5 gives 212. Bit
            // 75 has no message.
            if (v > 3) {
                if (k != 75) out.push_back(207 + static_cast<int>(k));
            } else if (v >= 2) {
                if (k == 67) continue;
                // For variants 2 and 3 five bits have replacement texts, 130 further on: bit 65
                // gives 306 instead of 176. Bit 67 is skipped.
                bool alt = k == 65 || k == 66 || k == 78 || k == 79 || k == 90;
                out.push_back((alt ? 241 : 111) + static_cast<int>(k));
            } else {
                // Variants 0 and 1 have no message for bits 65 to 67.
                if (k == 65 || k == 66 || k == 67) continue;
                out.push_back(111 + static_cast<int>(k));
            }
        }
    } else if (family() == 21) {
        // Only the low four bits of each of the five bytes count, giving texts 332 to 351. Byte 2,
        // bit 3 gives 332 + 8 + 3 = 343.
        for (int b = 0; b < 5; ++b)
            for (int j = 0; j < 4; ++j)
                if ((u8(416 + b) >> j) & 1) out.push_back(332 + b * 4 + j);
    }
    return out;
}

std::vector<int> alarm_list() {
    std::vector<int> out;
    // Only family 14 has alarm bits here; draw_screen shows a fixed text for family 21 before it
    // would call this.
    if (family() != 14) return out;
    // The eight bits of byte 398 come first and map to texts 308 to 315.
    for (int k = 0; k < 8; ++k)
        if ((u8(398) >> k) & 1) out.push_back(308 + k);
    unsigned v = variant();
    for (int k = 0; k < 24; ++k) {
        if (!((u8(400 + k / 8) >> (k % 8)) & 1)) continue;
        // Six alarms read differently for variants above 3. Their texts follow the normal run,
        // which ends at 352 + 23 = 375: bit 2 gives 376 and bit 11 gives 385.
        bool alt = v > 3 && (k == 2 || k == 4 || k == 5 || k == 7 || k == 9 || k == 11);
        out.push_back((alt ? 374 : 352) + k);
    }
    return out;
}

// Shows eight entries and moves *page on for the next drawing, so each redraw turns the page. The
// page number lives in S and must survive between calls.
void paint_list(Screen& sc, const std::vector<int>& list, int* page, int empty_text) {
    at(sc, 6, 0);
    if (list.empty()) {
        sc.raw("\n\r").safe(T(empty_text));
        *page = 0;
        return;
    }
    // Rounds up, so 17 entries make (17 + 7) / 8 = 3 pages.
    int pages = static_cast<int>((list.size() + 7) / 8);
    if (*page >= pages || *page < 0) *page = 0;  // the list shrank since the last drawing
    // Each entry is limited to 79 characters to stay on one terminal row.
    for (std::size_t i = static_cast<std::size_t>(*page) * 8; i < list.size() && i < static_cast<std::size_t>(*page) * 8 + 8; ++i)
        sc.raw("\n\r").safe(T(list[i]), 79);
    // The number printed is the page just drawn, counted from 1. The step afterwards wraps round,
    // so three pages show as 1, 2, 3, 1.
    if (list.size() > 8) {
        sc.raw("\n\r\n\r").safe(T(548)).printf(" %d", *page + 1);
        *page = (*page + 1) % pages;
    } else {
        *page = 0;
    }
}

// ---- 6 ratings -----------------------------------------------------------------------
void power_rows(Screen& sc, int row) {
    // With first protocol character '1' the words hold plain units, otherwise hundreds. The size
    // of p alone picks the unit for both rows, so a follows p even when it is small itself.
    unsigned p = u16(548), a = u16(550);
    if (proto(0) == '1') {
        if (p < 3000) {
            label_value(sc, row, 15, 516, fmt("%u", p));
            label_value(sc, row + 1, 15, 53, fmt("%u", a));
        } else {
            // From 3000 up the values are shown in thousands: 6000 prints as 6.0.
            label_value(sc, row, 15, 54, fmt("%.1f", p / 1000.0));
            label_value(sc, row + 1, 15, 517, fmt("%.1f", a / 1000.0));
        }
    } else {
        // Widened to 32 bits because a 16-bit word times 100 can exceed 65535. p = 20 gives 2000
        // and prints in full; p = 400 gives 40000 and prints as 40.0.
        std::uint32_t va = static_cast<std::uint32_t>(p) * 100u;
        if (va < 3000) {
            label_value(sc, row, 15, 516, fmt("%u", va));
            label_value(sc, row + 1, 15, 53, fmt("%u", static_cast<std::uint32_t>(a) * 100u));
        } else {
            label_value(sc, row, 15, 54, fmt("%.1f", p / 10.0));
            label_value(sc, row + 1, 15, 517, fmt("%.1f", a / 10.0));
        }
    }
}

void ups_param(Screen& sc) {
    // This firmware gets identity and phases only, spaced two rows apart and without power
    // figures; it must be tested before the general family 21 case.
    if (family() == 21 && fw_is("QDF108")) {
        label_value(sc, 9, 15, 94, text_at(488, 18));
        label_value(sc, 11, 15, 93, text_at(506, 18));
        label_value(sc, 13, 15, 95, text_at(524, 18));
        label_value(sc, 15, 15, 98, phase_text());
    } else if (family() == 21) {
        label_value(sc, 7, 15, 94, text_at(488, 18));
        label_value(sc, 8, 15, 93, text_at(506, 18));
        label_value(sc, 9, 15, 95, text_at(524, 18));
        label_value(sc, 10, 15, 98, phase_text());
        // power_rows fills this row and the next, so the following label starts at 13.
        power_rows(sc, 11);
        label_value(sc, 13, 15, 97, fmt("%u", u16(336)));
        label_value(sc, 14, 15, 96, fmt("%u", u16(552)));
        label_value(sc, 15, 15, 512, fmt("%u", u16(622)));
        label_value(sc, 16, 15, 513, fmt("%.1f", u16(670) / 10.0));
    } else if (family() == 14) {
        unsigned code = u16(216);
        if (code >= 3000) code -= 3000;
        label_value(sc, 8, 15, 95, text_at(524, 18));
        label_value(sc, 10, 15, 98, phase_text());
        // The code without its last digit is the rating, and the last digit is what variant()
        // returns: 3204 becomes 204, shown as 20.
        label_value(sc, 12, 15, 54, fmt("%u", code / 10));
        label_value(sc, 13, 15, 517, fmt("%u", u16(550)));
        label_value(sc, 14, 15, 97, fmt("%u", u16(336)));
    }
}

void link_error(Screen& sc) {
    sc.raw("\n\r\n\r").safe(message()).raw("\n\r");
}

}  // namespace

std::string link_text(const DeviceRecord& r, bool remote) {
    std::string host;
    append_safe(host, bytes::text_view(r.host, sizeof r.host));
    // For a remote link the address and device come from S, as the operator or the INI file set
    // them, not from the record.
    if (remote) {
        std::string a;
        append_safe(a, bytes::text_view(S.address, sizeof S.address));
        return fmt("TCPIP - %s - %u", a.c_str(), S.device);
    }
    // Kinds without a case of their own fall to the general text 104.
    switch (r.link_kind) {
        case 0: return T(103);
        case 2: return fmt("SNMP - %s - %u", host.c_str(), r.remote_device);
        case 3: return fmt("TCPIP - %s - %u", host.c_str(), r.remote_device);
        case 4: return fmt("PXN300 - %s - %u", host.c_str(), r.remote_device);
        case 5: return fmt("SNMP(1628) - %s - %u", host.c_str(), r.remote_device);
        default: return T(104);
    }
}

void draw_screen(Screen& sc) {
    sc.esc(EscClear).esc(EscWhite).gotopos(0, 0).rule(RuleStarHere);
    sc.center(fmt("%s - %s", T(0), "Version 5.3.0")).rule(RuleStar);
    // Screens 3 to 6 show values or lists that make no sense without data. Screens 1 and 2 are
    // left out because they draw the lost state themselves.
    bool list_lost = lost() && S.screen >= 3 && S.screen <= 6;
    if (list_lost) S.screen = 99;  // drawn in place: the link-error content at once
    switch (S.screen) {
        case 0: sc.raw("\n\r\n\r").safe(T(487)).raw("\n\r"); break;
        case 1: paint_basic(sc); break;
        case 2: print_status(sc); paint_standard(sc); break;
        case 3: print_status(sc); paint_detail(sc); break;
        case 4: print_status(sc); paint_list(sc, status_list(), &S.status_page, 519); break;
        case 5:
            // Family 21 has no alarm list, so a fixed text replaces it and S.alarm_page is left
            // alone.
            print_status(sc);
            if (family() == 21) {
                at(sc, 6, 0);
                sc.raw("\n\r").safe(T(482));
            } else {
                paint_list(sc, alarm_list(), &S.alarm_page, 520);
            }
            break;
        case 6: print_status(sc); ups_param(sc); break;
        // Screen 99 ends up here, as does any other number without a painter.
        default: print_status(sc); link_error(sc); break;
    }
}

int paint_screen(Tty& tty) {
    if (S.sel != SelNone) load_data(tty);
    // Tested after load_data, so a selection cleared during loading also leads to the start text.
    if (S.sel == SelNone) S.screen = 0;
    Menu m;
    m.offset = 17;
    m.positions = {1, 2, 3, 4, 6};
    // Puts the cursor on the entry of the current screen: screens 4 to 6 are entries 1 to 3 of the
    // second set, so screen 5 gives 2. Anything else starts on the exit entry, 6.
    m.pos = (S.screen >= 1 && S.screen <= 3) ? S.screen : (S.screen >= 4 && S.screen <= 6) ? S.screen - 3 : 6;

    Screen sc(tty.out_fd());
    draw_screen(sc);
    // One row of texts for each value of S.set; the fourth is the switch to the other set.
    static const int set_texts[2][4] = {{493, 449, 450, 36}, {488, 489, 80, 13}};
    sc.gotopos(16, 0).esc(EscWhite).rule(RuleStar);
    std::vector<MenuLine> lines;
    for (int p = 1; p <= 4; ++p)
        lines.push_back({std::to_string(p) + " - " + T(453) + " " + T(set_texts[S.set][p - 1])});
    lines.push_back({"", true, true});
    // A negative result is passed on without touching S.set or choosing a new screen.
    if (run_row_menu(tty, sc, m, lines) < 0) return -1;
    int pos = m.pos;
    if (pos == 6) {
        // Leaving resets the set, so the next visit starts with the first three screens.
        S.set = 0;
        return 6;
    }
    int next;
    if (pos == 4) {
        S.set = 1 - S.set;
        // Switching sets opens the first screen of the new one, 4 or 1.
        next = S.set == 1 ? 4 : 1;
    } else {
        // The second set lies three screens further on, so entry 2 opens screen 2 or screen 5.
        next = S.set == 0 ? pos : pos + 3;
    }
    // With no device selected the choice is overridden and the start text stays. Otherwise the new
    // screen is drawn by the next call, after fresh data is loaded.
    S.screen = S.sel == SelNone ? 0 : next;
    return pos;
}

}  // namespace qv
