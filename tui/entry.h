// Value entry of the interactive programs: the value-entry screen, text, number,
// password and yes/no entries, and the short message box. Entries run the terminal
// in line mode and put it back in menu mode afterwards.
// Never stores more than the destination holds; never accepts a number outside its
// range, whatever its length; never echoes a password.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tui/screen.h"
#include "tui/terminal.h"

namespace tui {

// How long an error or message text stays before the screen goes on (ms). Tests
// shorten it; the programs keep the default.
extern int message_pause_ms;

// The value-entry screen: clear, row 7, rule 1, walls, the framed title, walls,
// rule 1, rule 0, "\n\r      title:\t", then cyan. The caller adds the current value.
void value_screen(Screen& sc, std::string_view title);
// The current value on the value-entry screen titled `title`, right after it: a value
// too long for the rest of the title's line starts on the next line and goes on over as
// many lines of 80 columns as it needs, never past the screen edge.
void value_text(Screen& sc, std::string_view title, std::string_view value);

enum class Entry { Value, Kept, Eof };

// Reads one line (line mode, echo as asked) and stores at most len - 2 characters
// (a bell for each further one). A non-empty line not starting with ESC is copied
// into dest, at most dest_size bytes, zero-filled behind the text (a text that
// fills the field has no terminator); otherwise dest keeps its value. Prints
// "\n<prompt>\t" in cyan first unless the prompt is empty.
Entry get_str(Tty& tty, char* dest, std::size_t dest_size, std::size_t len,
              std::string_view prompt, bool echo = true);
// The same into a string (kept as it was on Kept/Eof).
Entry get_line(Tty& tty, std::string& dest, std::size_t len, std::string_view prompt, bool echo = true);

// Number entry: an empty line or one starting with ESC gives def (Kept). A line's
// leading number (blanks and a sign allowed, stops at the first non-digit; no digit
// reads 0) is checked on its full value against min..max; outside it rings the
// bell, shows "\n<error>\n", pauses message_pause_ms and gives def.
struct IntResult {
    long long value;
    Entry how;        // Value, Kept (empty/ESC/out of range) or Eof
    bool out_of_range;
};
IntResult get_int(Tty& tty, long long min, long long max, long long def, std::string_view error,
                  std::string_view prompt = {});

// Parses a line as get_int does: false when no digits at all, and on overflow the
// value saturates (so it is out of any u32 range). Exposed for its table test.
bool parse_leading_number(std::string_view line, long long* value);

// "\n<prompt> [y=yes,n=no] : " then a line; true when it starts with the first
// letter of yes (any case). End of input is no.
bool get_yesno(Tty& tty, std::string_view yes, std::string_view no, std::string_view prompt);

// A framed box with the text (clear, row 9), shown for message_pause_ms.
void message_box(Tty& tty, std::string_view text, int pause_ms = -1);

// Pauses without reading keys (they wait for the next menu).
void pause_ms(int ms);

}  // namespace tui
