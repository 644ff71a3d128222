// Recipient and channel forms as a user drives them in tmux: SMS recipients added,
// refused and deleted, the dial-up modem, GSM modem and WAP settings with their dim
// rows, all saved and read back through the real reader.
#include <string>

#include "foundation/bytes.h"
#include "tests/e2e/mervask_e2e.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {
#define TXT(f) std::string(bytes::text_view(f, sizeof(f)))
}  // namespace

TEST(MervaskMessages, RecipientsAndChannelSettingsAreSaved) {
    MervaskRun m;
    m.dir.write_kovmar(std::string(kMinimalKovmar) +
                       "[SMS_00]\nName=\"Old\"\nTelNumber=\"+111\"\n[SMS_01]\nName=\"Bob\"\nTelNumber=\"222\"\n"
                       "[SMSConfig]\nAllowed=0\nType=0\n[ModemConfig]\nInitString=\"ATZ\"\n[WapConfig]\nPort=9300\n");
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.choose("3 - " + mtext(197), "1 - " + mtext(58)));
    ASSERT_TRUE(m.choose("1 - " + mtext(58), " 3 - " + mtext(335)));
    // A new recipient; numbers by the daemon's rule: 21 digits and letters are refused
    // with the rule, blanks and dashes between digits are taken.
    ASSERT_TRUE(m.choose(" 3 - " + mtext(335), mtext(343)));
    ASSERT_TRUE(m.enter_value("Alice"));
    ASSERT_TRUE(m.tm.wait_for(mtext(59)));
    EXPECT_TRUE(m.tm.wait_for("A single - clears the value."));  // how to clear it
    for (const char* refused : {"+1234 5678 9012 3456 7890 1", "0900 12a"}) {
        SCOPED_TRACE(refused);
        ASSERT_TRUE(m.enter_value(refused));
        ASSERT_TRUE(m.tm.wait_for("Up to 20 digits, a leading + allowed, blanks or dashes only between digits !"));
        ASSERT_TRUE(m.tm.wait_gone("Up to 20 digits, a leading + allowed, blanks or dashes only between digits !"));
    }
    ASSERT_TRUE(m.enter_value("+421 900-123 456"));
    ASSERT_TRUE(m.tm.wait_for(" 3 - Name:  Alice"));
    // Bob's number cleared: his name kept with an empty line, then a single "-".
    ASSERT_TRUE(m.choose(" 2 - Name", mtext(343)));
    ASSERT_TRUE(m.enter_value(""));
    ASSERT_TRUE(m.tm.wait_for("A single - clears the value."));
    ASSERT_TRUE(m.enter_value("-"));
    ASSERT_TRUE(m.tm.wait_for(" 3 - Name:  Alice"));
    // '*' frees a slot at once.
    ASSERT_TRUE(m.choose(" 1 - Name", mtext(343)));
    ASSERT_TRUE(m.enter_value("*"));
    ASSERT_TRUE(m.tm.wait_for(" 1 - " + mtext(335)));
    ASSERT_TRUE(m.back("1 - " + mtext(58)));

    // Modem: with alarm calls off only the switch and the leave row are offered.
    ASSERT_TRUE(m.choose("2 - " + mtext(60), "1 - " + mtext(191)));
    ASSERT_TRUE(m.down_lands_on("1 - " + mtext(191), "0 - " + mtext(318)));
    ASSERT_TRUE(m.press("1 - " + mtext(191)));
    ASSERT_TRUE(m.edit("2 - " + mtext(187), "/dev/ttyS1"));
    ASSERT_TRUE(m.edit("3 - [1] " + mtext(192), "0421255123"));
    // The second number is optional: set, then cleared again.
    ASSERT_TRUE(m.edit("4 - [2] " + mtext(193), "0421255999"));
    EXPECT_NE(m.arrow_line().find("0421255999"), std::string::npos);
    ASSERT_TRUE(m.select("4 - [2] " + mtext(193)) && m.tm.key("Enter"));
    ASSERT_TRUE(m.tm.wait_for("A single - clears the value."));
    ASSERT_TRUE(m.enter_value("-"));
    ASSERT_TRUE(wait_until([&] { return m.arrow_line().find("4 - [2] " + mtext(193)) != std::string::npos; }, 10s));
    EXPECT_EQ(m.arrow_line().find("0421255999"), std::string::npos);
    ASSERT_TRUE(m.edit("5 - Extra dial cycles", "150"));  // refused
    ASSERT_TRUE(m.edit("5 - Extra dial cycles", "3"));
    ASSERT_TRUE(m.edit("6 - Minutes between dial cycles", "10"));
    ASSERT_TRUE(m.press("7 - " + mtext(196)));
    ASSERT_TRUE(m.back("1 - " + mtext(58)));

    // GSM modem: on, port, SMS centre (checked), type toggled.
    ASSERT_TRUE(m.choose("3 - " + mtext(57), "1 - " + mtext(186)));
    ASSERT_TRUE(m.press("1 - " + mtext(186)));
    ASSERT_TRUE(m.edit("2 - " + mtext(187), "/dev/ttyUSB0"));
    ASSERT_TRUE(m.choose("3 - " + mtext(188), mtext(332)));
    m.tm.line("centre");
    ASSERT_TRUE(m.tm.wait_for("Up to 20 digits, a leading + allowed, blanks or dashes only between digits !"));
    ASSERT_TRUE(m.tm.wait_gone("Up to 20 digits, a leading + allowed, blanks or dashes only between digits !"));
    ASSERT_TRUE(m.enter_value("+421905303303"));
    ASSERT_TRUE(wait_until([&] { return m.arrow_line().find("+421905303303") != std::string::npos; }, 10s));
    ASSERT_TRUE(m.press("4 - " + mtext(189)));
    EXPECT_NE(m.arrow_line().find("1 - Falcom"), std::string::npos);
    ASSERT_TRUE(m.back("1 - " + mtext(58)));

    ASSERT_TRUE(m.choose("4 - " + mtext(62), "1 - " + mtext(205)));
    ASSERT_TRUE(m.press("1 - " + mtext(205)));
    ASSERT_TRUE(m.back("1 - " + mtext(58)));
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave("y"), 1);

    auto saved = load_saved(m.dir);
    EXPECT_EQ(TXT(saved->Sms[0].Name), "Bob");
    EXPECT_EQ(TXT(saved->Sms[1].Name), "Alice");
    EXPECT_EQ(TXT(saved->Sms[0].TelNumber), "");
    EXPECT_EQ(TXT(saved->Sms[1].TelNumber), "+421 900-123 456");
    EXPECT_EQ(TXT(saved->Sms[2].Name), "");
    const ModemConfigRecord& mc = saved->ModemCfg;
    EXPECT_EQ(mc.Allowed, 1);
    EXPECT_EQ(TXT(mc.Port), "/dev/ttyS1");
    EXPECT_EQ(TXT(mc.Number1), "0421255123");
    EXPECT_EQ(TXT(mc.Number2), "");
    EXPECT_EQ(mc.Repeat, 3);
    EXPECT_EQ(mc.Delay, 10);
    EXPECT_EQ(mc.IncommingAllowed, 1);
    EXPECT_EQ(TXT(mc.InitString), "ATZ");  // no row: as loaded
    const SMSConfigRecord& sc = saved->SmsCfg;
    EXPECT_EQ(sc.Allowed, 1);
    EXPECT_EQ(TXT(sc.Port), "/dev/ttyUSB0");
    EXPECT_EQ(TXT(sc.SMSCentre), "+421905303303");
    EXPECT_EQ(sc.Type, 1);
    EXPECT_EQ(saved->WapCfg.Allowed, 1);
    EXPECT_EQ(saved->WapCfg.Port, 9300);
}
