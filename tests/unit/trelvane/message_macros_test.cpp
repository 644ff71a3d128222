// Message macros: a table of texts against the published time, the unit's record and the
// configuration; and command lines run through a real shell with hostile values, which
// must come out as plain text in every quoting context, never as a command.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/bytes.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"
#include "trelvane/message_macros.h"
#include "trelvane/status_test.h"

namespace {

class Macros : public ::testing::Test {
protected:
    void SetUp() override {
        INI = IniRecord{};
        INI.Network.Port = 0;  // a private block of our own
        ASSERT_EQ(alloc_SM(2), 0);
        bytes::text_put(INI.System.Name, sizeof INI.System.Name, "host-a");
        bytes::text_put(INI.System.Location, sizeof INI.System.Location, "room 4");
        bytes::text_put(INI.Sensors[0].Name, sizeof INI.Sensors[0].Name, "T1");
        bytes::text_put(INI.Sensors[2].Name, sizeof INI.Sensors[2].Name, "Hum");
        PublishTimeToShutdown(0xFFFF);
        SM_DEV[3]->runtime_min = 12;
        SM_DEV[3]->capacity_pct = 87;
    }
    void TearDown() override { clear_SM(); }

    static std::string expand(const char* text, const MacroContext& ctx, int mode = MACRO_PLAIN,
                              int* cut = nullptr, std::size_t cap = MESSAGE_BUF) {
        std::string buf(cap, '\0');
        const int r = ExpandMacros(text, buf.data(), cap, 0, ctx, mode);
        if (cut) *cut = r;
        return std::string(buf.c_str());
    }
};

MacroContext unit_ctx(const char* name, std::uint16_t unit = 3) {
    MacroContext c;
    c.name = name;
    c.unit = unit;
    return c;
}

// Runs a command line through sh and returns what it printed.
std::string run_sh(const std::string& line, int* status = nullptr) {
    FILE* p = ::popen(line.c_str(), "r");
    std::string out;
    if (!p) return out;
    char b[256];
    std::size_t n;
    while ((n = std::fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    const int st = ::pclose(p);
    if (status) *status = st;
    return out;
}

}  // namespace

TEST_F(Macros, MessageTable) {
    struct Case {
        const char* text;
        std::uint16_t shut;
        const char* want;
    };
    const Case cases[] = {
        {"Shutdown in $SHUTTIME1_s", 3725, "Shutdown in 01:02:05s"},
        {"$NAME is down", 0xFFFF, "UPS-1 is down"},
        {"$NAME, on battery", 0xFFFF, "UPS-1, on battery"},  // text after the name is kept
        {"$SHUTTIME s left", 3725, "3725 s left"},
        {"$SHUTTIMEs", 3725, "3725s"},
        {"$SHUTTIME1", 32767, "09:06:07"},
        {"$SHUTTIME $SHUTTIME1 $STH $STM $STS", 32768, "? ? ? ? ?"},  // 32768 and above: unknown
        {"$STH h $STM m $STS s", 3725, "1 h 2 m 5 s"},
        {"$STM", 0xFFFF, "?"},
        {"$SYSNAME at $SYSLOC", 0, "host-a at room 4"},
        {"$REMTIME_s, $REMCAP_%", 0, "720s, 87%"},
        {"$FOO stays", 0, "$FOO stays"},
        {"$FOO_bar", 0, "$FOO_bar"},  // an unknown token keeps its '_'
        {"cost $ 5 $", 0, "cost $ 5 $"},
        {"$NAME_$NAME", 0, "UPS-1UPS-1"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PublishTimeToShutdown(c.shut);
        EXPECT_EQ(expand(c.text, unit_ctx("UPS-1")), c.want);
    }
}

TEST_F(Macros, UnitValuesAndContexts) {
    SM_DEV[3]->capacity_pct = 255;
    SM_DEV[3]->runtime_min = 0xFFFF;
    EXPECT_EQ(expand("$REMCAP/$REMTIME", unit_ctx("u")), "?/$REMTIME");  // one token: the rest is text
    EXPECT_EQ(expand("$REMCAP $REMTIME", unit_ctx("u")), "? ?");
    SM_DEV[3]->capacity_pct = 254;
    SM_DEV[3]->runtime_min = 0;
    EXPECT_EQ(expand("$REMCAP $REMTIME", unit_ctx("u")), "254 0");

    MacroContext group;  // a group context has no unit values
    group.name = "Rack A";
    EXPECT_EQ(expand("$NAME: $REMTIME $REMCAP", group), "Rack A: ? ?");
    MacroContext none;
    EXPECT_EQ(expand("$NAME", none), "System");

    MacroContext s = unit_ctx("u");
    EXPECT_EQ(expand("[$SENSORNAME]", s), "[]");
    s.sensors = (1u << 0) | (1u << 2);
    EXPECT_EQ(expand("[$SENSORNAME]", s), "[ T1  Hum ]");
}

TEST_F(Macros, ExpansionStopsAtTheBound) {
    std::string text(600, 'x');
    int cut = 0;
    const std::string got = expand(text.c_str(), unit_ctx("u"), MACRO_PLAIN, &cut);
    EXPECT_EQ(got.size(), 499u);
    EXPECT_EQ(cut, 1);

    // Appending after a prefix: the prefix stays, the value is cut to what is left.
    char buf[12] = "ab: ";
    EXPECT_EQ(ExpandMacros("$NAME", buf, sizeof buf, 4, unit_ctx("ABCDEFGHIJ"), MACRO_PLAIN), 1);
    EXPECT_STREQ(buf, "ab: ABCDEFG");
    // In a command line a value never goes in part.
    char cmd[12] = "";
    EXPECT_EQ(ExpandMacros("x $NAME", cmd, sizeof cmd, 0, unit_ctx("ABCDEFGHIJ"), MACRO_SHELL), 1);
    EXPECT_STREQ(cmd, "x ");
}

TEST_F(Macros, CommandLineValuesStayText) {
    namespace fs = std::filesystem;
    char templ[] = "/tmp/trv_macros_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = std::string(templ) + "/";
    const std::string marker = dir + "pwned";
    const std::string hostile[] = {
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "a'; touch " + marker + "; echo '",
        "a\"; touch " + marker + "; echo \"",
        "x\\",
        "it's \\\"odd\\\" $HOME",
    };
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        const MacroContext ctx = unit_ctx(name.c_str());
        // Unquoted, in double quotes, in single quotes: the value arrives as one literal text.
        struct Form {
            const char* line;
            std::string want;
        };
        const Form forms[] = {
            {"printf '%s|' $NAME", name + "|"},
            {"printf '%s|' \"[$NAME]\"", "[" + name + "]|"},
            {"printf '%s|' '[$NAME]'", "[" + name + "]|"},
            {"printf '%s|' $NAME_tail", name + "tail|"},
            // Command substitutions have quoting contexts of their own.
            {"printf '%s|' \"$(printf '%s' \"$NAME\")\"", name + "|"},
            {"printf '%s|' \"$(printf '%s' $NAME)\"", name + "|"},
            {"printf '%s|' \"$(printf '%s' \"$(printf '%s' '[$NAME]')\")\"", "[" + name + "]|"},
            {"printf '%s|' \"$( (printf '%s' \"$NAME\") )\" $((1+1)) $NAME", name + "|2|" + name + "|"},
        };
        for (const Form& f : forms) {
            SCOPED_TRACE(f.line);
            int cut = 0;
            const std::string line = expand(f.line, ctx, MACRO_SHELL, &cut);
            EXPECT_EQ(cut, 0);
            EXPECT_EQ(run_sh(line), f.want) << line;
            EXPECT_FALSE(fs::exists(marker)) << line;
        }
    }
    // Inside backquotes the shell's own backslash pass would undo the quoting: such a
    // line gets no value and is reported as not fitting (so it is not run).
    for (const char* line : {"x=`printf '%s' \"$NAME\"`; printf '%s' \"$x\"", "printf '%s' \"`echo $NAME`\""}) {
        SCOPED_TRACE(line);
        int cut = 0;
        expand(line, unit_ctx("a$(touch b)"), MACRO_SHELL, &cut);
        EXPECT_EQ(cut, 1);
    }
    // After a substitution has closed, values go in again.
    EXPECT_EQ(run_sh(expand("printf '%s|' $(printf x) `printf y` \"$NAME\"", unit_ctx("a\"b"), MACRO_SHELL)),
              "x|y|a\"b|");
    // An escaped '$' is left to the shell as a literal dollar sign.
    EXPECT_EQ(run_sh(expand("printf '%s' \\$NAME", unit_ctx("u"), MACRO_SHELL)), "$NAME");
    fs::remove_all(dir);
}
