// The menu key loop every menu and form follows: an arrow "-->" at column 3 marks
// the current row, Up and Down move it to the previous or next row that may be
// chosen (no wrap-around), Enter runs the row, every other key is ignored.
// Never redraws the whole screen for an arrow move; never spins while it waits.
#pragma once
#include <functional>
#include <vector>

#include "tui/screen.h"
#include "tui/terminal.h"

namespace tui {

inline constexpr int ArrowCol = 3;

struct Menu {
    int offset = 0;              // screen row of position p is p + offset
    int pos = 1;                 // current position
    std::vector<int> positions;  // the positions that may be chosen, top to bottom
    // Optional move rule for menus whose moves are not "next choosable row":
    // (position, +1 down / -1 up) -> new position, or the same to stay.
    std::function<int(int, int)> move;

    // Makes pos one of positions (the nearest one below, else above, else unchanged).
    void settle();
    int next(int dir) const;  // where Up (-1) or Down (+1) leads from pos
};

// Appends the arrow at the current position (the print routines end with it).
void draw_arrow(Screen& sc, const Menu& m);

// Waits for Enter: moves the arrow in place on Up/Down. Returns KeyEnter (m.pos is
// the chosen row), KeyEof when input ended, or KeyTimeout after tick_ms without a
// key (-1: never), so that the caller can make its periodic checks and call again.
int menu_wait(Tty& tty, Menu& m, int tick_ms = -1);

}  // namespace tui
