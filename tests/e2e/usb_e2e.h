// The USB tests' set-up: the test build of trelvane (its device nodes under "usb-sim" of
// its working directory) and the USB adapter simulator building that tree, with one
// simulated unit behind it. Header only; starts nothing by itself.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

namespace e2e {

struct UsbCase {
    int type;            // adapter type of the simulator (0, 1, 2)
    const char* unit;    // its --unit
    const char* model;   // [UPS_00] Type
};

inline std::string usb_log(const DaemonRun& d) { return d.dir().file("usb.log"); }

// Starts the simulator in d's directory and writes a configuration with one unit on "USB".
inline bool start_usb_sim(const DaemonRun& d, Upssim& sim, const UsbCase& c) {
    sim.use_program("usbsim");
    if (!sim.start(d.dir().path(), {"--root", d.dir().file("usb-sim"), "--type", std::to_string(c.type), "--unit",
                                    c.unit, "--log", usb_log(d)}))
        return false;
    const std::string extra = std::string("[Serial_00]\nCheckRate=1\n[UPS_00]\nName=usb-a\nType=") + c.model +
                              "\nConnection=0\nPort=USB\nAddress=0\n";
    d.dir().write_kovmar(basic_kovmar(d.port(), true, extra));
    d.dir().write_lang(make_lang(kDaemonTexts));
    return true;
}

// The simulator's log lines that carry `what` (SETUP, CONFIG, REPORT) with their times.
struct UsbLogLine {
    long long ms;
    std::string what;
    std::string bytes;  // "80 06 00 01 ..."
};
inline std::vector<UsbLogLine> usb_log_lines(const DaemonRun& d) {
    std::vector<UsbLogLine> v;
    const std::string all = read_file(usb_log(d));
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t nl = all.find('\n', at);
        const std::string l = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? all.size() : nl + 1;
        const std::size_t a = l.find(' '), b = a == std::string::npos ? a : l.find(' ', a + 1);
        if (b == std::string::npos) continue;
        v.push_back({std::stoll(l.substr(0, a)), l.substr(a + 1, b - a - 1), l.substr(b + 1)});
    }
    return v;
}

}  // namespace e2e
