// Console routines, debug output and start-up diagnostics shared by every program.
// Typed input is read with read(2) on fd 0 and never left half-consumed in a line;
// the debug log is opened close-on-exec and never through a final symlink.
#include "foundation/clock.h"
#include "foundation/console.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/bytes.h"
#include "foundation/device_data.h"
#include "foundation/fd_io.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"

// Gives a program its console basics: a directory taken from argv[0], pauses, line-wise typed
// input, traces to the terminal and a log, start-up diagnostics and a hex monitor of line traffic.
// Input goes from read_byte through read_word, which takes one word and eats the rest of its line,
// to test_key, get_yesno and get_int. Trace text passes through trace_out, where the switches
// choose terminal, log or neither; system_info and the monitor report through printfc as well.
// ProgramKind picks the log name and the log directory, so it and ProgramDir must be set before
// the first trace that should reach the log.
int ProgramKind = PrgTrelvane;
bool bThreadSupport = false;
bool bUsbSupport = false;
char ProgramDir[ProgramDirSize] = "./";

std::uint8_t bDebug = 0;
std::uint8_t bDebugLog = 0;
std::uint8_t k_monitor = 0;
std::uint8_t k_monitor1 = 0;
std::uint8_t k_errorlog = 0;

std::atomic<std::uint32_t> real_time{0};

char local_platform[LocalPlatformLen + 1] = "Unix";
char local_version[LocalVersionLen + 1] = "";

void (*system_info_selftest)() = nullptr;

// ---- Program directory and sleeps -----------------------------------------

std::string_view program_dir() { return bytes::text_view(ProgramDir, sizeof ProgramDir); }

// Keeps everything up to and including the last slash: "/usr/bin/x" gives "/usr/bin/". A null
// argv0 is handled like a name without a slash.
int getprgdir(const char* argv0, char* out, std::size_t cap) {
    if (out == nullptr || cap == 0) return 1;
    auto put = [&](const char* s, std::size_t n) {
        if (n + 1 > cap) n = cap - 1;
        std::memcpy(out, s, n);
        out[n] = 0;
    };
    const char* slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    if (slash == nullptr) {
        put("./", 2);
        // "./" and its terminator take three bytes; a smaller buffer receives a cut text and the
        // result is 1.
        return cap >= 3 ? 0 : 1;
    }
    std::size_t n = static_cast<std::size_t>(slash - argv0) + 1;  // with the '/'
    if (n + 1 > cap) {
        // A cut directory would point somewhere else: refuse it.
        put("./", 2);
        return 1;
    }
    put(argv0, n);
    return 0;
}

// Splits microseconds into the two timespec parts, because nanosleep rejects a nanosecond part of
// a full second or more: 1500000 becomes 1 s and 500000000 ns.
static void sleep_us(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    // An interrupting signal (stop request) ends the pause early on purpose.
    nanosleep(&ts, nullptr);
}

void sleepp(unsigned seconds) { sleep_us(static_cast<long>(seconds) * 1000000L); }

void ussleep(unsigned ms) {
    if (ms == 1)
        s_tick();
    else
        sleep_us(static_cast<long>(ms) * 1000L);
}

void s_tick() { sleep_us(400); }

// ---- Typed input ----------------------------------------------------------

namespace {

// One byte from fd 0: 1 read, 0 end of input (or an error).
int read_byte(char* c) {
    for (;;) {
        ssize_t r = ::read(0, c, 1);
        if (r == 1) return 1;
        if (r < 0 && errno == EINTR) continue;
        return 0;
    }
}

// Newline is left out on purpose, since read_word treats it as the end of the line. Carriage
// return counts as blank, so a CR-LF line ends its word cleanly.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The first word of the next non-blank line, at most max characters kept; the
// rest of that line, its end included, is consumed. -1 at end of input before
// any word character.
int read_word(char* buf, std::size_t max) {
    std::size_t n = 0;
    bool in_word = false;
    char c;
    while (read_byte(&c)) {
        if (c == '\n') {
            if (in_word) break;
            continue;  // blank line: keep waiting for a word
        }
        if (is_blank(c)) {
            if (!in_word) continue;
            // Word ended: discard the rest of the line.
            while (read_byte(&c) && c != '\n') {
            }
            break;
        }
        in_word = true;
        // Characters beyond max are dropped but still consumed, so the tail of a long word cannot
        // become the next answer.
        if (n < max) buf[n++] = c;
    }
    buf[n] = 0;
    // End of input in the middle of a word still delivers that word; -1 is returned only when no
    // word had begun.
    if (!in_word) return -1;
    return static_cast<int>(n);
}

// Leading decimal number (optional sign) of text; saturates far outside any
// range a caller can ask for, so an over-long number is never taken as a small one.
long long parse_number(const char* s) {
    bool neg = false;
    // The sign is stepped over in both cases, but only '-' sets neg.
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    long long v = 0;
    constexpr long long cap = 1LL << 40;
    for (; *s >= '0' && *s <= '9'; ++s) {
        // Once v reaches 2^40 further digits are ignored. The last step taken stays below about
        // 1.1e13, so the multiplication cannot overflow a long long, and the result is still far
        // beyond any int limit.
        if (v < cap) v = v * 10 + (*s - '0');
    }
    return neg ? -v : v;
}

void out_text(const char* s) {
    std::fputs(s, stdout);
    std::fflush(stdout);
}

}  // namespace

int test_key() {
    char w[11];
    if (read_word(w, 10) < 0) return 0;
    // The cast matters: toupper is undefined for negative values other than EOF, which a plain
    // char above 0x7F may be.
    return std::toupper(static_cast<unsigned char>(w[0]));
}

const char* yesnostr(const char* yes, const char* no) {
    static char buf[2 * 128 + 16];
    auto first = [](const char* t) {
        return (t && t[0]) ? static_cast<char>(std::tolower(static_cast<unsigned char>(t[0]))) : '?';
    };
    // "Yes" and "No" give "[y=Yes,n=No]"; a null or empty text shows '?' as its letter. Cutting
    // each text to 120 characters keeps the result at 247 at most, within the buffer.
    std::snprintf(buf, sizeof buf, "[%c=%.120s,%c=%.120s]", first(yes), yes ? yes : "", first(no), no ? no : "");
    return buf;
}

int get_yesno(const char* yes, const char* no, const char* prompt) {
    std::printf("\n%s %s : ", prompt ? prompt : "", yesnostr(yes, no));
    std::fflush(stdout);
    char w[201];
    if (read_word(w, 200) < 0) return 0;
    // Checked only after the answer was read, so the typed line is consumed even when there is no
    // yes text to compare with.
    if (yes == nullptr || yes[0] == 0) return 0;
    return std::toupper(static_cast<unsigned char>(w[0])) == std::toupper(static_cast<unsigned char>(yes[0])) ? 1 : 0;
}

int get_int(int min, int max, const char* prompt, const char* err) {
    // Lives outside the loop, so a rejected number stays the "value so far". With range 1..10,
    // typing 65537 and then ESC tests 65537 again and asks once more.
    long long value = 0;
    for (;;) {
        out_text(prompt ? prompt : "");
        char w[201];
        // This is the way out when input has ended; without it an out-of-range value would repeat
        // the prompt forever.
        if (read_word(w, 200) < 0) {
            // End of input: never hand back a value outside the range.
            return (value >= min && value <= max) ? static_cast<int>(value) : min;
        }
        if (w[0] != 0 && w[0] != 27) value = parse_number(w);
        if (value >= min && value <= max) return static_cast<int>(value);
        std::printf("\a\n%s\n", err ? err : "");
        std::fflush(stdout);
    }
}

int getnum(const char* text, std::uint16_t* value) {
    std::uint16_t v = 0;
    int n = 0;
    if (text) {
        // The cast back to 16 bits on each digit makes the value wrap: "65537" stores 1 and
        // returns 5. Callers that need a range check cannot rely on the stored value alone.
        for (; text[n] >= '0' && text[n] <= '9'; ++n) v = static_cast<std::uint16_t>(v * 10 + (text[n] - '0'));
    }
    if (value) *value = v;
    return n;
}

void dopln(char* text, std::size_t cap, std::size_t width, const char* fill) {
    if (text == nullptr || cap == 0 || fill == nullptr || fill[0] == 0) return;
    std::size_t len = bytes::text_len(text, cap);
    if (len >= cap) {  // unterminated: terminate within the buffer
        text[cap - 1] = 0;
        return;
    }
    std::size_t fl = std::strlen(fill);
    // The count is the number of copies of fill, not of characters: "ab" with width 5 gets three
    // copies, which ends at width 5 only for a one-character fill.
    for (std::size_t times = width > len ? width - len : 0; times > 0; --times) {
        std::size_t k = fl;
        // The last copy is shortened to leave room for the terminator; when no room is left the
        // loop ends early.
        if (len + k > cap - 1) k = cap - 1 - len;
        if (k == 0) break;
        std::memcpy(text + len, fill, k);
        len += k;
    }
    text[len] = 0;
}

int run_command(const char* cmdline) {
    if (cmdline == nullptr) return -1;
    // Flushes all output streams first, so text already printed appears before the command's own
    // output.
    std::fflush(nullptr);
    return std::system(cmdline);
}

void beep() { out_text("\a"); }

// ---- Byte order -----------------------------------------------------------

int test_big_endian() {
    const std::uint16_t probe = 1;
    unsigned char b;
    // Looks at the byte stored at the lowest address: it holds the 1 on a little-endian host and 0
    // on a big-endian one.
    std::memcpy(&b, &probe, 1);
    return b == 1 ? 0 : 1;
}

std::uint16_t swap_word(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }

std::uint32_t swap_long(std::uint32_t v) {
    // Each term moves one byte to its mirrored place: 0x11223344 gives 0x11, 0x2200, 0x330000 and
    // 0x44000000, which combine to 0x44332211.
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

// ---- Debug output ---------------------------------------------------------

static const char* debug_log_name() {
    switch (ProgramKind) {
    case PrgQuorvix: return "debugv.log";
    case PrgMervask: return "debugs.log";
    default: return "debug.log";
    }
}

namespace {

// One trace text to the console and the debug log, each when asked for.
void trace_out(bool to_console, bool to_log_wanted, const char* fmt, va_list ap) {
    SharedHeader* sh = SM;
    // The daemon logs into its own program directory; only the other programs take
    // the directory the daemon published, which any attached process could rewrite.
    const bool own_dir = ProgramKind == PrgTrelvane;
    const bool to_log = to_log_wanted && (own_dir || sh != nullptr);
    if (!to_console && !to_log) return;

    char buf[4096];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return;
    // vsnprintf returns the length the whole text would have had, so a 5000-character trace must
    // be limited to the 4095 characters really in buf.
    std::size_t len = static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1;

    if (to_console) {
        std::fwrite(buf, 1, len, stdout);
        std::fflush(stdout);
    }
    if (to_log) {
        // Sized for the larger of the two sources plus a terminator, as either field may be
        // completely full. sizeof does not evaluate sh, so a null sh is harmless here.
        char dir[sizeof ProgramDir > sizeof sh->program_dir ? sizeof ProgramDir + 1 : sizeof sh->program_dir + 1];
        if (own_dir)
            bytes::text_get(dir, sizeof dir, ProgramDir, sizeof ProgramDir);
        else
            bytes::text_get(dir, sizeof dir, sh->program_dir, sizeof sh->program_dir);
        if (dir[0] == 0) return;  // no directory known yet: never guess one
        char path[sizeof dir + 16];
        std::snprintf(path, sizeof path, "%s%s", dir, debug_log_name());
        // The file is opened and closed for each trace, and O_APPEND puts every write at the
        // current end, so several threads or processes do not overwrite each other's text.
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640);
        if (fd < 0) return;
        fdio::write_all(fd, buf, len);  // a trace that cannot be written is dropped
        ::close(fd);
    }
}

}  // namespace

void printfc(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    trace_out(bDebug != 0, bDebugLog != 0, fmt, ap);
    va_end(ap);
}

void debuglogc(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    trace_out(false, bDebugLog != 0, fmt, ap);
    va_end(ap);
}

std::string TerminalSafe(std::string_view text, std::size_t max) {
    std::string out;
    std::size_t n = 0;
    for (unsigned char c : text) {
        // max counts input bytes, not output: one byte can grow to four characters, as ESC does to
        // \x1B, so the result may be longer than max. A newline also becomes \x0A, which keeps the
        // text on one line.
        if (++n > max) {
            out += "...";
            break;
        }
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---- Diagnostics ------------------------------------------------------------

const char* machine_arch() {
    // The lambda runs once, on the first call, and the language makes that initialisation
    // thread-safe. The returned pointer stays valid for the life of the process.
    static const char* arch = [] {
        static char m[sizeof(utsname{}.machine)] = "";
        utsname u{};
        if (::uname(&u) == 0) bytes::text_get(m, sizeof m, u.machine, sizeof u.machine);
        return m;
    }();
    return arch;
}

int system_info() {
    utsname u{};
    const bool have_uname = ::uname(&u) == 0;
    if (have_uname) {
        // The platform text is cut to its field (uname fields are longer than it).
        int n = std::snprintf(local_platform, sizeof local_platform, "Unix S:%s H:%s R:%s V:%s", u.sysname,
                              u.machine, u.release, u.version);
        (void)n;
    } else {
        std::snprintf(local_platform, sizeof local_platform, "Unix");
    }
    printfc("%s\n", local_platform);
    std::snprintf(local_version, sizeof local_version, "KOVMAR - %s", TrvVersionText);
    printfc("%s\n", local_version);

    SharedHeader* sh = SM;
    // Without a shared block the platform and version texts are already filled and traced; only
    // the rest is skipped.
    if (sh == nullptr) return 1;

    char dir[sizeof sh->program_dir + 1];
    bytes::text_get(dir, sizeof dir, sh->program_dir, sizeof sh->program_dir);
    char evname[sizeof sh->event_log_name + 1];
    bytes::text_get(evname, sizeof evname, sh->event_log_name, sizeof sh->event_log_name);
    printfc("Dir: %s \n", dir);
    printfc("EventLogFile: %s \n", evname);
    printfc("DataLogFile: %sxx%s \n", "data_", ".log");
    printfc("INI structure size: %u \n", static_cast<unsigned>(sizeof(IniRecord)));
    printfc("Device data size: %u (%u) \n", static_cast<unsigned>(DEVICE_DATA_SIZE),
            static_cast<unsigned>(sizeof(DeviceData)));
    printfc("Debug mode: %u [DM:%u,DL:%u,INI.DM:%u,INI.DL:%u]\n", unsigned{k_monitor}, unsigned{bDebug},
            unsigned{bDebugLog}, unsigned{INI.System.DebugMode}, unsigned{INI.System.DebugLog});

    // Runs only with console tracing on. The configuration can switch the debug log on here but
    // never off, and the settings in force are then stored in the shared header. The line traced
    // just above still shows the earlier value.
    if (bDebug) {
        sh->debug_mode = INI.System.DebugMode;
        if (bDebugLog == 0) bDebugLog = INI.System.DebugLog ? 1 : 0;
        sh->debug_log = bDebugLog;
    }

    if (k_monitor >= 3) {
        printfc("\n UDP header size: %i By", 16);
        if (system_info_selftest) system_info_selftest();
        printfc("\n WORD size: %i By   BYTE size: %i By", static_cast<int>(sizeof(std::uint16_t)),
                static_cast<int>(sizeof(std::uint8_t)));
        printfc("\n Time_t size: %i By   Long size: %i By", static_cast<int>(sizeof(time_t)),
                static_cast<int>(sizeof(long)));
        printfc("\n DWORD size: %i By   Pointer size: %i By", static_cast<int>(sizeof(std::uint32_t)),
                static_cast<int>(sizeof(void*)));
        printfc("\n Byte order : %s \n", test_big_endian() ? "BIG ENDIAN" : "LITTLE ENDIAN");
    }

    // Both features are reported for the daemon only, even if another program has set the flags.
    const bool threads = bThreadSupport && ProgramKind == PrgTrelvane;
    const bool usb = bUsbSupport && ProgramKind == PrgTrelvane;
    auto yn = [](bool b) { return b ? " Yes" : " No"; };
    printfc("\n Modem support:%s", yn(true));
    printfc("\n SNMP support:%s", yn(true));
    printfc("\n HTTP support:%s", yn(true));
    printfc("\n GSM support:%s", yn(true));
    printfc("\n WAP support:%s", yn(true));
    printfc("\n Thread support:%s", yn(threads));
    printfc("\n USB support:%s", yn(usb));
    printfc("\n Type of serial port control:%s", " Standard UNIX");
    printfc("\n USLEEP used:%s", " Yes");

    const char* none = "";
    printfc("System: %s  Hardware: %s\n", have_uname ? u.sysname : none, have_uname ? u.machine : none);
    printfc("Release: %s  Version: %s\n", have_uname ? u.release : none, have_uname ? u.version : none);
    printfc("Nodename: %s\n", have_uname ? u.nodename : none);
    printfc("\n\r");
    return 0;
}

// ---- Communication monitor ------------------------------------------------

namespace {
constexpr int MonLine = 17;
// Guards the byte, direction and count variables below. Between calls g_mon_count stays under
// MonLine, because a full line is emitted at once.
std::mutex g_mon_mutex;
std::uint8_t g_mon_bytes[MonLine];
std::uint8_t g_mon_dir[MonLine];
int g_mon_count = 0;

// Caller holds g_mon_mutex.
void mon_emit(bool more) {
    if (g_mon_count == 0) return;
    if (k_monitor >= 3) {
        // Each byte takes four characters, such as "->0A", so 17 bytes need 68; the " ..." ending,
        // the line end and the terminator fit in the remaining 16.
        char line[MonLine * 4 + 16];
        std::size_t pos = 0;
        for (int i = 0; i < g_mon_count; ++i)
            pos += static_cast<std::size_t>(std::snprintf(line + pos, sizeof line - pos, "%s%2.2X",
                                                          g_mon_dir[i] ? "->" : "<-", g_mon_bytes[i]));
        std::snprintf(line + pos, sizeof line - pos, "%s\n\r", more ? " ..." : "");
        printfc("%s", line);
    }
    // Reset even when the trace level is below 3: the bytes are then dropped, and the next one
    // again starts at index 0.
    g_mon_count = 0;
}
}  // namespace

void detail_monitor(std::uint8_t byte, int mode) {
    std::lock_guard<std::mutex> lock(g_mon_mutex);
    switch (mode) {
    case MonRecv:
    case MonSent:
        g_mon_bytes[g_mon_count] = byte;
        g_mon_dir[g_mon_count] = mode == MonSent ? 1 : 0;
        // The 17th byte prints the line immediately, so a flush right after it finds nothing and
        // prints nothing, not even the " ..." mark.
        if (++g_mon_count == MonLine) mon_emit(false);
        break;
    case MonFlush: mon_emit(false); break;
    case MonFlushMore: mon_emit(true); break;
    default: break;
    }
}

void zapis_stat_com(const char* text) {
    detail_monitor(0, MonFlush);
    time_t now = trv_wall_seconds();
    tm lt{};
    localtime_r(&now, &lt);
    char date[16], clock[16], line[300];
    std::snprintf(date, sizeof date, "%02d\\%02d", lt.tm_mon + 1, lt.tm_mday);
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
    std::snprintf(line, sizeof line, "%s %s  %.250s ", date, clock, text ? text : "");
    if (k_monitor > 0) printfc("\n %s ", line);
}

bool asks_for_help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)) return true;
    return false;
}

const char* program_name(const char* argv0, const char* fallback) {
    const char* name = argv0 && argv0[0] ? argv0 : fallback;
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    return name[0] ? name : fallback;
}
