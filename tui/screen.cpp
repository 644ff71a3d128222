// Screen output: one buffer per screenful, written whole.
#include "tui/screen.h"

#include "foundation/fd_io.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tui {

namespace {
constexpr std::string_view kEsc[EscCount] = {
    "\x1b[2J",   "\x1b[?25l", "\x1b[?25h",    "\x1b[40m",     "\x1b[1;37m", "\x1b[0;37;40m",
    "\x1b[1;36m", "\x1b[1;32m", "\x1b[1;31m", "\x1b[0;31;40m", "\x1b[1;33m",
};
}

std::string_view esc(int index) {
    if (index < 0 || index >= EscCount) return {};
    return kEsc[index];
}

std::size_t visible_len(std::string_view t) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == 0x1b) {
            // CSI: ESC [ params final(0x40..0x7e); other escapes: ESC and one byte.
            if (i + 1 < t.size() && t[i + 1] == '[') {
                // Steps over ESC and '[' and stops on the final byte, which the for loop's own ++i
                // then passes. ESC[1;36mOK therefore counts as 2.
                i += 2;
                while (i < t.size() && !(t[i] >= 0x40 && t[i] <= 0x7e)) ++i;
            } else {
                ++i;
            }
            continue;
        }
        // A UTF-8 letter takes one column; so does a byte outside a valid sequence.
        if (c >= 0x80)
            if (std::size_t len = utf8_sequence(t, i); len != 0) i += len - 1;
        ++n;
    }
    return n;
}

void append_safe(std::string& out, std::string_view text, std::size_t max) {
    // Cutting at the NUL comes first, so that whatever follows the terminator in a fixed-size
    // record is never looked at.
    if (std::size_t z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
    // Only the loop is limited to n. utf8_sequence still gets the whole text, so a letter lying
    // across the limit is recognised as a letter and dropped, instead of its first bytes passing
    // as stray 8-bit ones.
    const std::size_t n = text.size() < max ? text.size() : max;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (std::size_t len = utf8_sequence(text, i); len != 0) {
                // A letter cut by the limit is left out whole, never shown half.
                if (i + len > n) break;
                // U+0080..U+009F are the C1 controls in their UTF-8 form.
                if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)
                    out.push_back(' ');
                else
                    out.append(text.substr(i, len));
                i += len - 1;
                continue;
            }
            // A byte outside a valid sequence: C1 controls blanked, the rest of an
            // 8-bit text passed as it stands.
            out.push_back(c < 0xa0 ? ' ' : static_cast<char>(c));
            continue;
        }
        out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
    }
}

// The scan runs to the end of the text even when the columns are used up, so that a colour change
// after the cut still takes effect: "ab" ESC[0m "cd" cut to 1 column gives "a" ESC[0m.
std::string cut_to_columns(std::string_view text, std::size_t columns) {
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b) {
            // Escape sequences take no column and are kept whole.
            std::size_t end = i + 1;
            if (end < text.size() && text[end] == '[') {
                ++end;
                while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7e)) ++end;
            }
            // Moves end one past the final byte. A sequence broken off by the end of the text is
            // copied as far as it goes, and end never passes text.size().
            end = end < text.size() ? end + 1 : text.size();
            out.append(text.substr(i, end - i));
            i = end - 1;
            continue;
        }
        std::size_t len = c >= 0x80 ? utf8_sequence(text, i) : 0;
        if (len == 0) len = 1;
        if (used < columns) {
            out.append(text.substr(i, len));
            ++used;
        }
        i += len - 1;
    }
    return out;
}

// The width test comes before the byte is read, so a field filled to its last byte without a
// terminator is not read past its end. The bytes then go through append_safe like other outside
// text.
Screen& Screen::field(const void* data, std::size_t width) {
    const char* p = static_cast<const char*>(data);
    std::size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    append_safe(buf_, std::string_view(p, n));
    return *this;
}

Screen& Screen::printf(const char* fmt, ...) {
    char tmp[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, not what it stored. From 1024 up,
    // tmp holds only 1023 characters and the terminator, so just those are appended; a negative
    // result appends nothing.
    if (n > 0) buf_.append(tmp, static_cast<std::size_t>(n) < sizeof tmp ? n : sizeof tmp - 1);
    return *this;
}

Screen& Screen::rule(int type) {
    if (type != RuleStarHere) nl();
    switch (type) {
        case RuleDash: buf_.append(RuleWidth, '-'); break;
        case RuleStar:
        case RuleStarHere: buf_.append(RuleWidth, '*'); break;
        case RuleHash: buf_.append(RuleWidth, '#'); break;
        case RuleWalls:
            buf_.append("****");
            buf_.append(FrameInner, ' ');
            buf_.append("****");
            break;
        default: break;
    }
    return *this;
}

Screen& Screen::center(std::string_view text, bool framed) {
    std::size_t len = visible_len(text);
    std::size_t room = framed ? FrameInner : RuleWidth;
    // The odd blank falls to the right: a title of 5 columns in the framed 62 gets 28 blanks on
    // the left and 29 on the right. The len < room tests also keep the unsigned subtraction from
    // wrapping.
    std::size_t left = len < room ? (room - len) / 2 : 0;
    std::size_t right = len < room ? room - len - left : 0;
    if (framed) {
        nl();
        buf_.append("****");
    }
    buf_.append(left, ' ');
    buf_.append(text);
    buf_.append(right, ' ');
    if (framed) buf_.append("****");
    return *this;
}

Screen& Screen::gotopos(int row, int col, int offset) {
    int r = row + offset;
    // Clamping keeps both numbers at two digits, so each cursor move has the same length. Position
    // 3 with offset 8 and column 46 gives ESC[11;46H.
    r = r < 0 ? 0 : (r > 99 ? 99 : r);
    col = col < 0 ? 0 : (col > 99 ? 99 : col);
    return printf("\x1b[%02d;%02dH", r, col);
}

Screen& Screen::title_block(std::string_view title) {
    rule(RuleStar);
    rule(RuleWalls);
    center(title);
    rule(RuleWalls);
    return rule(RuleStar);
}

Screen& Screen::pad_to(std::size_t start, std::size_t width) {
    // A start beyond the buffer, for example one taken before a flush, would make substr throw.
    if (start > buf_.size()) return *this;
    std::size_t len = visible_len(std::string_view(buf_).substr(start));
    if (len < width) buf_.append(width - len, ' ');
    return *this;
}

namespace {
bool g_cut_rows = false;
// Kept between flushes because one flush may end in the middle of a row and the next one continue
// there.
std::size_t g_column = 0;  // where the cut-row output left the cursor
}  // namespace

void cut_rows_at_screen_edge(bool on) {
    g_cut_rows = on;
    g_column = 0;
}

// Works on output that is already built, so control bytes and escapes pass through unchanged and
// only printable characters are dropped. The caller's col is updated along the way, which lets a
// row be clipped across several calls.
std::string clip_rows(std::string_view t, std::size_t columns, std::size_t& col) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == 0x1b) {
            std::size_t end = i + 1;
            if (end < t.size() && t[end] == '[') {
                ++end;
                while (end < t.size() && !(t[end] >= 0x40 && t[end] <= 0x7e)) ++end;
                if (end < t.size() && (t[end] == 'H' || t[end] == 'f')) {
                    // ESC [ row ; column H: 1-based, 0 or missing is 1.
                    std::string_view params = t.substr(i + 2, end - i - 2);
                    // Only the digits after the first semicolon count. ESC[05;46H has the
                    // parameters "05;46" and sets col to 45, while ESC[H has no semicolon and sets
                    // it to 0.
                    std::size_t semi = params.find(';');
                    std::size_t to = 0;
                    if (semi != std::string_view::npos)
                        for (char d : params.substr(semi + 1))
                            if (d >= '0' && d <= '9') to = to * 10 + static_cast<std::size_t>(d - '0');
                    col = to > 0 ? to - 1 : 0;
                }
            }
            end = end < t.size() ? end + 1 : t.size();
            out.append(t.substr(i, end - i));
            i = end - 1;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            if (c == '\r' || c == '\n') col = 0;
            // Tab stops lie every 8 columns, and the last column holds the cursor: from 3 to 8,
            // but from 77 on an 80-column screen to 79 rather than 80. A column already past the
            // edge stays, so the rest of that row remains cut.
            if (c == '\t') col = col < columns ? std::min((col / 8 + 1) * 8, columns - 1) : col;
            if (c == '\b' && col > 0) --col;
            out.push_back(static_cast<char>(c));
            continue;
        }
        std::size_t len = c >= 0x80 ? utf8_sequence(t, i) : 0;
        if (len == 0) len = 1;
        if (col < columns) out.append(t.substr(i, len));
        // Counts dropped characters too, so output stays suppressed until a CR, LF, backspace or
        // cursor move brings the column back inside.
        ++col;
        i += len - 1;
    }
    return out;
}

bool Screen::flush() {
    if (g_cut_rows) {
        winsize ws{};
        // The width is asked for at each flush, so a resized terminal is followed from the next
        // output on.
        const std::size_t columns = ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
        buf_ = clip_rows(buf_, columns, g_column);
    }
    bool ok = fdio::write_all(fd_, buf_.data(), buf_.size());
    // Emptied even when the write failed, so the same Screen starts afresh and a failed screenful
    // is not sent again with the next.
    buf_.clear();
    return ok;
}

}  // namespace tui
