// Serial line at its wire speed: N units of one family (1, 4, 16) on one paced line
// (upssim --pace), [Serial_00] CheckRate 0. Figures: polls a second against the wire floor
// (the bytes of each exchange at the baud rate plus the simulator's turnaround, taken from
// its frame log), each unit's refresh interval (over at least three intervals between its
// polls: on a slow line the window runs on until every unit has had them), and the time
// from a change of the last unit to its event-log line beside the floor its answers allow
// (two status answers of the unit after the change, the second in a later second, plus
// the once-a-second pass).
// It drives the real daemon and simulator only; it asserts nothing about time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/segment.h"
#include "tests/e2e/harness/upssim.h"

namespace {

struct Family {
    const char* sim;       // upssim family
    const char* type;      // model text before the rate character and after it
    const char* type_end;
    const char* name;      // in the figures
    std::vector<const char*> counters;  // the requests a unit counts
    int status_every;      // visits of a unit per answer that carries its status bits (0: not modelled)
};

const Family kTorva{"torva", "TORVA-", "-UPSSIM", "TORVA", {"polls", "polls_f0", "ext_polls"}, 1};
// QUELM: which answers of its cycle (GI GN RS RE RC RS) carry the status characters
// that commit a change is not modelled here, so its change figure has no floor.
const Family kQuelm{"quelm21", "QUELM-", "-UPSSIM", "QUELM", {"gi", "gn", "rs", "re", "rc"}, 0};

char rate_char(int baud) { return baud == 9600 ? '9' : baud == 4800 ? '4' : baud == 1200 ? '1' : '2'; }

std::string kovmar(int port, const Family& f, int units, int baud, const std::string& tty) {
    std::ostringstream s;
    s << "[System]\nName=bench\nLanguage=0\nEventLog=2\nNodemon=1\nDelayOfAlarm=0\n"
      << "[Serial_00]\nCheckRate=0\n[Network]\nPort=" << port << "\nServer=0\nCheckRate=5\n";
    for (int u = 0; u < units; ++u) {
        char sec[16];
        std::snprintf(sec, sizeof sec, "%02d", u);
        s << "[UPS_" << sec << "]\nName=U" << sec << "\nType=" << f.type << rate_char(baud) << f.type_end
          << "\nConnection=0\nPort=" << tty << "\nAddress=" << u << "\n";
    }
    return s.str();
}

const char* kJobs = "[Job_02]\nLog=1\n[Job_03]\nLog=1\n";

// Requests of unit `id` in a status text of the simulator, from its counters; -1 when
// the unit's line is not there.
long requests_in(const std::string& status, const Family& f, int id) {
    const std::string head = "unit " + std::to_string(id) + " counters ";
    const auto at = status.find(head);
    if (at == std::string::npos) return -1;
    const std::string line = status.substr(at, status.find('\n', at) - at);
    long n = 0;
    for (const char* c : f.counters) {
        const auto k = line.find(std::string(" ") + c + "=");
        if (k != std::string::npos) n += std::strtol(line.c_str() + k + std::strlen(c) + 2, nullptr, 10);
    }
    return n;
}

// Requests of units 0..units-1 so far, from one status of the simulator; empty when
// unreadable.
std::vector<long> requests(e2e::Upssim& sim, const Family& f, int units) {
    auto r = sim.command("status");
    if (!r) return {};
    std::vector<long> n(static_cast<std::size_t>(units));
    for (int u = 0; u < units; ++u) n[u] = requests_in(*r, f, u);
    return n;
}

// Per unit, when its request count was first and last seen to move during a window, and
// by how much in between: its refresh interval is the time between those two moves over
// the requests between them, so it does not depend on where the window cut the polls.
struct UnitPolls {
    long first_n = -1, last_n = -1;
    double first_at = -1, last_at = -1;
    long intervals() const { return first_n < 0 ? 0 : last_n - first_n; }
    double refresh() const { return intervals() > 0 ? (last_at - first_at) / static_cast<double>(intervals()) : -1; }
};

// Refresh intervals are taken from at least this many polls of every unit.
constexpr long kMinIntervals = 3;

// Wire time of the exchanges in the frame log from byte offset `from` on: bytes of every
// request (RX) and answer (TX) at the baud rate, plus the turnaround from a request to the
// answer that follows it. Its mean over the exchanges, in seconds; -1 without exchanges.
double exchange_floor(const std::string& log_path, std::streamoff from, int baud) {
    std::ifstream in(log_path);
    in.seekg(from);
    std::string line;
    double sum = 0, rx_at = -1;
    long exchanges = 0;
    int rx_bytes = 0;
    while (std::getline(in, line)) {
        // "YYYY-MM-DD HH:MM:SS.mmm RX AA BB | note"
        if (line.size() < 28) continue;
        const std::string dir = line.substr(24, 2);
        const auto bar = line.find(" | ");
        if (bar == std::string::npos || bar < 27) continue;
        int bytes = 0;
        std::istringstream hex(line.substr(27, bar - 27));
        std::string tok;
        while (hex >> tok) ++bytes;
        const double at = std::stod(line.substr(17, 6));  // seconds within the minute
        if (dir == "RX") {
            rx_bytes = bytes;
            rx_at = at;
        } else if (dir == "TX" && rx_at >= 0) {
            double turn = at - rx_at;
            if (turn < 0) turn += 60;
            sum += (rx_bytes + bytes) * 10.0 / baud + turn;
            ++exchanges;
            rx_at = -1;
        }
    }
    return exchanges ? sum / static_cast<double>(exchanges) : -1;
}

// The rules walked with random phases on a line at its floor: the unit's status answers
// come every `period` s; a change is committed by the first status answer in a later whole
// second than the first one showing it; the status pass sees it at its next second.
double change_floor(double period, int samples, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> lat;
    for (int i = 0; i < samples; ++i) {
        const double phase = u(rng) * period, pass = u(rng), t0 = 100.0 + u(rng) * 10.0;
        double a = phase + std::ceil((t0 - phase) / period) * period;  // first answer after it
        const double first_sec = std::floor(a);
        while (std::floor(a) <= first_sec) a += period;
        const double seen = pass + std::ceil(a - pass);
        lat.push_back(seen - t0);
    }
    return bench::median(lat);
}

struct Result {
    double polls_s = -1, floor_s = -1, refresh_med = -1, refresh_max = -1, lat_med = -1, lat_max = -1,
           lat_floor = -1;
    int changes = 0, missed = 0;
};

int run_case(const std::string& program, const Family& f, int units, int baud, double window, double window_cap,
             int flips, bool with_changes, Result& res) {
    e2e::DaemonRun run(program, 46200, 100);
    if (!run.ok()) return 2;
    const std::string dir = run.dir().path();
    bench::ShortDir link_dir;
    const std::string tty = link_dir.tty();
    std::vector<std::string> args;
    for (int u = 0; u < units; ++u) {
        args.push_back("--unit");
        args.push_back(std::to_string(u) + ":" + f.sim + ":baud=" + std::to_string(baud));
    }
    const std::string log = dir + "frames.log";
    for (const char* a : {"--pace", "--link"}) args.push_back(a);
    args.push_back(tty);
    args.push_back("--log");
    args.push_back(log);
    e2e::Upssim sim;
    if (!sim.start(dir, args)) {
        std::fprintf(stderr, "line: upssim did not start: %s\n", sim.errors().c_str());
        return 2;
    }
    run.dir().write_kovmar(kovmar(run.port(), f, units, baud, tty));
    run.dir().write("jobs.ini", kJobs);
    run.dir().write_lang(e2e::make_lang(e2e::kDaemonTexts));
    if (!run.start() || !run.wait_main_loop(std::chrono::seconds(10))) {
        std::fprintf(stderr, "line: %s did not start\n%s", program.c_str(), run.output().c_str());
        return 2;
    }
    // Every unit answering before the window opens.
    const double settle_end = bench::now_s() + 30;
    for (;;) {
        bool all = true;
        if (auto s = run.segment()) {
            for (int u = 0; u < units && all; ++u)
                all = s->u8(e2e::seg::record_offset(u) + e2e::seg::kDevDataValid) == 1 &&
                      s->u8(e2e::seg::record_offset(u) + e2e::seg::kDevCommStatus) == 0;
        } else {
            all = false;
        }
        if (all) break;
        if (bench::now_s() > settle_end) {
            std::fprintf(stderr, "line: not every unit answered\n");
            return 2;
        }
        bench::sleep_s(0.1);
    }
    bench::sleep_s(1.0);

    // Polls a second over the window; each unit's refresh interval from the moves of its
    // count, sampled every 50 ms. The window lasts `window` seconds and, on a slow line,
    // on until every unit has shown kMinIntervals intervals (at most `window_cap`).
    std::streamoff log_from = 0;
    {
        std::ifstream l(log, std::ios::ate);
        log_from = l.tellg();
    }
    const double t_a = bench::now_s();
    const std::vector<long> before = requests(sim, f, units);
    if (before.empty()) return 2;
    std::vector<long> seen = before, after = before;
    std::vector<UnitPolls> polls(static_cast<std::size_t>(units));
    for (;;) {
        bench::sleep_s(0.05);
        const std::vector<long> now = requests(sim, f, units);
        const double at = bench::now_s();
        if (now.empty()) return 2;
        bool enough = true;
        for (int u = 0; u < units; ++u) {
            if (now[u] != seen[u]) {
                UnitPolls& p = polls[u];
                if (p.first_n < 0) {
                    p.first_n = now[u];
                    p.first_at = at;
                }
                p.last_n = now[u];
                p.last_at = at;
                seen[u] = now[u];
            }
            enough = enough && polls[u].intervals() >= kMinIntervals;
        }
        after = now;
        if (at - t_a >= window_cap || (at - t_a >= window && enough)) break;
    }
    const double t_b = bench::now_s();
    long total = 0;
    std::vector<double> refresh;
    for (int u = 0; u < units; ++u) {
        total += after[u] - before[u];
        const double r = polls[u].refresh();
        refresh.push_back(r >= 0 ? r : t_b - t_a);  // not two moves: at least the window
    }
    res.polls_s = static_cast<double>(total) / (t_b - t_a);
    const double ex = exchange_floor(log, log_from, baud);
    res.floor_s = ex > 0 ? 1.0 / ex : -1;
    res.refresh_med = bench::median(refresh);
    res.refresh_max = bench::maximum(refresh);

    if (with_changes) {
        bench::LogWatch watch;
        if (!watch.open(dir, "event.log")) return 2;
        watch.skip();
        std::mt19937 rng(777u + static_cast<unsigned>(units * 10 + baud));
        std::uniform_real_distribution<double> gap(0.3, 1.3);
        std::vector<double> lat;
        const int last = units - 1;
        for (int i = 0; i < flips; ++i) {
            const bool to_battery = (i % 2) == 0;
            bench::sleep_s(gap(rng));
            const double t0 = bench::now_s();
            if (!sim.command_ok("set " + std::to_string(last) + " battery " + (to_battery ? "1" : "0"))) return 2;
            auto at = watch.wait_code(to_battery ? 2 : 3, 45);
            if (!at) {
                ++res.missed;
                continue;
            }
            lat.push_back(*at - t0);
        }
        res.changes = static_cast<int>(lat.size());
        if (!lat.empty()) {
            res.lat_med = bench::median(lat);
            res.lat_max = bench::maximum(lat);
        }
        // The unit's status answers come every units x status_every exchanges on a line at
        // its floor.
        if (ex > 0 && f.status_every > 0) res.lat_floor = change_floor(units * f.status_every * ex, 100000, 4242);
    }
    run.proc().stop(std::chrono::seconds(5));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Args args(argc, argv);
    const std::string program = args.str("--program", "trelvane");
    const bool smoke = args.flag("--smoke");
    const double window = args.num("--seconds", smoke ? 3 : 10);
    const double window_cap = std::max(window, args.num("--max-seconds", smoke ? 3 : 60));
    int flips = static_cast<int>(args.num("--flips", smoke ? 2 : 8));
    if (flips % 2) ++flips;
    const std::string only_family = args.str("--family", "");
    std::vector<int> counts = {1, 4, 16};
    std::vector<int> bauds = {9600, 2400};
    if (smoke) {
        counts = {4};
        bauds = {9600};
    }
    // One set-up alone (more changes of one figure in the same time).
    if (args.num("--units", 0) > 0) counts = {static_cast<int>(args.num("--units", 0))};
    if (args.num("--baud", 0) > 0) bauds = {static_cast<int>(args.num("--baud", 0))};
    int status = 0;
    for (const Family* f : {&kTorva, &kQuelm}) {
        if (!only_family.empty() && only_family != f->sim) continue;
        for (int baud : bauds) {
            for (int n : counts) {
                Result r;
                const bool changes = true;
                if (run_case(program, *f, n, baud, window, window_cap, flips, changes, r) != 0) {
                    status = 1;
                    continue;
                }
                char tag[64];
                std::snprintf(tag, sizeof tag, "line %s x%d %d Bd", f->name, n, baud);
                const bool have = r.polls_s > 0 && r.floor_s > 0;
                bench::row(std::string(tag) + " polls", r.polls_s, r.floor_s, "/s", ">= 0.8x floor",
                           have ? (r.polls_s >= 0.8 * r.floor_s) : 0, 2);
                bench::row(std::string(tag) + " refresh median / max", r.refresh_med,
                           r.floor_s > 0 ? n / r.floor_s : -1, "s", "", -1, 2);
                if (r.refresh_max >= 0) {
                    char b[160];
                    std::snprintf(b, sizeof b, "%s: slowest unit refreshed every %.2f s", tag, r.refresh_max);
                    bench::note(b);
                }
                if (changes) {
                    const bool target = f == &kTorva && n == 16 && baud == 9600;
                    bench::row(std::string(tag) + " change to log median", r.lat_med, r.lat_floor, "s",
                               target ? "<= 1.2x floor" : "", target ? (r.lat_med >= 0 && r.lat_med <= 1.2 * r.lat_floor) : -1, 2);
                    bench::row(std::string(tag) + " change to log max", r.lat_max, -1, "s", "", -1, 2);
                    char b[160];
                    std::snprintf(b, sizeof b, "%s: %d changes of the last unit logged, %d without a line", tag,
                                  r.changes, r.missed);
                    bench::note(b);
                }
            }
        }
    }
    return status;
}
