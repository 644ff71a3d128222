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
    std::tm now{}, start{};
    // Each time is converted with the offset valid on its own date, so a repeating schedule keeps
    // its wall-clock hour across a daylight-saving change.
    if (!local_time(minute * 60, now) || !local_time(s.StartTime, start)) return false;
    const bool hm = now.tm_hour == start.tm_hour && now.tm_min == start.tm_min;
    bool due = false;
    switch (s.Timing) {
    case 1:
        due = hm && now.tm_mday == start.tm_mday && now.tm_mon == start.tm_mon &&
              now.tm_year == start.tm_year;
        break;
    // Timings 2 to 4 take only hour and minute from StartTime; its date plays no part.
    case 2: due = hm; break;
    case 3: due = hm && s.Day == now.tm_wday; break;
    case 4: due = hm && s.Day == now.tm_mday; break;
    default: due = false;
    }
    if (due && s.LastRun / 60 == minute) due = false;
    return due;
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
