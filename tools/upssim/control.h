// The simulator's control commands ("set 0 battery 1", "status", ...): one text line in,
// reply lines out, ending with "OK" or "ERR <reason>". Works on a Line only; must never
// do I/O itself.
#pragma once
#include <string>

#include "tools/upssim/line.h"

namespace upssim {

struct ControlState {
    bool pace = false;   // output bytes paced at the answering unit's baud rate
    bool quit = false;   // set by "quit"
};

// Runs one command line; the reply always ends with "OK\n" or "ERR ...\n".
std::string run_command(Line& line, ControlState& st, const std::string& command);

// Text of the state and counters (the "status" reply without its final OK).
std::string status_text(const Line& line, const ControlState& st, int only_unit = -1);

extern const char* const kControlHelp;

}  // namespace upssim
