// Schedule records: decoding and encoding of the Data text and the due-minute test.
// Times are unsigned 32-bit seconds since 1970, valid beyond 2038. Never reads a
// Data text past its field width.
#include "foundation/schedule.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/console.h"

// Converts schedules between 18 hexadecimal digits and separate fields, and decides whether one
// falls into a given minute. The test reads the decoded fields and LastRun but not Data, so a
// changed text has no effect until it is decoded. A schedule found due is handed over through
// ShedAction and, in the daemon, LastScheduleIndex. That does not mark it as run: until LastRun
// lies in that minute, further tests in it succeed again.
ScheduleRecord ShedAction;
std::uint16_t LastScheduleIndex = 0xFFFF;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return static_cast<unsigned char>(c) - 48;
}

bool local_time(std::int64_t t, std::tm& out) {
    std::time_t tt = static_cast<std::time_t>(t);
    return localtime_r(&tt, &out) != nullptr;
}

// Rounds down for negative times too, where plain division goes towards zero: -1 gives -(60 / 60)
// = -1, not 0.
std::int64_t minute_of(std::int64_t t) { return t >= 0 ? t / 60 : -((59 - t) / 60); }

// Whether a local (wall-clock) minute w is one the schedule wants, by its timing.
bool wants(const std::tm& w, const ScheduleRecord& s, const std::tm& start) {
    const bool hm = w.tm_hour == start.tm_hour && w.tm_min == start.tm_min;
    switch (s.Timing) {
    case 1: return hm && w.tm_mday == start.tm_mday && w.tm_mon == start.tm_mon && w.tm_year == start.tm_year;
    case 2: return hm;
    case 3: return hm && s.Day == w.tm_wday;
    case 4: return hm && s.Day == w.tm_mday;
    default: return false;
    }
}

// Whether the local minute starting at t was already lived through (the clock was set
// back within the last day by `step` and t - step still showed the same local time).
bool repeated_minute(std::int64_t t, long offset) {
    std::tm day_before{}, then{};
    if (!local_time(t - 86400, day_before)) return false;
    const std::int64_t step = static_cast<std::int64_t>(day_before.tm_gmtoff) - offset;
    if (step <= 0 || !local_time(t - step, then)) return false;
    return then.tm_gmtoff == day_before.tm_gmtoff;
}

// Whether t is one of the real minutes right after the clock was set forward whose local
// time, counted with the offset in force before the change, is a minute the schedule
// wants: such a minute never shows, so it runs as late as the gap is long (02:30 over a
// 02:00..03:00 gap runs at 03:30), the real minutes from the evening before as usual.
bool wanted_in_gap(std::int64_t t, long offset, const ScheduleRecord& s, const std::tm& start) {
    std::tm day_before{}, then{};
    if (!local_time(t - 86400, day_before)) return false;
    const std::int64_t step = static_cast<std::int64_t>(offset) - day_before.tm_gmtoff;
    if (step <= 0 || !local_time(t - step, then) || then.tm_gmtoff != day_before.tm_gmtoff) return false;
    std::tm w{};
    const std::time_t wt = static_cast<std::time_t>(t + day_before.tm_gmtoff);
    return gmtime_r(&wt, &w) && wants(w, s, start);  // the skipped local time as UTC fields
}

}  // namespace

std::uint8_t get_hex(char hi, char lo) {
    return static_cast<std::uint8_t>((16 * hex_value(hi) + hex_value(lo)) & 0xFF);
}

void DecodeSchedule(ScheduleRecord& s) {
    char d[18];
    std::string_view text = bytes::text_view(s.Data, sizeof s.Data);
    for (std::size_t i = 0; i < sizeof d; ++i) d[i] = i < text.size() ? text[i] : '0';
    std::uint8_t b[9];
    // For example 0000003C0002010305 gives start time 60, index 2, action 1, timing 3 and day 5.
    for (int i = 0; i < 9; ++i) b[i] = get_hex(d[2 * i], d[2 * i + 1]);
    s.StartTime = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                  (std::uint32_t{b[2]} << 8) | b[3];
    s.UpsIndex = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
    s.Action = b[6];
    s.Timing = b[7];
    s.Day = b[8];
}

void DecodeSchedules(IniRecord& rec) {
    for (ScheduleRecord& s : rec.Schedules)
        if (bytes::text_len(s.Data, sizeof s.Data) != 0) DecodeSchedule(s);
}

void EncodeSchedules(IniRecord& rec) {
    for (ScheduleRecord& s : rec.Schedules) {
        if (s.Action == 0) {
            std::memset(&s, 0, sizeof s);
            continue;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%08X%04X%02X%02X%02X", static_cast<unsigned>(s.StartTime),
                      static_cast<unsigned>(s.UpsIndex), static_cast<unsigned>(s.Action),
                      static_cast<unsigned>(s.Timing), static_cast<unsigned>(s.Day));
        bytes::text_put(s.Data, sizeof s.Data, text);
    }
}

bool ScheduleDue(std::int64_t t, const ScheduleRecord& s) {
    if (s.Action == 0) return false;
    const std::int64_t minute = minute_of(t);
    const std::int64_t at = minute * 60;
    std::tm now{}, start{};
    if (!local_time(at, now) || !local_time(s.StartTime, start)) return false;
    // A local minute shown twice (the clock set back) runs at its first showing only; one
    // that never shows (the clock set forward) runs the gap's length later.
    const bool due = wants(now, s, start) ? !repeated_minute(at, now.tm_gmtoff)
                                          : wanted_in_gap(at, now.tm_gmtoff, s, start);
    return due && s.LastRun / 60 != minute;
}

int TestSchedules(std::int64_t t, const IniRecord& rec, int i) {
    const bool daemon = ProgramKind == PrgTrelvane;
    // Reset before the range check, so an index out of range also leaves 0xFFFF.
    if (daemon) LastScheduleIndex = 0xFFFF;
    if (i < 0 || i >= MaxSchedules) return 0;
    const ScheduleRecord& s = rec.Schedules[i];
    if (!ScheduleDue(t, s)) return 0;
    ShedAction = s;
    if (daemon) LastScheduleIndex = static_cast<std::uint16_t>(i);
    return 1;
}
