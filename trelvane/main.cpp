// The program entry of trelvane, trelnousb and trelone: one source, three builds
// (see build_switches.h). Everything else lives in the engine library.
#include "trelvane/daemon.h"
#include "trelvane/main_loop.h"

// Before any other code of the program runs (the constructors of every object file and
// library, which take milliseconds in an instrumented build): a HUP or PIPE in the
// first milliseconds after start gets the same answer as later.
namespace {
void hold_signals_at_start() { start_signals_hold(); }
}  // namespace
__attribute__((section(".preinit_array"), used)) static void (*const g_hold_signals)() = hold_signals_at_start;

int main(int argc, char** argv) { return trelvane_main(argc, argv); }
