// Small descriptor helpers shared by the log, debug-output and message-file writers.
// They never allocate and never retry a failed write except after an interrupting signal.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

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

// Largest file a reader of configuration, texts or groups takes.
inline constexpr off_t kReadFileMax = 16L * 1024 * 1024;

// Opens `path` for reading only when it is a regular file of at most kReadFileMax bytes:
// a FIFO or a device (/dev/zero) would block or never end. Opened without blocking and
// close-on-exec; nullptr (errno set) otherwise.
inline std::FILE* open_regular_read(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kReadFileMax) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) ::close(fd);
    return f;
}

// True when the descriptor is a regular file (the event and data logs accept nothing else).
inline bool is_regular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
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
