// The program entry of trelvane, trelnousb and trelone: one source, three builds
// (see build_switches.h). Everything else lives in the engine library.
#include "trelvane/daemon.h"

int main(int argc, char** argv) { return trelvane_main(argc, argv); }
