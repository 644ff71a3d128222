// Process start/stop for end-to-end tests (see process.h). posix_spawn with its own
// working directory; waits poll waitpid with short sleeps up to a deadline.
#include "tests/e2e/harness/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Starts programs with posix_spawn and follows each by pid until its end is known. start prepares
// streams, directory and environment; reap is the one place that calls waitpid and fills status_,
// and running, wait, signal, stop and the destructor go through it. Once status_ is set no further
// signal is sent, because the system may give the pid to another process. The free functions at
// the end read /proc to find children and inspect their descriptors and session.
extern char** environ;

namespace e2e {

void become_subreaper() {
    static bool done = false;
    if (!done) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        done = true;
    }
}

Process::~Process() {
    close_stdin();
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        // Without WNOHANG this blocks until the killed child is collected, so it leaves no zombie
        // behind.
        reap(0);
    }
}

Process::Process(Process&& o) noexcept : pid_(o.pid_), stdin_fd_(o.stdin_fd_), status_(o.status_) {
    // The source must forget the pid and the pipe, or its destructor would kill the process and
    // close the descriptor that now belong here.
    o.pid_ = -1;
    o.stdin_fd_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        this->~Process();
        pid_ = o.pid_;
        stdin_fd_ = o.stdin_fd_;
        status_ = o.status_;
        o.pid_ = -1;
        o.stdin_fd_ = -1;
    }
    return *this;
}

bool Process::start(const std::vector<std::string>& argv, const StartOptions& opt) {
    // pid_ stays set after the process has ended, so a second start on the same object is refused.
    if (argv.empty() || pid_ > 0) return false;
    become_subreaper();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The child performs these actions in the order they are added. The output files are opened
    // before the directory change, so relative paths refer to the caller's directory, not to
    // opt.cwd.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in_pipe[2] = {-1, -1};
    if (opt.pipe_stdin) {
        // Both ends are close-on-exec and only the copy on descriptor 0 survives in the child. It
        // therefore holds no write end of its own and sees end of file after close_stdin.
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    const std::string out = opt.stdout_path.empty() ? "/dev/null" : opt.stdout_path;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (opt.stderr_path.empty()) {
        // Duplicating descriptor 1 shares one file offset, so output and errors do not overwrite
        // each other as two separate opens would.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 2, opt.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
    // Nothing of the test runner leaks into the program: it sees only what it opens.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    // The environment: this process's, with opt.env laid over it.
    std::vector<std::string> env_store(opt.env);
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        // The name keeps its '=', so an entry "PATH=/x" replaces PATH but leaves a variable such
        // as PATH_INFO alone.
        const std::string name = v.substr(0, v.find('=') + 1);
        bool replaced = false;
        for (const auto& o : opt.env) replaced = replaced || o.rfind(name, 0) == 0;
        if (!replaced) env_store.push_back(v);
    }
    std::vector<char*> envp;
    // Pointers are taken only after env_store is complete, since a growing vector would move its
    // strings and leave them dangling.
    for (auto& v : env_store) envp.push_back(v.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // args[0] is taken as a path without a PATH search, and a relative one is resolved after the
    // directory change.
    int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    if (rc != 0) {
        if (in_pipe[1] >= 0) ::close(in_pipe[1]);
        return false;
    }
    pid_ = pid;
    stdin_fd_ = in_pipe[1];
    status_.reset();
    return true;
}

// The result owns the process like a started one: unless its end has been recorded, the destructor
// kills it.
Process Process::adopt(pid_t pid) {
    Process p;
    p.pid_ = pid;
    return p;
}

// Returns true once the end is known, and keeps answering true from status_ without another
// waitpid. Option 0 blocks, WNOHANG only polls.
bool Process::reap(int options) {
    if (pid_ <= 0) return false;
    if (status_) return true;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, options);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        // Exit code 3 is stored as 3 and death by SIGKILL as -9; -1000 lies outside both ranges
        // and means the real status is unknown.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? -WTERMSIG(st) : -1000);
        return true;
    }
    if (r < 0 && errno == ECHILD) {  // not (or no longer) our child: watch /proc instead
        // Signal 0 delivers nothing and only tests whether the pid exists. ESRCH means it is gone
        // and its status can no longer be had.
        if (::kill(pid_, 0) != 0 && errno == ESRCH) {
            status_ = -1000;
            return true;
        }
    }
    return false;
}

bool Process::running() { return pid_ > 0 && !reap(WNOHANG); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The process is polled before the deadline is looked at, so even a zero timeout notices one
    // that has already ended.
    while (!reap(WNOHANG)) {
        if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

bool Process::signal(int sig) {
    if (pid_ <= 0 || reap(WNOHANG)) return false;
    return ::kill(pid_, sig) == 0;
}

std::optional<int> Process::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return std::nullopt;
    // When the process has already ended, signal returns false and the wait below hands back the
    // stored status at once.
    if (signal(SIGTERM)) {
        if (auto s = wait(grace)) return s;
        ::kill(pid_, SIGKILL);
    }
    return wait(5s);
}

bool Process::write_stdin(const std::string& data) {
    if (stdin_fd_ < 0) return false;
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // A pipe may accept only part of the data, so the loop continues from the first unwritten
        // byte. After a false return, some of it may already have been delivered.
        ssize_t n = ::write(stdin_fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void Process::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

static std::string read_small(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fields of /proc/<pid>/stat after the command name (which may hold blanks).
static std::vector<std::string> stat_fields(pid_t pid) {
    std::string s = read_small("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> out;
    // The name may itself contain ')', so the last one is taken: "42 (a) b) S 1" yields S and 1.
    auto close = s.rfind(')');
    if (close == std::string::npos) return out;
    std::istringstream in(s.substr(close + 1));
    std::string f;
    while (in >> f) out.push_back(f);
    return out;  // out[0] state, out[1] ppid, out[2] pgrp, out[3] session
}

std::vector<pid_t> children_started_as(const std::string& argv0) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        auto f = stat_fields(static_cast<pid_t>(pid));
        // The process may vanish between readdir and this read, which leaves too few fields.
        // Zombies are skipped because they have ended and only await collection.
        if (f.size() < 2 || f[0] == "Z" || std::atol(f[1].c_str()) != self) continue;
        std::string cmd = read_small("/proc/" + std::to_string(pid) + "/cmdline");
        // Arguments in cmdline are separated by NUL bytes, so the text before the first one is
        // argument 0.
        std::string a0 = cmd.substr(0, cmd.find('\0'));
        if (a0 == argv0) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

std::vector<std::string> std_stream_targets(pid_t pid) {
    std::vector<std::string> out;
    for (int fd = 0; fd < 3; ++fd) {
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        char buf[512];
        // readlink adds no terminator, so the string is built from the returned length.
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        out.push_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string());
    }
    return out;
}

std::vector<int> inheritable_fds(pid_t pid) {
    std::vector<int> out;
    std::string base = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* d = ::opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (e->d_name[0] == '.' || *end) continue;
        std::istringstream in(read_small(base + "/" + e->d_name));
        std::string key;
        while (in >> key) {
            if (key == "flags:") {
                std::string v;
                in >> v;
                // The kernel prints these flags in octal, with the close-on-exec state included as
                // O_CLOEXEC.
                unsigned long flags = std::strtoul(v.c_str(), nullptr, 8);
                if (!(flags & O_CLOEXEC)) out.push_back(static_cast<int>(fd));
                break;
            }
        }
    }
    ::closedir(d);
    return out;
}

pid_t session_of(pid_t pid) {
    auto f = stat_fields(pid);
    return f.size() >= 4 ? static_cast<pid_t>(std::atol(f[3].c_str())) : -1;
}

}  // namespace e2e
