// Typed schedule dates and times: the value is the typed local time in every time
// zone (half-hour zones and zones beyond 10 h included) and the daemon's decoder finds
// the schedule due in that minute; bad fields, past dates and values beyond the
// 32-bit start time are refused; a time the clock skips is counted with the offset
// before the change (02:30 over an 02:00..03:00 gap is 03:30), and a repeating schedule keeps its typed hour and minute.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/bytes.h"
#include "foundation/schedule.h"
#include "mervask/schedule_time.h"
#include "tests/unit/tz_helper.h"

namespace {



std::tm fields(std::int64_t v) {
    std::tm tm{};
    time_t t = static_cast<time_t>(v);
    localtime_r(&t, &tm);
    return tm;
}

// The start time through the file's Data text and back, as the daemon reads it.
ScheduleRecord through_data(std::int64_t start, std::uint8_t timing) {
    IniRecord* rec = new IniRecord{};
    ScheduleRecord& s = rec->Schedules[0];
    s.StartTime = static_cast<std::uint32_t>(start);
    s.Action = 4;
    s.Timing = timing;
    EncodeSchedules(*rec);
    ScheduleRecord out{};
    std::memcpy(out.Data, s.Data, sizeof out.Data);
    delete rec;
    DecodeSchedule(out);
    return out;
}

const char* const kZones[] = {"UTC0", "Asia/Kolkata", "America/St_Johns", "Pacific/Kiritimati",
                              "Pacific/Auckland", "Europe/Berlin"};

}  // namespace

TEST(ScheduleEntry, TypedLocalTimesAreStoredAndDueInEveryZone) {
    for (const char* tz : kZones) {
        SCOPED_TRACE(tz);
        PinnedZone z(tz);
        const std::int64_t now = local_minute(2030, 12, 1, 0, 0);
        const std::int64_t once = check_datetime("24.12.2030 18:30", now);
        ASSERT_NE(once, 0);
        const std::tm f = fields(once);
        EXPECT_EQ(f.tm_mday, 24);
        EXPECT_EQ(f.tm_mon, 11);
        EXPECT_EQ(f.tm_hour, 18);
        EXPECT_EQ(f.tm_min, 30);
        const ScheduleRecord s = through_data(once, 1);
        EXPECT_EQ(s.StartTime, once);
        EXPECT_TRUE(ScheduleDue(local_minute(2030, 12, 24, 18, 30), s));
        EXPECT_FALSE(ScheduleDue(local_minute(2030, 12, 24, 18, 31), s));

        // Early and late hours, where a zone far from UTC changes the day.
        for (const char* hm : {"00:15", "07:05", "23:45"}) {
            SCOPED_TRACE(hm);
            const std::int64_t daily = check_time(hm, now);
            ASSERT_NE(daily, 0);
            const std::tm d = fields(daily);
            EXPECT_EQ(d.tm_mday, 1);  // today
            const int h = std::atoi(hm), m = std::atoi(hm + 3);
            EXPECT_EQ(d.tm_hour, h);
            EXPECT_EQ(d.tm_min, m);
            EXPECT_TRUE(ScheduleDue(local_minute(2031, 3, 9, h, m), through_data(daily, 2)));
        }
    }
}

TEST(ScheduleEntry, BadFieldsPastDatesAndFarDatesAreRefused) {
    PinnedZone z("UTC0");
    const std::int64_t now = local_minute(2030, 12, 1, 12, 0);
    struct Case {
        const char* typed;
        bool taken;
    } cases[] = {
        {"24.12.2030 18:30", true},
        {"24.12.130 18:30", true},   // a short year counts from 1900
        {"24.12.13 18:30", false},   // 1913
        {"24.00.2030 10:00", false}, // month 0
        {"00.12.2030 10:00", false}, // day 0
        {"32.12.2030 10:00", false},
        {"-1.12.2030 10:00", false},
        {"24.12.2030 -1:00", false},
        {"24.12.2030 10:-5", false},
        {"24.12.2030 25:00", false},
        {"24.12.2030 10:60", false},
        {"24.12.2030", false},       // no time
        {"24.12.2030 10", false},    // no minute
        {"30.11.2030 10:00", false}, // in the past
        {"18.01.2038 10:00", true},
        {"19.01.2038 23:00", false}, // beyond the 32-bit start time
        {"24.12.2039 10:00", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(check_datetime(c.typed, now) != 0, c.taken) << c.typed;

    // Days beyond the month's end roll over: 31.02 is 3 March.
    const std::tm r = fields(check_datetime("31.02.2031 10:00", now));
    EXPECT_EQ(r.tm_mon, 2);
    EXPECT_EQ(r.tm_mday, 3);

    for (const char* bad : {"25:00", "-1:00", "7", "", "10:75"}) EXPECT_EQ(check_time(bad, now), 0) << bad;
    const std::tm t = fields(check_time("7:5", now));
    EXPECT_EQ(t.tm_hour, 7);
    EXPECT_EQ(t.tm_min, 5);
    EXPECT_NE(check_time("11:00", now), 0);  // earlier today is fine for a repeating schedule
}

TEST(ScheduleEntry, AnHourTheClockSkipsEnds) {
    PinnedZone z("Europe/Berlin");
    const std::int64_t now = local_minute(2030, 3, 1, 0, 0);
    // 02:30 on 31 March 2030 does not exist there; the entry ends with some value or 0.
    const std::int64_t v = check_datetime("31.03.2030 02:30", now);
    if (v != 0) {
        const std::tm f = fields(v);
        EXPECT_EQ(f.tm_mday, 31);
        EXPECT_TRUE(f.tm_hour == 1 || f.tm_hour == 3) << f.tm_hour;
    }
}

// A typed time that the clock skips that night: a once schedule is stored at the first
// minute after the gap, where the daemon runs a schedule of that local time; a daily one
// keeps the typed hour and minute (taken on the day before, where they show), so it runs
// at the typed time on every other day.
TEST(ScheduleEntry, ATimeTheClockSkipsRunsTheGapsLengthLater) {
    struct Zone {
        const char* tz;
        int y, mo, d;  // the day the clock is set forward over 02:00..02:59
    } const zones[] = {{"Europe/Prague", 2027, 3, 28}, {"America/New_York", 2027, 3, 14}};
    for (const Zone& z : zones) {
        SCOPED_TRACE(z.tz);
        PinnedZone pin(z.tz);
        char typed[32];
        std::snprintf(typed, sizeof typed, "%02d.%02d.%04d 02:30", z.d, z.mo, z.y);
        const std::int64_t once = check_datetime(typed, local_minute(z.y, 1, 1, 0, 0));
        const std::int64_t after_gap = local_minute(z.y, z.mo, z.d, 3, 0);
        const std::int64_t shifted = local_minute(z.y, z.mo, z.d, 3, 30);  // 02:30 by the evening's offset
        EXPECT_EQ(once, shifted);
        const ScheduleRecord o = through_data(once, 1);
        EXPECT_TRUE(ScheduleDue(shifted, o));
        EXPECT_FALSE(ScheduleDue(after_gap, o));

        const std::int64_t daily = check_time("02:30", local_minute(z.y, z.mo, z.d, 10, 0));
        ASSERT_NE(daily, 0);
        const std::tm f = fields(daily);
        EXPECT_EQ(f.tm_hour, 2);
        EXPECT_EQ(f.tm_min, 30);
        const ScheduleRecord s = through_data(daily, 2);
        EXPECT_TRUE(ScheduleDue(shifted, s)) << "that night: the gap's length later";
        EXPECT_FALSE(ScheduleDue(after_gap, s));
        EXPECT_TRUE(ScheduleDue(local_minute(z.y, z.mo, z.d + 1, 2, 30), s));
        EXPECT_FALSE(ScheduleDue(local_minute(z.y, z.mo, z.d + 1, 3, 30), s));
    }
}
