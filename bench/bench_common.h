// Shared helpers of the benchmark programs: monotonic clock, order statistics, CPU
// pinning, /proc readings and the one result-row format that scripts/bench collects.
// Benchmarks measure and report; they never judge a run by time on their own.
#pragma once
#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Seconds on the monotonic clock.
double now_s();
// Sleeps `s` seconds (benchmark pacing only; never a stand-in for a condition).
void sleep_s(double s);

// Order statistics of a sample (copied and sorted). Empty sample: 0.
double percentile(std::vector<double> v, double p);  // p in 0..100, nearest rank
double median(const std::vector<double>& v);
double maximum(const std::vector<double>& v);

// One result row: figure, value, floor, target, whether the target was met. A value or
// floor that could not be measured is given as a negative number and printed "n/a".
// `unit` is appended to value and floor; `target` is a text such as "<= 2.2 s".
// `met`: 1 yes, 0 no, -1 no target.
void row(const std::string& figure, double value, double floor, const std::string& unit,
         const std::string& target, int met, int decimals = 3);
// A free-text note line that scripts/bench prints under the table.
void note(const std::string& text);

// CPUs this process may run on.
std::vector<int> allowed_cpus();
// Two CPUs for a server and a client: distinct physical cores when the topology allows.
// Returns false when fewer than two CPUs are allowed.
bool pick_cpu_pair(int& server, int& client);
// Pins the calling thread (and what it forks later) to one CPU.
bool pin_to(int cpu);
// Pins to the whole allowed set again.
bool unpin(const std::vector<int>& cpus);

// Per-process figures from /proc.
struct TaskSample {
    int tid = 0;
    std::string comm;
    double sched_s = 0;
    std::uint64_t ctx = 0;
};
struct ProcSample {
    std::vector<TaskSample> tasks;
    double cpu_s = 0;            // utime + stime of all threads, seconds (clock ticks)
    double sched_s = 0;          // run time of the live tasks from schedstat, seconds (ns)
    std::uint64_t ctx = 0;       // voluntary + nonvoluntary switches summed over all tasks
    std::uint64_t rss_kb = 0;    // VmRSS
    std::uint64_t hwm_kb = 0;    // VmHWM
    int threads = 0;             // tasks found
    bool ok = false;
};
ProcSample sample_proc(pid_t pid);

// "name cpu% wake/s" for each task alive in both samples, over `seconds`.
std::string task_breakdown(const ProcSample& a, const ProcSample& b, double seconds);

// Command-line helpers: "--name value" options.
struct Args {
    std::vector<std::string> a;
    Args(int argc, char** argv);
    bool flag(const std::string& name) const;
    std::string str(const std::string& name, const std::string& def) const;
    double num(const std::string& name, double def) const;
};

// A short directory under /tmp for the simulator's terminal link: the configured port
// text holds at most 24 characters. Removed with what is in it at the end.
class ShortDir {
public:
    ShortDir();
    ~ShortDir();
    ShortDir(const ShortDir&) = delete;
    ShortDir& operator=(const ShortDir&) = delete;
    const std::string& path() const { return path_; }  // with a trailing '/'
    std::string tty() const { return path_ + "tty"; }

private:
    std::string path_;
};

// Watches a directory with inotify and reads what was appended to one log file in it; the
// time of a line is the moment the watch reported the write, not its stamp.
class LogWatch {
public:
    bool open(const std::string& dir, const std::string& name);
    ~LogWatch();
    // Drops whatever has been written so far.
    void skip();
    // Waits for an event-log line with event code `code`; its arrival time (now_s), or
    // nothing after `timeout_s`.
    std::optional<double> wait_code(int code, double timeout_s);

private:
    void drain_events();
    void read_lines(double at = 0);
    int fd_ = -1;
    std::string path_, name_, partial_;
    off_t off_ = 0;
    std::vector<std::pair<std::string, double>> lines_;
};

// "nproc" and the CPU model, for the report.
std::string machine_text();

}  // namespace bench
