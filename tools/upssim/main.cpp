// upssim: simulated TORVA and QUELM UPS units answering on one pseudo-terminal, driven by
// a control socket. A test peer of the daemon: it must never link or include the
// project's own libraries, and it must leave nothing behind (link, socket) when it ends.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tools/upssim/control.h"
#include "tools/upssim/line.h"
#include "tools/upssim/sim_process.h"

using namespace upssim;

namespace {

// Runs either as a one-shot control client ("ctl") or as the simulator itself. The simulator opens
// a pseudo-terminal and, if asked, a symlink and a control socket, prints the slave path and
// enters run, a single-threaded ppoll loop. Bytes read from the master go to Line::feed; answers
// come back through the send callback into Sim::out, which write_out drains, paced or at once.
// Control clients are served in the same loop and act on the same Line, so no locking is needed.
// Once setup has begun, each exit passes through cleanup, either from fail or at the end of run.
const char kUsage[] =
    "usage: upssim --unit UNIT [--unit UNIT]... [--link PATH] [--control PATH] [--log PATH|-] [--pace]\n"
    "       upssim ctl SOCKET COMMAND [ARG]...\n"
    "\n"
    "Simulates UPS units on one pseudo-terminal and prints the slave path on stdout.\n"
    "  --unit ID:FAMILY[:OPTION]...   one unit; ID 0..15 names it in control commands\n"
    "      FAMILY  torva | quelm21 | quelm30 (transfer switch)\n"
    "      OPTION  addr=N (default ID)  baud=1200|2400|4800|9600 (default 2400)  silent  badcheck\n"
    "              torva: variant=0|1|2  code=N (model code)  fw=N\n"
    "              quelm: crc | sum (default)  phases=1..4  fw=TEXT  nak\n"
    "  --link PATH      symlink PATH to the slave pty (replaces an older symlink only)\n"
    "  --control PATH   UNIX stream socket for control commands, one per line\n"
    "  --log PATH       frame log (every frame received and sent, hex, time-stamped); - = stderr\n"
    "  --pace           pace output bytes at the answering unit's baud rate (8N1: 10 bits a byte)\n"
    "  ctl SOCKET ...   send one control command and print the reply (exit 0 OK, 1 ERR, 2 failed)\n";

// Monotonic, so setting the system clock disturbs neither the pacing nor the reply deadline, nor
// the pause test in Line::feed, which gets this value in milliseconds.
int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

FILE* g_log = nullptr;

// Installed as Line::log only when a log was asked for. Each entry is flushed so that a reader can
// follow the log while the simulator runs.
void log_frame(const char* dir, const Bytes& b, const std::string& note) {
    if (!g_log) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    char when[40];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(g_log, "%s.%03ld %s %s | %s\n", when, ts.tv_nsec / 1000000L, dir,
                 to_hex(b.data(), b.size()).c_str(), note.c_str());
    std::fflush(g_log);
}

speed_t speed_of(int baud) {
    switch (baud) {
        case 1200: return B1200;
        case 4800: return B4800;
        case 9600: return B9600;
        default: return B2400;
    }
}

// A path must leave room for the terminating zero, which the memset supplies; a longer one is
// refused, because a truncated path would name another socket.
bool fill_addr(const std::string& path, sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    return true;
}

// ---- client mode -------------------------------------------------------------------

int ctl_main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string cmd;
    // The shell's words are joined again with single spaces: set, 0, battery and 1 become "set 0
    // battery 1".
    for (int i = 3; i < argc; ++i) cmd += (i > 3 ? " " : "") + std::string(argv[i]);
    // A line break inside an argument would make several commands, while the loop below stops at
    // the first complete reply.
    if (cmd.find('\n') != std::string::npos) {
        std::fputs("upssim ctl: a command is one line\n", stderr);
        return 2;
    }
    cmd += "\n";
    sockaddr_un a{};
    if (!fill_addr(argv[2], a)) {
        std::fprintf(stderr, "upssim ctl: bad socket path %s\n", argv[2]);
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "upssim ctl: cannot connect to %s: %s\n", argv[2], std::strerror(errno));
        if (fd >= 0) close(fd);
        return 2;
    }
    size_t off = 0;
    while (off < cmd.size()) {
        // send may take only part of the command, hence the offset. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a fatal SIGPIPE.
        ssize_t w = send(fd, cmd.data() + off, cmd.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::fprintf(stderr, "upssim ctl: send failed: %s\n", std::strerror(errno));
            close(fd);
            return 2;
        }
        off += static_cast<size_t>(w);
    }
    std::string reply;
    // Ten seconds for the whole reply, not for each read.
    int64_t deadline = mono_ns() + 10LL * 1000000000LL;
    for (;;) {
        // The reply ends with a line that is "OK" or starts with "ERR ".
        size_t end = reply.size() >= 1 && reply.back() == '\n' ? reply.rfind('\n', reply.size() - 2) : std::string::npos;
        // Stays empty until the reply ends in a line break, so an "OK" whose line break is still
        // on its way isn't taken as final. For "a\nOK\n" the search for the previous break starts
        // before the last one, finds index 1 and leaves "OK\n".
        std::string last = reply.empty() || reply.back() != '\n' ? "" :
                           reply.substr(end == std::string::npos ? 0 : end + 1);
        if (last == "OK\n" || last.rfind("ERR", 0) == 0) {
            std::fputs(reply.c_str(), stdout);
            close(fd);
            return last == "OK\n" ? 0 : 1;
        }
        int left = static_cast<int>((deadline - mono_ns()) / 1000000);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        reply.append(buf, static_cast<size_t>(r));
    }
    // What did arrive is still printed, but the exit code 2 tells it apart from a complete ERR
    // reply, which gives 1.
    std::fputs(reply.c_str(), stdout);
    std::fputs("upssim ctl: no complete reply\n", stderr);
    close(fd);
    return 2;
}

// ---- simulator -----------------------------------------------------------------------

struct Client {
    int fd = -1;
    // in is kept between calls of take_control_lines; out holds reply text that the socket hasn't
    // accepted yet.
    std::string in, out;
    // Set when no more input is to be served; run closes the socket only once out is empty.
    bool closing = false;
};

// Each byte carries its own baud rate, because the queue can hold answers of units with different
// rates.
struct OutByte {
    uint8_t b;
    int baud;
};

struct Sim {
    Line line;
    ControlState ctl;
    // -1 marks a descriptor that isn't open, which lets cleanup run after a failure at any stage
    // of setup.
    int master = -1, slave = -1, listen_fd = -1, sig_fd = -1;
    std::string slave_path, link_path, control_path;
    // Set only after this process has made the link or socket, so a failed start doesn't remove
    // somebody else's.
    bool link_made = false, control_made = false;
    std::vector<Client> clients;
    std::deque<OutByte> out;
    int64_t next_due = 0;  // pacing: when the next byte may go
};

void cleanup(Sim& s) {
    if (s.link_made) {
        char buf[512];
        ssize_t n = readlink(s.link_path.c_str(), buf, sizeof buf - 1);
        // The link goes only if it still points to our slave; another simulator may have replaced
        // it since. readlink adds no terminating zero, hence the length n.
        if (n >= 0 && std::string(buf, static_cast<size_t>(n)) == s.slave_path) unlink(s.link_path.c_str());
    }
    if (s.control_made) {
        struct stat st{};
        if (lstat(s.control_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(s.control_path.c_str());
    }
    for (Client& c : s.clients) close(c.fd);
    for (int fd : {s.listen_fd, s.sig_fd, s.slave, s.master})
        if (fd >= 0) close(fd);
}

// Callers build why from errno before the call, so the closing and unlinking in cleanup can't
// change the message. Returns the exit code for main.
int fail(Sim& s, const std::string& why) {
    std::fprintf(stderr, "upssim: %s\n", why.c_str());
    cleanup(s);
    return 1;
}

// Sends what may go now and returns when the queue is empty, the next byte isn't due or the master
// takes no more. Bytes leave the queue only after a successful write.
void write_out(Sim& s) {
    while (!s.out.empty()) {
        int64_t now = mono_ns();
        if (s.ctl.pace) {
            if (now < s.next_due) return;
            uint8_t b = s.out.front().b;
            ssize_t w = write(s.master, &b, 1);
            if (w != 1) return;  // full: poll for POLLOUT
            // 8N1: 10 bit times a byte. A byte after an idle line starts now.
            int64_t start = s.next_due > now - 1000000 ? s.next_due : now;
            // At 2400 baud a byte lasts about 4.17 ms. Counting from the due time while the delay
            // is under 1 ms keeps small wake-up delays from adding up: a byte due at 10.0 ms and
            // sent at 10.3 puts the next at 14.17, not 14.47.
            s.next_due = start + 10LL * 1000000000LL / s.out.front().baud;
            s.out.pop_front();
        } else {
            // A deque isn't contiguous, so a block is copied out first; after a short write only
            // the w bytes taken are erased.
            uint8_t buf[1024];
            size_t n = 0;
            while (n < sizeof buf && n < s.out.size()) buf[n] = s.out[n].b, ++n;
            ssize_t w = write(s.master, buf, n);
            if (w <= 0) return;
            s.out.erase(s.out.begin(), s.out.begin() + w);
        }
    }
}

void serve_client(Sim& s, Client& c) {
    std::vector<std::string> lines;
    const int open = take_control_lines(c.fd, c.in, lines);
    for (const std::string& line : lines) {
        // Commands that follow "quit" in the same batch are dropped without a reply.
        if (s.ctl.quit) break;
        c.out += run_command(s.line, s.ctl, line);
    }
    // A negative result means an overlong line, reported after the replies to the lines before it.
    // Zero also ends the client, but without an error text.
    if (open < 0) c.out += "ERR line too long\n";
    if (open <= 0) c.closing = true;
}

void flush_client(Client& c) {
    while (!c.out.empty()) {
        ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        // The rest stays in out; run then asks for POLLOUT on this socket and calls again.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The peer can't be reached any more. Dropping the text is needed, because run keeps a
        // closing client until its out is empty.
        if (w <= 0) {
            c.out.clear();
            c.closing = true;
            return;
        }
        c.out.erase(0, static_cast<size_t>(w));
    }
}

// The poll list is rebuilt each round in a fixed order: signal, master, listener if there is one,
// then the clients in the order of s.clients. The indexes used below depend on it.
int run(Sim& s) {
    for (;;) {
        std::vector<pollfd> p;
        p.push_back({s.sig_fd, POLLIN, 0});
        short mev = POLLIN;
        int64_t now = mono_ns();
        // POLLOUT is asked for only when a byte may go. A master that is writable while the next
        // byte isn't due would make ppoll return at once, over and over.
        bool due = !s.out.empty() && (!s.ctl.pace || now >= s.next_due);
        if (due) mev |= POLLOUT;
        p.push_back({s.master, mev, 0});
        if (s.listen_fd >= 0) p.push_back({s.listen_fd, POLLIN, 0});
        size_t first_client = p.size();
        for (Client& c : s.clients)
            p.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        timespec to{};
        timespec* top = nullptr;
        // Sleeps just until the next paced byte is due; otherwise top stays null and ppoll waits
        // for an event without limit.
        if (!s.out.empty() && s.ctl.pace && now < s.next_due) {
            int64_t d = s.next_due - now;
            to.tv_sec = d / 1000000000LL;
            to.tv_nsec = d % 1000000000LL;
            top = &to;
        }
        int r = ppoll(p.data(), p.size(), top, nullptr);
        if (r < 0 && errno != EINTR) return fail(s, std::string("poll: ") + std::strerror(errno));
        // After an interrupted call the revents fields say nothing, so the round starts again.
        if (r < 0) continue;
        if (p[0].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(s.sig_fd, &si, sizeof si) > 0) break;  // SIGTERM or SIGINT
        }
        if (p[1].revents & POLLIN) {
            uint8_t buf[4096];
            ssize_t n = read(s.master, buf, sizeof buf);
            if (n > 0) s.line.feed(buf, static_cast<size_t>(n), mono_ns() / 1000000);
        }
        // Comes after feed, so an answer can leave in the same round as its request.
        write_out(s);
        // Without a listener p[2] would be the first client, hence the test of listen_fd.
        if (s.listen_fd >= 0 && (p[2].revents & POLLIN)) {
            int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) s.clients.push_back(Client{fd, "", "", false});
        }
        size_t nclients = p.size() - first_client;
        // A client accepted just now stands at the end of s.clients and has no entry in p;
        // nclients leaves it for the next round. Removal waits until after this loop, so index i
        // means the same client in both lists.
        for (size_t i = 0; i < nclients && i < s.clients.size(); ++i) {
            if (p[first_client + i].revents & (POLLIN | POLLHUP | POLLERR)) serve_client(s, s.clients[i]);
        }
        for (Client& c : s.clients) flush_client(c);
        for (size_t i = 0; i < s.clients.size();) {
            if (s.clients[i].closing && s.clients[i].out.empty()) {
                close(s.clients[i].fd);
                s.clients.erase(s.clients.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        // Tested after flush_client, so the reply to "quit" gets a chance to leave before the
        // socket is closed.
        if (s.ctl.quit) break;
    }
    cleanup(s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Decided before getopt_long, so words of a control command are not parsed as options.
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return ctl_main(argc, argv);
    Sim s;
    std::string log_path;
    static const option opts[] = {
        {"unit", required_argument, nullptr, 'u'}, {"link", required_argument, nullptr, 'l'},
        {"control", required_argument, nullptr, 'c'}, {"log", required_argument, nullptr, 'g'},
        {"pace", no_argument, nullptr, 'p'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    int o;
    while ((o = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (o) {
            case 'u': {
                const std::string e = add_unit_option(s.line, optarg);
                if (!e.empty()) {
                    std::fprintf(stderr, "upssim: --unit %s: %s\n", optarg, e.c_str());
                    return 2;
                }
                break;
            }
            case 'l': s.link_path = optarg; break;
            case 'c': s.control_path = optarg; break;
            case 'g': log_path = optarg; break;
            case 'p': s.ctl.pace = true; break;
            case 'h': std::fputs(kUsage, stdout); return 0;
            default: std::fputs(kUsage, stderr); return 2;
        }
    }
    // Up to here nothing has been opened or created, so plain returns are enough; from the next
    // step on errors go through fail.
    if (optind < argc || s.line.units.empty()) {
        std::fputs(s.line.units.empty() ? "upssim: at least one --unit is needed\n" : "upssim: stray argument\n", stderr);
        std::fputs(kUsage, stderr);
        return 2;
    }
    s.sig_fd = stop_signal_fd();
    if (s.sig_fd < 0) return fail(s, std::string("signalfd: ") + std::strerror(errno));

    if (!log_path.empty()) {
        // The log is appended to, so earlier runs stay in it; the "e" closes it on exec.
        g_log = log_path == "-" ? stderr : std::fopen(log_path.c_str(), "ae");
        if (!g_log) return fail(s, "cannot open log " + log_path + ": " + std::strerror(errno));
        s.line.log = log_frame;
    }

    s.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0)
        return fail(s, std::string("pseudo-terminal: ") + std::strerror(errno));
    char name[256];
    if (ptsname_r(s.master, name, sizeof name) != 0) return fail(s, "ptsname failed");
    s.slave_path = name;
    // Holding the slave open keeps the master readable while no peer has the line open;
    // its settings (raw 8N1) are what a peer that opens the line finds.
    s.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s.slave < 0) return fail(s, "cannot open " + s.slave_path + ": " + std::strerror(errno));
    termios t{};
    tcgetattr(s.slave, &t);
    // Raw mode is essential: ETX is 0x03, by default the terminal's interrupt character, and echo
    // would send the answers back as input.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // A pseudo-terminal doesn't slow bytes to this rate; it is only the setting a peer reads back.
    // The timing comes from write_out.
    cfsetspeed(&t, speed_of(s.line.units.front().baud));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(s.slave, TCSANOW, &t);
    tcgetattr(s.master, &t);
    cfmakeraw(&t);
    tcsetattr(s.master, TCSANOW, &t);
    // write_out relies on a failing write when the buffer is full. A blocking one would stop the
    // loop, and with it the control socket and the signals.
    fcntl(s.master, F_SETFL, fcntl(s.master, F_GETFL) | O_NONBLOCK);

    s.line.send = [&s](const Bytes& b, int baud) {
        // An answer is dropped whole, never cut: with 65530 bytes queued, one of 10 bytes is left
        // out.
        if (s.out.size() + b.size() > 65536) return;  // nobody reads the line: drop
        for (uint8_t x : b) s.out.push_back({x, baud});
    };

    if (!s.link_path.empty()) {
        struct stat st{};
        // lstat looks at the link itself, so a symlink whose target is gone is found and replaced
        // too, while a file or directory of that name is left alone.
        if (lstat(s.link_path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) return fail(s, s.link_path + " exists and is not a symlink");
            unlink(s.link_path.c_str());
        }
        if (symlink(s.slave_path.c_str(), s.link_path.c_str()) != 0)
            return fail(s, "cannot link " + s.link_path + ": " + std::strerror(errno));
        s.link_made = true;
    }
    if (!s.control_path.empty()) {
        std::string err;
        s.listen_fd = listen_control(s.control_path, err);
        if (s.listen_fd < 0) return fail(s, err);
        s.control_made = true;
    }
    // Printed last, so whoever waits for the path finds the link and control socket in place. The
    // flush is needed because stdout is block-buffered when it is a pipe.
    std::printf("%s\n", s.slave_path.c_str());
    std::fflush(stdout);
    return run(s);
}
