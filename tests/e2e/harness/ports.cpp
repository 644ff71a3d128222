// Free UDP port picker (see ports.h). Probes by binding and closing at once; locks
// live under $TMPDIR/trv_e2e_ports and are released when the lease ends.
#include "tests/e2e/harness/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace e2e {

PortLease::~PortLease() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

PortLease& PortLease::operator=(PortLease&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        port_ = o.port_;
        fd_ = o.fd_;
        o.port_ = 0;
        o.fd_ = -1;
    }
    return *this;
}

static bool bind_ok(int port, in_addr_t addr) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = addr;
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

bool udp_port_free(int port) {
    if (port <= 0 || port > 65535) return false;
    return bind_ok(port, htonl(INADDR_LOOPBACK)) && bind_ok(port, htonl(INADDR_ANY));
}

static bool segment_absent(int key) {
    return ::shmget(static_cast<key_t>(key), 0, 0) < 0 && errno == ENOENT;
}

PortLease lease_port(int first, int count, int also_free) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/trv_e2e_ports";
    ::mkdir(dir.c_str(), 01777);
    for (int p = first; p < first + count; ++p) {
        std::string lock = dir + "/" + std::to_string(p) + ".lock";
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        bool ok = segment_absent(p);
        for (int k = 0; ok && k <= also_free; ++k) ok = udp_port_free(p + 2 * k);
        if (ok) return PortLease(p, fd);
        ::close(fd);
    }
    return {};
}

}  // namespace e2e
