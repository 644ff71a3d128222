// The process clock: the system clock unless a test installed a test clock.
#include "foundation/clock.h"

#include <atomic>
#include <cstring>
#include <time.h>

std::time_t trv_wall_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

namespace {
std::time_t system_clock() { return trv_wall_seconds(); }
std::atomic<TrvClock> g_clock{system_clock};
}  // namespace

std::time_t trv_now() { return g_clock.load()(); }
TrvClock trv_set_clock(TrvClock clock) { return g_clock.exchange(clock ? clock : system_clock); }

void trv_ctime_text(std::time_t t, char* out, std::size_t cap) {
    if (cap == 0) return;
    char buf[64] = {};  // ctime_r writes up to 26 bytes for any four-digit year
    if (!::ctime_r(&t, buf)) buf[0] = 0;
    buf[std::strcspn(buf, "\n")] = 0;
    std::size_t n = std::strlen(buf);
    if (n >= cap) n = cap - 1;
    std::memcpy(out, buf, n);
    out[n] = 0;
}
