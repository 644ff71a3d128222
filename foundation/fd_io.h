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

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>

namespace fdio {

// A file replaced whole: written under a fresh temporary name beside it (created
// exclusively, so never an existing file or a planted link), then renamed over the name.
// Dropped, the temporary file removed, unless commit() succeeded; a reader of the name
// sees the old file or the new one, never a half-written one.
class ReplaceFile {
public:
    explicit ReplaceFile(const char* path, mode_t mode = 0644) {
        const std::size_t n = std::strlen(path);
        if (n + 8 > sizeof tmp_) return;
        std::memcpy(path_, path, n + 1);
        std::memcpy(tmp_, path, n);
        std::memcpy(tmp_ + n, ".XXXXXX", 8);
        fd_ = ::mkostemp(tmp_, O_CLOEXEC);
        if (fd_ >= 0 && ::fchmod(fd_, mode) != 0) ok_ = false;
    }
    ~ReplaceFile() {
        if (fd_ >= 0) ::close(fd_);
        if (fd_ != kCommitted && tmp_[0]) ::unlink(tmp_);
    }
    ReplaceFile(const ReplaceFile&) = delete;
    ReplaceFile& operator=(const ReplaceFile&) = delete;

    bool ok() const { return fd_ >= 0 && ok_; }
    bool write(const void* data, std::size_t n) {
        if (!ok() || !write_all(fd_, data, n)) ok_ = false;
        return ok_;
    }
    // Closes and renames over the name (no_replace: only when nothing is there yet).
    bool commit(bool no_replace = false) {
        if (fd_ < 0) return false;
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!ok_ || !closed) return false;
        const int r = no_replace ? ::renameat2(AT_FDCWD, tmp_, AT_FDCWD, path_, RENAME_NOREPLACE)
                                 : ::rename(tmp_, path_);
        if (r != 0) return false;
        fd_ = kCommitted;
        return true;
    }

private:
    static constexpr int kCommitted = -2;
    char path_[4096] = {};
    char tmp_[4096 + 8] = {};
    int fd_ = -1;
    bool ok_ = true;
};

}  // namespace fdio
