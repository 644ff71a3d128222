// Byte-exact output of the toolkit's drawing routines.
#include <gtest/gtest.h>

#include "tui/screen.h"

using namespace tui;

namespace {
std::string rule_of(int type) {
    Screen s(-1);
    s.rule(type);
    return s.str();
}
std::string framed(const std::string& t) {
    Screen s(-1);
    s.center(t);
    return s.str();
}
}  // namespace

TEST(TuiScreen, RulesAreSeventyColumnsAfterLfCr) {
    struct Case { int type; std::string want; } cases[] = {
        {0, "\n\r" + std::string(70, '-')},
        {1, "\n\r" + std::string(70, '*')},
        {2, "\n\r" + std::string(70, '#')},
        {3, "\n\r****" + std::string(62, ' ') + "****"},
        {4, std::string(70, '*')},
        {7, "\n\r"},
    };
    for (const auto& c : cases) EXPECT_EQ(rule_of(c.type), c.want) << "type " << c.type;
}

TEST(TuiScreen, FramedTitleCentresWithOddBlankRightAndNeverNegativePad) {
    EXPECT_EQ(framed(std::string(61, 'x')), "\n\r****" + std::string(61, 'x') + " ****");
    EXPECT_EQ(framed(std::string(62, 'x')), "\n\r****" + std::string(62, 'x') + "****");
    EXPECT_EQ(framed(std::string(70, 'x')), "\n\r****" + std::string(70, 'x') + "****");
    EXPECT_EQ(framed("abc"), "\n\r****" + std::string(29, ' ') + "abc" + std::string(30, ' ') + "****");
    // Colour escapes and UTF-8 letters count by what the terminal shows.
    std::string coloured = "\x1b[1;32mOK\x1b[1;37m";
    EXPECT_EQ(framed(coloured), "\n\r****" + std::string(30, ' ') + coloured + std::string(30, ' ') + "****");
    EXPECT_EQ(visible_len("\xc3\xa9t\xc3\xa9"), 3u);
    Screen s(-1);
    s.center("ab", false);
    EXPECT_EQ(s.str(), std::string(34, ' ') + "ab" + std::string(34, ' '));
}

TEST(TuiScreen, CursorPositionAlwaysTwoDigits) {
    Screen s(-1);
    s.gotopos(1, 3, 10).gotopos(7, 0).gotopos(150, -2);
    EXPECT_EQ(s.str(), "\x1b[11;03H\x1b[07;00H\x1b[99;00H");
}

TEST(TuiScreen, OutsideTextLosesControlBytesAndStaysInItsField) {
    Screen s(-1);
    const char name[20] = {'U', 'P', 'S', '\x1b', '[', '2', 'J', '\a', 'x', '\x9b', 'y', 'z',
                           'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // full: no terminator
    s.field(name, sizeof name);
    EXPECT_EQ(s.str(), "UPS [2J x yzabcdefgh");
    s.clear();
    s.safe(std::string_view("ab\0cd", 5)).safe("long text", 4);
    EXPECT_EQ(s.str(), "ablong");
}

TEST(TuiScreen, EscapeTable) {
    EXPECT_EQ(esc(EscClear), "\x1b[2J");
    EXPECT_EQ(esc(EscDim), "\x1b[0;37;40m");
    EXPECT_EQ(esc(EscYellow), "\x1b[1;33m");
    EXPECT_EQ(esc(EscCount), "");
}

TEST(TuiScreen, FlushIsOneWriteOfTheWholeScreen) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Screen s(p[1]);
    for (int i = 0; i < 20; ++i) s.rule(RuleDash);
    std::size_t n = s.size();
    ASSERT_TRUE(s.flush());
    EXPECT_EQ(s.size(), 0u);
    std::string got(n + 10, '\0');
    EXPECT_EQ(read(p[0], got.data(), got.size()), static_cast<ssize_t>(n));  // one read sees all of it
    close(p[0]);
    close(p[1]);
}
