// The configuration program as a user runs it: start-up failures, leaving without a
// change, a change undone, a declined and a confirmed save (read back by the real
// reader and by a real daemon), and a save that cannot be written.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/bytes.h"
#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/mervask_e2e.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

const std::string kSystem = "1 - " + mtext(17);
const std::string kEventLog = "5 - " + mtext(23);

// One change: the event log switched on in the system form, back in the main menu.
bool switch_event_log_on(MervaskRun& m) {
    return m.choose(kSystem, kEventLog) && m.select(kEventLog) && m.tm.key("Enter") &&
           wait_until([&] { return m.arrow_line().find(mtext(316)) != std::string::npos; }, 5s) &&
           m.back(kMainMenu);
}

}  // namespace

TEST(MervaskShell, StartUpFailuresExitWithTheirStatusBeforeDrawing) {
    struct Case {
        const char* what;
        bool kovmar;
        std::string lang;  // content of lang_00.ini, "" = none
        int status;
        const char* printed;
    } cases[] = {
        {"no kovmar.ini", false, project_lang(), 2, "Cannot load initialization file !"},
        {"no language file", true, "", 5, "Cannot load language strings file !"},
        {"no [Mervask] section", true, "English\n[Trelvane]\nString000=\"x\"\n", 5,
         "Cannot load language strings file !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MervaskRun m;
        if (!c.kovmar) m.dir.remove("kovmar.ini");
        if (c.lang.empty())
            m.dir.remove("lang_00.ini");
        else
            m.dir.write_lang(c.lang);
        ASSERT_TRUE(m.tm.start(m.exe, m.dir.path()));
        auto rc = m.tm.wait_exit(10s);
        ASSERT_TRUE(rc);
        EXPECT_EQ(*rc, c.status);
        EXPECT_NE(m.tm.last().find(c.printed), std::string::npos) << m.tm.last();
        EXPECT_EQ(m.tm.last().find("-->"), std::string::npos);
        EXPECT_FALSE(m.dir.exists("jobs.ini"));
    }
}

TEST(MervaskShell, LeavingWithoutAChangeAsksNothingAndWritesNothing) {
    MervaskRun m;
    const long before = mtime_ns(m.dir.file("kovmar.ini"));
    ASSERT_TRUE(m.start()) << m.tm.last();
    // The arrow stops at the first row going up and at the leave row going down,
    // and never rests on the rule or on a row that is not offered.
    m.tm.key("Up");
    EXPECT_TRUE(wait_until([&] { return m.arrow_line().find("1 - " + mtext(17)) != std::string::npos; }, 3s));
    for (int i = 0; i < 8; ++i) m.tm.key("Down");
    EXPECT_TRUE(wait_until([&] { return m.arrow_line().find("0 - " + mtext(318)) != std::string::npos; }, 5s))
        << m.tm.screen();
    // Opening a form and leaving it changes nothing either.
    ASSERT_TRUE(m.choose(kSystem, mtext(16)));
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave(), 0);
    EXPECT_EQ(m.tm.last().find(mtext(11)), std::string::npos);
    EXPECT_TRUE(stty_is_sane(m.tm.last())) << m.tm.last();
    EXPECT_EQ(mtime_ns(m.dir.file("kovmar.ini")), before);
    EXPECT_FALSE(m.dir.exists("jobs.ini"));
}

TEST(MervaskShell, AChangeUndoneIsNoChange) {
    MervaskRun m;
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.choose(kSystem, kEventLog));
    ASSERT_TRUE(m.select(kEventLog));
    m.tm.key("Enter");
    ASSERT_TRUE(wait_until([&] { return m.arrow_line().find(mtext(316)) != std::string::npos; }, 5s));
    m.tm.key("Enter");
    ASSERT_TRUE(wait_until([&] { return m.arrow_line().find(mtext(317)) != std::string::npos; }, 5s));
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave(), 0);
    EXPECT_EQ(m.tm.last().find(mtext(11)), std::string::npos);
    EXPECT_FALSE(m.dir.exists("jobs.ini"));
}

TEST(MervaskShell, ADeclinedSaveWritesNothing) {
    MervaskRun m;
    const std::string old = m.dir.read("kovmar.ini");
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(switch_event_log_on(m));
    EXPECT_EQ(m.leave("nein"), 0);
    EXPECT_EQ(m.dir.read("kovmar.ini"), old);
    EXPECT_FALSE(m.dir.exists("jobs.ini"));
}

TEST(MervaskShell, AConfirmedSaveIsReadBackByTheReaderAndTheDaemon) {
    DaemonRun d("trelvane", 26300, 100);
    ASSERT_TRUE(d.ok());
    d.write_config();
    // One language file for both programs.
    std::string lang = make_lang(kDaemonTexts);
    const std::string shipped = project_lang();
    lang += shipped.substr(shipped.find("[Mervask]"));
    d.dir().write_lang(lang);
    const std::string kovmar = d.dir().read("kovmar.ini");
    struct stat old_st{};
    ASSERT_EQ(stat(d.dir().file("kovmar.ini").c_str(), &old_st), 0);

    MervaskRun m(d.dir());
    ASSERT_TRUE(m.start()) << m.tm.last();
    ASSERT_TRUE(m.choose(kSystem, kEventLog));
    ASSERT_TRUE(m.choose("1 - " + mtext(18), mtext(332)));
    m.tm.line("Plant \"B\"; room 2 ");
    ASSERT_TRUE(m.tm.wait_for("Plant \"B\"; room 2"));
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave("Y"), 1);
    EXPECT_NE(m.tm.last().find(mtext(15)), std::string::npos) << m.tm.last();
    EXPECT_TRUE(stty_is_sane(m.tm.last()));

    auto saved = load_saved(d.dir());
    EXPECT_EQ(bytes::text_view(saved->System.Name, sizeof saved->System.Name), "Plant \"B\"; room 2 ");
    // Everything else is as it was loaded.
    ASSERT_EQ(LoadINI(d.dir().path()), 0);
    IniRecord before{};
    {
        ProgDir orig("mervask_orig");
        orig.write_kovmar(kovmar);
        before = *load_saved(orig);
    }
    std::memcpy(before.System.Name, saved->System.Name, sizeof before.System.Name);
    EXPECT_TRUE(before.System == saved->System);
    EXPECT_TRUE(before.Network == saved->Network);
    struct stat st{};
    ASSERT_EQ(stat(d.dir().file("kovmar.ini").c_str(), &st), 0);
    // Its mode kept, but never readable by others (it holds the mail password).
    EXPECT_EQ(st.st_mode & 0777, old_st.st_mode & 0770);
    EXPECT_EQ(st.st_uid, old_st.st_uid);
    for (const char* f : {"jobs.ini", "jobsSTS.ini", "sensor.ini"}) EXPECT_TRUE(d.dir().exists(f)) << f;

    // The daemon starts on the written files and runs its loop.
    ASSERT_TRUE(d.start());
    EXPECT_TRUE(d.wait_main_loop()) << d.output();
}

TEST(MervaskShell, ASaveThatCannotBeWrittenSaysSoAndKeepsTheOldFiles) {
    MervaskRun m;
    const std::string old = m.dir.read("kovmar.ini");
    std::filesystem::create_directory(m.dir.file("jobs.ini"));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(switch_event_log_on(m));
    EXPECT_EQ(m.leave("yes"), 1);
    EXPECT_NE(m.tm.last().find(mtext(12)), std::string::npos) << m.tm.last();
    EXPECT_EQ(m.dir.read("kovmar.ini"), old);
    EXPECT_FALSE(m.dir.exists("sensor.ini"));
}

// A group file without its Name line is kept: the start says so, and the save writes
// it with a name made from its file, members and events included.
TEST(MervaskShell, ANamelessGroupFileSurvivesASave) {
    MervaskRun m;
    m.dir.write_kovmar(std::string(kMinimalKovmar) + "[UPS_00]\nName=\"A\"\n[UPS_01]\nName=\"B\"\n");
    m.dir.write("group_03.ini", "[UPS]\nName=\"in the wrong section\"\nUPS_00=1\nUPS_01=2\n[Event_00]\nType1=3\n");
    ASSERT_TRUE(m.tm.start(m.exe, m.dir.path()));
    ASSERT_TRUE(m.tm.wait_for("Group files without a name are kept, named after their files:")) << m.tm.last();
    EXPECT_TRUE(m.tm.wait_for("group_03.ini")) << m.tm.last();
    ASSERT_TRUE(m.tm.wait_for(kMainMenu));
    // Keeping it is no change of the user's: nothing is asked, nothing written.
    EXPECT_EQ(m.leave(), 0);
    EXPECT_EQ(m.dir.read("group_03.ini").find("[Common]"), std::string::npos);

    MervaskRun again(m.dir);
    ASSERT_TRUE(again.tm.start(again.exe, again.dir.path()));
    ASSERT_TRUE(again.tm.wait_for(kMainMenu));
    ASSERT_TRUE(switch_event_log_on(again));
    EXPECT_EQ(again.leave("y"), 1);
    // The message names the directory written.
    EXPECT_NE(again.tm.screen(false, true).find(mtext(15) + " " + m.dir.path()), std::string::npos)
        << again.tm.screen(false, true);
    auto saved = load_saved(m.dir);
    EXPECT_EQ(bytes::text_view(saved->Groups[0].Name, sizeof saved->Groups[0].Name), "group_03");
    EXPECT_EQ(saved->Groups[0].UPS_00, 1);
    EXPECT_EQ(saved->Groups[0].UPS_01, 2);
    EXPECT_EQ(saved->Groups[0].Events[0].Type1, 3);
}

// An old group file that cannot be removed after every file was saved: the save is
// told as done, and the file left behind is named, never "Nothing was changed".
TEST(MervaskShell, AStaleGroupFileLeftIsNamedAfterASave) {
    MervaskRun m;
    std::filesystem::create_directory(m.dir.file("group_06.ini"));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(switch_event_log_on(m));
    EXPECT_EQ(m.leave("y"), 1);
    const std::string out = m.tm.screen(false, true);
    EXPECT_NE(out.find(mtext(15)), std::string::npos) << out;
    EXPECT_NE(out.find("An old group file could not be removed; the next start reads it as a group:"), std::string::npos) << out;
    EXPECT_NE(out.find(m.dir.file("group_06.ini") + ": Is a directory"), std::string::npos) << out;
    EXPECT_EQ(out.find(mtext(12)), std::string::npos) << out;
    EXPECT_EQ(load_saved(m.dir)->System.EventLog, 1);
}

// Run by root over the files of a service account (the daemon's user and group): every
// file saved keeps its owner, group and mode, so the daemon can still read it.
TEST(MervaskShell, ASaveAsRootKeepsOwnersAndModes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    MervaskRun m;
    m.dir.write("jobs.ini", "[Job_00]\nLog=1\n");
    m.dir.write("sensor.ini", "[Sensor_00]\nName=\"room\"\n");
    m.dir.write("group_00.ini", "[Common]\nName=\"g\"\n[UPS]\n");
    struct File {
        const char* name;
        mode_t mode;
    } files[] = {{"kovmar.ini", 0640}, {"jobs.ini", 0660}, {"sensor.ini", 0644}, {"group_00.ini", 0640}};
    for (const File& f : files) {
        ASSERT_EQ(chown(m.dir.file(f.name).c_str(), nobody, nogroup), 0) << f.name;
        ASSERT_EQ(chmod(m.dir.file(f.name).c_str(), f.mode), 0) << f.name;
    }
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(switch_event_log_on(m));
    EXPECT_EQ(m.leave("y"), 1);
    EXPECT_EQ(load_saved(m.dir)->System.EventLog, 1);
    for (const File& f : files) {
        SCOPED_TRACE(f.name);
        struct stat st{};
        ASSERT_EQ(stat(m.dir.file(f.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_EQ(st.st_gid, nogroup);
        EXPECT_EQ(st.st_mode & 0777, f.mode);
    }
}
