// Pseudo-terminal peer runner (see pty_peer.h).
#include "tests/e2e/harness/pty_peer.h"

#include "tests/e2e/harness/prog_dir.h"
#include "tests/e2e/harness/wait.h"

namespace e2e {

// Starts a helper program and learns its terminal path from the first line it prints. Output goes
// to files in work_dir, which are polled until a full line appears, the program ends or the
// timeout passes. Success needs a non-empty path and a program that is still running; errors
// returns what it wrote to standard error.
bool PtyPeer::start(const std::string& program, const std::string& work_dir, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout) {
    std::string dir = work_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    out_path_ = dir + program + ".out";
    err_path_ = dir + program + ".err";
    std::vector<std::string> argv{bin_dir() + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    StartOptions opt;
    opt.cwd = work_dir;
    opt.stdout_path = out_path_;
    opt.stderr_path = err_path_;
    if (!proc_.start(argv, opt)) return false;
    const bool got = wait_until(
        [&] {
            const std::string out = read_file(out_path_);
            const auto nl = out.find('\n');
            // Without a newline the path may be only half written, so it is not used yet.
            if (nl == std::string::npos) return !proc_.running();
            pty_ = out.substr(0, nl);
            return true;
        },
        timeout);
    return got && !pty_.empty() && proc_.running();
}

std::string PtyPeer::errors() const { return read_file(err_path_); }

}  // namespace e2e

namespace e2e {

std::vector<std::string> carrier_env(const std::string& tty, const std::string& control_file) {
    const std::string asan = TRV_ASAN_RUNTIME;
    // The AddressSanitizer runtime has to come first among the loaded libraries, so it precedes
    // the shim.
    const std::string preload = (asan.empty() ? "" : asan + ":") + TRV_CARRIER_SHIM;
    return {"LD_PRELOAD=" + preload, "TRV_CARRIER_TTY=" + tty, "TRV_CARRIER_FILE=" + control_file};
}

}  // namespace e2e
