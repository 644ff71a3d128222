// Placeholder of the modem link's step until the modem module replaces this file: the
// modem worker cycles and stamps its heartbeat, but nothing dials or answers; a posted
// alarm call stays posted. It must never pretend that a call was made.
#include "foundation/shared_block.h"
#include "trelvane/channel_timers.h"
#include "trelvane/engine_seams.h"

std::atomic<std::uint8_t> Modem_BadUPSIndex{MODEM_NO_ALARM};
DeviceRecord Modem_SMDEV{};

int Modem_Timer() { return 0; }
