// Typed schedule dates and times as time values: the local time the user typed,
// whatever the time zone (half-hour zones and zones far from UTC included).
// Never loops on a bad field and never gives a value beyond the 32-bit start time.
#pragma once
#include <cstdint>
#include <string_view>

// "dd.mm.yyyy hh:mm" (a year below 256 counts from 1900): the time value, or 0 when
// a field is missing, negative or out of range, the year is outside 1970..2038, the
// value does not fit the start time, or it lies before `now`. Days beyond the month's
// end roll over into the next month. A time the clock skips that day (set forward over
// it) is counted with the offset before the change (the gap's length later).
std::int64_t check_datetime(std::string_view text, std::int64_t now);
// "hh:mm" today (the day of `now`): the time value, or 0 as above (an earlier time
// today is taken). A time today's clock skips is taken on the day before.
std::int64_t check_time(std::string_view text, std::int64_t now);
