// The viewer's menus: the main menu, the choice of a local or remote unit, the local
// list and the remote screen with its password probe.
// Never takes over an entered address or number before the selection is accepted.
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/ini_reader.h"
#include "foundation/ini_record.h"
#include "foundation/model_id.h"
#include "quorvix/viewer.h"

namespace qv {

using namespace tui;

namespace {

// SelNone is the one value that means no unit; a slot index and SelRemote both count as selected.
bool unit_selected() { return S.sel != SelNone; }
// S.sel holds either a slot index or one of the marks SelNone and SelRemote, so this test works
// only while both marks are not below SM_UNITS.
bool local_selected() { return S.sel < SM_UNITS; }

// "\n\r      " + label, the way every menu row starts; the arrow sits in front of it.
void row(Screen& sc, int pos, int offset, bool on, const std::string& label) {
    // The six blanks leave room for the arrow that draw_arrow adds later. White is restored at the
    // end, so text appended to the same row does not inherit the dim colour.
    sc.gotopos(pos, 0, offset).esc(on ? EscWhite : EscDim).raw("      ").safe(label).esc(EscWhite);
}

std::string num_label(int n, int text) { return std::to_string(n) + " - " + T(text); }

// Shows one text and returns by itself after message_pause_ms; no key is read here.
void info_box(Tty& tty, int text) {
    Screen sc(tty.out_fd());
    sc.esc(EscClear).gotopos(8, 0).rule(RuleStar).rule(RuleWalls).center(T(text));
    sc.rule(RuleWalls).rule(RuleStar).rule(RuleStar).flush();
    pause_ms(message_pause_ms);
}

// ---- Local list ----------------------------------------------------------------------

bool slot_named(int slot) { return INI.Ups[slot].Name[0] != 0; }

// Connection decides which fields count: type 0 shows the port and a two-digit address, so address
// 3 reads 03, while types 2 to 5 show the IP address and the device number. Port and IPAddress are
// read with their field size as the limit. Any other type shows text 104 alone.
std::string slot_link(const UpsRecord& u) {
    char buf[120];
    std::string port = std::string(bytes::text_view(u.Port, sizeof u.Port));
    std::string ip = std::string(bytes::text_view(u.IPAddress, sizeof u.IPAddress));
    switch (u.Connection) {
        case 0: std::snprintf(buf, sizeof buf, "%s - %s - %02u", T(46), port.c_str(), u.Address); break;
        case 2: std::snprintf(buf, sizeof buf, "SNMP - %s - %u", ip.c_str(), u.Device); break;
        case 3: std::snprintf(buf, sizeof buf, "TCP/IP - %s - %u", ip.c_str(), u.Device); break;
        case 4: std::snprintf(buf, sizeof buf, "PXN300 - %s - %u", ip.c_str(), u.Device); break;
        case 5: std::snprintf(buf, sizeof buf, "SNMP(1628) - %s - %u", ip.c_str(), u.Device); break;
        default: std::snprintf(buf, sizeof buf, "%s", T(104)); break;
    }
    return buf;
}

// Picks one of the slots in INI.Ups. Menu positions are slot index plus one, so slot 0 sits on row
// 1 and the choice is turned back with m.pos - 1. Without a running daemon it shows text 48 for a
// second and leaves the selection alone.
void select_local(Tty& tty) {
    if (!daemon_alive(5)) {
        Screen sc(tty.out_fd());
        sc.raw("\n\r").safe(T(48)).raw(" \n\r").flush();
        pause_ms(1000);
        return;
    }
    Menu m;
    m.offset = 4;
    for (int s = 0; s < SM_UNITS; ++s)
        if (slot_named(s)) m.positions.push_back(s + 1);  // unnamed slots are skipped both ways
    // Position 18 is the leave row. It must stay above SM_UNITS, or the range check after the wait
    // would take it for a slot.
    m.positions.push_back(18);
    // The arrow starts on the current unit if that is a named local slot, otherwise on the first
    // entry, which is the leave row when no slot has a name.
    m.pos = local_selected() && slot_named(S.sel) ? S.sel + 1 : m.positions.front();
    Screen sc(tty.out_fd());
    sc.esc(EscClear).gotopos(1, 0).rule(RuleStar).center(T(475)).rule(RuleStar);
    for (int s = 0; s < SM_UNITS; ++s) {
        // One blank less from the tenth slot on keeps the columns aligned: 7 blanks plus "9 - "
        // and 6 blanks plus "10 - " both end at column 11.
        sc.raw(s < 9 ? "\n\r       " : "\n\r      ").printf("%u - ", s + 1);
        const UpsRecord& u = INI.Ups[s];
        if (!slot_named(s)) {
            sc.esc(EscDim).safe(T(477)).esc(EscWhite);
            continue;
        }
        ModelInfo* mi = FindUpsModelTxt(bytes::text_view(u.Type, sizeof u.Type));
        std::string model = mi ? std::string(mi->name, strnlen(mi->name, 18)) : std::string(T(476));
        std::size_t at = sc.size();
        sc.esc(EscCyan).field(u.Name, sizeof u.Name).pad_to(at, 16).raw(" ");
        at = sc.size();
        // The link text gets what is left of an 80-column line: 11 columns go to the number and 36
        // to name and model (16 + 1 + 18 + 1), which leaves 33.
        sc.safe(model, 18).pad_to(at, 18).raw(" ").safe(slot_link(u), 80 - 7 - 4 - 36).esc(EscWhite);
    }
    sc.rule(RuleDash).raw("\n\r      ").safe(std::string("0 - ") + T(474)).rule(RuleStar);
    draw_arrow(sc, m);
    sc.flush();
    int k;
    while ((k = menu_wait(tty, m)) != KeyEnter)
        if (k == KeyEof) return;
    // The leave row falls outside this range, so S.sel stays as it was, but load_data below still
    // runs. Only the end of input skips it.
    if (m.pos >= 1 && m.pos <= SM_UNITS) {
        S.sel = static_cast<std::uint16_t>(m.pos - 1);
        if (S.screen == 0) S.screen = 1;
    }
    load_data(tty);
}

// ---- Remote unit ---------------------------------------------------------------------

void select_remote(Tty& tty) {
    char address[AddressLen + 1];
    // Editing works on copies of address and device. Each early return below therefore leaves S
    // with the previous unit.
    std::memcpy(address, S.address, sizeof address);
    std::uint16_t device = S.device;
    Menu m;
    m.offset = 9;
    // These are screen rows, not the printed digits: row 4 is labelled 3 and row 6 is labelled 0.
    // Rows 3 and 5 hold rules and cannot be chosen.
    m.positions = {1, 2, 4, 6};
    m.pos = 1;
    for (;;) {
        Screen sc(tty.out_fd());
        sc.esc(EscClear).gotopos(4, 0).title_block(T(47));
        row(sc, 1, m.offset, true, num_label(1, 89) + ":");
        sc.raw("     ").esc(EscCyan).field(address, sizeof address).esc(EscWhite);
        row(sc, 2, m.offset, true, num_label(2, 74) + ":");
        sc.raw("     ").esc(EscCyan).printf("%u", device).esc(EscWhite);
        sc.gotopos(3, 1, m.offset).raw(std::string(RuleWidth, '-'));
        row(sc, 4, m.offset, true, num_label(3, 480));
        sc.gotopos(5, 1, m.offset).raw(std::string(RuleWidth, '-'));
        row(sc, 6, m.offset, true, num_label(0, 474));
        sc.gotopos(7, 1, m.offset).raw(std::string(RuleWidth, '*'));
        draw_arrow(sc, m);
        sc.flush();
        int k = menu_wait(tty, m);
        if (k == KeyEof) return;
        if (k != KeyEnter) continue;
        if (m.pos == 6) return;
        if (m.pos == 1) {
            value_screen(sc, T(89));
            sc.field(address, sizeof address).esc(EscWhite).rule(RuleDash).nl().esc(EscShowCursor).flush();
            // AddressLen + 2 lets get_str keep AddressLen characters. The buffer is one byte
            // larger, so a zero always follows the text.
            get_str(tty, address, sizeof address, AddressLen + 2, T(481));
            sc.esc(EscHideCursor).esc(EscWhite).flush();
            continue;
        }
        if (m.pos == 2) {
            value_screen(sc, T(74));
            sc.printf("%u", device).esc(EscWhite).rule(RuleDash).nl().esc(EscShowCursor).flush();
            std::string prompt = std::string("\r") + T(481) + " [1-65535]";
            IntResult r = get_int(tty, 1, 65535, device, T(479), prompt);
            // The cast loses nothing: the result is either within 1 to 65535 or the old device,
            // which already was 16 bits wide.
            device = static_cast<std::uint16_t>(r.value);
            sc.esc(EscHideCursor).esc(EscWhite).flush();
            continue;
        }
        // Connect: probe the daemon; ask for its password when it refuses word 0.
        sc.esc(EscClear).gotopos(8, 0).raw("\n\rCheck password ... ").flush();
        std::uint16_t word = 0;
        // An empty address skips the probe and goes on to clear the selection below.
        if (address[0] != 0) {
            int probe = check_udp_password(address, device, 0);
            // Only result 1 asks for a password; with any other result the word stays 0.
            if (probe == 1) {
                std::string pw;
                sc.esc(EscShowCursor).flush();
                get_line(tty, pw, 99, T(68), false);
                sc.esc(EscHideCursor).esc(EscWhite).flush();
                // A password starting with an asterisk cancels the connection and keeps the
                // previous selection.
                if (!pw.empty() && pw[0] == '*') return;
                word = CalculatePassword(pw);
                std::fill(pw.begin(), pw.end(), '\0');
                // Here any result but 0 counts as refusal, and the function returns to the menu
                // before S is touched.
                if (check_udp_password(address, device, word) != 0) {
                    sc.raw("\a\n\r").safe(T(69)).raw("\n\r").flush();
                    pause_ms(message_pause_ms);
                    return;
                }
            }
        }
        // The entered values are taken over only now, after the probe. The copy needs S.address to
        // hold AddressLen + 1 bytes.
        std::memcpy(S.address, address, sizeof address);
        S.device = device;
        if (S.address[0] != 0) {
            S.sel = SelRemote;
            prepare_remote(word);
        } else {
            // Connecting with an empty address drops the selection, even if a local unit was
            // selected before.
            S.sel = SelNone;
        }
        if (S.screen == 0) S.screen = 1;
        return;
    }
}

// Offers the local or remote choice. Without a running daemon there is no local list to show, so
// it goes straight to the remote screen.
void select_ups(Tty& tty) {
    if (!daemon_alive(5)) {
        select_remote(tty);
        return;
    }
    Menu m;
    m.offset = 10;
    m.positions = {1, 2, 4};
    m.pos = 1;
    Screen sc(tty.out_fd());
    sc.esc(EscClear).gotopos(5, 0).title_block(T(471));
    row(sc, 1, m.offset, true, num_label(1, 472));
    row(sc, 2, m.offset, true, num_label(2, 473));
    sc.gotopos(3, 1, m.offset).raw(std::string(RuleWidth, '-'));
    row(sc, 4, m.offset, true, num_label(0, 474));
    draw_arrow(sc, m);
    sc.flush();
    int k;
    while ((k = menu_wait(tty, m)) != KeyEnter)
        if (k == KeyEof) return;
    // Position 4 matches neither test and simply returns to the main menu.
    if (m.pos == 1) select_local(tty);
    if (m.pos == 2) select_remote(tty);
}

// Repaints until paint_screen returns 6 or a negative value. S.set is cleared before and after, so
// neither this loop nor the code behind it starts with a leftover value.
void status_screens(Tty& tty) {
    S.screen = unit_selected() ? 1 : 0;
    S.set = 0;
    for (;;) {
        int pos = paint_screen(tty);
        if (pos == 6 || pos < 0) break;
    }
    S.set = 0;
}

}  // namespace

int run_row_menu(Tty& tty, Screen& sc, Menu& m, const std::vector<MenuLine>& lines) {
    int pos = 1;
    for (const auto& l : lines) {
        if (l.rule)
            sc.esc(EscWhite).gotopos(pos, 1, m.offset).raw(std::string(RuleWidth, '-'));
        else
            sc.gotopos(pos, 0, m.offset).esc(l.on ? EscWhite : EscDim).raw("      ").safe(l.label).esc(EscWhite);
        ++pos;
    }
    sc.gotopos(pos, 0, m.offset).raw("      0 - ").safe(T(474));
    sc.gotopos(pos + 1, 1, m.offset).raw(std::string(RuleWidth, '*'));
    draw_arrow(sc, m);
    sc.flush();
    int k;
    while ((k = menu_wait(tty, m)) != KeyEnter)
        if (k == KeyEof) return -1;
    return m.pos;
}

// The menu is rebuilt on each pass because the selection may have changed in a submenu. With OEM
// functions a local unit gives rows 1, 3, 5, 6, 8, 10 and a remote one 1, 3, 8, 10; without them
// and without a unit only 1 and 8 remain.
void main_menu(Tty& tty) {
    Menu m;
    m.offset = 10;
    m.pos = 1;
    for (;;) {
        int exit_pos = S.oem_functions ? 10 : 8;
        bool sel = unit_selected(), loc = local_selected();
        m.positions = {1};
        if (sel) m.positions.push_back(3);
        if (loc) m.positions.insert(m.positions.end(), {5, 6});
        if (S.oem_functions && sel) m.positions.push_back(8);
        m.positions.push_back(exit_pos);
        // The arrow position is carried over from the last pass and may no longer be in the new
        // list, so it is settled after the list is complete.
        m.settle();

        Screen sc(tty.out_fd());
        sc.esc(EscClear).esc(EscWhite).gotopos(4, 0).rule(RuleStar).center(T(0));
        sc.center("Quorvix v 5.3.0 10/2012").rule(RuleWalls).center(T(0)).rule(RuleStar);
        row(sc, 1, m.offset, true, num_label(1, 413) + ":     [");
        sc.esc(sel ? EscGreen : EscRed).safe(T(sel ? 8 : 9)).esc(EscWhite).raw("]");
        sc.gotopos(2, 1, m.offset).raw(std::string(RuleWidth, '-'));
        row(sc, 3, m.offset, sel, num_label(2, 453) + " " + T(493));
        sc.gotopos(4, 1, m.offset).raw(std::string(RuleWidth, '-'));
        row(sc, 5, m.offset, loc, num_label(3, 384));
        row(sc, 6, m.offset, loc, num_label(4, 386));
        sc.gotopos(7, 1, m.offset).raw(std::string(RuleWidth, '-'));
        if (S.oem_functions) {
            row(sc, 8, m.offset, sel, num_label(5, 321));
            sc.gotopos(9, 1, m.offset).raw(std::string(RuleWidth, '-'));
        }
        row(sc, exit_pos, m.offset, true, num_label(0, 474));
        sc.gotopos(exit_pos + 1, 1, m.offset).raw(std::string(RuleWidth, '*'));
        draw_arrow(sc, m);
        sc.flush();

        int k;
        // Each wait ends after a second at most, so that a daemon that stopped is seen.
        while ((k = menu_wait(tty, m, 1000)) == KeyTimeout) check_heartbeat(5);
        if (k == KeyEof) return;
        check_heartbeat(5);
        // This test must come before the switch: row 8 is the leave row without OEM functions, but
        // opens ups_functions with them.
        if (m.pos == exit_pos) return;
        switch (m.pos) {
            case 1: select_ups(tty); break;
            case 3: status_screens(tty); break;
            case 5: view_eventlog(tty); break;
            case 6: info_box(tty, 470); break;
            case 8: ups_functions(tty); break;
            default: break;
        }
    }
}

}  // namespace qv
