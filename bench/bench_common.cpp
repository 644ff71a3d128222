// Shared helpers of the benchmark programs (see bench_common.h). Reads /proc and the
// CPU topology only; never changes anything but the affinity of this process.
#include "bench/bench_common.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/e2e/harness/event_log.h"

namespace bench {

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_s(double s) {
    if (s <= 0) return;
    timespec ts{};
    // Whole seconds and the rest go in separately, because tv_nsec must stay below one billion:
    // 1.25 becomes 1 s and 250000000 ns.
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    // When a signal cuts the sleep short, nanosleep writes the time still left into ts, so the
    // next turn sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank: the smallest value with at least p % of the sample at or below it.
    double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
    // Ranks count from 1 and indexes from 0: for 5 values and p = 50 the rank is ceil(2.5) = 3,
    // index 2. With p = 0 the rank is 0, which is taken as the smallest value.
    std::size_t i = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    if (i >= v.size()) i = v.size() - 1;
    return v[i];
}

double median(const std::vector<double>& v) {
    if (v.empty()) return 0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    std::size_t n = s.size();
    // An even count has no middle value, so the two around the centre are averaged: indexes 1 and
    // 2 of 4.
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

double maximum(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

static std::string fmt(double x, const std::string& unit, int decimals) {
    if (x < 0) return "n/a";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, x);
    return unit.empty() ? std::string(b) : std::string(b) + " " + unit;
}

void row(const std::string& figure, double value, double floor, const std::string& unit,
         const std::string& target, int met, int decimals) {
    std::string ratio = "n/a";
    // A floor of 0 has no ratio, so the column stays "n/a" instead of dividing by zero; a value of
    // 0 still gives 0.00.
    if (value >= 0 && floor > 0) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", value / floor);
        ratio = b;
    }
    const char* m = met < 0 ? "-" : met ? "yes" : "no";
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), fmt(value, unit, decimals).c_str(),
                fmt(floor, unit, decimals).c_str(), ratio.c_str(), target.empty() ? "-" : target.c_str(), m);
    // Stdout is block-buffered into a pipe; the flush hands each row over at once and keeps it if
    // the program dies later.
    std::fflush(stdout);
}

void note(const std::string& text) {
    std::printf("NOTE\t%s\n", text.c_str());
    std::fflush(stdout);
}

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    // A failed query gives an empty list, which pick_cpu_pair treats as too few CPUs.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// The first CPU listed as a hyperthread sibling of `cpu` (itself when none is known).
static int core_id(int cpu) {
    char path[128];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/core_id", cpu);
    std::ifstream in(path);
    int id = -1;
    if (in >> id) {
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
        std::ifstream pk(path);
        int pkg = 0;
        pk >> pkg;
        // Core ids repeat from one package to the next, so the package number is mixed in: package
        // 1, core 3 gives 100003.
        return pkg * 100000 + id;
    }
    // Without topology data each CPU counts as a core of its own, so pick_cpu_pair still finds a
    // partner.
    return 1000000 + cpu;
}

bool pick_cpu_pair(int& server, int& client) {
    std::vector<int> cpus = allowed_cpus();
    // On false, server and client keep the values the caller gave them.
    if (cpus.size() < 2) return false;
    // The highest-numbered CPUs are the least likely to carry the build's work.
    server = cpus.back();
    client = -1;
    // Walks down from the second-highest CPU to the first on another core. If 2 and 3 are
    // siblings, server 3 gets client 1.
    for (auto it = cpus.rbegin() + 1; it != cpus.rend(); ++it)
        if (core_id(*it) != core_id(server)) {
            client = *it;
            break;
        }
    // All allowed CPUs share one core, so the sibling just below the server has to do.
    if (client < 0) client = cpus[cpus.size() - 2];
    return true;
}

bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The list must come from allowed_cpus() called before the first pin_to(); afterwards that call
// reports only the pinned CPU. An empty list makes an empty mask, which the kernel refuses, giving
// false.
bool unpin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// A file that cannot be opened reads as empty text, which happens when a process or thread ends
// between listing and reading.
static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

static std::uint64_t status_field(const std::string& text, const char* key) {
    std::size_t at = text.find(key);
    if (at == std::string::npos) return 0;
    // strtoull skips the blanks after the key and stops at the unit, so "VmRSS: 1234 kB" gives
    // 1234. A missing key gives 0, the same as a real zero.
    return std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10);
}

ProcSample sample_proc(pid_t pid) {
    ProcSample s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat = slurp(base + "/stat");
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::size_t rp = stat.rfind(')');
    if (rp == std::string::npos) return s;
    std::istringstream in(stat.substr(rp + 2));
    std::string f;
    std::vector<std::string> fields;
    while (in >> f) fields.push_back(f);
    // fields[0] is field 3 (state); utime is field 14, stime field 15.
    if (fields.size() < 13) return s;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    // The index is the field number minus 3. Both counts are in clock ticks: 250 + 50 ticks at 100
    // per second make 3 s.
    s.cpu_s = (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / hz;
    std::string st = slurp(base + "/status");
    s.rss_kb = status_field(st, "VmRSS:");
    s.hwm_kb = status_field(st, "VmHWM:");
    if (DIR* d = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string ts = slurp(base + "/task/" + e->d_name + "/status");
            std::istringstream ss(slurp(base + "/task/" + e->d_name + "/schedstat"));
            TaskSample t;
            t.tid = std::atoi(e->d_name);
            t.comm = slurp(base + "/task/" + e->d_name + "/comm");
            while (!t.comm.empty() && (t.comm.back() == '\n' || t.comm.back() == ' ')) t.comm.pop_back();
            double ns = 0;
            // The first number of schedstat is the time spent on a CPU in nanoseconds; if the
            // thread has gone, sched_s stays 0.
            if (ss >> ns) t.sched_s = ns * 1e-9;
            // The leading newline ties the key to the start of a line; "voluntary_ctxt_switches:"
            // is also the tail of the nonvoluntary key.
            t.ctx = status_field(ts, "\nvoluntary_ctxt_switches:") +
                    status_field(ts, "\nnonvoluntary_ctxt_switches:");
            s.sched_s += t.sched_s;
            s.ctx += t.ctx;
            s.tasks.push_back(t);
            ++s.threads;
        }
        closedir(d);
    }
    // Set only once the stat line has been parsed, so a caller can tell a process that was gone
    // from one with zero figures.
    s.ok = true;
    return s;
}

// Tasks are paired by tid, so a thread that started or ended between the samples is left out.
// `seconds` is a divisor and must not be 0. A thread with 0.05 s more run time and 30 more
// switches over 10 s shows as 0.500% and 3.0/s.
std::string task_breakdown(const ProcSample& a, const ProcSample& b, double seconds) {
    std::string out;
    for (const TaskSample& tb : b.tasks)
        for (const TaskSample& ta : a.tasks)
            if (ta.tid == tb.tid) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "%s%s %.3f%% %.1f/s", out.empty() ? "" : ", ", tb.comm.c_str(),
                              (tb.sched_s - ta.sched_s) / seconds * 100,
                              static_cast<double>(tb.ctx - ta.ctx) / seconds);
                out += buf;
            }
    return out;
}

Args::Args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) a.emplace_back(argv[i]);
}

bool Args::flag(const std::string& name) const { return std::find(a.begin(), a.end(), name) != a.end(); }

// The first occurrence wins and the word after it is taken as it is, even if it begins with "--".
// A name in last place has no value and yields the default.
std::string Args::str(const std::string& name, const std::string& def) const {
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
        if (a[i] == name) return a[i + 1];
    return def;
}

// The default applies only when the option is absent or empty; text that is no number reads as 0.
double Args::num(const std::string& name, double def) const {
    std::string v = str(name, "");
    return v.empty() ? def : std::strtod(v.c_str(), nullptr);
}

ShortDir::ShortDir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array. If it fails, path_
    // stays empty and the destructor does nothing.
    char t[] = "/tmp/trvbXXXXXX";
    if (mkdtemp(t)) path_ = std::string(t) + "/";
}

ShortDir::~ShortDir() {
    if (path_.empty()) return;
    // The entries go first, because rmdir removes only an empty directory.
    if (DIR* d = opendir(path_.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ::unlink((path_ + e->d_name).c_str());
        closedir(d);
    }
    ::rmdir(path_.c_str());
}

std::string machine_text() {
    std::string model = "unknown CPU";
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            auto c = line.find(':');
            if (c != std::string::npos) model = line.substr(c + 2);
            break;
        }
    return "nproc " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + ", " + model;
}


// The two parts are joined as they are, so `dir` must end with '/'.
bool LogWatch::open(const std::string& dir, const std::string& name) {
    path_ = dir + name;
    name_ = name;
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) return false;
    // The watch is on the directory, not the file, so a log that is created or moved into place
    // later is noticed too.
    if (inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        return false;
    struct stat st {};
    // Reading starts at the present end of the log, or at 0 if there is none yet. The watch is
    // already active here, so an append after this point raises an event.
    off_ = ::stat(path_.c_str(), &st) == 0 ? st.st_size : 0;
    return true;
}

LogWatch::~LogWatch() {
    if (fd_ >= 0) ::close(fd_);
}

// An unfinished last line stays in partial_ and is reported once its newline arrives.
void LogWatch::skip() {
    drain_events();
    read_lines();
    lines_.clear();
}

// Queued lines are searched before the clock is checked, so lines read by the last poll still
// count. A match removes itself and the lines before it; later ones stay queued with their own
// times for the next call. Lines passed over are dropped, so a later call cannot find their codes.
std::optional<double> LogWatch::wait_code(int code, double timeout_s) {
    const double end = now_s() + timeout_s;
    for (;;) {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (e2e::parse_event_line(lines_[i].first).code == code) {
                double at = lines_[i].second;
                lines_.erase(lines_.begin(), lines_.begin() + static_cast<long>(i) + 1);
                return at;
            }
        }
        lines_.clear();
        const double left = end - now_s();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // The cast rounds down; the added millisecond keeps the last fraction from becoming a zero
        // timeout and a busy loop.
        int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        // Taken before the file is read, so reading does not add to the measured time. All lines
        // completed by this read share the stamp.
        const double at = now_s();
        if (r > 0) {
            // Events are cleared before the read: a write in between costs one needless wake-up,
            // whereas in the other order its event could be discarded with its text unread.
            drain_events();
            read_lines(at);
        }
    }
}

void LogWatch::drain_events() {
    alignas(inotify_event) char buf[4096];
    // The descriptor is non-blocking, so read fails once the queue is empty and ends the loop. The
    // events only serve as a wake-up; their content is ignored.
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
}

void LogWatch::read_lines(double at) {
    // Opened by path each time, so a file that replaced the old one is picked up.
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f) return;
    struct stat st {};
    if (::fstat(fileno(f), &st) == 0 && st.st_size < off_) off_ = 0;  // rotated
    std::fseek(f, off_, SEEK_SET);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // A read may end in the middle of a line; the tail waits here until a later call brings
        // its newline.
        partial_.append(buf, n);
        off_ += static_cast<off_t>(n);
    }
    std::fclose(f);
    std::size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
        std::string line = partial_.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.emplace_back(line, at);
        partial_.erase(0, nl + 1);
    }
}

}  // namespace bench
