// Daemon test set-up (see daemon_run.h).
#include "tests/e2e/harness/daemon_run.h"

#include <ctime>

#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/wait.h"

namespace e2e {

const std::map<int, std::string> kDaemonTexts = {
    {1, kStartText}, {5, kStopText}, {79, kLoopText}, {100, kRunningText}};

// The daemon's own clock: time() can lag clock_gettime by a timer tick at a second change.
std::uint32_t unix_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec);
}

DaemonRun::DaemonRun(const std::string& program, int first_port, int count, int below)
    : lease_(lease_port(first_port, count, 1, below)), dir_("trv_" + program) {
    if (lease_) cleanup_ = std::make_unique<SegmentCleanup>(lease_.port());
    exe_ = dir_.install(program);
}

DaemonRun::~DaemonRun() {
    // Stop it first so the segment is released before the cleanup removes what is left.
    if (proc_.running()) proc_.stop(std::chrono::seconds(3));
    // A daemon that detached and was not taken over by its test (a failed assertion in
    // between) is a descendant started from this directory's unique path: end it too.
    for (pid_t pid : children_started_as(exe_)) {
        Process left = Process::adopt(pid);
        left.stop(std::chrono::seconds(3));
    }
}

void DaemonRun::write_config(bool nodemon, const std::string& extra) const {
    dir_.write_kovmar(basic_kovmar(port(), nodemon, extra));
    dir_.write_lang(make_lang(kDaemonTexts));
}

bool DaemonRun::start(const std::vector<std::string>& args, const std::string& out_name) {
    std::vector<std::string> argv{exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    StartOptions opt;
    opt.cwd = dir_.path();
    opt.stdout_path = dir_.file(out_name);
    opt.env = env_;
    proc_ = Process();
    return proc_.start(argv, opt);
}

std::vector<std::string> DaemonRun::events() const { return event_texts(event_log()); }

bool DaemonRun::wait_main_loop(std::chrono::milliseconds timeout) const {
    std::uint32_t first = 0;
    return wait_until(
        [&] {
            auto s = segment();
            if (!s || !s->running() || s->heartbeat() == 0) return false;
            if (first == 0) first = s->heartbeat();
            return s->heartbeat() != first;
        },
        timeout, std::chrono::milliseconds(25));
}

}  // namespace e2e
