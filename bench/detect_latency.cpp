// Detection latency: the time from a simulated unit's change between mains and battery to
// the arrival of the event-log line of event 2 (on battery) or event 3 (back on mains),
// beside the floor that the polling and status-test rules allow at the unit's baud rate.
// It drives the real daemon and simulator only; it asserts nothing about time.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/segment.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

namespace {

// Wire facts of the TORVA unit used here (variant 0): one poll byte, a 103-byte answer,
// 8N1 = 10 bit times a byte.
constexpr int kPollBytes = 1;
constexpr int kAnswerBytes = 103;
constexpr double kTick = 0.25;        // polling engine tick and status-word rebuild
constexpr double kStatusPass = 1.0;   // status test period

// ---- the floor from the rules ---------------------------------------------------
// A Monte Carlo walk of the rules with every phase drawn at random: the engine's tick
// phase, the status test's phase and the moment of the change. Polls go out on ticks,
// at most one per poll interval of whole seconds; a complete answer wakes the engine, which
// takes it and sends the next poll at once when the interval allows (with --tick-pace, as
// before the engine stepped on wake-ups: taken at the next tick, the next poll a tick
// later); the answer lands `wire` seconds later; a change is committed by
// the first answer whose whole second is later than that of the first answer showing
// it (DelayOfAlarm 0); the commit rebuilds the status word at once (the decoders do, for
// both families), else the status word follows at the next 250 ms tick; the status test
// sees it at its next pass.
struct Floor {
    double median = 0, p95 = 0, max = 0;
};

Floor floor_model(int check_rate, double wire, bool rebuild_at_commit, bool wake, int samples, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> lat;
    lat.reserve(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double tau = u(rng) * kTick;      // tick phase
        const double psi = u(rng) * kStatusPass;  // status pass phase
        const double t0 = 20.0 + u(rng) * 10.0;   // the change
        // Walk the polls from a start well before the change.
        double t = tau;           // current tick
        double last_poll_sec = -1e9;
        double pending_sec = -1;  // whole second of the first answer showing the change
        double commit = -1;
        bool outstanding = false;
        double answer_at = 0, sent_at = 0;
        bool skip_send = false;
        while (commit < 0 && t < t0 + 60) {
            // Take an answer that has landed by this tick.
            skip_send = false;
            while (outstanding && answer_at <= t && commit < 0) {
                outstanding = false;
                if (sent_at >= t0) {
                    const double sec = std::floor(answer_at);
                    if (pending_sec < 0) pending_sec = sec;
                    else if (sec > pending_sec) commit = answer_at;
                }
                if (commit >= 0) break;
                if (!wake) {
                    skip_send = true;  // no send in the tick that took an outcome
                    break;
                }
                // The complete answer wakes the engine, which takes it and sends the next
                // poll at once when the interval allows.
                const double sec = std::floor(answer_at);
                if (check_rate == 0 || sec - last_poll_sec >= check_rate) {
                    outstanding = true;
                    sent_at = answer_at;
                    answer_at = sent_at + wire;
                    last_poll_sec = sec;
                }
            }
            if (commit >= 0) break;
            const double sec = std::floor(t);
            const bool interval_ok = check_rate == 0 || sec - last_poll_sec >= check_rate;
            if (!outstanding && !skip_send && interval_ok) {
                outstanding = true;
                sent_at = t;
                answer_at = t + wire;
                last_poll_sec = sec;
            }
            t += kTick;
        }
        const double rebuilt =
            rebuild_at_commit ? commit : tau + std::ceil((commit - tau) / kTick - 1e-12) * kTick;
        const double pass = psi + std::ceil((rebuilt - psi) / kStatusPass - 1e-12) * kStatusPass;
        lat.push_back(pass - t0);
    }
    return {bench::median(lat), bench::percentile(lat, 95), bench::maximum(lat)};
}

std::string kovmar(int port, int check_rate, const std::string& tty, int baud) {
    std::ostringstream s;
    s << "[System]\nName=bench\nLanguage=0\nEventLog=2\nNodemon=1\nDelayOfAlarm=0\n"
      << "[Serial_00]\nDevice=" << tty << "\n";
    if (check_rate >= 0) s << "CheckRate=" << check_rate << "\n";
    s << "[Network]\nPort=" << port << "\nServer=0\nCheckRate=5\n"
      << "[UPS_00]\nName=BenchUPS\nType=TORVA-" << (baud == 9600 ? '9' : baud == 4800 ? '4' : baud == 1200 ? '1' : '2')
      << "-UPSSIM\nConnection=0\nPort=" << tty << "\nAddress=0\nDevice=1\n";
    return s.str();
}

const char* kJobs =
    "[Job_02]\nLog=1\nLogDelay=0\n"
    "[Job_03]\nLog=1\nLogDelay=0\n";

// Waits until the unit answers (communication status 0 with valid data) and its status
// word has stayed the same, without the on-battery bit, for `stable_s` seconds.
bool wait_settled(const e2e::DaemonRun& run, double timeout_s, double stable_s) {
    const double end = bench::now_s() + timeout_s;
    double since = -1;
    int last = -1;
    while (bench::now_s() < end) {
        auto seg = run.segment();
        if (seg) {
            const auto base = e2e::seg::record_offset(0);
            const int cs = seg->u8(base + e2e::seg::kDevCommStatus);
            const int sw = seg->u16(base + e2e::seg::kDevStatusWord);
            if (cs == 0 && !(sw & 0x8004)) {
                if (sw != last) {
                    last = sw;
                    since = bench::now_s();
                } else if (bench::now_s() - since >= stable_s) {
                    return true;
                }
            } else {
                last = -1;
            }
        }
        bench::sleep_s(0.05);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Args args(argc, argv);
    const std::string program = args.str("--program", "trelvane");
    const std::string cr_text = args.str("--check-rate", "1");
    const int check_rate = cr_text == "default" ? -1 : static_cast<int>(args.num("--check-rate", 1));
    const bool smoke = args.flag("--smoke");
    const bool verbose = args.flag("--verbose");
    int flips = static_cast<int>(args.num("--flips", smoke ? 2 : 40));
    if (flips % 2) ++flips;  // every segment ends back on mains
    const int restarts = std::max(1, static_cast<int>(args.num("--restarts", smoke ? 1 : 10)));
    const int baud = static_cast<int>(args.num("--baud", 9600));
    const unsigned seed = static_cast<unsigned>(args.num("--seed", 12345));
    const double timeout_s = args.num("--timeout", 12);

    const int cr_rules = check_rate < 0 ? 0 : check_rate;  // an absent key reads as 0
    const double wire = (kPollBytes + kAnswerBytes) * 10.0 / baud;
    // --tick-rebuild: the status word only at the 250 ms ticks (a slower floor).
    const bool tick_rebuild = args.flag("--tick-rebuild");
    // --tick-pace: answers taken and polls sent only at the 250 ms ticks (the engine before
    // it stepped on wake-ups).
    const bool tick_pace = args.flag("--tick-pace");
    const Floor fl = floor_model(cr_rules, wire, !tick_rebuild, !tick_pace, smoke ? 2000 : 200000, seed);
    const std::string tag = program + " CR " + (check_rate < 0 ? std::string("0 (default)") : cr_text);

    e2e::DaemonRun run(program, 46000, 100);
    if (!run.ok()) {
        std::fprintf(stderr, "detect: no free port\n");
        return 2;
    }
    const std::string dir = run.dir().path();
    e2e::Upssim sim;
    bench::ShortDir link_dir;
    const std::string tty = link_dir.tty();
    if (!sim.start(dir, {"--unit", "0:torva:baud=" + std::to_string(baud), "--pace", "--link", tty})) {
        std::fprintf(stderr, "detect: upssim did not start: %s\n", sim.errors().c_str());
        return 2;
    }
    run.dir().write_kovmar(kovmar(run.port(), check_rate, tty, baud));
    run.dir().write("jobs.ini", kJobs);
    run.dir().write_lang(e2e::make_lang(e2e::kDaemonTexts));

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> gap(0.3, 1.3);  // spreads the change over the poll phase
    std::vector<double> lat2, lat3;
    int missed = 0;
    const int per_segment = std::max(2, (flips / restarts) & ~1);
    int done = 0, segments = 0;
    for (int segment = 0; done < flips; ++segment, ++segments) {
        // A start at a random moment gives each segment its own phase of the daemon's
        // one-second main loop against the clock's seconds.
        bench::sleep_s(gap(rng) - 0.3);
        if (!run.start({}, "stdout" + std::to_string(segment) + ".txt") || !run.wait_main_loop(std::chrono::seconds(10))) {
            std::fprintf(stderr, "detect: %s did not start its main loop\n%s", program.c_str(),
                         run.output("stdout" + std::to_string(segment) + ".txt").c_str());
            return 2;
        }
        if (!wait_settled(run, 30, 1.5)) {
            std::fprintf(stderr, "detect: the unit never answered steadily\n");
            return 2;
        }
        bench::LogWatch watch;
        if (!watch.open(dir, "event.log")) {
            std::fprintf(stderr, "detect: inotify failed\n");
            return 2;
        }
        watch.skip();
        for (int i = 0; i < per_segment && done < flips; ++i, ++done) {
            const bool to_battery = (i % 2) == 0;
            bench::sleep_s(gap(rng));
            const double t0 = bench::now_s();
            if (!sim.command_ok(std::string("set 0 battery ") + (to_battery ? "1" : "0"))) {
                std::fprintf(stderr, "detect: simulator refused the change\n");
                return 2;
            }
            auto at = watch.wait_code(to_battery ? 2 : 3, timeout_s);
            if (!at) {
                ++missed;
                std::fprintf(stderr, "detect: no event %d line within %.0f s\n", to_battery ? 2 : 3, timeout_s);
                if (!to_battery) continue;
                // Put the unit back on mains so the next pair starts from the same state.
                continue;
            }
            (to_battery ? lat2 : lat3).push_back(*at - t0);
            if (smoke || verbose) {
                timespec wall{};
                clock_gettime(CLOCK_REALTIME, &wall);
                const double frac = static_cast<double>(wall.tv_nsec) * 1e-9;
                std::fprintf(stderr, "detect: segment %d event %d after %.3f s (line at wall .%03d)\n", segment,
                             to_battery ? 2 : 3, *at - t0, static_cast<int>(frac * 1000));
            }
        }
        sim.command_ok("set 0 battery 0");
        run.proc().stop(std::chrono::seconds(5));
    }

    auto emit = [&](const char* ev, const std::vector<double>& v) {
        const bool have = !v.empty();
        const double med = have ? bench::median(v) : -1, p95 = have ? bench::percentile(v, 95) : -1,
                     mx = have ? bench::maximum(v) : -1;
        bench::row("detect " + tag + " " + ev + " median", med, fl.median, "s", "<= 2.2 s",
                   have ? (med <= 2.2) : 0);
        bench::row("detect " + tag + " " + ev + " p95", p95, fl.p95, "s", "", -1);
        bench::row("detect " + tag + " " + ev + " max", mx, fl.max, "s", "<= 3.5 s", have ? (mx <= 3.5) : 0);
    };
    emit("ev2", lat2);
    emit("ev3", lat3);
    char b[256];
    std::snprintf(b, sizeof b,
                  "detect %s: %zu+%zu changes over %d daemon start(s), %d without a line; TORVA unit at %d Bd, "
                  "wire %.3f s a poll; floor with random phases, status word %s",
                  tag.c_str(), lat2.size(), lat3.size(), segments, missed, baud, wire,
                  tick_rebuild ? "at the next tick" : "rebuilt at the commit");
    bench::note(b);
    return (lat2.empty() || lat3.empty()) ? 1 : 0;
}
