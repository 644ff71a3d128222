// Screen output of the interactive programs: the colour and cursor escapes, rules,
// framed titles and cursor moves, gathered in one buffer and written in one write(2).
// Never sends a byte of outside text unfiltered (use Screen::safe for those).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/utf8.h"

namespace tui {

// The escape table: index = role on the screens.
enum Esc : int {
    EscClear = 0,       // ESC[2J
    EscHideCursor = 1,  // ESC[?25l
    EscShowCursor = 2,  // ESC[?25h
    EscBlackBg = 3,     // ESC[40m
    EscWhite = 4,       // ESC[1;37m ordinary text
    EscDim = 5,         // ESC[0;37;40m rows that cannot be chosen
    EscCyan = 6,        // ESC[1;36m values and input
    EscGreen = 7,       // ESC[1;32m good state
    EscRed = 8,         // ESC[1;31m alarm
    EscDarkRed = 9,     // ESC[0;31;40m disabled action letters
    EscYellow = 10,     // ESC[1;33m warning
};
inline constexpr int EscCount = 11;
std::string_view esc(int index);  // "" outside the table

inline constexpr int RuleWidth = 70;   // every rule and frame line
inline constexpr int FrameInner = 62;  // columns between the frame walls

// Rule types of rule().
inline constexpr int RuleDash = 0;      // 70 '-'
inline constexpr int RuleStar = 1;      // 70 '*'
inline constexpr int RuleHash = 2;      // 70 '#'
inline constexpr int RuleWalls = 3;     // "****", 62 blanks, "****"
inline constexpr int RuleStarHere = 4;  // 70 '*' on the current line (no line break)

// Columns a text takes on the terminal: escape sequences take none, a UTF-8 letter
// one.
std::size_t visible_len(std::string_view text);

using ::utf8_sequence;  // foundation/utf8.h

// Appends text with every control character replaced by a blank, stopping at a NUL
// or after max bytes: C0, DEL, ESC and C1 (as a byte outside a valid UTF-8 sequence
// or in its UTF-8 form). Valid UTF-8 letters pass whole (one cut by max is left
// out); other bytes from 0xA0 up pass as they stand. For texts of outside origin:
// device records, agent replies, log lines, configuration texts.
void append_safe(std::string& out, std::string_view text, std::size_t max = std::string::npos);

// The text as append_safe leaves it.
inline std::string safe_text(std::string_view text) {
    std::string s;
    append_safe(s, text);
    return s;
}

// The text with at most `columns` visible characters (a UTF-8 letter counts one,
// escape sequences none and are kept): a row that never wraps past the screen edge.
std::string cut_to_columns(std::string_view text, std::size_t columns);

// The screen output with every row cut at `columns`, so that no row wraps onto the
// one below: `col` is the terminal's column (0-based) before the text and after it.
// Cursor moves (ESC[r;cH), CR, LF (the terminal adds the CR), tab and backspace
// move the column; other escape sequences take none; a UTF-8 letter takes one.
std::string clip_rows(std::string_view text, std::size_t columns, std::size_t& col);
// From now on every flush() cuts its rows at the terminal's width (80 when it cannot
// be told): for a program whose screens must never wrap.
void cut_rows_at_screen_edge(bool on);

// A screenful being built. Nothing reaches the terminal until flush().
class Screen {
public:
    explicit Screen(int fd = 1) : fd_(fd) { buf_.reserve(4096); }

    Screen& raw(std::string_view bytes) { buf_.append(bytes); return *this; }
    Screen& safe(std::string_view text, std::size_t max = std::string::npos) {
        append_safe(buf_, text, max);
        return *this;
    }
    // The bytes of a fixed text field of `width` bytes (may lack its terminator).
    Screen& field(const void* data, std::size_t width);
    Screen& printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    Screen& esc(int index) { buf_.append(tui::esc(index)); return *this; }
    Screen& nl() { buf_.append("\n\r"); return *this; }  // LF then CR
    // "\n\r" and a rule of the given type (another type: only "\n\r").
    Screen& rule(int type);
    // Framed: "\n\r****", centred text in 62 columns (odd blank to the right), "****".
    // Unframed: the text centred in 70 columns on the current line. A text wider
    // than the room gets no padding at all.
    Screen& center(std::string_view text, bool framed = true);
    // ESC[rr;ccH with row + offset and column as two digits each (clamped to 0..99).
    Screen& gotopos(int row, int col, int offset = 0);
    // The framed title block: rule 1, walls, centred title, walls, rule 1.
    Screen& title_block(std::string_view title);
    Screen& pad_to(std::size_t start, std::size_t width);  // blanks so that the text since start fills width

    // Writes the whole buffer in one write (a short write goes on) and empties it.
    bool flush();
    const std::string& str() const { return buf_; }
    std::size_t size() const { return buf_.size(); }
    void clear() { buf_.clear(); }

private:
    int fd_;
    std::string buf_;
};

}  // namespace tui
