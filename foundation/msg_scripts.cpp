// Local message, broadcast and e-mail through the site scripts of the program
// directory, with ups.msg as the hand-over file. Works in fixed buffers (it runs
// in the status test); never hands the shell an unquoted path, never follows a
// symlink at ups.msg, never runs a script with a message it failed to write.
#include "foundation/msg_scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/console.h"
#include "foundation/fd_io.h"

namespace {

constexpr const char* kMsgFile = "ups.msg";
constexpr std::size_t kPathCap = ProgramDirSize + 32;
// Two quoted paths: every character may become four ('\'' for a quote).
constexpr std::size_t kCmdCap = 2 * (4 * kPathCap + 2) + 2;

// ProgramDir + name + suffix into out; false when it does not fit.
bool dir_path(char* out, std::size_t cap, const char* name, const char* suffix) {
    const std::string_view dir = program_dir();
    int n = std::snprintf(out, cap, "%.*s%s%s", static_cast<int>(dir.size()), dir.data(), name, suffix);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

}  // namespace

namespace {

// The one quoting rule: the text between single quotes, each quote inside as '\''.
template <class Put>
void quote_into(std::string_view s, Put put) {
    put("'", 1);
    for (const char& c : s) {
        if (c == '\'')
            put("'\\''", 4);
        else
            put(&c, 1);
    }
    put("'", 1);
}

}  // namespace

bool shell_quote(char* out, std::size_t cap, std::size_t& len, std::string_view s) {
    std::size_t need = 0;
    quote_into(s, [&](const char*, std::size_t n) { need += n; });
    if (out == nullptr || len >= cap || need > cap - len - 1) return false;
    std::size_t n = len;
    quote_into(s, [&](const char* p, std::size_t k) {
        std::memcpy(out + n, p, k);
        n += k;
    });
    out[n] = 0;
    len = n;
    return true;
}

void shell_quote(std::string& out, std::string_view s) {
    quote_into(s, [&](const char* p, std::size_t k) { out.append(p, k); });
}

unsigned long file_exist(const char* path) {
    if (k_monitor >= 5) printfc("\n\rFile %s exist: ", path ? path : "");
    unsigned long len = 0;
    if (path && *path) {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) len = static_cast<unsigned long>(st.st_size);
            ::close(fd);
        }
    }
    if (k_monitor >= 5) {
        if (len)
            printfc("Yes - Length: %lu By", len);
        else
            printfc("NO !!! ");
    }
    return len;
}

int PrepareMsgFile(const char* text) {
    char path[kPathCap];
    if (!dir_path(path, sizeof path, kMsgFile, "")) return 1;
    // A fresh file renamed over ups.msg: a symlink planted at the name is
    // replaced, not followed, and a script never sees a half-written message.
    fdio::ReplaceFile f(path);
    const char* body = text ? text : "";
    f.write(body, std::strlen(body));
    f.write("\n", 1);
    return f.commit() ? 0 : 1;
}

int start_script(const char* script_name, const char* text) {
    if (text && *text && PrepareMsgFile(text) != 0) {
        printfc("\n\rCannot write %s - script %s not run ", kMsgFile, script_name ? script_name : "");
        return -1;
    }
    if (!script_name) return 0;
    char script[kPathCap], msg[kPathCap];
    if (!dir_path(script, sizeof script, script_name, ".scr") || !dir_path(msg, sizeof msg, kMsgFile, ""))
        return 0;  // no such file can exist
    if (file_exist(script) == 0) return 0;
    char cmd[kCmdCap];
    std::size_t len = 0;
    cmd[0] = 0;
    if (!shell_quote(cmd, sizeof cmd, len, script) || len + 2 > sizeof cmd) return -1;
    cmd[len++] = ' ';
    cmd[len] = 0;
    if (!shell_quote(cmd, sizeof cmd, len, msg)) return -1;
    return run_command(cmd);
}

int Local_message(const char* text) { return start_script("ups_loc", text); }
int Broadcast_message(const char* text) { return start_script("ups_mess", text); }
int Email_message(const char* text) { return start_script("ups_eml", text); }
