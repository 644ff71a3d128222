// Test helpers for the agent protocol: a private shared block image, loopback peers
// standing in for remote agents and requesters, free port picking and request bytes
// laid out by hand from the packet tables. Loopback only; everything opened is closed.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"

namespace udp_test {

using Bytes = std::vector<std::uint8_t>;

inline void le16(Bytes& b, std::size_t at, unsigned v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void le32(Bytes& b, std::size_t at, unsigned long v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline unsigned rd16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

// Header (16 bytes): Ident, Dev, 0, 1, Size, Password, RR; then the payload.
inline Bytes packet(unsigned ident, unsigned dev, unsigned password, unsigned rr, const Bytes& payload = {},
                    long size = -1) {
    Bytes b(16, 0);
    le16(b, 0, ident);
    le16(b, 2, dev);
    le16(b, 4, 0);
    le16(b, 6, 1);
    le32(b, 8, size >= 0 ? static_cast<unsigned long>(size) : (rr ? payload.size() : 16 + payload.size()));
    le16(b, 12, password);
    le16(b, 14, rr);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
inline Bytes request(unsigned ident, unsigned dev, unsigned password = 0, const Bytes& payload = {}) {
    return packet(ident, dev, password, 0, payload);
}
inline Bytes version_text() { return Bytes{'*', '*', '0', '2', '0', '0'}; }

// A zeroed block published through SM / SM_DEV for the test's life.
struct Block {
    SharedHeader header{};
    DeviceRecord recs[SM_UNITS]{};
    Block() {
        std::memset(static_cast<void*>(&header), 0, sizeof header);
        std::memset(static_cast<void*>(recs), 0, sizeof recs);
        header.time_to_shutdown = 0xFFFF;
        SM = &header;
        for (int i = 0; i < SM_UNITS; ++i) SM_DEV[i] = &recs[i];
    }
    ~Block() {
        SM = nullptr;
        for (auto& d : SM_DEV) d = nullptr;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // A named unit in the record and in the configuration (the UPS requests read the
    // configuration for their routing).
    DeviceRecord& unit(int slot, const char* name, std::uint8_t link_kind, const char* host = "",
                       std::uint16_t remote_dev = 1, std::uint16_t password = 0, std::uint8_t family = 14) {
        DeviceRecord& r = recs[slot];
        bytes::text_put(r.name, sizeof r.name, name);
        bytes::text_put(r.host, sizeof r.host, host);
        r.link_kind = link_kind;
        r.remote_device = remote_dev;
        r.password = password;
        r.family = family;
        UpsRecord& u = INI.Ups[slot];
        bytes::text_put(u.Name, sizeof u.Name, name);
        bytes::text_put(u.IPAddress, sizeof u.IPAddress, host);
        bytes::text_put(u.Type, sizeof u.Type, family == 14 ? "TORVA 10" : "QUELM 10");
        u.Connection = link_kind;
        u.Device = remote_dev;
        u.Password = password;
        return r;
    }
};

inline sockaddr_in loopback(std::uint16_t port, const char* addr = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A UDP socket on a loopback address standing in for another program.
class Peer {
public:
    explicit Peer(std::uint16_t port = 0, const char* addr = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port, addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t l = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

    bool send_to(std::uint16_t port, const Bytes& b, const char* addr = "127.0.0.1") const {
        sockaddr_in a = loopback(port, addr);
        return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(b.size());
    }
    // One datagram within `ms`, with its sender.
    std::optional<Bytes> receive(int ms, sockaddr_in* from = nullptr) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return std::nullopt;
        Bytes b(4096);
        sockaddr_in f{};
        socklen_t l = sizeof f;
        const ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&f), &l);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        if (from) *from = f;
        return b;
    }
    // Every datagram that arrives within `ms` of the previous one.
    std::vector<Bytes> drain(int ms = 50) const {
        std::vector<Bytes> all;
        while (auto b = receive(ms)) all.push_back(*b);
        return all;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

inline bool readable_fd(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

inline bool port_free(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) ::close(s);
    return ok;
}

// A base port P in [first, first + span) with P, P+2, P-2 and P-4 free.
inline std::uint16_t free_base_port(unsigned first, unsigned span) {
    for (unsigned p = first; p < first + span; p += 8)
        if (port_free(static_cast<std::uint16_t>(p)) && port_free(static_cast<std::uint16_t>(p + 2)) &&
            port_free(static_cast<std::uint16_t>(p - 2)) && port_free(static_cast<std::uint16_t>(p - 4)))
            return static_cast<std::uint16_t>(p);
    return 0;
}

}  // namespace udp_test

namespace udp_test {

// Tries base ports from [first, first + span), starting at a place that differs between
// test processes, until `claim(P)` succeeds (it binds what the test needs); 0 when none.
template <typename F>
std::uint16_t claim_port(unsigned first, unsigned span, F&& claim) {
    const unsigned slots = span / 8;
    const unsigned start = static_cast<unsigned>(::getpid()) % (slots ? slots : 1);
    for (unsigned i = 0; i < slots; ++i) {
        const unsigned p = first + 8 * ((start + i) % slots);
        if (claim(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
    }
    return 0;
}

}  // namespace udp_test
