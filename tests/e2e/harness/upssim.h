// Runner for the UPS simulator (build/bin/upssim) in end-to-end tests: starts it in a
// test's directory, reads the pseudo-terminal path it prints on its first line of
// standard output, and passes control commands to it. It knows nothing of the project's
// own protocol code.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/harness/process.h"

namespace e2e {

class Upssim {
public:
    // Starts upssim with `args`; its standard output and error go to files in `work_dir`.
    // Returns false when it cannot be started or prints no terminal path within `timeout`.
    bool start(const std::string& work_dir, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~Upssim();

    const std::string& pty() const { return pty_; }
    // Sends one control command line (a newline is added) on the simulator's input.
    bool command(const std::string& line);
    std::string output() const;  // everything it printed so far
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
    Process& process() { return proc_; }

private:
    Process proc_;
    std::string out_path_;
    std::string pty_;
};

}  // namespace e2e
