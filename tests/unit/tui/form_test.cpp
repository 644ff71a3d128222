// A table form driven by keys: number with its range, toggle, text field, a row
// dimmed and skipped by its rule, an after-check, leaving.
#include <gtest/gtest.h>

#include <cstring>

#include "tui/form.h"
#include "io_helper.h"

using namespace tui;

namespace {
struct Record {
    char name[32];
    std::uint8_t log = 0;
    std::uint16_t rate = 60;
    std::uint16_t lo = 10, hi = 20;
};

Form make_form(Record& r, int& actions) {
    Form f;
    f.title = "System";
    f.offset = 6;
    f.rows = {
        {.pos = 1, .kind = Row::Text, .label = "1 - Name:", .text = r.name, .text_size = sizeof r.name, .len = 32},
        {.pos = 2, .kind = Row::Rule},
        {.pos = 3, .kind = Row::Toggle, .label = "2 - Log:     [", .num = &r.log},
        {.pos = 4, .kind = Row::Number, .label = "2.1 - Rate:", .num = &r.rate, .min = 1, .max = 1000,
         .enabled = [&r] { return r.log != 0; }},
        {.pos = 5, .kind = Row::Number, .label = "3 - Low:", .num = &r.lo, .min = 1, .max = 30000,
         .after = [&r](Tty&) { if (r.lo > r.hi - 1) r.lo = r.hi - 1; }},
        {.pos = 6, .kind = Row::Action, .label = "4 - Other",
         .action = [&actions](Tty&) { ++actions; return false; }},
        {.pos = 7, .kind = Row::Rule},
        {.pos = 8, .kind = Row::Leave, .label = "0 - Back"},
    };
    return f;
}
const std::string Down = "\x1b[B", Up = "\x1b[A";
}  // namespace

TEST(TuiForm, RowsAreEditedByTheirKindAndRange) {
    message_pause_ms = 0;
    Record r{};
    std::strcpy(r.name, "old");
    int actions = 0;
    Form f = make_form(r, actions);
    TuiPipes io;
    Tty tty(io.in[0], io.out[1]);
    std::string k;
    k += "\rUPS room\n";                       // name
    k += Down + Down + "\r";                   // rate is dimmed: Down goes from the toggle to Low
    k += "25\n";                               // Low 25 > High - 1: the check makes it 19
    k += Up + "\r";                            // toggle the log on
    k += Down + "\r" + "4294967297\n";         // rate: out of range, stays 60
    k += "\r" + std::string("500\n");          // rate 500
    k += Down + Down + "\r";                   // the action
    k += Down + Down + Down + "\r";            // back
    io.keys(k);
    EXPECT_EQ(run_form(tty, f), 0);
    EXPECT_STREQ(r.name, "UPS room");
    EXPECT_EQ(r.lo, 19);
    EXPECT_EQ(r.log, 1);
    EXPECT_EQ(r.rate, 500);
    EXPECT_EQ(actions, 1);
    message_pause_ms = 2000;
}

TEST(TuiForm, DrawnRowsShowValuesAndDimDisabledOnes) {
    Record r{};
    std::strcpy(r.name, "Room\x1b[2J");
    int actions = 0;
    Form f = make_form(r, actions);
    Screen sc(-1);
    Menu m;
    m.pos = 4;  // on the disabled row: the arrow settles on the next one
    draw_form(sc, f, m);
    EXPECT_EQ(m.pos, 5);
    EXPECT_EQ(m.positions, (std::vector<int>{1, 3, 5, 6, 8}));
    const std::string& s = sc.str();
    EXPECT_NE(s.find("\x1b[07;07H\x1b[1;37m1 - Name:"), std::string::npos);
    EXPECT_NE(s.find("\x1b[1;36mRoom [2J\x1b[1;37m"), std::string::npos);  // no escape from the field
    EXPECT_NE(s.find("\x1b[10;07H\x1b[0;37;40m2.1 - Rate:\x1b[1;37m"), std::string::npos);  // dim, no value
    EXPECT_NE(s.find("\x1b[08;01H" + std::string(70, '-')), std::string::npos);
    EXPECT_NE(s.find("\x1b[11;03H-->"), std::string::npos);
    EXPECT_NE(s.find("No"), std::string::npos);
}

TEST(TuiForm, EndOfInputLeavesTheForm) {
    Record r{};
    int actions = 0;
    Form f = make_form(r, actions);
    TuiPipes io;
    Tty tty(io.in[0], io.out[1]);
    io.end_input();
    EXPECT_EQ(run_form(tty, f), KeyEof);
}
