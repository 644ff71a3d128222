// The WAP pages and their form parser. The deck writer reserves one END for every element
// it has opened, so whatever is cut for room the deck stays well-formed; a line that does
// not fit is taken back whole and no later line is written.
#include "foundation/clock.h"
#include "trelvane/wap_pages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/device_data.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/record_copy.h"
#include "foundation/status_word.h"
#include "sharecom/udp_transport.h"
#include "trelvane/actions.h"
#include "trelvane/status_test.h"

namespace {

// ---- WBXML tokens (WML 1.1, code page 0) -------------------------------------------------
constexpr std::uint8_t kEnd = 0x01;
constexpr std::uint8_t kStrI = 0x03;
constexpr std::uint8_t kWml = 0x7F;
// The tag tokens carry two WBXML flag bits: 0x40 says the element has content, 0x80 that it has
// attributes. Card is 0x27 + 0x40 + 0x80 = 0xE7. An attribute list needs an END of its own,
// besides the one that closes the element.
constexpr std::uint8_t kCard = 0xE7;
constexpr std::uint8_t kAttrId = 0x55;
constexpr std::uint8_t kAttrTitle = 0x36;
constexpr std::uint8_t kP = 0x60;
constexpr std::uint8_t kA = 0xDC;
constexpr std::uint8_t kHref = 0x4A;
constexpr std::uint8_t kHrefHttp = 0x4B;

constexpr std::uint8_t kReplyHead[] = {0x04, 0x20, 0x03, 0x94, 0x88, 0x80,  // Reply 200, wmlc, no-cache
                                       0x01, 0x04, 0x04, 0x00};             // WBXML 1.1, WML 1.1, ISO-8859-1

// While this is null, page3 falls back to default_message.
WapMessageFn g_message = nullptr;

// Atomic, so a function can be installed while other threads are drawing.
std::atomic<int (*)()> g_random{nullptr};

// One generator per thread, so no lock is needed. It is seeded on the thread's first draw; results
// are 0..99999.
int default_random() {
    thread_local std::minstd_rand gen(static_cast<unsigned>(trv_wall_seconds()) ^ 0x5A17u);
    return static_cast<int>(gen() % 100000u);
}
int draw() {
    // The pointer is loaded once, so the test and the call see the same value even if another
    // thread swaps it in between.
    int (*fn)() = g_random.load();
    return fn ? fn() : default_random();
}

// A bounded WBXML writer. Every write keeps room for the ENDs of the open elements.
class Deck {
public:
    Deck(std::uint8_t* buf, std::size_t cap) : buf_(buf), cap_(cap) {}

    // A position to return to. The depth belongs to it because a line may close and reopen
    // elements, not only append bytes.
    struct Mark {
        std::size_t len;
        int depth;
    };
    Mark mark() const { return {len_, depth_}; }
    // Takes back everything after m; true when something had not fitted since m.
    bool overflowed_since(const Mark& m) {
        // Clearing over_ makes the deck writable again after the rewind, so the caller can still
        // close its elements.
        if (!over_) return false;
        len_ = m.len;
        depth_ = m.depth;
        over_ = false;
        return true;
    }

    // Room is needed for the n bytes plus one END per open element. Once a write fails, over_
    // makes the following ones fail too, so a shorter text cannot slip in behind a missing one.
    void raw(const void* p, std::size_t n) {
        if (over_ || len_ + n + static_cast<std::size_t>(depth_) > cap_) {
            over_ = true;
            return;
        }
        std::memcpy(buf_ + len_, p, n);
        len_ += n;
    }
    void octet(std::uint8_t b) { raw(&b, 1); }
    // An element with content: its start token now, its END reserved.
    void open(std::uint8_t token) {
        // The 2 is the start token plus this element's own END; depth_ covers the ENDs of the
        // elements already open.
        if (over_ || len_ + 2 + static_cast<std::size_t>(depth_) > cap_) {
            over_ = true;
            return;
        }
        buf_[len_++] = token;
        ++depth_;
    }
    void end() {
        // After an overflow nothing is closed here: line() is going to restore the depth from its
        // mark anyway.
        if (over_ || depth_ == 0) return;
        --depth_;
        buf_[len_++] = kEnd;  // its room was reserved
    }
    void end_all() {
        // Must come first: with over_ still set, end() would return without lowering depth_ and
        // the loop would never finish.
        over_ = false;
        while (depth_ > 0) end();
    }
    // Inline string: the text's bytes as they are, control characters as blanks (a
    // text never carries a NUL into the deck), then the NUL.
    void str(std::string_view t) {
        // The 2 is the string token and the closing NUL. Testing the whole string up front means
        // it is never written in part.
        if (over_ || len_ + t.size() + 2 + static_cast<std::size_t>(depth_) > cap_) {
            over_ = true;
            return;
        }
        buf_[len_++] = kStrI;
        for (char c : t) {
            const auto u = static_cast<unsigned char>(c);
            // One byte in, one byte out, so the room tested above stays exact. A NUL inside the
            // text would end the inline string early and the rest would be read as tokens.
            buf_[len_++] = (u < 0x20 || u == 0x7F) ? ' ' : u;
        }
        buf_[len_++] = 0;
    }
    std::size_t size() const { return len_; }

private:
    std::uint8_t* buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
    int depth_ = 0;
    bool over_ = false;
};

// printf into a string (the lines of the pages are short).
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    const int n = std::vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so a text of 600 characters is
    // cut to the 511 that are in the buffer. An error gives an empty string.
    if (n <= 0) return {};
    return std::string(b, static_cast<std::size_t>(n) < sizeof b ? static_cast<std::size_t>(n) : sizeof b - 1);
}

// A record's text field, bounded by its width.
std::string field(const char* f, std::size_t n) { return std::string(bytes::text_view(f, n)); }
// The member must be a char array: the width comes from sizeof, which for a pointer would give the
// pointer's size.
#define WAP_FIELD(rec, member) field((rec).member, sizeof((rec).member))

const char* T(int n) { return lang_text(n); }

void paragraph(Deck& d, std::string_view t) {
    d.open(kP);
    d.str(t);
    d.end();
}
void link(Deck& d, std::string_view href, std::string_view t) {
    d.open(kA);
    if (href.substr(0, 7) == "http://") {
        d.octet(kHrefHttp);
        d.str(href.substr(7));
    } else {
        d.octet(kHref);
        d.str(href);
    }
    // This END is written as a plain octet, since depth_ counts elements only. Using end() here
    // would close the element itself before its text.
    d.octet(kEnd);  // end of the attributes
    d.str(t);
    d.end();
}
// Leaves the card open for its lines; the caller closes it with d.end(). A null title leaves the
// attribute out.
void begin_card(Deck& d, std::string_view id, const char* title) {
    d.open(kCard);
    d.octet(kAttrId);
    d.str(id);
    if (title) {
        d.octet(kAttrTitle);
        d.str(title);
    }
    d.octet(kEnd);  // end of the attributes
}
// One line of a card: written whole or not at all. False once a line did not fit;
// callers then write no further line.
template <typename F>
bool line(Deck& d, F&& body) {
    // The body writes without checking anything. If any of its writes failed, the deck goes back
    // to this mark, including paragraphs the body opened or closed.
    const Deck::Mark m = d.mark();
    body();
    return !d.overflowed_since(m);
}

// Offsets count from the start of the record. page1 and page2 pass offsets within DeviceData,
// which is right only while dd is the first member of DeviceRecord.
std::uint16_t u16at(const DeviceRecord& r, std::size_t off) { return bytes::get<std::uint16_t>(&r, off); }

// ---- Cards ------------------------------------------------------------------------------

void home_card(Deck& d, const WapView& v) {
    printfc("\n\rWAP home page ");
    begin_card(d, "welcome", "KOVMAR");
    bool room = line(d, [&] {
        d.open(kP);
        d.str("Kovmar ");
        d.str("5.3");
        d.str(" - ");
        link(d, "wapups?info", T(121));
        d.end();
    });
    // The first unit that does not fit clears room and ends the list, so the units shown have no
    // gap caused by lack of space.
    for (int u = 0; room && u < SM_UNITS; ++u) {
        if (!v.present[u]) continue;
        const DeviceRecord& r = v.unit[u];
        room = line(d, [&] {
            d.open(kP);
            // The link holds the unit as one upper-case hex digit counted from 0, then the page
            // digit; the label counts from 1 in decimal. Unit 10 gives "wapups?upsA0" and "11- ".
            // wap_build_reply reads these two positions back.
            link(d, fmt("wapups?ups%X0", u), fmt("%02u- %s", u + 1, WAP_FIELD(r, name).c_str()));
            d.str(fmt(" - %s", WAP_FIELD(r, link_message).c_str()));
            d.end();
        });
    }
    // Works on a full deck too: the room for this END was kept since begin_card, and line() has
    // cleared the overflow.
    d.end();
}

void error_card(Deck& d, std::string_view uri) {
    printfc("\n\rWAP error page ");
    begin_card(d, "error", "Error");
    // The URI comes from the phone: only its start is echoed.
    const std::string_view shown = uri.substr(0, WAP_URI_ECHO_MAX);
    line(d, [&] { paragraph(d, "Ignored request " + std::string(shown)); });
    d.end();
}

void info_card(Deck& d, const WapView& v) {
    begin_card(d, "info", "KOVMAR system info");
    line(d, [&] { paragraph(d, v.version); });
    line(d, [&] {
        d.open(kP);
        d.str(fmt("%s %s: ", T(118), T(77)));
        // 0xFFFF means that no time is known.
        d.str(v.time_to_shutdown == 0xFFFF ? std::string("?") : fmt("%u", v.time_to_shutdown));
        d.end();
    });
    line(d, [&] {
        d.open(kP);
        d.str("OS: ");
        d.str(v.platform);
        d.end();
    });
    line(d, [&] {
        d.open(kP);
        d.str("IP: ");
        d.str(v.ipaddr);
        d.end();
    });
    line(d, [&] {
        d.open(kP);
        // The number makes the address differ from draw to draw, so a phone does not take the page
        // from its cache. wap_build_reply cuts the name at the second '?', so the number has no
        // effect on the page chosen.
        link(d, fmt("wapups?info?x=%d", draw()), T(119));
        d.str(" - ");
        link(d, "wapups#welcome", T(120));
        d.end();
    });
    d.end();
}

std::string link_text(const WapView& v, int u) {
    const DeviceRecord& r = v.unit[u];
    switch (r.link_kind) {
        // The port comes from the daemon's own settings by way of the view; the other kinds show
        // text held in the record itself.
        case 0: return fmt("L,%s", v.port[u].c_str());
        case 1: return fmt("M,%s", WAP_FIELD(r, link_text).c_str());
        case 2: return fmt("S,%s,%u", WAP_FIELD(r, host).c_str(), u16at(r, offsetof(DeviceRecord, remote_device)));
        case 3:
        case 4:
        case 5: return fmt("T,%s,%u", WAP_FIELD(r, host).c_str(), u16at(r, offsetof(DeviceRecord, remote_device)));
        default: return "?     ";
    }
}

void page0(Deck& d, const WapView& v, int u) {
    const DeviceRecord& r = v.unit[u];
    const std::string lines[] = {
        fmt("%s: %s", T(132), WAP_FIELD(r, name).c_str()),
        fmt("%s: [%X] %s", T(117), status_word_of(r), WAP_FIELD(r, link_message).c_str()),
        fmt("%s: [%X] %s", T(122), r.link_kind, link_text(v, u).c_str()),
        fmt("PRTK: %s", WAP_FIELD(r, model_text).c_str()),
        fmt("SN: %s", WAP_FIELD(r, serial).c_str()),
    };
    // Exactly one paragraph is open between the lines below. Each of the first four texts closes
    // its paragraph and opens the next; the fifth leaves its own open, and each link closes the
    // previous one before opening its own. A line taken back therefore still leaves one paragraph
    // for the d.end() after the loops.
    d.open(kP);
    bool room = true;
    for (const std::string& l : lines) {
        room = room && line(d, [&] {
            d.str(l);
            // Compares addresses, not texts, to recognise the last entry; two equal texts do not
            // confuse it.
            if (&l != &lines[4]) {
                d.end();
                d.open(kP);
            }
        });
    }
    for (int p = 1; room && p <= 3; ++p) {
        room = line(d, [&] {
            d.end();
            d.open(kP);
            // Texts 129 to 131 label pages 1 to 3.
            link(d, fmt("wapups?ups%X%d", u, p), T(128 + p));
        });
    }
    d.end();
    line(d, [&] { paragraph(d, " "); });
    line(d, [&] {
        d.open(kP);
        link(d, fmt("wapups?ups%X0?x=%d", u, draw()), T(119));
        d.str(" - ");
        link(d, "wapups#welcome", T(120));
        d.end();
    });
}

char proto0(const DeviceRecord& r) { return r.dd.proto_chars[0]; }

// Only families 14 and 21 have lines here; for any other the card shows just its navigation links.
void page1(std::vector<std::string>& out, const DeviceRecord& r) {
    const unsigned va = u16at(r, offsetof(DeviceData, nominal_va));
    const unsigned w = u16at(r, offsetof(DeviceData, nominal_w));
    const unsigned ah = u16at(r, offsetof(DeviceData, batt_ah));
    if (r.family == 14) {
        out.push_back(fmt("%s: %u kVA", T(123), va));
        out.push_back(fmt("%s: %u Ah", T(125), ah));
    } else if (r.family == 21) {
        if (proto0(r) == '1') {
            out.push_back(fmt("%s: %u VA", T(123), va));
            out.push_back(fmt("%s: %u W", T(123), w));
        } else {
            // Here the ratings are in tenths of a kVA or kW, and the integer division drops the
            // tenth: 155 is shown as 15. With '1' as the first protocol character they are plain
            // VA and W.
            out.push_back(fmt("%s: %u kVA", T(123), va / 10));
            out.push_back(fmt("%s: %u kW", T(123), w / 10));
        }
        out.push_back(fmt("%s: %u V, %u Ah", T(125), u16at(r, offsetof(DeviceData, nominal_batt_volt)), ah));
    }
}

void page2(std::vector<std::string>& out, const DeviceRecord& r) {
    auto dd = [&](std::size_t off) -> unsigned { return u16at(r, off); };
    const unsigned runtime = runtime_of(r);
    const unsigned capacity = capacity_of(r);
    // The temporary strings behind c_str() live until the end of the whole push_back statement, so
    // the pointers are still valid when the outer fmt reads them.
    out.push_back(fmt("%s: %s", T(135), runtime == 0xFFFF ? fmt("? %s", T(83)).c_str()
                                                          : fmt("%u %s", runtime, T(83)).c_str()));
    // The text "? %" is passed as an argument, not as a format, so its percent sign needs no
    // doubling.
    out.push_back(fmt("%s: %s", T(136), capacity > 254 ? "? %" : fmt("%u %%  ", capacity).c_str()));
    if (r.family == 14) {
        const bool charging = dd(offsetof(DeviceData, batt_curr_dir)) != 0;
        const unsigned cur = dd(offsetof(DeviceData, batt_curr));
        // The scale depends on the direction: a raw 250 is shown as " 25.0 A" with the direction
        // word set and as "-2.5 A" with it zero.
        out.push_back(fmt("%s: %u V, %c%.1f A", T(125), dd(offsetof(DeviceData, batt_volt)), charging ? ' ' : '-',
                          charging ? cur / 10.0 : cur / 100.0));
    } else if (r.family == 21) {
        out.push_back(fmt("%s: %.1f V, %.1f A", T(125), dd(offsetof(DeviceData, batt_volt)) / 10.0,
                          dd(offsetof(DeviceData, batt_curr)) / 10.0));
    }
    const UnitPhases ph = unit_phases(r.family, r.dd);
    const std::size_t vin = offsetof(DeviceData, in_volt), vout = offsetof(DeviceData, out_volt);
    const std::size_t load = offsetof(DeviceData, out_load), vbyp = offsetof(DeviceData, bypass_volt);
    if (ph.input3) {
        // The phases are consecutive 16-bit values, hence the step of 2 bytes.
        for (int i = 0; i < 3; ++i) out.push_back(fmt("Vin%d: %u V", i + 1, dd(vin + 2 * i)));
    } else {
        out.push_back(fmt("Vin: %u V", dd(vin)));
    }
    out.push_back(fmt("Fin: %.1f Hz", dd(offsetof(DeviceData, in_freq)) / 10.0));
    if (ph.output3) {
        for (int i = 0; i < 3; ++i) out.push_back(fmt("Vout%d: %u V", i + 1, dd(vout + 2 * i)));
        for (int i = 0; i < 3; ++i) out.push_back(fmt("%s%d: %u %%", T(134), i + 1, dd(load + 2 * i)));
    } else {
        out.push_back(fmt("Vout: %u V", dd(vout)));
        out.push_back(fmt("%s: %u %%", T(134), dd(load)));
    }
    out.push_back(fmt("Fout: %.1f Hz", dd(offsetof(DeviceData, out_freq)) / 10.0));
    // The number of bypass phases follows the input, not the output.
    if (ph.input3) {
        for (int i = 0; i < 3; ++i) out.push_back(fmt("Vbyp%d: %u V", i + 1, dd(vbyp + 2 * i)));
    } else {
        out.push_back(fmt("Vbyp: %u V", dd(vbyp)));
    }
    out.push_back(fmt("Fbyp: %.1f Hz", dd(offsetof(DeviceData, bypass_freq)) / 10.0));
    out.push_back(fmt("%s: %u %s", T(137), dd(offsetof(DeviceData, temperature)), T(138)));
}

// Gives PrepareMessage the signature of WapMessageFn, so page3 can call either one the same way.
void default_message(int u, int e, const char* name, char* out, std::size_t cap) {
    PrepareMessage(out, cap, name, e, 0, static_cast<std::uint16_t>(u), NO_CONTEXT);
}

// Writes the count line straight into the deck but only collects the messages in out; unit_card
// writes them afterwards, which keeps the count above them. The count covers all active alarms,
// even if some messages do not fit.
void page3(Deck& d, const WapView& v, int u, std::vector<std::string>& out) {
    const DeviceRecord& r = v.unit[u];
    const std::uint16_t word = status_word_of(r);
    std::vector<int> alarms;
    for (int e = 0; e < 22; e += 2)
        if (word & EventStatusBit(e)) alarms.push_back(e);
    line(d, [&] { paragraph(d, fmt("%s: %u", T(124), static_cast<unsigned>(alarms.size()))); });
    const std::string name = WAP_FIELD(r, name);
    for (int e : alarms) {
        char msg[MESSAGE_BUF];
        // Leaves an empty text if the message function writes nothing.
        msg[0] = 0;
        (g_message ? g_message : default_message)(u, e, name.c_str(), msg, sizeof msg);
        // strnlen keeps the read inside msg even when the text has no terminator.
        out.push_back("   " + std::string(msg, strnlen(msg, sizeof msg)));
    }
}

void unit_card(Deck& d, const WapView& v, int u, int page) {
    const DeviceRecord& r = v.unit[u];
    const std::string title = fmt("%02u %s", u + 1, WAP_FIELD(r, name).c_str());
    begin_card(d, fmt("%X", u + 1), title.c_str());
    // Page 0 writes its own lines and navigation, so it returns before the shared part below. The
    // other pages collect plain texts, each of which becomes a paragraph.
    if (page == 0) {
        page0(d, v, u);
        d.end();
        return;
    }
    std::vector<std::string> lines;
    if (page == 1) page1(lines, r);
    if (page == 2) page2(lines, r);
    if (page == 3) page3(d, v, u, lines);
    bool room = true;
    for (const std::string& l : lines) room = room && line(d, [&] { paragraph(d, l); });
    line(d, [&] {
        d.open(kP);
        link(d, fmt("wapups?ups%X%d?x=%d", u, page, draw()), T(119));
        d.str(" - ");
        link(d, fmt("wapups?ups%X0", u), T(133));
        d.end();
    });
    d.end();
}

}  // namespace

// ---- Form parser ------------------------------------------------------------------------

std::string wap_trace_text(std::string_view text) {
    std::string t(text);
    for (char& c : t) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0xA0 up pass unchanged; the length stays the same.
        if (u < 0x20 || (u >= 0x7F && u < 0xA0)) c = '?';
    }
    return t;
}

int hextoint(std::string_view text) {
    if (text.empty()) return -1;
    int v = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return -1;
        // Tested before the multiplication: 0x7FFFFFF * 16 + 15 is 0x7FFFFFFF, the largest 32-bit
        // int. So "7FFFFFFF" is accepted and "80000000" gives -1. Leading zeros do no harm.
        if (v > 0x7FFFFFF) return -1;  // would not fit an int
        v = v * 16 + digit;
    }
    return v;
}

namespace {

// The form decoding, field by field ('&' ends a field wherever it is not part of a "%XY").
std::vector<std::string> decode_fields(const char* text, std::size_t n) {
    // Starts with one empty field, so even an empty text yields a field. "a&&b" yields three, the
    // middle one empty.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '+') {
            fields.back() += ' ';
        } else if (c == '%') {
            if (n - i < 3) break;  // "%" without its two characters ends the text
            // The decoded octet is appended directly and not looked at again, so "%26" puts an '&'
            // into the field without ending it.
            const int v = hextoint(std::string_view(text + i + 1, 2));
            i += 2;
            const char b = v < 0 ? static_cast<char>(0xFF) : static_cast<char>(v);
            // Only an encoded CR is dropped; a literal one goes through the last branch and is
            // kept.
            if (b != '\r') fields.back() += b;
        } else if (c == '&') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

}  // namespace

int read_form(const char* text, std::size_t n, char* dest, std::size_t cap) {
    // The worst case is n + 1 bytes: each '&' gives way to the NUL of its field and the last field
    // adds one more. "a=1&b" has 5 characters and takes 6 bytes.
    if (dest == nullptr || cap < n + 1) return 0;
    const std::vector<std::string> fields = decode_fields(text, n);
    std::size_t o = 0;
    for (const std::string& f : fields) {
        // Decoding never lengthens: a field and its separator take no more than their source.
        std::memcpy(dest + o, f.data(), f.size());
        o += f.size();
        dest[o++] = 0;
    }
    return static_cast<int>(fields.size());
}

HttpForm buildhttpformparser(std::string_view text) {
    HttpForm f;
    for (std::string field : decode_fields(text.data(), text.size())) {
        // A decoded "%00" ends the field, as it does for every C-string reader of it.
        field.resize(std::strlen(field.c_str()));
        const std::size_t eq = field.find('=');
        // names and values grow together, so an index is valid in both. "a=b=c" gives the name "a"
        // and the value "b=c"; without '=' the npos makes substr take the whole field.
        f.names.push_back(field.substr(0, eq));
        f.values.push_back(eq == std::string::npos ? std::string() : field.substr(eq + 1));
    }
    return f;
}

// ---- Decks ------------------------------------------------------------------------------

void wap_set_message_source(WapMessageFn fn) { g_message = fn; }
void wap_set_random(int (*fn)()) { g_random = fn; }

void wap_take_view(WapView& v) {
    for (int u = 0; u < SM_UNITS; ++u) {
        // A consistent copy that already shows the daemon's own unit settings.
        v.present[u] = unit_record_copy(u, v.unit[u]);
        // An absent unit keeps the port an earlier request left in a reused view, so the pages
        // must look at present before they use an entry.
        if (!v.present[u]) continue;
        DeviceRecord& r = v.unit[u];
        const UpsRecord& cfg = INI.Ups[u];
        // Serial number and model shown on the pages are the configured ones; they replace what
        // the record copy held.
        bytes::text_put(r.serial, sizeof r.serial, bytes::text_view(cfg.Serial, sizeof cfg.Serial));
        bytes::text_put(r.model_text, sizeof r.model_text, bytes::text_view(cfg.Type, sizeof cfg.Type));
        v.port[u] = std::string(bytes::text_view(cfg.Port, sizeof cfg.Port));
    }
    v.time_to_shutdown = PublishedTimeToShutdown();
    v.version = std::string(bytes::text_view(local_version, sizeof local_version));
    v.platform = std::string(bytes::text_view(local_platform, sizeof local_platform));
    v.ipaddr = std::string(bytes::text_view(local_ipaddr, sizeof local_ipaddr));
}

std::size_t wap_build_reply(const char* uri_text, std::size_t n, const WapView& v, std::uint8_t* buf,
                            std::size_t cap) {
    // The smallest usable buffer holds the reply head, the wml start token and its END: 10 + 2 =
    // 12 bytes.
    if (buf == nullptr || cap < sizeof kReplyHead + 2) return 0;
    if (cap > WAP_REPLY_MAX) cap = WAP_REPLY_MAX;
    if (n > WAP_URI_MAX) n = WAP_URI_MAX;
    // A null URI becomes an empty one, which leads to the home card.
    const std::string uri(uri_text ? uri_text : "", uri_text ? n : 0);

    Deck d(buf, cap);
    // Written at depth 0, before any element is open; the tokens of the deck must follow the head
    // directly.
    d.raw(kReplyHead, sizeof kReplyHead);
    d.open(kWml);

    // The card from the first form name after the first '?', cut at its next '?'.
    enum { Home, Info, Unit, Error } which = Home;
    int unit = 0, page = 0;
    const std::size_t q = uri.find('?');
    printfc("\n\rWAP allowed ALLOW_RANDOM ");
    if (q != std::string::npos) {
        // Take "wapups?upsA2?x=5": the text after the first '?' splits at '=' into the name
        // "upsA2?x", which is cut to "upsA2" below and selects page 2 of unit 10.
        const HttpForm form = buildhttpformparser(std::string_view(uri).substr(q + 1));
        std::string name = form.count() ? form.names[0] : std::string();
        if (!name.empty()) {
            printfc("\n\rWAP param: %s", wap_trace_text(name).c_str());
            const std::size_t q2 = name.find('?');
            if (q2 != std::string::npos) {
                name.resize(q2);
                printfc(" - %s ", wap_trace_text(name).c_str());
            }
        }
        printfc("\n\rWAP info about system ");
        // "info" may stand anywhere in the name and is tested first. A name that matches neither
        // test keeps the home card.
        if (name.find("info") != std::string::npos) {
            which = Info;
        } else if (name.size() == 5 && name.find("ups") != std::string::npos) {
            printfc("\n\rWAP info about UPS ");
            int c = static_cast<unsigned char>(name[3]) - '0';
            // Brings 'A'..'F' to 10..15: 'A' is 65 - 48 = 17, less 7 is 10. A lower-case 'a' comes
            // out as 42 and is refused by the range test; the links use upper case.
            if (c > 9) c -= 7;
            const int p = static_cast<unsigned char>(name[4]) - '0';
            // An unknown page character falls back to page 0 instead of an error.
            page = (p >= 0 && p <= 3) ? p : 0;
            // The range test has to come first because c indexes the view's arrays in the tests
            // after it.
            if (c < 0 || c > 15 || !v.present[c] || bytes::text_len(v.unit[c].name, sizeof v.unit[c].name) == 0) {
                which = Error;
            } else {
                which = Unit;
                unit = c;
            }
        }
    }
    switch (which) {
        case Info: info_card(d, v); break;
        case Unit: unit_card(d, v, unit, page); break;
        case Error:
            // The error card goes first because a phone opens a deck at its first card; the home
            // card behind it gives the user a way on.
            error_card(d, uri);
            home_card(d, v);
            break;
        case Home: home_card(d, v); break;
    }
    // Closes the wml element and anything else still open. Its room was kept by every write, so
    // this cannot pass cap.
    d.end_all();
    return d.size();
}

std::size_t process_get(const char* uri, std::size_t n, std::uint8_t* buf, std::size_t cap) {
    // Kept from one request to the next on the same thread, so it must be refilled before each
    // use.
    static thread_local WapView view;  // about 20 KB: not on the worker's stack
    wap_take_view(view);
    return wap_build_reply(uri, n, view, buf, cap);
}
