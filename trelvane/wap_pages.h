// The WAP pages: for one WSP Get, the whole Reply PDU with a WML 1.1 deck in WBXML (home
// card, system information, the four pages of a unit, the error card), and the small form
// parser of the request's query part. The deck never grows past the reply buffer and is
// always well-formed; every text taken from a record is bounded by its field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/shared_block.h"

// The reply buffer: the WSP PDU of one datagram (replies are never segmented).
inline constexpr std::size_t WAP_REPLY_MAX = 1400;
// Characters of the request URI kept, and of it echoed by the error card.
inline constexpr std::size_t WAP_URI_MAX = 255;
inline constexpr std::size_t WAP_URI_ECHO_MAX = 60;

// A text from a phone as a trace may show it: control characters (C0, DEL, C1) as '?'.
std::string wap_trace_text(std::string_view text);

// ---- Form parser ------------------------------------------------------------------------

// URL-decodes `text` (n characters) into `dest` (cap bytes, at least n + 1), fields
// separated by NULs: '+' a blank, "%XY" the octet (0xFF when not hexadecimal, a decoded CR
// dropped), a '%' with fewer than two characters after it ends the text, '&' ends a field.
// Returns the number of fields (at least 1), 0 when dest is too small.
int read_form(const char* text, std::size_t n, char* dest, std::size_t cap);
// Value of a hexadecimal text, -1 when any other character occurs (or it is empty).
int hextoint(std::string_view text);

struct HttpForm {
    std::vector<std::string> names;
    std::vector<std::string> values;
    std::size_t count() const { return names.size(); }
};
// Decodes and splits `text`: each field at its first '=' into name and value (no '=':
// the whole field is the name, the value is empty).
HttpForm buildhttpformparser(std::string_view text);

// ---- What a deck shows ------------------------------------------------------------------

// A consistent view of what the pages show, taken once per request.
struct WapView {
    bool present[SM_UNITS] = {};       // record u is there
    DeviceRecord unit[SM_UNITS];       // copies, each whole
    std::uint16_t time_to_shutdown = 0xFFFF;
    std::string port[SM_UNITS];        // [UPS_NN] Port (link kind 0)
    std::string version, platform, ipaddr;
};

// Fills the view from the shared block and the daemon's own settings.
void wap_take_view(WapView& v);

// The message of device event e of unit u for the alarms page (the configured one, else
// its default text, macros expanded, without a source prefix), into out (cap bytes).
using WapMessageFn = void (*)(int u, int e, const char* name, char* out, std::size_t cap);
void wap_set_message_source(WapMessageFn fn);  // nullptr: PrepareMessage
// The refresh links' pseudo-random number; tests install a fixed one (nullptr: default).
void wap_set_random(int (*fn)());

// Builds the whole Reply PDU for `uri` (n characters, at most WAP_URI_MAX used) from `v`
// into buf (cap bytes, at most WAP_REPLY_MAX used); its length.
std::size_t wap_build_reply(const char* uri, std::size_t n, const WapView& v, std::uint8_t* buf, std::size_t cap);
// The same from a fresh view of the daemon's state.
std::size_t process_get(const char* uri, std::size_t n, std::uint8_t* buf, std::size_t cap);
