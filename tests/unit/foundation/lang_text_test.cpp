// Language texts: loading from a program directory with gaps, quotes, trailing
// blanks, CR LF, over-long lines, a missing file or section; status names; and
// that the shipped English file loads for every program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/console.h"
#include "foundation/lang_text.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(TRV_SOURCE_DIR) / "tests/unit/foundation/fixtures/lang";

std::string preset(int n) {
    char b[16];
    std::snprintf(b, sizeof b, "Text %03d", n);
    return b;
}

class LangTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memcpy(saved_dir_, ProgramDir, sizeof saved_dir_);
        char tmpl[] = "/tmp/trv_lang_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::snprintf(ProgramDir, sizeof ProgramDir, "%s/", tmpl);
        ASSERT_EQ(AllocText(), 0);
    }
    void TearDown() override {
        FreeText();
        std::memcpy(ProgramDir, saved_dir_, sizeof saved_dir_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void use_fixture(const char* name, int language = 0) {
        char file[32];
        std::snprintf(file, sizeof file, "lang_%02d.ini", language);
        fs::copy_file(kFixtures / name, dir_ / file, fs::copy_options::overwrite_existing);
    }
    void write_file(const std::string& bytes, int language = 0) {
        char file[32];
        std::snprintf(file, sizeof file, "lang_%02d.ini", language);
        std::ofstream(dir_ / file, std::ios::binary) << bytes;
    }
    fs::path dir_;

private:
    char saved_dir_[ProgramDirSize];
};

// A FIFO or a device as the language file is refused at once; the preset texts stay.
TEST_F(LangTest, OnlyARegularFileIsLoaded) {
    ASSERT_EQ(::mkfifo((dir_ / "lang_00.ini").c_str(), 0600), 0);
    EXPECT_EQ(LoadText(PrgTrelvane, 0), 1);
    fs::create_symlink("/dev/zero", dir_ / "lang_01.ini");
    EXPECT_EQ(LoadText(PrgTrelvane, 1), 1);
    EXPECT_EQ(std::string(lang_text(5)), preset(5));
}

TEST_F(LangTest, PresetUntilLoadedAndAfterFree) {
    EXPECT_STREQ(LangText[7], "Text 007");
    EXPECT_STREQ(LangText[1099], "Text 1099");
    EXPECT_STREQ(lang_text(-1), "");
    EXPECT_STREQ(lang_text(1100), "");
    use_fixture("gaps.ini");
    ASSERT_EQ(LoadText(PrgTrelvane, 0), 0);
    EXPECT_STREQ(LangText[0], "zero");
    FreeText();
    EXPECT_STREQ(LangText[0], "Text 000");
    EXPECT_STREQ(sys_mess[0], "");
}

TEST_F(LangTest, TextsStopAtTheFirstLineOutOfSequence) {
    use_fixture("gaps.ini");
    ASSERT_EQ(LoadText(PrgTrelvane, 0), 0);
    EXPECT_STREQ(LangText[0], "zero");
    EXPECT_STREQ(LangText[3], "three");
    EXPECT_STREQ(LangText[4], "Text 004");
    EXPECT_STREQ(LangText[5], "Text 005");  // after the gap nothing is taken
    EXPECT_STREQ(LangVersion, "1.2 fixture build of");

    // The viewer's section sits earlier in the same file and ends at [Trelvane].
    ASSERT_EQ(LoadText(PrgQuorvix, 0), 0);
    EXPECT_STREQ(LangText[0], "viewer zero");
    EXPECT_STREQ(LangText[1], "Text 001");
}

TEST_F(LangTest, QuotesAndBlanksAroundTexts) {
    use_fixture("quotes.ini");
    ASSERT_EQ(LoadText(PrgTrelvane, 0), 0);
    struct Case {
        int n;
        const char* text;
    } cases[] = {
        {0, "He said \"stop\" twice"},
        {1, "trailing blanks after the quote"},
        {2, "blanks inside the quotes   "},
        {3, "no closing quote"},
        {4, ""},  // only the opening quote
        {5, ""},  // nothing after '='
        {6, ""},
        {7, "a\"b\"c"},
        {8, "\"opening quote is not checked"},
        {9, "Text 009"},  // end of file: the rest keep their preset form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_STREQ(LangText[c.n], c.text);
    }
}

TEST_F(LangTest, KeyAtTheEndOfTheFileGivesAnEmptyText) {
    use_fixture("eof_after_key.ini");
    ASSERT_EQ(LoadText(PrgTrelvane, 0), 0);
    EXPECT_STREQ(LangText[1], "one");
    EXPECT_STREQ(LangText[2], "");
    EXPECT_STREQ(LangText[3], "Text 003");
}

TEST_F(LangTest, CrLfLineEndsNeverReachTheTexts) {
    write_file(
        "Name\r\nVersion: 9.9\r\n[Trelvane]\r\nString000=\"crlf\"\r\nString001=\"open only\r\n"
        "String002=\"\r\nString003=\r\nString004=\"inner\rcr\"\r\n");
    ASSERT_EQ(LoadText(PrgTrelvane, 0), 0);
    EXPECT_STREQ(LangText[0], "crlf");
    EXPECT_STREQ(LangText[1], "open only");
    EXPECT_STREQ(LangText[2], "");
    EXPECT_STREQ(LangText[3], "");
    EXPECT_STREQ(LangText[4], "inner\rcr");  // a CR inside a line is text
    EXPECT_STREQ(LangText[5], "Text 005");
    EXPECT_STREQ(LangVersion, "9.9");
}

TEST_F(LangTest, LongTextsAndLongLines) {
    std::string t120(120, 'L');
    // A line far longer than any reader buffer whose tail looks like the next key.
    std::string tail_trap = "String002=\"" + std::string(2000, 'a') + "String003=\"trap\"";
    write_file("[Trelvane]\nString000=\"" + t120 + "\"\nString001=\"" + t120 + "\n" + tail_trap +
               "\nString003=\"real\"\n");
    ASSERT_EQ(LoadText(PrgTrelvane, 0), 0);
    EXPECT_EQ(std::string(LangText[0]), std::string(100, 'L'));
    EXPECT_EQ(std::string(LangText[1]), std::string(100, 'L'));
    EXPECT_EQ(std::string(LangText[2]), std::string(100, 'a'));
    EXPECT_STREQ(LangText[3], "real");
}

TEST_F(LangTest, HundredTextsThenAGap) {
    std::string f = "[Trelvane]\n";
    char line[64];
    for (int n = 0; n < 100; ++n) {
        std::snprintf(line, sizeof line, "String%03d=\"t%d\"\n", n, n);
        f += line;
    }
    f += "String101=\"skipped\"\n";
    write_file(f);
    ASSERT_EQ(LoadText(PrgTrelvane, 0), 0);
    EXPECT_STREQ(LangText[99], "t99");
    for (int n : {100, 101, 999, 1000, 1099}) EXPECT_EQ(LangText[n], preset(n)) << n;
}

TEST_F(LangTest, FourDigitKeysFromThousandOn) {
    std::string f = "[Mervask]\n";
    char line[64];
    for (int n = 0; n <= 1099; ++n) {
        std::snprintf(line, sizeof line, "String%03d=\"m%d\"\n", n, n);
        f += line;
    }
    f += "String1100=\"beyond the table\"\n";
    write_file(f);
    ASSERT_EQ(LoadText(PrgMervask, 0), 0);
    EXPECT_STREQ(LangText[999], "m999");
    EXPECT_STREQ(LangText[1000], "m1000");
    EXPECT_STREQ(LangText[1099], "m1099");
    EXPECT_STREQ(sys_mess[0], "");  // the configuration program takes no status names
}

TEST_F(LangTest, MissingFileSectionAndLanguageNumber) {
    EXPECT_EQ(LoadText(PrgTrelvane, 0), 1);
    use_fixture("section_blank.ini");
    EXPECT_EQ(LoadText(PrgTrelvane, 0), 2);  // "[Trelvane] " is not the section line
    EXPECT_STREQ(LangText[0], "Text 000");
    EXPECT_EQ(LoadText(PrgMervask, 0), 2);
    // The section line must be the whole line: a NUL and more after it is another line.
    write_file(std::string("[Trelvane]\0x\nString000=\"no\"\n", 28));
    EXPECT_EQ(LoadText(PrgTrelvane, 0), 2);

    use_fixture("gaps.ini", 3);
    EXPECT_EQ(LoadText(PrgTrelvane, 2), 1);
    EXPECT_EQ(LoadText(PrgTrelvane, 3), 0);  // lang_03.ini
    EXPECT_STREQ(LangText[2], "two");
}

TEST_F(LangTest, StatusNamesOfTheDaemonAndTheViewer) {
    std::string f = "[Trelvane]\n";
    std::string v = "[Quorvix]\n";
    char line[200];
    for (int n = 0; n < 600; ++n) {
        std::snprintf(line, sizeof line, "String%03d=\"d%03d-%s\"\n", n, n, std::string(40, 'x').c_str());
        f += line;
        std::snprintf(line, sizeof line, "String%03d=\"v%03d\"\n", n, n);
        v += line;
    }
    write_file(f + v);
    ASSERT_EQ(LoadText(PrgTrelvane, 0), 0);
    std::string d80 = "d080-" + std::string(24, 'x');  // first 29 characters
    EXPECT_EQ(std::string(sys_mess[0]), d80);
    EXPECT_EQ(std::string(sys_mess[19]).substr(0, 5), "d099-");
    ASSERT_EQ(LoadText(PrgQuorvix, 0), 0);
    EXPECT_STREQ(sys_mess[0], "v528");
    EXPECT_STREQ(sys_mess[19], "v547");
}

// The shipped English file: every program's section loads, and the status
// names the decoders use are real texts.
TEST_F(LangTest, ShippedEnglishFileLoads) {
    fs::copy_file(fs::path(TRV_SOURCE_DIR) / "lang/lang_00.ini", dir_ / "lang_00.ini");
    std::ifstream in(dir_ / "lang_00.ini");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "English");
    for (int kind : {PrgTrelvane, PrgQuorvix, PrgMervask}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(LoadText(kind, 0), 0);
    }
    // The status names the decoders and the engine build messages from.
    const int named[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 11, 12};
    ASSERT_EQ(LoadText(PrgTrelvane, 0), 0);
    for (int i : named) {
        SCOPED_TRACE(i);
        EXPECT_NE(std::string(sys_mess[i]), preset(80 + i).substr(0, SysMessLen));
        EXPECT_NE(sys_mess[i][0], 0);
    }
    std::string daemon_names[SysMessCount];
    for (int i = 0; i < SysMessCount; ++i) daemon_names[i] = sys_mess[i];
    // Life-cycle, failure and default event texts of the daemon.
    for (int n : {1, 5, 12, 15, 16, 17, 18, 19, 20, 21, 22, 25, 26, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41,
                  42, 43, 79, 100, 116, 155, 156, 157, 158, 159, 160, 161, 162})
        EXPECT_NE(std::string(LangText[n]), preset(n)) << n;

    ASSERT_EQ(LoadText(PrgQuorvix, 0), 0);
    for (int i : named) EXPECT_EQ(std::string(sys_mess[i]), daemon_names[i]) << i;
}

}  // namespace
