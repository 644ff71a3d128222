// UPS functions and the event-log view (entered from the main menu).
#include "foundation/console.h"
#include "quorvix/viewer.h"

namespace qv {

void ups_functions(tui::Tty& tty) { tui::message_box(tty, T(321)); }
void view_eventlog(tui::Tty& tty) { tui::message_box(tty, T(384)); }
std::string data_dir() { return ProgramDir; }

}  // namespace qv
