// Agent request service: round trips per second and latency of GET_STATUS and
// GET_DEVDATA datagrams against the real daemon, one request outstanding and a window
// of them, beside a plain UDP echo server on the same CPUs as the floor. The request
// bytes are laid out here by hand from the packet tables; loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/prog_dir.h"
#include "tests/e2e/harness/wait.h"

namespace {

constexpr int kUnits = 16;  // device numbers 1..16 tell the replies in a window apart
constexpr std::uint16_t kGetStatus = 3;
constexpr std::uint16_t kGetDevData = 4;
constexpr std::size_t kStatusReply = 16 + 79;
constexpr std::size_t kDevDataReply = 16 + 676;

void le16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void le32(std::uint8_t* p, unsigned long v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
unsigned rd16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

// Request header (16 bytes): Ident, Dev, ActualPacket 0, TotalPackets 1, Size = whole
// length, Password 0, RR 0 (request); payload: the version text "**0200".
std::array<std::uint8_t, 22> request(std::uint16_t ident, unsigned dev) {
    std::array<std::uint8_t, 22> r{};
    le16(&r[0], ident);
    le16(&r[2], dev);
    le16(&r[4], 0);
    le16(&r[6], 1);
    le32(&r[8], 22);
    le16(&r[12], 0);
    le16(&r[14], 0);
    std::memcpy(&r[16], "**0200", 6);
    return r;
}

struct Result {
    double rate = -1, p50 = -1, p99 = -1;
    long replies = 0, lost = 0, bad = 0;
    long in_period = 0;       // replies that came back while requests were being sent
    double seconds = 0;       // the sending period
    std::vector<double> lat;  // seconds
};

// Pools rounds of one figure: replies over the summed sending time, latencies together.
void add(Result& into, const Result& r) {
    into.replies += r.replies;
    into.lost += r.lost;
    into.bad += r.bad;
    into.in_period += r.in_period;
    into.seconds += r.seconds;
    into.lat.insert(into.lat.end(), r.lat.begin(), r.lat.end());
    if (!into.lat.empty() && into.seconds > 0) {
        into.rate = static_cast<double>(into.in_period) / into.seconds;
        into.p50 = bench::percentile(into.lat, 50) * 1e6;
        into.p99 = bench::percentile(into.lat, 99) * 1e6;
    }
}

int client_socket(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<unsigned short>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Keeps `window` requests outstanding for `seconds`; a reply is matched by its device
// number, a request without a reply after `lost_after` seconds counts as lost.
Result measure(int port, std::uint16_t ident, std::size_t reply_len, int window, double seconds,
               bool daemon_reply) {
    Result res;
    int fd = client_socket(port);
    if (fd < 0) return res;
    if (window > kUnits) window = kUnits;
    const double lost_after = 2.0;
    std::array<double, kUnits + 1> sent{};
    sent.fill(-1);
    std::vector<std::array<std::uint8_t, 22>> reqs;
    for (int d = 0; d <= kUnits; ++d) reqs.push_back(request(ident, static_cast<unsigned>(d)));
    std::vector<double> lat;
    lat.reserve(1 << 20);
    int outstanding = 0;
    unsigned next = 1;
    const double start = bench::now_s();
    const double stop_at = start + seconds;
    long in_period = 0;
    std::uint8_t buf[2600];
    for (;;) {
        double now = bench::now_s();
        const bool sending = now < stop_at;
        while (sending && outstanding < window) {
            while (sent[next] >= 0) next = next % kUnits + 1;
            // Stamped before send(): the wake-up of the server, paid inside send() when both
            // share a CPU, is part of the round trip.
            const double at = bench::now_s();
            if (::send(fd, reqs[next].data(), reqs[next].size(), 0) != static_cast<ssize_t>(reqs[next].size()))
                break;
            sent[next] = at;
            ++outstanding;
            next = next % kUnits + 1;
        }
        if (!sending && outstanding == 0) break;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            now = bench::now_s();
            const unsigned dev = n >= 16 ? rd16(buf + 2) : 0;
            const bool shape_ok = static_cast<std::size_t>(n) == reply_len && rd16(buf) == ident &&
                                  (!daemon_reply || rd16(buf + 14) == 1);
            if (dev < 1 || dev > kUnits || sent[dev] < 0 || !shape_ok) {
                ++res.bad;
                continue;
            }
            lat.push_back(now - sent[dev]);
            sent[dev] = -1;
            --outstanding;
            ++res.replies;
            if (now <= stop_at) ++in_period;
        }
        now = bench::now_s();
        for (unsigned d = 1; d <= kUnits; ++d)
            if (sent[d] >= 0 && now - sent[d] > lost_after) {
                sent[d] = -1;
                --outstanding;
                ++res.lost;
            }
    }
    ::close(fd);
    Result out;
    res.in_period = in_period;
    res.seconds = seconds;
    res.lat = std::move(lat);
    add(out, res);
    return out;
}

std::string kovmar(int port) {
    std::ostringstream s;
    s << "[System]\nName=bench\nLanguage=0\nEventLog=2\nNodemon=1\nPasswordProtection=0\n"
      << "[Network]\nPort=" << port << "\nServer=1\nCheckRate=5\n";
    // Units reached by no transport (link kind 2): configured slots the server answers
    // for, with nothing polled behind them.
    for (int i = 0; i < kUnits; ++i) {
        char b[160];
        std::snprintf(b, sizeof b,
                      "[UPS_%02d]\nName=Unit%02d\nType=TORVA-2-UPSSIM\nConnection=2\nIPAddress=127.0.0.1\nDevice=%d\n",
                      i, i, i + 1);
        s << b;
    }
    return s.str();
}

bool answers(int port, double timeout_s) {
    const double end = bench::now_s() + timeout_s;
    while (bench::now_s() < end) {
        Result r = measure(port, kGetStatus, kStatusReply, 1, 0.05, true);
        if (r.replies > 0) return true;
        bench::sleep_s(0.2);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Args args(argc, argv);
    const std::string program = args.str("--program", "trelvane");
    const bool smoke = args.flag("--smoke");
    const double seconds = args.num("--seconds", smoke ? 0.3 : 3);
    const int window = static_cast<int>(args.num("--window", 16));
    const int rounds = std::max(1, static_cast<int>(args.num("--rounds", smoke ? 1 : 3)));

    const std::vector<int> all = bench::allowed_cpus();
    int cpu_server = 0, cpu_client = 0;
    const bool pinned = bench::pick_cpu_pair(cpu_server, cpu_client);

    e2e::DaemonRun run(program, 46100, 100);
    if (!run.ok()) {
        std::fprintf(stderr, "agent: no free port\n");
        return 2;
    }
    run.dir().write_kovmar(kovmar(run.port()));
    run.dir().write_lang(e2e::make_lang(e2e::kDaemonTexts));
    if (pinned) bench::pin_to(cpu_server);  // what is started now inherits the CPU
    const bool started = run.start();
    if (pinned) bench::pin_to(cpu_client);
    if (!started || !run.wait_main_loop(std::chrono::seconds(10))) {
        std::fprintf(stderr, "agent: %s did not start its main loop\n%s", program.c_str(), run.output().c_str());
        return 2;
    }
    const bool serving = answers(run.port(), 10);
    if (!serving) std::fprintf(stderr, "agent: %s does not answer GET_STATUS on port %d\n", program.c_str(), run.port());

    struct Kind {
        const char* name;
        std::uint16_t ident;
        std::size_t reply;
    } kinds[] = {{"GET_STATUS", kGetStatus, kStatusReply}, {"GET_DEVDATA", kGetDevData, kDevDataReply}};

    int status = serving ? 0 : 1;
    for (const Kind& k : kinds) {
        // The floor: an echo server on the daemon's CPU, replying as many bytes.
        e2e::ProgDir edir("trv_bench_echo");
        e2e::Process echo;
        e2e::StartOptions opt;
        opt.stdout_path = edir.file("port.txt");
        if (pinned) bench::pin_to(cpu_server);
        const std::string echo_exe = e2e::bin_dir() + "/../bench/udp_echo";
        echo.start({echo_exe, "--reply-bytes", std::to_string(k.reply)}, opt);
        if (pinned) bench::pin_to(cpu_client);
        int echo_port = 0;
        e2e::wait_until(
            [&] {
                echo_port = std::atoi(edir.read("port.txt").c_str());
                return echo_port > 0;
            },
            std::chrono::seconds(5));
        // Both pinnings: client and server on one CPU, and on two (where the figure mostly
        // measures the cost of waking the other CPU).
        for (const bool same_cpu : {false, true}) {
        if (!pinned && same_cpu) continue;
        if (pinned) bench::pin_to(same_cpu ? cpu_server : cpu_client);
        const std::string pinning = !pinned ? "" : same_cpu ? " 1cpu" : " 2cpu";
        for (int w : {1, window}) {
            // Floor and daemon take turns, so that a passing load on the machine falls on both.
            Result f, d;
            for (int round = 0; round < rounds; ++round) {
                if (echo_port > 0) add(f, measure(echo_port, k.ident, k.reply, w, seconds / rounds, false));
                if (serving) add(d, measure(run.port(), k.ident, k.reply, w, seconds / rounds, true));
            }
            const std::string tag = std::string("agent ") + program + " " + k.name + pinning + " w" + std::to_string(w);
            bench::row(tag + " rate", d.rate, f.rate, "req/s", ">= 70% of floor",
                       d.rate >= 0 && f.rate > 0 ? d.rate >= 0.7 * f.rate : 0, 0);
            bench::row(tag + " p50", d.p50, f.p50, "us", "<= 2x floor",
                       d.p50 >= 0 && f.p50 > 0 ? d.p50 <= 2 * f.p50 : 0, 1);
            bench::row(tag + " p99", d.p99, f.p99, "us", "", -1, 1);
            if (d.lost || d.bad || f.lost || f.bad) {
                char b[200];
                std::snprintf(b, sizeof b, "%s: daemon lost %ld, unmatched %ld; echo lost %ld, unmatched %ld",
                              tag.c_str(), d.lost, d.bad, f.lost, f.bad);
                bench::note(b);
            }
            if (smoke && d.replies == 0) status = 1;
        }
        }
        if (pinned) bench::pin_to(cpu_client);
        echo.stop(std::chrono::seconds(1));
    }
    if (pinned)
        bench::note("agent: server (daemon, echo) on CPU " + std::to_string(cpu_server) + ", client on CPU " +
                    std::to_string(cpu_client) + " (2cpu) or " + std::to_string(cpu_server) + " (1cpu); " + std::to_string(static_cast<int>(seconds * 1000)) + " ms per figure in " +
                    std::to_string(rounds) + " turns with the floor");
    bench::unpin(all);
    run.proc().stop(std::chrono::seconds(5));
    return status;
}
