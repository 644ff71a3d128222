// Small descriptor helpers shared by the log, debug-output and message-file writers.
// They never allocate and never retry a failed write except after an interrupting signal.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace fdio {

// Writes all n bytes (a short write goes on where it stopped); false on an error.
inline bool write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace fdio
