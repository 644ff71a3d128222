// Line entries. Lines are read byte by byte through the Tty (read(2) on its
// descriptor), so keys typed ahead in menu mode are not lost to a stdio buffer.
#include "tui/entry.h"

#include <poll.h>

#include <cctype>
#include <climits>
#include <cstring>

namespace tui {

int message_pause_ms = 2000;

void pause_ms(int ms) {
    if (ms > 0) ::poll(nullptr, 0, ms);
}

void value_screen(Screen& sc, std::string_view title) {
    sc.esc(EscClear).gotopos(7, 0);
    sc.title_block(title).rule(RuleDash);
    sc.raw("\n\r      ").raw(title).raw(":\t").esc(EscCyan);
}

void value_text(Screen& sc, std::string_view title, std::string_view value) {
    constexpr std::size_t kColumns = 80;
    // "      title:" and the tab to the next multiple of 8.
    const std::size_t at = ((6 + visible_len(title) + 1) / 8 + 1) * 8;
    if (at + visible_len(value) <= kColumns) {
        sc.raw(value);
        return;
    }
    std::size_t used = kColumns;  // start on a line of its own
    for (std::size_t i = 0; i < value.size();) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        std::size_t len = c >= 0x80 ? utf8_sequence(value, i) : 0;
        if (len == 0) len = 1;
        if (used == kColumns) {
            sc.raw("\n\r");
            used = 0;
        }
        sc.raw(value.substr(i, len));
        ++used;
        i += len;
    }
}

namespace {
// One line in line mode: the bytes before LF/CR (or the end of input).
// Keeps at most keep bytes; rings the bell for each byte beyond.
Entry read_line(Tty& tty, std::string& out, std::size_t keep, bool echo) {
    out.clear();
    tty.line_mode(echo);
    Entry how = Entry::Value;
    for (;;) {
        int c = tty.byte(-1);
        if (c == KeyEof) {
            how = Entry::Eof;
            break;
        }
        if (c < 0) continue;
        if (c == '\n' || c == '\r') break;
        if (out.size() < keep)
            out.push_back(static_cast<char>(c));
        else
            tty.write("\a", 1);
    }
    tty.menu_mode();
    return how;
}
}  // namespace

Entry get_line(Tty& tty, std::string& dest, std::size_t len, std::string_view prompt, bool echo) {
    if (!prompt.empty()) {
        Screen sc(tty.out_fd());
        sc.raw("\n").raw(prompt).raw("\t").esc(EscCyan).flush();
    }
    std::string line;
    Entry how = read_line(tty, line, len >= 2 ? len - 2 : 0, echo);
    if (!echo) tty.write("\n\r", 2);
    if (line.empty() || line[0] == '\x1b') {
        std::fill(line.begin(), line.end(), '\0');
        return how == Entry::Eof ? Entry::Eof : Entry::Kept;
    }
    dest = line;
    std::fill(line.begin(), line.end(), '\0');
    return Entry::Value;
}

Entry get_str(Tty& tty, char* dest, std::size_t dest_size, std::size_t len, std::string_view prompt,
              bool echo) {
    std::string line;
    Entry how = get_line(tty, line, len, prompt, echo);
    if (how == Entry::Value) {
        std::size_t n = line.size() < dest_size ? line.size() : dest_size;
        std::memcpy(dest, line.data(), n);
        std::memset(dest + n, 0, dest_size - n);
        std::fill(line.begin(), line.end(), '\0');
    }
    return how;
}

bool parse_leading_number(std::string_view s, long long* value) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long long v = 0;
    bool any = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        any = true;
        int d = s[i] - '0';
        if (v > (LLONG_MAX - d) / 10)
            v = LLONG_MAX;  // saturate: out of every range we check
        else
            v = v * 10 + d;
    }
    *value = neg ? -v : v;
    return any;
}

IntResult get_int(Tty& tty, long long min, long long max, long long def, std::string_view error,
                  std::string_view prompt) {
    if (!prompt.empty()) {
        Screen sc(tty.out_fd());
        sc.raw("\n").raw(prompt).raw("\t").esc(EscCyan).flush();
    }
    std::string line;
    Entry how = read_line(tty, line, 40, true);
    Screen sc(tty.out_fd());
    sc.esc(EscWhite).flush();
    if (line.empty() || line[0] == '\x1b')
        return {def, how == Entry::Eof ? Entry::Eof : Entry::Kept, false};
    long long v = 0;
    parse_leading_number(line, &v);
    if (v < min || v > max) {
        sc.raw("\a\n").raw(error).raw("\n").flush();
        pause_ms(message_pause_ms);
        return {def, Entry::Kept, true};
    }
    return {v, Entry::Value, false};
}

bool get_yesno(Tty& tty, std::string_view yes, std::string_view no, std::string_view prompt) {
    Screen sc(tty.out_fd());
    char y = yes.empty() ? 'y' : static_cast<char>(std::tolower(static_cast<unsigned char>(yes[0])));
    char n = no.empty() ? 'n' : static_cast<char>(std::tolower(static_cast<unsigned char>(no[0])));
    sc.raw("\n").raw(prompt).raw(" [").raw(std::string_view(&y, 1)).raw("=").raw(yes);
    sc.raw(",").raw(std::string_view(&n, 1)).raw("=").raw(no).raw("] : ").flush();
    std::string line;
    read_line(tty, line, 40, true);
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    return i < line.size() && std::tolower(static_cast<unsigned char>(line[i])) == y;
}

void message_box(Tty& tty, std::string_view text, int pause) {
    Screen sc(tty.out_fd());
    sc.esc(EscClear).gotopos(9, 0).esc(EscWhite).title_block(text).flush();
    pause_ms(pause < 0 ? message_pause_ms : pause);
}

}  // namespace tui
