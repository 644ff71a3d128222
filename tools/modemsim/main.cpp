// modemsim: a dial-up modem with a supervision station behind it, on a pseudo-terminal,
// written from the AT dialogue and the modem frame format alone. The modem answers AT
// commands, dials (the station answers the numbers it is given), rings for an incoming
// call and hangs up on "+++" and ATH0; its carrier line is a control file (a pty has
// none), which a test shim hands to the other side. Once connected, the station waits
// for the invitation line and runs its script of agent-protocol requests in modem
// frames. A test peer of the daemon: it links nothing of the project and logs what it
// received.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/peer_pty/peer_pty.h"

namespace {

const char kUsage[] =
    "usage: modemsim --carrier FILE [--link PATH] [--log PATH] [--answer NUMBER]...\n"
    "                [--answer-delay MS] [--ring-after MS] [--password WORD] [--gap MS]\n"
    "                [--request ITEM]...\n"
    "\n"
    "A modem and a supervision station on a pseudo-terminal; prints the slave path on stdout.\n"
    "  --carrier FILE     the carrier line: '1' while a call is up, '0' otherwise\n"
    "  --log PATH         one line per event: CMD <line>, DIAL <number>, CONNECT, RING, ESCAPE,\n"
    "                     HANGUP, MESHAR <serial>, REQ <item>, REPLY <ident> <dev> <packet hex>,\n"
    "                     NOREPLY <item>, TIMEOUT <item>, DONE, DROP, OPEN, CLOSE\n"
    "  --answer NUMBER    the station answers calls to NUMBER (after --answer-delay, default 200 ms)\n"
    "  --ring-after MS    an incoming call MS after the modem was set to answer (ATS0=1)\n"
    "  --password WORD    the password word the station's requests carry (default 0)\n"
    "  --gap MS           pause between the station's requests (default 100)\n"
    "  --request ITEM     the station's script, in order, run once per call from 1.5 s after\n"
    "                     the invitation line:\n"
    "      devdata:DEV | identif:DEV | status:DEV   a request; its reply is awaited (5 s)\n"
    "      off:DEV                                  SET_UPSSHUTDOWN (delay 60, no restart); no reply\n"
    "                                               or an error reply within 1.5 s\n"
    "      bad:flip|random|empty|long                a broken frame; no reply must come (1.5 s)\n"
    "      plus:DEV                                 GET_IDENTIF followed by \"+++\" in one write\n"
    "      drop                                     the station hangs up (carrier off)\n";

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

FILE* g_log = nullptr;
// fmt is a printf format with at most one %s; formats without one ignore the extra argument. Does
// nothing without --log, and flushes so that a test can read events as they happen.
void logf(const char* fmt, const std::string& a = {}) {
    if (!g_log) return;
    std::fprintf(g_log, fmt, a.c_str());
    std::fputc('\n', g_log);
    std::fflush(g_log);
}

// The monotonic clock keeps the deadlines below unaffected when the system time is set.
long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

int g_master = -1;
void out(const void* data, size_t n) { peer_pty::write_all(g_master, data, n); }
void out(const std::string& s) { out(s.data(), s.size()); }
using Bytes = std::vector<uint8_t>;
void out(const Bytes& b) { out(b.data(), b.size()); }

std::string g_carrier_file;
// The state is written to a side file and renamed over the carrier file, so a reader sees the old
// or the new state and not a half-written or empty file. If the side file can't be opened, the
// previous state stays.
void set_carrier(bool on) {
    const std::string tmp = g_carrier_file + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    std::fputs(on ? "1\n" : "0\n", f);
    std::fclose(f);
    rename(tmp.c_str(), g_carrier_file.c_str());
}

// Low byte first, and b must already hold at + 2 bytes: 1600 (0x0640) is stored as 40 06.
void put16(Bytes& b, size_t at, unsigned v) {
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// A request packet: Ident, Dev, 0, 1, Size, Password, RR 0, then the payload.
Bytes request(unsigned ident, unsigned dev, unsigned password, const Bytes& payload = {}) {
    Bytes p(16, 0);
    put16(p, 0, ident);
    put16(p, 2, dev);
    put16(p, 6, 1);
    // The size counts the 16 header bytes as well and is split into two 16-bit words, low word
    // first. A 4-byte payload gives 20, stored as 14 00 00 00.
    const unsigned size = 16 + static_cast<unsigned>(payload.size());
    put16(p, 8, size & 0xFFFF);
    put16(p, 10, size >> 16);
    put16(p, 12, password);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Wraps a packet in a marker, a length and a checksum. The length covers the whole frame: 6 bytes
// in front, the packet and 2 sum bytes. The sum runs over all that precedes it, marker included.
// An empty packet gives 01 00 FE FF 08 00 with the sum 0x0206, sent as 06 02.
Bytes frame(const Bytes& packet) {
    Bytes f{0x01, 0x00, 0xFE, 0xFF, 0, 0};
    put16(f, 4, static_cast<unsigned>(packet.size() + 8));
    f.insert(f.end(), packet.begin(), packet.end());
    unsigned sum = 0;
    for (uint8_t b : f) sum += b;
    f.push_back(static_cast<uint8_t>(sum & 0xFF));
    f.push_back(static_cast<uint8_t>((sum >> 8) & 0xFF));
    return f;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}

// The script's progress through a call. A non-empty item means a request is outstanding and
// wait_until is its deadline; with item empty, due says when the next one may go. expect_reply
// tells whether silence at the deadline is logged as TIMEOUT or as the wanted NOREPLY.
struct Station {
    std::vector<std::string> script;
    unsigned password = 0;
    long long gap_ms = 100;
    size_t next = 0;
    bool invited = false;
    long long due = 0;          // when the next item runs
    long long wait_until = 0;   // a reply (or its absence) is awaited until then
    bool expect_reply = false;
    std::string item;           // the item awaiting its reply
    std::string line;           // text before the invitation's CR
    Bytes rx;                   // bytes received since the invitation
};

}  // namespace

int main(int argc, char** argv) {
    std::string link, log_path;
    std::vector<std::string> answer;
    long long answer_delay = 200, ring_after = -1;
    Station st;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fputs(kUsage, stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--carrier") g_carrier_file = next();
        else if (a == "--link") link = next();
        else if (a == "--log") log_path = next();
        else if (a == "--answer") answer.push_back(next());
        else if (a == "--answer-delay") answer_delay = std::atoll(next().c_str());
        else if (a == "--ring-after") ring_after = std::atoll(next().c_str());
        else if (a == "--password") st.password = static_cast<unsigned>(std::atoi(next().c_str()));
        else if (a == "--gap") st.gap_ms = std::atoll(next().c_str());
        else if (a == "--request") st.script.push_back(next());
        else {
            std::fputs(kUsage, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    if (g_carrier_file.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!log_path.empty() && !(g_log = std::fopen(log_path.c_str(), "a"))) {
        std::perror("modemsim: log");
        return 1;
    }
    std::string slave;
    g_master = peer_pty::open_master("modemsim", link, &slave);
    if (g_master < 0) return 1;
    // Done before the path is printed, so a test that starts on the path does not find a '1' left
    // in the file by an earlier run.
    set_carrier(false);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);

    // online implies carrier, but not the reverse: "+++" leaves data mode while the call stays up,
    // and ATO returns to it. Both are set by connect and cleared by drop.
    bool online = false;     // data mode: bytes go to the station
    bool carrier = false;
    bool auto_answer = false;
    // Times on the now_ms() clock; -1 means nothing is scheduled.
    long long connect_at = -1, ring_at = -1;
    int plus = 0;            // '+' in a row while online
    bool line_open = false;  // the other side has the line open
    std::string cmd;

    // Shared by answered and incoming calls. It rewinds the script and forgets the invitation and
    // any received bytes, so a new call runs the script from its first item after a fresh
    // invitation.
    auto connect = [&](const char* why) {
        logf("%s", why);
        out("\r\nCONNECT 9600\r\n");
        carrier = online = true;
        set_carrier(true);
        logf("CONNECT");
        st.next = 0;
        st.invited = false;
        st.expect_reply = false;
        st.line.clear();
        st.rx.clear();
    };
    auto drop = [&]() {
        carrier = online = false;
        set_carrier(false);
    };

    while (!g_stop) {
        const long long now = now_ms();
        if (connect_at >= 0 && now >= connect_at) {
            // Cleared first so that one dial leads to one connection.
            connect_at = -1;
            connect("ANSWERED");
        }
        // A ring that falls due during a call is held back until the carrier drops. Auto-answer is
        // looked up at the moment of the ring, so an ATS0=0 sent after the timer was armed leaves
        // a RING without a connection.
        if (ring_at >= 0 && now >= ring_at && !carrier) {
            ring_at = -1;
            out("\r\nRING\r\n");
            logf("RING");
            if (auto_answer) connect("INCOMING");
        }
        // The station's script.
        if (online && st.invited) {
            // Still waiting. A request sent at 10000 that expects a reply times out at 15000, and
            // with the default gap the next goes at 15100. An item that wants silence stays in
            // this branch until its deadline and then falls to the next one.
            if (st.expect_reply || (!st.item.empty() && now < st.wait_until)) {
                if (now >= st.wait_until) {
                    logf(st.expect_reply ? "TIMEOUT %s" : "NOREPLY %s", st.item);
                    st.expect_reply = false;
                    st.item.clear();
                    st.due = now + st.gap_ms;
                }
            } else if (!st.item.empty()) {
                // The wait ran out with nothing received, which is the wanted outcome for the
                // "bad" items and the normal one for "off".
                logf("NOREPLY %s", st.item);
                st.item.clear();
                st.due = now + st.gap_ms;
            } else if (st.next < st.script.size() && now >= st.due) {
                const std::string it = st.script[st.next++];
                logf("REQ %s", it);
                const auto colon = it.find(':');
                // Without a colon, find() returns npos and substr() yields the whole item, so
                // "drop" is its own kind with an empty argument.
                const std::string kind = it.substr(0, colon);
                const std::string arg = colon == std::string::npos ? "" : it.substr(colon + 1);
                const unsigned dev = static_cast<unsigned>(std::atoi(arg.c_str()));
                st.item = it;
                // Defaults for an item that awaits a reply; the branches below override them where
                // silence is expected or nothing is sent.
                st.wait_until = now + 5000;
                st.expect_reply = true;
                if (kind == "devdata") out(frame(request(4, dev, st.password)));
                else if (kind == "identif") out(frame(request(1, dev, st.password)));
                else if (kind == "status") out(frame(request(3, dev, st.password)));
                else if (kind == "off") {
                    // The payload is two 16-bit values, low byte first: the delay 60 and 0xFFFF
                    // for no restart.
                    Bytes f = frame(request(14, dev, st.password, {60, 0, 0xFF, 0xFF}));
                    out(f);
                    st.expect_reply = false;  // a UPS-off gets no reply, an error reply is logged
                    st.wait_until = now + 1500;
                } else if (kind == "plus") {
                    Bytes f = frame(request(1, dev, st.password));
                    // The three characters lie outside the frame's length and sum, yet arrive
                    // directly behind it. The reply to the request is still awaited.
                    f.insert(f.end(), {'+', '+', '+'});
                    out(f);
                } else if (kind == "bad") {
                    Bytes f = frame(request(1, 1, st.password));
                    // Byte 9 is the high byte of the device number, so device 1 turns into 257
                    // while the checksum stays as computed, now off by one.
                    if (arg == "flip") f[9] ^= 0x01;
                    else if (arg == "empty") f = frame({});
                    else if (arg == "long") put16(f, 4, 1600);
                    else {
                        // The fixed seed makes the 200 bytes the same on each run with the same C
                        // library, so a failing test can be repeated.
                        srand(7);
                        f.assign(200, 0);
                        for (auto& b : f) b = static_cast<uint8_t>(rand());
                    }
                    out(f);
                    st.expect_reply = false;
                    st.wait_until = now + 1500;
                } else if (kind == "drop") {
                    // No request is outstanding after a hangup. Items behind the drop are not run
                    // in this call, since the script needs online.
                    st.item.clear();
                    st.expect_reply = false;
                    logf("DROP");
                    drop();
                } else {
                    // An unknown kind is logged as REQ and skipped; due is not moved, so the next
                    // item follows without the gap.
                    st.item.clear();
                    st.expect_reply = false;
                }
                // DONE means that the last item was sent, not that it is settled: its REPLY,
                // TIMEOUT or NOREPLY line comes after DONE in the log. A script ending in "drop"
                // logs no DONE.
                if (st.next == st.script.size() && kind != "drop") logf("DONE");
            }
        }

        uint8_t buf[2048];
        bool changed = false;
        const size_t n = peer_pty::read_master(g_master, 10, &line_open, &changed, buf, sizeof buf);
        if (changed) logf(line_open ? "OPEN" : "CLOSE");
        for (size_t k = 0; k < n; ++k) {
            const uint8_t c = buf[k];
            if (online) {
                // Counts '+' in a row, also across reads, without the quiet time a real modem
                // wants around the escape. The first two have already gone to the station as data
                // when the third one switches to command mode.
                plus = c == '+' ? plus + 1 : 0;
                if (plus == 3) {
                    online = false;
                    plus = 0;
                    logf("ESCAPE");
                    out("\r\nOK\r\n");
                    continue;
                }
                // Until the invitation arrives the station reads text lines ended by CR and
                // ignores LF. Lines that do not start with "MESHAR " are discarded; the serial is
                // what follows those 7 characters.
                if (!st.invited) {
                    if (c == '\r') {
                        if (st.line.rfind("MESHAR ", 0) == 0) {
                            logf("MESHAR %s", st.line.substr(7));
                            st.invited = true;
                            // The modem pauses after its invitation and drops what came meanwhile.
                            st.due = now_ms() + 1500;
                        }
                        st.line.clear();
                    } else if (c != '\n') {
                        st.line += static_cast<char>(c);
                    }
                    continue;
                }
                st.rx.push_back(c);
                // A complete reply frame at the front: 01 00 FE FF, its length, its sum.
                while (st.rx.size() >= 6) {
                    if (!(st.rx[0] == 0x01 && st.rx[1] == 0x00 && st.rx[2] == 0xFE && st.rx[3] == 0xFF)) {
                        // Drops one byte at a time until the marker stands at the front, so stray
                        // bytes before a frame do not hide it. The loop also handles several
                        // frames arriving in one read.
                        st.rx.erase(st.rx.begin());
                        continue;
                    }
                    const size_t len = st.rx[4] | (st.rx[5] << 8);
                    // 24 is the 8 framing bytes plus the 16-byte packet header, so past this check
                    // the ident and device bytes exist and the whole frame is in rx. An incomplete
                    // frame stays there until more bytes come.
                    if (len < 24 || st.rx.size() < len) break;
                    unsigned sum = 0;
                    // Leaves out the last two bytes, which hold the sum itself.
                    for (size_t i = 0; i + 2 < len; ++i) sum += st.rx[i];
                    const bool good = (st.rx[len - 2] | (st.rx[len - 1] << 8)) == static_cast<int>(sum & 0xFFFF);
                    const unsigned ident = st.rx[6] | (st.rx[7] << 8), dev = st.rx[8] | (st.rx[9] << 8);
                    char head[48];
                    std::snprintf(head, sizeof head, "%s %u %u ", good ? "REPLY" : "BADSUM", ident, dev);
                    // Logs the packet without its framing: a 24-byte frame gives 16 bytes, or 32
                    // hex digits. A frame with a wrong sum is logged too, as BADSUM.
                    logf("%s", head + hex(st.rx.data() + 6, len - 8));
                    st.rx.erase(st.rx.begin(), st.rx.begin() + static_cast<long>(len));
                    // Any complete frame settles the outstanding item, whatever its ident or sum.
                    // For "off" that ends the wait early; for a "bad" item it is logged as
                    // UNEXPECTED as well. With no item outstanding, the frame is just logged.
                    if (!st.item.empty()) {
                        if (st.item.rfind("bad:", 0) == 0) logf("UNEXPECTED %s", st.item);
                        st.item.clear();
                        st.expect_reply = false;
                        st.due = now_ms() + st.gap_ms;
                    }
                }
                continue;
            }
            // Command mode.
            if (c != '\r' && c != '\n') {
                cmd += static_cast<char>(c);
                // The escape comes without a CR, so it is recognised as soon as the third '+'
                // arrives. Left in cmd, it would become the front of the next command, and
                // "+++ATH0" would get ERROR. Unlike the escape in data mode, this one gets no OK.
                if (cmd == "+++") {
                    logf("ESCAPE");
                    cmd.clear();
                }
                continue;
            }
            if (cmd.empty()) continue;
            const std::string line = cmd;
            cmd.clear();
            logf("CMD %s", line);
            if (line.rfind("ATH", 0) == 0) {
                // ATH is answered OK with or without a call, but HANGUP is logged only if one was
                // up.
                if (carrier) logf("HANGUP");
                drop();
                out("\r\nOK\r\n");
            } else if (line.rfind("ATS0=", 0) == 0) {
                // Any value other than exactly "0" turns auto-answer on.
                auto_answer = line.substr(5) != "0";
                // Repeating the command does not postpone a ring already scheduled. Once that ring
                // has gone out, a further ATS0=1 without a call arms another.
                if (auto_answer && ring_after >= 0 && ring_at < 0 && !carrier) ring_at = now_ms() + ring_after;
                out("\r\nOK\r\n");
            } else if (line.rfind("ATD", 0) == 0) {
                std::string number = line.substr(3);
                // Strips one tone or pulse letter, so ATDT123 and ATD123 both dial "123".
                if (!number.empty() && (number[0] == 'T' || number[0] == 'P')) number.erase(0, 1);
                logf("DIAL %s", number);
                // The number must equal an --answer value character for character. Otherwise
                // nothing is sent back, neither BUSY nor NO CARRIER, and the caller has to time
                // out by itself.
                for (const std::string& a : answer)
                    if (a == number) connect_at = now_ms() + answer_delay;
            } else if (line.rfind("ATO", 0) == 0 && carrier) {
                // Resumes the call where it was: the script position, the invitation and the
                // received bytes are kept, unlike in connect. Without a carrier, ATO falls to the
                // plain OK below.
                online = true;
                out("\r\nCONNECT 9600\r\n");
            } else if (line.rfind("AT", 0) == 0) {
                out("\r\nOK\r\n");
            } else {
                out("\r\nERROR\r\n");
            }
        }
    }
    // Ends any call in the carrier file too, so that a reader does not see a carrier after the
    // simulator has stopped.
    set_carrier(false);
    if (!link.empty()) unlink(link.c_str());
    return 0;
}
