// Placeholder of the GSM step until the GSM module replaces this file: without a text it
// does nothing (as the real one); with a text nothing is sent, and that is reported as a
// failure, never as a sent SMS.
#include "trelvane/channel_timers.h"

std::atomic<std::uint8_t> GSM_Blocking{0};

int GSMModem_Timer(const char* text) { return text == nullptr ? 0 : 1; }
