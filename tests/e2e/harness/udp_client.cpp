// Loopback UDP client (see udp_client.h).
#include "tests/e2e/harness/udp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace e2e {

UdpClient::UdpClient(std::uint16_t local_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(local_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Port 0 lets the kernel choose, so the real port is read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

UdpClient::~UdpClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpClient::send_to(std::uint16_t port, const std::vector<std::uint8_t>& data) {
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return n == static_cast<ssize_t>(data.size());
}

// The kernel's receive stamp (wall clock), carried over to the steady clock; now when
// the datagram carries none.
static Arrival arrival_time(msghdr& m) {
    // Both clocks are read together so that an age measured on one can be taken off the other.
    Arrival r{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec at{};
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        const auto wall = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
        const auto age = r.wall - wall;
        if (age.count() < 0) return r;  // wall clock stepped back meanwhile
        // A stamp 3 ms older than the wall reading moves the steady time back by the same 3 ms.
        r.steady -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
        r.wall = wall;
        return r;
    }
    return r;
}

std::optional<std::vector<std::uint8_t>> UdpClient::receive(std::chrono::milliseconds timeout,
                                                            std::uint16_t* from_port,
                                                            Arrival* arrived) {
    if (fd_ < 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is worked out anew on each pass, so interrupted calls do not extend the
        // caller's timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
        // short.
        std::vector<std::uint8_t> buf(65536);
        sockaddr_in a{};
        iovec io{buf.data(), buf.size()};
        // CMSG_FIRSTHDR reads this buffer as a cmsghdr, hence the alignment.
        alignas(cmsghdr) unsigned char ctl[CMSG_SPACE(sizeof(timespec))];
        msghdr m{};
        m.msg_name = &a;
        m.msg_namelen = sizeof a;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        ssize_t n = ::recvmsg(fd_, &m, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (arrived) *arrived = arrival_time(m);
        // An empty datagram gives an empty vector, which differs from the nullopt of a timeout.
        buf.resize(static_cast<std::size_t>(n));
        if (from_port) *from_port = ntohs(a.sin_port);
        return buf;
    }
}

}  // namespace e2e
