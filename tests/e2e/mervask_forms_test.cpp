// The configuration program's forms as a user drives them in tmux: units added,
// edited and deleted (saved, read back by the reader and polled by a real daemon on
// the simulator), the UPS and connection forms' rules and refused entries, the system
// and network rows, and the event jobs with their defaults and the script editor.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "foundation/bytes.h"
#include "foundation/ini_reader.h"
#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/mervask_e2e.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

#define TXT(f) std::string(bytes::text_view(f, sizeof(f)))

const std::string kUpsMenu = "2 - " + mtext(127);
const std::string kEventsMenu = "5 - " + mtext(161);
const std::string kSystemMenu = "1 - " + mtext(17);

// Language texts for both programs in one file.
std::string both_langs() {
    std::string lang = make_lang(kDaemonTexts);
    const std::string shipped = project_lang();
    return lang + shipped.substr(shipped.find("[Mervask]"));
}

}  // namespace

// Delete one unit (refused while a group lists another), take the freed slot for a
// new unit, save: the sections are renumbered with every reference, the new unit
// starts clean, and the daemon polls the kept unit at its new number.
TEST(MervaskForms, UnitsAddedAndDeletedAreSavedAndPolled) {
    Upssim sim;
    DaemonRun d("trelvane", 26400, 100);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
    d.dir().write_kovmar(basic_kovmar(
        d.port(), true,
        "[Serial_00]\nDevice=\"" + sim.pty() + "\"\nCheckRate=1\n"
        "[Schedule_00]\nData=\"7FFF00000001030200\"\n"  // for the slot of Keep
        "[UPS_00]\nName=\"Old\"\nType=\"TORVA-2-3000\"\nHaveSensor=1\nPXNConnTime=7\nSNMPGetComm=\"pub\"\n"
        "[UPS_01]\nName=\"Keep\"\nType=\"TORVA-2-3000\"\nConnection=0\nPort=\"" + sim.pty() +
        "\"\nAddress=0\nDevice=1\n"));
    d.dir().write("group_00.ini", "[Common]\nName=\"pair\"\n[UPS]\nUPS_00=2\n");
    d.dir().write("sensor.ini", "[Sensor_00]\nName=\"room\"\nIndexUPS=1\n[Sensor_01]\nName=\"old\"\nIndexUPS=0\n");
    d.dir().write_lang(both_langs());

    MervaskRun m(d.dir());
    ASSERT_TRUE(m.start()) << m.tm.last();
    ASSERT_TRUE(m.choose(kUpsMenu, mtext(43)));
    ASSERT_TRUE(m.tm.wait_for(" 1 - Old"));
    // Keep is a group member: '*' is refused with its message and nothing changes.
    ASSERT_TRUE(m.choose(" 2 - Keep", "1 - UPS name"));
    ASSERT_TRUE(m.choose("1 - UPS name", mtext(337)));
    m.tm.line("*");
    EXPECT_TRUE(m.tm.wait_for(mtext(246))) << m.tm.last();
    ASSERT_TRUE(wait_until([&] { return m.arrow_line().find("UPS name") != std::string::npos; }, 10s));
    ASSERT_TRUE(m.back(mtext(43)));
    ASSERT_TRUE(m.tm.wait_for(" 2 - Keep"));
    // Old is in no group: '*' frees its slot and closes its form; the sensor on it is
    // told they stay on its slot, now free.
    ASSERT_TRUE(m.choose(" 1 - Old", "1 - UPS name"));
    ASSERT_TRUE(m.choose("1 - UPS name", mtext(337)));
    m.tm.line("*");
    EXPECT_TRUE(m.tm.wait_for("Schedules and sensors of this UPS stay on its slot, now free.")) << m.tm.last();
    ASSERT_TRUE(m.tm.wait_for(" 1 - " + mtext(335))) << m.tm.last();
    // '*' on a free slot does nothing; a name takes it as a new unit.
    ASSERT_TRUE(m.choose(" 1 - " + mtext(335), "1 - UPS name"));
    ASSERT_TRUE(m.choose("1 - UPS name", mtext(337)));
    m.tm.line("*");
    ASSERT_TRUE(wait_until([&] { return m.arrow_line().find(mtext(335)) != std::string::npos; }, 10s));
    ASSERT_TRUE(m.edit("1 - UPS name", "New unit with a name longer than twenty"));
    ASSERT_TRUE(m.tm.wait_for("2 - " + mtext(50)));
    EXPECT_NE(m.tm.last().find(mtext(249)), std::string::npos);  // no model yet
    ASSERT_TRUE(m.back(mtext(43)));
    ASSERT_TRUE(m.tm.wait_for(" 1 - New unit with a name"));
    EXPECT_NE(m.tm.last().find(mtext(131) + " - " + sim.pty() + " - 00"), std::string::npos) << m.tm.last();
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave("y"), 1);

    auto saved = load_saved(d.dir());
    const UpsRecord& n = saved->Ups[0];
    EXPECT_EQ(TXT(n.Name), "New unit with a name");
    EXPECT_EQ(TXT(n.Port), sim.pty());  // the serial line's device
    EXPECT_EQ(TXT(n.IPAddress), "127.0.0.1");
    EXPECT_EQ(n.Device, 1);
    EXPECT_EQ(n.SystemShutdown, 1);
    EXPECT_EQ(n.SystemShutDelayAllow, 1);
    EXPECT_EQ(n.SystemShutLeadAllow, 0);
    EXPECT_EQ(n.SystemShutdownDelay, 5);
    EXPECT_EQ(n.UPSShutdown, 0);
    EXPECT_EQ(n.UPSReboot, 1);
    EXPECT_EQ(n.MessageRate, 60);
    // Nothing of the deleted unit is inherited.
    EXPECT_EQ(n.HaveSensor, 0);
    EXPECT_EQ(n.PXNConnTime, 0);
    EXPECT_EQ(TXT(n.SNMPGetComm), "");
    EXPECT_EQ(TXT(saved->Ups[1].Name), "Keep");
    EXPECT_EQ(TXT(saved->Ups[1].Port), sim.pty());
    EXPECT_EQ(TXT(saved->Ups[2].Name), "");
    // References follow Keep to its new number.
    EXPECT_EQ(saved->Groups[0].UPS_00, 2);
    EXPECT_EQ(saved->Schedules[0].UpsIndex, 1);
    EXPECT_EQ(saved->Sensors[0].IndexUPS, 1);
    EXPECT_EQ(saved->Sensors[1].IndexUPS, 0);  // was on Old's slot, which New now holds

    ASSERT_TRUE(d.start());
    EXPECT_TRUE(wait_unit_answers(d, 20s, 1)) << d.output();
    auto s = d.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text(seg::record_offset(1) + seg::kDevName, seg::kDevNameLen), "Keep");
}

// The UPS form's entries and rules: an unknown model text, an over-long serial number,
// the shutdown rules with their dim rows, the lead check and the connection kinds.
TEST(MervaskForms, UpsFormRulesAndRefusedEntries) {
    MervaskRun m;
    m.dir.write_kovmar(std::string(kMinimalKovmar) +
                       "[UPS_00]\nName=\"Main\"\nType=\"TORVA-2-3000\"\nPort=\"/dev/ttyS0\"\n"
                       "SystemShutdown=0\nSystemShutDelayAllow=1\nUPSShutdown=1\nUPSShutdownDelay=330\n"
                       "SystemShutdownLead=9\n"
                       "[UPS_01]\nName=\"Modem\"\nConnection=1\nPort=\"p\"\n");
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.choose(kUpsMenu, mtext(43)));
    ASSERT_TRUE(m.choose(" 1 - Main", "1 - UPS name"));

    // An unknown model text: the message, the entry again; an empty line leaves it.
    ASSERT_TRUE(m.choose("2 - " + mtext(50), mtext(332)));
    m.tm.line("NOTAMODEL-1234");
    EXPECT_TRUE(m.tm.wait_for(mtext(249))) << m.tm.last();
    ASSERT_TRUE(m.enter_value(""));
    ASSERT_TRUE(wait_until([&] { return m.arrow_line().find("TORVA-2-3000") != std::string::npos; }, 10s))
        << m.tm.screen();
    ASSERT_TRUE(m.edit("2 - " + mtext(50), "QUELM-9-10000X"));
    EXPECT_NE(m.arrow_line().find("QUELM-9-10000X"), std::string::npos);

    // The serial number keeps 16 characters and nothing spills into the next fields.
    ASSERT_TRUE(m.edit("3 - " + mtext(129), "ABCDEFGHIJKLMNOPQR"));

    // Loaded SystemShutdown 0 with the delay allowed: the rule is off, its row dim and
    // skipped; the first Enter switches it on.
    EXPECT_NE(m.tm.screen().find(mtext(340)), std::string::npos);
    ASSERT_TRUE(m.down_lands_on("5 - System shutdown rule", "6 - System shutdown rule"))
        << m.tm.screen();
    ASSERT_TRUE(m.press("5 - System shutdown rule"));
    EXPECT_NE(m.arrow_line().find(mtext(324)), std::string::npos);
    m.tm.key("Down");
    ASSERT_TRUE(wait_until([&] { return m.arrow_line().find("5.1 - " + mtext(137)) != std::string::npos; }, 5s));
    // A battery delay out of range is refused.
    ASSERT_TRUE(m.edit("5.1 - " + mtext(137), "70000"));

    // The runtime rule on; with the UPS switched off after 330 s a lead of 2 minutes
    // is raised to cover the delay: 6 minutes (5 would leave 30 s of it uncovered).
    ASSERT_TRUE(m.press("6 - System shutdown rule"));
    ASSERT_TRUE(m.edit_told("6.1 - " + mtext(138), "2", mtext(258)));
    EXPECT_TRUE(m.arrow_line().ends_with(" 6")) << m.arrow_line();
    // The UPS-off delay goes up to what the daemon takes, 32767 s; the lead follows it.
    ASSERT_TRUE(m.edit_told("7.1 - " + mtext(141), "32768", mtext(333)));
    EXPECT_TRUE(m.arrow_line().ends_with(" 330")) << m.arrow_line();
    ASSERT_TRUE(m.edit_told("7.1 - " + mtext(141), "32767", mtext(258)));

    // Connection: kinds cycle 0, 3, 2, 5, 0; kind 5 keeps its agent address in Port.
    ASSERT_TRUE(m.choose("4 - " + mtext(130), "1.2 - " + mtext(187)));
    const std::string kind = "1 - " + mtext(130);
    ASSERT_TRUE(m.press(kind));
    EXPECT_NE(m.arrow_line().find("TCP/IP"), std::string::npos);
    // Kind 3 without a password: Down from the password toggle goes to the leave row.
    ASSERT_TRUE(m.edit("2.1 - " + mtext(135), "10.1.2.3"));
    ASSERT_TRUE(m.down_lands_on("2.3 - " + mtext(38), "0 - " + mtext(318)));
    ASSERT_TRUE(m.press("2.3 - " + mtext(38)));
    ASSERT_TRUE(m.choose("2.3.1 - " + mtext(342), mtext(332)));
    m.tm.line("abc");
    ASSERT_TRUE(wait_until([&] { return m.arrow_line().find("2.3 - " + mtext(38)) != std::string::npos ||
                                        m.arrow_line().find("2.3.1") != std::string::npos; }, 10s));
    EXPECT_EQ(m.tm.screen().find("abc"), std::string::npos);  // never shown
    ASSERT_TRUE(m.press(kind));
    EXPECT_NE(m.arrow_line().find("SNMP"), std::string::npos);
    ASSERT_TRUE(m.press(kind));
    EXPECT_NE(m.arrow_line().find("SNMP - RFC1628"), std::string::npos);
    ASSERT_TRUE(m.edit("2.1 - " + mtext(135), "agent.example"));
    ASSERT_TRUE(m.edit("2.2 - " + mtext(136), "3"));
    ASSERT_TRUE(m.back("1 - UPS name"));
    ASSERT_TRUE(m.back(mtext(43)));
    ASSERT_TRUE(m.tm.wait_for("SNMP(1628) - agent.example - 3")) << m.tm.last();

    // A loaded kind 1 has no place in the cycle: Enter leads it to kind 0, and the
    // form can be left.
    ASSERT_TRUE(m.choose(" 2 - Modem", "4 - " + mtext(130)));
    ASSERT_TRUE(m.choose("4 - " + mtext(130), "1.2 - " + mtext(187)));
    EXPECT_NE(m.arrow_line().find(mtext(242)), std::string::npos);
    ASSERT_TRUE(m.press(kind));
    EXPECT_NE(m.arrow_line().find(mtext(131)), std::string::npos);
    ASSERT_TRUE(m.back("1 - UPS name"));
    ASSERT_TRUE(m.back(mtext(43)));
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave("y"), 1);

    auto saved = load_saved(m.dir);
    const UpsRecord& u = saved->Ups[0];
    EXPECT_EQ(TXT(u.Type), "QUELM-9-10000X");
    EXPECT_EQ(TXT(u.Serial), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(u.Connection, 5);
    EXPECT_EQ(TXT(u.Port), "agent.example");
    EXPECT_EQ(TXT(u.IPAddress), "127.0.0.1");
    EXPECT_EQ(u.Device, 3);
    EXPECT_EQ(u.Password, CalculatePassword("abc"));
    EXPECT_EQ(u.SystemShutdown, 1);
    EXPECT_EQ(u.SystemShutDelayAllow, 1);
    EXPECT_EQ(u.SystemShutLeadAllow, 1);
    EXPECT_EQ(u.SystemShutdownDelay, 0);  // 70000 was refused
    EXPECT_EQ(u.UPSShutdownDelay, 32767);
    EXPECT_EQ(u.SystemShutdownLead, 547);  // 32767 s rounded up to whole minutes
    EXPECT_EQ(saved->Ups[1].Connection, 0);
}

// Every row of the system and network forms, the language picker and the data-log
// order check.
TEST(MervaskForms, SystemAndNetworkRows) {
    MervaskRun m;
    m.dir.write_kovmar("[System]\nLanguage=0\nDataLogMax=48\n[Network]\nPort=4000\nCheckRate=5\n");
    m.dir.write_lang("Deutsch\n[Mervask]\n", 1);
    m.dir.write_lang("Skipped\n[Mervask]\n", 3);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.choose(kSystemMenu, mtext(16)));
    ASSERT_TRUE(m.edit("1 - " + mtext(18), "Host A"));
    ASSERT_TRUE(m.edit("2 - " + mtext(19), "Room 1; rack 2"));
    ASSERT_TRUE(m.edit("3 - " + mtext(20), "ops@example.org"));
    // The picker lists languages up to the first missing file.
    ASSERT_TRUE(m.choose("4 - " + mtext(21), "Deutsch"));
    EXPECT_EQ(m.tm.last().find("Skipped"), std::string::npos);
    ASSERT_TRUE(m.choose("Deutsch", mtext(16)));
    EXPECT_TRUE(m.tm.wait_for("Deutsch"));
    ASSERT_TRUE(m.press("5 - " + mtext(23)));
    // With the data log off, Down from row 6 goes straight to row 7.
    ASSERT_TRUE(m.down_lands_on("6 - " + mtext(24), "7 - " + mtext(30)));
    ASSERT_TRUE(m.press("6 - " + mtext(24)));
    ASSERT_TRUE(m.edit("6.1 - " + mtext(25), "5000"));  // refused
    EXPECT_NE(m.arrow_line().find(" 0"), std::string::npos);
    ASSERT_TRUE(m.edit("6.1 - " + mtext(25), "60"));
    ASSERT_TRUE(m.edit_told("6.2 - " + mtext(26), "48", mtext(287)));
    EXPECT_NE(m.arrow_line().find("47"), std::string::npos);

    ASSERT_TRUE(m.choose("7 - " + mtext(30), "1 - Network poll interval (seconds)"));
    ASSERT_TRUE(m.edit("1 - Network poll interval (seconds)", "10"));
    ASSERT_TRUE(m.press("2 - Answer agent requests"));
    ASSERT_TRUE(m.edit_told("3 - " + mtext(33), "999", mtext(333)));
    EXPECT_NE(m.arrow_line().find("4000"), std::string::npos);
    ASSERT_TRUE(m.edit("3 - " + mtext(33), "4294968296"));  // refused, never taken modulo 2^32
    ASSERT_TRUE(m.edit("3 - " + mtext(33), "65535"));
    ASSERT_TRUE(m.press("4 - " + mtext(37)));
    ASSERT_TRUE(m.press("5 - " + mtext(41)));
    ASSERT_TRUE(m.edit("6 - " + mtext(42), "/var/www/ups"));
    // Protection on without a password gives the word 1; a typed one gives its word.
    ASSERT_TRUE(m.press("7 - " + mtext(38)));
    ASSERT_TRUE(m.choose("7.1 - " + mtext(342), mtext(332)));
    m.tm.line("secret");
    ASSERT_TRUE(m.tm.wait_for("7.1 - " + mtext(342)));
    ASSERT_TRUE(m.back(mtext(16)));
    ASSERT_TRUE(m.back(kMainMenu));
    EXPECT_EQ(m.leave("y"), 1);

    auto saved = load_saved(m.dir);
    const SystemSettings& s = saved->System;
    EXPECT_EQ(TXT(s.Name), "Host A");
    EXPECT_EQ(TXT(s.Location), "Room 1; rack 2");
    EXPECT_EQ(TXT(s.Contact), "ops@example.org");
    EXPECT_EQ(s.Language, 1);
    EXPECT_EQ(s.EventLog, 1);
    EXPECT_EQ(s.DataLog, 1);
    EXPECT_EQ(s.DataLogRate, 60);
    EXPECT_EQ(s.DataLogMin, 47);
    EXPECT_EQ(s.DataLogMax, 48);
    EXPECT_EQ(s.IgnoreRemoteUPSCommands, 1);
    EXPECT_EQ(s.PasswordProtection, CalculatePassword("secret"));
    const NetworkSettings& n = saved->Network;
    EXPECT_EQ(n.CheckRate, 10);
    EXPECT_EQ(n.Server, 1);
    EXPECT_EQ(n.Port, 65535);
    EXPECT_EQ(n.HTTP, 1);
    EXPECT_EQ(TXT(n.HTTPPath), "/var/www/ups");
}

// An event's job edited, an action's delay, interval and command line, a second event
// reset to its defaults, and the events whose Shutdown the reader would drop.
TEST(MervaskForms, EventJobsEditedAndReset) {
    MervaskRun m;
    m.dir.write("jobs.ini", "[Job_01]\nLog=1\nLogDelay=7\nLocalMessageInterval=99\nMessage=\"custom\"\n"
                            "[Job_22]\nLog=1\nLogDelay=5\n");
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.choose(kEventsMenu, mtext(77)));
    ASSERT_TRUE(m.press("1 - " + mtext(78)));
    ASSERT_TRUE(m.choose("2 - " + mtext(338), mtext(79)));
    ASSERT_TRUE(m.tm.wait_for(" 1 - " + mtext(79) + "     [LEOBSEMC]"));

    // Event 0: Command with its delay, interval and a command line with quotes.
    ASSERT_TRUE(m.choose(" 1 - " + mtext(79), "9 - " + mtext(101)));
    ASSERT_TRUE(m.choose("2 - " + mtext(107), "4 - " + mtext(105)));
    ASSERT_TRUE(m.press("1 - " + mtext(107)));
    ASSERT_TRUE(m.edit("2 - " + mtext(103), "12"));
    ASSERT_TRUE(m.edit("2 - " + mtext(103), "10000"));  // refused
    ASSERT_TRUE(m.edit("3 - " + mtext(104), "30"));
    ASSERT_TRUE(m.edit("4 - " + mtext(105), "/usr/local/bin/alarm \"on battery\" now"));
    ASSERT_TRUE(m.back("9 - " + mtext(101)));
    ASSERT_TRUE(m.edit("9 - " + mtext(101), "$NAME lost"));
    // Event 0 may shut down: its Shutdown row is offered.
    ASSERT_TRUE(m.down_lands_on("4 - " + mtext(109), "5 - " + mtext(110)));
    ASSERT_TRUE(m.back(mtext(338)));

    // Event 1 (back to normal): no Shutdown row, no repeat interval; reset to defaults.
    ASSERT_TRUE(m.choose(" 2 - " + mtext(80), "9 - " + mtext(101)));
    ASSERT_TRUE(m.down_lands_on("4 - " + mtext(109), "6 - " + mtext(111)));
    ASSERT_TRUE(m.choose("3 - " + mtext(108), "2 - " + mtext(103)));
    EXPECT_EQ(m.tm.last().find(mtext(104)), std::string::npos);
    ASSERT_TRUE(m.back("9 - " + mtext(101)));
    ASSERT_TRUE(m.choose("10 - " + mtext(116), mtext(284)));
    ASSERT_TRUE(m.choose("1 - " + mtext(316), "9 - " + mtext(101)));
    ASSERT_TRUE(m.tm.wait_for(mtext(80)));
    ASSERT_TRUE(m.back(mtext(338)));
    // Event 2: no Shutdown row either.
    ASSERT_TRUE(m.choose(" 3 - " + mtext(81), "9 - " + mtext(101)));
    ASSERT_TRUE(m.down_lands_on("4 - " + mtext(109), "6 - " + mtext(111)));
    ASSERT_TRUE(m.back(mtext(338)));
    ASSERT_TRUE(m.back(mtext(77)));
    ASSERT_TRUE(m.choose("6 - " + mtext(318), kMainMenu));
    EXPECT_EQ(m.leave("y"), 1);

    auto saved = load_saved(m.dir);
    EXPECT_EQ(saved->System.DisableJobs, 1);
    const JobRecord& j0 = saved->Jobs[0];
    EXPECT_EQ(j0.Execute, 1);
    EXPECT_EQ(j0.ExecuteDelay, 12);
    EXPECT_EQ(j0.ExecuteInterval, 30);
    EXPECT_EQ(TXT(j0.File), "/usr/local/bin/alarm \"on battery\" now");
    EXPECT_EQ(TXT(j0.Message), "$NAME lost");
    const JobRecord& j1 = saved->Jobs[1];
    EXPECT_EQ(j1.Log, 1);
    EXPECT_EQ(j1.LogDelay, 0);
    EXPECT_EQ(j1.LocalMessage, 1);
    EXPECT_EQ(j1.LocalMessageInterval, 0);
    EXPECT_EQ(TXT(j1.Message), mtext(80));
    // A sensor event's job has no form and is written back as loaded.
    EXPECT_EQ(saved->Jobs[22].LogDelay, 5);
}

TEST(MervaskForms, RestoreAllGivesEveryDeviceEventItsDefaults) {
    MervaskRun m;
    m.dir.write("jobs.ini", "[Job_00]\nLocalMessage=0\n[Job_02]\nMessage=\"x\"\n[Job_21]\nCall=1\n[Job_23]\nCall=1\n");
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.choose(kEventsMenu, mtext(77)));
    ASSERT_TRUE(m.choose("4 - " + mtext(117), "1 - " + mtext(316)));
    ASSERT_TRUE(m.choose("1 - " + mtext(316), "1 - " + mtext(78)));
    ASSERT_TRUE(m.choose("3 - " + mtext(339), mtext(100)));
    ASSERT_TRUE(m.tm.wait_for("12 - " + mtext(100)));
    ASSERT_TRUE(m.back(mtext(77)));
    ASSERT_TRUE(m.choose("6 - " + mtext(318), kMainMenu));
    EXPECT_EQ(m.leave("y"), 1);
    auto saved = load_saved(m.dir);
    EXPECT_EQ(saved->Jobs[0].LocalMessage, 1);
    EXPECT_EQ(saved->Jobs[0].LocalMessageInterval, 60);
    EXPECT_EQ(TXT(saved->Jobs[2].Message), mtext(341));
    EXPECT_EQ(saved->Jobs[21].Call, 0);
    EXPECT_EQ(saved->Jobs[23].Call, 1);  // sensor events keep their jobs
}

// The shutdown script is edited in the program directory by an editor started without
// a shell; a missing editor is reported and the program goes on.
TEST(MervaskForms, ShutdownScriptEditorRunsInTheProgramDirectory) {
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        MervaskRun m;
        std::filesystem::create_directory(m.dir.file("bin"));
        m.dir.write("bin/vi", "#!/bin/sh\necho \"$#|$1\" >> " + m.dir.file("vi.log") + "\n", 0755);
        const std::string path = present ? m.dir.file("bin") : m.dir.file("nothing");
        // Started from another directory: the script is still the program directory's.
        ASSERT_TRUE(m.tm.start("PATH=" + path + " " + m.exe, "/"));
        ASSERT_TRUE(m.tm.wait_for(mtext(318)));
        ASSERT_TRUE(m.choose(kEventsMenu, mtext(77)));
        ASSERT_TRUE(m.choose("5 - " + mtext(73), mtext(74)));
        ASSERT_TRUE(m.select("1 - " + mtext(316)));
        m.tm.key("Enter");
        if (present) {
            ASSERT_TRUE(m.tm.wait_for("1 - " + mtext(78)));
            EXPECT_EQ(m.dir.read("vi.log"), "1|" + m.dir.file("ups_shut.scr") + "\n");
        } else {
            ASSERT_TRUE(m.tm.wait_for(mtext(345)));
            m.tm.key("x");
            ASSERT_TRUE(m.tm.wait_for("1 - " + mtext(78)));
        }
        ASSERT_TRUE(m.choose("6 - " + mtext(318), kMainMenu));
        EXPECT_EQ(m.leave(), 0);
        EXPECT_TRUE(stty_is_sane(m.tm.last()));
    }
}

namespace {

// Rows the terminal wrapped onto the next line: the screen's lines less its lines
// with the wrapped ones joined.
long wrapped_rows(Tmux& tm) {
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    return static_cast<long>(lines(tm.screen()) - lines(tm.screen(false, true)));
}

}  // namespace

// A configuration with every name, port and number as long as its field, letters
// beyond ASCII and an escape byte: no screen has a row past column 80, a UTF-8 name is
// shown whole and the escape byte as a blank.
TEST(MervaskForms, LongNamesStayWithinTheScreen) {
    MervaskRun m;
    std::string kovmar = "[System]\nLanguage=0\nEnabledGroups=1\n[Serial_00]\nDevice=\"/dev/ttyS0\"\n";
    const std::string utf8_name = "\xc4\x8c" "erpadlo \xc5\x99\xc3\xadzen\xc3\xad";  // 15 letters
    for (int s = 0; s < MaxUps; ++s) {
        char sec[16];
        std::snprintf(sec, sizeof sec, "[UPS_%02d]\n", s);
        std::string name = s == 0 ? utf8_name : s == 1 ? std::string("Esc\x1b[2Jhidden") : "Long unit name no " + std::to_string(10 + s);
        kovmar += std::string(sec) + "Name=\"" + name + "\"\nType=\"TORVA-2-3000\"\nPort=\"/dev/serial/by-id/usb-FT\"\n";
    }
    for (int r = 0; r < 3; ++r)
        kovmar += "[SMS_0" + std::to_string(r) + "]\nName=\"Recipient with a name of 32 ch\"\nTelNumber=\"+42012345678901234567\"\n";
    // Daily UPS off and restart of the first and the last unit.
    kovmar += "[Schedule_00]\nData=600000000000030200\n[Schedule_01]\nData=60000000000F030200\n";
    m.dir.write_kovmar(kovmar);
    std::string group = "[Common]\nName=\"A group name of thirty-two chars\"\n[UPS]\n";
    for (int u = 0; u < 8; ++u) group += "UPS_0" + std::to_string(u) + "=" + std::to_string(u + 1) + "\n";
    // An event with a full message (120) and command line (258).
    const std::string message = "Event message " + std::string(106, 'm');
    group += "[Event_00]\nType1=3\nPriority1=255\nMessage=\"" + message + "\"\nFile=\"" + std::string(258, 'f') + "\"\n";
    m.dir.write("group_00.ini", group);
    ASSERT_TRUE(m.start());

    auto check = [&](const char* screen) {
        SCOPED_TRACE(screen);
        EXPECT_EQ(wrapped_rows(m.tm), 0) << m.tm.screen();
    };
    ASSERT_TRUE(m.choose(kUpsMenu, mtext(43)));
    ASSERT_TRUE(m.tm.wait_for(" 1 - " + utf8_name)) << m.tm.last();
    EXPECT_TRUE(m.tm.wait_for(" 2 - Esc [2Jhidden")) << m.tm.last();
    check("UPS list");
    ASSERT_TRUE(m.choose(" 1 - " + utf8_name, "1 - " + mtext(68)));
    EXPECT_NE(m.tm.screen().find(utf8_name), std::string::npos);
    check("UPS form");
    ASSERT_TRUE(m.choose("4 - " + mtext(130), "1.2 - " + mtext(187)));
    check("connection form");
    ASSERT_TRUE(m.back("1 - " + mtext(68)));
    ASSERT_TRUE(m.back(mtext(43)));
    ASSERT_TRUE(m.choose("17 - " + mtext(47), "5 - " + mtext(149)));
    ASSERT_TRUE(m.choose("5 - " + mtext(149), " 1 - A group name"));
    check("group list");
    ASSERT_TRUE(m.choose(" 1 - A group name", "7 - " + mtext(150)));
    check("group form");
    ASSERT_TRUE(m.choose("7 - " + mtext(150), " 8 - Long unit name"));
    check("member list");
    ASSERT_TRUE(m.choose(" 1 - " + utf8_name, mtext(330)));
    ASSERT_TRUE(m.tm.wait_for("16 - Long unit name"));
    check("member picker");
    ASSERT_TRUE(m.choose(" 1 - " + utf8_name, " 8 - Long unit name"));
    ASSERT_TRUE(m.back("7 - " + mtext(150)));
    ASSERT_TRUE(m.choose("8 - " + mtext(163), "65 - " + mtext(320)));
    check("event list");
    ASSERT_TRUE(m.choose(" 1 - " + mtext(164) + " - Event message", "10 - " + mtext(101)));
    check("event form");
    ASSERT_TRUE(m.choose("10 - " + mtext(101), mtext(332)));
    check("message entry");
    ASSERT_TRUE(m.enter_value(""));
    ASSERT_TRUE(m.tm.wait_for("10 - " + mtext(101)));
    ASSERT_TRUE(m.back("65 - " + mtext(320)));
    ASSERT_TRUE(m.back("7 - " + mtext(150)));
    ASSERT_TRUE(m.back(" 1 - A group name"));
    ASSERT_TRUE(m.back("5 - " + mtext(149)));
    ASSERT_TRUE(m.back(mtext(43)));
    ASSERT_TRUE(m.choose(" 0 - " + mtext(318), kMainMenu));

    ASSERT_TRUE(m.choose("3 - " + mtext(197), "1 - " + mtext(58)));
    ASSERT_TRUE(m.choose("1 - " + mtext(58), " 3 - " + mtext(49)));
    check("SMS list");
    ASSERT_TRUE(m.choose(" 0 - " + mtext(318), "1 - " + mtext(58)));
    ASSERT_TRUE(m.back(kMainMenu));

    ASSERT_TRUE(m.choose("4 - " + mtext(65), mtext(66)));
    ASSERT_TRUE(m.tm.wait_for(" 2 - Long unit name no 25"));
    check("schedule list");
    ASSERT_TRUE(m.choose("17 - " + mtext(235), mtext(320)));
    ASSERT_TRUE(m.tm.wait_for(mtext(142)));
    check("coming actions");
    // The entries start at the first column with their date.
    {
        std::istringstream view(m.tm.screen());
        int entries = 0;
        for (std::string line; std::getline(view, line);)
            if (line.find(mtext(142)) != std::string::npos) {
                ++entries;
                EXPECT_TRUE(!line.empty() && line[0] >= '0' && line[0] <= '3') << line;
            }
        EXPECT_EQ(entries, 10);
    }
    ASSERT_TRUE(m.choose(mtext(318), mtext(66)));
    ASSERT_TRUE(m.choose(" 1 - ", "2 - " + mtext(68)));
    ASSERT_TRUE(m.choose("2 - " + mtext(68), mtext(330)));
    ASSERT_TRUE(m.tm.wait_for("16 - Long unit name"));
    check("schedule UPS picker");
    ASSERT_TRUE(m.choose(" 1 - " + utf8_name, "2 - " + mtext(68)));
    ASSERT_TRUE(m.back(mtext(66)));
    ASSERT_TRUE(m.choose(" 0 - " + mtext(318), kMainMenu));
    EXPECT_EQ(m.leave(), 0);
}
