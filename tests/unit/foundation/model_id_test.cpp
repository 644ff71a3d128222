// Model identification over a table of model texts, in the daemon and the viewer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/model_id.h"

namespace {

// One table row: a model text and the result expected for it. The family and baud of a refused
// text are checked too, and in these tables they are 255 and 2400.
struct Case {
    const char* text;
    bool identified;
    int family;
    int baud;
};

// The answer is checked in two places, the returned pointer and the global FindModel. FindModel is
// read even after a null return, because a refused text must leave the fallback values there, not
// those of the row before.
void expect_case(const Case& c) {
    SCOPED_TRACE(c.text);
    ModelInfo* r = FindUpsModelTxt(c.text);
    EXPECT_EQ(r != nullptr, c.identified);
    if (c.identified) {
        // The pointer leads to the one shared result, so the next call changes what an earlier
        // caller still holds.
        EXPECT_EQ(r, &FindModel);
    }
    EXPECT_EQ(FindModel.family, c.family);
    EXPECT_EQ(FindModel.baud, c.baud);
    if (c.identified) {
        EXPECT_EQ(std::string(FindModel.name), std::string(c.text).substr(0, ModelNameLen));
    } else {
        EXPECT_STREQ(FindModel.name, "Unknow model");
    }
}

// ProgramKind is a global that decides which model prefixes are known. Each test sets it, so the
// old value is put back for the tests that follow.
class ModelIdTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = ProgramKind; }
    void TearDown() override { ProgramKind = saved_; }

private:
    int saved_ = 0;
};

TEST_F(ModelIdTest, DaemonAndConfigurationProgram) {
    // The seventh character selects the baud rate and, for QUELM, a '3' in sixth place selects the
    // family. QUELM392000A thus gives family 30 at 9600, while QUELM192000A differs only in the
    // sixth character and gives 21.
    const Case cases[] = {
        {"TORVA 2 3000", true, 14, 2400},       // 12 characters, seventh '2'
        {"TORVA 1 1000 RT", true, 14, 1200},
        {"TORVA-4-0600", true, 14, 4800},
        {"TORVA 9 6000x", true, 14, 9600},
        {"QUELM392000A", true, 30, 9600},       // sixth '3': transfer switch
        {"QUELM192000A", true, 21, 9600},
        {"QUELM 2 10kVA", true, 21, 2400},
        {"QUELM341234567", true, 30, 4800},
        {"TORVA 2 300", false, 255, 2400},      // 11 characters
        {"TORVA 5 3000", false, 255, 2400},     // unknown baud character
        {"TORVA x 3000", false, 255, 2400},
        {"torva 2 3000", false, 255, 2400},     // prefix is case-sensitive
        {"TORV  2 3000", false, 255, 2400},
        {"ZORVE 2 1000", false, 255, 2400},     // viewer only
        {"OTHER 2 1000", false, 255, 2400},
        {"", false, 255, 2400},
    };
    for (int kind : {PrgTrelvane, PrgMervask}) {
        ProgramKind = kind;
        for (const auto& c : cases) expect_case(c);
    }
    EXPECT_EQ(FindUpsModelTxt(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(FindModel.family, 255);
}

// The same ZORVE text that the other programs refuse gives family 15 here. The rate rule still
// holds, so a '5' in seventh place is refused.
TEST_F(ModelIdTest, ViewerKnowsZorve) {
    ProgramKind = PrgQuorvix;
    const Case cases[] = {
        {"ZORVE 2 1000", true, 15, 2400},
        {"ZORVE 5 1000", false, 255, 2400},
        {"TORVA 4 3000", true, 14, 4800},
    };
    for (const auto& c : cases) expect_case(c);
}

TEST_F(ModelIdTest, NameKeepsFiftyCharactersAndFieldsAreBounded) {
    ProgramKind = PrgTrelvane;
    // These 78 characters exceed the name field, so only the first 50 are kept, yet the text is
    // still identified.
    std::string longtext = "TORVA 9 " + std::string(70, 'k');
    ASSERT_NE(FindUpsModelTxt(longtext), nullptr);
    EXPECT_EQ(std::strlen(FindModel.name), ModelNameLen);
    EXPECT_EQ(std::string(FindModel.name), longtext.substr(0, 50));

    // A full 20-character model field without terminator, read through its bound.
    char field[20];
    // The text has 24 characters and the field 20, so MNOP is cut off and no byte is left for a
    // terminator.
    bytes::text_put(field, sizeof field, "QUELM 4 ABCDEFGHIJKLMNOP");
    ASSERT_NE(FindUpsModelTxt(bytes::text_view(field, sizeof field)), nullptr);
    EXPECT_EQ(std::string(FindModel.name), "QUELM 4 ABCDEFGHIJKL");
    EXPECT_EQ(FindModel.family, 21);
    EXPECT_EQ(FindModel.baud, 4800);

    // Every call overwrites the result.
    EXPECT_EQ(FindUpsModelTxt("short"), nullptr);
    EXPECT_STREQ(FindModel.name, "Unknow model");
}

}  // namespace

// The reason given for a model text that is not identified names each thing wrong.
TEST_F(ModelIdTest, ProblemNamesWhatIsWrong) {
    // Expected strings are compared whole, so wording and order count. A short text is reported
    // for its length alone. Otherwise the faults are joined by "; ", as in the ACME row, where the
    // control character is also shown as '?'.
    struct Case {
        const char* text;
        const char* expected;  // "" identified
    } cases[] = {
        {"TORVA-2-3000", ""},
        {"QUELM39-STS1", ""},
        {"TORVA-2-300", "Type \"TORVA-2-300\" is not recognised: it has 11 characters, a model text has at least 12 (e.g. TORVA-9-1000)"},
        {"", "Type \"\" is not recognised: it has 0 characters, a model text has at least 12 (e.g. TORVA-9-1000)"},
        {"torva-2-3000", "Type \"torva-2-3000\" is not recognised: it does not start with TORVA or QUELM (in capitals)"},
        {"TORVA-5-3000", "Type \"TORVA-5-3000\" is not recognised: its 7th character '5' is not a rate (1 1200, 2 2400, 4 4800, 9 9600 Bd)"},
        {"ACME\x01-x-30000", "Type \"ACME?-x-30000\" is not recognised: it does not start with TORVA or QUELM (in capitals); its 7th character 'x' is not a rate (1 1200, 2 2400, 4 4800, 9 9600 Bd)"},
        {"ZORVE-2-3000", "Type \"ZORVE-2-3000\" is not recognised: ZORVE models are known to the viewer only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ModelTextProblem(c.text), c.expected);
    }
}
