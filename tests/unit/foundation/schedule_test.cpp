// Schedule records: hex digits, decoding and encoding of the Data text, and the
// due-minute test in local time across day, month and year boundaries and past 2038.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/schedule.h"

namespace {

// Local time is two hours ahead of UTC, without daylight saving: local midnight is
// 22:00 of the previous UTC day, so a test that mixes up local and UTC calendar
// days fails.
class ScheduleTime : public testing::Test {
protected:
    // In a POSIX TZ string a positive offset lies west of Greenwich, so "XST-2" is UTC plus two
    // hours. tzset makes the C library take up the new value; without it a local-time conversion
    // may go on using the former zone.
    void SetUp() override {
        setenv("TZ", "XST-2", 1);
        tzset();
    }
};

// Seconds since 1970 of a local calendar time in that zone.
std::int64_t local(int y, int mo, int d, int h, int mi, int s = 0) {
    // timegm reads the fields as UTC and ignores TZ, so taking off two hours gives the instant at
    // which a clock in the test zone shows them. local(2024, 3, 3, 0, 30) is 22:30 UTC on 2 March.
    // The expected times therefore do not rest on the local-time conversion that is being tested.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&tm)) - 2 * 3600;
}

// The start is narrowed to 32 unsigned bits, which last until the year 2106; a 2040 time is above
// the signed limit 2147483647 but still fits. UpsIndex and Data stay zero, so a test that needs
// them sets them afterwards.
ScheduleRecord sched(std::int64_t start, int action, int timing, int day, std::uint32_t last = 0) {
    ScheduleRecord s{};
    s.StartTime = static_cast<std::uint32_t>(start);
    s.Action = static_cast<std::uint8_t>(action);
    s.Timing = static_cast<std::uint8_t>(timing);
    s.Day = static_cast<std::uint8_t>(day);
    s.LastRun = last;
    return s;
}

std::string data_of(const ScheduleRecord& s) { return std::string(bytes::text_view(s.Data, sizeof s.Data)); }

}  // namespace

TEST(Schedule, HexDigits) {
    struct Case {
        char hi, lo;
        unsigned want;
    };
    // 'G' is 71 and so counts as 23: as the high digit it gives 16 * 23 = 368, which keeps 112 in
    // 8 bits. A space is 32 and counts as -16: 16 * -16 - 16 = -272, which keeps 240.
    const Case cases[] = {
        {'0', '0', 0x00}, {'0', '9', 0x09}, {'A', 'F', 0xAF}, {'a', 'f', 0xAF}, {'F', 'f', 0xFF},
        {'7', 'c', 0x7C},
        // Other characters count as c - 48, kept to 8 bits.
        {'G', '0', (16 * 23) & 0xFF}, {'0', 'G', 23}, {' ', ' ', (16 * -16 - 16) & 0xFF},
    };
    for (const Case& c : cases) EXPECT_EQ(get_hex(c.hi, c.lo), c.want) << c.hi << c.lo;
}

TEST(Schedule, DecodeDataText) {
    struct Case {
        const char* data;
        std::uint32_t start;
        unsigned ups, action, timing, day;
    };
    // The text is fixed width: 8 hex digits of start time, 4 of UPS index, then 2 each for action,
    // timing and day. 00015180 0002 03 02 00 gives 86400, 2, 3, 2, 0. The 16-digit row lacks the
    // day and the 17-digit row its last digit, and both decode to day 0.
    const Case cases[] = {
        {"000151800002030200", 86400, 2, 3, 2, 0},
        {"65a1b2c3000f010304", 0x65A1B2C3u, 15, 1, 3, 4},
        {"65A1B2C3000F010304", 0x65A1B2C3u, 15, 1, 3, 4},
        {"000000000000000000", 0, 0, 0, 0, 0},
        {"FFFFFFFFFFFFFFFFFF", 0xFFFFFFFFu, 0xFFFF, 255, 255, 255},  // start time past 2038 stays positive
        {"0001518000020302", 86400, 2, 3, 2, 0},                    // short: missing digits count as 0
        {"00015180000203020", 86400, 2, 3, 2, 0},
        {"000151800002030200FF", 86400, 2, 3, 2, 0},                // a full field: first 18 digits
    };
    for (const Case& c : cases) {
        ScheduleRecord s{};
        bytes::text_put(s.Data, sizeof s.Data, c.data);
        // LastRun has no digits in the text, so decoding must leave it alone; 77 would show an
        // overwrite, where a zero could not.
        s.LastRun = 77;
        DecodeSchedule(s);
        EXPECT_EQ(s.StartTime, c.start) << c.data;
        EXPECT_EQ(s.UpsIndex, c.ups) << c.data;
        EXPECT_EQ(s.Action, c.action) << c.data;
        EXPECT_EQ(s.Timing, c.timing) << c.data;
        EXPECT_EQ(s.Day, c.day) << c.data;
        EXPECT_EQ(s.LastRun, 77u) << c.data;
    }
}

TEST(Schedule, DecodeAndEncodeAllRecords) {
    static IniRecord rec;
    // The record is static, so it keeps its contents when the test is repeated within one process.
    // Clearing it makes each run start from empty slots.
    std::memset(&rec, 0, sizeof rec);
    bytes::text_put(rec.Schedules[0].Data, 20, "65a1b2c3000f010304");
    bytes::text_put(rec.Schedules[1].Data, 20, "000000000000000000");  // not empty, action 0
    rec.Schedules[2].Action = 5;                                         // empty Data: left alone
    rec.Schedules[2].StartTime = 123;
    // Slot 0 has only text so far. Decoding must come before EncodeSchedules, which writes the
    // text anew from the fields and clears a slot whose action is 0.
    DecodeSchedules(rec);
    EXPECT_EQ(rec.Schedules[0].StartTime, 0x65A1B2C3u);
    EXPECT_EQ(rec.Schedules[0].Day, 4);
    EXPECT_EQ(rec.Schedules[2].Action, 5);
    EXPECT_EQ(rec.Schedules[2].StartTime, 123u);

    // A new schedule made by a form (fields only) gets its Data text.
    rec.Schedules[3].StartTime = 86400;
    rec.Schedules[3].UpsIndex = 2;
    rec.Schedules[3].Action = 3;
    rec.Schedules[3].Timing = 2;
    // The largest start time checks that eight digits are written without a sign: FFFFFFFF, index
    // 0000, action 07, timing 01, day 00.
    rec.Schedules[4] = sched(0xFFFFFFFFll, 7, 1, 0);
    rec.Schedules[5].StartTime = 99;  // action 0 with stray fields: cleared whole
    rec.Schedules[5].LastRun = 99;
    EncodeSchedules(rec);
    EXPECT_EQ(data_of(rec.Schedules[0]), "65A1B2C3000F010304");  // rewritten upper case
    // 123 is 7B in hex, padded to eight digits. The index, timing and day were never set and
    // appear as zeros around action 05.
    EXPECT_EQ(data_of(rec.Schedules[2]), "0000007B0000050000");
    EXPECT_EQ(data_of(rec.Schedules[3]), "000151800002030200");
    EXPECT_EQ(data_of(rec.Schedules[4]), "FFFFFFFF0000070100");
    // Slot 1 held eighteen zero digits and slot 5 stray times; with action 0 both must end as zero
    // bytes throughout, Data and LastRun included. Slots 6 and 15 were empty and must stay so.
    for (int i : {1, 5, 6, 15}) {
        static const ScheduleRecord zero{};
        EXPECT_EQ(std::memcmp(&rec.Schedules[i], &zero, sizeof zero), 0) << i;
    }
    // Encoding then decoding gives the same fields back.
    ScheduleRecord copy = rec.Schedules[4];
    // The copy already holds the fields, so decoding its text must change no byte of it; a digit
    // put in the wrong place would show up in the comparison.
    DecodeSchedule(copy);
    EXPECT_EQ(std::memcmp(&copy, &rec.Schedules[4], sizeof copy), 0);
}

// Timing picks the rule: 1 compares the whole date, 2 only hour and minute, 3 also the weekday in
// Day, 4 also the day of the month in Day. Seconds do not count, except that a LastRun within the
// same minute blocks a second run.
TEST_F(ScheduleTime, DueMinutes) {
    struct Case {
        const char* what;
        ScheduleRecord s;
        std::int64_t t;
        bool due;
    };
    const auto daily = sched(local(2024, 1, 10, 23, 59), 1, 2, 0);
    const auto once = sched(local(2024, 2, 29, 23, 59), 2, 1, 0);
    // The start date is a Monday, yet the schedule fires on Sundays: the weekday comes from Day,
    // with 0 for Sunday, and the start gives only the time. 00:30 on Sunday is 22:30 on Saturday
    // in UTC, so a UTC weekday would miss it.
    const auto sunday = sched(local(2024, 1, 1, 0, 30), 4, 3, 0);       // weekly, Sunday 00:30
    const auto first = sched(local(2023, 5, 17, 0, 0), 5, 4, 1);         // monthly, day 1 00:00
    // For a repeating schedule the start is no lower limit: this one is due at 06:15 in 2024
    // although it starts in 2031.
    const auto future = sched(local(2031, 7, 1, 6, 15), 3, 2, 0);        // daily, start in the future
    const auto y2040 = sched(local(2040, 6, 15, 8, 0), 7, 1, 0);         // once, past 2038
    const auto y2040d = sched(local(2040, 6, 15, 8, 0), 3, 2, 0);        // daily, start past 2038
    const std::vector<Case> cases = {
        {"daily: month end", daily, local(2024, 1, 31, 23, 59), true},
        {"daily: last second of the minute", daily, local(2024, 1, 31, 23, 59, 59), true},
        {"daily: next month", daily, local(2024, 2, 1, 23, 59, 30), true},
        {"daily: a minute early", daily, local(2024, 1, 31, 23, 58, 59), false},
        {"daily: after midnight", daily, local(2024, 2, 1, 0, 0), false},
        {"daily: wrong hour", daily, local(2024, 2, 1, 22, 59), false},
        {"daily: start in the future", future, local(2024, 3, 3, 6, 15), true},
        {"daily: start in the future, other minute", future, local(2024, 3, 3, 6, 16), false},
        {"once: its minute", once, local(2024, 2, 29, 23, 59, 10), true},
        {"once: same time next day", once, local(2024, 3, 1, 23, 59), false},
        {"once: same day next month", once, local(2024, 3, 29, 23, 59), false},
        {"once: same day and month next year", once, local(2028, 2, 29, 23, 59), false},
        {"weekly: Sunday just after local midnight", sunday, local(2024, 3, 3, 0, 30), true},
        {"weekly: Saturday", sunday, local(2024, 3, 2, 0, 30), false},
        {"weekly: Monday", sunday, local(2024, 3, 4, 0, 30), false},
        {"weekly: next Sunday, new month", sunday, local(2024, 3, 31, 0, 30), true},
        {"monthly: first of March at local midnight", first, local(2024, 3, 1, 0, 0), true},
        {"monthly: the day before", first, local(2024, 2, 29, 0, 0), false},
        {"monthly: the 2nd", first, local(2024, 3, 2, 0, 0), false},
        {"monthly: new year", first, local(2025, 1, 1, 0, 0, 30), true},
        {"once past 2038: its minute", y2040, local(2040, 6, 15, 8, 0), true},
        {"once past 2038: a day early", y2040, local(2040, 6, 14, 8, 0), false},
        {"daily start past 2038, today", y2040d, local(2024, 5, 5, 8, 0), true},
        {"daily past 2038, now past 2038", y2040d, local(2045, 5, 5, 8, 0), true},
        {"action 0 never", sched(local(2024, 1, 1, 12, 0), 0, 2, 0), local(2024, 1, 2, 12, 0), false},
        {"timing 0 never", sched(local(2024, 1, 1, 12, 0), 1, 0, 0), local(2024, 1, 2, 12, 0), false},
        {"timing 5 never", sched(local(2024, 1, 1, 12, 0), 1, 5, 0), local(2024, 1, 2, 12, 0), false},
        {"run in this minute already", sched(local(2024, 1, 1, 12, 0), 1, 2, 0,
                                             static_cast<std::uint32_t>(local(2024, 1, 2, 12, 0, 10))),
         local(2024, 1, 2, 12, 0, 50), false},
        {"run the day before", sched(local(2024, 1, 1, 12, 0), 1, 2, 0,
                                     static_cast<std::uint32_t>(local(2024, 1, 1, 12, 0, 10))),
         local(2024, 1, 2, 12, 0, 50), true},
    };
    for (const Case& c : cases) EXPECT_EQ(ScheduleDue(c.t, c.s), c.due) << c.what;
}

TEST_F(ScheduleTime, MonthlyDay31NeverInA30DayMonth) {
    const auto s = sched(local(2024, 1, 31, 12, 0), 1, 4, 31);
    int due = 0;
    // Hourly steps from midnight hit 12:00 on each of April's 30 days, so a rule that moved day 31
    // to the last day of a short month would be caught.
    for (std::int64_t t = local(2024, 4, 1, 0, 0); t < local(2024, 5, 1, 0, 0); t += 3600) due += ScheduleDue(t, s);
    EXPECT_EQ(due, 0);
    // Minute steps probe each minute of May once. LastRun stays 0, so nothing but the date and
    // time rule keeps the count at 1.
    for (std::int64_t t = local(2024, 5, 1, 0, 0); t < local(2024, 6, 1, 0, 0); t += 60) due += ScheduleDue(t, s);
    EXPECT_EQ(due, 1);  // exactly the minute of May 31st, 12:00
    EXPECT_TRUE(ScheduleDue(local(2024, 5, 31, 12, 0), s));
}

TEST_F(ScheduleTime, TestSchedulesHandsOverTheDueSchedule) {
    static IniRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.Schedules[3] = sched(local(2024, 1, 1, 6, 30), 3, 2, 0);
    rec.Schedules[3].UpsIndex = 9;
    const std::int64_t t = local(2024, 6, 1, 6, 30, 20);

    // A due slot returns 1, and its number and contents are left in the globals LastScheduleIndex
    // and ShedAction for the caller to act on.
    EXPECT_EQ(TestSchedules(t, rec, 3), 1);
    EXPECT_EQ(LastScheduleIndex, 3);
    EXPECT_EQ(ShedAction.UpsIndex, 9);
    EXPECT_EQ(ShedAction.Action, 3);

    EXPECT_EQ(TestSchedules(t, rec, 2), 0);  // empty slot
    // In the daemon a slot that is not due resets the index to 0xFFFF, so the 3 from the call
    // before cannot be mistaken for a new hit.
    EXPECT_EQ(LastScheduleIndex, 0xFFFF);
    // Slots run from 0 to 15; a number outside that range gives 0.
    for (int bad : {-1, 16, 1000}) EXPECT_EQ(TestSchedules(t, rec, bad), 0) << bad;

    // After the runner stamps the run, the same minute is not due again.
    rec.Schedules[3].LastRun = static_cast<std::uint32_t>(t);
    // t is 06:30:20, so 30 seconds later is still 06:30, the minute of LastRun. One day later the
    // same time is due again.
    EXPECT_EQ(TestSchedules(t + 30, rec, 3), 0);
    EXPECT_EQ(TestSchedules(t + 86400, rec, 3), 1);
}

// The configuration program lists coming actions with the same test: it gets the
// schedule in ShedAction but never touches the daemon's LastScheduleIndex.
TEST_F(ScheduleTime, ConfigurationProgramLeavesTheIndexAlone) {
    static IniRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.Schedules[5] = sched(local(2024, 1, 1, 6, 30), 4, 2, 0);
    const std::int64_t t = local(2024, 6, 1, 6, 30);
    // ProgramKind is a global that other tests read. The checks below are EXPECT, which go on
    // after a failure, so the restore at the end is still reached.
    const int saved_kind = ProgramKind;
    ProgramKind = PrgMervask;
    // 7 is neither the tested slot nor the 0xFFFF reset value, so a write of either kind would
    // show. Clearing ShedAction makes sure that action 4 comes from this call.
    LastScheduleIndex = 7;
    ShedAction = ScheduleRecord{};
    EXPECT_EQ(TestSchedules(t, rec, 5), 1);
    EXPECT_EQ(ShedAction.Action, 4);
    EXPECT_EQ(LastScheduleIndex, 7);
    EXPECT_EQ(TestSchedules(t, rec, 4), 0);
    EXPECT_EQ(LastScheduleIndex, 7);
    // The same empty slot now resets the index, which shows that the program kind alone makes the
    // difference.
    ProgramKind = PrgTrelvane;
    EXPECT_EQ(TestSchedules(t, rec, 4), 0);
    EXPECT_EQ(LastScheduleIndex, 0xFFFF);
    ProgramKind = saved_kind;
}
