// Channel modem ports (see channel_port.h).
#include "trelvane/channel_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

// Opens a modem's serial port and pushes whole buffers through it. The descriptor stays
// non-blocking and is the caller's to close, so the write loop itself handles partial writes and a
// full output queue.
int channel_port_open(const char* path) {
    if (path == nullptr || path[0] == 0) {
        errno = ENOENT;
        return -1;
    }
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        t.c_cflag |= CS8 | CLOCAL | CREAD;
        t.c_iflag |= IGNPAR;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
        (void)::tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

bool channel_port_write(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    int stalls = 0;
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            // Any accepted byte restarts the count, so the limit bounds a standstill, not the
            // whole transfer.
            stalls = 0;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Twenty stalls each wait up to 100 ms, the 21st gives up; part of the data may already be
        // out by then.
        if (++stalls > 20) return false;
        pollfd pf{fd, POLLOUT, 0};
        (void)::poll(&pf, 1, 100);
    }
    return true;
}
