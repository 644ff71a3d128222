// Message macros: a '$' and a name, the token ending at the first blank or '_' (a '_'
// that ends a macro is dropped). Values come from the configuration, the unit's record
// and the published time to shutdown; in a command line they are always shell-quoted.
#include "trelvane/message_macros.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"
#include "trelvane/status_test.h"

namespace {

enum Macro { M_NAME, M_SYSNAME, M_SYSLOC, M_SHUTTIME, M_SHUTTIME1, M_STH, M_STM, M_STS, M_REMTIME, M_REMCAP,
             M_SENSORNAME, M_COUNT };

// In table order: a later match replaces an earlier one ($SHUTTIME1 beats $SHUTTIME).
constexpr std::string_view kMacro[M_COUNT] = {"NAME", "SYSNAME", "SYSLOC", "SHUTTIME", "SHUTTIME1", "STH",
                                              "STM",  "STS",     "REMTIME", "REMCAP", "SENSORNAME"};

constexpr std::uint16_t kUnknownTime = 32768;  // from here on the time counts as unknown

// Where a character of a command line stands for the shell.
enum Quote { Q_NONE, Q_SINGLE, Q_DOUBLE };

struct Writer {
    char* buf;
    std::size_t cap;
    std::size_t len;
    bool cut = false;

    std::size_t room() const { return cap > len + 1 ? cap - len - 1 : 0; }
    void put(char c) {
        if (room() == 0) {
            cut = true;
            return;
        }
        buf[len++] = c;
        buf[len] = 0;
    }
    void put(std::string_view s) {
        for (char c : s) put(c);
    }
};

// Tracks the shell's quoting state over the characters copied from the command line,
// through command substitutions ($(...) and `...`), each of which starts a quoting
// context of its own. No value is substituted where the tracker cannot be sure: in a
// line nested deeper than it follows (`lost`), or inside backquotes, whose own
// backslash pass would undo the quoting.
struct QuoteState {
    struct Level {
        Quote q;
        int parens;     // open '(' of this level (subshells, arithmetic)
        bool backtick;  // opened by '`' (closed by the next one), else by "$("
    };
    static constexpr int kDepth = 8;
    Level level[kDepth] = {{Q_NONE, 0, false}};
    int depth = 0;
    bool escaped = false;
    bool dollar = false;  // the previous character was an unquoted-by-'\' '$'
    bool lost = false;

    Quote q() const { return level[depth].q; }
    bool unsure() const {
        if (lost) return true;
        for (int i = 1; i <= depth; ++i)
            if (level[i].backtick) return true;
        return false;
    }
    void push(bool backtick) {
        if (depth + 1 >= kDepth) {
            lost = true;
            return;
        }
        level[++depth] = {Q_NONE, 0, backtick};
    }
    void pop() {
        if (depth > 0) --depth;
    }
    void feed(char c) {
        const bool after_dollar = dollar;
        dollar = false;
        if (escaped) {
            escaped = false;
            return;
        }
        Level& l = level[depth];
        if (l.q == Q_SINGLE) {
            if (c == '\'') l.q = Q_NONE;
            return;
        }
        if (c == '\\') {
            escaped = true;
        } else if (c == '`') {
            if (l.backtick && l.q == Q_NONE)
                pop();
            else
                push(true);
        } else if (c == '(' && after_dollar) {
            push(false);
        } else if (c == '$') {
            dollar = true;
        } else if (l.q == Q_DOUBLE) {
            if (c == '"') l.q = Q_NONE;
        } else if (c == '\'') {
            l.q = Q_SINGLE;
        } else if (c == '"') {
            l.q = Q_DOUBLE;
        } else if (c == '(') {
            ++l.parens;
        } else if (c == ')') {
            if (l.parens > 0)
                --l.parens;
            else if (!l.backtick)
                pop();
        }
    }
};

// The value as the shell must see it at this point of the line: a word of its own
// outside quotes, literal text inside single or double quotes.
std::size_t shell_quote(std::string_view v, Quote q, char* out, std::size_t cap) {
    std::size_t n = 0;
    auto add = [&](std::string_view s) {
        for (char c : s) {
            if (n + 1 < cap) out[n] = c;
            ++n;
        }
    };
    if (q == Q_NONE) add("'");
    for (char c : v) {
        if (q == Q_DOUBLE) {
            if (c == '$' || c == '`' || c == '\\' || c == '"') add("\\");
            add(std::string_view(&c, 1));
        } else if (c == '\'') {
            add("'\\''");
        } else {
            add(std::string_view(&c, 1));
        }
    }
    if (q == Q_NONE) add("'");
    if (cap) out[n < cap ? n : cap - 1] = 0;
    return n;
}

std::string_view value_of(Macro m, const MacroContext& ctx, char* tmp, std::size_t cap) {
    auto num = [&](unsigned v) {
        std::snprintf(tmp, cap, "%u", v);
        return std::string_view(tmp);
    };
    const std::uint16_t t = macro_shutdown_time();
    const bool known = t < kUnknownTime;
    const DeviceRecord* d = (ctx.unit < SM_UNITS) ? SM_DEV[ctx.unit] : nullptr;
    switch (m) {
        case M_NAME: return ctx.name ? std::string_view(ctx.name) : std::string_view();
        case M_SYSNAME: return bytes::text_view(INI.System.Name, sizeof INI.System.Name);
        case M_SYSLOC: return bytes::text_view(INI.System.Location, sizeof INI.System.Location);
        case M_SHUTTIME: return known ? num(t) : "?";
        case M_SHUTTIME1:
            if (!known) return "?";
            std::snprintf(tmp, cap, "%02u:%02u:%02u", t / 3600u, (t % 3600u) / 60u, t % 60u);
            return tmp;
        case M_STH: return known ? num(t / 3600u) : "?";
        case M_STM: return known ? num((t / 60u) % 60u) : "?";
        case M_STS: return known ? num(t % 60u) : "?";
        case M_REMTIME: {
            if (!d) return "?";
            const std::uint16_t rt = runtime_of(*d);
            return rt == 0xFFFF ? std::string_view("?") : num(rt * 60u);
        }
        case M_REMCAP: {
            if (!d) return "?";
            const std::uint16_t c = capacity_of(*d);
            return c <= 254 ? num(c) : std::string_view("?");
        }
        case M_SENSORNAME: {
            std::size_t n = 0;
            tmp[0] = 0;
            for (int s = 0; s < MaxSensors && s < 32; ++s) {
                if (!(ctx.sensors & (1u << s))) continue;
                const std::string_view nm = bytes::text_view(INI.Sensors[s].Name, sizeof INI.Sensors[s].Name);
                const int w = std::snprintf(tmp + n, cap - n, " %.*s ", static_cast<int>(nm.size()), nm.data());
                if (w < 0) break;
                n += static_cast<std::size_t>(w);
                if (n >= cap - 1) {
                    n = cap - 1;
                    break;
                }
            }
            return std::string_view(tmp, n);
        }
        default: return {};
    }
}

bool is_end(char c) { return c == 0 || c == ' ' || c == '_'; }

}  // namespace

std::uint16_t macro_shutdown_time() { return PublishedTimeToShutdown(); }

int ExpandMacros(const char* text, char* out, std::size_t cap, std::size_t len, const MacroContext& ctx,
                 int mode) {
    if (!out || cap == 0) return 1;
    if (len >= cap) len = cap - 1;
    out[len] = 0;
    Writer w{out, cap, len};
    if (!text) return 0;
    const bool shell = mode == MACRO_SHELL;
    QuoteState qs;
    // Large enough for every value: 32 sensor names of 32 characters with their blanks.
    char value_buf[32 * 34 + 1];
    char quoted[sizeof value_buf * 4 + 3];

    const char* p = text;
    while (*p && !w.cut) {
        // An escaped '$' (\$NAME) is the shell's own: left as it is.
        if (*p != '$' || (shell && qs.escaped)) {
            if (shell) qs.feed(*p);
            w.put(*p++);
            continue;
        }
        // Token: the characters after '$' up to the first blank or '_' or the end.
        const char* tok = p + 1;
        const char* end = tok;
        while (!is_end(*end)) ++end;
        const std::string_view token(tok, static_cast<std::size_t>(end - tok));
        int found = -1;
        for (int m = 0; m < M_COUNT; ++m)
            if (token.substr(0, kMacro[m].size()) == kMacro[m]) found = m;
        if (found < 0) {
            // Not a macro: copied as it stands, terminator included.
            for (const char* c = p; c < end; ++c) {
                if (shell) qs.feed(*c);
                w.put(*c);
            }
            p = end;
            continue;
        }
        const std::string_view v = value_of(static_cast<Macro>(found), ctx, value_buf, sizeof value_buf);
        if (shell) {
            const std::size_t n = shell_quote(v, qs.q(), quoted, sizeof quoted);
            if (qs.unsure() || n >= sizeof quoted || n > w.room()) {
                w.cut = true;  // a value is never handed to the shell in part
                break;
            }
            w.put(std::string_view(quoted, n));
        } else {
            w.put(v);
        }
        // The text after the macro's name inside the token is kept.
        for (const char* c = tok + kMacro[found].size(); c < end; ++c) {
            if (shell) qs.feed(*c);
            w.put(*c);
        }
        p = end;
        if (*p == '_') ++p;
    }
    return w.cut ? 1 : 0;
}
