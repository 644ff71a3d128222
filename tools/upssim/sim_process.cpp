// Process plumbing shared by the simulators: the --unit option and the stop signals.
#include "tools/upssim/sim_process.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace upssim {

std::string add_unit_option(Line& line, const char* desc) {
    Unit u;
    std::string e = parse_unit_spec(desc, u);
    if (e.empty()) e = line.add_unit(u);
    return e;
}

int stop_signal_fd() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    return signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace upssim
