// UDP transport of the agent protocol: the two sockets, request sending, the receive
// step that sorts datagrams into requests (served) and replies (stored), the relay's
// reply and the GET_DEVDATA polling of units of link kinds 3..5.
// Never reads past a datagram's length, never serves a request that came in on the
// client socket, never takes a reply nobody asked that host and port for.
#include "sharecom/udp_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "foundation/record_copy.h"
#include "foundation/status_word.h"
#include "foundation/unit_conf.h"
#include "sharecom/agent_packets.h"
#include "sharecom/agent_server.h"
#include "sharecom/serial_mailbox.h"

int active_udp_socket = -1;
int pasive_udp_socket = -1;
char local_ipaddr[LocalIpAddrLen + 1] = "";
std::uint8_t udp_nocomm = 0;

namespace {

constexpr std::uint8_t kCommLost = 200;          // this and above: already lost
constexpr std::uint8_t kCommBadPassword = 251;
constexpr std::uint8_t kCommTimeout = 254;
constexpr std::uint8_t kCommError = 255;
constexpr std::uint8_t kCounterRefused = 255;    // error counter after a password refusal
constexpr std::uint8_t kMissesCounted = 4;       // misses that only count
constexpr int kTextBadPassword = 116;
constexpr const char* kTextTimeout = "! Timeout !";
constexpr const char* kMessageTimeout = "TCPIP timeout !";
constexpr const char* kTextTcpipError = "TCPIP Error";
constexpr std::size_t kHostLen = 20;

bool network_kind(std::uint8_t k) { return k >= 3 && k <= 5; }

// Where the outstanding request of each unit went, resolved when it was sent: a reply
// is taken only from there, and only while the request is outstanding.
struct Peer {
    std::uint32_t addr;   // network order
    std::uint16_t port;   // host order
    bool devdata_out;     // a GET_DEVDATA is outstanding
};
// The relay's SET_RQ waiting for its answer.
struct RelayPeer {
    bool waiting;
    std::uint32_t addr;
    std::uint16_t port;
    std::uint16_t dev;
    std::uint16_t password;
};

std::mutex g_peer_mx;  // guards g_peer and g_relay; held only for the copy of a few words
Peer g_peer[SM_UNITS];
RelayPeer g_relay{};

std::atomic<bool> g_rx_busy[2];     // a receive runs on the server / client socket
std::atomic<bool> g_poll_busy{false};
std::atomic<int> g_last_polled{0};  // tcpip_dev_index
std::atomic<bool> g_more{false};    // a socket may still hold datagrams

// The wake-up of NetworkCommWait: an eventfd, made on first use.
int wake_fd() {
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

// The network thread's own time: never the main loop's stamp, which stands still while the
// main thread runs a long script.
std::uint32_t clock_now() { return static_cast<std::uint32_t>(trv_now()); }

// Signed seconds from `then` to `now` (u32 stamps of the record).
long long elapsed(std::uint32_t now, std::uint32_t then) {
    return static_cast<long long>(now) - static_cast<long long>(then);
}

const char* dotted(const sockaddr_in& a, char* buf, std::size_t cap) {
    return inet_ntoa_custom(a.sin_addr.s_addr, buf, cap);
}

void trace_bytes(const char* what, const std::uint8_t* p, std::size_t n, const char* peer) {
    if (k_monitor1 <= 2) return;
    printfc("%s %zu bytes %s %s: \n", what, n, what[0] == 's' ? "to" : "from", peer);
    const std::size_t shown = (k_monitor1 > 3 || n < 30) ? n : 30;
    for (std::size_t i = 0; i < shown; ++i) printfc("%02X ", p[i]);
    printfc("\n");
}

// A unit's communication status, text and message, mirrored into its DeviceData, and
// (error counter `counter` unless it is above 255) the status word rebuilt from it, in
// one step that no other thread's rebuild sees half done.
void set_link_state(DeviceRecord& r, std::uint8_t status, const char* text, const char* message,
                    unsigned counter = 256) {
    const struct {
        std::uint8_t status;
        const char* text;
        const char* message;
        unsigned counter;
    } st{status, text, message, counter};
    ChangeAndRebuild(
        r,
        [](DeviceRecord& u, const void* ctx) {
            const auto& c = *static_cast<const decltype(st)*>(ctx);
            rec_store_u8(u, offsetof(DeviceRecord, comm_code), c.status);
            bytes::text_put(u.comm_code_text, sizeof u.comm_code_text, c.text);
            bytes::text_put(u.link_message, sizeof u.link_message, c.message);
            u.dd.comm_status = c.status;
            bytes::text_put(u.dd.comm_text, sizeof u.dd.comm_text, c.text);
            bytes::text_put(u.dd.status_msg, sizeof u.dd.status_msg, c.message);
            if (c.counter <= 255) u.error_count = static_cast<std::uint8_t>(c.counter);
            return true;
        },
        &st);
}

// The password-refused state: it stays until a reply with a matching word arrives. The
// texts say why at once: an agent that refuses keeps answering, so no miss would come.
void mark_password_refused(DeviceRecord& r) {
    char t[SysMessLen + 1];
    bytes::text_get(t, sizeof t, lang_text(kTextBadPassword), SysMessLen);
    set_link_state(r, kCommBadPassword, t, t, kCounterRefused);
}

void password_refused(DeviceRecord& r, int slot, const UdpHeader& h) {
    if (k_monitor1 > 1) printfc("Bad UDP password - Ident=%u  Device= %u  Index=%u ", h.Ident, h.Dev, slot);
    mark_password_refused(r);
}

// The smallest reply of each type the client side reads.
std::size_t reply_min_len(std::uint16_t ident) {
    switch (ident) {
        case GET_IDENTIF: return IDENTIF_REPLY_LEN;
        case GET_STATUS: return STATUS_REPLY_LEN;
        case GET_DEVDATA: return DEVDATA_REPLY_LEN;
        case SET_RQ: return RQ_REPLY_LEN;
        case GET_BROWSEDATA: return BROWSE_REPLY_LEN;
        case UDP_ERROR_REPLY: return ERROR_REPLY_LEN;
        default: return UDP_HEADER_SIZE;
    }
}

bool from_peer(const sockaddr_in& from, std::uint32_t addr, std::uint16_t port) {
    return from.sin_addr.s_addr == addr && ntohs(from.sin_port) == port;
}

// A SET_RQ answer (or its refusal) for the waiting relay. True when it was the relay's.
bool relay_reply(const UdpHeader& h, const std::uint8_t* dg, std::size_t len, const sockaddr_in& from,
                 bool refusal) {
    {
        std::lock_guard<std::mutex> g(g_peer_mx);
        if (!g_relay.waiting || !from_peer(from, g_relay.addr, g_relay.port) || h.Dev != g_relay.dev) return false;
        if (!refusal && !client_accepts_reply_password(h.Password, g_relay.password)) {
            if (k_monitor1 > 1) printfc("Bad UDP password - relayed request answer dropped ");
            return true;
        }
        g_relay.waiting = false;
    }
    if (!SM || __atomic_load_n(&SM->net_rq.status, __ATOMIC_ACQUIRE) != MB_SENT) return true;
    if (refusal) {
        if (k_monitor1 > 1 || k_errorlog) printfc("Relayed request refused by the remote agent ");
        std::uint8_t expect = MB_SENT;
        __atomic_compare_exchange_n(&SM->net_rq.status, &expect, std::uint8_t{MB_TIMED_OUT}, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        return true;
    }
    if (k_monitor1 > 1) printfc(" <- RS \n");
    GetDirectTCPIPRS(dg, len);
    return true;
}

void handle_reply(const UdpHeader& h, const std::uint8_t* dg, std::size_t len, const sockaddr_in& from,
                  std::uint32_t now) {
    char peer[20];
    if (k_monitor1 > 1) printfc("UDP  : Receive RESPONSE from [%s] ... OK ", dotted(from, peer, sizeof peer));
    if (len < reply_min_len(h.Ident)) {
        if (k_monitor1 > 1 || k_errorlog)
            printfc("UDP  : reply type %u of %zu bytes dropped (needs %zu) ", h.Ident, len, reply_min_len(h.Ident));
        return;
    }
    std::uint16_t asked = h.Ident;  // the request this reply answers
    if (h.Ident == UDP_ERROR_REPLY) asked = dg[UDP_HEADER_SIZE + error_off::RequestIdent];
    if (asked == SET_RQ) {
        if (!relay_reply(h, dg, len, from, h.Ident == UDP_ERROR_REPLY) && (k_monitor1 > 1 || k_errorlog))
            printfc("UDP  : SET_RQ answer nobody waits for dropped ");
        return;
    }
    if (asked != GET_DEVDATA) {
        // The daemon asks its units for nothing else.
        if (k_monitor1 > 1) printfc("UDP  : reply type %u not asked for dropped ", h.Ident);
        return;
    }
    bool matched[SM_UNITS] = {};
    int n = 0;
    if (SM) {
        std::lock_guard<std::mutex> g(g_peer_mx);
        for (int s = 0; s < SM_UNITS; ++s) {
            const UnitConf c = unit_conf(s);
            if (!SM_DEV[s] || !c.named || !network_kind(c.link_kind)) continue;
            if (c.remote_device != h.Dev) continue;
            Peer& p = g_peer[s];
            if (!p.devdata_out || !from_peer(from, p.addr, p.port)) continue;
            p.devdata_out = false;
            matched[s] = true;
            ++n;
        }
    }
    if (n == 0) {
        if (k_monitor1 > 1) printfc(" device not found in table");
        return;
    }
    for (int s = 0; s < SM_UNITS; ++s) {
        if (!matched[s]) continue;
        DeviceRecord& r = *SM_DEV[s];
        if (h.Ident != UDP_ERROR_REPLY && !client_accepts_reply_password(h.Password, unit_conf(s).password))
            password_refused(r, s, h);
        else
            analyze_data(dg, len, s, now);
    }
}

void serve_request(int sock, const UdpHeader& h, const std::uint8_t* dg, std::size_t len,
                   const sockaddr_in& from) {
    char peer[20];
    if (k_monitor1 > 1) printfc("UDP  : Receive REQUEST from [%s] ... OK ", dotted(from, peer, sizeof peer));
    std::uint8_t reply[AGENT_REPLY_CAP];
    std::size_t n = 0;
    timespec mono{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    const std::int64_t now_ms = static_cast<std::int64_t>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
    const int gate = agent_password_gate(h, from.sin_addr.s_addr, now_ms, reply, sizeof reply, &n);
    if (gate == AGENT_GATE_DROPPED) return;
    if (gate == AGENT_GATE_SERVE) {
        udp_agent_parse(dg, len, reply, sizeof reply, &n, &from, sock);
        if (n > UDP_HEADER_SIZE)
            set_packet_password(reply, n, agent_reply_password(INI.System.PasswordProtection, bytes::le16(reply, 0)));
    }
    if (n > UDP_HEADER_SIZE && sock >= 0) udp_rs_send(sock, from, reply, n);
}

// One receive of the socket of `role`, its busy flag held by the caller.
int receive_one(int sock, int role, std::uint32_t now) {
    std::uint8_t buf[UDP_MAX_DATAGRAM];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n;
    do {
        n = ::recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return UDP_NONE_WAITING;
        if (k_monitor1 > 1 || k_errorlog) printfc(" Function: recvfrom Error: %d ", errno);
        return UDP_RECV_FAILED;
    }
    if (k_monitor1 > 1) printfc("*");
    // An empty datagram is consumed here and dropped; so is one too big for the buffer.
    if (n == 0 || static_cast<std::size_t>(n) > sizeof buf || from.sin_family != AF_INET) {
        if (k_monitor1 > 1 || k_errorlog) printfc("UDP  : datagram of %zd bytes dropped ", n);
        return UDP_OK;
    }
    if (k_monitor1 > 2) {
        char peer[20];
        trace_bytes("received", buf, static_cast<std::size_t>(n), dotted(from, peer, sizeof peer));
    }
    udp_handle_datagram(role, sock, buf, static_cast<std::size_t>(n), from, now);
    return UDP_OK;
}

void record_local_address() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return;
    std::uint32_t a = 0;
    if (mygethostbyname(name, &a) == 0) {
        char buf[20];
        bytes::text_put(local_ipaddr, LocalIpAddrLen, inet_ntoa_custom(a, buf, sizeof buf));
        local_ipaddr[LocalIpAddrLen] = 0;
    }
    if (k_monitor1 > 1) printfc("%s [%s] ... ", name, local_ipaddr);
}

// The server socket holds a full window of requests from 16 peers at once (a viewer or
// an agent client keeps up to 256 outstanding): with the system's default buffer the
// 257th datagram of a burst was dropped and cost its client a 1 s time-out. Beyond the
// system's limit only a privileged daemon gets the size (FORCE); otherwise the most the
// system allows.
void size_server_buffer(int sock) {
    constexpr int kPeers = 16, kBurst = 256, kPerDatagram = 1024;  // a small datagram's cost in the buffer
    const int want = kPeers * kBurst * kPerDatagram;
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
}

int open_one(const char* what, int& sock, std::uint16_t port, bool wanted) {
    if (sock >= 0 || !wanted) return 0;
    printfc("\n\rOpen TCP/IP %s port [%u] ... ", what, port);
    sock = port != 0 ? udp_open(port) : -1;
    if (sock < 0) {
        printfc("\n\rCannot to open TCP/IP %s port [%u] ... ", what, port);
        return 1;
    }
    printfc("OK \n\r");
    if (&sock == &pasive_udp_socket) size_server_buffer(sock);
    return 0;
}

// Where a request to a unit goes: its host text's address and the port of its link
// kind. 0, or 1 (traced) when the text gives no usable address or the kind no port.
int unit_destination(const char* host, std::uint8_t link_kind, std::uint16_t dev, std::uint32_t* addr,
                     std::uint16_t* port) {
    *port = udp_link_port(link_kind);
    if (udp_host_address(host, kHostLen, addr) == 0 && *port != 0) return 0;
    if (k_monitor1 > 1 || k_errorlog) {
        char text[kHostLen + 1];
        bytes::text_get(text, sizeof text, host ? host : "", host ? kHostLen : 0);
        printfc("ERROR  : Bad request IP address [%s] for device [%u] ", text, dev);
    }
    return 1;
}

bool any_network_unit() {
    for (const UpsRecord& u : INI.Ups)
        if (u.Name[0] != 0 && network_kind(static_cast<std::uint8_t>(u.Connection & 0xFF))) return true;
    return false;
}

}  // namespace

// ---- Sockets -------------------------------------------------------------------------

int udp_open(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::perror("UDP socket");
        return -1;
    }
    const int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        std::perror("UDP socket");
        ::close(s);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        if (k_monitor1 > 0) printfc("\n\rBind UDP socket on port %u error %u [%X] !", port, e, e);
        ::close(s);
        return -1;
    }
    record_local_address();
    return s;
}

void udp_close(int sock) {
    if (sock >= 0) ::close(sock);
}

int mygethostbyname(const char* text, std::uint32_t* addr) {
    if (text == nullptr || text[0] == 0) return 1;
    bool name = false;
    for (const char* p = text; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.')) name = true;
    if (!name) return 1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) return 1;
    int rc = 1;
    for (const addrinfo* i = res; i; i = i->ai_next) {
        if (i->ai_family == AF_INET && i->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
            if (addr) *addr = sa->sin_addr.s_addr;
            rc = 0;
            break;
        }
    }
    ::freeaddrinfo(res);
    return rc;
}

int udp_host_address(const char* host, std::size_t host_len, std::uint32_t* addr) {
    if (host == nullptr) return 1;
    char text[kHostLen + 1];
    bytes::text_get(text, sizeof text, host, host_len < kHostLen ? host_len : kHostLen);
    if (text[0] == 0) return 1;
    std::uint32_t a = 0;
    if (mygethostbyname(text, &a) != 0) {
        in_addr ia{};
        if (::inet_aton(text, &ia) == 0) return 1;
        a = ia.s_addr;
    }
    if (a == INADDR_NONE) return 1;
    if (addr) *addr = a;
    return 0;
}

std::uint16_t udp_link_port(std::uint8_t link_kind) {
    const unsigned base = INI.Network.Port;
    unsigned off;
    switch (link_kind) {
        case 3: off = 0; break;
        case 4: off = 2; break;
        case 5: off = 4; break;
        default: return 0;
    }
    return base > off ? static_cast<std::uint16_t>(base - off) : 0;
}

// ---- Sending -------------------------------------------------------------------------

int udp_rq_send_to(int sock, std::uint16_t type, std::uint32_t addr, std::uint16_t port, std::uint16_t dev,
                   const std::uint8_t* payload, std::size_t len, std::uint16_t password) {
    if (sock < 0) return UDP_NO_SOCKET;
    if (port == 0 || addr == INADDR_NONE) return UDP_BAD_ADDRESS;
    const void* body = nullptr;
    std::size_t body_len = 0;
    switch (type) {
        case GET_DEVDATA:
            body = UdpCodeVersion;
            body_len = UDP_VERSION_LEN;
            break;
        case SET_RQ:
            body = payload;
            body_len = len < RQ_REQUEST_SIZE ? len : RQ_REQUEST_SIZE;
            break;
        case SET_UPSSHUTDOWN:
        case SET_UPSCOMMAND:
            body = payload;
            body_len = len < UPS_OFF_PAYLOAD_SIZE ? len : UPS_OFF_PAYLOAD_SIZE;
            break;
        case GET_IDENTIF:
        case GET_STATUS:
        case GET_BROWSEDATA:
            // The viewer sends the version text with these too.
            if (payload && len == UDP_VERSION_LEN) {
                body = payload;
                body_len = len;
            }
            break;
        default: break;
    }
    if (body == nullptr) body_len = 0;
    std::uint8_t pkt[UDP_MAX_PACKET];
    const std::size_t n = build_request(pkt, sizeof pkt, type, dev, password, body, body_len);
    if (n == 0) return UDP_BAD_ADDRESS;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    char peer[20];
    if (k_monitor1 > 1) printfc("UDP  : Send REQUEST packet type %u to [%s] ... OK ", type, dotted(to, peer, sizeof peer));
    if (k_monitor1 > 2) trace_bytes("sent", pkt, n, dotted(to, peer, sizeof peer));
    if (::sendto(sock, pkt, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 &&
        k_monitor1 > 3)
        printfc(" Function: sendto Error: %d ", errno);
    return UDP_OK;
}

int udp_rq_send(int sock, std::uint16_t type, const char* host, std::uint16_t dev, const std::uint8_t* payload,
                std::size_t len, std::uint8_t link_kind, std::uint16_t password) {
    if (sock < 0) return UDP_NO_SOCKET;
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    if (unit_destination(host, link_kind, dev, &addr, &port) != 0) return UDP_BAD_ADDRESS;
    return udp_rq_send_to(sock, type, addr, port, dev, payload, len, password);
}

int udp_rs_send(int sock, const sockaddr_in& to, const std::uint8_t* reply, std::size_t len) {
    if (sock < 0) return UDP_NO_SOCKET;
    if (reply == nullptr || len <= UDP_HEADER_SIZE) {
        if (k_monitor1 > 1) printfc("NO DATA - SEND RESPONSE ABORTED ! ");
        return UDP_NO_PAYLOAD;
    }
    char peer[20];
    if (k_monitor1 > 1) printfc("UDP  : Send RESPONSE packet to [%s] ... OK ", dotted(to, peer, sizeof peer));
    if (k_monitor1 > 2) trace_bytes("sent", reply, len, dotted(to, peer, sizeof peer));
    (void)::sendto(sock, reply, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return UDP_OK;
}

// ---- Receiving -----------------------------------------------------------------------

void udp_handle_datagram(int role, int sock, const std::uint8_t* dg, std::size_t len, const sockaddr_in& from,
                         std::uint32_t now) {
    UdpHeader h;
    if (dg == nullptr || decode_udp_header(dg, len, h) != 0) {
        if (k_monitor1 > 1 || k_errorlog) printfc("UDP  : datagram of %zu bytes dropped ", len);
        return;
    }
    if (role == UDP_ROLE_SERVER) {
        if (h.RR != 0) {
            if (k_monitor1 > 1) printfc("UDP  : reply on the server socket dropped ");
            return;
        }
        serve_request(sock, h, dg, len, from);
        return;
    }
    if (h.RR == 0) {
        // Requests are served on the server socket only.
        if (k_monitor1 > 1) printfc("UDP  : request on the client socket not served ");
        return;
    }
    handle_reply(h, dg, len, from, now);
}

int udp_receive_at(int sock, std::uint32_t now) {
    if (sock < 0) return UDP_NO_SOCKET;
    const int role = sock == pasive_udp_socket ? UDP_ROLE_SERVER : UDP_ROLE_CLIENT;
    bool expect = false;
    if (!g_rx_busy[role].compare_exchange_strong(expect, true)) return UDP_BUSY;
    const int r = receive_one(sock, role, now);
    g_rx_busy[role].store(false);
    return r;
}

int udp_receive(int sock) { return udp_receive_at(sock, clock_now()); }

// ---- Storing replies -----------------------------------------------------------------

void analyze_data(const std::uint8_t* packet, std::size_t len, int slot, std::uint32_t now) {
    if (packet == nullptr || slot < 0 || slot >= SM_UNITS || !SM_DEV[slot]) return;
    DeviceRecord& r = *SM_DEV[slot];
    UdpHeader h;
    if (decode_udp_header(packet, len, h) != 0) return;
    switch (h.Ident) {
        case GET_DEVDATA: {
            DeviceData dd;
            if (decode_devdata(packet, len, dd) != 0) return;
            if (k_monitor1 > 1) {
                printfc("Receive RS UDP GET_DEVDATA packet for device %u [%s] - index in SM_DEV: %d ... ", h.Dev,
                        unit_conf(slot).name, slot);
            }
            struct Stored {
                const DeviceData* dd;
                std::uint32_t now;
                char when[32];
            } st{&dd, now, {}};
            trv_ctime_text(static_cast<std::time_t>(now), st.when, sizeof st.when);
            // The data are replaced and the status word rebuilt in one step, so that the
            // request engine's rebuilds never see half of the new data.
            ChangeAndRebuild(
                r,
                [](DeviceRecord& u, const void* ctx) {
                    const Stored& s = *static_cast<const Stored*>(ctx);
                    const DeviceData& d = *s.dd;
                    u.dd = d;
                    rec_store_u8(u, offsetof(DeviceRecord, comm_code), d.comm_status);
                    bytes::text_put(u.comm_code_text, sizeof u.comm_code_text,
                                    bytes::text_view(d.comm_text, sizeof d.comm_text));
                    bytes::text_put(u.link_message, sizeof u.link_message,
                                    bytes::text_view(d.status_msg, sizeof d.status_msg));
                    u.last_answer_time = s.now;
                    if (d.comm_status == 0) {
                        rec_store_u8(u, offsetof(DeviceRecord, data_valid), 1);
                        u.error_count = 0;
                        bytes::text_put(u.last_answer_text, sizeof u.last_answer_text, s.when);
                        u.decoder_flags = d.flag_byte;
                        return true;
                    }
                    return d.comm_status > kCommLost;
                },
                &st);
            break;
        }
        case GET_IDENTIF: {
            if (k_monitor1 > 1) printfc("Receive RS UDP GET_IDENTIF packet ... ");
            if (len < IDENTIF_REPLY_LEN) return;
            // The identification area holds the reply's record as it came.
            RecordWrite w(r);
            std::memcpy(r.ident_area, packet + UDP_HEADER_SIZE, IDENTIF_RECORD_SIZE);
            break;
        }
        case UDP_ERROR_REPLY: {
            ErrorPayload e{};
            if (decode_error_payload(packet, len, e) != 0) return;
            if (k_monitor1 > 1) printfc("RS UDP ERROR [%u] : %s", e.Code, udp_error_text(e.Code));
            RecordWrite w(r);
            r.last_answer_time = now;
            if (e.Code == UDP_ERR_WRONG_PASSWORD) {
                mark_password_refused(r);
                break;
            }
            // Marked 255 unless it is lost already; the status word is rebuilt either way.
            ChangeAndRebuild(
                r,
                [](DeviceRecord& u, const void*) {
                    if (rec_load_u8(u, offsetof(DeviceRecord, comm_code)) < kCommLost) {
                        rec_store_u8(u, offsetof(DeviceRecord, comm_code), kCommError);
                        bytes::text_put(u.comm_code_text, sizeof u.comm_code_text, kTextTcpipError);
                        bytes::text_put(u.link_message, sizeof u.link_message, sys_mess[11]);
                    }
                    return true;
                },
                nullptr);
            break;
        }
        case GET_STATUS:
            if (k_monitor1 > 1) printfc("Receive RS UDP GET_STATUS packet ... ");
            break;
        case SET_RQ:
            if (k_monitor1 > 1) printfc("Receive RS UDP SET_RQ packet ... ");
            break;
        case SET_UPSSHUTDOWN:
            if (k_monitor1 > 1) printfc("Receive RS UDP SET_UPSSHUTDOWN packet ... ");
            break;
        case SET_UPSCOMMAND:
            if (k_monitor1 > 1) printfc("Receive RS UDP SET_UPSCOMMAND packet ... ");
            break;
        default:
            if (k_monitor1 > 1) printfc("\n\rReceive UNKNOW response [Ident=%u] : ", h.Ident);
            break;
    }
}

void GetDirectTCPIPRS(const std::uint8_t* packet, std::size_t len) {
    RqAnswer a;
    if (!SM || packet == nullptr || decode_rq_answer(packet, len, a) != 0) return;
    NetRequestBlock& nb = SM->net_rq;
    std::memcpy(nb.answer, a.Answer, sizeof nb.answer);
    nb.answer_len = a.AnswerLength;  // capped at 270 by the decoder
    // The status ends the relay's wait: written last.
    __atomic_store_n(&nb.status, a.Status, __ATOMIC_RELEASE);
}

// ---- Polling -------------------------------------------------------------------------

int TimerProcessing1(std::uint32_t now) {
    bool expect = false;
    if (!g_poll_busy.compare_exchange_strong(expect, true)) return 1;
    struct Release {
        ~Release() { g_poll_busy.store(false); }
    } release;
    if (active_udp_socket < 0) return 2;
    if (!SM) return 0;
    const long long cr = INI.Network.CheckRate;
    const int last = g_last_polled.load();
    for (int i = 1; i <= SM_UNITS; ++i) {
        const int s = (last + i) % SM_UNITS;
        DeviceRecord* rp = SM_DEV[s];
        const UnitConf c = unit_conf(s);
        if (!rp || !c.named || !network_kind(c.link_kind)) continue;
        DeviceRecord& r = *rp;
        RecordWrite w(r);

        // A clock set back restarts the unit's timing from now.
        if (elapsed(now, r.last_answer_time) < 0) r.last_answer_time = now;
        if (elapsed(now, r.last_request_time) < 0) r.last_request_time = now;

        if (r.last_request_time != 0 && elapsed(now, r.last_answer_time) >= cr + 5) {
            r.last_answer_time = now;
            if (r.error_count < kMissesCounted) {
                ++r.error_count;
            } else if (rec_load_u8(r, offsetof(DeviceRecord, comm_code)) == kCommBadPassword && r.error_count == kCounterRefused) {
                mark_password_refused(r);
            } else {
                if (k_monitor1 > 0) {
                    printfc("TIMEOUT Dev:%02i %15s %02u %02u CS:%u", s, c.host, c.remote_device, c.family,
                            static_cast<unsigned>(rec_load_u8(r, offsetof(DeviceRecord, comm_code))));
                }
                set_link_state(r, kCommTimeout, kTextTimeout, kMessageTimeout);
            }
        }

        if (elapsed(now, r.last_request_time) >= cr) {
            if (k_monitor1 > 1) {
                printfc("RQ Dev:%02i %20s %15s %02u %02u CS:%u", s, c.name, c.host, c.remote_device, c.family,
                        static_cast<unsigned>(rec_load_u8(r, offsetof(DeviceRecord, comm_code))));
            }
            // Resolved once per poll; the reply is then matched against this address.
            std::uint32_t addr = 0;
            std::uint16_t port = 0;
            const bool ok = unit_destination(c.host, c.link_kind, c.remote_device, &addr, &port) == 0;
            {
                std::lock_guard<std::mutex> g(g_peer_mx);
                g_peer[s] = Peer{addr, port, ok};
            }
            if (ok)
                udp_rq_send_to(active_udp_socket, GET_DEVDATA, addr, port, c.remote_device, nullptr, 0, c.password);
            r.last_request_time = now;
            g_last_polled.store(s);
            return 1;
        }
    }
    return 0;
}

int NetworkComm(std::uint32_t now) {
    int more = 0;
    for (const int sock : {pasive_udp_socket, active_udp_socket}) {
        if (sock < 0) continue;
        for (int i = 0; i < UDP_PER_STEP; ++i) {
            if (udp_receive_at(sock, now) != UDP_OK) break;
            if (i == UDP_PER_STEP - 1) more = 1;
        }
    }
    if (active_udp_socket >= 0 && !udp_nocomm) TimerProcessing1(now);
    return more;
}

int NetworkCommWait(unsigned ms) {
    pollfd fds[3];
    int n = 0;
    const int wfd = wake_fd();
    if (wfd >= 0) fds[n++] = pollfd{wfd, POLLIN, 0};
    if (pasive_udp_socket >= 0) fds[n++] = pollfd{pasive_udp_socket, POLLIN, 0};
    if (active_udp_socket >= 0) fds[n++] = pollfd{active_udp_socket, POLLIN, 0};
    // Polls go out on whole seconds of this thread's own clock: waking just after the next
    // second starts keeps them about a CheckRate apart, whatever the traffic in between.
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const unsigned to_second = static_cast<unsigned>(1000 - wall.tv_nsec / 1000000L) + 2u;
    const int timeout = g_more.load() ? 0 : static_cast<int>(std::min(ms, to_second));
    int r;
    do {
        r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    } while (r < 0 && errno == EINTR);
    if (wfd >= 0 && r > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t v;
        while (::read(wfd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
        }
        return 1;
    }
    g_more.store(NetworkComm(clock_now()) != 0);
    return 0;
}

void NetworkWake() {
    const int wfd = wake_fd();
    if (wfd < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wfd, &one, sizeof one);
}

// ---- Set-up --------------------------------------------------------------------------

int open_tcpip_port() {
    const bool net_units = any_network_unit();
    if (!net_units) printfc("\n\rDevice(s) have only passive TCP/IP connection !");
    const unsigned base = INI.Network.Port;
    int rc = 0;
    // Each socket on its own: a viewer holding Port+2 costs the polling, not the server.
    if (net_units) {
        const std::uint16_t cport = base + 2 <= 0xFFFF ? static_cast<std::uint16_t>(base + 2) : 0;
        rc |= open_one("active", active_udp_socket, cport, true);
    }
    rc |= open_one("passive", pasive_udp_socket, static_cast<std::uint16_t>(base), INI.Network.Server != 0);
    if (k_monitor == 0) k_monitor1 = 0;
    return rc ? 1 : 0;
}

bool udp_client_ready() { return !any_network_unit() || active_udp_socket >= 0; }

void close_tcpip_port() {}

// ---- Relay and UPS requests ----------------------------------------------------------

int udp_send_unit_request(std::uint16_t type, const char* host, std::uint16_t device, const std::uint8_t* payload,
                          std::size_t len, std::uint8_t link_kind, std::uint16_t password) {
    if (active_udp_socket < 0) return UDP_NO_SOCKET;
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    if (unit_destination(host, link_kind, device, &addr, &port) != 0) return UDP_BAD_ADDRESS;
    if (type == SET_RQ) {
        std::lock_guard<std::mutex> g(g_peer_mx);
        g_relay = RelayPeer{true, addr, port, device, password};
    }
    return udp_rq_send_to(active_udp_socket, type, addr, port, device, payload, len, password);
}

void udp_relay_receive_step() {
    if (active_udp_socket < 0) return;
    const std::uint32_t now = clock_now();
    for (int i = 0; i < UDP_PER_STEP; ++i)
        if (udp_receive_at(active_udp_socket, now) != UDP_OK) break;
}

// ---- Tests ---------------------------------------------------------------------------

void udp_reset() {
    udp_close(active_udp_socket);
    udp_close(pasive_udp_socket);
    active_udp_socket = -1;
    pasive_udp_socket = -1;
    {
        std::lock_guard<std::mutex> g(g_peer_mx);
        for (Peer& p : g_peer) p = Peer{};
        g_relay = RelayPeer{};
    }
    g_last_polled.store(0);
    g_more.store(false);
    udp_nocomm = 0;
    const int wfd = wake_fd();
    std::uint64_t v;
    while (wfd >= 0 && ::read(wfd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}

