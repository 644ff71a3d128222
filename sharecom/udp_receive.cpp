// The receive step: one datagram at a time off either socket, sorted into requests (served
// on the server socket only) and replies (taken only from the host and port they were asked of).
// Never reads past a datagram's length and never stores a reply itself: net_polling.cpp does.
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

using namespace udp_internal;

namespace {

std::atomic<bool> g_rx_busy[2];     // a receive runs on the server / client socket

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
    PeerTable& pt = peer_table();
    {
        std::lock_guard<std::mutex> g(pt.mx);
        if (!pt.relay.waiting || !from_peer(from, pt.relay.addr, pt.relay.port) || h.Dev != pt.relay.dev) return false;
        if (!refusal && !client_accepts_reply_password(h.Password, pt.relay.password)) {
            if (k_monitor1 > 1) printfc("Bad UDP password - relayed request answer dropped ");
            return true;
        }
        pt.relay.waiting = false;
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
    PeerTable& pt = peer_table();
    bool matched[SM_UNITS] = {};
    int n = 0;
    if (SM) {
        std::lock_guard<std::mutex> g(pt.mx);
        for (int s = 0; s < SM_UNITS; ++s) {
            const UnitConf c = unit_conf(s);
            if (!SM_DEV[s] || !c.named || !network_kind(c.link_kind)) continue;
            if (c.remote_device != h.Dev) continue;
            Peer& p = pt.unit[s];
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
    const int gate = agent_password_gate(h, from.sin_addr.s_addr, from.sin_port, now_ms, reply, sizeof reply, &n);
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

}  // namespace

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
