// What a new user sees of a broken configuration, through the real binary: before the
// daemon detaches it names every problem with its file and line, or the path and the
// system's reason, and the exit status stays what it always was. The serial line is the
// daemon's alone. Ports 27300..27399.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;

namespace {

constexpr int kFirstPort = 27300;
constexpr int kPorts = 100;

std::string unit(const std::string& type, const std::string& port, const std::string& extra = {}) {
    return "[UPS_00]\nName=U0\nType=" + type + "\nConnection=0\nAddress=0\nPort=" + port + "\n" + extra;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Each broken configuration gets its own line naming the file and line (or the path and
// the reason); the daemon still starts in the foreground and stops with 90 as before.
TEST(DaemonConfigReport, EachProblemIsNamedBeforeTheStart) {
    struct Case {
        const char* name;
        std::string (*kovmar)(const DaemonRun&);
        std::vector<std::string> expected;  // "@" stands for the program directory
    } cases[] = {
        {"misspelt key",
         [](const DaemonRun& d) {
             return basic_kovmar(d.port(), true, unit("TORVA-2-UPSSIM", d.dir().file("tty"), "Conection=0\n"));
         },
         {"@kovmar.ini:16: unknown key \"Conection\" in [UPS_00] (did you mean \"Connection\"?): ignored"}},
        {"key with a blank, wrong-case section, line without '='",
         [](const DaemonRun& d) {
             return basic_kovmar(d.port(), true, "[system]\nName=x\n[Network]\nServer =1\nrubbish\n");
         },
         {"@kovmar.ini:10: unknown section [system] (names are exact, in case and blanks: [System]): its keys "
          "are ignored",
          "@kovmar.ini:13: unknown key \"Server \" in [Network] (no blanks around the key: \"Server\"): ignored",
          "@kovmar.ini:14: line without '=': ignored"}},
        {"Type too short",
         [](const DaemonRun& d) { return basic_kovmar(d.port(), true, unit("TORVA-2-300", d.dir().file("tty"))); },
         {"[UPS_00] \"U0\": Type \"TORVA-2-300\" is not recognised: it has 11 characters, a model text has at "
          "least 12"}},
        {"Type with unknown family letters",
         [](const DaemonRun& d) { return basic_kovmar(d.port(), true, unit("Torva-2-3000", d.dir().file("tty"))); },
         {"[UPS_00] \"U0\": Type \"Torva-2-3000\" is not recognised: it does not start with TORVA or QUELM (in "
          "capitals): the unit is never polled"}},
        {"Type with an unknown rate character",
         [](const DaemonRun& d) { return basic_kovmar(d.port(), true, unit("TORVA-5-3000", d.dir().file("tty"))); },
         {"[UPS_00] \"U0\": Type \"TORVA-5-3000\" is not recognised: its 7th character '5' is not a rate"}},
        {"serial port that cannot be opened",
         [](const DaemonRun& d) { return basic_kovmar(d.port(), true, unit("TORVA-2-3000", "/nonexistent/tty")); },
         {"serial port \"/nonexistent/tty\" cannot be opened: No such file or directory: the units on the serial "
          "line are not polled"}},
        {"serial port that is no terminal",
         [](const DaemonRun& d) { return basic_kovmar(d.port(), true, unit("TORVA-2-3000", "/dev/null")); },
         {"serial port \"/dev/null\" cannot be opened: Inappropriate ioctl for device"}},
        {"port path longer than its field, CR-LF line",
         [](const DaemonRun& d) {
             return basic_kovmar(d.port(), true,
                                 unit("TORVA-2-3000", "/dev/serial/by-id/usb-FTDI-0001") + "Name=U0\r\n");
         },
         {"@kovmar.ini:15: value of Port in [UPS_00] has 31 characters: only its first 24 are kept",
          "@kovmar.ini:16: value of Name in [UPS_00] ends in a carriage return",
          "serial port \"/dev/serial/by-id/usb-FT\" cannot be opened: No such file or directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRun d("trelvane", kFirstPort, kPorts);
        ASSERT_TRUE(d.ok());
        d.write_config();
        d.dir().write_kovmar(c.kovmar(d));
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.wait_main_loop()) << d.output();
        EXPECT_EQ(d.proc().stop(5s), 90);
        const std::string out = d.output();
        EXPECT_TRUE(contains(out, "Configuration problems")) << out;
        for (std::string e : c.expected) {
            if (auto at = e.find('@'); at != std::string::npos) e.replace(at, 1, d.dir().path());
            EXPECT_TRUE(contains(out, "  " + e)) << "missing: " << e << "\nin:\n" << out;
        }
    }
}

// A garbage file and a file without [Network] Port: the lines and the private block
// are named, and the daemon detaches with 0 as it always did. With -log the same lines
// go to the debug log.
TEST(DaemonConfigReport, GarbageAndMissingPortAreNamed) {
    {
        SCOPED_TRACE("garbage");
        DaemonRun d("trelvane", kFirstPort, kPorts);
        ASSERT_TRUE(d.ok());
        d.write_config();
        static const char garbage[] = "\x7f" "ELF\x01\x02\nPK\x03\x04 zip\n<html>\n";
        d.dir().write_kovmar(std::string(garbage, sizeof garbage - 1));
        ASSERT_TRUE(d.start());
        EXPECT_EQ(d.proc().wait(10s), 0);
        std::vector<pid_t> kids;
        ASSERT_TRUE(wait_until([&] { return !(kids = children_started_as(d.exe())).empty(); }, 5s));
        Process child = Process::adopt(kids[0]);
        const std::string out = d.output();
        const std::string dir = d.dir().path();
        EXPECT_TRUE(contains(out, "  " + dir + "kovmar.ini:1: line without '=': ignored")) << out;
        EXPECT_TRUE(contains(out, "  " + dir + "kovmar.ini:3: line without '=': ignored")) << out;
        EXPECT_TRUE(contains(out, "  " + dir + "kovmar.ini: [Network] Port is 0 or missing: the shared block is private")) << out;
        EXPECT_FALSE(contains(out, "\x7f" "ELF")) << "control bytes of the file reached the terminal";
        ASSERT_TRUE(child.signal(SIGTERM));
        EXPECT_EQ(child.wait(10s), 90);
    }
    {
        SCOPED_TRACE("no Port, with -log");
        DaemonRun d("trelvane", kFirstPort, kPorts);
        ASSERT_TRUE(d.ok());
        d.write_config();
        d.dir().write_kovmar("[System]\nLanguage=0\nEventLog=2\nNodemon=1\n[Network]\nServer=0\n");
        ASSERT_TRUE(d.start({"-log"}));
        const std::string line = d.dir().path() + "kovmar.ini: [Network] Port is 0 or missing";
        ASSERT_TRUE(wait_until([&] { return contains(d.output(), kLoopText); }, 10s)) << d.output();
        EXPECT_EQ(d.proc().stop(5s), 90);
        EXPECT_TRUE(contains(d.output(), line)) << d.output();
        EXPECT_TRUE(contains(d.dir().read("debug.log"), line)) << d.dir().read("debug.log");
    }
}

// An editor that saves kovmar.ini with a UTF-8 byte-order mark and CR-LF line ends:
// the daemon keeps its [System] settings (it stays in the foreground and writes its
// event log) and polls the unit on the device path without the carriage return.
TEST(DaemonConfigReport, ByteOrderMarkAndCrLfKeepTheSettings) {
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    Upssim sim;
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"})) << sim.errors();
    d.write_config();
    std::string crlf = "\xEF\xBB\xBF";
    for (char c : basic_kovmar(d.port(), true, unit("TORVA-2-UPSSIM", sim.pty()))) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    d.dir().write_kovmar(crlf);
    d.dir().write("jobs.ini", "\xEF\xBB\xBF[Job_00]\r\nLog=1\r\n[Job_01]\r\nLog=1\r\n");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 20s)) << d.output();
    EXPECT_TRUE(d.proc().running()) << "the daemon detached: [System] Nodemon was lost";
    EXPECT_EQ(d.proc().stop(5s), 90);
    const std::vector<std::string> ev = d.events();
    ASSERT_FALSE(ev.empty()) << "no event log: [System] EventLog was lost";
    EXPECT_EQ(ev.front(), kStartText);
    EXPECT_TRUE(contains(d.output(), "kovmar.ini:1: file starts with a byte-order mark")) << d.output();
}

// -h and --help print every option and end with 0 before anything is loaded; the
// configuration failure names the path and the reason, and each message ends its line.
TEST(DaemonConfigReport, HelpAndMissingConfiguration) {
    for (const char* opt : {"-h", "--help"}) {
        SCOPED_TRACE(opt);
        DaemonRun d("trelvane", kFirstPort, kPorts);
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(d.start({opt}));
        EXPECT_EQ(d.proc().wait(10s), 0);
        const std::string out = d.output();
        for (const char* o : {"-debug ", "-debugmax", "-log ", "-logmax", "-test", "-nocomm", "-nothreadtest",
                              "-clear", "-simulate", "-install", "--help"})
            EXPECT_TRUE(contains(out, o)) << o << " missing in:\n" << out;
        EXPECT_EQ(out.back(), '\n');
        EXPECT_FALSE(segment_exists(d.port()));
        EXPECT_FALSE(d.dir().exists("event.log"));
    }
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d.start({"-nocomm"}));
    EXPECT_EQ(d.proc().wait(10s), 2);
    EXPECT_EQ(d.output(), "\n\rCannot load initialization file !\n" + d.dir().path() +
                              "kovmar.ini: No such file or directory\n");
}

// A second daemon (another port, so another shared block) on the device of a running
// one gets an open failure with its reason instead of a share of the line, and the
// first one keeps its unit without a single lost answer.
TEST(DaemonConfigReport, SecondDaemonOnTheSameLineIsRefusedTheLine) {
    DaemonRun a("trelvane", kFirstPort, kPorts);
    DaemonRun b("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(a.ok() && b.ok());
    Upssim sim;
    ASSERT_TRUE(sim.start(a.dir().path(), {"--unit", "0:torva"})) << sim.errors();
    const std::string jobs = "[Job_00]\nLog=1\n[Job_01]\nLog=1\n";
    a.write_config(true, unit("TORVA-2-UPSSIM", sim.pty()));
    a.dir().write("jobs.ini", jobs);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(wait_unit_answers(a, 20s)) << a.output();

    b.write_config(true, unit("TORVA-2-UPSSIM", sim.pty()));
    b.dir().write("jobs.ini", jobs);
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.wait_main_loop()) << b.output();
    ASSERT_TRUE(wait_until([&] { return contains(b.output(), "Configuration problems"); }, 5s));
    EXPECT_TRUE(contains(b.output(), "  serial port \"" + sim.pty() +
                                         "\" cannot be opened: in use by another process"))
        << b.output();

    // Long enough for several polls of the first daemon: none of them may be lost.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(b.proc().stop(5s), 90);
    EXPECT_EQ(a.proc().stop(5s), 90);
    EXPECT_EQ(a.events(), (std::vector<std::string>{kStartText, "Received termination signal", kStopText}))
        << "the first daemon lost its unit while the second one ran";
}
