// Starting and stopping the real programs in end-to-end tests: exit status captured,
// every wait bounded, and a process still running at teardown is killed. It only ever
// signals processes it started itself (or adopted as their descendants).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

struct StartOptions {
    std::string cwd;          // working directory ("" = the test's own)
    std::string stdout_path;  // where standard output goes ("" = /dev/null)
    std::string stderr_path;  // where standard error goes ("" = same file as stdout, or /dev/null)
    bool pipe_stdin = false;  // keep a pipe to the child's standard input (write_stdin)
    std::vector<std::string> env;  // "NAME=value" set in the child's environment (replacing)
};

// Exit status as the harness reports it: >= 0 exit code, < 0 minus the killing signal.
class Process {
public:
    Process() = default;
    ~Process();  // SIGKILL and reap when still running
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool start(const std::vector<std::string>& argv, const StartOptions& opt = {});
    // Takes over a descendant that was re-parented to this test process (a detached daemon).
    static Process adopt(pid_t pid);

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    bool running();  // false once it has ended (and then the status is kept)
    std::optional<int> status() const { return status_; }

    // Waits at most `timeout` for the end; returns the status, or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool signal(int sig);  // false when it has already ended
    // SIGTERM, wait up to `grace`, then SIGKILL; returns the final status.
    std::optional<int> stop(std::chrono::milliseconds grace = 5s);

    bool write_stdin(const std::string& data);
    void close_stdin();

private:
    bool reap(int options);
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
};

// Makes this test process the reaper of orphaned descendants, so that the child of a
// daemon that detached can be waited for. Called by Process::start.
void become_subreaper();

// Running processes whose parent is this test process and whose argument 0 is exactly
// `argv0` (the unique path of a binary inside a test's program directory).
std::vector<pid_t> children_started_as(const std::string& argv0);

// Paths the descriptors 0, 1, 2 of process `pid` point to ("" when not open).
std::vector<std::string> std_stream_targets(pid_t pid);
// Open descriptor numbers of process `pid` that are not close-on-exec.
std::vector<int> inheritable_fds(pid_t pid);
// Session id of process `pid` (-1 when unknown).
pid_t session_of(pid_t pid);

}  // namespace e2e
