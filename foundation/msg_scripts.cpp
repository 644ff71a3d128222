// Local message, broadcast and e-mail through the site scripts of the program
// directory, with ups.msg as the hand-over file.
// Never hands the shell an unquoted path; never follows a symlink at ups.msg.
#include "foundation/msg_scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/console.h"

namespace {

constexpr const char* kMsgFile = "ups.msg";

// Single-quoted for the shell: nothing inside is expanded.
void append_quoted(std::string& out, const std::string& s) {
    out += '\'';
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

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
    std::string path = std::string(ProgramDir) + kMsgFile;
    std::string tmp = path + ".XXXXXX";
    // A fresh file renamed over ups.msg: a symlink planted at the name is
    // replaced, not followed, and a script never sees a half-written message.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return 1;
    ::fchmod(fd, 0644);
    std::string body = text ? text : "";
    body += '\n';
    bool ok = write_all(fd, body.data(), body.size());
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

int start_script(const char* script_name, const char* text) {
    if (text && *text) PrepareMsgFile(text);
    if (!script_name) return 0;
    std::string script = std::string(ProgramDir) + script_name + ".scr";
    if (file_exist(script.c_str()) == 0) return 0;
    std::string cmd;
    append_quoted(cmd, script);
    cmd += ' ';
    append_quoted(cmd, std::string(ProgramDir) + kMsgFile);
    return run_command(cmd.c_str());
}

int Local_message(const char* text) { return start_script("ups_loc", text); }
int Broadcast_message(const char* text) { return start_script("ups_mess", text); }
int Email_message(const char* text) { return start_script("ups_eml", text); }
