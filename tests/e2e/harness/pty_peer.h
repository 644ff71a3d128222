// Runner for the simulated peers in tools/ that answer on a pseudo-terminal and print its
// slave path as their first line of standard output (gsmsim, modemsim): starts one in a
// test's directory and reads that path. It knows nothing of what the peer speaks.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/harness/process.h"

namespace e2e {

class PtyPeer {
public:
    PtyPeer() = default;
    ~PtyPeer() { stop(); }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // Starts build/bin/<program> with `args` in `work_dir` (output to <program>.out and
    // .err there). False when it cannot be started or prints no path within `timeout`.
    bool start(const std::string& program, const std::string& work_dir, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    const std::string& pty() const { return pty_; }
    std::string errors() const;
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(3)) { return proc_.stop(grace); }
    Process& process() { return proc_; }

private:
    Process proc_;
    std::string out_path_, err_path_, pty_;
};

}  // namespace e2e

namespace e2e {

// The environment that gives a daemon a carrier line on the terminal `tty`, read from
// `control_file` ("1" on): the carrier shim preloaded (after the ASan runtime when the
// daemon is built with it).
std::vector<std::string> carrier_env(const std::string& tty, const std::string& control_file);

}  // namespace e2e
