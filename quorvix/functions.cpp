// The UPS functions behind the operator password (UPS off with or without restart, the
// family's UPS commands) and the event-log view.
// Never reports a function that timed out, was refused or was not sent as done; never
// echoes or keeps a typed password; never prints a log line unbounded or with control bytes.
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/model_id.h"
#include "quorvix/password.h"
#include "quorvix/viewer.h"
#include "sharecom/agent_packets.h"
#include "sharecom/frames.h"
#include "sharecom/udp_transport.h"
#include "sharecom/ups_requests.h"

namespace qv {

using namespace tui;

namespace {

// True while the next protected action must ask. check_password clears it after a match or when no
// password is stored, and later actions then skip the question until change_password sets it
// again.
bool need_password = true;
// The stored password record as last loaded by check_password or last saved by change_password.
PasswordRecord skonfig{};

// The device data block as raw bytes, for the fields that are read by offset below.
const std::uint8_t* dd() { return reinterpret_cast<const std::uint8_t*>(&S.rec.dd); }

// The unit's family; a record whose family is unknown is identified from its model
// text here (the viewer knows ZORVE units, which the daemon reports as unknown).
std::uint8_t unit_family() {
    if (S.rec.family != FamilyNone) return S.rec.family;
    ModelInfo* mi = FindUpsModelTxt(bytes::text_view(S.rec.model_text, sizeof S.rec.model_text));
    return mi ? mi->family : FamilyNone;
}

// Tells whether the selected unit takes function fn. ups_functions uses it to build the menu and
// send_command asks again on fresh data just before sending.
bool enabler(int fn) {
    if (S.sel == SelNone) return false;
    // On link kind 1, an answer more than 10 seconds old closes every function: last answer at
    // 100, open at 110, closed at 111. The signed 64-bit subtraction keeps an answer time ahead of
    // the clock from turning into a huge age.
    if (S.rec.link_kind == 1 && static_cast<std::int64_t>(trv_now()) - S.rec.last_answer_time > 10) return false;
    std::uint8_t fam = unit_family();
    // Compares just the first six characters of the identification at offset 524. A family 21 unit
    // with this prefix loses functions 4 and 6.
    bool qdf117 = std::strncmp(reinterpret_cast<const char*>(dd()) + 524, "QDF117", 6) == 0;
    switch (fn) {
        case 1: return true;
        case 4: return fam == 14 || fam == 15 || (fam == 21 && !qdf117);
        case 6: return fam == 14 || (fam == 21 && !qdf117);
        case 11: return fam == 14;
        default: return false;
    }
}

// Clears the screen and queues a five-line box with the text in the middle. Nothing is flushed
// here, so the caller must flush before it pauses or waits for a key.
void box_title(Screen& sc, int row, int text) {
    sc.esc(EscClear).esc(EscWhite).gotopos(row, 0).rule(RuleStar).rule(RuleWalls).center(T(text));
    sc.rule(RuleWalls).rule(RuleStar);
}

void say(Tty& tty, int text, bool bell = true) {
    Screen sc(tty.out_fd());
    sc.raw(bell ? "\a\n\r" : "\n\r").safe(T(text)).raw("\n\r").flush();
    pause_ms(message_pause_ms);
}

// Reads a password without echo into a string that is wiped by the caller.
std::string read_secret(Tty& tty, int prompt) {
    Screen sc(tty.out_fd());
    sc.nl().esc(EscShowCursor).flush();
    std::string pw;
    get_line(tty, pw, 32, T(prompt), false);
    sc.esc(EscHideCursor).esc(EscWhite).flush();
    return pw;
}

// Overwrites the characters through a volatile pointer, because the compiler may drop plain writes
// to memory that is not read again, and clear() alone only resets the length.
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

bool check_password(Tty& tty) {
    // Loaded afresh for each question, so a password file changed since the last one is honoured.
    load_config(data_dir(), skonfig);
    // With no password stored there is nothing to ask, and the action is allowed.
    if (record_is_empty(skonfig)) {
        need_password = false;
        return true;
    }
    Screen sc(tty.out_fd());
    box_title(sc, 9, 67);
    sc.flush();
    std::string pw = read_secret(tty, 67);
    // An empty entry is refused before the record is compared.
    bool ok = !pw.empty() && password_matches(skonfig, pw);
    wipe(pw);
    if (ok) {
        need_password = false;
        return true;
    }
    sc.raw("\a\n\r").safe(T(393)).raw("\a\n\r").flush();
    pause_ms(message_pause_ms);
    need_password = true;
    return false;
}

// Asks for the old password if it is still needed, then for the new one twice. The file is written
// only when both entries agree.
void change_password(Tty& tty) {
    if (need_password && !check_password(tty)) return;
    Screen sc(tty.out_fd());
    box_title(sc, 9, 382);
    sc.flush();
    std::string a = read_secret(tty, 400);
    std::string b = read_secret(tty, 401);
    // Set before the entries are compared, so whether they differ, the save fails or the save
    // succeeds, the next protected action asks again.
    need_password = true;
    if (a != b) {
        wipe(a);
        wipe(b);
        sc.raw("\a\n\r").safe(T(402)).raw("\a\n\r").flush();
        pause_ms(message_pause_ms);
        return;
    }
    PasswordRecord rec{};
    // An empty entry or one that starts with a space removes the password: rec keeps its initial
    // value and is saved like that.
    bool removing = a.empty() || a[0] == ' ';
    if (!removing) rec = encode_password(a);
    wipe(a);
    wipe(b);
    if (save_config(data_dir(), rec) != 1) {
        // The old file stays whole, so the old password stays valid.
        sc.raw("\a\n\r").safe(T(549)).raw("\a\n\r").flush();
    } else {
        // The copy in memory follows the file only after a successful save.
        skonfig = rec;
        if (removing) sc.raw("\n\r").safe(T(550)).raw("\n\r").flush();
    }
    pause_ms(message_pause_ms);
}

// The unit index of the requests: a local slot, or the remote unit (index 16).
unsigned request_unit() {
    if (S.sel < SM_UNITS) return S.sel;
    // Cleared first so that no field of an earlier remote unit stays. The values come from S.rec,
    // so load_data must have run for this unit; send_command sees to that.
    UpsRqRemote = {};
    bytes::text_put(UpsRqRemote.host, sizeof UpsRqRemote.host, bytes::text_view(S.address, sizeof S.address));
    UpsRqRemote.device = S.device;
    UpsRqRemote.family = unit_family();
    UpsRqRemote.address = S.rec.address;
    UpsRqRemote.password = S.rec.password;
    UpsRqRemote.flag_byte = dd()[1];
    std::memcpy(UpsRqRemote.fw_ident, dd() + 524, sizeof UpsRqRemote.fw_ident);
    return SM_UNITS;
}

// Runs the checks from cheap to costly: selection, link kind, password, fresh data, then whether
// the unit takes the function. UPS off also needs a confirmation. Each failed check returns before
// anything is sent.
void send_command(Tty& tty, int fn) {
    Screen sc(tty.out_fd());
    box_title(sc, 9, 392);
    sc.flush();
    if (S.sel == SelNone) {
        say(tty, 487);
        return;
    }
    if (S.sel != SelRemote && S.rec.link_kind == 4) {  // a PXN300 takes no commands
        say(tty, 482);
        return;
    }
    if (need_password && !check_password(tty)) return;
    // Typing the password may have taken long, so the record is read again and the checks below
    // judge its present state. This clears the screen, which is why the box is drawn anew
    // afterwards.
    load_data(tty);
    if (S.rec.comm_code == 251) {
        box_title(sc, 9, 392);
        sc.flush();
        say(tty, 393);
        return;
    }
    // The menu's own flags were computed once when it opened, so a link gone silent since then is
    // caught here.
    if (!enabler(fn)) {
        box_title(sc, 9, 392);
        sc.flush();
        say(tty, 482);
        return;
    }
    box_title(sc, 9, 392);
    sc.flush();
    // Turns the ASCII digit at this offset into its number, '1' into 1. It is set from the fresh
    // record before every command.
    quelm_error_control = static_cast<std::uint8_t>(dd()[662] - '0');
    std::uint16_t restart = UPS_NO_RESTART;
    if (fn == 1) {
        sc.esc(EscShowCursor).flush();
        bool yes = get_yesno(tty, T(8), T(9), T(395));
        // A no to this second question still switches the UPS off, with restart left at
        // UPS_NO_RESTART. A yes followed by 30 sends 30.
        if (yes && get_yesno(tty, T(8), T(9), T(394))) {
            IntResult r = get_int(tty, 0, 999, 0, T(479), std::string("\r") + T(525) + " [0-999] :");
            if (r.how == Entry::Value) restart = static_cast<std::uint16_t>(r.value);
            else if (r.out_of_range || r.how == Entry::Eof) yes = false;  // never a restart time it was not given
        }
        sc.esc(EscHideCursor).esc(EscWhite).flush();
        if (!yes) return;
    }
    sc.raw("\n\r\n\r ").safe(T(511)).raw(" \n\r").flush();
    unsigned unit = request_unit();
    int result = fn == 1 ? DalvorUPSOFF(unit, 1, restart) : DalvorUPSCommand(unit, static_cast<std::uint16_t>(fn), 0);
    // Only UPSRQ_OK gives the green text; every other result is shown as a failure.
    sc.raw("\n\r ").esc(result == UPSRQ_OK ? EscGreen : EscRed).safe(T(result == UPSRQ_OK ? 526 : 527));
    sc.esc(EscWhite).raw(" \n\r").flush();
    pause_ms(message_pause_ms);
}

// The viewer's requests leave from its own socket.
int viewer_net_send(std::uint16_t type, const char* host, std::uint16_t device, const std::uint8_t* payload,
                    std::size_t len, std::uint8_t link_kind, std::uint16_t password) {
    return udp_rq_send(udp_socket(), type, host, device, payload, len, link_kind, password);
}

}  // namespace

std::string data_dir() {
    if (SM) {
        // The shared directory is used only if it ends in a slash, because callers append a file
        // name directly; otherwise the viewer's own program directory is taken.
        std::string d(bytes::text_view(SM->program_dir, SH_PROGRAM_DIR_MAX));
        if (!d.empty() && d.back() == '/') return d;
    }
    return std::string(program_dir());
}

void ups_functions(Tty& tty) {
    if (S.sel == SelNone) {
        S.screen = 0;
        return;
    }
    // Installed before any command can be chosen, so that the request code sends through
    // viewer_net_send.
    ups_rq_net_send = viewer_net_send;
    ups_rq_net_receive = nullptr;
    load_data(tty);
    if (S.rec.comm_code == 251) {
        Screen sc(tty.out_fd());
        box_title(sc, 8, 393);
        sc.rule(RuleStar).flush();
        pause_ms(message_pause_ms);
        return;
    }
    static const int fns[5] = {1, 4, 6, 11, 12};
    static const int texts[5] = {322, 324, 326, 380, 396};
    bool on[5];
    Menu m;
    m.offset = 9;
    for (int i = 0; i < 5; ++i) {
        on[i] = enabler(fns[i]);
        if (on[i]) m.positions.push_back(i + 1);
    }
    // Positions count screen rows, separators included: the functions are 1 to 5, the separator is
    // 6, and the password line labelled 6 is position 7.
    m.positions.push_back(7);
    m.positions.push_back(9);
    // Position 7 is always in the list, so front() is valid even when a silent link has closed all
    // functions.
    m.pos = m.positions.front();
    for (;;) {
        Screen sc(tty.out_fd());
        sc.esc(EscClear).esc(EscWhite).gotopos(4, 0).title_block(T(392));
        std::vector<MenuLine> lines;
        for (int i = 0; i < 5; ++i) lines.push_back({std::to_string(i + 1) + " - " + T(texts[i]), on[i]});
        lines.push_back({"", true, true});
        lines.push_back({std::string("6 - ") + T(382)});
        lines.push_back({"", true, true});
        if (run_row_menu(tty, sc, m, lines) < 0) return;
        if (m.pos == 9) return;
        if (m.pos == 7)
            change_password(tty);
        else if (m.pos >= 1 && m.pos <= 5)
            send_command(tty, fns[m.pos - 1]);
    }
}

// ---- Event-log view ------------------------------------------------------------------

void view_eventlog(Tty& tty) {
    constexpr std::size_t kMaxLines = 10000;
    std::string path = data_dir() + "event.log";
    std::FILE* f = std::fopen(path.c_str(), "re");
    Screen sc(tty.out_fd());
    if (!f) {
        box_title(sc, 8, 417);
        sc.rule(RuleStar).flush();
        pause_ms(message_pause_ms);
        return;
    }
    // The newest lines are kept when the log is longer than the view holds.
    std::deque<std::string> lines;
    bool dropped = false;
    char buf[256];
    // A log line longer than 255 characters comes in pieces, and each piece becomes a line of its
    // own in the view.
    while (std::fgets(buf, sizeof buf, f)) {
        std::size_t n = std::strlen(buf);
        if (n <= 2 && (n == 0 || buf[n - 1] == '\n')) continue;  // empty line, or one character and its end
        if (n > 0 && buf[n - 1] == '\n') buf[--n] = 0;
        if (n > 0 && buf[n - 1] == '\r') buf[--n] = 0;
        if (n == 0) continue;
        lines.emplace_back(buf, n);
        if (lines.size() > kMaxLines) {
            lines.pop_front();
            dropped = true;
        }
    }
    std::fclose(f);
    if (dropped) {
        box_title(sc, 8, 483);
        sc.rule(RuleStar).flush();
        pause_ms(message_pause_ms);
    }
    unsigned n = static_cast<unsigned>(lines.size());
    // Rounds up to whole pages of six: 13 lines give 18 / 6 = 3 pages, and an empty log gives 0.
    // The view opens on the last page, where the newest lines are.
    unsigned p = (n + 5) / 6;
    unsigned c = p;
    Menu m;
    m.offset = 17;
    m.positions = {1, 2, 3, 4, 6};
    m.pos = 1;
    for (;;) {
        sc.esc(EscClear).esc(EscWhite).gotopos(0, 0).rule(RuleStarHere);
        char title[120];
        std::snprintf(title, sizeof title, "%s %u/%u [%u]", T(486), c, p, n);
        sc.center(title).rule(RuleStar);
        for (unsigned i = 0; i < 6; ++i) {
            sc.raw("\n\r");
            // Page 3 starts at index 12. An empty log has page 0, where c - 1 would wrap around,
            // so at is set to n and no line is drawn.
            std::size_t at = c >= 1 ? static_cast<std::size_t>(c - 1) * 6 + i : n;
            if (at < n) sc.safe(lines[at], 79);  // cut, never wrapped over the frame
        }
        sc.gotopos(16, 0).rule(RuleStar);
        static const int labels[4] = {521, 522, 523, 524};
        std::vector<MenuLine> rows;
        for (int i = 0; i < 4; ++i) rows.push_back({std::to_string(i + 1) + " - " + T(labels[i])});
        rows.push_back({"", true, true});
        if (run_row_menu(tty, sc, m, rows) < 0) return;
        switch (m.pos) {
            case 1: if (c > 1) --c; break;
            case 2: if (c < p) ++c; break;
            // An empty log stays on page 0; page 1 would not exist.
            case 3: c = p ? 1 : 0; break;
            case 4: c = p; break;
            default: return;
        }
    }
}

}  // namespace qv
