// Schedule records: the 18-digit Data text of [Schedule_NN] and its decoded fields,
// and the test whether a schedule is due in a given minute (local time).
// Never reads a Data text past its field, never runs anything itself.
#pragma once
#include <cstdint>

#include "foundation/ini_record.h"

// Two hexadecimal digits as a byte; any other character c counts as c - 48, the
// result kept to 8 bits.
std::uint8_t get_hex(char hi, char lo);

// Fills start time, UPS index, action, timing and day from the Data text.
// Characters missing from a short Data text count as '0'.
void DecodeSchedule(ScheduleRecord& s);
// Every schedule whose Data is not empty (rec defaults to INI).
void DecodeSchedules(IniRecord& rec = INI);
// Rebuilds Data (18 upper-case digits) of every schedule whose action is not 0 and
// clears every schedule whose action is 0, which makes its slot unused.
void EncodeSchedules(IniRecord& rec = INI);

// True when s is due in the minute of t: action not 0, its timing matches and it has
// not run in that minute yet. Changes nothing. A local minute that shows twice (the clock
// set back) is due at its first showing only; a local minute that never shows (the clock
// set forward over it) is due the gap's length later (02:30 over 02:00..03:00 at 03:30).
bool ScheduleDue(std::int64_t t, const ScheduleRecord& s);

// The schedule that TestSchedules found due last, and its index (0xFFFF: none).
extern ScheduleRecord ShedAction;
extern std::uint16_t LastScheduleIndex;

// 1 when schedule i of rec is due in the minute of t, else 0; when due, copies the
// schedule into ShedAction. In the daemon (ProgramKind PrgTrelvane) it also sets
// LastScheduleIndex to 0xFFFF first and to i when due; the other programs' copy
// leaves LastScheduleIndex alone.
int TestSchedules(std::int64_t t, const IniRecord& rec, int i);
