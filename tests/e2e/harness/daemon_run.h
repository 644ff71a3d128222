// One daemon test set-up: a leased port (also the shared-memory key), the segment
// cleanup for that key, a temporary program directory with the chosen daemon build
// linked in, and a start helper that captures standard output. Teardown kills what is
// still running and removes the segment and the directory, whatever the outcome.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness/ports.h"
#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/prog_dir.h"
#include "tests/e2e/harness/segment.h"

namespace e2e {

// Texts the daemon tests give the language file, so that checks do not depend on the
// wording of the shipped file.
extern const std::map<int, std::string> kDaemonTexts;
inline constexpr const char* kStartText = "E2E daemon started";
inline constexpr const char* kStopText = "E2E daemon stopped";
inline constexpr const char* kLoopText = "E2E main loop running";
inline constexpr const char* kRunningText = "E2E daemon already running";

class DaemonRun {
public:
    // Leases a port from [first_port, first_port + count) and links `program` in. `below`
    // also holds Port - 2 .. Port - 2 x below, for fake agents of units polled there.
    DaemonRun(const std::string& program, int first_port, int count, int below = 0);
    ~DaemonRun();

    bool ok() const { return static_cast<bool>(lease_); }
    int port() const { return lease_.port(); }
    const ProgDir& dir() const { return dir_; }
    const std::string& exe() const { return exe_; }  // the path the daemon is started by

    // Writes basic_kovmar(port, nodemon, extra) and the language file with kDaemonTexts.
    void write_config(bool nodemon = true, const std::string& extra = {}) const;

    // Starts the daemon with `args` in its directory; standard output and error go to
    // `out_name` in the directory.
    bool start(const std::vector<std::string>& args = {}, const std::string& out_name = "stdout.txt");
    // Environment entries ("NAME=value") the next start adds (a test-only preload shim).
    void set_env(std::vector<std::string> env) { env_ = std::move(env); }
    Process& proc() { return proc_; }
    std::string output(const std::string& out_name = "stdout.txt") const { return dir_.read(out_name); }
    std::string event_log() const { return dir_.file("event.log"); }
    std::vector<std::string> events() const;

    // The segment of the port, attached read-only (empty when there is none).
    std::optional<Segment> segment() const { return Segment::attach(port()); }
    // Waits until the daemon's main loop has refreshed the heartbeat at least once
    // after the header was stamped (so it runs its loop), up to `timeout`.
    bool wait_main_loop(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

private:
    PortLease lease_;
    std::unique_ptr<SegmentCleanup> cleanup_;
    ProgDir dir_;
    std::string exe_;
    Process proc_;
    std::vector<std::string> env_;
};

std::uint32_t unix_now();

}  // namespace e2e
