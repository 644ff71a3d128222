// Schedule runs: every ten seconds the schedules due in the current minute switch a unit
// off (with its restart at the unit's next UPS-on schedule), send it a UPS command or shut
// the system down. Main thread; the times are handed in, never read here twice.
#pragma once
#include <cstdint>

// Runs the schedules due at time t (each at most once in its minute); 0. `now` is the
// time the run really happens (later than t for a minute run late): the restart of a
// UPS off is counted from it.
int RunSchedules(std::int64_t t, std::int64_t now);
inline int RunSchedules(std::int64_t t) { return RunSchedules(t, t); }

// Minutes from the minute of t to the first later minute in which a UPS-on schedule of
// unit u fires, looked for up to 31 days ahead; 0xFFFF when none. Touches no schedule.
std::uint16_t FindReboot(std::int64_t t, int u);

// Minutes whose ten-second marks were all missed (the main thread was busy) are run
// late, at most this many minutes back.
inline constexpr int ScheduleCatchUpMinutes = 5;

// One mark of the schedule clock: `now` the wall clock, `steady` a clock that no one
// sets (seconds). At a ten-second mark of local time, runs the minutes missed since the
// last mark (when both clocks agree that they passed) and then the current minute.
void ScheduleMark(std::int64_t now, std::int64_t steady);

// Forgets the last mark (device set-up, tests).
void SchedulesReset();
