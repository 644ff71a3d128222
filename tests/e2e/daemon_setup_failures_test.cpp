// Set-up failures that used to pass in silence, through the real binary: an HTML output
// directory that is missing or no directory, a UDP port another program holds, a
// UPS-off delay beyond what the record holds. Each is named in the start-up report with
// its value and the system's reason, and once in event.log; the daemon runs on and stops
// with 90 as before. Ports 27600..27699.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/prog_dir.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 27600;
constexpr int kPorts = 100;
constexpr const char* kUdpText = "UDP port cannot be opened";  // the shipped language file's text 26

// A unit that no port serves (link kind 2): the status pass, and so the page refresh, runs.
constexpr const char* kPassUnit = "[UPS_00]\nName=N0\nType=TORVA-2-3000\nConnection=2\n";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A UDP socket holding `port` on every address, as another program would.
struct Holder {
    int fd = -1;
    explicit Holder(int port) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Holder() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Each row: the configuration's extra lines ("@" the program directory, "#" the port),
// what holds a port, the report line and the event-log text the daemon must write.
TEST(DaemonSetupFailures, EachIsReportedWithItsValueAndReason) {
    struct Case {
        const char* name;
        std::string extra;
        int hold;  // port offset from Port held by the test, or -1
        std::string report;
        std::string event;
    } const cases[] = {
        {"HTML directory missing", "HTTP=1\nHTTPPath=@www\n" + std::string(kPassUnit), -1,
         "[Network] HTTPPath \"@www/\": No such file or directory: no HTML page is written",
         "HTML page @www/ups_01.htm cannot be written: No such file or directory"},
        {"HTML directory is a file", "HTTP=1\nHTTPPath=@kovmar.ini/\n" + std::string(kPassUnit), -1,
         "[Network] HTTPPath \"@kovmar.ini/\": Not a directory: no HTML page is written",
         "HTML page @kovmar.ini/ups_01.htm cannot be written: Not a directory"},
        {"server port taken", "Server=1\n", 0,
         std::string(kUdpText) +
             ": port # (server socket, [Network] Server): Address already in use: no request of another "
             "program reaches this daemon",
         std::string(kUdpText) + ": port #: Address already in use"},
        {"client port taken", "[UPS_00]\nName=N0\nType=TORVA-2-3000\nConnection=3\nIPAddress=127.0.0.1\nDevice=0\n", 2,
         std::string(kUdpText) +
             ": port #+2 (client socket of the network units): Address already in use: the network units are "
             "not polled",
         std::string(kUdpText) + ": port #+2: Address already in use"},
        {"UPS-off delay beyond the record",
         "[UPS_00]\nName=N0\nType=TORVA-2-3000\nConnection=2\nUPSShutdown=1\nUPSShutdownDelay=40000\n", -1,
         "[UPS_00] \"N0\": UPSShutdownDelay 40000 is above 32767 s: the UPS-off delay is 32767 s",
         "UPSShutdownDelay 40000 of [UPS_00] is above 32767 s: the UPS-off delay is 32767 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRun d("trelvane", kFirstPort, kPorts);
        ASSERT_TRUE(d.ok());
        const std::string dir = d.dir().path();
        auto fill = [&](std::string s) {
            for (auto at = s.find('@'); at != std::string::npos; at = s.find('@', at)) s.replace(at, 1, dir);
            const std::string port = std::to_string(d.port());
            for (auto at = s.find("#+2"); at != std::string::npos; at = s.find("#+2", at))
                s.replace(at, 3, std::to_string(d.port() + 2));
            for (auto at = s.find('#'); at != std::string::npos; at = s.find('#', at)) s.replace(at, 1, port);
            return s;
        };
        d.write_config();
        // Network keys go under [Network], the last section of the basic file; a unit
        // section follows it.
        d.dir().write_kovmar(basic_kovmar(d.port(), true, fill(c.extra)));
        std::map<int, std::string> texts = kDaemonTexts;
        texts[26] = kUdpText;
        d.dir().write_lang(make_lang(texts));
        std::filesystem::create_directories(d.dir().file("html"));
        for (const char* t : {"maindef.htm", "paramdef.htm", "kovmdef.htm", "upsdef.htm", "undef.htm"})
            d.dir().write(std::string("html/") + t, "<p>$</p>\n");
        std::unique_ptr<Holder> held;
        if (c.hold >= 0) {
            held = std::make_unique<Holder>(d.port() + c.hold);
            ASSERT_GE(held->fd, 0);
        }
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.wait_main_loop()) << d.output();
        const std::string event = fill(c.event);
        EXPECT_TRUE(wait_until([&] { return count_event(d.event_log(), event) > 0; }, 10s))
            << "missing in event.log: " << event << "\n" << d.dir().read("event.log");
        EXPECT_EQ(d.proc().stop(5s), 90);
        EXPECT_EQ(count_event(d.event_log(), event), 1) << d.dir().read("event.log");
        const std::string out = d.output();
        EXPECT_TRUE(contains(out, "Configuration problems")) << out;
        EXPECT_TRUE(contains(out, "  " + fill(c.report) + "\n")) << "missing: " << fill(c.report) << "\nin:\n" << out;
    }
}
