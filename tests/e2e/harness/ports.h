// Free UDP port picker for end-to-end tests. The port is also the shared-memory key, so
// a port is only handed out when no segment of that key exists. A lease holds a lock
// file for every port it checked (the port, the ones above it that a daemon binds too,
// and any asked for below it), so that parallel tests never get a port another lease
// needs; it never binds a port itself.
#pragma once
#include <string>
#include <vector>

namespace e2e {

class PortLease {
public:
    PortLease() = default;
    PortLease(int port, int lock_fd) : port_(port), fds_{lock_fd} {}
    PortLease(int port, std::vector<int> lock_fds) : port_(port), fds_(std::move(lock_fds)) {}
    ~PortLease();
    PortLease(PortLease&& o) noexcept : port_(o.port_), fds_(std::move(o.fds_)) {
        o.port_ = 0;
        o.fds_.clear();
    }
    PortLease& operator=(PortLease&& o) noexcept;
    PortLease(const PortLease&) = delete;
    PortLease& operator=(const PortLease&) = delete;

    int port() const { return port_; }
    explicit operator bool() const { return port_ != 0; }

private:
    void release();
    int port_ = 0;
    std::vector<int> fds_;
};

// True when UDP port `port` can be bound on the loopback and the wildcard address.
bool udp_port_free(int port);

// Picks a port in [first, first + count) such that the port, each of port + 2 .. port +
// 2 * also_free (a daemon's client socket is port + 2) and each of port - 2 .. port - 2 *
// below (where tests put the fake agents of units polled at Port-2 / Port-4) are free
// for UDP, and no shared-memory segment with the port as key exists. Every one of those
// ports stays locked while the lease lives. Returns an empty lease when none is left.
PortLease lease_port(int first, int count, int also_free = 1, int below = 0);

}  // namespace e2e
