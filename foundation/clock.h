// The wall clock every thread reads for itself (whole seconds). Workers never take their
// time from the main loop's once-a-second stamp, which stands still while the main thread
// runs a long script or a shutdown. Tests install their own clock.
#pragma once
#include <cstddef>
#include <ctime>

using TrvClock = std::time_t (*)();

std::time_t trv_now();
// Whole seconds of CLOCK_REALTIME read through clock_gettime: the clock every wait that
// ends on a second boundary is computed with. time() may still show the old second for a
// timer tick after clock_gettime has moved on, so no program reads time() directly.
std::time_t trv_wall_seconds();
// Installs `clock` (null: the system clock) and returns the one it replaces.
TrvClock trv_set_clock(TrvClock clock);

// `t` in ctime form without its newline, cut to fit `cap` bytes (empty when `t` cannot be
// shown). Uses ctime_r, so threads never share ctime's static buffer.
void trv_ctime_text(std::time_t t, char* out, std::size_t cap);
