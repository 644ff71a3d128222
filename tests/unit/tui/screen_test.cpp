// Byte-exact output of the toolkit's drawing routines.
#include <gtest/gtest.h>

#include "tui/screen.h"

using namespace tui;

namespace {
// Descriptor -1 stands for no terminal: the Screen collects bytes in memory, and str() shows them
// without any flush.
std::string rule_of(int type) {
    Screen s(-1);
    s.rule(type);
    return s.str();
}
// The frame argument of center() is left at its default, which draws the four asterisks at each
// end.
std::string framed(const std::string& t) {
    Screen s(-1);
    s.center(t);
    return s.str();
}
}  // namespace

TEST(TuiScreen, RulesAreSeventyColumnsAfterLfCr) {
    // Type 3 is 4 + 62 + 4 = 70 columns. Type 4 is the one without the leading LF CR, and type 7
    // draws no rule but still starts a new row.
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
    // The frame leaves 62 columns inside, so 61 letters leave one blank, which goes to the right.
    EXPECT_EQ(framed(std::string(61, 'x')), "\n\r****" + std::string(61, 'x') + " ****");
    EXPECT_EQ(framed(std::string(62, 'x')), "\n\r****" + std::string(62, 'x') + "****");
    // Longer than the 62 columns: the padding stops at zero and the title is kept whole, so this
    // row grows to 78 columns.
    EXPECT_EQ(framed(std::string(70, 'x')), "\n\r****" + std::string(70, 'x') + "****");
    // 62 - 3 = 59 blanks, split 29 and 30.
    EXPECT_EQ(framed("abc"), "\n\r****" + std::string(29, ' ') + "abc" + std::string(30, ' ') + "****");
    // Colour escapes and UTF-8 letters count by what the terminal shows.
    std::string coloured = "\x1b[1;32mOK\x1b[1;37m";
    // Two visible letters leave 60 blanks, 30 on each side; counting all 16 bytes would give 23.
    EXPECT_EQ(framed(coloured), "\n\r****" + std::string(30, ' ') + coloured + std::string(30, ' ') + "****");
    EXPECT_EQ(visible_len("\xc3\xa9t\xc3\xa9"), 3u);
    Screen s(-1);
    // Without the frame the full 70 columns are shared, (70 - 2) / 2 = 34 on each side, and no LF
    // CR comes first.
    s.center("ab", false);
    EXPECT_EQ(s.str(), std::string(34, ' ') + "ab" + std::string(34, ' '));
}

TEST(TuiScreen, CursorPositionAlwaysTwoDigits) {
    Screen s(-1);
    // The third argument is added to the row, 1 + 10 = 11. Values outside two digits are clamped,
    // 150 to 99 and -2 to 0, so the sequence keeps its length.
    s.gotopos(1, 3, 10).gotopos(7, 0).gotopos(150, -2);
    EXPECT_EQ(s.str(), "\x1b[11;03H\x1b[07;00H\x1b[99;00H");
}

TEST(TuiScreen, OutsideTextLosesControlBytesAndStaysInItsField) {
    Screen s(-1);
    const char name[20] = {'U', 'P', 'S', '\x1b', '[', '2', 'J', '\a', 'x', '\x9b', 'y', 'z',
                           'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // full: no terminator
    // The size is the only bound here. ESC, BEL and 0x9B each become one blank, so the 20 columns
    // of the field stay aligned.
    s.field(name, sizeof name);
    EXPECT_EQ(s.str(), "UPS [2J x yzabcdefgh");
    s.clear();
    // A NUL ends the text even inside a longer view, and the second argument limits what is taken
    // from the input.
    s.safe(std::string_view("ab\0cd", 5)).safe("long text", 4);
    EXPECT_EQ(s.str(), "ablong");
}

// UTF-8 letters reach the terminal whole; every control character, also a C1 control
// in its UTF-8 form, and every byte that could start or end an escape stays blanked.
TEST(TuiScreen, Utf8LettersPassControlCharactersDoNot) {
    // Literals are split after some hex escapes because a following hex digit, such as the b after
    // \x7f, would be read as part of the escape. In the surrogate row the first two bytes pass as
    // 8-bit text, while 0x80 lies in the C1 range and is blanked.
    struct Case {
        const char* what;
        std::string in;
        std::size_t max;
        std::string out;
        std::size_t columns;  // visible_len of the output
    } cases[] = {
        {"two-byte letters", "Ko\xc4\x8dka \xc5\x99\xc3\xadzen\xc3\xad", std::string::npos,
         "Ko\xc4\x8dka \xc5\x99\xc3\xadzen\xc3\xad", 12},
        {"three- and four-byte letters", "\xe2\x82\xac \xf0\x9f\x94\x8b", std::string::npos,
         "\xe2\x82\xac \xf0\x9f\x94\x8b", 3},
        {"ESC and BEL", "a\x1b[2Jb\x07", std::string::npos, "a [2Jb ", 7},
        {"DEL", "a\x7f" "b", std::string::npos, "a b", 3},
        {"C1 as a byte", "a\x9b" "2J\x85", std::string::npos, "a 2J ", 5},
        {"C1 in its UTF-8 form", "a\xc2\x9b" "2J\xc2\x85", std::string::npos, "a 2J ", 5},
        {"no-break space is a letter", "a\xc2\xa0" "b", std::string::npos, "a\xc2\xa0" "b", 3},
        {"lone continuation bytes", "\x8d\x99x", std::string::npos, "  x", 3},
        {"8-bit text passes", "caf\xe9", std::string::npos, "caf\xe9", 4},
        {"overlong form is no letter", "\xc0\xaf", std::string::npos, "\xc0\xaf", 2},
        {"surrogate is no letter", "\xed\xa0\x80", std::string::npos, "\xed\xa0 ", 3},
        {"lead byte before an ESC", "\xc4\x1b[m", std::string::npos, "\xc4 [m", 4},
        {"a letter cut by the limit is left out", "ab\xc4\x8d", 3, "ab", 2},
        {"NUL ends the text", std::string("\xc4\x8d\0x", 4), std::string::npos, "\xc4\x8d", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        append_safe(out, c.in, c.max);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(visible_len(out), c.columns);
    }
}

// A row is cut after its last column that fits; colours stay, no letter is split.
TEST(TuiScreen, RowsAreCutToTheirColumns) {
    EXPECT_EQ(cut_to_columns("abcdef", 4), "abcd");
    EXPECT_EQ(cut_to_columns("ab", 4), "ab");
    // The escape behind the cut is kept although "def" is dropped; without it the colour would run
    // on into whatever is drawn next.
    EXPECT_EQ(cut_to_columns("a\x1b[1;36mbc\x1b[1;37mdef", 3), "a\x1b[1;36mbc\x1b[1;37m");
    // Two columns are four bytes here, so the limit counts letters.
    EXPECT_EQ(cut_to_columns("\xc4\x8d\xc5\x99\xc3\xad", 2), "\xc4\x8d\xc5\x99");
    const std::string long_row(120, 'x');
    EXPECT_EQ(visible_len(cut_to_columns(long_row, 74)), 74u);
}

// The screen output is cut where a row would pass the edge, whatever moved the cursor
// there; the column is carried from one output to the next.
TEST(TuiScreen, ScreenOutputNeverPassesTheEdge) {
    // col_after counts from 0 and includes the clipped letters: column 7 is 6, plus 80 letters
    // gives 86, of which 80 - 6 = 74 are put out. A tab from 74 stops at the last column, 79, so
    // one letter still fits and three leave 82.
    struct Case {
        const char* what;
        std::string in;
        std::string out;
        std::size_t col_after;
    } cases[] = {
        {"cursor move then a long row", "\x1b[05;07H" + std::string(80, 'x'), "\x1b[05;07H" + std::string(74, 'x'), 86},
        {"CR LF starts again", std::string(82, 'a') + "\n\rbc", std::string(80, 'a') + "\n\rbc", 2},
        {"LF alone (the terminal adds the CR)", std::string(81, 'a') + "\nb", std::string(80, 'a') + "\nb", 1},
        {"colours take no column", "\x1b[01;75H\x1b[1;36mabcdefgh\x1b[1;37m", "\x1b[01;75H\x1b[1;36mabcdef\x1b[1;37m", 82},
        {"tab stops", "\x1b[01;75H\tabc", "\x1b[01;75H\ta", 82},
        {"UTF-8 letters are one column", "\x1b[01;79H\xc4\x8d\xc5\x99\xc3\xad", "\x1b[01;79H\xc4\x8d\xc5\x99", 81},
        {"column 0 is the first", "\x1b[07;00Hab", "\x1b[07;00Hab", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // clip_rows reads and updates col, so each case must start from the left edge.
        std::size_t col = 0;
        EXPECT_EQ(clip_rows(c.in, 80, col), c.out);
        EXPECT_EQ(col, c.col_after);
    }
    // Only columns 78 and 79 are free, so two letters pass.
    std::size_t col = 78;  // left there by the output before
    EXPECT_EQ(clip_rows("abcd", 80, col), "ab");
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
    // The rules must fit the pipe's buffer, since nothing reads until flush() has returned.
    for (int i = 0; i < 20; ++i) s.rule(RuleDash);
    // Taken before the flush, which empties the buffer.
    std::size_t n = s.size();
    ASSERT_TRUE(s.flush());
    EXPECT_EQ(s.size(), 0u);
    // Ten spare bytes let the read show any output beyond the expected n.
    std::string got(n + 10, '\0');
    EXPECT_EQ(read(p[0], got.data(), got.size()), static_cast<ssize_t>(n));  // one read sees all of it
    close(p[0]);
    close(p[1]);
}
