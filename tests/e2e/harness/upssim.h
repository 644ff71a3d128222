// Runner for the UPS simulator (build/bin/upssim) in end-to-end tests: starts it in a
// test's directory with a control socket there, reads the pseudo-terminal path it
// prints on its first line of standard output, and sends it control commands. It knows
// nothing of the project's own protocol code.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness/process.h"

namespace e2e {

class Upssim {
public:
    Upssim() = default;
    ~Upssim();
    Upssim(const Upssim&) = delete;
    Upssim& operator=(const Upssim&) = delete;

    // Starts upssim with `args` (the --unit specs and options; --control is added here)
    // in `work_dir`; its standard output and error go to files there. False when it
    // cannot be started or prints no terminal path within `timeout`.
    bool start(const std::string& work_dir, const std::vector<std::string>& args,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Another simulator of the same command line and control protocol (usbsim), started
    // by the next start; its first output line is then its device directory.
    void use_program(const std::string& name) { program_ = name; }

    const std::string& pty() const { return pty_; }
    const std::string& control_path() const { return ctl_path_; }

    // Sends one control command ("set 0 battery 1", "status", ...) and returns the whole
    // reply, which ends with the line "OK" or "ERR <reason>"; nothing on a time-out or a
    // broken connection.
    std::optional<std::string> command(const std::string& line,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // The same, true only when the reply ends with OK.
    bool command_ok(const std::string& line) {
        auto r = command(line);
        return r && reply_ok(*r);
    }
    static bool reply_ok(const std::string& reply);

    std::string output() const;  // everything it printed on standard output so far
    std::string errors() const;  // and on standard error
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
    Process& process() { return proc_; }

private:
    bool connect_control();
    Process proc_;
    std::string out_path_, err_path_, ctl_path_;
    std::string pty_;
    std::string program_ = "upssim";
    int ctl_fd_ = -1;
};

}  // namespace e2e
