// Runs the real upssim program on a pseudo-terminal: polls through the slave side, changes
// state through its control socket (with the "ctl" client), and checks the silent and
// badcheck modes, the UPS-off record, the frame log, pacing and a clean exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/upssim/checks.h"

using upssim::QuelmMode;
using Bytes = std::vector<uint8_t>;

namespace {

// Starts the real simulator as a child process and talks to it through the terminal behind the
// link it creates. The start method launches it and waits for the terminal path it prints,
// transact sends a request and gathers the answer, and ctl runs the same program again as a client
// of the control socket. Each test has its own temporary directory for link, socket and log. The
// process id and terminal descriptor are shared by the fixture's methods, so a test that reaps the
// process or closes the terminal itself must reset them to -1.
const std::string kBin = std::string(TRV_BIN_DIR) + "/upssim";

// Uses the monotonic clock, so a change of the system time cannot stretch or cut a timeout.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Runs argv, returns its exit status and what it printed on stdout.
int run_capture(const std::vector<std::string>& args, std::string& out) {
    int p[2];
    // With O_CLOEXEC the child's pipe ends vanish at exec; the copy that dup2 puts on descriptor 1
    // does not carry the flag and stays open.
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        std::vector<char*> av;
        for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output inherited
        // from the test process.
        _exit(127);
    }
    // The parent must drop its write end, or the read loop would never see end of file.
    close(p[1]);
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    // Waiting comes after all output is read; the other way round, a child blocked on a full pipe
    // would never exit.
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

Bytes quelm_req(int addr, const std::string& cmd, QuelmMode mode) {
    Bytes f{0x02, 0x20, static_cast<uint8_t>(0x21 + addr)};
    f.insert(f.end(), cmd.begin(), cmd.end());
    std::string c = upssim::nibbles(4, upssim::quelm_check(mode, f.data() + 1, f.size() - 1));
    f.insert(f.end(), c.begin(), c.end());
    f.push_back(0x03);
    return f;
}

class UpssimBinary : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array.
        char tmpl[] = "/tmp/upssim_t_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        link = dir + "/ttyUPS";
        sock = dir + "/ctl.sock";
        log = dir + "/frames.log";
    }
    void TearDown() override {
        if (tty >= 0) close(tty);
        // SIGKILL gives the program no chance to remove its link and socket, so the whole
        // directory is deleted afterwards. If no process is left, stop does nothing.
        stop(SIGKILL);
        std::string cmd = "rm -rf '" + dir + "'";
        [[maybe_unused]] int r = std::system(cmd.c_str());
    }
    void start(std::vector<std::string> units, bool pace = false) {
        std::vector<std::string> args{kBin};
        for (const std::string& u : units) args.insert(args.end(), {"--unit", u});
        args.insert(args.end(), {"--link", link, "--control", sock, "--log", log});
        if (pace) args.push_back("--pace");
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            std::vector<char*> av;
            for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        // Once the parent's write end is closed, a child that dies early ends the read loop at
        // once instead of after the 5 s timeout.
        close(p[1]);
        std::string line;
        pollfd pf{p[0], POLLIN, 0};
        char c;
        while (line.find('\n') == std::string::npos && poll(&pf, 1, 5000) > 0 && read(p[0], &c, 1) == 1) line += c;
        close(p[0]);
        ASSERT_FALSE(line.empty()) << "no slave path printed";
        slave = line.substr(0, line.find('\n'));
        EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
        char target[256] = {};
        // readlink adds no terminator; the zeroed buffer with one byte held back supplies it.
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(slave, target);
        // O_NOCTTY keeps this terminal from becoming the test's controlling terminal.
        tty = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(tty, 0);
        termios t{};
        tcgetattr(tty, &t);
        // Without raw mode the terminal layer would interpret the binary data: the ETX byte 0x03
        // at the end of a QUELM answer is the usual interrupt character.
        cfmakeraw(&t);
        tcsetattr(tty, TCSANOW, &t);
    }
    // Returns the exit status, or 128 plus the signal number if the signal killed the process, so
    // a clean SIGTERM exit gives 0 and not 143. Clearing pid keeps TearDown from signalling a
    // process that is already reaped.
    int stop(int sig) {
        if (pid <= 0) return -1;
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Writes a request and collects up to `want` answer bytes within `ms`.
    Bytes transact(const Bytes& req, size_t want, int ms = 2000) {
        // Drops leftovers of an earlier answer, which would otherwise be counted as part of this
        // one.
        tcflush(tty, TCIFLUSH);
        EXPECT_EQ(write(tty, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        Bytes got;
        // One deadline holds for the whole answer, so bytes that trickle in do not extend the
        // wait. A timeout returns what has arrived, perhaps nothing, and callers check the size.
        int64_t end = now_ms() + ms;
        while (got.size() < want) {
            int left = static_cast<int>(end - now_ms());
            pollfd pf{tty, POLLIN, 0};
            if (left <= 0 || poll(&pf, 1, left) <= 0) break;
            uint8_t buf[512];
            ssize_t n = read(tty, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    // The command is split at white space into separate arguments, so a value cannot contain a
    // space.
    std::string ctl(const std::string& command, int expect_rc = 0) {
        std::vector<std::string> args{kBin, "ctl", sock};
        std::istringstream in(command);
        std::string w;
        while (in >> w) args.push_back(w);
        std::string out;
        EXPECT_EQ(run_capture(args, out), expect_rc) << command << "\n" << out;
        return out;
    }
    // The sum of the first 100 bytes is stored low byte first at index 101 and 102. Assert the
    // size of 103 before calling, since the loop reads 100 bytes.
    static bool torva_sum_ok(const Bytes& a) {
        uint32_t s = 0;
        for (int i = 0; i < 100; ++i) s += a[i];
        return a.size() == 103 && (a[101] | (a[102] << 8)) == static_cast<int>(s & 0xFFFF);
    }
    // The shortest frame, one without data, has 12 bytes; testing that first keeps the index of
    // the check characters in range.
    static bool quelm_ok(const Bytes& f, QuelmMode mode) {
        uint32_t got = 0;
        return f.size() >= 12 && upssim::read_nibbles(&f[f.size() - 5], 4, got) &&
               got == upssim::quelm_check(mode, &f[1], f.size() - 6);
    }
    std::string dir, link, sock, log, slave;
    pid_t pid = -1;
    int tty = -1;
};

}  // namespace

TEST_F(UpssimBinary, AnswersChangeWithControlCommands) {
    start({"0:torva:variant=0", "1:quelm21:crc"});
    Bytes a = transact({0xC0}, 103);
    ASSERT_EQ(a.size(), 103u);
    EXPECT_EQ(a[0], 0xC0);
    EXPECT_EQ(a[1], 0x67);
    EXPECT_TRUE(torva_sum_ok(a));
    // Bit 0x08 of byte 31 follows the battery state, and byte 8 carries the capacity as a plain
    // number.
    EXPECT_EQ(a[31] & 0x08, 0);
    EXPECT_EQ(ctl("set 0 battery 1"), "OK\n");
    EXPECT_EQ(ctl("set 0 capacity 40"), "OK\n");
    a = transact({0xC0}, 103);
    ASSERT_EQ(a.size(), 103u);
    EXPECT_EQ(a[31] & 0x08, 0x08);
    EXPECT_EQ(a[8], 40);
    EXPECT_TRUE(torva_sum_ok(a));

    // QUELM: GI with the byte sum announces CRC; the next requests use the CRC.
    Bytes gi = transact(quelm_req(1, "GI00", QuelmMode::Sum), 12 + 56);
    ASSERT_EQ(gi.size(), 68u);
    EXPECT_TRUE(quelm_ok(gi, QuelmMode::Sum));
    // The data starts at index 7, so this is data character 48.
    EXPECT_EQ(gi[7 + 44 + 4], '1');
    Bytes rs = transact(quelm_req(1, "RS00", QuelmMode::Crc), 48);
    ASSERT_EQ(rs.size(), 48u);
    EXPECT_TRUE(quelm_ok(rs, QuelmMode::Crc));
    // Status digits are 0x30 plus the value, so '8' is 0x8; going on battery adds 0x2 and gives
    // ':'.
    EXPECT_EQ(rs[7], '8');
    EXPECT_EQ(ctl("set 1 battery 1"), "OK\n");
    rs = transact(quelm_req(1, "RS00", QuelmMode::Crc), 48);
    ASSERT_EQ(rs.size(), 48u);
    EXPECT_EQ(rs[7], ':');  // 0xA: inverter on + on battery

    std::string st = ctl("status");
    EXPECT_NE(st.find("unit 0 counters polls=2 "), std::string::npos) << st;
    EXPECT_NE(st.find(" gi=1 gn=0 rs=2 "), std::string::npos) << st;
    EXPECT_NE(ctl("set 5 battery 1", 1).find("ERR no unit 5"), std::string::npos);
}

TEST_F(UpssimBinary, SilentAndBadcheckModes) {
    start({"0:torva", "1:quelm21"});
    EXPECT_EQ(ctl("silent 0 on"), "OK\n");
    // Silence is the expected result and uses up the whole timeout, hence the short 300 ms.
    EXPECT_TRUE(transact({0xC0}, 103, 300).empty());
    EXPECT_EQ(ctl("silent 0 off"), "OK\n");
    EXPECT_EQ(ctl("badcheck 0 on"), "OK\n");
    Bytes a = transact({0xC0}, 103);
    // The answer keeps its full length in badcheck mode; only the check is wrong.
    ASSERT_EQ(a.size(), 103u);
    EXPECT_FALSE(torva_sum_ok(a));
    EXPECT_EQ(ctl("badcheck 1 on"), "OK\n");
    Bytes gi = transact(quelm_req(1, "GI00", QuelmMode::Sum), 68);
    ASSERT_EQ(gi.size(), 68u);
    EXPECT_FALSE(quelm_ok(gi, QuelmMode::Sum));
    EXPECT_NE(ctl("status 0").find("silent_drops=1"), std::string::npos);
}

TEST_F(UpssimBinary, UpsOffIsRecordedAndEveryFrameLogged) {
    start({"0:torva:addr=1", "1:quelm21:addr=0"});
    Bytes ack = transact({0xB1, 0x06, 0x78, 0x00, 0x2F}, 1);
    EXPECT_EQ(ack, Bytes{0x06});
    Bytes cs = transact(quelm_req(0, "CS04012<", QuelmMode::Sum), 12);
    ASSERT_EQ(cs.size(), 12u);
    EXPECT_EQ(cs[2], 0x20);
    std::string rec = ctl("records");
    EXPECT_NE(rec.find("record 1 upsoff unit=0 family=torva delay=120 restart=none"), std::string::npos) << rec;
    EXPECT_NE(rec.find("record 2 upsoff unit=1 family=quelm21 delay=300 restart=none text=CS04012<"),
              std::string::npos) << rec;
    // The log is read while the simulator is still running, so the lines must have reached the
    // file by then.
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(" RX B1 06 78 00 2F | unit 0 ups off delay=120 restart=none"), std::string::npos) << text;
    EXPECT_NE(text.find(" TX 06 | unit 0 acknowledge"), std::string::npos) << text;
    EXPECT_NE(text.find(" RX 02 20 21 43 53 30 34 30 31 32 3C "), std::string::npos) << text;
}

TEST_F(UpssimBinary, PacedOutputTakesTheLinesTime) {
    start({"0:torva:baud=9600"}, true);
    // The time is taken before the request is written, so it spans the whole answer. 103 * 10 /
    // 9600 s is about 107 ms, and the limit of 100 leaves some slack.
    int64_t t0 = now_ms();
    Bytes a = transact({0xC0}, 103);
    int64_t took = now_ms() - t0;
    ASSERT_EQ(a.size(), 103u);
    EXPECT_GE(took, 100) << "103 bytes of 10 bits at 9600 baud take 107 ms";
    EXPECT_EQ(ctl("pace off"), "OK\n");
}

TEST_F(UpssimBinary, StopsCleanlyOnSignalAndOnQuit) {
    start({"0:torva"});
    EXPECT_EQ(stop(SIGTERM), 0);
    struct stat st{};
    // lstat looks at the link itself; stat would also fail on a link left behind whose terminal is
    // gone.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link removed";
    EXPECT_NE(lstat(sock.c_str(), &st), 0) << "socket removed";
    // start opens a new terminal into tty, so the old descriptor must be closed first.
    close(tty);
    tty = -1;
    start({"0:torva"});
    EXPECT_EQ(ctl("quit"), "OK\n");
    int status = 0;
    // Waits without sending a signal, so the exit can only come from the quit command.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    EXPECT_NE(lstat(sock.c_str(), &st), 0);
}

TEST_F(UpssimBinary, RefusesBadCommandLines) {
    std::string out;
    EXPECT_EQ(run_capture({kBin}, out), 2);
    EXPECT_EQ(run_capture({kBin, "--unit", "0:torva:variant=7"}, out), 2);
    EXPECT_EQ(run_capture({kBin, "--unit", "0:torva", "--unit", "0:quelm21"}, out), 2);
    EXPECT_EQ(run_capture({kBin, "--help"}, out), 0);
    EXPECT_NE(out.find("--unit ID:FAMILY"), std::string::npos);
    // A regular file where the link should go is left alone.
    std::ofstream(link) << "keep";
    // Status 1 here sets a failure while starting up apart from status 2 for a bad command line.
    EXPECT_EQ(run_capture({kBin, "--unit", "0:torva", "--link", link}, out), 1);
    std::ifstream in(link);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    // The client returns 2 when it cannot reach the socket, but 1 when the simulator replies with
    // an error.
    EXPECT_EQ(run_capture({kBin, "ctl", dir + "/nosuch.sock", "status"}, out), 2);
}
