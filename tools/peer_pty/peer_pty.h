// The pseudo-terminal of a simulated modem peer (gsmsim, modemsim): the master opened
// close-on-exec, the slave raw from the start (nothing echoed before the other side sets
// the line), an optional symlink to the slave, and the master written in full. Shared by
// the test peers only; it knows nothing of the project.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace peer_pty {

// The master descriptor (-1 on failure, reported on stderr as `who`) and the slave path.
inline int open_master(const char* who, const std::string& link, std::string* slave) {
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        std::fprintf(stderr, "%s: pty: %s\n", who, std::strerror(errno));
        if (m >= 0) close(m);
        return -1;
    }
    *slave = ptsname(m);
    const int s = open(slave->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (s >= 0 && tcgetattr(s, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(s, TCSANOW, &t);
    }
    if (s >= 0) close(s);
    if (!link.empty()) {
        unlink(link.c_str());
        if (symlink(slave->c_str(), link.c_str()) != 0) std::fprintf(stderr, "%s: link: %s\n", who, std::strerror(errno));
    }
    return m;
}

// Writes all n bytes to the master.
inline void write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Waits up to `ms` for the master and reads what came: the byte count (0 none). *open
// follows whether the other side has the line open, *changed tells that it just changed.
inline size_t read_master(int fd, int ms, bool* open, bool* changed, void* buf, size_t cap) {
    *changed = false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) < 0) return 0;
    const bool hup = (p.revents & POLLHUP) != 0;
    if (hup == *open) {
        *open = !hup;
        *changed = true;
    }
    if (hup) {
        // Nobody has the line open: nothing to read until someone does.
        timespec ts{0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        return 0;
    }
    if (!(p.revents & POLLIN)) return 0;
    const ssize_t n = read(fd, buf, cap);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace peer_pty
