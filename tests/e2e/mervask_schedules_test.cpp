// Schedule forms as a user drives them in tmux, with the time zone pinned: one
// schedule of each timing typed in, saved, and read back by the daemon's own decoder,
// which finds each due at the typed local time; the coming-actions view lists every
// schedule of a minute across its pages; a schedule of a unit beyond the table shows "?".
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "foundation/schedule.h"
#include "tests/e2e/mervask_e2e.h"
#include "tests/unit/tz_helper.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {



// Opens schedule slot n, picks action row `action`, timing row `timing` and types `when`.
bool enter_schedule(MervaskRun& m, int n, int action, int timing, const std::string& when) {
    const std::string slot = (n < 10 ? " " : "") + std::to_string(n) + " - ";
    if (!m.choose(slot, "4 - " + mtext(51)) || !m.choose("3 - " + mtext(102), "6 - " + mtext(277))) return false;
    static const int texts[] = {0, 273, 274, 142, 275, 276, 277};
    if (!m.choose(std::to_string(action) + " - " + mtext(texts[action]), "3 - " + mtext(102)))
        return false;
    if (!m.choose("4 - " + mtext(51), "4 - " + mtext(226))) return false;
    if (!m.choose(std::to_string(timing) + " - " + mtext(222 + timing), mtext(209))) return false;
    return m.enter_value(when);
}

}  // namespace

TEST(MervaskSchedules, EveryTimingIsDueAtTheTypedLocalTime) {
    for (const char* tz : {"Asia/Kolkata", "Pacific/Kiritimati"}) {
        SCOPED_TRACE(tz);
        MervaskRun m;
        m.dir.write_kovmar(std::string(kMinimalKovmar) + "[UPS_00]\nName=\"Main\"\n[UPS_01]\nName=\"Spare\"\n");
        ASSERT_TRUE(m.tm.start(std::string("TZ=") + tz + " " + m.exe, m.dir.path()));
        ASSERT_TRUE(m.tm.wait_for(kMainMenu));
        ASSERT_TRUE(m.choose("4 - " + mtext(65), mtext(66)));
        // Once, with a refused date first.
        ASSERT_TRUE(enter_schedule(m, 1, 4, 1, "24.00.2030 18:30"));
        ASSERT_TRUE(m.tm.wait_for(mtext(283)));
        ASSERT_TRUE(m.tm.wait_gone(mtext(283)));
        ASSERT_TRUE(m.enter_value("24.12.2030 18:30"));
        ASSERT_TRUE(m.tm.wait_for("4 - " + mtext(51)));
        ASSERT_TRUE(m.tm.wait_for("24.12.2030 - 18:30")) << m.tm.last();
        // The second unit.
        ASSERT_TRUE(m.choose("2 - UPS name", mtext(330)));
        ASSERT_TRUE(m.choose(" 2 - Spare", "2 - UPS name"));
        ASSERT_TRUE(m.back(mtext(66)));
        // Daily, weekly on a Wednesday, monthly on the 31st.
        ASSERT_TRUE(enter_schedule(m, 2, 1, 2, "00:15"));
        ASSERT_TRUE(m.back(mtext(66)));
        ASSERT_TRUE(enter_schedule(m, 3, 3, 3, "23:45"));
        ASSERT_TRUE(m.choose("4 - " + mtext(230), "4 - " + mtext(51)));
        ASSERT_TRUE(m.back(mtext(66)));
        ASSERT_TRUE(enter_schedule(m, 4, 2, 4, "7:05"));
        ASSERT_TRUE(m.tm.wait_for("[1-31]"));
        m.tm.line("31");
        ASSERT_TRUE(m.tm.wait_for(mtext(226) + " - 31 - 07:05")) << m.tm.last();
        ASSERT_TRUE(m.back(mtext(66)));
        ASSERT_TRUE(m.tm.wait_for(" 3 - Main" + std::string(12, ' ') + "UPSREBOOT"));
        EXPECT_NE(m.tm.last().find("[W - Wed - 23:45]"), std::string::npos) << m.tm.last();
        ASSERT_TRUE(m.back(kMainMenu));
        EXPECT_EQ(m.leave("y"), 1);

        PinnedZone z(tz);
        auto saved = load_saved(m.dir);  // the daemon's decoder
        const ScheduleRecord* s = saved->Schedules;
        EXPECT_EQ(s[0].Action, 4);
        EXPECT_EQ(s[0].UpsIndex, 1);
        EXPECT_TRUE(ScheduleDue(local_minute(2030, 12, 24, 18, 30), s[0]));
        EXPECT_FALSE(ScheduleDue(local_minute(2030, 12, 24, 18, 0), s[0]));
        EXPECT_EQ(s[1].Timing, 2);
        EXPECT_TRUE(ScheduleDue(local_minute(2031, 5, 2, 0, 15), s[1]));
        EXPECT_EQ(s[2].Timing, 3);
        EXPECT_EQ(s[2].Day, 3);
        EXPECT_TRUE(ScheduleDue(local_minute(2031, 1, 1, 23, 45), s[2]));  // a Wednesday
        EXPECT_FALSE(ScheduleDue(local_minute(2031, 1, 2, 23, 45), s[2]));
        EXPECT_EQ(s[3].Timing, 4);
        EXPECT_EQ(s[3].Day, 31);
        EXPECT_TRUE(ScheduleDue(local_minute(2031, 1, 31, 7, 5), s[3]));
    }
}

TEST(MervaskSchedules, ComingActionsListEveryScheduleOfAMinuteAcrossPages) {
    MervaskRun m;
    // Twelve daily schedules at 06:00 UTC, and one for a unit slot beyond the table.
    std::string k = std::string(kMinimalKovmar) + "[UPS_00]\nName=\"Main\"\n";
    for (int i = 0; i < 12; ++i) {
        char d[32];
        std::snprintf(d, sizeof d, "%08X%04X%02X%02X%02X", 6u * 3600u + 86400u * 20000u, 0u, 4u, 2u, 0u);
        k += "[Schedule_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "]\nData=\"" + d + "\"\n";
    }
    k += "[Schedule_12]\nData=\"000000000028040100\"\n";
    m.dir.write_kovmar(k);
    ASSERT_TRUE(m.tm.start("TZ=UTC0 " + m.exe, m.dir.path()));
    ASSERT_TRUE(m.tm.wait_for(kMainMenu));
    ASSERT_TRUE(m.choose("4 - " + mtext(65), mtext(66)));
    ASSERT_TRUE(m.tm.wait_for("13 - ?"));
    ASSERT_TRUE(m.choose("17 - " + mtext(235), mtext(320)));
    auto entries = [&] {
        std::vector<std::string> out;
        std::string s = m.tm.screen();
        for (std::size_t at = s.find(":00 Main"); at != std::string::npos; at = s.find(":00 Main", at + 1))
            out.push_back(s.substr(at - 13, 10));  // the date of the entry
        return out;
    };
    const auto first = entries();
    ASSERT_EQ(first.size(), 10u) << m.tm.last();
    for (const auto& d : first) EXPECT_EQ(d, first[0]);
    const std::string before = m.tm.screen();
    ASSERT_TRUE(m.select(mtext(320)));
    m.tm.key("Enter");
    ASSERT_TRUE(wait_until([&] { return m.tm.screen() != before; }, 10s));
    ASSERT_TRUE(m.tm.wait_for(mtext(320)));
    const auto second = entries();
    ASSERT_EQ(second.size(), 10u) << m.tm.last();
    EXPECT_EQ(second[0], first[0]);  // the last two of that minute
    EXPECT_EQ(second[1], first[0]);
    EXPECT_NE(second[2], first[0]);  // then the next morning
    ASSERT_TRUE(m.choose(mtext(318), mtext(66)));
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave(), 0);
}

// Every picker of the schedule form has a back row that leaves it without a change:
// the UPS, the action, the timing and the weekday picker (after a typed time, the
// schedule keeps its old timing). Nothing changed, nothing is asked at the end.
TEST(MervaskSchedules, EachPickerIsLeftWithoutAChange) {
    MervaskRun m;
    // A daily UPS off and restart of Main at 06:00 UTC.
    m.dir.write_kovmar(std::string(kMinimalKovmar) + "[UPS_00]\nName=\"Main\"\n[UPS_01]\nName=\"Spare\"\n"
                       "[Schedule_00]\nData=\"66FF84600000030200\"\n");
    ASSERT_TRUE(m.tm.start("TZ=UTC0 " + m.exe, m.dir.path()));
    ASSERT_TRUE(m.tm.wait_for(kMainMenu));
    ASSERT_TRUE(m.choose("4 - " + mtext(65), mtext(66)));
    ASSERT_TRUE(m.choose(" 1 - Main", "4 - " + mtext(51)));
    // The form as shown, wherever the arrow stands.
    auto values = [&] {
        std::string s = m.tm.screen();
        if (std::size_t at = s.find("-->"); at != std::string::npos) s.replace(at, 3, "   ");
        return s;
    };
    const std::string form = values();
    ASSERT_NE(form.find(mtext(224) + " - 06:00"), std::string::npos) << form;
    struct Picker {
        const char* what;
        std::string row, shows;
    } pickers[] = {
        {"UPS", "2 - " + mtext(68), " 2 - Spare"},
        {"action", "3 - " + mtext(102), "6 - " + mtext(277)},
        {"timing", "4 - " + mtext(51), "4 - " + mtext(226)},
    };
    for (const Picker& p : pickers) {
        SCOPED_TRACE(p.what);
        ASSERT_TRUE(m.choose(p.row, p.shows));
        ASSERT_TRUE(m.choose("0 - " + mtext(318), "4 - " + mtext(51)));
        EXPECT_EQ(values(), form);
    }
    // Weekly: the time typed, then the weekday picker left by its back row.
    ASSERT_TRUE(m.choose("4 - " + mtext(51), "4 - " + mtext(226)));
    ASSERT_TRUE(m.choose("3 - " + mtext(225), mtext(209)));
    ASSERT_TRUE(m.enter_value("23:45"));
    ASSERT_TRUE(m.tm.wait_for("7 - " + mtext(233)));
    ASSERT_TRUE(m.choose("0 - " + mtext(318), "4 - " + mtext(51)));
    EXPECT_EQ(values(), form);
    ASSERT_TRUE(m.back(mtext(66)));
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave(), 0);
}
