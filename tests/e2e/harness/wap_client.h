// A WAP phone's side for the tests, written from the WTP and WSP formats: Invoke, Ack,
// Abort and Nak PDUs, WSP Connect, Get and Disconnect, connectionless Get, and the reading
// of a Result or connectionless reply. Decks are decoded by kannel's own decompile tool,
// never by the project's encoder. Header only; uses nothing of the project.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace wap {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kFakewap = "/usr/lib/kannel/test/fakewap";
inline constexpr const char* kDecompile = "/usr/lib/kannel/test/decompile";

inline bool tools_present() { return ::access(kFakewap, X_OK) == 0 && ::access(kDecompile, X_OK) == 0; }

inline void uintvar(Bytes& out, std::uint32_t v) {
    std::uint8_t tmp[5];
    int k = 0;
    do {
        tmp[k++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    while (k-- > 0) out.push_back(static_cast<std::uint8_t>(tmp[k] | (k ? 0x80 : 0)));
}
inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// WTP Invoke, class 2, TTR set; `up` asks for the user acknowledgement; `tpis` (already
// encoded) follow the fixed header with CON set.
inline Bytes invoke(std::uint16_t tid, bool up, const Bytes& wsp, const Bytes& tpis = {}) {
    Bytes b{static_cast<std::uint8_t>((tpis.empty() ? 0x00 : 0x80) | (1 << 3) | 0x02), static_cast<std::uint8_t>(tid >> 8),
            static_cast<std::uint8_t>(tid), static_cast<std::uint8_t>(up ? 0x12 : 0x02)};
    return cat(cat(b, tpis), wsp);
}
inline Bytes ack(std::uint16_t tid) { return {0x18, static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid)}; }
inline Bytes abort_pdu(std::uint16_t tid) {
    return {0x20, static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0x01};
}
inline Bytes nak(std::uint16_t tid, const Bytes& missing) {
    Bytes b{0x38, static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid),
            static_cast<std::uint8_t>(missing.size())};
    return cat(b, missing);
}

// WSP PDUs.
inline Bytes connect(std::uint8_t version = 0x10, const Bytes& caps = {}, const Bytes& headers = {}) {
    Bytes b{0x01, version};
    uintvar(b, static_cast<std::uint32_t>(caps.size()));
    uintvar(b, static_cast<std::uint32_t>(headers.size()));
    return cat(cat(b, caps), headers);
}
inline Bytes get(const std::string& uri, const Bytes& headers = {}) {
    Bytes b{0x40};
    uintvar(b, static_cast<std::uint32_t>(uri.size()));
    b.insert(b.end(), uri.begin(), uri.end());
    return cat(b, headers);
}
inline Bytes disconnect(std::uint32_t session) {
    Bytes b{0x05};
    uintvar(b, session);
    return b;
}
inline Bytes cl_get(std::uint8_t tid, const std::string& uri, const Bytes& headers = {}) {
    return cat(Bytes{tid}, get(uri, headers));
}

// The WSP Reply of a WTP Result or a connectionless reply: status and the WBXML body.
struct Reply {
    std::uint8_t status = 0;
    std::string content_type;  // "wmlc" for 0x94
    Bytes body;
};
inline std::optional<Reply> parse_reply(const Bytes& wsp) {
    // Reply: 0x04, status, headers length (uintvar), content type, headers, body.
    if (wsp.size() < 4 || wsp[0] != 0x04) return std::nullopt;
    Reply r;
    r.status = wsp[1];
    std::size_t at = 2;
    std::uint32_t hl = 0;
    for (int i = 0; i < 5; ++i) {
        if (at >= wsp.size()) return std::nullopt;
        const std::uint8_t b = wsp[at++];
        hl = (hl << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    if (at + hl > wsp.size() || hl == 0) return std::nullopt;
    r.content_type = wsp[at] == 0x94 ? "wmlc" : "other";
    r.body.assign(wsp.begin() + static_cast<long>(at + hl), wsp.end());
    return r;
}

// kannel's decompile on a WBXML deck: its XML text, nothing when it fails.
inline std::optional<std::string> decompile(const Bytes& wbxml, const std::string& dir) {
    const std::string in = dir + "/deck.wmlc", out = dir + "/deck.xml";
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(wbxml.data()), static_cast<std::streamsize>(wbxml.size()));
    }
    const std::string cmd = std::string(kDecompile) + " '" + in + "' > '" + out + "' 2>&1";
    const int st = std::system(cmd.c_str());
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    if (st != 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
    return ss.str();
}

// The text of a decompiled deck without its layout: each element's text on one line,
// trimmed at both ends, so that tests look for whole lines ("<p>", "Status: [4] On battery", ...).
inline std::vector<std::string> lines_of(const std::string& xml) {
    std::vector<std::string> v;
    std::istringstream in(xml);
    std::string l;
    while (std::getline(in, l)) {
        const auto a = l.find_first_not_of(' ');
        if (a == std::string::npos) continue;
        const auto z = l.find_last_not_of(' ');
        v.push_back(l.substr(a, z - a + 1));
    }
    return v;
}

}  // namespace wap
