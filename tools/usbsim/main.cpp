// usbsim: a UPS behind one of the USB-to-serial adapters the daemon knows, as a tree of
// device nodes under a directory: status nodes are files holding a 4-byte number, the
// control pipe is a pseudo-terminal, the interrupt pipes are FIFOs. Setup packets and
// output reports arrive on the nodes; their payload goes to the upssim units, whose
// answers go back as input reports. Written from the adapter's wire formats alone; it
// links nothing of the project, and it removes its tree when it ends.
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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/upssim/control.h"
#include "tools/upssim/line.h"
#include "tools/upssim/sim_process.h"
#include "tools/usbsim/adapter.h"

using namespace upssim;

namespace {

const char kUsage[] =
    "usage: usbsim --root DIR --type 0|1|2 [--vendor HEX] --unit UNIT... [--control PATH] [--log PATH]\n"
    "\n"
    "Builds DIR/<vendor>.<product>/0/ (devstat, cntrl0, cntrl0stat, if0in1, if0in1stat and, for\n"
    "type 2, if0out2 and if0out2stat) and answers there as the upssim units given (see upssim).\n"
    "Prints the device directory on stdout. --log: one line per setup packet and report,\n"
    "\"<monotonic ms> SETUP|CONFIG|REPORT <hex bytes>\". Types: 0 and 1 the UPS vendor's adapters (product\n"
    "5 and 6, 4-byte output reports on the control pipe), 2 the bridge 4b4.5500 (8-byte reports\n"
    "with a count byte on the interrupt OUT pipe). Control commands are upssim's, and:\n"
    "  unplug        the device goes: status 2, pipes closed\n"
    "  replug        a fresh node tree, status 1\n"
    "  zeros N       (type 2) N input reports that carry no data\n";

// Monotonic, so setting the wall clock cannot disturb the pause detection in Line::feed.
int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One control connection: `in` keeps a command line still incomplete, `out` the reply bytes not
// yet sent. `closing` marks it for removal at the end of the pass in run(), not at once.
struct Client {
    int fd = -1;
    std::string in, out;
    bool closing = false;
};

// Everything one run shares. The adapter holds a pointer to `line` of this same object, so a
// copied Sim would still feed the first one's units. A descriptor of -1 means closed or not used,
// which poll() skips.
struct Sim {
    Line line;
    ControlState ctl;
    int type = 2;
    unsigned vendor = 0xA5A5;
    usbsim::Adapter adapter{2, 0xA5A5, line};
    std::string root, dir;
    int master = -1, in_fd = -1, out_fd = -1, listen_fd = -1, sig_fd = -1;
    bool plugged = false;
    std::string ctrl_rx;  // bytes of the control pipe not yet taken
    std::string out_rx;   // bytes of the interrupt OUT pipe not yet taken
    std::vector<Client> clients;
    std::string control_path;
    FILE* log = nullptr;
};

// Flushed after each line, so a test can read the log while the simulator runs.
void logf(Sim& s, const char* what, const uint8_t* b, size_t n) {
    if (!s.log) return;
    std::fprintf(s.log, "%lld %s", static_cast<long long>(mono_ms()), what);
    for (size_t i = 0; i < n; ++i) std::fprintf(s.log, " %02X", b[i]);
    std::fprintf(s.log, "\n");
    std::fflush(s.log);
}

std::string node(const Sim& s, const char* name) { return s.dir + "/" + name; }

// Writes the four bytes, in the machine's byte order, to a ".new" file and renames it over the
// node. The rename is atomic, so a reader finds the old or the new number and never an empty or
// half-written file.
bool write_status(const Sim& s, const char* name, int32_t v) {
    const std::string p = node(s, name), tmp = p + ".new";
    FILE* f = std::fopen(tmp.c_str(), "wbe");
    if (!f) return false;
    const bool ok = std::fwrite(&v, sizeof v, 1, f) == 1;
    std::fclose(f);
    return ok && std::rename(tmp.c_str(), p.c_str()) == 0;
}

// Resetting to -1 makes a second call harmless and takes the descriptor out of the next poll().
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Type 2 has a fixed name whatever the vendor; type 0 with vendor 0xA5A5 gives "a5a5.5/0", in
// lower-case hex without leading zeros.
std::string dir_name(const Sim& s) {
    char b[32];
    if (s.type == 2) std::snprintf(b, sizeof b, "4b4.5500/0");
    else std::snprintf(b, sizeof b, "%x.%d/0", s.vendor, s.type == 0 ? 5 : 6);
    return b;
}

// The device is there: a new tree (new FIFOs, a new terminal), every status "fine".
std::string plug(Sim& s) {
    std::error_code ec;
    std::filesystem::create_directories(s.dir, ec);
    // Nodes left from before a replug or by an earlier run must go first, since symlink() and
    // mkfifo() fail on an existing name.
    for (const char* n : {"cntrl0", "if0in1", "if0out2"}) unlink(node(s, n).c_str());
    s.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[256];
    if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0 || ptsname_r(s.master, name, sizeof name) != 0)
        return std::string("pseudo-terminal: ") + std::strerror(errno);
    // The slave must pass every byte as it is: raw, set through the master.
    termios t{};
    tcgetattr(s.master, &t);
    cfmakeraw(&t);
    tcsetattr(s.master, TCSANOW, &t);
    // Non-blocking, so a full or empty terminal cannot stall the single loop that serves
    // everything.
    fcntl(s.master, F_SETFL, fcntl(s.master, F_GETFL) | O_NONBLOCK);
    if (symlink(name, node(s, "cntrl0").c_str()) != 0) return "symlink cntrl0: " + std::string(std::strerror(errno));
    if (mkfifo(node(s, "if0in1").c_str(), 0600) != 0) return "mkfifo if0in1: " + std::string(std::strerror(errno));
    // Opened for both directions: a non-blocking write-only open of a FIFO fails while nobody
    // reads it. Holding both ends also means a client that closes its end causes neither a hang-up
    // nor a broken pipe here.
    s.in_fd = open(node(s, "if0in1").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (s.type == 2) {
        if (mkfifo(node(s, "if0out2").c_str(), 0600) != 0) return "mkfifo if0out2: " + std::string(std::strerror(errno));
        s.out_fd = open(node(s, "if0out2").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    for (const char* n : {"cntrl0stat", "if0in1stat", "if0out2stat"})
        if (s.type == 2 || std::strcmp(n, "if0out2stat") != 0) write_status(s, n, 0);
    // Written last, so whoever waits for status 1 finds the pipes and their status nodes already
    // in place.
    write_status(s, "devstat", 1);
    // Half a packet from before the unplug would shift the boundaries of everything that follows,
    // and old reports would reach the new pipe.
    s.ctrl_rx.clear();
    s.out_rx.clear();
    s.adapter.clear();
    s.plugged = true;
    return "";
}

// The device goes: its status says so, its pipes close.
void unplug(Sim& s) {
    // The status changes before the pipes close, so a client that sees its pipe fail can already
    // read the reason from devstat.
    write_status(s, "devstat", 2);
    for (const char* n : {"cntrl0stat", "if0in1stat", "if0out2stat"})
        if (s.type == 2 || std::strcmp(n, "if0out2stat") != 0) write_status(s, n, 68);
    close_fd(s.master);
    close_fd(s.in_fd);
    close_fd(s.out_fd);
    s.plugged = false;
}

// The units' answers, as the adapter's input reports on the interrupt IN pipe.
void flush_reports(Sim& s) {
    Bytes r;
    // With the pipe closed the reports are still taken from the queue and dropped, so none pile up
    // while unplugged. A failed write ends the loop with the later reports still queued.
    while (s.adapter.next_report(r))
        if (s.in_fd >= 0 && write(s.in_fd, r.data(), r.size()) < 0) break;
}

// The control pipe: setup packets, each with the data stage of its length.
void take_control(Sim& s) {
    for (;;) {
        // The pipe is a byte stream, so a packet may arrive in pieces or several at once. The loop
        // takes whole ones and leaves the rest in ctrl_rx for the next read.
        if (s.ctrl_rx.size() < 8) return;
        const auto* p = reinterpret_cast<const uint8_t*>(s.ctrl_rx.data());
        const unsigned length = p[6] | (p[7] << 8);
        // Device-to-host: the length is what the host wants back, and no data follows the setup
        // packet, so 8 bytes are taken. A request for the device descriptor with length 18 gets
        // its 18 bytes on the same terminal.
        if (p[0] & 0x80) {
            const Bytes d = s.adapter.control(p, nullptr, 0, static_cast<uint64_t>(mono_ms()));
            s.ctrl_rx.erase(0, 8);
            if (!d.empty() && write(s.master, d.data(), d.size()) < 0) {
            }
            continue;
        }
        // Host-to-device: with length 8 nothing is done until 16 bytes are there. p points into
        // ctrl_rx, so the erase has to come after the adapter has used the data.
        if (s.ctrl_rx.size() < 8 + length) return;
        s.adapter.control(p, p + 8, length, static_cast<uint64_t>(mono_ms()));
        s.ctrl_rx.erase(0, 8 + length);
    }
}

// The interrupt OUT pipe: 8-byte reports, a count character then the data.
void take_out(Sim& s) {
    // Reports have no separator, only their fixed size: of 20 bytes received, two reports are
    // handled and 4 bytes wait.
    while (s.out_rx.size() >= 8) {
        s.adapter.out_report(reinterpret_cast<const uint8_t*>(s.out_rx.data()), 8, static_cast<uint64_t>(mono_ms()));
        s.out_rx.erase(0, 8);
    }
}

// Takes the commands that concern the USB device and passes the others to run_command(), which
// works on the units.
std::string command(Sim& s, const std::string& line) {
    if (line == "unplug") {
        unplug(s);
        return "OK\n";
    }
    if (line == "replug") {
        // plug() overwrites the descriptors, so those of a device still present must be closed
        // first.
        if (s.plugged) unplug(s);
        const std::string e = plug(s);
        return e.empty() ? "OK\n" : "ERR " + e + "\n";
    }
    if (line.rfind("zeros ", 0) == 0) {
        s.adapter.empty_reports(std::atoi(line.c_str() + 6));
        flush_reports(s);
        return "OK\n";
    }
    return run_command(s.line, s.ctl, line);
}

void serve_client(Sim& s, Client& c) {
    std::vector<std::string> lines;
    // A client that has gone or sent an overlong line is marked for closing, but the complete
    // lines it delivered are still run and their replies tried.
    if (take_control_lines(c.fd, c.in, lines) <= 0) c.closing = true;
    for (const std::string& l : lines) c.out += command(s, l);
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a vanished client into an error return. The socket is non-blocking,
        // so a partial send is possible and the unsent part stays in c.out.
        const ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w <= 0) break;
        c.out.erase(0, static_cast<size_t>(w));
    }
}

// One read for each readiness report; poll() reports again if more than 4096 bytes wait. End of
// file and errors add nothing.
void read_into(int fd, std::string& into) {
    char b[4096];
    const ssize_t n = read(fd, b, sizeof b);
    if (n > 0) into.append(b, static_cast<size_t>(n));
}

int run(Sim& s) {
    while (!s.ctl.quit) {
        // Rebuilt on each pass, because replug changes the descriptors and clients come and go.
        // Entries 0 to 3 are fixed, and client k sits at 4 + k.
        std::vector<pollfd> p{{s.sig_fd, POLLIN, 0}, {s.master, POLLIN, 0}, {s.out_fd, POLLIN, 0}, {s.listen_fd, POLLIN, 0}};
        for (Client& c : s.clients) p.push_back({c.fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 500) < 0 && errno != EINTR) return 1;
        // A stop signal leaves the loop normally, so main() goes on to remove the tree.
        if (p[0].revents & POLLIN) break;
        if (s.master >= 0 && (p[1].revents & POLLIN)) {
            read_into(s.master, s.ctrl_rx);
            take_control(s);
        }
        if (s.out_fd >= 0 && (p[2].revents & POLLIN)) {
            read_into(s.out_fd, s.out_rx);
            take_out(s);
        }
        if (p[3].revents & POLLIN) {
            const int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) s.clients.push_back(Client{fd, "", "", false});
        }
        // A client accepted just above has no entry in p yet; the bound on p.size() leaves it for
        // the next pass.
        for (size_t i = 4; i < p.size() && i - 4 < s.clients.size(); ++i)
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) serve_client(s, s.clients[i - 4]);
        // Removal waits until all clients are served, as erasing earlier would break the match
        // between p and clients. The index stays put after an erase, since the next client has
        // moved into that place.
        for (size_t i = 0; i < s.clients.size();) {
            if (s.clients[i].closing) {
                close(s.clients[i].fd);
                s.clients.erase(s.clients.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    return 0;
}

}  // namespace

// Exit status 2 for wrong options, 1 when the tree or the control socket cannot be set up or
// poll() fails, 0 after "quit" or a stop signal.
int main(int argc, char** argv) {
    Sim s;
    std::string log_path;
    static const option opts[] = {{"unit", required_argument, nullptr, 'u'},   {"root", required_argument, nullptr, 'r'},
                                  {"type", required_argument, nullptr, 't'},   {"vendor", required_argument, nullptr, 'v'},
                                  {"control", required_argument, nullptr, 'c'}, {"log", required_argument, nullptr, 'g'},
                                  {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
    int o;
    while ((o = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (o) {
            case 'u': {
                const std::string e = add_unit_option(s.line, optarg);
                if (!e.empty()) {
                    std::fprintf(stderr, "usbsim: --unit %s: %s\n", optarg, e.c_str());
                    return 2;
                }
                break;
            }
            case 'r': s.root = optarg; break;
            case 't': s.type = std::atoi(optarg); break;
            case 'v': s.vendor = static_cast<unsigned>(std::strtoul(optarg, nullptr, 16)); break;
            case 'c': s.control_path = optarg; break;
            case 'g': log_path = optarg; break;
            case 'h': std::fputs(kUsage, stdout); return 0;
            default: std::fputs(kUsage, stderr); return 2;
        }
    }
    if (s.root.empty() || s.line.units.empty() || s.type < 0 || s.type > 2 || optind < argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Done before any node exists: a signal arriving during the setup stays pending until run()
    // polls for it, so it cannot end the process with the tree left behind.
    s.sig_fd = stop_signal_fd();
    // Appends to an existing log. If the open fails, s.log stays null and logf() writes nothing.
    if (!log_path.empty()) s.log = std::fopen(log_path.c_str(), "ae");
    // Replaces the default adapter now that type and vendor are known. The assignment replaces its
    // log callback too, so that one is set afterwards.
    s.adapter = usbsim::Adapter(s.type, s.vendor, s.line);
    s.adapter.log = [&s](const char* what, const uint8_t* b, size_t n) { logf(s, what, b, n); };
    // The baud rate is ignored: answers become reports at once, without pacing.
    s.line.send = [&s](const Bytes& b, int) {
        s.adapter.answer(b);
        flush_reports(s);
    };
    s.dir = s.root + "/" + dir_name(s);
    const std::string e = plug(s);
    if (!e.empty()) {
        std::fprintf(stderr, "usbsim: %s\n", e.c_str());
        return 1;
    }
    if (!s.control_path.empty()) {
        std::string err;
        s.listen_fd = listen_control(s.control_path, err);
        if (s.listen_fd < 0) {
            std::fprintf(stderr, "usbsim: %s\n", err.c_str());
            return 1;
        }
    }
    // Printed when the nodes and the control socket are ready, so a script may start on reading
    // it. The flush is needed because stdout into a pipe is buffered.
    std::printf("%s\n", s.dir.c_str());
    std::fflush(stdout);
    const int rc = run(s);
    // Publishes status 2 before the tree disappears, for clients still watching.
    unplug(s);
    std::error_code ec;
    // Cuts the name at the slash, "4b4.5500/0" to "4b4.5500", so the device's whole directory goes
    // while the root stays.
    std::filesystem::remove_all(s.root + "/" + dir_name(s).substr(0, dir_name(s).find('/')), ec);
    if (!s.control_path.empty()) unlink(s.control_path.c_str());
    return rc;
}
