// The menu key loop.
#include "tui/menu.h"

#include <algorithm>

namespace tui {

// Relies on positions running top to bottom: the loop stops at the first one greater than pos.
// With positions 2, 5 and 9, pos 6 becomes 9, and pos 12 falls through to the last one, also 9.
void Menu::settle() {
    if (positions.empty()) return;
    if (std::find(positions.begin(), positions.end(), pos) != positions.end()) return;
    for (int p : positions)
        if (p > pos) { pos = p; return; }
    pos = positions.back();
}

// A move rule, when set, replaces the whole search, so its result is not checked against
// positions. Staying put is reported by returning pos itself, which menu_wait takes as nothing to
// draw.
int Menu::next(int dir) const {
    if (move) return move(pos, dir);
    auto it = std::find(positions.begin(), positions.end(), pos);
    if (it == positions.end()) {
        // Not on a choosable row: go to the nearest one in the direction.
        if (dir > 0) {
            for (int p : positions)
                if (p > pos) return p;
        } else {
            for (auto r = positions.rbegin(); r != positions.rend(); ++r)
                if (*r < pos) return *r;
        }
        return pos;
    }
    if (dir > 0) return (it + 1 == positions.end()) ? pos : *(it + 1);
    return it == positions.begin() ? pos : *(it - 1);
}

void draw_arrow(Screen& sc, const Menu& m) {
    sc.gotopos(m.pos, ArrowCol, m.offset).raw("-->");
}

int menu_wait(Tty& tty, Menu& m, int tick_ms) {
    for (;;) {
        int k = tty.key(tick_ms);
        if (k == KeyEnter || k == KeyEof || k == KeyTimeout) return k;
        if (k != KeyUp && k != KeyDown) continue;
        int to = m.next(k == KeyDown ? 1 : -1);
        if (to == m.pos) continue;
        Screen sc(tty.out_fd());
        // Three blanks cover exactly the "-->" of draw_arrow. They must go out before m.pos
        // changes, because the old row is still needed here.
        sc.gotopos(m.pos, ArrowCol, m.offset).raw("   ");
        m.pos = to;
        draw_arrow(sc, m);
        sc.flush();
    }
}

}  // namespace tui
