// Actions and messages with the real RunAction: the event-log line and its link letter,
// default and group texts, the command line (checked file, quoted values, missing or
// failing programs), the message scripts with ups.msg, the Shutdown action's request,
// the call and SMS hand-overs, and Fax and Voice doing nothing.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine_fixture.h"
#include "trelvane/actions.h"
#include "trelvane/channel_timers.h"
#include "trelvane/engine_calls.h"

using namespace engine_test;

namespace {

class Actions : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        SetActionRunner(nullptr);  // the real actions
        INI.System.EventLog = 2;
        unit(0, "UPS-A");
        UpsRecord& b = unit(1, "UPS-B", kTorva, 0);  // serial
        b.UPSShutdown = 1;
        b.UPSShutdownDelay = 90;
        b.SystemShutdown = 1;  // no battery rule: only the Shutdown action counts down
        INI.Jobs[6].Shutdown = 1;
        INI.Jobs[6].ShutdownDelay = 5;
        setup();
        actual_ctrl_group = NoIndex;
    }
    void TearDown() override {
        actual_ctrl_dev = NoIndex;
        actual_ctrl_group = NoIndex;
        Engine::TearDown();
    }
    void in_unit(int d) {
        actual_ctrl_dev = static_cast<std::uint16_t>(d);
        actual_ctrl_group = NoIndex;
    }
    void in_group(int g) {
        actual_ctrl_dev = NoIndex;
        actual_ctrl_group = static_cast<std::uint16_t>(g);
    }
    void script(const std::string& name, const std::string& body) const {
        const std::string path = dir_ + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ + name);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // An event-log line after its time stamp: name field, code, text.
    static std::string line(const std::string& name, int code, const std::string& text) {
        char c[8];
        std::snprintf(c, sizeof c, " %02d ", code);
        return name + std::string(16 - name.size(), ' ') + c + text + "\n";
    }
    static void message(JobRecord& j, const char* text) { bytes::text_put(j.Message, sizeof j.Message, text); }
    static void file(JobRecord& j, const std::string& text) { bytes::text_put(j.File, sizeof j.File, text); }
};

}  // namespace

TEST_F(Actions, LogLineWithMacrosAndLinkLetter) {
    message(INI.Jobs[2], "$NAME on battery, $SHUTTIME1_s left");
    PublishTimeToShutdown(3725);
    in_unit(0);
    RunAction(2, ActLog);
    // Event 0: the letter by link kind and error count (unit 0 is on link kind 2).
    message(INI.Jobs[0], "lost");
    struct Case {
        std::uint8_t errors;
        const char* want;
    };
    for (const Case& c : {Case{2, "lost [R]"}, Case{4, "lost [N]"}, Case{255, "lost [P]"}}) {
        SM_DEV[0]->error_count = c.errors;
        RunAction(0, ActLog);
    }
    in_unit(1);
    RunAction(0, ActLog);
    const std::string log = event_log();
    EXPECT_NE(log.find(line("UPS-A", 2, "UPS-A on battery, 01:02:05s left")), std::string::npos) << log;
    EXPECT_NE(log.find(line("UPS-A", 0, "lost [R]")), std::string::npos) << log;
    EXPECT_NE(log.find(line("UPS-A", 0, "lost [N]")), std::string::npos) << log;
    EXPECT_NE(log.find(line("UPS-A", 0, "lost [P]")), std::string::npos) << log;
    EXPECT_NE(log.find(line("UPS-B", 0, "lost [S]")), std::string::npos) << log;
}

TEST_F(Actions, DefaultAndGroupTexts) {
    in_unit(0);
    RunAction(3, ActLog);  // no Message: the event's default text (text 18)
    bytes::text_put(INI.Groups[2].Name, sizeof INI.Groups[2].Name, "Rack");
    in_group(2);
    RunAction(40, ActLog);
    message(INI.Groups[2].Events[7].Job, "Group $NAME: $REMCAP%");
    RunAction(7, ActLog);
    const std::string log = event_log();
    EXPECT_NE(log.find(line("UPS-A", 3, "Text 018")), std::string::npos) << log;
    EXPECT_NE(log.find(line("Rack", 40, "Group event 40")), std::string::npos) << log;
    EXPECT_NE(log.find(line("Rack", 7, "Group Rack: ?%")), std::string::npos) << log;

    char buf[MESSAGE_BUF];
    PrepareMessage(buf, sizeof buf, "WAP", 3, 0, 0, NoIndex);
    EXPECT_STREQ(buf, "Text 018");
    PrepareMessage(buf, sizeof buf, "UPS-A", 3, 1, 0, NoIndex);
    EXPECT_STREQ(buf, "UPS-A: Text 018");
    // A full Message field has no terminator.
    std::memset(INI.Jobs[5].Message, 'm', sizeof INI.Jobs[5].Message);
    PrepareMessage(buf, sizeof buf, "u", 5, 0, 0, NoIndex);
    EXPECT_EQ(std::string(buf), std::string(sizeof INI.Jobs[5].Message, 'm'));
}

TEST_F(Actions, LogActionWritesNothingWhenTheEventLogIsOff) {
    const std::string before = event_log();  // set-up's own lines (the serial port)
    INI.System.EventLog = 0;
    EXPECT_EQ(LogMessage(2, "x"), 1);
    in_unit(0);
    RunAction(2, ActLog);
    EXPECT_EQ(event_log(), before);
}

TEST_F(Actions, CommandRunsTheCheckedFileWithQuotedValues) {
    namespace fs = std::filesystem;
    script("notify.sh", "for a in \"$@\"; do printf '<%s>' \"$a\"; done >> \"$(dirname \"$0\")/args.txt\"\necho >> \"$(dirname \"$0\")/args.txt\"\n");
    std::snprintf(DevSetup[0].name, sizeof DevSetup[0].name, "%s", "a'b;touch x");
    file(INI.Jobs[2], dir_ + "notify.sh $NAME is down, \"$NAME\" $SHUTTIME");
    in_unit(0);
    EXPECT_EQ(ExecuteFile(2, DevSetup[0].name), EXEC_RAN);
    EXPECT_EQ(read("args.txt"), "<a'b;touch x><is><down,><a'b;touch x><?>\n");
    EXPECT_FALSE(fs::exists(dir_ + "x"));
    EXPECT_FALSE(fs::exists("x"));

    // Missing and empty programs run nothing.
    file(INI.Jobs[3], dir_ + "missing.sh $NAME");
    EXPECT_EQ(ExecuteFile(3, "u"), EXEC_NOTHING);
    script("empty.sh", "");
    std::ofstream(dir_ + "empty.sh", std::ios::trunc).close();
    file(INI.Jobs[3], dir_ + "empty.sh");
    EXPECT_EQ(ExecuteFile(3, "u"), EXEC_NOTHING);
    file(INI.Jobs[3], "");
    EXPECT_EQ(ExecuteFile(3, "u"), EXEC_NOTHING);
    // A macro in the program part is not expanded: "$NAME.sh" is not a file.
    script("UPS-A.sh", "touch \"$(dirname \"$0\")/ran\"\n");
    file(INI.Jobs[3], "$NAME.sh");
    EXPECT_EQ(ExecuteFile(3, "UPS-A"), EXEC_NOTHING);
    // A program that fails is reported.
    script("fails.sh", "exit 3\n");
    file(INI.Jobs[3], dir_ + "fails.sh");
    EXPECT_EQ(ExecuteFile(3, "u"), EXEC_FAILED);

    // Through RunAction, and in a group context with the group event's own File.
    bytes::text_put(INI.Groups[1].Name, sizeof INI.Groups[1].Name, "Rack 1");
    file(INI.Groups[1].Events[9].Job, dir_ + "notify.sh group $NAME");
    in_group(1);
    RunAction(9, ActCommand);
    EXPECT_NE(read("args.txt").find("<group><Rack 1>\n"), std::string::npos);
}

TEST_F(Actions, MessageScriptsGetTheNamedMessage) {
    for (const char* s : {"ups_loc.scr", "ups_mess.scr", "ups_eml.scr"})
        script(s, std::string("{ printf '") + s + ":'; cat \"$1\"; } >> \"$(dirname \"$0\")/out.txt\"\n");
    message(INI.Jobs[2], "on battery, it's $NAME's turn");
    std::snprintf(DevSetup[0].name, sizeof DevSetup[0].name, "%s", "U'1");
    in_unit(0);
    RunAction(2, ActLocal);
    RunAction(2, ActBroadcast);
    RunAction(2, ActEmail);
    // ups.msg carries the text as it is: no shell quoting in messages.
    EXPECT_EQ(read("out.txt"),
              "ups_loc.scr:U'1: on battery, it's U'1's turn\n"
              "ups_mess.scr:U'1: on battery, it's U'1's turn\n"
              "ups_eml.scr:U'1: on battery, it's U'1's turn\n");
    EXPECT_EQ(read("ups.msg"), "U'1: on battery, it's U'1's turn\n");
}

TEST_F(Actions, ScriptIsNotRunWithAStaleMessage) {
    namespace fs = std::filesystem;
    script("ups_loc.scr", "cat \"$1\" >> \"$(dirname \"$0\")/out.txt\" 2>/dev/null\necho run >> \"$(dirname \"$0\")/runs.txt\"\n");
    in_unit(0);
    message(INI.Jobs[2], "first");
    RunAction(2, ActLocal);
    // ups.msg can no longer be replaced (a directory took its place): the next message
    // must not reach the script as the old text, so the script does not run.
    fs::remove(dir_ + "ups.msg");
    fs::create_directories(dir_ + "ups.msg/keep");
    EXPECT_EQ(LocalMessage("UPS-A: second"), 1);
    EXPECT_EQ(read("out.txt"), "UPS-A: first\n");
    EXPECT_EQ(read("runs.txt"), "run\n");
}

TEST_F(Actions, ShutdownActionAsksWithItsUnitsUpsOff) {
    PomShutdownNow = 0;
    PomTimeToShutdown = 120;
    in_unit(1);  // has a UPS-off delay
    RunAction(6, ActShutdown);
    EXPECT_EQ(PomShutdownNow, 1);
    EXPECT_EQ(PomShutdownFrom, 6);
    EXPECT_EQ(PomTimeToShutdown, 0);
    EXPECT_EQ(PomShutdownFromDevice, 1);
    EXPECT_EQ(UpsOffRequest[1], 1);
    EXPECT_EQ(SM_DEV[1]->ups_off_request, 1);

    StatusTestReset();
    in_unit(0);  // no UPS-off delay: no request
    RunAction(8, ActShutdown);
    EXPECT_EQ(PomShutdownFromDevice, 0);
    EXPECT_EQ(UpsOffRequest[0], 0);

    StatusTestReset();
    in_group(3);
    RunAction(12, ActShutdown);
    EXPECT_EQ(PomShutdownNow, 1);
    EXPECT_EQ(PomShutdownFrom, 12);
    EXPECT_EQ(PomShutdownFromGroup, 3);
    EXPECT_EQ(PomShutdownFromDevice, NoIndex);
}

namespace {
std::uint8_t g_request_at_shutdown = 0;
int g_reason_at_shutdown = -1;
int shutdown_probe(int mode) {
    g_shutdowns.push_back(mode);
    g_request_at_shutdown = UpsOffRequest[1];
    g_reason_at_shutdown = CD.reason;
    return 0;
}
}  // namespace

TEST_F(Actions, ShutdownActionKeepsTheUpsOffThroughThePass) {
    // Overload (event 6) with a Shutdown action of 5 s on a unit with a UPS-off delay:
    // the count runs down in the published time, and the procedure gets the unit's request.
    SetShutdownProcedure(&shutdown_probe);
    status(1, 0x0001);
    pass(T0);
    EXPECT_EQ(PublishedTimeToShutdown(), 5);
    pass(T0 + 3);
    EXPECT_EQ(PublishedTimeToShutdown(), 2);
    EXPECT_TRUE(g_shutdowns.empty());
    EXPECT_EQ(pass(T0 + 5), 1);
    ASSERT_EQ(g_shutdowns.size(), 1u);
    EXPECT_EQ(g_shutdowns[0], 0);
    EXPECT_EQ(g_reason_at_shutdown, 6);
    EXPECT_EQ(g_request_at_shutdown, 1);
}

// Call: the unit's whole record is handed over, then its index; a group has no unit to
// call about. Sms without a GSM modem: nothing is sent and the failure is returned.
// Fax and Voice do nothing.
TEST_F(Actions, CallAndSmsHandOversAndTheChannelsThatDoNothing) {
    const std::string before = event_log();
    Modem_BadUPSIndex = MODEM_NO_ALARM;
    Modem_SMDEV = DeviceRecord{};
    SM_DEV[1]->status_word = 0x0006;
    SM_DEV[1]->runtime_min = 7;
    in_unit(1);
    RunAction(2, ActCall);
    EXPECT_EQ(Modem_BadUPSIndex.load(), 1);
    EXPECT_EQ(std::memcmp(&Modem_SMDEV, SM_DEV[1], sizeof Modem_SMDEV), 0);
    EXPECT_EQ(bytes::text_view(Modem_SMDEV.name, sizeof Modem_SMDEV.name), "UPS-B");
    EXPECT_EQ(ModemPostAlarm(MaxUps), 1);
    EXPECT_EQ(Modem_BadUPSIndex.load(), 1) << "a bad unit posts nothing";

    Modem_BadUPSIndex = MODEM_NO_ALARM;
    in_group(0);
    RunAction(2, ActCall);
    EXPECT_EQ(Modem_BadUPSIndex.load(), MODEM_NO_ALARM);

    in_unit(0);
    EXPECT_NE(SmsMessage("UPS-A: on battery"), 0);
    EXPECT_EQ(GSM_Init.load(), 0);
    for (int k : {ActSms, ActFax, ActVoice}) RunAction(2, k);
    EXPECT_EQ(event_log(), before);
    EXPECT_EQ(PomShutdownNow, 0);
    EXPECT_EQ(FaxMessage("x"), 0);
    EXPECT_EQ(VoiceMessage("x"), 0);
    Modem_BadUPSIndex = MODEM_NO_ALARM;
}
