// Placeholder until the polling engine is wired in (it then calls CommTimer): does
// nothing. It must never pretend to poll.
#include "trelvane/comm_timer_seam.h"

void DaemonCommTimer() {}
