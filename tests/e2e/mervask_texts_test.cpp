// The configuration program's words beside the keys they set, on the forms a user sees
// in tmux at 80x24 with the shipped language file: the group switch whose Yes stops the
// members' own actions, the name entry shared by units and SMS recipients, the unit's
// shutdown rows and the schedule actions. Each row is chosen by its words, which are
// written here and never read from the language file they check, and the saved key
// shows that the words said what the row does.
#include <string>

#include "foundation/bytes.h"
#include "tests/e2e/mervask_e2e.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

#define TXT(f) std::string(bytes::text_view(f, sizeof(f)))

constexpr const char* kTwoUnits =
    "[UPS_00]\nName=\"u0\"\nType=\"TORVA-2-3000\"\nConnection=0\nPort=\"/dev/ttyS0\"\nAddress=0\n"
    "[UPS_01]\nName=\"u1\"\nType=\"TORVA-2-3000\"\nConnection=0\nPort=\"/dev/ttyS0\"\nAddress=1\n";

}  // namespace

TEST(MervaskTexts, GroupSwitchesSayWhatTheirYesDoes) {
    MervaskRun m;
    m.dir.write_kovmar(std::string(kMinimalKovmar) + "[System]\nEnabledGroups=1\n" + kTwoUnits);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.choose("2 - UPS units", " 2 - u1"));
    ASSERT_TRUE(m.choose("17 - Groups", "1 - Groups are evaluated"));
    for (const char* row : {"3 - Count members with lost link", "4 - No shutdown by a single member"})
        EXPECT_TRUE(m.tm.wait_for(row)) << row << "\n" << m.tm.last();
    EXPECT_EQ(m.tm.last().find("run their own"), std::string::npos) << m.tm.last();
    ASSERT_TRUE(m.press("2 - No device actions for members"));
    EXPECT_NE(m.arrow_line().find("Yes"), std::string::npos) << m.arrow_line();
    // The group form names its group "Name", as the recipient list names a recipient.
    ASSERT_TRUE(m.choose("5 - Group list", " 1 - (free)"));
    ASSERT_TRUE(m.choose(" 1 - (free)", "2 - Name"));
    ASSERT_TRUE(m.edit("2 - Name", "Pair"));
    EXPECT_TRUE(m.tm.wait_for("6 - Members UPS off at group shutdown")) << m.tm.last();
    ASSERT_TRUE(m.back(" 1 - Pair"));
    ASSERT_TRUE(m.back("1 - Groups are evaluated"));
    ASSERT_TRUE(m.back(" 2 - u1"));
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave("y"), 1);
    auto saved = load_saved(m.dir);
    EXPECT_EQ(saved->System.DeviceActions, 1);  // Yes: members run none of their own actions
    EXPECT_EQ(saved->System.LostCommRaiseAlarm, 0);
    EXPECT_EQ(TXT(saved->Groups[0].Name), "Pair");
}

// One name entry serves a unit and an SMS recipient: its words fit both, and each
// screen adds the delete hint of its own kind.
TEST(MervaskTexts, TheNameEntryOfUnitsAndRecipientsSpeaksOfNeither) {
    MervaskRun m;
    m.dir.write_kovmar(std::string(kMinimalKovmar) + kTwoUnits);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.choose("3 - Messages", "1 - SMS recipients"));
    ASSERT_TRUE(m.choose("1 - SMS recipients", " 1 - (free)"));
    ASSERT_TRUE(m.choose(" 1 - (free)", "Type * to delete the recipient."));
    EXPECT_TRUE(m.tm.wait_for("Type a new name (an empty line keeps the old one).")) << m.tm.last();
    ASSERT_TRUE(m.tm.wait_for("New value"));  // the prompt: the screen is complete
    EXPECT_EQ(m.tm.last().find("UPS"), std::string::npos) << m.tm.last();
    EXPECT_EQ(m.tm.last().find("Group"), std::string::npos) << m.tm.last();
    ASSERT_TRUE(m.enter_value("Alice"));
    ASSERT_TRUE(m.tm.wait_for("Telephone number"));
    ASSERT_TRUE(m.enter_value("+421900123456"));
    ASSERT_TRUE(m.tm.wait_for(" 1 - Name:  Alice")) << m.tm.last();
    ASSERT_TRUE(m.back("1 - SMS recipients"));
    ASSERT_TRUE(m.back(kMainMenu));

    // The unit form: its name, its two shutdown rules and the UPS-off it sends itself.
    ASSERT_TRUE(m.choose("2 - UPS units", " 1 - u0"));
    ASSERT_TRUE(m.choose(" 1 - u0", "1 - UPS name:"));
    for (const char* row : {"5 - System shutdown rule:", "5.1 - Minutes on battery:", "6 - System shutdown rule:",
                            "6.1 - Minutes of runtime left", "7 - UPS off at its own shutdown:"})
        EXPECT_TRUE(m.tm.wait_for(row)) << row << "\n" << m.tm.last();
    ASSERT_TRUE(m.choose("1 - UPS name:", "Type * to delete the UPS."));
    EXPECT_TRUE(m.tm.wait_for("Type a new name (an empty line keeps the old one).")) << m.tm.last();
    ASSERT_TRUE(m.enter_value(""));
    ASSERT_TRUE(m.tm.wait_for("7 - UPS off at its own shutdown:"));
    ASSERT_TRUE(m.press("7 - UPS off at its own shutdown:"));
    ASSERT_TRUE(m.back(" 1 - u0"));
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave("y"), 1);
    auto saved = load_saved(m.dir);
    EXPECT_EQ(TXT(saved->Sms[0].Name), "Alice");
    EXPECT_EQ(TXT(saved->Ups[0].Name), "u0");  // the empty line kept it
    EXPECT_EQ(saved->Ups[0].UPSShutdown, 1);
}

// The action picker names what each schedule action does: the first switches the unit
// off and shuts the system down, the third switches the unit on again; a timing's entry
// asks for a start time, also where no date is wanted.
TEST(MervaskTexts, ScheduleActionsNameWhatTheyDo) {
    MervaskRun m;
    m.dir.write_kovmar(std::string(kMinimalKovmar) + kTwoUnits);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.choose("4 - Schedules", " 1 - (free)"));
    ASSERT_TRUE(m.choose(" 1 - (free)", "3 - Action:"));
    ASSERT_TRUE(m.choose("2 - UPS name:", " 1 - u0"));
    ASSERT_TRUE(m.choose(" 1 - u0", "3 - Action:"));
    ASSERT_TRUE(m.choose("3 - Action:", "6 - Panel test"));
    for (const char* row : {"1 - UPS off and shutdown", "2 - UPS off", "3 - UPS on (restart)", "4 - UPS test",
                            "5 - Battery test"})
        EXPECT_TRUE(m.tm.wait_for(row)) << row << "\n" << m.tm.last();
    EXPECT_EQ(m.tm.last().find("UPS off and restart"), std::string::npos) << m.tm.last();
    ASSERT_TRUE(m.choose("3 - UPS on (restart)", "3 - Action:"));
    ASSERT_TRUE(m.tm.wait_for("UPS on (restart)"));
    // A daily timing asks for its start time of day.
    ASSERT_TRUE(m.choose("4 - Timing:", "2 - Daily"));
    ASSERT_TRUE(m.choose("2 - Daily", "Start time [hh:mm]"));
    ASSERT_TRUE(m.enter_value("06:30"));
    ASSERT_TRUE(m.tm.wait_for("Daily - 06:30")) << m.tm.last();
    ASSERT_TRUE(m.back(" 1 - u0"));
    ASSERT_TRUE(m.tm.wait_for("UPSREBOOT"));
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave("y"), 1);
    auto saved = load_saved(m.dir);
    EXPECT_EQ(saved->Schedules[0].Action, 3);  // UPS on: the restart time of the UPS-off actions
    EXPECT_EQ(saved->Schedules[0].Timing, 2);
}
