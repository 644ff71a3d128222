// Reader of the daemon's event log for end-to-end tests. It parses the line layout
// (time stamp, 16-character name field, code, text) on its own, never through the
// project's log writer.
#pragma once
#include <string>
#include <vector>

namespace e2e {

struct EventLine {
    std::string stamp;  // "dd.mm.yyyy hh:mm:ss"
    std::string name;   // the 16-character name field, blanks kept
    int code = -1;      // the two-digit code; -1 for the life-cycle form (codes 90 and above)
    std::string text;
    bool well_formed = false;
};

EventLine parse_event_line(const std::string& line);
std::vector<EventLine> read_event_log(const std::string& path);
// Just the texts, in order.
std::vector<std::string> event_texts(const std::string& path);
// How many lines carry exactly this text.
int count_event(const std::string& path, const std::string& text);

}  // namespace e2e
