// Free UDP port picker for end-to-end tests. The port is also the shared-memory key, so
// a port is only handed out when no segment of that key exists. A lease holds a lock
// file so that parallel tests never get the same port; it never binds the port itself.
#pragma once
#include <string>

namespace e2e {

class PortLease {
public:
    PortLease() = default;
    PortLease(int port, int lock_fd) : port_(port), fd_(lock_fd) {}
    ~PortLease();
    PortLease(PortLease&& o) noexcept : port_(o.port_), fd_(o.fd_) { o.port_ = 0; o.fd_ = -1; }
    PortLease& operator=(PortLease&& o) noexcept;
    PortLease(const PortLease&) = delete;
    PortLease& operator=(const PortLease&) = delete;

    int port() const { return port_; }
    explicit operator bool() const { return port_ != 0; }

private:
    int port_ = 0;
    int fd_ = -1;
};

// True when UDP port `port` can be bound on the loopback and the wildcard address.
bool udp_port_free(int port);

// Picks a port in [first, first + count) such that the port and each of port + 2 ..
// (every second port up to port + 2 * also_free) are free for UDP and no shared-memory
// segment with the port as key exists. Returns an empty lease when none is left.
PortLease lease_port(int first, int count, int also_free = 1);

}  // namespace e2e
