// The wall clock every thread reads for itself (whole seconds). Workers never take their
// time from the main loop's once-a-second stamp, which stands still while the main thread
// runs a long script or a shutdown. Tests install their own clock.
#pragma once
#include <ctime>

using TrvClock = std::time_t (*)();

std::time_t trv_now();
// Installs `clock` (null: the system clock) and returns the one it replaces.
TrvClock trv_set_clock(TrvClock clock);
