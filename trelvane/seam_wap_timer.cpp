// Placeholder of the WAP server's step until the WAP module replaces this file: the WAP
// worker cycles and stamps its heartbeat, but no socket is opened and nothing is served.
#include "trelvane/channel_timers.h"

int WAP_Timer() { return 0; }
