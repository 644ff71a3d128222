// The group editor as a user drives it in tmux: a group of three members with a
// redundancy level and an event of two conditions and a Log action, saved, read back
// by the reader and run by a real daemon on the simulator; and a profile saved from
// one group (checked byte for byte against the record layout) and loaded into another.
#include <cstring>
#include <string>

#include "foundation/bytes.h"
#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/mervask_e2e.h"
#include "tests/unit/mervask/profile_layout.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

#define TXT(f) std::string(bytes::text_view(f, sizeof(f)))

std::string both_langs() {
    const std::string shipped = project_lang();
    return make_lang(kDaemonTexts) + shipped.substr(shipped.find("[Mervask]"));
}

std::string units(const std::string& port, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "[UPS_0" + std::to_string(i) + "]\nName=\"u" + std::to_string(i) +
             "\"\nType=\"TORVA-2-3000\"\nConnection=0\nPort=\"" + port + "\"\nAddress=" + std::to_string(i) + "\n";
    return s;
}

// From the main menu to the group list.
bool open_group_list(MervaskRun& m) {
    return m.choose("2 - " + mtext(127), mtext(43)) && m.choose("17 - " + mtext(47), "1 - " + mtext(144)) &&
           m.choose("5 - " + mtext(149), " 1 - ");
}

// Back from the group list to the main menu.
bool close_group_list(MervaskRun& m) {
    return m.back("1 - " + mtext(144)) && m.back(mtext(43)) && m.back(kMainMenu);
}

// A condition: its type from the picker (page 2 when beyond 11), then a member rule.
bool set_condition(MervaskRun& m, int n, int type, int rule_row, const std::string& count) {
    const std::string row = std::to_string(n) + " - " + mtext(335);
    if (!m.choose(row, "2 - " + mtext(164)) || !m.choose("2 - " + mtext(164), mtext(168))) return false;
    if (type > 11 && !m.choose("12 - " + mtext(339), "13 - ")) return false;
    const std::string t = (type < 10 ? " " : "") + std::to_string(type) + " - ";
    if (!m.choose(t, "3 - ") || !m.choose("3 - " + mtext(170), "4 - " + mtext(174))) return false;
    if (!m.select(std::to_string(rule_row) + " - " + mtext(170 + rule_row)) || !m.tm.key("Enter")) return false;
    if (!count.empty() && !m.enter_value(count)) return false;
    return m.tm.wait_for("1 - " + mtext(2)) && m.back("1 - ");
}

}  // namespace

TEST(MervaskGroups, AGroupOfThreeIsSavedAndTheDaemonRunsItsEvent) {
    Upssim sim;
    DaemonRun d("trelvane", 26500, 100);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva", "--unit", "1:torva", "--unit", "2:torva"}));
    d.dir().write_kovmar(basic_kovmar(d.port(), true,
                                      "[System]\nDelayOfAlarm=1\n[Serial_00]\nDevice=\"" + sim.pty() +
                                          "\"\nCheckRate=1\n" + units(sim.pty(), 3)));
    d.dir().write_lang(both_langs());

    MervaskRun m(d.dir());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.choose("2 - " + mtext(127), mtext(43)));
    ASSERT_TRUE(m.choose("17 - " + mtext(47), "1 - " + mtext(144)));
    // The group list is offered only once groups are switched on.
    ASSERT_TRUE(m.down_lands_on("4 - " + mtext(148), "0 - " + mtext(318)));
    ASSERT_TRUE(m.press("1 - " + mtext(144)));
    ASSERT_TRUE(m.choose("5 - " + mtext(149), " 1 - " + mtext(335)));
    ASSERT_TRUE(m.choose(" 1 - " + mtext(335), "2 - Name"));
    // Unnamed: only delete, name and leave are offered.
    ASSERT_TRUE(m.down_lands_on("2 - Name", "0 - " + mtext(318)));
    ASSERT_TRUE(m.edit("2 - Name", "Trio"));
    ASSERT_TRUE(m.press("3 - " + mtext(310)));
    EXPECT_NE(m.arrow_line().find("[N+1]"), std::string::npos);
    // Without the battery permission its value row is skipped.
    ASSERT_TRUE(m.down_lands_on("4 - " + mtext(152), "5 - " + mtext(154)));

    ASSERT_TRUE(m.choose("7 - " + mtext(150), " 1 - " + mtext(335)));
    for (int k = 1; k <= 3; ++k) {
        const std::string slot = " " + std::to_string(k) + " - ";
        ASSERT_TRUE(m.choose(slot + mtext(335), mtext(330)));
        ASSERT_TRUE(m.choose(slot + "u" + std::to_string(k - 1), mtext(150)));
        ASSERT_TRUE(m.tm.wait_for(slot + "u" + std::to_string(k - 1)));
    }
    // A member chosen and freed again is a free slot.
    ASSERT_TRUE(m.choose(" 4 - " + mtext(335), mtext(330)));
    ASSERT_TRUE(m.choose(" 1 - u0", mtext(150)));
    ASSERT_TRUE(m.choose(" 4 - u0", mtext(330)));
    ASSERT_TRUE(m.choose("17 - " + mtext(2), mtext(150)));
    ASSERT_TRUE(m.tm.wait_for(" 4 - " + mtext(335)));
    ASSERT_TRUE(m.back("7 - " + mtext(150)));

    ASSERT_TRUE(m.choose("8 - " + mtext(163), "65 - " + mtext(320)));
    ASSERT_TRUE(m.choose(" 1 - " + mtext(335), "1 - " + mtext(167)));
    ASSERT_TRUE(m.choose("1 - " + mtext(167), "6 - " + mtext(335)));
    // At least two members on battery, and exactly none without communication.
    ASSERT_TRUE(set_condition(m, 1, 3, 2, "2"));
    ASSERT_TRUE(m.tm.wait_for("1 - " + mtext(81) + " - [2]"));
    ASSERT_TRUE(set_condition(m, 2, 1, 1, "0"));
    ASSERT_TRUE(m.tm.wait_for("2 - " + mtext(79) + " - [0]"));
    ASSERT_TRUE(m.back("1 - " + mtext(167)));
    ASSERT_TRUE(m.edit("10 - " + mtext(101), "Trio on battery"));
    ASSERT_TRUE(m.back("65 - " + mtext(320)));
    ASSERT_TRUE(m.tm.wait_for(" 1 - " + mtext(164) + " - Trio on battery"));
    ASSERT_TRUE(m.back("7 - " + mtext(150)));
    ASSERT_TRUE(m.back(" 1 - Trio"));
    ASSERT_TRUE(close_group_list(m));
    EXPECT_EQ(m.leave("y"), 1);

    auto saved = load_saved(d.dir());
    const GroupRecord& g = saved->Groups[0];
    EXPECT_EQ(TXT(g.Name), "Trio");
    EXPECT_EQ(g.UPS_00, 1);
    EXPECT_EQ(g.UPS_01, 2);
    EXPECT_EQ(g.UPS_02, 3);
    EXPECT_EQ(g.UPS_03, 0);
    EXPECT_EQ(g.RedundancyLevel, 1);
    EXPECT_EQ(g.AllowedUPSReboot, 1);
    const GroupEventRecord& e = g.Events[0];
    EXPECT_EQ(e.Type1, 3);
    EXPECT_EQ(e.Priority1, 102);
    EXPECT_EQ(e.Type2, 1);
    EXPECT_EQ(e.Priority2, 0);
    EXPECT_EQ(e.Type3, 0);
    EXPECT_EQ(e.Job.Log, 1);
    EXPECT_EQ(TXT(e.Job.Message), "Trio on battery");
    EXPECT_EQ(saved->System.EnabledGroups, 1);
    EXPECT_EQ(TXT(saved->Groups[1].Name), "");

    ASSERT_TRUE(d.start());
    for (int u = 0; u < 3; ++u) ASSERT_TRUE(wait_unit_answers(d, 20s, u)) << u << d.output();
    ASSERT_TRUE(sim.command_ok("set 0 battery 1"));
    ASSERT_TRUE(sim.command_ok("set 1 battery 1"));
    EXPECT_TRUE(wait_for_text(d.event_log(), "Trio on battery", 20s)) << read_file(d.event_log());
}

TEST(MervaskGroups, AProfileSavedFromOneGroupLoadsIntoAnother) {
    MervaskRun m;
    m.dir.write_kovmar("[System]\nLanguage=0\nEnabledGroups=1\n" + units("/dev/ttyS0", 2));
    m.dir.write("group_00.ini",
                "[Common]\nName=\"Src\"\n[UPS]\nUPS_00=1\nUPS_01=2\n"
                "[Event_00]\nType1=3\nPriority1=255\nLog=1\nLogDelay=4\nMessage=\"first\"\n"
                "[Event_01]\nType1=23\nPriority1=2\nType2=24\nPriority2=1\nExecute=1\nExecuteInterval=30\n"
                "File=/bin/echo \"two words\"\nMessage=\"second\"\n");
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(open_group_list(m));
    ASSERT_TRUE(m.choose(" 1 - Src", "10 - " + mtext(166)));
    ASSERT_TRUE(m.choose("10 - " + mtext(166), mtext(166) + " :"));
    m.tm.line(m.dir.file("src.prf"));
    ASSERT_TRUE(m.tm.wait_for("9 - " + mtext(165)));
    // A path that cannot be read is reported and changes nothing.
    ASSERT_TRUE(m.choose("9 - " + mtext(165), mtext(165) + " :"));
    m.tm.line(m.dir.file("missing.prf"));
    EXPECT_TRUE(m.tm.wait_for(mtext(8)));
    ASSERT_TRUE(m.tm.wait_for("9 - " + mtext(165)));
    ASSERT_TRUE(m.back(" 1 - Src"));

    // The file holds the two used events as the layout gives them.
    ASSERT_EQ(LoadINI(m.dir.path()), 0);
    const GroupRecord src = INI.Groups[0];
    EXPECT_EQ(m.dir.read("src.prf"), profile_image(src.Events[0]) + profile_image(src.Events[1]));

    ASSERT_TRUE(m.choose(" 2 - " + mtext(335), "2 - Name"));
    ASSERT_TRUE(m.edit("2 - Name", "Copy"));
    ASSERT_TRUE(m.choose("9 - " + mtext(165), mtext(165) + " :"));
    m.tm.line(m.dir.file("src.prf"));
    ASSERT_TRUE(m.tm.wait_for("9 - " + mtext(165)));
    ASSERT_TRUE(m.choose("8 - " + mtext(163), "65 - " + mtext(320)));
    ASSERT_TRUE(m.tm.wait_for(" 2 - " + mtext(164) + " - second"));
    ASSERT_TRUE(m.back("8 - " + mtext(163)));
    ASSERT_TRUE(m.back(" 2 - Copy"));
    ASSERT_TRUE(close_group_list(m));
    EXPECT_EQ(m.leave("y"), 1);

    auto saved = load_saved(m.dir);
    EXPECT_EQ(TXT(saved->Groups[1].Name), "Copy");
    EXPECT_EQ(saved->Groups[1].UPS_00, 0);  // members are not part of a profile
    for (int k = 0; k < MaxGroupEvents; ++k)
        EXPECT_TRUE(saved->Groups[1].Events[k] == src.Events[k]) << k;
    EXPECT_EQ(TXT(saved->Groups[1].Events[1].Job.File), "/bin/echo \"two words\"");
}

// A condition changed from a member rule (all members, 255) to a level starts at level
// 0; the profile saved after the change says so and loads back into another group. The
// member picker and the member-rule picker are left by their back rows without a change.
TEST(MervaskGroups, AProfileSavedAfterATypeChangeLoadsBack) {
    MervaskRun m;
    m.dir.write_kovmar("[System]\nLanguage=0\nEnabledGroups=1\n" + units("/dev/ttyS0", 2));
    m.dir.write("group_00.ini", "[Common]\nName=\"Src\"\n[UPS]\nUPS_00=1\nUPS_01=2\n"
                                "[Event_00]\nType1=3\nPriority1=255\nLog=1\nMessage=\"ev\"\n");
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(open_group_list(m));
    ASSERT_TRUE(m.choose(" 1 - Src", "10 - " + mtext(166)));

    ASSERT_TRUE(m.choose("7 - " + mtext(150), " 2 - u1"));
    ASSERT_TRUE(m.choose(" 1 - u0", mtext(330)));
    ASSERT_TRUE(m.choose(" 0 - " + mtext(318), " 2 - u1"));
    EXPECT_NE(m.tm.screen().find(" 1 - u0"), std::string::npos) << m.tm.screen();
    ASSERT_TRUE(m.back("10 - " + mtext(166)));

    ASSERT_TRUE(m.choose("8 - " + mtext(163), "65 - " + mtext(320)));
    ASSERT_TRUE(m.choose(" 1 - " + mtext(164) + " - ev", "1 - " + mtext(167)));
    ASSERT_TRUE(m.choose("1 - " + mtext(167), "6 - " + mtext(335)));
    ASSERT_TRUE(m.choose("1 - " + mtext(81), "2 - " + mtext(164)));
    ASSERT_TRUE(m.choose("3 - " + mtext(170), "4 - " + mtext(174)));
    ASSERT_TRUE(m.choose("0 - " + mtext(318), "2 - " + mtext(164)));
    EXPECT_NE(m.arrow_line().find(mtext(174)), std::string::npos) << m.tm.screen();
    ASSERT_TRUE(m.choose("2 - " + mtext(164), mtext(168)));
    ASSERT_TRUE(m.choose("12 - " + mtext(339), "13 - "));
    ASSERT_TRUE(m.choose("23 - " + mtext(303), "3 - " + mtext(310)));
    ASSERT_TRUE(m.select("3 - " + mtext(310)));
    EXPECT_TRUE(m.arrow_line().ends_with(" 0")) << m.arrow_line();
    ASSERT_TRUE(m.back("1 - " + mtext(303)));
    ASSERT_TRUE(m.back("1 - " + mtext(167)));
    ASSERT_TRUE(m.back("65 - " + mtext(320)));
    ASSERT_TRUE(m.back("10 - " + mtext(166)));

    // Saved, and told so with the file's path.
    const std::string prf = m.dir.file("changed.prf");
    ASSERT_TRUE(m.choose("10 - " + mtext(166), mtext(166) + " :"));
    m.tm.line(prf);
    ASSERT_TRUE(m.tm.wait_for("The profile is saved.")) << m.tm.last();
    ASSERT_TRUE(m.tm.wait_for("9 - " + mtext(165)));
    ASSERT_TRUE(m.back(" 1 - Src"));

    ASSERT_TRUE(m.choose(" 2 - " + mtext(335), "2 - " + mtext(49)));
    ASSERT_TRUE(m.edit("2 - " + mtext(49), "Copy"));
    ASSERT_TRUE(m.choose("9 - " + mtext(165), mtext(165) + " :"));
    m.tm.line(prf);
    ASSERT_TRUE(m.tm.wait_for("9 - " + mtext(165)));
    ASSERT_TRUE(m.choose("8 - " + mtext(163), "65 - " + mtext(320)));
    ASSERT_TRUE(m.tm.wait_for(" 1 - " + mtext(164) + " - ev")) << m.tm.last();
    ASSERT_TRUE(m.back("10 - " + mtext(166)));
    ASSERT_TRUE(m.back(" 2 - Copy"));
    ASSERT_TRUE(close_group_list(m));
    EXPECT_EQ(m.leave("y"), 1);

    auto saved = load_saved(m.dir);
    for (int g : {0, 1}) {
        SCOPED_TRACE(g);
        EXPECT_EQ(saved->Groups[g].Events[0].Type1, 23);
        EXPECT_EQ(saved->Groups[g].Events[0].Priority1, 0);
        EXPECT_EQ(TXT(saved->Groups[g].Events[0].Job.Message), "ev");
    }
    EXPECT_EQ(saved->Groups[0].UPS_00, 1);
    EXPECT_EQ(saved->Groups[0].UPS_01, 2);
}

// A profile that another program wrote with a level beyond what the editor offers
// loads as the daemon reads it; a record the daemon cannot run is refused with its
// number and the reason, and the group keeps its events.
TEST(MervaskGroups, AProfileRefusalSaysWhichRecordAndWhy) {
    MervaskRun m;
    m.dir.write_kovmar("[System]\nLanguage=0\nEnabledGroups=1\n" + units("/dev/ttyS0", 2));
    m.dir.write("group_00.ini", "[Common]\nName=\"G\"\n[UPS]\nUPS_00=1\n[Event_00]\nType1=3\nMessage=\"kept\"\n");
    GroupEventRecord e{};
    e.Type1 = 23;
    e.Priority1 = 255;
    bytes::text_put(e.Job.Message, sizeof e.Job.Message, "level 255");
    GroupEventRecord bad = e;
    bad.Type2 = 30;
    m.dir.write("bad.prf", profile_image(e) + profile_image(bad));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(open_group_list(m));
    ASSERT_TRUE(m.choose(" 1 - G", "9 - " + mtext(165)));
    ASSERT_TRUE(m.choose("9 - " + mtext(165), mtext(165) + " :"));
    m.tm.line(m.dir.file("bad.prf"));
    ASSERT_TRUE(m.tm.wait_for(mtext(8)));
    EXPECT_TRUE(m.tm.wait_for("record 2: condition 2 has the type 30")) << m.tm.last();
    ASSERT_TRUE(m.tm.wait_for("9 - " + mtext(165)));
    ASSERT_TRUE(m.back(" 1 - G"));
    ASSERT_TRUE(close_group_list(m));
    EXPECT_EQ(m.leave(), 0);  // nothing changed
}
