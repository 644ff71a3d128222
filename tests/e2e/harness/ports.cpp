// Free UDP port picker (see ports.h). Probes by binding and closing at once; locks
// live under $TMPDIR/trv_e2e_ports, one per port, and are released when the lease ends.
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

void PortLease::release() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);  // closing drops the flock
    fds_.clear();
}

PortLease::~PortLease() { release(); }

PortLease& PortLease::operator=(PortLease&& o) noexcept {
    if (this != &o) {
        release();
        port_ = o.port_;
        fds_ = std::move(o.fds_);
        o.port_ = 0;
        o.fds_.clear();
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

static std::string lock_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/trv_e2e_ports";
    ::mkdir(dir.c_str(), 01777);
    return dir;
}

// The lock of one port, taken without waiting: its descriptor, or -1 when another lease
// (of any test process, this one included) holds it.
static int lock_port(const std::string& dir, int port) {
    const std::string lock = dir + "/" + std::to_string(port) + ".lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

PortLease lease_port(int first, int count, int also_free, int below) {
    const std::string dir = lock_dir();
    for (int p = first; p < first + count; ++p) {
        std::vector<int> ports{p};
        for (int k = 1; k <= also_free; ++k) ports.push_back(p + 2 * k);
        for (int k = 1; k <= below; ++k) ports.push_back(p - 2 * k);
        std::vector<int> fds;
        bool ok = true;
        for (int q : ports) {
            const int fd = (q > 0 && q <= 65535) ? lock_port(dir, q) : -1;
            if (fd < 0 || !udp_port_free(q)) ok = false;
            if (fd >= 0) fds.push_back(fd);
            if (!ok) break;
        }
        if (ok && segment_absent(p)) return PortLease(p, std::move(fds));
        for (int fd : fds) ::close(fd);
    }
    return {};
}

}  // namespace e2e
