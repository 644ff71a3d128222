// Event log and data logs: stamped lines appended to files in the program
// directory, event-log rotation, data-log trimming and the system-log mirror.
// Never follows a symlink at a log's name, never writes a field past its width.
#include "foundation/clock.h"
#include "foundation/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/fd_io.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"
#include "foundation/unit_conf.h"

std::atomic<std::uint16_t> actual_ctrl_dev{0xFFFF};
std::atomic<std::uint16_t> actual_ctrl_group{0xFFFF};

namespace {

constexpr std::size_t kNameField = 16;
constexpr std::size_t kStampLen = 20 + kNameField;  // "dd.mm.yyyy hh:mm:ss " + name
constexpr std::size_t kPathCap = ProgramDirSize + 64;
constexpr mode_t kLogMode = 0644;

// One lock for every log write, rotation and trim of this process, so two
// threads can never rotate one after the other and lose the fresh log.
std::mutex g_log_mutex;
bool g_syslog_open = false;

// Log path from the program's own directory; false when it would not fit.
bool log_path(char* out, std::size_t cap, const char* file_name) {
    const std::string_view dir = program_dir();
    int n = std::snprintf(out, cap, "%.*s%s", static_cast<int>(dir.size()), dir.data(), file_name);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

// A log is a regular file: a FIFO or a device in its place would block the daemon or take
// its lines nowhere, so it is opened without blocking and refused (the entry is lost, traced).
int open_append(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLogMode);
    if (fd < 0) return -1;
    if (!fdio::is_regular(fd)) {
        ::close(fd);
        if (k_monitor > 0 || k_errorlog) printfc("\n\rLog %s is not a regular file: not written", path);
        errno = EINVAL;
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Rotated name: the path with its last character replaced by '0'.
void rotated_path(char* out, std::size_t cap, const char* path) {
    std::snprintf(out, cap, "%s", path);
    std::size_t n = std::strlen(out);
    if (n > 0) out[n - 1] = '0';
}

// The name field: the name cut to 16 characters, blank-padded to exactly 16.
void name_field(char out[kNameField + 1], std::string_view name) {
    std::size_t k = name.size() < kNameField ? name.size() : kNameField;
    if (k) std::memcpy(out, name.data(), k);
    std::memset(out + k, ' ', kNameField - k);
    out[kNameField] = 0;
}

// The daemon's own copy of the name: a name written into the block can forge no line.
// Empty for a slot outside the table or unused.
UnitConf unit_of(unsigned unit) {
    return unit < static_cast<unsigned>(SM_UNITS) ? unit_conf(static_cast<int>(unit)) : UnitConf{};
}

// "dd.mm.yyyy hh:mm:ss " followed by the name field: always kStampLen characters.
void make_stamp(char out[kStampLen + 1], const char name[kNameField + 1]) {
    std::time_t now = trv_wall_seconds();
    std::tm t{};
    localtime_r(&now, &t);
    char head[32];
    std::snprintf(head, sizeof head, "%02u.%02u.%04u %02u:%02u:%02u ", static_cast<unsigned>(t.tm_mday),
                  static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_year + 1900) % 10000u,
                  static_cast<unsigned>(t.tm_hour), static_cast<unsigned>(t.tm_min),
                  static_cast<unsigned>(t.tm_sec));
    std::snprintf(out, kStampLen + 1, "%.20s%s", head, name);
}

void mirror_to_syslog(const char* name, const char* text, unsigned code) {
    if (!g_syslog_open) {
        openlog("kovmar", LOG_PID, LOG_DAEMON);
        g_syslog_open = true;
    }
    if (code >= 90)
        syslog(LOG_NOTICE, "%s %s", name, text);
    else
        syslog(LOG_ERR, "%s %02u %s", name, code, text);
}

}  // namespace

int AddStrToLog(const char* file_name, const char* text, unsigned long size_limit, unsigned unit_index,
                unsigned code, unsigned group_index) {
    if (!file_name || !*file_name) return 1;
    if (!text) text = "";

    char name[kNameField + 1];
    if (code == 99)
        name_field(name, {});
    else if (unit_index < static_cast<unsigned>(SM_UNITS))
        name_field(name, unit_of(unit_index).name);
    else if (group_index < static_cast<unsigned>(MaxGroups))
        name_field(name, bytes::text_view(INI.Groups[group_index].Name, sizeof INI.Groups[group_index].Name));
    else
        name_field(name, {});

    std::lock_guard<std::mutex> g(g_log_mutex);
    char stamp[kStampLen + 1];
    make_stamp(stamp, name);
    char line[1024];
    int n = code >= 90 ? std::snprintf(line, sizeof line, "%s    %s\n", stamp, text)
                       : std::snprintf(line, sizeof line, "%s %02u %s\n", stamp, code, text);
    std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (len >= sizeof line) {  // an over-long text is cut, the line still ends
        len = sizeof line - 1;
        line[len - 1] = '\n';
    }

    char path[kPathCap];
    if (log_path(path, sizeof path, file_name)) {
        int fd = open_append(path);
        if (fd >= 0) {
            bool written = fdio::write_all(fd, line, len);
            struct stat st {};
            bool sized = ::fstat(fd, &st) == 0;
            ::close(fd);
            if (written && sized && static_cast<unsigned long long>(st.st_size) > size_limit) {
                char rot[kPathCap];
                rotated_path(rot, sizeof rot, path);
                ::rename(path, rot);  // replaces an older rotated log at once
            }
        }
    }
    if (INI.System.EventLog == 1) mirror_to_syslog(name, text, code);
    return 0;
}

int Log_event(const char* text, unsigned code) {
    if (!SM) return 2;
    if (INI.System.EventLog == 0) return 1;
    return AddStrToLog(EVENT_LOG_NAME, text, EVENT_LOG_LIMIT, actual_ctrl_dev.load(), code,
                       actual_ctrl_group.load());
}

int AddDataToLog1(const char* file_name, const char* text, unsigned lines_kept, unsigned lines_allowed,
                  unsigned line_len_plus1, unsigned unit_index) {
    if (!file_name || !*file_name) return 1;
    if (!text) text = "";
    const std::size_t L = line_len_plus1 > 0 ? line_len_plus1 - 1 : 0;
    const unsigned long long K = static_cast<unsigned long long>(lines_kept) * L;
    const unsigned long long A = static_cast<unsigned long long>(lines_allowed) * L;

    char name[kNameField + 1];
    name_field(name, unit_of(unit_index).name);

    std::lock_guard<std::mutex> g(g_log_mutex);
    char path[kPathCap];
    if (!log_path(path, sizeof path, file_name)) return 2;

    // Stamp, blank, text cut to what is left of the line, newline.
    char stamp[kStampLen + 1];
    make_stamp(stamp, name);
    const std::size_t text_room = L > kStampLen + 2 ? L - kStampLen - 2 : 0;
    char line[512];
    std::size_t tl = std::strlen(text);
    if (tl > text_room) tl = text_room;
    if (kStampLen + 2 + tl > sizeof line) tl = sizeof line - kStampLen - 2;
    std::memcpy(line, stamp, kStampLen);
    line[kStampLen] = ' ';
    std::memcpy(line + kStampLen + 1, text, tl);
    line[kStampLen + 1 + tl] = '\n';
    const std::size_t len = kStampLen + 2 + tl;

    int fd = open_append(path);
    if (fd < 0) return 2;
    bool written = fdio::write_all(fd, line, len);
    struct stat st {};
    bool sized = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!written || !sized) return 2;
    const unsigned long long size = static_cast<unsigned long long>(st.st_size);
    if (size <= A) return 0;

    // Trim: the newest lines go to a temporary file that then replaces the log,
    // so an interruption leaves either the old log or the trimmed one.
    char tmp[kPathCap];
    if (std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= static_cast<int>(sizeof tmp)) return 3;
    int out = ::mkostemp(tmp, O_CLOEXEC);
    if (out < 0) return 3;
    ::fchmod(out, kLogMode);
    int in = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        ::close(out);
        ::unlink(tmp);
        return 4;
    }
    const off_t from = static_cast<off_t>(size > K ? size - K : 0);
    bool ok = ::lseek(in, from, SEEK_SET) == from;
    bool dropped = false;  // the first (possibly partial) line is dropped
    char buf[8192];
    while (ok) {
        ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        const char* p = buf;
        std::size_t left = static_cast<std::size_t>(r);
        if (!dropped) {
            const void* nl = std::memchr(p, '\n', left);
            if (!nl) continue;
            std::size_t skip = static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1;
            p += skip;
            left -= skip;
            dropped = true;
        }
        if (!fdio::write_all(out, p, left)) ok = false;
    }
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp);
        return 4;
    }
    if (::rename(tmp, path) != 0) {
        ::unlink(tmp);
        return 3;
    }
    return 0;
}
