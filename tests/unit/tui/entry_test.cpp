// Entry rules: bounds of the text entry, the full-value range check of the number
// entry, ESC and the empty line keeping the old value, end of input.
#include <gtest/gtest.h>

#include <cstring>

#include "tui/entry.h"
#include "io_helper.h"

using namespace tui;

namespace {
struct StrCase {
    const char* name;
    std::string typed;
    std::size_t len;
    std::string want;  // field content afterwards (up to its first NUL)
    Entry how;
    int bells;
};
}  // namespace

TEST(TuiEntry, TextEntryTable) {
    const std::string s30(30, 'a'), s31(31, 'b');
    StrCase cases[] = {
        {"empty line keeps", "\n", 32, "old", Entry::Kept, 0},
        {"ESC keeps", "\x1bxyz\n", 32, "old", Entry::Kept, 0},
        {"30 of len 32 fit", s30 + "\n", 32, s30, Entry::Value, 0},
        {"31st rings", s31 + "\n", 32, std::string(30, 'b'), Entry::Value, 1},
        {"CR ends too", "new\r", 32, "new", Entry::Value, 0},
        {"end of input keeps", "", 32, "old", Entry::Eof, 0},
        {"end of input after text", "abc", 32, "abc", Entry::Value, 0},
    };
    for (const auto& c : cases) {
        TuiPipes io;
        Tty tty(io.in[0], io.out[1]);
        io.keys(c.typed);
        if (c.typed.empty() || c.typed.back() != '\n') io.end_input();
        char field[40];
        std::memset(field, 'Z', sizeof field);
        std::strcpy(field, "old");
        Entry how = get_str(tty, field, 32, c.len, "Prompt");
        EXPECT_EQ(how, c.how) << c.name;
        EXPECT_EQ(std::string(field, strnlen(field, 32)), c.want) << c.name;
        if (how == Entry::Value) {
            for (std::size_t i = c.want.size(); i < 32; ++i) ASSERT_EQ(field[i], 0) << c.name;
        }
        EXPECT_EQ(field[32], 'Z') << c.name << ": wrote past the field";
        std::string scr = io.screen();
        EXPECT_EQ(std::count(scr.begin(), scr.end(), '\a'), c.bells) << c.name;
        EXPECT_NE(scr.find("\nPrompt\t\x1b[1;36m"), std::string::npos) << c.name;
    }
}

TEST(TuiEntry, AddressFieldOfTwentyBytesNeverOverrun) {
    // The remote address entry: len 21 keeps 19 characters, the field is 20 bytes.
    TuiPipes io;
    Tty tty(io.in[0], io.out[1]);
    char block[24];
    std::memset(block, 'Z', sizeof block);
    io.keys(std::string(25, '1') + "\n");
    EXPECT_EQ(get_str(tty, block, 20, 21, ""), Entry::Value);
    EXPECT_EQ(std::string(block, 19), std::string(19, '1'));
    EXPECT_EQ(block[19], 0);
    EXPECT_EQ(block[20], 'Z');
}

TEST(TuiEntry, NumberEntryChecksTheFullValue) {
    message_pause_ms = 0;
    struct Case { std::string typed; long long want; Entry how; bool err; } cases[] = {
        {"\n", 7, Entry::Kept, false},
        {"\x1b\n", 7, Entry::Kept, false},
        {"0\n", 7, Entry::Kept, true},
        {"1\n", 1, Entry::Value, false},
        {"65535\n", 65535, Entry::Value, false},
        {"65536\n", 7, Entry::Kept, true},
        {"12abc\n", 12, Entry::Value, false},
        {"  +42\n", 42, Entry::Value, false},
        {"-1\n", 7, Entry::Kept, true},
        {"4294967297\n", 7, Entry::Kept, true},   // 1 modulo 2^32
        {"-4294967295\n", 7, Entry::Kept, true},  // also 1 modulo 2^32
        {"99999999999999999999999\n", 7, Entry::Kept, true},
        {"abc\n", 7, Entry::Kept, true},  // no digits reads 0, below the range
        {"", 7, Entry::Eof, false},
    };
    for (const auto& c : cases) {
        TuiPipes io;
        Tty tty(io.in[0], io.out[1]);
        io.keys(c.typed);
        if (c.typed.empty()) io.end_input();
        IntResult r = get_int(tty, 1, 65535, 7, "Out of range");
        EXPECT_EQ(r.value, c.want) << c.typed;
        EXPECT_EQ(r.how, c.how) << c.typed;
        EXPECT_EQ(r.out_of_range, c.err) << c.typed;
        std::string scr = io.screen();
        EXPECT_EQ(scr.find("\a\nOut of range\n") != std::string::npos, c.err) << c.typed;
    }
    message_pause_ms = 2000;
}

TEST(TuiEntry, HiddenEntryAndYesNo) {
    TuiPipes io;
    Tty tty(io.in[0], io.out[1]);
    io.keys("secret\n  Yes\nno\n");
    std::string pw = "previous";
    EXPECT_EQ(get_line(tty, pw, 32, "Password", false), Entry::Value);
    EXPECT_EQ(pw, "secret");
    EXPECT_TRUE(get_yesno(tty, "Yes", "No", "Sure?"));
    EXPECT_FALSE(get_yesno(tty, "Yes", "No", "Sure?"));
    std::string scr = io.screen();
    EXPECT_NE(scr.find("Sure? [y=Yes,n=No] : "), std::string::npos);
    EXPECT_EQ(scr.find("secret"), std::string::npos);
}

// The current value on the entry screen never runs past column 80: a short one stays
// beside its title, a long one (a command line of 258 characters) goes on over lines
// of its own, letters never split.
TEST(TuiEntry, LongCurrentValueKeepsWithinTheScreen) {
    Screen s(-1);
    value_text(s, "Command line", "short");
    EXPECT_EQ(s.str(), "short");
    s.clear();
    const std::string long_value = std::string(150, 'x') + "\xc4\x8d" + std::string(107, 'y');
    value_text(s, "Command line", long_value);
    std::string lines = s.str();
    ASSERT_EQ(lines.substr(0, 2), "\n\r");
    std::size_t count = 0, joined = 0;
    for (std::size_t at = 2; at <= lines.size();) {
        std::size_t end = lines.find("\n\r", at);
        const std::string line = lines.substr(at, end == std::string::npos ? std::string::npos : end - at);
        EXPECT_LE(visible_len(line), 80u) << line;
        joined += line.size();
        ++count;
        if (end == std::string::npos) break;
        at = end + 2;
    }
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(joined, long_value.size());
    EXPECT_NE(lines.find("\xc4\x8d"), std::string::npos);
}
