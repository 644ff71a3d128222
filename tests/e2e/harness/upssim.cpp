// UPS simulator runner (see upssim.h).
#include "tests/e2e/harness/upssim.h"

#include "tests/e2e/harness/prog_dir.h"
#include "tests/e2e/harness/wait.h"

namespace e2e {

bool Upssim::start(const std::string& work_dir, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
    std::string dir = work_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    out_path_ = dir + "upssim.out";
    std::vector<std::string> argv{bin_dir() + "/upssim"};
    argv.insert(argv.end(), args.begin(), args.end());
    StartOptions opt;
    opt.cwd = work_dir;
    opt.stdout_path = out_path_;
    opt.stderr_path = dir + "upssim.err";
    opt.pipe_stdin = true;
    if (!proc_.start(argv, opt)) return false;
    bool got = wait_until(
        [&] {
            std::string out = read_file(out_path_);
            auto nl = out.find('\n');
            if (nl == std::string::npos) return false;
            pty_ = out.substr(0, nl);
            while (!pty_.empty() && (pty_.back() == '\r' || pty_.back() == ' ')) pty_.pop_back();
            return true;
        },
        timeout);
    return got && !pty_.empty() && proc_.running();
}

Upssim::~Upssim() { stop(); }

bool Upssim::command(const std::string& line) { return proc_.write_stdin(line + "\n"); }

std::string Upssim::output() const { return read_file(out_path_); }

std::optional<int> Upssim::stop(std::chrono::milliseconds grace) {
    if (!proc_.started()) return std::nullopt;
    proc_.close_stdin();
    if (auto s = proc_.wait(std::chrono::milliseconds(200))) return s;
    return proc_.stop(grace);
}

}  // namespace e2e
