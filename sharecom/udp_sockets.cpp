// The UDP sockets (open, bind, the server's buffer, the set-up of both), name and address
// look-up, and the sending of requests and replies.
// Never reads a socket and never touches a unit's record: receiving and storing live elsewhere.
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
#include "sharecom/udp_internal.h"

int active_udp_socket = -1;
int pasive_udp_socket = -1;
char local_ipaddr[LocalIpAddrLen + 1] = "";

namespace udp_internal {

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

}  // namespace udp_internal

using namespace udp_internal;

namespace {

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

int open_one(const char* what, int& sock, unsigned port, bool wanted, UdpOpenFailure* failure) {
    if (sock >= 0 || !wanted) return 0;
    printfc("\n\rOpen TCP/IP %s port [%u] ... ", what, port);
    int error = EINVAL;  // port 0, or Port + 2 beyond the last port
    sock = port != 0 && port <= 0xFFFF ? udp_open(static_cast<std::uint16_t>(port), &error) : -1;
    if (sock < 0) {
        printfc("\n\rCannot to open TCP/IP %s port [%u] ... ", what, port);
        if (failure) *failure = UdpOpenFailure{true, port, error};
        return 1;
    }
    printfc("OK \n\r");
    if (&sock == &pasive_udp_socket) size_server_buffer(sock);
    return 0;
}

bool any_network_unit() {
    for (const UpsRecord& u : INI.Ups)
        if (u.Name[0] != 0 && network_kind(static_cast<std::uint8_t>(u.Connection & 0xFF))) return true;
    return false;
}

}  // namespace

// ---- Sockets -------------------------------------------------------------------------

int udp_open(std::uint16_t port, int* error) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (error) *error = errno;
        std::perror("UDP socket");
        return -1;
    }
    const int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        if (error) *error = errno;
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
        if (error) *error = e;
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

// ---- Set-up --------------------------------------------------------------------------

int open_tcpip_port(UdpOpenReport* report) {
    const bool net_units = any_network_unit();
    if (!net_units) printfc("\n\rDevice(s) have only passive TCP/IP connection !");
    const unsigned base = INI.Network.Port;
    int rc = 0;
    // Each socket on its own: a viewer holding Port+2 costs the polling, not the server.
    if (net_units) rc |= open_one("active", active_udp_socket, base + 2, true, report ? &report->client : nullptr);
    rc |= open_one("passive", pasive_udp_socket, base, INI.Network.Server != 0, report ? &report->server : nullptr);
    if (k_monitor == 0) k_monitor1 = 0;
    return rc ? 1 : 0;
}

bool udp_client_ready() { return !any_network_unit() || active_udp_socket >= 0; }

void close_tcpip_port() {}
