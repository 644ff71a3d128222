// Event-log line parser for end-to-end tests (see event_log.h).
#include "tests/e2e/harness/event_log.h"

#include <cctype>
#include <sstream>

#include "tests/e2e/harness/wait.h"

namespace e2e {

// Turns event-log text into EventLine records by fixed column positions. parse_event_line handles
// one line, read_event_log applies it to each line of a file, and event_texts and count_event work
// on that list. A line that does not fit the layout still yields a record, with well_formed false
// and empty text, so positions in the results match lines in the file.
static bool digits(const std::string& s, size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

EventLine parse_event_line(const std::string& line) {
    EventLine e;
    // dd.mm.yyyy hh:mm:ss <name16><rest>
    if (line.size() < 40 || !digits(line, 0, 2) || line[2] != '.' || !digits(line, 3, 2) || line[5] != '.' ||
        !digits(line, 6, 4) || line[10] != ' ' || !digits(line, 11, 2) || line[13] != ':' ||
        !digits(line, 14, 2) || line[16] != ':' || !digits(line, 17, 2) || line[19] != ' ')
        return e;
    e.stamp = line.substr(0, 19);
    e.name = line.substr(20, 16);
    std::string rest = line.substr(36);
    // At least four characters remain here, since the line has 40 or more. Four blanks leave code
    // at -1, while " 07 started" gives code 7 and text "started".
    if (rest.compare(0, 4, "    ") == 0) {
        e.text = rest.substr(4);
        e.well_formed = true;
    } else if (rest.size() >= 4 && rest[0] == ' ' && digits(rest, 1, 2) && rest[3] == ' ') {
        e.code = std::stoi(rest.substr(1, 2));
        e.text = rest.substr(4);
        e.well_formed = true;
    }
    return e;
}

std::vector<EventLine> read_event_log(const std::string& path) {
    std::vector<EventLine> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) out.push_back(parse_event_line(line));
    return out;
}

std::vector<std::string> event_texts(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : read_event_log(path)) out.push_back(e.text);
    return out;
}

int count_event(const std::string& path, const std::string& text) {
    int n = 0;
    for (const auto& e : read_event_log(path)) n += e.text == text;
    return n;
}

}  // namespace e2e
