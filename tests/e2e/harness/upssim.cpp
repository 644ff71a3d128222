// UPS simulator runner (see upssim.h). Talks to the simulator only over its control
// socket in the test's own directory.
#include "tests/e2e/harness/upssim.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/e2e/harness/prog_dir.h"
#include "tests/e2e/harness/wait.h"

namespace e2e {

// Runs a simulator as a child process, learns its terminal path from the first line of its output,
// and exchanges text commands with it over a Unix socket. The socket path is handed to the child
// at start, but the connection is made by the first command and then reused. A command sends one
// line and collects bytes until the last complete line begins with OK or ERR. Stopping closes the
// connection before ending the process.
bool Upssim::start(const std::string& work_dir, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
    std::string dir = work_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    out_path_ = dir + "upssim.out";
    err_path_ = dir + "upssim.err";
    ctl_path_ = dir + "upssim.ctl";
    std::vector<std::string> argv{bin_dir() + "/" + program_};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--control");
    argv.push_back(ctl_path_);
    StartOptions opt;
    opt.cwd = work_dir;
    opt.stdout_path = out_path_;
    opt.stderr_path = err_path_;
    if (!proc_.start(argv, opt)) return false;
    bool got = wait_until(
        [&] {
            std::string out = read_file(out_path_);
            auto nl = out.find('\n');
            // Without a newline the path may be half written, so the wait goes on; it ends early
            // if the process has exited, and the running check below then makes start fail.
            if (nl == std::string::npos) return !proc_.running();
            pty_ = out.substr(0, nl);
            while (!pty_.empty() && (pty_.back() == '\r' || pty_.back() == ' ')) pty_.pop_back();
            return true;
        },
        timeout);
    return got && !pty_.empty() && proc_.running();
}

Upssim::~Upssim() { stop(); }

bool Upssim::connect_control() {
    if (ctl_fd_ >= 0) return true;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a fixed array and must hold the terminating NUL too, so a path as long as the
    // array is refused.
    if (ctl_path_.empty() || ctl_path_.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, ctl_path_.c_str(), ctl_path_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    ctl_fd_ = fd;
    return true;
}

// The last complete line of a reply ("" while none is complete).
static std::string last_line(const std::string& r) {
    // "a\nOK\n" gives "OK", while "a\nOK" gives "" because more of that line may still come.
    if (r.empty() || r.back() != '\n') return {};
    std::string body = r.substr(0, r.size() - 1);
    auto nl = body.rfind('\n');
    return nl == std::string::npos ? body : body.substr(nl + 1);
}

bool Upssim::reply_ok(const std::string& reply) { return last_line(reply).rfind("OK", 0) == 0; }

static bool reply_complete(const std::string& r) {
    const std::string last = last_line(r);
    // A refusal ends the reply as well, so a returned reply is not proof of success; reply_ok
    // tells the two apart.
    return last.rfind("OK", 0) == 0 || last.rfind("ERR", 0) == 0;
}

std::optional<std::string> Upssim::command(const std::string& line, std::chrono::milliseconds timeout) {
    if (!connect_control()) return std::nullopt;
    std::string msg = line + "\n";
    const char* p = msg.data();
    size_t left = msg.size();
    while (left > 0) {
        // send may take only part of the message, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(ctl_fd_, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(ctl_fd_);
            // Resetting the descriptor makes the next command connect again.
            ctl_fd_ = -1;
            return std::nullopt;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    std::string reply;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reply_complete(reply)) {
        // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (ms <= 0) return std::nullopt;
        pollfd pf{ctl_fd_, POLLIN, 0};
        int r = ::poll(&pf, 1, static_cast<int>(ms));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::recv(ctl_fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(ctl_fd_);
            ctl_fd_ = -1;
            return std::nullopt;
        }
        reply.append(buf, static_cast<size_t>(n));
    }
    return reply;
}

std::string Upssim::output() const { return read_file(out_path_); }
std::string Upssim::errors() const { return read_file(err_path_); }

std::optional<int> Upssim::stop(std::chrono::milliseconds grace) {
    if (ctl_fd_ >= 0) {
        ::close(ctl_fd_);
        ctl_fd_ = -1;
    }
    if (!proc_.started()) return std::nullopt;
    // A status already known is returned without another stop, so a later call, such as the
    // destructor's, does no harm.
    if (auto s = proc_.status()) return s;
    return proc_.stop(grace);
}

}  // namespace e2e
