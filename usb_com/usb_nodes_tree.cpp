// Device nodes as a tree of files: plain files, terminals and FIFOs stand for the nodes.
// A status node is read from its start every time; an endpoint whose other end has gone
// (end of file, hang-up, a broken pipe, an I/O error of a terminal) reads as ENODEV.
#include "usb_com/usb_nodes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

bool gone(int e) { return e == EIO || e == EPIPE || e == ENXIO || e == ENODEV || e == ECONNRESET; }

}  // namespace

bool usb_node_path(const char* dir, const char* node, char* out, std::size_t cap) {
    const int n = std::snprintf(out, cap, "%s/%s/%s", usb_node_root, dir, node);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

int usb_node_open(const char* dir, const char* node, int mode) {
    char path[300];
    if (!usb_node_path(dir, node, path, sizeof path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int flags = O_CLOEXEC | O_NOCTTY;
    switch (mode) {
        case USB_NODE_READ: flags |= O_RDONLY; break;
        case USB_NODE_READ_NB: flags |= O_RDONLY | O_NONBLOCK; break;
        case USB_NODE_RW: flags |= O_RDWR; break;
        // A write node whose device has no reader must fail at once, not hang the open.
        default: flags |= O_WRONLY | O_NONBLOCK; break;
    }
    const int fd = ::open(path, flags);
    if (fd < 0 && errno == ENXIO) errno = ENODEV;
    return fd;
}

int usb_node_status(int fd) {
    std::int32_t v = 0;
    const ssize_t r = ::pread(fd, &v, sizeof v, 0);
    if (r != static_cast<ssize_t>(sizeof v)) {
        if (r >= 0) errno = EIO;
        return -1;
    }
    return v;
}

ssize_t usb_node_write(int fd, const void* p, std::size_t n) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // A node whose reader has gone raises SIGPIPE: held back for this thread and taken
    // away again, so that only the error remains.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t w;
    do {
        w = ::write(fd, p, n);
    } while (w < 0 && errno == EINTR);
    const int e = errno;
    if (w < 0 && e == EPIPE) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (w < 0) errno = gone(e) ? ENODEV : e;
    return w;
}

ssize_t usb_node_read(int fd, void* p, std::size_t n, int wait_ms) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd pf{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&pf, 1, wait_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (r < 0) return -1;
    ssize_t got;
    do {
        got = ::read(fd, p, n);
    } while (got < 0 && errno == EINTR);
    if (got == 0 && n > 0) {
        errno = ENODEV;  // the other end has closed: the device is gone
        return -1;
    }
    if (got < 0 && gone(errno)) errno = ENODEV;
    return got;
}

void usb_node_close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
