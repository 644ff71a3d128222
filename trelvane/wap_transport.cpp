// The WAP server's sockets and datagram handling. No sessions, no segmentation, no
// retransmission: each Invoke is answered on its own. Never reads a field past the
// received length; never answers a datagram it could not read whole.
#include "trelvane/wap_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "sharecom/agent_packets.h"
#include "trelvane/channel_timers.h"

// Serves WAP requests over eight UDP sockets, one bounded step at a time. WAP_Timer opens the
// sockets when needed, drains them through receive_one, keeps the newest datagrams and hands those
// to answer, which picks the WTP or the connectionless parser by socket index. The parsers touch
// no socket: they read through a Cursor and fill a WapOutput, which send_all then sends from the
// socket the request came in on. The socket table, the open flag and the session counter are plain
// variables without a lock, so steps, opening and closing must not overlap between threads.
std::uint32_t serversessionid = 0;

namespace {

// The index is the offset from the base port, and -1 marks a closed slot. WAP_Close relies on that
// mark to skip slots that were never opened.
int incoming_socket[WAP_SOCKETS] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::uint16_t incoming_socket_port[WAP_SOCKETS] = {};
// Set only once all eight sockets are bound. While it is false, WAP_Timer tries to open them
// before it polls.
bool WAP_Init = false;

// WTP PDU types (4 bits, 6..3 of the first octet).
constexpr int kInvoke = 1, kResult = 2, kAck = 3, kAbort = 4, kSegInvoke = 5, kSegResult = 6, kNak = 7;
// WSP PDU types.
constexpr std::uint8_t kWspConnect = 0x01, kWspConnectReply = 0x02, kWspGet = 0x40;

// A reader over the received bytes: every step checks the length first, and once a read
// failed the cursor stays failed.
struct Cursor {
    const std::uint8_t* p;
    std::size_t n;
    // Must never exceed n, or the subtraction in left() would wrap to a huge count. A caller that
    // starts further in has to check the length first.
    std::size_t at = 0;
    bool ok = true;

    // Reporting 0 after a failure makes later u8 calls fail too and ends loops that run while
    // bytes are left.
    std::size_t left() const { return ok ? n - at : 0; }
    bool u8(std::uint8_t& v) {
        if (left() < 1) return ok = false;
        v = p[at++];
        return true;
    }
    // Compares k with what is left instead of adding it to the position, so a huge k cannot wrap
    // past the check.
    bool skip(std::size_t k) {
        if (left() < k) return ok = false;
        at += k;
        return true;
    }
    // On failure v keeps the caller's value, so a caller that ignores the result sees its own
    // initial value.
    bool uintvar(std::uint32_t& v) {
        const std::size_t k = ok ? get_uintvar(p + at, n - at, &v) : 0;
        if (k == 0) return ok = false;
        at += k;
        return true;
    }
    // Valid for left() octets only and checks nothing itself, so callers compare their length with
    // left() first.
    const std::uint8_t* here() const { return p + at; }
};

void dump_datagram(const std::uint8_t* b, std::size_t n) {
    if (k_monitor < 6) return;
    char line[4 * 64 + 8];
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = b[i];
        // '#' is escaped as well, so a '#' in the trace always starts an escape: the octets 41 00
        // 23 print as A#00#23.
        if (c >= 32 && c <= 126 && c != '#') {
            line[o++] = static_cast<char>(c);
        } else {
            o += static_cast<std::size_t>(std::snprintf(line + o, sizeof line - o, "#%02x", c));
        }
        // The buffer holds 264 characters and is flushed above 256. An escape started at 256 still
        // fits with its NUL, ending at 260.
        if (o > sizeof line - 8) {
            line[o] = 0;
            printfc("%s", line);
            o = 0;
        }
    }
    line[o] = 0;
    printfc("%s\n\r", line);
}

// The Connect's capabilities, traced (bounded by their own length).
void dump_capabilities(const std::uint8_t* b, std::size_t n) {
    if (k_monitor <= 3) return;
    Cursor c{b, n};
    while (c.left() > 0) {
        std::uint32_t len = 0;
        if (!c.uintvar(len) || len == 0 || len > c.left()) return;
        // The item gets a cursor of its own, so a malformed value cannot read into the next item,
        // and the outer cursor moves by the stated length however much of the value is used.
        Cursor item{c.here(), len};
        c.skip(len);
        std::uint8_t id = 0;
        item.u8(id);
        std::uint32_t value = 0;
        switch (id & 0x7F) {
            case 0:
                item.uintvar(value);
                printfc("Capab. Max Client-SDU size=%u (len=%u)\n", value, len);
                break;
            case 1:
                item.uintvar(value);
                printfc("Capab. Max Server-SDU size=%u (len=%u)\n", value, len);
                break;
            case 2: {
                std::uint8_t o = 0;
                item.u8(o);
                printfc("Protocol options=0x%02x (len=%u)\n", o, len);
                break;
            }
            case 3: printfc("Method MOR\n"); break;
            case 4: printfc("Push MOR\n"); break;
            case 5: printfc("Extended Methods\n"); break;
            case 6: printfc("Header CP\n"); break;
            case 7: printfc("Aliases\n"); break;
            default: printfc("Unknown capability %d\n", id & 0x7F); break;
        }
    }
}

void add(WapOutput& out, const std::uint8_t* head, std::size_t hn, const std::uint8_t* pdu, std::size_t pn) {
    // A third datagram, or one that is too long, is left out without a trace and the count stays
    // as it was. A full WAP_REPLY_MAX reply behind a 3-octet header just fits.
    if (out.count >= 2 || hn + pn > WAP_SEND_MAX) return;
    WapOutput::Datagram& d = out.out[out.count++];
    std::memcpy(d.bytes, head, hn);
    // An Ack passes a null pdu with length 0, and memcpy must not be given a null pointer even for
    // 0 octets.
    if (pn) std::memcpy(d.bytes + hn, pdu, pn);
    d.len = hn + pn;
}

void send_response(WapOutput& out, const std::uint8_t* pdu, std::size_t n, std::uint16_t tid) {
    // 0x16 is type 2 (Result) in bits 6..3 with the gtr and ttr bits set, marking a complete
    // message. The TID's top bit is set for the answering direction: request TID 0x1234 goes out
    // as 16 92 34.
    const std::uint8_t head[3] = {0x16, static_cast<std::uint8_t>((tid >> 8) | 0x80), static_cast<std::uint8_t>(tid)};
    add(out, head, sizeof head, pdu, n);
}
void send_ack(WapOutput& out, std::uint16_t tid) {
    const std::uint8_t head[3] = {0x1C, static_cast<std::uint8_t>((tid >> 8) | 0x80), static_cast<std::uint8_t>(tid)};
    printfc("\n\rWAP Sending response: ACK");
    add(out, head, sizeof head, nullptr, 0);
}
void send_cl_response(WapOutput& out, const std::uint8_t* pdu, std::size_t n, std::uint8_t tid) {
    // The connectionless form has a single TID octet in front of the PDU, returned exactly as it
    // was received.
    add(out, &tid, 1, pdu, n);
}

// Callers that stop inside a variable part pass the cursor position plus one as want, which is the
// least length that would have got further, not the full length.
void short_packet(std::size_t got, std::size_t want) {
    printfc("\n\rWAP Short packet! (%u bytes instead of %u)", static_cast<unsigned>(got), static_cast<unsigned>(want));
}

// A WSP Get at the cursor (after its type octet): the URI into uri (at most 255 kept),
// the headers checked item by item. False when the datagram ends inside it.
bool read_get(Cursor& c, char (&uri)[WAP_URI_MAX + 1], std::size_t& uri_len) {
    std::uint32_t n = 0;
    // The stated length is held against the received octets before the copy, so the memcpy below
    // stays inside the datagram.
    if (!c.uintvar(n) || n > c.left()) return false;
    uri_len = n < WAP_URI_MAX ? n : WAP_URI_MAX;
    std::memcpy(uri, c.here(), uri_len);
    uri[uri_len] = 0;
    // Skips the full stated length, not the shortened one, so that the headers are found at the
    // right place after a URI that was cut.
    c.skip(n);
    printfc("\n\rWAP GET %s HTTP/1.1", wap_trace_text(std::string_view(uri, uri_len)).c_str());
    // The headers are only measured, and none of their values is used. One item that runs past the
    // end still rejects the whole Get. A nonzero length is at least 1 and at most what is left, so
    // the loop always advances.
    while (c.left() > 0) {
        const std::size_t k = compact_get_variant(c.here(), c.left());
        if (k == 0) return false;
        c.skip(k);
    }
    return true;
}

// A Get at the cursor (after its type octet) answered: *pdu points at its Reply PDU in the
// thread's reply area. -1 when the datagram ends inside the Get (traced), 0 for an empty
// URI (no answer), else the PDU's length.
long answer_get(Cursor& c, std::size_t len, const std::uint8_t** pdu) {
    char uri[WAP_URI_MAX + 1];
    std::size_t uri_len = 0;
    if (!read_get(c, uri, uri_len)) {
        short_packet(len, c.at + 1);
        return -1;
    }
    if (uri_len == 0) return 0;
    // Outlives the call, so *pdu stays usable until this thread's next Get overwrites it. Both
    // callers copy it into their WapOutput before that.
    static thread_local std::uint8_t reply[WAP_REPLY_MAX];
    *pdu = reply;
    return static_cast<long>(process_get(uri, uri_len, reply, sizeof reply));
}

}  // namespace

std::uint16_t wap_base_port(std::uint16_t configured) {
    const unsigned p = configured == 0 ? WAP_DEFAULT_PORT : configured;
    // The sum is made in unsigned, where it cannot wrap at 16 bits. The highest usable base is
    // 65528, whose last port is 65535; 65529 gives 0.
    return p + (WAP_SOCKETS - 1) > 0xFFFF ? 0 : static_cast<std::uint16_t>(p);
}

// Seven bits per octet, highest group first, with the top bit set on all but the last: 8A 78 gives
// 1400 and returns 2. The value is written only on success, and a null pointer asks for the length
// alone.
std::size_t get_uintvar(const std::uint8_t* bytes, std::size_t n, std::uint32_t* value) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n && i < 5; ++i) {
        // Four octets have filled 28 bits, and the next shift pushes out anything above bit 24. 8F
        // FF FF FF 7F still passes as 0xFFFFFFFF, while 90 80 80 80 00 is refused.
        if (i == 4 && (v >> 25) != 0) return 0;  // would not fit 32 bits
        v = (v << 7) | (bytes[i] & 0x7Fu);
        if ((bytes[i] & 0x80) == 0) {
            if (value) *value = v;
            return i + 1;
        }
    }
    // Reached when the octets run out or the fifth still announces another.
    return 0;
}

std::size_t compact_get_variant(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return 0;
    const std::uint8_t b = bytes[0];
    if (b & 0x80) return 1;  // short integer
    if (b >= 32) {           // text up to its NUL
        const void* z = std::memchr(bytes, 0, n);
        return z ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - bytes) + 1 : 0;
    }
    std::uint32_t len = b;
    std::size_t head = 1;
    // 31 announces a uintvar length, smaller values are the length themselves. 03 starts an item
    // of 4 octets; 1F 81 00 means 128 octets after a 3-octet head, 131 in all.
    if (b == 31) {
        const std::size_t k = get_uintvar(bytes + 1, n - 1, &len);
        if (k == 0) return 0;
        head += k;
    }
    // head is at most n here, so the subtraction cannot wrap, whereas head + len could on a narrow
    // size type.
    if (len > n - head) return 0;
    return head + len;
}

std::size_t process_connect(std::uint32_t session, std::uint8_t* buf, std::size_t cap) {
    std::uint8_t var[5];
    std::size_t k = 0;
    // Collects 7-bit groups, lowest first. The loop runs at least once so that session 0 still
    // gets an octet, and five groups hold all 32 bits.
    do {
        var[k++] = static_cast<std::uint8_t>(session & 0x7F);
        session >>= 7;
    } while (session != 0 && k < sizeof var);
    if (cap < k + 3) return 0;
    std::size_t o = 0;
    buf[o++] = kWspConnectReply;
    // Writes the groups in reverse, with the continuation bit on all but the last. Session 300 is
    // stored as 2C 02 and sent as 82 2C, so the whole reply is 02 82 2C 00 00.
    for (std::size_t i = k; i-- > 0;) buf[o++] = static_cast<std::uint8_t>(var[i] | (i ? 0x80 : 0));
    buf[o++] = 0x00;  // capabilities length
    buf[o++] = 0x00;  // headers length
    return o;
}

void process_wtpwsp_datagram(const std::uint8_t* data, std::size_t len, WapOutput& out) {
    if (k_monitor > 2) dump_datagram(data, len);
    if (len == 0) {
        printfc("\n\rWAP Message too short!\n\r");
        return;
    }
    if (data[0] == 0) {
        printfc("\n\rWAP Segmented PDU -> not implemented\n\r");
        return;
    }
    const bool con = (data[0] & 0x80) != 0;
    const int type = (data[0] >> 3) & 0x0F;
    // Stays 1 for an unknown type, which therefore passes the length check and is turned away by
    // the type check after it.
    std::size_t fixed = 1;
    switch (type) {
        case kInvoke: fixed = 4; if (k_monitor > 3) printfc("\n\rWap - Invoke"); break;
        case kResult: fixed = 3; if (k_monitor > 3) printfc("\n\rWap - Result"); break;
        case kAck: fixed = 3; if (k_monitor > 3) printfc("\n\rWap - ACK"); break;
        case kAbort: fixed = 4; if (k_monitor > 3) printfc("\n\rWap - Abort"); break;
        case kSegInvoke: fixed = 4; if (k_monitor > 3) printfc("\n\rWap - Segmented Invoke"); break;
        case kSegResult: fixed = 4; if (k_monitor > 3) printfc("\n\rWap - Segmented Result"); break;
        case kNak:
            // The fourth octet counts the packet numbers that follow, so a count of 2 needs 6
            // octets. With fewer than 4 received the count is not read, and the minimum of 4
            // rejects the datagram.
            fixed = 4 + (len >= 4 ? data[3] : 0);
            if (k_monitor > 3) printfc("\n\rWap - NAK");
            break;
        default: printfc("\n\rWap - Unknown PDU type %d\n", type); break;
    }
    // The fixed header is checked before any of its fields is read.
    if (len < fixed) {
        short_packet(len, fixed);
        return;
    }
    // Must come before the TID is read: for these types only one octet is known to be there.
    if (type == 0 || type > kNak) return;
    const std::uint16_t tid = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
    const bool up = type == kInvoke && (data[3] & 0x10) != 0;
    if (k_monitor > 3) {
        // Result and Ack have a 3-octet header, so a fourth octet may not exist and 0 is traced
        // instead.
        const std::uint8_t o3 = fixed >= 4 ? data[3] : 0;
        printfc("\n\rWAP con=%d ; tid=%u gtr=%d ; ttr=%d ; rid=%d ; version=%d; tidnew=%d; up=%d; tcl=%d ;\n"
                "tvetok=%d ; abortcause=%d; aborttype=%d; psn=%d",
                con, tid, (data[0] >> 2) & 1, (data[0] >> 1) & 1, data[0] & 1, type == kInvoke ? o3 >> 6 : 0,
                type == kInvoke ? (o3 >> 5) & 1 : 0, up, type == kInvoke ? o3 & 3 : 0,
                type == kAck ? (data[0] >> 2) & 1 : 0, type == kAbort ? o3 : 0, type == kAbort ? data[0] & 7 : 0,
                (type == kSegInvoke || type == kSegResult) ? o3 : 0);
    }
    if (type == kNak) {
        if (data[3] == 0) {
            printfc("\n\r WAP Please retransmit all");
        } else {
            printfc("\n\rWAP - Please retransmit packet(s) #");
            // The fixed length already included this count, so every index lies inside the
            // datagram.
            for (std::size_t i = 0; i < data[3]; ++i) printfc("%d ", data[4 + i]);
            printfc("\n\r");
        }
        return;
    }
    if (type == kAck || type == kAbort) {
        if (k_monitor > 3)
            printfc(type == kAck ? "\n\rWAP Received an ACK from client... ignoring it (for now...)"
                                 : "\n\rWAP Received an ABORT from client... ignoring it (for now...)");
        return;
    }

    Cursor c{data, len, fixed};
    if (con) {
        if (k_monitor > 3) printfc("Variable part:\n");
        bool more = true;
        while (more) {
            std::uint8_t t = 0;
            if (k_monitor > 3) printfc("Beginning at offset %u: ", static_cast<unsigned>(c.at));
            if (!c.u8(t)) break;
            // The top bit of each item's first octet says whether another item follows. Bit 2
            // chooses the form: clear, the low two bits are the length (0x0B has 3 octets of
            // data); set, the next octet holds it.
            more = (t & 0x80) != 0;
            std::uint8_t n = t & 0x03;
            if (t & 0x04) {
                if (!c.u8(n)) break;
                if (k_monitor > 3) printfc("long TPI %d: ", (t >> 3) & 0x0F);
            } else if (k_monitor > 3) {
                printfc("short TPI %d: ", (t >> 3) & 0x0F);
            }
            if (c.left() < n) {
                // Failing the cursor by hand makes this case end in the same short-packet exit as
                // a read that failed.
                c.ok = false;
                break;
            }
            if (k_monitor > 3) dump_datagram(c.here(), n);
            c.skip(n);
        }
        if (!c.ok) {
            short_packet(len, c.at + 1);
            return;
        }
    }
    // Results and segmented PDUs go no further than the trace, and an Invoke without user data
    // gets no answer.
    if (type != kInvoke || c.left() == 0) return;

    std::uint8_t wsp = 0;
    c.u8(wsp);
    if (wsp == kWspConnect) {
        printfc("\n\rWAP CONNECT request");
        std::uint8_t version = 0;
        if (!c.u8(version)) {
            short_packet(len, c.at + 1);
            return;
        }
        if (version < 0x40) {
            std::uint32_t caps = 0, heads = 0;
            // The second length is held against what the first leaves over. Adding them could wrap
            // in 32 bits: 0xFFFFFFFF and 1 would sum to 0 and pass.
            if (!c.uintvar(caps) || !c.uintvar(heads) || caps > c.left() || heads > c.left() - caps) {
                short_packet(len, c.at + 1);
                return;
            }
            // For the trace only; the ConnectReply is the same whatever the client offered.
            dump_capabilities(c.here(), caps);
        } else {
            printfc("\n\rWAP Protocol version not supported");
        }
        ++serversessionid;
        // Eight octets is the longest reply: the type, up to five for the session and two zero
        // lengths.
        std::uint8_t pdu[8];
        const std::size_t n = process_connect(serversessionid, pdu, sizeof pdu);
        send_response(out, pdu, n, tid);
    } else if (wsp == kWspGet) {
        const std::uint8_t* pdu = nullptr;
        const long n = answer_get(c, len, &pdu);
        if (n < 0) return;
        if (n > 0) {
            // The Ack is added first because send_all keeps the order. It is sent only when a
            // Result follows, so an empty URI gets neither.
            if (up) send_ack(out, tid);
            send_response(out, pdu, static_cast<std::size_t>(n), tid);
        }
    } else {
        printfc("\n\rWAP Unknown request");
    }
    if (k_monitor > 2) printfc("---\n");
}

void process_wsp_datagram(const std::uint8_t* data, std::size_t len, WapOutput& out) {
    if (k_monitor > 2) dump_datagram(data, len);
    if (len == 0) {
        printfc("\n\rWAP Message too short!");
        return;
    }
    Cursor c{data, len};
    std::uint8_t tid = 0, wsp = 0;
    c.u8(tid);
    if (k_monitor > 3) {
        printfc("\n\rWap - Invoke TID: %u ", tid);
        printfc("\n\rWAP con=%d ; gtr=%d ; ttr=%d ; rid=%d", tid >> 7, (tid >> 2) & 1, (tid >> 1) & 1, tid & 1);
    }
    // The TID alone is one octet, and a request needs at least the type octet after it.
    if (!c.u8(wsp)) {
        short_packet(len, 2);
        return;
    }
    // Only traced: the connectionless service opens no session, so neither a reply nor a session
    // number is given out.
    if (wsp == kWspConnect) {
        printfc("\n\rWAP CONNECT request");
    } else if (wsp == kWspGet) {
        const std::uint8_t* pdu = nullptr;
        const long n = answer_get(c, len, &pdu);
        if (n < 0) return;
        if (n > 0) send_cl_response(out, pdu, static_cast<std::size_t>(n), tid);
    } else {
        printfc("\n\rWAP Unknown request type %d", wsp);
    }
    if (k_monitor > 2) printfc("---\n");
}

// ---- Sockets ------------------------------------------------------------------------------

namespace {

int create_input_sockets(std::uint16_t base) {
    printfc("\n\r WAP port bound:");
    for (int i = 0; i < WAP_SOCKETS; ++i) {
        // Cannot wrap, because wap_base_port refuses a base whose last port would pass 65535.
        const std::uint16_t p = static_cast<std::uint16_t>(base + i);
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int result = 0;
        if (s < 0) {
            printfc("\n\rWAP incoming socket() error");
            result = WAP_SOCKET_FAILED;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(p);
            // Arrival stamps order the datagrams of different ports (newest answered).
            const int on = 1;
            (void)::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                // This socket is not in the table yet, so WAP_Close would miss it and it has to be
                // closed here.
                printfc("\n\r WAP error in binding port (%d)", p);
                ::close(s);
                result = WAP_BIND_FAILED;
            }
        }
        if (result != 0) {
            // All or nothing: the sockets bound in earlier rounds are closed again, so a later
            // attempt starts from an empty table.
            WAP_Close();
            return result;
        }
        incoming_socket[i] = s;
        incoming_socket_port[i] = p;
        printfc(" %d", p);
    }
    return 0;
}

void send_all(int sock, const sockaddr_in& to, const WapOutput& out) {
    char from[24];
    inet_ntoa_custom(to.sin_addr.s_addr, from, sizeof from);
    for (int i = 0; i < out.count; ++i) {
        const WapOutput::Datagram& d = out.out[i];
        if (k_monitor > 2) {
            printfc("\n\rWAP response send to %s port:%u len:%u \n\r", from, ntohs(to.sin_port),
                    static_cast<unsigned>(d.len));
            dump_datagram(d.bytes, d.len);
        }
        // Sent from the receiving socket, so the client sees the answer come from the port it
        // wrote to. A failed send is traced and not repeated, and the next datagram is still
        // tried.
        const ssize_t w = ::sendto(sock, d.bytes, d.len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (w < 0 || static_cast<std::size_t>(w) != d.len) printfc("\n\rWAP sendto returned error %x", errno);
    }
}

}  // namespace

int WAP_Open() {
    const std::uint16_t base = wap_base_port(INI.WapCfg.Port);
    if (base == 0) {
        printfc("\n\r WAP error in binding port (%u)", static_cast<unsigned>(INI.WapCfg.Port));
        return WAP_BIND_FAILED;
    }
    // Either failure, creating a socket or binding it, is reported to the caller as
    // WAP_BIND_FAILED.
    if (create_input_sockets(base) != 0) return WAP_BIND_FAILED;
    WAP_Init = true;
    return 0;
}

// May be called at any time, also twice or with only some sockets open, because closed slots are
// skipped and every slot is reset.
void WAP_Close() {
    for (int i = 0; i < WAP_SOCKETS; ++i) {
        if (incoming_socket[i] >= 0) ::close(incoming_socket[i]);
        incoming_socket[i] = -1;
        incoming_socket_port[i] = 0;
    }
    WAP_Init = false;
}

std::uint16_t wap_socket_port(int i) { return (i >= 0 && i < WAP_SOCKETS) ? incoming_socket_port[i] : 0; }

namespace {

// One received datagram with where it came from and when the kernel took it in.
struct Received {
    std::uint8_t bytes[WAP_DATAGRAM_MAX];
    std::size_t len = 0;
    int socket = -1;  // index 0..7
    sockaddr_in from{};
    std::int64_t stamp_ns = 0;
};

// Reads one datagram of socket i into r: 1 read, 0 none waiting, -1 a datagram that is not
// kept (empty, or longer than the area: never read in part as if it were whole).
int receive_one(int i, Received& r) {
    iovec iov{r.bytes, sizeof r.bytes};
    // The kernel writes cmsghdr records into this area, so it needs their alignment, which a plain
    // char array does not promise.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_name = &r.from;
    m.msg_namelen = sizeof r.from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // MSG_TRUNC in the call makes the return value the datagram's real length even when it exceeds
    // the area, which is how an oversized one is recognised below.
    const ssize_t n = ::recvmsg(incoming_socket[i], &m, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        // An empty queue or a signal is normal and stays silent. Other errors are traced, but also
        // return 0, which ends the reading of this socket for the step.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) printfc("\n\rWAP receive aborted");
        return 0;
    }
    // An empty UDP datagram reads as 0 octets and has been taken off the queue, so -1 lets the
    // caller go on to the next one.
    if (n < 1) {
        printfc("\n\rWAP receive aborted");
        return -1;
    }
    if (static_cast<std::size_t>(n) > sizeof r.bytes || (m.msg_flags & MSG_TRUNC)) {
        short_packet(sizeof r.bytes, static_cast<std::size_t>(n));
        return -1;
    }
    r.len = static_cast<std::size_t>(n);
    r.socket = i;
    // The kernel's arrival stamp orders datagrams of different sockets; without one, the
    // time of reading (later reads of one socket are always newer datagrams).
    timespec ts{};
    bool stamped = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof ts)) {
            // Copied instead of read through a cast pointer, since the control data need not be
            // aligned for a timespec.
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            stamped = true;
        }
    }
    if (!stamped) ::clock_gettime(CLOCK_REALTIME, &ts);
    // One integer makes stamps directly comparable: 5 s and 7 ns become 5000000007.
    r.stamp_ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return 1;
}

void answer(const Received& r) {
    // Kept per thread to hold the reply buffers off the stack. It still carries the last answer,
    // so the count must be reset before a parser adds to it.
    static thread_local WapOutput out;
    const int i = r.socket;
    if (k_monitor > 2) {
        char addr[24];
        inet_ntoa_custom(r.from.sin_addr.s_addr, addr, sizeof addr);
        printfc("\n\rWAP Datagram arrived to port %d from %s:%d [%8X], len=%d ", incoming_socket_port[i], addr,
                ntohs(r.from.sin_port), ntohl(r.from.sin_addr.s_addr), static_cast<int>(r.len));
    }
    out.count = 0;
    if (i == 1) {
        if (k_monitor > 2) printfc(" WTPWSP ");
        process_wtpwsp_datagram(r.bytes, r.len, out);
    } else {
        if (k_monitor > 2) printfc(" WSP ");
        process_wsp_datagram(r.bytes, r.len, out);
    }
    send_all(incoming_socket[i], r.from, out);
}

}  // namespace

int WAP_Timer() {
    if (!WAP_Init && WAP_Open() != 0) return WAP_OPEN_FAILED;
    pollfd p[WAP_SOCKETS];
    for (int i = 0; i < WAP_SOCKETS; ++i) p[i] = pollfd{incoming_socket[i], POLLIN, 0};
    // A zero time-out only looks and never waits; the pace comes from the caller.
    const int r = ::poll(p, WAP_SOCKETS, 0);
    if (r < 0) {
        // A signal counts as a quiet step, since any other nonzero result would make the WAP
        // worker end.
        if (errno == EINTR) return 0;
        printfc("\n\rWAP select error");
        return WAP_POLL_FAILED;
    }
    if (r == 0) return 0;
    // Every waiting datagram is taken off the sockets, so that a flood leaves no backlog
    // behind it; of what came, the newest are answered, at most the step's share, and the
    // rest dropped. Reads are bounded per step (the sockets' own queues hold fewer), so a
    // flood that goes on cannot hold the worker in one step.
    static thread_local Received kept[WAP_ANSWERS_PER_STEP + 1];
    // kept[0..n_kept) is sorted newest first and kept[n_kept] is the spare place. The count never
    // passes WAP_ANSWERS_PER_STEP, so the one extra element is enough.
    int n_kept = 0;
    unsigned long dropped = 0;
    for (int i = 0; i < WAP_SOCKETS; ++i) {
        if ((p[i].revents & POLLIN) == 0) continue;
        for (unsigned k = 0; k < WAP_DRAIN_PER_STEP; ++k) {
            // Read into the spare place after the kept ones, then keep the newest.
            Received& slot = kept[n_kept];
            const int got = receive_one(i, slot);
            if (got == 0) break;
            if (got < 0) {
                ++dropped;
                continue;
            }
            // Walks up past older stamps only, so of two equal stamps the one read first stays
            // ahead. With one place and stamp 100 kept, 200 moves to index 0 and pushes 100 out; a
            // following 150 stays at index 1 and is dropped.
            int at = n_kept;
            while (at > 0 && kept[at - 1].stamp_ns < slot.stamp_ns) --at;
            if (at < WAP_ANSWERS_PER_STEP) {
                // Newest first: move it up to its place (the last kept falls out when full).
                Received tmp = slot;
                // The shift overwrites the spare place, which is where the new datagram was read,
                // so it has to work from the copy in tmp.
                for (int j = n_kept; j > at; --j) kept[j] = kept[j - 1];
                kept[at] = tmp;
                if (n_kept < WAP_ANSWERS_PER_STEP) ++n_kept;
                else ++dropped;
            } else {
                ++dropped;
            }
        }
    }
    if (dropped && k_monitor > 2) printfc("\n\rWAP %lu older datagrams dropped", dropped);
    // Answering waits until all sockets are drained, since a later socket may still hold a newer
    // datagram.
    for (int j = 0; j < n_kept; ++j) answer(kept[j]);
    return 0;
}
