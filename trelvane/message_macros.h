// Expansion of the message macros ($NAME, $SHUTTIME1, ...) of event messages and command
// lines. Never writes past the caller's buffer; in a command line every substituted
// value is quoted for the shell, so no value can add a word or a command.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t MESSAGE_BUF = 500;  // at most 499 characters
inline constexpr std::uint16_t NO_CONTEXT = 0xFFFF;

// How substituted values are written.
inline constexpr int MACRO_PLAIN = 0;  // messages (ups.msg, event log, SMS): as they are
inline constexpr int MACRO_SHELL = 1;  // a command line: quoted for the quoting context they land in

// What the macros of one expansion refer to; everything else is read from the
// configuration (INI), the published time to shutdown and the sensor flags.
struct MacroContext {
    const char* name = "System";     // $NAME
    std::uint16_t unit = NO_CONTEXT;  // unit slot 0..15 for $REMTIME / $REMCAP
    std::uint32_t sensors = 0;        // sensors flagged by the latest sensor evaluation
};

// Expands `text` and appends the result to `out` (holding `len` characters, capacity
// `cap` bytes, always terminated). Returns 0, or 1 when the result was cut at the bound
// (in MACRO_SHELL mode a value that does not fit whole is left out).
int ExpandMacros(const char* text, char* out, std::size_t cap, std::size_t len, const MacroContext& ctx,
                 int mode);

// The system time to shutdown as the engine last published it (0xFFFF none).
std::uint16_t macro_shutdown_time();
