// Process plumbing the simulators share (upssim, usbsim): the --unit option and the stop
// signals. No simulation here; nothing of the project is used.
#pragma once
#include <string>

#include "tools/upssim/line.h"

namespace upssim {

// Parses a --unit description and adds the unit: "" or the reason it was refused.
std::string add_unit_option(Line& line, const char* desc);
// SIGPIPE ignored, SIGTERM and SIGINT blocked and readable on the returned signalfd
// (close-on-exec, non-blocking); -1 when it cannot be had.
int stop_signal_fd();

}  // namespace upssim
