// Placeholder of the modem link's step until the modem module replaces this file: the
// modem worker cycles and stamps its heartbeat, but nothing dials or answers. It must
// never pretend that a call was made.
#include "trelvane/channel_timers.h"

std::atomic<std::uint8_t> Modem_BadUPSIndex{MODEM_NO_ALARM};

int Modem_Timer() { return 0; }
