// Idle cost: CPU time per second of wall time, wake-ups per second and resident memory of
// the daemon watching 16 simulated units on one serial line, each case side by side with
// the others and with a floor. The lines are paced at the units' baud rate (upssim
// --pace), as a real port delivers its bytes; the unpaced case (a pty hands over a whole
// answer at once) is kept beside them for comparison. Cases:
//   trelvane and trelone, 16 TORVA units, paced 2400 Bd, CheckRate 1;
//   trelvane, 16 TORVA units, paced 9600 Bd, CheckRate 0 (the line never rests);
//   trelvane, 8 TORVA and 8 QUELM units, unpaced, CheckRate 1.
// The floor is a minimal loop that does only what the rules require at CheckRate 1 (one
// poll a second, one pass a second) on a paced 2400 Bd line, taking each answer in one
// read. Measures only.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

namespace {

constexpr int kUnits = 16;

// One measured set-up: a program on its own simulated line.
struct Case {
    std::string program;  // trelvane, trelone
    std::string label;    // in the figures
    int torva;            // units 0..torva-1 TORVA, the rest QUELM (family 21)
    int baud;
    bool paced;
    int check_rate;
    // Targets of the judged cases: CPU % and wake-ups a second (negative: none).
    double cpu_target, wake_target;
};

std::vector<std::string> sim_units(const Case& c) {
    std::vector<std::string> a;
    for (int i = 0; i < kUnits; ++i) {
        a.push_back("--unit");
        a.push_back(std::to_string(i) + (i < c.torva ? ":torva" : ":quelm21") + ":baud=" + std::to_string(c.baud));
    }
    if (c.paced) a.push_back("--pace");
    return a;
}

char rate_char(int baud) { return baud == 9600 ? '9' : baud == 4800 ? '4' : baud == 1200 ? '1' : '2'; }

std::string kovmar(const Case& c, int port, const std::string& tty) {
    std::ostringstream s;
    s << "[System]\nName=bench\nLanguage=0\nEventLog=2\nNodemon=1\n"
      << "[Serial_00]\nDevice=" << tty << "\nCheckRate=" << c.check_rate << "\n"
      << "[Network]\nPort=" << port << "\nServer=1\nCheckRate=5\n";
    for (int i = 0; i < kUnits; ++i) {
        s << "[UPS_" << (i < 10 ? "0" : "") << i << "]\nName=Unit" << i << "\nType="
          << (i < c.torva ? "TORVA-" : "QUELM-") << rate_char(c.baud) << "-UPSSIM\nConnection=0\nPort=" << tty
          << "\nAddress=" << i << "\nDevice=1\n";
    }
    return s.str();
}

// The floor loop: one TORVA status poll a second (cycling over the units), each answer
// taken in a few wake-ups (its first byte, then a pause for the rest at 2400 Bd, then one
// read), and a 1 s timer standing for the status pass. (A terminal's VMIN does not save
// the wake-ups: the reader is woken for every byte that comes in.)
int floor_loop(const std::string& tty) {
    int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 1;
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    constexpr long kByteNs = 10L * 1000000000L / 2400;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    unsigned char buf[512];
    for (unsigned n = 0;; ++n) {
        next.tv_sec += 1;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        const unsigned char pollb = static_cast<unsigned char>(0xC0 + n % kUnits);
        if (::write(fd, &pollb, 1) != 1) return 1;
        long got = 0;
        while (got < 103) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 900) <= 0) break;
            const long ns = (103 - got - 1) * kByteNs;
            timespec pause{ns / 1000000000L, ns % 1000000000L};
            while (nanosleep(&pause, &pause) != 0) {
            }
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r <= 0) break;
            got += r;
        }
    }
}

// Sum of the simulator's answer counters (what reached the line during the measure).
long sim_answers(e2e::Upssim& sim) {
    auto r = sim.command("status");
    if (!r) return -1;
    long sum = 0;
    std::size_t at = 0;
    while ((at = r->find(" answers=", at)) != std::string::npos) {
        // Skips the nine characters of " answers=" so that atol reads the digits; counters of 12
        // and 30 add up to 42.
        at += 9;
        sum += std::atol(r->c_str() + at);
    }
    return sum;
}

struct Subject {
    Case c;
    std::unique_ptr<e2e::DaemonRun> run;  // daemons
    std::unique_ptr<e2e::ProgDir> dir;    // the floor loop
    e2e::Process floor_proc;
    bench::ShortDir link_dir;
    e2e::Upssim sim;
    pid_t pid = -1;
    bench::ProcSample a, b;
    long answers_a = 0, answers_b = 0;
};

std::string case_text(const Case& c) {
    char b[96];
    if (c.torva == kUnits)
        std::snprintf(b, sizeof b, "16 TORVA %s %d Bd CR%d", c.paced ? "paced" : "unpaced", c.baud, c.check_rate);
    else
        std::snprintf(b, sizeof b, "%d TORVA + %d QUELM %s %d Bd CR%d", c.torva, kUnits - c.torva,
                      c.paced ? "paced" : "unpaced", c.baud, c.check_rate);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Args args(argc, argv);
    if (args.str("--floor-loop", "") != "") return floor_loop(args.str("--floor-loop", ""));
    const bool smoke = args.flag("--smoke");
    const double seconds = args.num("--seconds", smoke ? 3 : 60);
    const double warmup = args.num("--warmup", smoke ? 3 : 8);
    const std::string only = args.str("--program", "");

    std::vector<Case> cases = {
        {"trelvane", "", kUnits, 2400, true, 1, 0.06, 25},
        {"trelvane", "", kUnits, 9600, true, 0, -1, 100},
        {"trelone", "", kUnits, 2400, true, 1, -1, -1},
        {"trelvane", "", 8, 2400, false, 1, 0.2, -1},
    };
    // All subjects run at once, each on its own simulated line.
    std::vector<std::unique_ptr<Subject>> subjects;
    int base = 46200;
    for (const Case& c : cases) {
        if (!only.empty() && c.program != only) continue;
        auto s = std::make_unique<Subject>();
        s->c = c;
        s->c.label = c.program + " " + case_text(c);
        s->run = std::make_unique<e2e::DaemonRun>(c.program, base, 50);
        base += 50;
        if (!s->run->ok()) {
            std::fprintf(stderr, "idle: no free port\n");
            return 2;
        }
        const std::string dir = s->run->dir().path();
        const std::string tty = s->link_dir.tty();
        std::vector<std::string> sa = sim_units(c);
        sa.push_back("--link");
        sa.push_back(tty);
        if (!s->sim.start(dir, sa)) {
            std::fprintf(stderr, "idle: upssim did not start\n");
            return 2;
        }
        s->run->dir().write_kovmar(kovmar(c, s->run->port(), tty));
        s->run->dir().write_lang(e2e::make_lang(e2e::kDaemonTexts));
        if (!s->run->start() || !s->run->wait_main_loop(std::chrono::seconds(10))) {
            std::fprintf(stderr, "idle: %s did not start its main loop\n%s", c.program.c_str(),
                         s->run->output().c_str());
            return 2;
        }
        s->pid = s->run->proc().pid();
        subjects.push_back(std::move(s));
    }
    {
        auto s = std::make_unique<Subject>();
        s->c = {"floor", "floor", kUnits, 2400, true, 1, -1, -1};
        s->dir = std::make_unique<e2e::ProgDir>("trv_bench_floor");
        const std::string tty = s->link_dir.tty();
        std::vector<std::string> sa = sim_units(s->c);
        sa.push_back("--link");
        sa.push_back(tty);
        if (!s->sim.start(s->dir->path(), sa)) return 2;
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 2;
        self[n] = 0;
        if (!s->floor_proc.start({self, "--floor-loop", tty})) return 2;
        s->pid = s->floor_proc.pid();
        subjects.push_back(std::move(s));
    }

    bench::sleep_s(warmup);
    for (auto& s : subjects) {
        s->a = bench::sample_proc(s->pid);
        s->answers_a = sim_answers(s->sim);
    }
    const double t0 = bench::now_s();
    bench::sleep_s(seconds);
    const double dt = bench::now_s() - t0;
    for (auto& s : subjects) {
        s->b = bench::sample_proc(s->pid);
        s->answers_b = sim_answers(s->sim);
    }

    const Subject& fl = *subjects.back();
    const double f_cpu = fl.a.ok && fl.b.ok ? (fl.b.cpu_s - fl.a.cpu_s) / dt * 100 : -1;
    const double f_sched = fl.a.ok && fl.b.ok ? (fl.b.sched_s - fl.a.sched_s) / dt * 100 : -1;
    const double f_wake = fl.a.ok && fl.b.ok ? static_cast<double>(fl.b.ctx - fl.a.ctx) / dt : -1;
    const double f_rss = fl.b.ok ? static_cast<double>(fl.b.rss_kb) / 1024.0 : -1;
    int status = 0;
    for (std::size_t i = 0; i + 1 < subjects.size(); ++i) {
        const Subject& s = *subjects[i];
        const Case& c = s.c;
        const bool ok = s.a.ok && s.b.ok;
        if (!ok) status = 1;
        const double cpu = ok ? (s.b.cpu_s - s.a.cpu_s) / dt * 100 : -1;
        const double sched = ok ? (s.b.sched_s - s.a.sched_s) / dt * 100 : -1;
        const double wake = ok ? static_cast<double>(s.b.ctx - s.a.ctx) / dt : -1;
        const double rss = s.b.ok ? static_cast<double>(s.b.rss_kb) / 1024.0 : -1;
        const std::string tag = "idle " + c.label;
        // CPU is judged by both readings: utime+stime counts whole clock ticks.
        char cpu_t[32] = "", wake_t[32] = "";
        if (c.cpu_target > 0) std::snprintf(cpu_t, sizeof cpu_t, "< %g %%", c.cpu_target);
        if (c.wake_target > 0) std::snprintf(wake_t, sizeof wake_t, "<= %g /s", c.wake_target);
        bench::row(tag + " CPU", cpu, f_cpu, "% core", cpu_t, c.cpu_target > 0 ? (ok && cpu < c.cpu_target) : -1);
        bench::row(tag + " CPU (schedstat)", sched, f_sched, "% core", cpu_t,
                   c.cpu_target > 0 ? (ok && sched < c.cpu_target) : -1);
        bench::row(tag + " wake-ups", wake, f_wake, "/s", wake_t, c.wake_target > 0 ? (ok && wake <= c.wake_target) : -1,
                   1);
        const bool judged_rss = c.program == "trelvane";
        bench::row(tag + " RSS", rss, f_rss, "MB", judged_rss ? "< 8 MB" : "", judged_rss ? (rss >= 0 && rss < 8) : -1,
                   2);
        char b[256];
        std::snprintf(b, sizeof b, "idle %s: %d threads, VmHWM %.2f MB, %ld answers on its line in %.0f s",
                      c.label.c_str(), s.b.threads, static_cast<double>(s.b.hwm_kb) / 1024.0,
                      s.answers_b - s.answers_a, dt);
        bench::note(b);
        bench::note("idle " + c.label + " by thread (schedstat): " + bench::task_breakdown(s.a, s.b, dt));
    }
    {
        char b[256];
        std::snprintf(b, sizeof b,
                      "idle floor: a minimal loop on a paced 2400 Bd line, one TORVA poll, one read of its "
                      "answer and one timer a second; %ld answers in %.0f s; CPU from utime+stime (clock ticks "
                      "of %ld Hz)",
                      fl.answers_b - fl.answers_a, dt, sysconf(_SC_CLK_TCK));
        bench::note(b);
    }
    for (auto& s : subjects) {
        if (s->run) s->run->proc().stop(std::chrono::seconds(5));
        else s->floor_proc.stop(std::chrono::seconds(1));
        s->sim.stop();
    }
    return status;
}
