// Screen output: one buffer per screenful, written whole.
#include "tui/screen.h"

#include "foundation/fd_io.h"

#include <unistd.h>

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
                i += 2;
                while (i < t.size() && !(t[i] >= 0x40 && t[i] <= 0x7e)) ++i;
            } else {
                ++i;
            }
            continue;
        }
        if (c >= 0x80 && c <= 0xbf) continue;  // UTF-8 continuation
        ++n;
    }
    return n;
}

void append_safe(std::string& out, std::string_view text, std::size_t max) {
    std::size_t n = text.size() < max ? text.size() : max;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0) break;
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) c = ' ';
        out.push_back(static_cast<char>(c));
    }
}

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
    if (start > buf_.size()) return *this;
    std::size_t len = visible_len(std::string_view(buf_).substr(start));
    if (len < width) buf_.append(width - len, ' ');
    return *this;
}

bool Screen::flush() {
    bool ok = fdio::write_all(fd_, buf_.data(), buf_.size());
    buf_.clear();
    return ok;
}

}  // namespace tui
