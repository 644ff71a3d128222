// Schedule list, schedule form with its pickers, and the view of coming actions.
// The forms edit the decoded fields; the Data texts are rebuilt when the files are
// written. Never reads a unit slot beyond the table: such a schedule shows "?".
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/clock.h"
#include "foundation/bytes.h"
#include "foundation/schedule.h"
#include "mervask/forms.h"
#include "mervask/schedule_time.h"

namespace mv {

namespace {

// Indexed by the action code, in step with kActionTexts: code 3 is "UPSREBOOT" here and text 142
// there. A new code needs an entry in both tables and a wider range check in the two functions
// below.
const char* const kKeywords[] = {"", "SYSSHUTDOWN", "UPSSHUTDOWN", "UPSREBOOT", "UPSTEST",
                                 "BATTERYTEST", "PANELTEST", "OSSHUTDOWN"};
const int kActionTexts[] = {278, 273, 274, 142, 275, 276, 277, 110};

// Code 0 and codes above 7 give text 278, so a stray value from the configuration does not index
// past the table.
std::string action_text(unsigned a) { return std::string(T(a <= 7 && a ? kActionTexts[a] : 278)); }
std::string keyword(unsigned a) { return a >= 1 && a <= 7 ? kKeywords[a] : std::string(T(278)); }

// The range check has to come first, since the name lookup after it already indexes the table. A
// unit slot without a name gives "?" as well.
std::string unit_name(unsigned index) {
    if (index >= MaxUps || bytes::text_len(INI1.Ups[index].Name, sizeof INI1.Ups[index].Name) == 0)
        return "?";
    return shown(INI1.Ups[index].Name, sizeof INI1.Ups[index].Name);
}

std::tm local_of(std::int64_t t) {
    std::tm tm{};
    std::time_t tt = static_cast<std::time_t>(t);
    localtime_r(&tt, &tm);
    return tm;
}

// Day 0 is text 227 and day 6 is text 233; the remainder keeps other values inside these seven
// texts.
std::string day_name(unsigned d) { return std::string(T(227 + static_cast<int>(d % 7))); }

// The timing as the list shows it (short) or the form shows it (long).
std::string timing(const ScheduleRecord& s, bool shortly) {
    // The kinds use different parts of the record: 1 takes the whole local date and time, 2 just
    // hour and minute, 3 adds Day as a weekday from 0, and 4 adds Day as a day of the month.
    const std::tm tm = local_of(s.StartTime);
    char b[160];
    switch (s.Timing) {
    case 1:
        if (shortly)
            std::snprintf(b, sizeof b, "[%02d.%02d.%04d - %02d:%02d]", tm.tm_mday, tm.tm_mon + 1,
                          tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
        else
            std::snprintf(b, sizeof b, "%s - %02d.%02d.%04d - %02d:%02d", std::string(T(223)).c_str(),
                          tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
        return b;
    case 2:
        if (shortly)
            std::snprintf(b, sizeof b, "[D - %02d:%02d]", tm.tm_hour, tm.tm_min);
        else
            std::snprintf(b, sizeof b, "%s - %02d:%02d", std::string(T(224)).c_str(), tm.tm_hour, tm.tm_min);
        return b;
    case 3:
        if (shortly)
            std::snprintf(b, sizeof b, "[W - %.3s - %02d:%02d]", day_name(s.Day).c_str(), tm.tm_hour, tm.tm_min);
        else
            std::snprintf(b, sizeof b, "%s - %s - %02d:%02d", std::string(T(225)).c_str(),
                          day_name(s.Day).c_str(), tm.tm_hour, tm.tm_min);
        return b;
    case 4:
        if (shortly)
            std::snprintf(b, sizeof b, "[M - %d - %02d:%02d]", s.Day, tm.tm_hour, tm.tm_min);
        else
            std::snprintf(b, sizeof b, "%s - %d - %02d:%02d", std::string(T(226)).c_str(), s.Day,
                          tm.tm_hour, tm.tm_min);
        return b;
    // A schedule with no timing chosen yet, or with an unknown kind, shows text 278.
    default: return std::string(T(278));
    }
}

// A picker of `count` rows; its back row leaves it without a choice. true when a row
// was chosen.
bool picker(tui::Tty& tty, int title, int count, const std::function<std::string(int)>& label,
            const std::function<void(int)>& chosen, int top = 4, int offset = 9) {
    bool picked = false;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = title;
        f.top_row = top;
        f.offset = offset;
        for (int r = 1; r <= count; ++r)
            f.rows.push_back(action_row(r, label(r), -1, [&chosen, &picked, r](tui::Tty&) {
                chosen(r);
                picked = true;
                leave_table();
            }));
        f.rows.push_back(rule_row(count + 1));
        f.rows.push_back(leave_row(count + 2));
    });
    return picked;
}

// Date or time entry for timing kind k into `start`; true when a value was taken.
bool timing_entry(tui::Tty& tty, std::uint32_t& start, int k) {
    for (;;) {
        tui::Screen sc(tty.out_fd());
        std::string title = std::string(T(209)) + " [" + std::string(T(k == 1 ? 279 : 280)) + "]";
        sc.esc(tui::EscClear).gotopos(7, 0).esc(tui::EscWhite).title_block(title).rule(tui::RuleDash).nl();
        sc.esc(tui::EscShowCursor).flush();
        std::string line;
        tui::Entry how = tui::get_line(tty, line, 120, T(332));
        tui::Screen(tty.out_fd()).esc(tui::EscHideCursor).esc(tui::EscWhite).flush();
        if (how != tui::Entry::Value) return false;
        const std::int64_t now = static_cast<std::int64_t>(trv_wall_seconds());
        std::int64_t v = k == 1 ? check_datetime(line, now) : check_time(line, now);
        if (v == 0) {
            rule_message(tty, 283);
            continue;
        }
        start = static_cast<std::uint32_t>(v);
        return true;
    }
}

// The schedule changes only once the whole timing was given: leaving the weekday
// picker by its back row keeps the old timing.
void timing_picker(tui::Tty& tty, ScheduleRecord& s) {
    picker(tty, 51, 4, [](int r) { return std::to_string(r) + " - " + std::string(T(222 + r)); },
           [&](int r) {
               std::uint32_t start = 0;
               if (!timing_entry(tty, start, r)) return;
               if (r == 3 &&
                   !picker(tty, 328, 7, [](int d) { return std::to_string(d) + " - " + std::string(T(226 + d)); },
                           [&](int d) { s.Day = static_cast<std::uint8_t>(d - 1); }))
                   return;
               s.Timing = static_cast<std::uint8_t>(r);
               s.StartTime = start;
               if (r == 4) {
                   tui::Screen sc(tty.out_fd());
                   sc.esc(tui::EscClear).gotopos(7, 0).esc(tui::EscWhite).title_block(T(328)).rule(tui::RuleDash).nl();
                   sc.esc(tui::EscShowCursor).flush();
                   long long def = s.Day >= 1 && s.Day <= 31 ? s.Day : 1;
                   auto res = tui::get_int(tty, 1, 31, def, T(333), "\r" + std::string(T(328)) + " [1-31] :");
                   tui::Screen(tty.out_fd()).esc(tui::EscHideCursor).flush();
                   s.Day = static_cast<std::uint8_t>(res.how == tui::Entry::Value ? res.value : def);
               }
           });
}

void sch_param(tui::Tty& tty, int slot) {
    // Refers to the slot in INI1 itself, so each row changes the working copy at once; leaving the
    // form does not undo anything.
    ScheduleRecord& s = INI1.Schedules[slot];
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 222;
        f.top_row = 4;
        f.offset = 9;
        f.rows = {
            action_row(1, "1 - %s", 2, [&](tui::Tty&) {
                // Action 0 is what marks a slot as free: shed_param then lists it with text 335
                // and coming_actions passes over it.
                s.Action = 0;
                s.Timing = 0;
                leave_table();
            }),
            value_row(2, "2 - %s:", 68, [&] { return unit_name(s.UpsIndex); },
                      [&](tui::Tty& t) {
                          picker(t, 330, MaxUps, [](int r) { return slot_label(r) + ups_line(INI1, r - 1); },
                                 [&](int r) {
                                     // Choosing a unit slot without a name closes the picker but
                                     // keeps the old unit, so a schedule is not pointed at an
                                     // unused slot.
                                     if (bytes::text_len(INI1.Ups[r - 1].Name, 20) != 0)
                                         s.UpsIndex = static_cast<std::uint16_t>(r - 1);
                                 },
                                 1, 6);
                      }),
            value_row(3, "3 - %s:", 102, [&] { return action_text(s.Action); },
                      [&](tui::Tty& t) {
                          // The row number is the action code itself: row 3 shows text 142 and
                          // stores 3.
                          picker(t, 102, 6, [](int r) { return std::to_string(r) + " - " + std::string(T(kActionTexts[r])); },
                                 [&](int r) { s.Action = static_cast<std::uint8_t>(r); });
                      }),
            value_row(4, "4 - %s:", 51, [&] { return timing(s, false); },
                      [&](tui::Tty& t) { timing_picker(t, s); }),
            rule_row(5),
            leave_row(6),
        };
    });
}

// The coming actions of one page from `start` (advanced past what was listed):
// every schedule of a minute is listed, a full page resumes at the same minute.
struct Cursor {
    // Together with `slot` this is the next place to look: slots below `slot` are done for this
    // minute.
    std::int64_t minute;
    int slot;
};
std::vector<std::string> coming_actions(Cursor& c, std::int64_t end) {
    std::vector<std::string> lines;
    // The slot goes back to 0 only when the minute advances. The early return below skips this
    // step, which is what lets the next page resume within a minute.
    for (; c.minute < end; c.minute += 60, c.slot = 0) {
        for (; c.slot < MaxSchedules; ++c.slot) {
            const ScheduleRecord& s = INI1.Schedules[c.slot];
            if (s.Action == 0 || !ScheduleDue(c.minute, s)) continue;
            // Tested after a due schedule was found but before it is listed, so the cursor stays
            // on it. With nine lines on the page and slots 2 and 5 due at 10:00, slot 2 becomes
            // the tenth line and the next page starts at 10:00 with slot 5.
            if (lines.size() == 10) return lines;
            const std::tm tm = local_of(c.minute);
            char b[64];
            std::snprintf(b, sizeof b, "%02d.%02d.%04d %02d:%02d ", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min);
            lines.push_back(b + pad(unit_name(s.UpsIndex), 40) + action_text(s.Action));
        }
    }
    // Here the cursor has reached `end`, so a further call gives an empty page.
    return lines;
}

void next_actions(tui::Tty& tty) {
    const std::int64_t now = static_cast<std::int64_t>(trv_wall_seconds());
    Cursor c{now - now % 60, 0};
    const std::int64_t end = now + 8640000;
    std::vector<std::string> page = coming_actions(c, end);
    run_table(tty, [&](tui::Form& f) {
        const int n = static_cast<int>(page.size());
        f.head = [](tui::Screen& sc) { sc.rule(tui::RuleStar).center(T(234)).rule(tui::RuleStar); };
        f.top_row = 2;
        f.offset = n + 6;
        for (int i = 0; i < n; ++i) {
            tui::FormRow r;
            r.pos = i - n;  // the entries stand above the two rows
            r.kind = tui::Row::Label;
            r.label = page[static_cast<std::size_t>(i)];
            r.col = 1;
            f.rows.push_back(r);
        }
        f.rows.push_back(action_row(1, "%s", 320, [&](tui::Tty&) { page = coming_actions(c, end); }));
        f.rows.push_back(rule_row(2));
        f.rows.push_back(leave_row(3));
        f.rows.back().label = "%s";
    });
}

}  // namespace

void shed_param(tui::Tty& tty) {
    run_table(tty, [](tui::Form& f) {
        f.top_row = 0;
        f.offset = 3;
        f.head = [](tui::Screen& sc) { sc.rule(tui::RuleStarHere).center(T(66)).rule(tui::RuleStar); };
        for (int i = 0; i < MaxSchedules; ++i) {
            const ScheduleRecord& s = INI1.Schedules[i];
            std::string label = slot_label(i + 1);
            if (s.Action == 0)
                label += T(335);
            else
                label += pad(pad(unit_name(s.UpsIndex), 16) + keyword(s.Action), 25) + " " + pad(timing(s, true), 25);
            // `i` is copied because the action runs long after the loop has ended. On return the
            // list is built again and shows the edited schedule.
            f.rows.push_back(action_row(i + 1, label, -1, [i](tui::Tty& t) { sch_param(t, i); }));
        }
        // The fixed positions 17 to 20 require at most 16 schedule slots. The rule takes 17, so
        // the row printed as "17 - " stands at position 18.
        f.rows.push_back(rule_row(17));
        f.rows.push_back(action_row(18, "17 - %s", 235, next_actions));
        f.rows.push_back(rule_row(19));
        f.rows.push_back(leave_row(20, true));
    });
}

}  // namespace mv
