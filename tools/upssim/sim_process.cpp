// Process plumbing shared by the simulators: the --unit option and the stop signals.
#include "tools/upssim/sim_process.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace upssim {

// Supplies what a simulator's poll loop waits on: stop signals turned into a readable descriptor,
// a non-blocking listening socket, and command lines cut out of a client's byte stream. The caller
// keeps the stream buffer between calls, so a command split over two reads is joined.
std::string add_unit_option(Line& line, const char* desc) {
    Unit u;
    std::string e = parse_unit_spec(desc, u);
    if (e.empty()) e = line.add_unit(u);
    return e;
}

int stop_signal_fd() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // A signalfd delivers signals that are blocked; left unblocked, SIGTERM would end the process
    // by its default action and the caller's cleanup would not run.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    return signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

int listen_control(const std::string& path, std::string& err) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The >= keeps one byte for the closing zero, which the zeroed address supplies.
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        err = "control path too long: " + path;
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size());
    struct stat st{};
    // lstat looks at the name itself, so a symbolic link is refused even when it points to a
    // socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = path + " exists and is not a socket";
            return -1;
        }
        unlink(path.c_str());  // left by an earlier run
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        err = "cannot bind " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int take_control_lines(int fd, std::string& in, std::vector<std::string>& lines) {
    int open = 1;
    char buf[4096];
    for (;;) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r <= 0) {
            open = 0;
            break;
        }
        in.append(buf, static_cast<std::size_t>(r));
    }
    std::size_t nl;
    while ((nl = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    // Complete lines are out by now, so this measures the unfinished rest alone; many short
    // commands in one burst pass.
    if (in.size() > 4096) {  // no command is that long
        in.clear();
        return -1;
    }
    return open;
}

}  // namespace upssim
