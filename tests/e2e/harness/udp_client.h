// Minimal loopback UDP client for end-to-end tests: sends raw datagrams to a program's
// port and waits, bounded, for an answer. It talks to 127.0.0.1 only.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace e2e {

// When the kernel took a datagram in, on both clocks; a late wake of the receiving
// thread does not move it.
struct Arrival {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
};

class UdpClient {
public:
    // Binds 127.0.0.1:local_port (0 = any free port).
    explicit UdpClient(std::uint16_t local_port = 0);
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::uint16_t local_port() const { return port_; }
    bool send_to(std::uint16_t port, const std::vector<std::uint8_t>& data);
    // One datagram, or nothing after `timeout`; `from_port` gets the sender's port and
    // `arrived` the kernel's arrival stamp.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout,
                                                     std::uint16_t* from_port = nullptr,
                                                     Arrival* arrived = nullptr);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace e2e
