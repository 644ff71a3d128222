// HTML status pages: the refresh rule (at most every 5 s, a unit page only when its data
// changed, the common pages after any unit page), the value list of each page, the
// positional "$" substitution and the resource copies. Main thread; never allocates.
// Templates come from the daemon's own program directory, never from the shared block;
// a page that could not be written is written again at the next refresh, and the first
// failure of a run is logged with its path and the system's reason.
#include "trelvane/html_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/device_data.h"
#include "foundation/event_log.h"
#include "foundation/fd_io.h"
#include "foundation/ini_record.h"
#include "foundation/record_copy.h"
#include "foundation/shared_block.h"
#include "foundation/unit_conf.h"
#include "trelvane/engine_calls.h"
#include "trelvane/startup_report.h"
#include "trelvane/status_test.h"

namespace {

constexpr std::size_t kPathCap = 4096;
constexpr const char* kPoint = "pointg.gif";
constexpr const char* kUndef = "undef.htm";
// The brand of these pages: it has no web-address text, so the pages hide that block.
constexpr int kBrand = 2;

// The DeviceData last written to each unit page, and whether that page is written.
DeviceData HtmlUPSData[HtmlUnitPages];
bool g_unit_done[HtmlUnitPages];
bool g_common_due = true;  // the common pages wait for a successful write
std::int64_t last_html_data = 0;
// A page that cannot be written is logged once, not at every refresh: the next line
// comes only after a refresh that wrote all it tried.
bool g_failure_logged = false;
bool g_failed_this_refresh = false;
// Shared by all pages and not cleared between them, so a list must fill each position it counts or
// text of the page before shows through.
HtmlValues g_values;
// Working copy of one unit's record. Each unit_record_copy into it replaces the last, so its
// content belongs to whichever unit was copied most recently.
DeviceRecord g_rec;

const char* brand_logo() {
    switch (kBrand) {
        case 0: return "log2_00.png";
        case 1: return "log2_01.png";
        case 4: return "log2_03.png";
        default: return "log2_02.png";
    }
}
bool brand_has_web() { return kBrand == 0 || kBrand == 1 || kBrand == 4; }
const char* brand_web() { return ""; }

// Plain value (numbers, colours, markers, file names).
void put(char* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Cuts at HtmlValueLen characters and escapes nothing, so text that comes from a unit or a setting
// goes through put_text instead.
void put(char* out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(out, HtmlValueLen + 1, fmt, ap);
    va_end(ap);
}

// A text from a unit, HTML-escaped; what does not fit is cut at a whole character entity.
std::size_t escape_into(char* out, std::size_t at, std::string_view s) {
    for (char c : s) {
        const char* e = nullptr;
        switch (c) {
            case '&': e = "&amp;"; break;
            case '<': e = "&lt;"; break;
            case '>': e = "&gt;"; break;
            case '"': e = "&quot;"; break;
            case '\'': e = "&#39;"; break;
            default: break;
        }
        const std::size_t n = e ? std::strlen(e) : 1;
        // Stops at the first character that does not fit, even if a shorter one would follow: at
        // 398, "&amp;" would end at 403, past 400, so the text ends at 398.
        if (at + n > HtmlValueLen) break;
        // Control characters become spaces. The unsigned cast keeps bytes from 0x80 up out of that
        // test where char is signed, so they pass through unchanged.
        if (e)
            std::memcpy(out + at, e, n);
        else
            out[at] = static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
        at += n;
    }
    // The offset is at most HtmlValueLen, the extra byte of each value. Returning it lets callers
    // append the next piece at the terminator.
    out[at] = 0;
    return at;
}
void put_text(char* out, std::string_view s) { escape_into(out, 0, s); }
std::string_view field(const char* f, std::size_t width) { return bytes::text_view(f, width); }

// The link text of a unit by its link kind, escaped.
void link_text(char* out, int d, const UnitConf& c, const DeviceRecord& r) {
    char num[16];
    std::snprintf(num, sizeof num, ",%u", static_cast<unsigned>(c.remote_device));
    const UpsRecord& u = INI.Ups[d];
    std::size_t at = 0;
    switch (c.link_kind) {
        case 0:
            at = escape_into(out, 0, "L,");
            escape_into(out, at, field(u.Port, sizeof u.Port));
            break;
        case 1:
            at = escape_into(out, 0, "M,");
            escape_into(out, at, field(r.link_text, sizeof r.link_text));
            break;
        case 2:
        case 3:
        case 4:
        case 5:
            // Kinds 2 to 5 share one form, host and then remote device: kind 2 with host "srv" and
            // device 3 gives "S,srv,3", and kinds 3 to 5 give "T,srv,3".
            at = escape_into(out, 0, c.link_kind == 2 ? "S," : "T,");
            at = escape_into(out, at, field(c.host, sizeof c.host));
            escape_into(out, at, num);
            break;
        default: put(out, "?");
    }
}

const char* lamp(std::uint16_t word, int bit) {
    // A clear bit is grey. A set bit is red, except bits 12 and 13, which are green when set.
    if (!(word & (1u << bit))) return HtmlGrey;
    return bit == 12 || bit == 13 ? HtmlGreen : HtmlRed;
}

// Fills the 58 values of a unit page. The index is the position of the "$" in the template, so
// inserting or dropping a value shifts all later ones and needs the template and HtmlUnitValues
// changed along with it.
int unit_values(int d, const DeviceRecord& r, HtmlValues& v) {
    const UnitConf c = unit_conf(d);
    const UpsRecord& u = INI.Ups[d];
    const DeviceData& dd = r.dd;
    const std::uint16_t word = r.status_word;
    const UnitPhases ph = unit_phases(c.family, dd);
    const bool any3 = ph.input3 || ph.output3;
    put_text(v[0], field(c.name, sizeof c.name));
    put_text(v[1], field(u.Serial, sizeof u.Serial));
    put_text(v[2], field(u.Type, sizeof u.Type));
    link_text(v[3], d, c, r);
    put_text(v[4], field(r.link_message, sizeof r.link_message));
    // Bits 0 to 10 go to values 5 to 15 and bits 12 to 15 to values 16 to 19. Bit 11 has no lamp,
    // which is why the second offset is 4 and not 5.
    for (int b = 0; b <= 10; ++b) put(v[5 + b], "%s", lamp(word, b));
    for (int b = 12; b <= 15; ++b) put(v[4 + b], "%s", lamp(word, b));
    // Input voltages (base 150, span 150), then loads (base 0, span 110): a row of
    // value, bar image, bar width; the rows of phases 2 and 3 sit between markers.
    auto row = [&](int n, unsigned value, int base, int span) {
        // Takes three consecutive positions. An input of 225 with base 150 and span 150 gives a
        // bar width of (225 - 150) * 100 / 150 = 50.
        put(v[n], "%u", value);
        put(v[n + 1], "%s", kPoint);
        put(v[n + 2], "%d", HTMLPercValue(static_cast<int>(value), base, span));
    };
    // Absent phases are hidden by opening an HTML comment before their cells and closing it after
    // them. The values in between are still filled, because their "$" signs remain in the template
    // and must use up their places.
    auto markers = [&](int open, int close, bool shown) {
        put(v[open], "%s", shown ? "" : "<!--");
        put(v[close], "%s", shown ? "" : "-->");
    };
    row(20, dd.in_volt[0], 150, 150);
    markers(23, 30, ph.input3);
    row(24, dd.in_volt[1], 150, 150);
    row(27, dd.in_volt[2], 150, 150);
    row(31, dd.out_load[0], 0, 110);
    markers(34, 41, ph.output3);
    row(35, dd.out_load[1], 0, 110);
    row(38, dd.out_load[2], 0, 110);
    const std::uint16_t cap = r.capacity_pct;
    // Anything above 254 is shown as unknown. The width 0 is written directly, since row would
    // never give less than 1.
    if (cap <= 254) {
        row(42, cap, 0, 100);
    } else {
        put(v[42], "?");
        put(v[43], "%s", kPoint);
        put(v[44], "0");
    }
    const std::uint16_t rt = r.runtime_min;
    // Above 120 minutes is green, 31 to 120 yellow, 30 and below red.
    put(v[45], "%s", rt > 120 ? HtmlGreen : rt > 30 ? HtmlYellow : HtmlRed);
    if (rt == 0xFFFF)
        put(v[46], "?");
    else
        put(v[46], "%u", static_cast<unsigned>(rt));
    // Frequencies are held in tenths, so 500 is shown as 50.0.
    put(v[47], "%.1f", dd.out_freq / 10.0);
    put(v[48], "%.1f", dd.bypass_freq / 10.0);
    put(v[49], "%u", static_cast<unsigned>(dd.out_volt[0]));
    put(v[50], "%u", static_cast<unsigned>(dd.bypass_volt[0]));
    // One pair of markers covers phases 2 and 3 of both the output and the bypass voltages, so
    // they show when either the input or the output is three-phase.
    markers(51, 56, any3);
    put(v[52], "%u", static_cast<unsigned>(dd.out_volt[1]));
    put(v[53], "%u", static_cast<unsigned>(dd.bypass_volt[1]));
    put(v[54], "%u", static_cast<unsigned>(dd.out_volt[2]));
    put(v[55], "%u", static_cast<unsigned>(dd.bypass_volt[2]));
    // Built in pieces, each call continuing at the offset the last one returned; a code of 31
    // starts the value with "[1F] ". The prefix is far shorter than the value, so its length is a
    // valid start offset.
    std::size_t at = static_cast<std::size_t>(std::snprintf(v[57], HtmlValueLen + 1, "[%X] ", r.comm_code));
    at = escape_into(v[57], at, field(r.comm_code_text, sizeof r.comm_code_text));
    at = escape_into(v[57], at, " [");
    at = escape_into(v[57], at, field(r.last_answer_text, sizeof r.last_answer_text));
    escape_into(v[57], at, "]");
    return HtmlUnitValues;
}

// Values 0 to 3 are the heading, 4 to 35 a file name and a label for each of the 16 units, and 36
// to 38 the closing block.
int main_values(HtmlValues& v) {
    const bool web = brand_has_web();
    put(v[0], "%s", web ? "" : "<!--");
    put_text(v[1], brand_web());
    put(v[2], "%s", brand_logo());
    put(v[3], "%s", web ? "" : "-->");
    for (int i = 0; i < HtmlUnitPages; ++i) {
        const UnitConf c = unit_conf(i);
        if (c.named) {
            // Must give the same name as UpdateHTMLFile does for this page, or the link leads
            // nowhere: index 0 is ups_01.htm in both.
            put(v[4 + 2 * i], "ups_%02i.htm", i + 1);
            put_text(v[5 + 2 * i], field(c.name, sizeof c.name));
        } else {
            put(v[4 + 2 * i], "%s", kUndef);
            put(v[5 + 2 * i], "Undefined");
        }
    }
    put(v[36], "<!--");
    put_text(v[37], brand_web());
    put(v[38], "-->");
    return HtmlMainValues;
}

// Two values for the program, then name, link and message for each unit: 2 + 3 * 16 = 50.
int param_values(HtmlValues& v) {
    put_text(v[0], local_version);
    put_text(v[1], local_platform);
    for (int i = 0; i < HtmlUnitPages; ++i) {
        const UnitConf c = unit_conf(i);
        char* name = v[2 + 3 * i];
        char* link = v[3 + 3 * i];
        char* msg = v[4 + 3 * i];
        // A named unit whose record cannot be copied keeps its name, but its link and message are
        // emptied so that no text from an earlier page remains and the later "$" signs stay in
        // step.
        if (!c.named || !unit_record_copy(i, g_rec)) {
            put(name, c.named ? "" : "Undefined");
            if (c.named) put_text(name, field(c.name, sizeof c.name));
            link[0] = msg[0] = 0;
            continue;
        }
        put_text(name, field(c.name, sizeof c.name));
        link_text(link, i, c, g_rec);
        put_text(msg, field(g_rec.link_message, sizeof g_rec.link_message));
    }
    return HtmlParamValues;
}

// Output directory ([Network] HTTPPath, else the program directory), with its "/".
bool output_dir(char* out, std::size_t cap) {
    std::string_view p = field(INI.Network.HTTPPath, sizeof INI.Network.HTTPPath);
    if (p.empty()) p = program_dir();
    const bool slash = !p.empty() && p.back() == '/';
    const int n = std::snprintf(out, cap, "%.*s%s", static_cast<int>(p.size()), p.data(), slash ? "" : "/");
    // A path that was cut short is refused, so no file is ever written to a shortened directory
    // name.
    return n > 0 && static_cast<std::size_t>(n) < cap;
}
bool resource_path(char* out, std::size_t cap, const char* name) {
    // No separator is put before "html/", so program_dir must already end in "/".
    const std::string_view d = program_dir();
    const int n = std::snprintf(out, cap, "%.*shtml/%s", static_cast<int>(d.size()), d.data(), name);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

void copy_resources(const char* outdir) {
    for (const char* name : {brand_logo(), kPoint, kUndef}) {
        char src[kPathCap], dst[kPathCap];
        // Each resource is tried by itself; one whose path is too long does not keep the others
        // from being copied.
        if (!resource_path(src, sizeof src, name)) continue;
        if (std::snprintf(dst, sizeof dst, "%s%s", outdir, name) >= static_cast<int>(sizeof dst)) continue;
        FileForHtmCopy(src, dst);
    }
}

void trace_error(const char* path, int error) {
    if (k_monitor > 3) {
        printfc(" HtmlData - Error during open: %s", path);
        printfc(": %X ! ", static_cast<unsigned>(error));
    }
}

// A page that could not be written (the old one stays): traced, and the first of a run
// of failures goes to the event log with the path and the system's reason.
void write_failed(const char* path, int error) {
    trace_error(path, error);
    g_failed_this_refresh = true;
    if (g_failure_logged) return;
    g_failure_logged = true;
    char line[kPathCap + 128];
    std::snprintf(line, sizeof line, "HTML page %s cannot be written: %s", path, std::strerror(error));
    Log_event(line, 99);
}

// Template to page: each "$" takes the next value, "?" beyond the list.
bool substitute(int in, fdio::ReplaceFile& out, const HtmlValues& v, int count) {
    char buf[8192];
    // Counts across the whole file, not per buffer, so the list continues after each 8192-byte
    // read. A "$" is a single byte and cannot be split between two reads.
    int n = 0;
    for (;;) {
        const ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        const char* p = buf;
        const char* end = buf + r;
        while (p < end) {
            const char* dollar = static_cast<const char*>(std::memchr(p, '$', static_cast<std::size_t>(end - p)));
            const char* stop = dollar ? dollar : end;
            if (!out.write(p, static_cast<std::size_t>(stop - p))) return false;
            if (!dollar) break;
            // Values go straight to the output and are not searched again, so a "$" inside a
            // unit's name stays plain text. With a count of 0, as for the overview page, each "$"
            // becomes "?".
            const char* val = n < count ? v[n] : "?";
            ++n;
            if (!out.write(val, std::strlen(val))) return false;
            p = dollar + 1;
        }
    }
}

}  // namespace

int HTMLPercValue(int value, int base, int span) {
    if (span == 0) return 1;
    // The wider type keeps the product from overflowing. Results are held to 1..100: value 100
    // with base 150 and span 150 gives -33 and so 1, value 330 gives 120 and so 100.
    const long long p = (static_cast<long long>(value) - base) * 100 / span;
    return p < 1 ? 1 : p > 100 ? 100 : static_cast<int>(p);
}

int HtmlPageValues(int page, const DeviceRecord* rec, HtmlValues& out) {
    // Without a record the count is 0, so the template is still written out, with "?" at each "$".
    if (page >= 0 && page < HtmlUnitPages) return rec ? unit_values(page, *rec, out) : 0;
    if (page == HtmlMainPage) return main_values(out);
    if (page == HtmlParamPage) return param_values(out);
    return 0;
}

void FileForHtmCopy(const char* src, const char* dst) {
    struct stat st {};
    if (::lstat(dst, &st) == 0) return;  // there already (a link someone planted included)
    const int in = ::open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    fdio::ReplaceFile out(dst);
    char buf[8192];
    bool ok = out.ok();
    while (ok) {
        const ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // Zero is the end of the source and completes the copy; a negative result is a read
            // error, which leaves ok false and skips the commit.
            ok = r == 0;
            break;
        }
        ok = out.write(buf, static_cast<std::size_t>(r));
    }
    ::close(in);
    if (ok) out.commit(true);
}

int UpdateHTMLFile(std::uint16_t page) {
    char outdir[kPathCap];
    if (!output_dir(outdir, sizeof outdir)) return HTML_NOT_WRITTEN;
    copy_resources(outdir);

    char name[32];
    const char* templ;
    const DeviceRecord* rec = nullptr;
    if (page < HtmlUnitPages) {
        std::snprintf(name, sizeof name, "ups_%02i.htm", page + 1);
        templ = unit_named(page) ? "upsdef.htm" : kUndef;
        if (unit_record_copy(page, g_rec)) rec = &g_rec;
    } else if (page == HtmlMainPage) {
        std::snprintf(name, sizeof name, "main.htm");
        templ = "maindef.htm";
    } else if (page == HtmlParamPage) {
        std::snprintf(name, sizeof name, "param.htm");
        templ = "paramdef.htm";
    } else if (page == HtmlOverviewPage) {
        std::snprintf(name, sizeof name, "kovmar.htm");
        templ = "kovmdef.htm";
    } else {
        return HTML_NO_TEMPLATE;
    }
    char out_path[kPathCap], templ_path[kPathCap];
    if (std::snprintf(out_path, sizeof out_path, "%s%s", outdir, name) >= static_cast<int>(sizeof out_path) ||
        !resource_path(templ_path, sizeof templ_path, templ))
        return HTML_NOT_WRITTEN;
    printfc("\nUpdate HTML file:%s", out_path);

    const int in = ::open(templ_path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        trace_error(templ_path, errno);
        return HTML_NO_TEMPLATE;
    }
    fdio::ReplaceFile out(out_path);
    if (!out.ok()) {
        const int e = errno;
        ::close(in);
        write_failed(out_path, e);
        return HTML_NOT_WRITTEN;
    }
    const int count = HtmlPageValues(page, rec, g_values);
    bool ok = substitute(in, out, g_values, count);
    int e = errno;
    ::close(in);
    if (ok && !out.commit()) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        write_failed(out_path, e);
        return HTML_NOT_WRITTEN;
    }
    return HTML_WRITTEN;
}

int HtmlDataAt(std::int64_t now) {
    if (!INI.Network.HTTP) return 1;
    // A clock set back refreshes at once rather than waiting for it to catch up.
    const std::int64_t since = now - last_html_data;
    if (last_html_data != 0 && since >= 0 && since < HtmlRefreshSeconds) return 0;
    if (k_monitor > 3) printfc(":H");
    g_failed_this_refresh = false;
    bool unit_written = false;
    for (int i = 0; i < HtmlUnitPages; ++i) {
        if (!unit_named(i) || !unit_record_copy(i, g_rec)) continue;
        if (g_unit_done[i] && std::memcmp(&HtmlUPSData[i], &g_rec.dd, sizeof(DeviceData)) == 0) continue;
        if (UpdateHTMLFile(static_cast<std::uint16_t>(i)) != HTML_WRITTEN) continue;
        HtmlUPSData[i] = g_rec.dd;  // the copy the page was made from
        g_unit_done[i] = true;
        unit_written = true;
    }
    if (unit_written || g_common_due) {
        bool all = true;
        for (std::uint16_t p : {std::uint16_t(HtmlMainPage), std::uint16_t(HtmlParamPage), std::uint16_t(HtmlOverviewPage)})
            all = UpdateHTMLFile(p) == HTML_WRITTEN && all;
        g_common_due = !all;
    }
    if (!g_failed_this_refresh) g_failure_logged = false;
    last_html_data = now;
    return 0;
}

void HtmlCheckOutputDir() {
    if (!INI.Network.HTTP) return;
    char dir[kPathCap];
    if (!output_dir(dir, sizeof dir)) {
        StartupProblem("[Network] HTTPPath is too long: no HTML page is written");
        return;
    }
    struct stat st {};
    int error = 0;
    if (::stat(dir, &st) != 0)
        error = errno;
    else if (!S_ISDIR(st.st_mode))
        error = ENOTDIR;
    else if (::access(dir, W_OK | X_OK) != 0)
        error = errno;
    if (error == 0) return;
    const bool configured = INI.Network.HTTPPath[0] != 0;
    StartupProblem("%s \"%s\": %s: no HTML page is written", configured ? "[Network] HTTPPath" : "program directory",
                   dir, std::strerror(error));
}

int HtmlData() { return HtmlDataAt(pass_now()); }

void HtmlReset() {
    std::memset(HtmlUPSData, 0, sizeof HtmlUPSData);
    std::memset(g_unit_done, 0, sizeof g_unit_done);
    g_common_due = true;
    g_failure_logged = false;
    last_html_data = 0;
}
