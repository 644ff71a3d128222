// The console viewer's state and its parts: the selected unit, its private record copy,
// the data link (shared block or UDP), the menus and the status screens.
// Single-threaded. Never writes a field of the shared block beyond the running flag (when
// stale), the directory and port words (only while no daemon runs) and the mailboxes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/shared_block.h"
#include "tui/tui.h"

namespace qv {

inline constexpr std::uint16_t SelNone = 0xFFFF;
inline constexpr std::uint16_t SelRemote = 0xFFFE;

inline constexpr std::size_t AddressLen = 19;  // characters of the remote address

struct State {
    std::uint16_t sel = SelNone;            // 0..15 local slot, SelRemote, SelNone
    char address[AddressLen + 1] = {};      // remote daemon's address
    std::uint16_t device = 1;               // unit number at the remote daemon
    int screen = 0;                         // 0 none, 1..6, 99 link error
    int set = 0;                            // screen menu set 0 (1-3) or 1 (4-6)
    int status_page = 0, alarm_page = 0;    // page counters of the two lists
    DeviceRecord rec{};                     // private copy of the selected unit
    bool comm_lost = false;
    bool oem_functions = false;             // [System] OEMMode bit 0
};
extern State S;

// Whether a live daemon publishes in the block: running flag set and heartbeat at most
// `max_age` seconds old (a clock stepped back does not count as stale).
bool daemon_alive(int max_age);
// Clears the running flag when the heartbeat is older than max_age. True when it runs.
bool check_heartbeat(int max_age);

// ---- Data link ----------------------------------------------------------------------
// Opens the viewer's UDP socket on Port+2 upward (20 tries). 0, or 1 when none opened.
int open_port();
void close_port();
int udp_socket();
// Fetches fresh data of the selected unit into S.rec (wait text shown); on failure the
// screen becomes 99. Nothing when no unit is selected. 0 fresh data, 1 none.
int load_data(tui::Tty& tty);
int read_data();
// Probes a remote daemon with GET_DEVDATA under `word`: 0 data came, 1 password
// refused, 2 no answer within about 4 s.
int check_udp_password(const char* address, std::uint16_t device, std::uint16_t word);
// Prepares S.rec for a freshly selected remote unit.
void prepare_remote(std::uint16_t word);
// Shortest wait of a remote fetch (seconds) and of a probe; tests keep the defaults.
extern int remote_fetch_limit;

// ---- Shell and screens --------------------------------------------------------------
void main_menu(tui::Tty& tty);
// Draws the current status screen and its menu and waits for Enter. The position
// Enter was pressed on (6 = back), or -1 when input ended.
int paint_screen(tui::Tty& tty);
// One line of a small menu: a row (label after "      ", dim when off) or a rule.
struct MenuLine {
    std::string label;
    bool on = true;
    bool rule = false;
};
// Draws lines at positions 1.. (row + m.offset), the back row "0 - Back" after them and a
// closing rule, the arrow, and waits for Enter: the chosen position, or -1 at end of input.
int run_row_menu(tui::Tty& tty, tui::Screen& sc, tui::Menu& m, const std::vector<MenuLine>& lines);
// The title and the body of the current screen (S.screen) from S.rec as it stands (no
// fetch); a list turns its page. paint_screen adds the fetch and the screen menu.
void draw_screen(tui::Screen& sc);
// The unit's link text as the screens show it (without parentheses).
std::string link_text(const DeviceRecord& r, bool remote);
// Text n of the viewer's section.
const char* T(int n);

// ---- UPS functions and event log ----------------------------------------------------
void ups_functions(tui::Tty& tty);
void view_eventlog(tui::Tty& tty);
// The directory of config.bin and event.log (published, else the program directory).
std::string data_dir();

}  // namespace qv
