// The process clock seam: the system clock unless a test installed another.
#include "foundation/clock.h"

#include <atomic>

namespace {
std::time_t system_clock() { return std::time(nullptr); }
std::atomic<TrvClock> g_clock{system_clock};
}  // namespace

std::time_t trv_now() { return g_clock.load()(); }
TrvClock trv_set_clock(TrvClock clock) { return g_clock.exchange(clock ? clock : system_clock); }
