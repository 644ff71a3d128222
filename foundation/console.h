// Console routines every program carries: program directory, sleeps, simple
// typed input on fd 0, debug output (printfc) behind its switches, byte order,
// start-up diagnostics and the communication monitor.
// Never follows a symlink into the debug log, never writes past a fixed field.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct DeviceData;

// ---- Process-wide state ---------------------------------------------------

// Which program this process is; set once in main before anything traces.
// The language section, the debug-log name, the diagnostics' feature list,
// model identification and the status word differ between them.
inline constexpr int PrgTrelvane = 1;  // the daemon
inline constexpr int PrgQuorvix = 2;   // the viewer
inline constexpr int PrgMervask = 3;   // the configuration program
extern int ProgramKind;                // default PrgTrelvane

// Build features listed by system_info (the daemon builds set these in main).
extern bool bThreadSupport;  // default false
extern bool bUsbSupport;     // default false

inline constexpr std::size_t ProgramDirSize = 256;
// Program directory with its trailing '/', from getprgdir(argv[0]).
extern char ProgramDir[ProgramDirSize];
// ProgramDir bounded by its size (a caller that filled it whole left no terminator).
std::string_view program_dir();

// Trace switches. Set by the command-line options and the configuration at
// start, before any worker thread exists; read-only afterwards.
extern std::uint8_t bDebug;      // traces go to standard output
extern std::uint8_t bDebugLog;   // traces also go to the debug log
extern std::uint8_t k_monitor;   // general trace level 0..10
extern std::uint8_t k_monitor1;  // agent-protocol and modem-frame trace level
extern std::uint8_t k_errorlog;  // error traces on

// The process's cached clock: whole seconds, refreshed by the main loop (and the
// polling engine); "now" for the engine and the status word.
extern std::atomic<std::uint32_t> real_time;

// Platform texts filled by system_info (bounded, always terminated).
inline constexpr std::size_t LocalPlatformLen = 122;
inline constexpr std::size_t LocalVersionLen = 32;
extern char local_platform[LocalPlatformLen + 1];
extern char local_version[LocalVersionLen + 1];
inline constexpr const char* TrvVersionText = "Version 5.3.0";

// ---- Program directory and sleeps -----------------------------------------

// Directory part of argv0 up to its last '/', with that '/', into out (cap
// bytes, always terminated). No '/' gives "./"; "/x" gives "/".
// 0 done; 1 the directory does not fit (out then holds "./").
int getprgdir(const char* argv0, char* out, std::size_t cap = ProgramDirSize);

void sleepp(unsigned seconds);
// Milliseconds; 1 means the short tick (400 microseconds).
void ussleep(unsigned ms);
// The short sleep: 400 microseconds.
void s_tick();

// ---- Typed input (read(2) on fd 0, terminal in line mode) -----------------
// A "word" is the first blank-delimited word of a line; blank lines are
// skipped, and the rest of the line, its end included, is discarded so that no
// keystroke is left for a menu afterwards.

// First character of a word of at most 10 characters, upper-cased; 0 at end of input.
int test_key();
// "[%c=%s,%c=%s]" with the lower-cased first letters and the texts. Thread-unsafe
// static result, as callers print it at once.
const char* yesnostr(const char* yes, const char* no);
// Prints "\n%s %s : " (prompt, hint); 1 when the answer starts with the yes
// text's first letter (any case), else 0 (also at end of input).
int get_yesno(const char* yes, const char* no, const char* prompt);
// Asks until a number in min..max is typed; the full typed value is checked
// (65537 is out of range, never 1). An empty word or one starting with ESC keeps
// the value so far (0 at first). At end of input it returns the value so far
// when in range, else min.
int get_int(int min, int max, const char* prompt, const char* err);

// Leading decimal digits of text into value (16 bits, wrapping); number of digits.
int getnum(const char* text, std::uint16_t* value);
// Appends fill until text is width characters long, never beyond cap - 1.
void dopln(char* text, std::size_t cap, std::size_t width, const char* fill);
// Runs the command line through the shell; its wait status (-1 when it cannot run).
int run_command(const char* cmdline);
void beep();

// ---- Byte order -----------------------------------------------------------
int test_big_endian();  // 0 on a little-endian host
std::uint16_t swap_word(std::uint16_t v);
std::uint32_t swap_long(std::uint32_t v);

// ---- Debug output ---------------------------------------------------------

// printf-like trace: to standard output when bDebug; appended to the debug log
// (shared header directory + "debug.log", "debugv.log" for the viewer,
// "debugs.log" for the configuration program) when bDebugLog and a shared block
// is attached. Pass outside text as an argument ("%s"), never as the format.
void printfc(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same to the debug log alone (when bDebugLog), for a text the caller has already
// shown on the terminal.
void debuglogc(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A text from outside (a file, the wire) as it may reach a terminal: control and
// non-ASCII bytes as \xNN (tab and carriage return as \t and \r), cut after `max`
// characters with "..." appended.
std::string TerminalSafe(std::string_view text, std::size_t max = 512);

// Whether the command line asks for the usage text (-h or --help anywhere in it).
bool asks_for_help(int argc, char** argv);
// The last path part of argv0 for a usage line; `fallback` when there is none.
const char* program_name(const char* argv0, const char* fallback);

// Start-up diagnostics of the daemon and the viewer; 1 without a shared block.
int system_info();
// Optional extra check run by system_info at trace level 3 and above (the daemon
// plugs its packet-header byte-order self-test in here).
extern void (*system_info_selftest)();

// Processor architecture (our stand-in for the platform query): the uname
// machine field, "" when it cannot be read. Result is a static, set once.
const char* machine_arch();

// ---- Communication monitor ------------------------------------------------
inline constexpr int MonRecv = 0;    // collect a received byte
inline constexpr int MonSent = 1;    // collect a sent byte
inline constexpr int MonFlush = 2;   // emit the collected bytes
inline constexpr int MonFlushMore = 3;  // emit them followed by " ..."
void detail_monitor(std::uint8_t byte, int mode);
void zapis_stat_com(const char* text);
