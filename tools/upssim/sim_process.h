// Process plumbing the simulators share (upssim, usbsim): the --unit option and the stop
// signals. No simulation here; nothing of the project is used.
#pragma once
#include <string>
#include <vector>

#include "tools/upssim/line.h"

namespace upssim {

// Parses a --unit description and adds the unit: "" or the reason it was refused.
std::string add_unit_option(Line& line, const char* desc);
// SIGPIPE ignored, SIGTERM and SIGINT blocked and readable on the returned signalfd
// (close-on-exec, non-blocking); -1 when it cannot be had.
int stop_signal_fd();
// A listening UNIX stream socket for control commands at `path` (a socket left there by an
// earlier run is replaced, anything else is refused): its descriptor, or -1 and `err`.
int listen_control(const std::string& path, std::string& err);
// Reads what a control client sent into `in` and takes each complete line out of it
// (without its line end) into `lines`. 1 while the client is there, 0 when it has gone,
// -1 when it sent a line too long to be a command (what it sent is dropped).
int take_control_lines(int fd, std::string& in, std::vector<std::string>& lines);

}  // namespace upssim
