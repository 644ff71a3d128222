// tmux driver: every tmux call is a short-lived client of the test's own server.
#include "tests/e2e/harness/tmux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/e2e/harness/wait.h"

namespace e2e {

namespace {
std::atomic<int> g_seq{0};
// One tmux call takes milliseconds; this is for a client stuck on its server.
constexpr std::chrono::seconds kClientLimit{20};

// tmux's path, looked up once on PATH (the child of fork must not search itself).
const std::string& tmux_path() {
    static const std::string path = [] {
        const char* env = std::getenv("PATH");
        std::string dirs = env ? env : "/usr/bin:/bin";
        std::size_t at = 0;
        while (at <= dirs.size()) {
            std::size_t end = dirs.find(':', at);
            if (end == std::string::npos) end = dirs.size();
            std::string cand = dirs.substr(at, end - at) + "/tmux";
            if (access(cand.c_str(), X_OK) == 0) return cand;
            at = end + 1;
        }
        return std::string("/usr/bin/tmux");
    }();
    return path;
}
}

Tmux::Tmux() {
    socket_ = "trv-" + std::to_string(getpid()) + "-" + std::to_string(g_seq++);
}

Tmux::~Tmux() {
    if (!started_) return;
    const int prog = pane_pid();
    const std::string cmd = prog > 0 ? read_file("/proc/" + std::to_string(prog) + "/cmdline") : "";
    auto same = [&] { return !cmd.empty() && read_file("/proc/" + std::to_string(prog) + "/cmdline") == cmd; };
    run({"kill-server"});
    // tmux 3.3 leaves the socket file of a killed server behind.
    struct stat st {};
    if (!socket_path_.empty() && ::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(socket_path_.c_str());
    // The hangup must end the program too; one that outlives its terminal would keep
    // its block and its port for ever, so it is reported and ended here (only while
    // the pid is still that program).
    if (prog > 0 && !wait_until([&] { return !same(); }, std::chrono::seconds(5)) && same()) {
        std::fprintf(stderr, "tmux: pid %d outlived its terminal; killed\n", prog);
        kill(prog, SIGKILL);
    }
}

int Tmux::run(const std::vector<std::string>& args, std::string* out) {
    // Everything the child needs is made before fork: the tests have threads (fake agents),
    // and a child of a threaded process may only call async-signal-safe functions.
    std::vector<std::string> a = {"tmux", "-L", socket_, "-f", "/dev/null"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    const char* exe = tmux_path().c_str();
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        if (nul >= 0) close(nul);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        if (nul >= 0) close(nul);
        return -1;
    }
    if (pid == 0) {
        dup2(p[1], 1);
        if (nul >= 0) {
            dup2(nul, 0);
            dup2(nul, 2);
        }
        execv(exe, av.data());
        _exit(127);
    }
    if (nul >= 0) close(nul);
    close(p[1]);
    // Bounded: a client that never ends (a server that does not answer) is killed and
    // counts as a failed call, so a test fails at its own check instead of hanging.
    // The output ends at EOF or when the client has exited, whichever comes first.
    const auto deadline = std::chrono::steady_clock::now() + kClientLimit;
    std::string got;
    char buf[4096];
    int st = 0;
    bool reaped = false;
    for (;;) {
        pollfd pf{p[0], POLLIN, 0};
        int r = poll(&pf, 1, 50);
        if (r > 0) {
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) break;
        }
        if (waitpid(pid, &st, WNOHANG) == pid) {
            reaped = true;
            int fl = fcntl(p[0], F_GETFL);
            fcntl(p[0], F_SETFL, fl | O_NONBLOCK);
            ssize_t n;
            while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            close(p[0]);
            return -1;
        }
    }
    close(p[0]);
    if (!reaped) waitpid(pid, &st, 0);
    if (out) *out = got;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool Tmux::start(const std::string& command, const std::string& cwd, int width, int height) {
    // The pane keeps running after the program so that its exit status and the
    // terminal's state can be read.
    std::string wrapped = "(" + command + "); echo EXIT=$?; stty -a | tr '\\n' ' '; echo; exec sleep 600";
    int r = run({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), "-c", cwd,
                 "sh", "-c", wrapped});
    started_ = r == 0;
    if (started_) {
        run({"set-option", "-g", "status", "off"});
        std::string path;
        if (run({"display-message", "-p", "#{socket_path}"}, &path) == 0) {
            while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
            socket_path_ = path;
        }
    }
    return started_;
}

bool Tmux::keys(const std::vector<std::string>& names) {
    std::vector<std::string> a = {"send-keys", "-t", "0"};
    a.insert(a.end(), names.begin(), names.end());
    return run(a) == 0;
}

bool Tmux::type(const std::string& text) { return run({"send-keys", "-t", "0", "-l", text}) == 0; }

std::string Tmux::screen(bool colours, bool joined) {
    std::string out;
    std::vector<std::string> a = {"capture-pane", "-p", "-t", "0"};
    if (colours) a.push_back("-e");
    if (joined) a.push_back("-J");
    run(a, &out);
    return out;
}

bool Tmux::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            last_ = screen();
            return last_.find(text) != std::string::npos;
        },
        timeout, std::chrono::milliseconds(50));
}

bool Tmux::wait_gone(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            last_ = screen();
            return last_.find(text) == std::string::npos;
        },
        timeout, std::chrono::milliseconds(50));
}

int Tmux::row_of(const std::string& text) {
    last_ = screen();
    std::istringstream in(last_);
    std::string l;
    for (int row = 0; std::getline(in, l); ++row)
        if (l.find(text) != std::string::npos) return row;
    return -1;
}

int Tmux::arrow_row() { return row_of("-->"); }

std::optional<int> Tmux::wait_exit(std::chrono::milliseconds timeout) {
    if (!wait_until(
            [&] {
                last_ = screen(false, true);
                return last_.find("EXIT=") != std::string::npos && last_.find("speed") != std::string::npos;
            },
            timeout, std::chrono::milliseconds(50)))
        return std::nullopt;
    auto at = last_.find("EXIT=");
    return std::atoi(last_.c_str() + at + 5);
}

int Tmux::pane_pid() {
    std::string out;
    if (run({"display-message", "-p", "-t", "0", "#{pane_pid}"}, &out) != 0) return -1;
    int shell = std::atoi(out.c_str());
    if (shell <= 0) return -1;
    // The program is the shell's child.
    std::string kids = read_file("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
    int pid = std::atoi(kids.c_str());
    return pid > 0 ? pid : -1;
}

bool stty_is_sane(const std::string& s) {
    auto has = [&](const char* flag) {
        std::string f = std::string(" ") + flag + " ";
        return s.find(f) != std::string::npos;
    };
    return has("icanon") && has("echo") && has("isig") && has("icrnl") && !has("-icanon") && !has("-echo");
}

}  // namespace e2e
