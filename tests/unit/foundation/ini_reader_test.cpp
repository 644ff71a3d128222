// Configuration reader: the fixture set fills every part of the record; line
// parsing, quoting, line ends, over-long lines, numbers, enable words, the
// reader's defaults and limits, and the password word.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_keys.h"
#include "foundation/ini_reader.h"
#include "foundation/ini_record.h"

namespace {

// Runs the reader on real files and compares the global record INI with expected values. Most
// tests write small files into a temporary directory, call LoadINI on it and read fields back as
// text, while the fixture and sample tests load directories from the source tree. INI and the
// problem sink are shared by all tests, so a test has to load before it looks at a field and take
// its sink out again when done. The last part checks the messages for ignored lines, which arrive
// through that sink.
const std::string kFixtures = std::string(TRV_SOURCE_DIR) + "/tests/unit/foundation/fixtures/ini/";

// A temporary program directory, removed when the test ends.
struct TempDir {
    // Ends with a slash, because file names are appended to it directly.
    std::string path;
    TempDir() {
        // A writable array is needed: mkdtemp replaces the six X's in place with the name it
        // chose.
        char tmpl[] = "/tmp/ini_reader_XXXXXX";
        const char* p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = std::string(p ? p : "/tmp") + "/";
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    void write(const std::string& name, const std::string& content) const {
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the reader sees the complete file. An existing file of that name is replaced.
        std::ofstream(path + name, std::ios::binary) << content;
    }
};

// The width travels with the field because a full field has no terminator; reading up to a NUL
// alone would run on into the next field.
std::string text(const char* field, std::size_t n) { return std::string(bytes::text_view(field, n)); }
// Takes the width from the array type, so the argument must be the array member itself; for a
// pointer, sizeof would give the pointer's size.
#define TXT(f) text(f, sizeof(f))

// Looks at every byte, padding included, so it holds only for a part that was cleared as a whole
// and never written.
bool record_is_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// Loads a kovmar.ini of the given content (plus optional other files) into INI.
int load_kovmar(const std::string& content, const TempDir& dir) {
    // Replaces kovmar.ini alone. Other files a test has put in the directory stay and are read
    // again by each later load.
    dir.write("kovmar.ini", content);
    return LoadINI(dir.path);
}

}  // namespace

TEST(IniReader, FixtureSetFillsEveryPart) {
    ASSERT_EQ(LoadINI(kFixtures + "full/"), 0);
    struct Case {
        const char* what;
        std::string got, want;
    };
    // Turns numbers into text, so that one table can hold both numeric and text fields.
    auto n = [](unsigned v) { return std::to_string(v); };
    // The fields are read while this table is built, so the load has to come first. Two zeros are
    // deliberate results of the reader's rule for the Shutdown enable and not missing keys: the
    // one of odd job 29 and the one of StsJobs[0], whose ShutdownDelay of 30 is still loaded.
    const std::vector<Case> cases = {
        {"System.Name", TXT(INI.System.Name), "Plant North"},
        {"System.Location", TXT(INI.System.Location), "Hall 3"},
        {"System.Contact", TXT(INI.System.Contact), "Ops desk 4411"},
        {"System.Language", n(INI.System.Language), "2"},
        {"System.DataLogRate", n(INI.System.DataLogRate), "60"},
        {"System.DataLogMax", n(INI.System.DataLogMax), "48"},
        {"System.AutoClose", n(INI.System.AutoClose), "3"},
        {"System.DebugMode", n(INI.System.DebugMode), "4"},
        {"System.PasswordProtection", n(INI.System.PasswordProtection), "294"},
        {"System.ShutdownType", n(INI.System.ShutdownType), "2"},
        {"System.DelayOfAlarm", n(INI.System.DelayOfAlarm), "5"},
        {"System.DelayApplication", n(INI.System.DelayApplication), "7"},
        {"System.Nodemon", n(INI.System.Nodemon), "1"},
        {"Serial.Device", TXT(INI.Serial.Device), "/dev/ttyS0"},
        {"Serial.Baudrate", n(INI.Serial.Baudrate), "9600"},
        {"Serial.Parity", n(INI.Serial.Parity), "2"},
        {"Serial.CheckRate", n(INI.Serial.CheckRate), "3"},
        {"Network.Port", n(INI.Network.Port), "4700"},
        {"Network.SNMP", n(INI.Network.SNMP), "1"},
        {"Network.HTTPPath", TXT(INI.Network.HTTPPath), "/var/www/ups"},
        {"Network.RemoteIPAddress", TXT(INI.Network.RemoteIPAddress), "10.1.2.3"},
        {"Network.RemoteDevice", n(INI.Network.RemoteDevice), "2"},
        {"Network.RemoteAutoStart", n(INI.Network.RemoteAutoStart), "1"},
        {"EmailCfg.Port", n(INI.EmailCfg.Port), "587"},
        {"EmailCfg.Timeout", n(INI.EmailCfg.Timeout), "9"},
        {"EmailCfg.Subject", TXT(INI.EmailCfg.Subject), "UPS report"},
        {"EmailCfg.Password", TXT(INI.EmailCfg.Password), "s3cret"},
        {"SmsCfg.Allowed", n(INI.SmsCfg.Allowed), "2"},
        {"SmsCfg.SMSCentre", TXT(INI.SmsCfg.SMSCentre), "+420602000000"},
        {"SmsCfg.Type", n(INI.SmsCfg.Type), "1"},
        {"ModemCfg.Number2", TXT(INI.ModemCfg.Number2), "5551002"},
        {"ModemCfg.Delay", n(INI.ModemCfg.Delay), "5"},
        {"ModemCfg.IncommingAllowed", n(INI.ModemCfg.IncommingAllowed), "1"},
        {"Email[0].Name", TXT(INI.Email[0].Name), "Alice"},
        {"Email[9].EmailAddress", TXT(INI.Email[9].EmailAddress), "bob@example.org"},
        {"Email[1].Name", TXT(INI.Email[1].Name), ""},
        {"Sms[0].TelNumber", TXT(INI.Sms[0].TelNumber), "+420777000111"},
        {"Sms[9].Name", TXT(INI.Sms[9].Name), "Chief"},
        {"Schedules[0].StartTime", n(INI.Schedules[0].StartTime), "86400"},
        {"Schedules[0].UpsIndex", n(INI.Schedules[0].UpsIndex), "2"},
        {"Schedules[0].Action", n(INI.Schedules[0].Action), "3"},
        {"Schedules[0].Timing", n(INI.Schedules[0].Timing), "2"},
        {"Schedules[15].StartTime", n(INI.Schedules[15].StartTime), n(0x65A1B2C3u)},
        {"Schedules[15].UpsIndex", n(INI.Schedules[15].UpsIndex), "15"},
        {"Schedules[15].Day", n(INI.Schedules[15].Day), "4"},
        {"Mess[9].Name", TXT(INI.Mess[9].Name), "Managers"},
        {"Ups[0].Name", TXT(INI.Ups[0].Name), "Main UPS"},
        {"Ups[0].Type", TXT(INI.Ups[0].Type), "TX-3000"},
        {"Ups[0].Serial", TXT(INI.Ups[0].Serial), "SN0000000001"},
        {"Ups[0].Address", n(INI.Ups[0].Address), "1"},
        {"Ups[0].MessageRate", n(INI.Ups[0].MessageRate), "300"},
        {"Ups[0].SystemShutdownLead", n(INI.Ups[0].SystemShutdownLead), "5"},
        {"Ups[0].UPSShutdownDelay", n(INI.Ups[0].UPSShutdownDelay), "120"},
        {"Ups[0].UPSReboot", n(INI.Ups[0].UPSReboot), "1"},
        {"Ups[0].Password", n(INI.Ups[0].Password), "1234"},
        {"Ups[0].PXNTimeout", n(INI.Ups[0].PXNTimeout), "60"},
        {"Ups[0].SNMPSetComm", TXT(INI.Ups[0].SNMPSetComm), "private"},
        {"Ups[15].Connection", n(INI.Ups[15].Connection), "3"},
        {"Ups[15].IPAddress", TXT(INI.Ups[15].IPAddress), "192.168.0.15"},
        {"MessCfg.Type", n(INI.MessCfg.Type), "1"},
        {"QuorvixModemCfg.DeviceNo", n(INI.QuorvixModemCfg.DeviceNo), "3"},
        {"QuorvixModemCfg.DialString", TXT(INI.QuorvixModemCfg.DialString), "ATDP"},
        {"WapCfg.Port", n(INI.WapCfg.Port), "9300"},
        {"FaxCfg.Company", TXT(INI.FaxCfg.Company), "ACME"},
        {"VoiceCfg.Retry", n(INI.VoiceCfg.Retry), "4"},
        {"VoiceCfg.Number", TXT(INI.VoiceCfg.Number), "5554000"},
        {"Jobs[0].File", TXT(INI.Jobs[0].File), "/usr/local/bin/onbattery.sh"},
        {"Jobs[0].ExecuteInterval", n(INI.Jobs[0].ExecuteInterval), "7"},
        {"Jobs[0].NetMessageInterval", n(INI.Jobs[0].NetMessageInterval), "11"},
        {"Jobs[0].Shutdown", n(INI.Jobs[0].Shutdown), "1"},
        {"Jobs[0].VoiceDelay", n(INI.Jobs[0].VoiceDelay), "17"},
        {"Jobs[0].Message", TXT(INI.Jobs[0].Message), "On battery"},
        {"Jobs[29].Log", n(INI.Jobs[29].Log), "1"},
        {"Jobs[29].Shutdown (odd job)", n(INI.Jobs[29].Shutdown), "0"},
        {"StsJobs[0].Shutdown", n(INI.StsJobs[0].Shutdown), "0"},
        {"StsJobs[0].ShutdownDelay", n(INI.StsJobs[0].ShutdownDelay), "30"},
        {"StsJobs[0].Message", TXT(INI.StsJobs[0].Message), "Source A lost"},
        {"StsJobs[21].File", TXT(INI.StsJobs[21].File), "sts.sh"},
        {"Groups[0].Name", TXT(INI.Groups[0].Name), "Room A"},
        {"Groups[0].UPS_00", n(INI.Groups[0].UPS_00), "1"},
        {"Groups[0].UPS_07", n(INI.Groups[0].UPS_07), "16"},
        {"Groups[0].UPSShutdownDelay", n(INI.Groups[0].UPSShutdownDelay), "90"},
        {"Groups[0].RedundancyLevel", n(INI.Groups[0].RedundancyLevel), "1"},
        {"Groups[0].Events[0].Type6", n(INI.Groups[0].Events[0].Type6), "24"},
        {"Groups[0].Events[0].Priority2", n(INI.Groups[0].Events[0].Priority2), "101"},
        {"Groups[0].Events[0].Priority6", n(INI.Groups[0].Events[0].Priority6), "2"},
        {"Groups[0].Events[0].Job.Shutdown", n(INI.Groups[0].Events[0].Job.Shutdown), "1"},
        {"Groups[0].Events[0].Job.ShutdownDelay", n(INI.Groups[0].Events[0].Job.ShutdownDelay), "60"},
        {"Groups[0].Events[0].Job.Message", TXT(INI.Groups[0].Events[0].Job.Message), "Group on battery"},
        {"Groups[0].Events[63].Type1", n(INI.Groups[0].Events[63].Type1), "23"},
        {"Groups[0].Events[63].Job.CallDelay", n(INI.Groups[0].Events[63].Job.CallDelay), "20"},
        {"Groups[3].Name", TXT(INI.Groups[3].Name), "Room D"},
        {"Groups[3].Events[40].Priority1", n(INI.Groups[3].Events[40].Priority1), "254"},
        {"Groups[3].Events[40].Job.File", TXT(INI.Groups[3].Events[40].Job.File), "grp3.sh"},
        {"Sensors[0].Name", TXT(INI.Sensors[0].Name), "Rack temp"},
        {"Sensors[0].IndexSensor", n(INI.Sensors[0].IndexSensor), "2"},
        {"Sensors[0].HumThrDown", n(INI.Sensors[0].HumThrDown), "20"},
        {"Sensors[0].TempThrUp", n(INI.Sensors[0].TempThrUp), "450"},
        {"Sensors[0].DgOutputSensor", n(INI.Sensors[0].DgOutputSensor), "3"},
        {"Sensors[31].IndexUPS", n(INI.Sensors[31].IndexUPS), "15"},
    };
    // EXPECT instead of ASSERT lists all wrong fields in one run.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    // Groups without a file stay unused and zero; sections beyond the record's
    // capacity (Serial_01, Schedule_16, UPS_16) land nowhere.
    for (int g : {1, 2, 4, 9}) EXPECT_TRUE(record_is_zero(&INI.Groups[g], sizeof(GroupRecord))) << g;
    // The fixture has a [Serial_01] section too; its keys must not end up in the single Serial
    // part.
    EXPECT_EQ(INI.Serial.Baudrate, 9600);
    // Stops before 15, because the fixture fills that UPS as well as UPS 0.
    for (int u = 1; u < 15; ++u) EXPECT_EQ(TXT(INI.Ups[u].Name), "") << u;
    // The working copy equals the loaded record.
    EXPECT_EQ(std::memcmp(&INI, &INI1, sizeof INI), 0);
}

TEST(IniReader, LoadsFromTheProgramDirectory) {
    TempDir dir;
    dir.write("kovmar.ini", "[System]\nName=\"from ProgramDir\"\n");
    // ProgramDir is a fixed array, so the path goes in through a bounded copy. The call without an
    // argument below reads its directory from there.
    bytes::text_put(ProgramDir, sizeof ProgramDir, dir.path);
    EXPECT_EQ(LoadINI(), 0);
    EXPECT_EQ(TXT(INI.System.Name), "from ProgramDir");
    // The directory does not exist, so its kovmar.ini cannot be opened and the load returns 1.
    // ProgramDir keeps this value after the test, which does not disturb the others, as they pass
    // their directory to LoadINI.
    bytes::text_put(ProgramDir, sizeof ProgramDir, dir.path + "missing/");
    EXPECT_EQ(LoadINI(), 1);
}

TEST(IniReader, LoadingTwiceGivesTheSameRecord) {
    ASSERT_EQ(LoadINI(kFixtures + "full/"), 0);
    // Static storage keeps the whole record off the stack.
    static IniRecord first;
    first = INI;
    std::memset(&INI, 0x5A, sizeof INI);  // stale contents must not survive
    ASSERT_EQ(LoadINI(kFixtures + "full/"), 0);
    EXPECT_EQ(std::memcmp(&first, &INI, sizeof INI), 0);
}

TEST(IniReader, MissingFiles) {
    TempDir dir;
    // No kovmar.ini: 1, and nothing else is loaded although jobs.ini is there.
    dir.write("jobs.ini", "[Job_00]\nLog=1\n");
    // Fills the record with a value that neither a cleared nor a loaded field would have, so that
    // the check of Log below can tell the outcomes apart.
    std::memset(&INI, 0x5A, sizeof INI);
    EXPECT_EQ(LoadINI(dir.path), 1);
    // Three outcomes are possible: 90 (0x5A) if the failed load left the record as it was, 1 if
    // jobs.ini was read anyway, and 0 if the record was cleared and the load then stopped. Only
    // the last is right.
    EXPECT_EQ(INI.Jobs[0].Log, 0);

    // Only kovmar.ini with one key: every other field zero, optional files missing
    // are no failure, [WapConfig] without Port stays 0.
    std::remove((dir.path + "jobs.ini").c_str());
    EXPECT_EQ(load_kovmar("[System]\nLanguage=3\n[WapConfig]\nAllowed=1\n", dir), 0);
    static IniRecord want;
    // Clears padding bytes as well, which the memcmp below compares together with the fields.
    std::memset(&want, 0, sizeof want);
    want.System.Language = 3;
    // The port is left at 0 in the expected record: the default of 9200 takes effect when a Port
    // line is read, as the WapConfig rows of LineRules show, and this file has none.
    want.WapCfg.Allowed = 1;
    EXPECT_EQ(std::memcmp(&want, &INI, sizeof INI), 0);

    // A file that cannot be opened for reading is reported by EncodeINIFile.
    static IniRecord rec;
    // Calls the reader of a single file directly, where a missing file gives 1. For the optional
    // files LoadINI does not pass this on as a failure.
    EXPECT_EQ(EncodeINIFile(IniKindJobs, (dir.path + "nosuch.ini").c_str(), rec), 1);
    EXPECT_EQ(EncodeINIFile(IniKindKovmar, (dir.path + "kovmar.ini").c_str(), rec), 0);
    // A kovmar.ini that opens but cannot be read (a directory) fails like a missing one.
    std::remove((dir.path + "kovmar.ini").c_str());
    // The name was freed just before, since a directory cannot be created over an existing file.
    std::filesystem::create_directory(dir.path + "kovmar.ini");
    EXPECT_EQ(LoadINI(dir.path), 1);
}

// Anything but a regular file is refused at once, without blocking or reading for ever:
// a FIFO with no writer, a device that never ends.
TEST(IniReader, OnlyRegularFilesAreRead) {
    TempDir dir;
    // Opening a FIFO for reading normally waits for a writer, and there is none here; a reader
    // that did so would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir.path + "kovmar.ini").c_str(), 0600), 0);
    EXPECT_EQ(LoadINI(dir.path), 1) << "a FIFO is no configuration";
    std::remove((dir.path + "kovmar.ini").c_str());
    // The link leads to a device that delivers zero bytes without end, so the check has to look at
    // what the link points to and not at the link. The FIFO was removed first because symlink
    // fails on an existing name.
    ASSERT_EQ(::symlink("/dev/zero", (dir.path + "kovmar.ini").c_str()), 0);
    EXPECT_EQ(LoadINI(dir.path), 1) << "nor is a device";
    static IniRecord rec;
    EXPECT_EQ(EncodeINIFile(IniKindKovmar, "/dev/zero", rec), 1);
    // An optional file in the same state is left out like a missing one.
    std::remove((dir.path + "kovmar.ini").c_str());
    // The link had to go before this write: opening it for output would follow it and send the
    // text to the device, leaving no configuration behind.
    dir.write("kovmar.ini", "[System]\nLanguage=3\n");
    ASSERT_EQ(::symlink("/dev/zero", (dir.path + "group_00.ini").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir.path + "jobs.ini").c_str(), 0600), 0);
    // Success, although the job file is a FIFO and the first group file a device: neither may
    // block the load nor spoil what kovmar.ini supplied.
    EXPECT_EQ(LoadINI(dir.path), 0);
    EXPECT_EQ(INI.System.Language, 3);
}

// Line rules, each a kovmar.ini and a check on the loaded record.
TEST(IniReader, LineRules) {
    struct Case {
        const char* what;
        std::string file;
        std::function<std::string()> got;
        std::string want;
    };
    auto name = [] { return TXT(INI.System.Name); };
    auto port = [] { return std::to_string(INI.Network.Port); };
    const std::vector<Case> cases = {
        {"key before any section", "Port=5000\n[Network]\nServer=1\n", port, "0"},
        {"exact header", "[System]\nName=x\n", name, "x"},
        {"lower-case header", "[system]\nName=x\n", name, ""},
        {"blank inside the brackets", "[ System]\nName=x\n[System ]\nName=y\n", name, ""},
        {"text after the bracket", "[System] ; main\nName=x\n", name, "x"},
        {"unknown header ends the section", "[System]\nName=a\n[Bogus]\nName=b\n", name, "a"},
        {"header without bracket is skipped", "[System]\n[Network\nName=a\n", name, "a"},
        {"known header after unknown", "[Bogus]\nName=a\n[System]\nName=b\n", name, "b"},
        {"blank before the '='", "[System]\nName =x\n", name, ""},
        {"blank before the key", "[System]\n Name=x\n", name, ""},
        {"comment line", "[System]\n;Name=x\n", name, ""},
        {"BEL line", "[System]\n\aName=x\n", name, ""},
        {"empty key", "[System]\n=x\n", name, ""},
        {"no '='", "[System]\nName\n", name, ""},
        {"unknown key", "[System]\nNames=x\n", name, ""},
        {"key of another section", "[System]\nPort=5000\n", port, "0"},
        {"last value wins", "[System]\nName=\"first long\"\nName=\"2nd\"\n", name, "2nd"},
        {"section repeated", "[System]\nName=a\n[Network]\nPort=1\n[System]\nName=b\n", name, "b"},
        {"quoted with a further quote", "[System]\nName=\"ab\"cd\"\n", name, "ab"},
        {"quoted without closing quote", "[System]\nName=\"ab cd\n", name, "ab cd"},
        {"unquoted keeps blanks", "[System]\nName= a b \n", name, " a b "},
        {"last line without newline", "[System]\nName=tail", name, "tail"},
        {"CR LF unquoted drops the CR", "[System]\r\nName=x\r\n", name, "x"},
        {"CR LF last line without newline", "[System]\r\nName=x\r", name, "x"},
        {"CR LF unquoted keeps blanks before the CR", "[System]\r\nName= a \r\n", name, " a "},
        {"CR inside an unquoted value stays", "[System]\nName=a\rb\n", name, "a\rb"},
        {"CR LF device path", "[Serial_00]\r\nDevice=/dev/ttyS0\r\n",
         [] { return TXT(INI.Serial.Device); }, "/dev/ttyS0"},
        {"byte-order mark before the first header", "\xEF\xBB\xBF[System]\nName=x\n", name, "x"},
        {"byte-order mark and CR LF", "\xEF\xBB\xBF[System]\r\nName=x\r\n", name, "x"},
        {"byte-order mark on a later line is no mark", "[Network]\n\xEF\xBB\xBF[System]\nName=x\n", name, ""},
        {"CR LF quoted", "[System]\r\nName=\"x\"\r\n", name, "x"},
        {"CR LF number", "[Network]\r\nPort=4700\r\n", port, "4700"},
        {"NUL ends the line", std::string("[System]\nName=ab\0cd\n", 21), name, "ab"},
        {"Serial_01 is ignored", "[Serial_01]\nDevice=/dev/x\n",
         [] { return TXT(INI.Serial.Device); }, ""},
        {"UPS_16 is ignored", "[UPS_16]\nName=x\n[UPS_15]\nType=t\n",
         [] { return TXT(INI.Ups[15].Name) + "|" + TXT(INI.Ups[15].Type); }, "|t"},
        {"Schedule_16 is ignored", "[Schedule_16]\nData=000151800002030200\n",
         [] { return TXT(INI.Schedules[15].Data); }, ""},
        {"WapConfig Port 0 loads as 9200", "[WapConfig]\nPort=0\n",
         [] { return std::to_string(INI.WapCfg.Port); }, "9200"},
        {"WapConfig Port without digits", "[WapConfig]\nPort=\n",
         [] { return std::to_string(INI.WapCfg.Port); }, "9200"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ASSERT_EQ(load_kovmar(c.file, dir), 0) << c.what;
        EXPECT_EQ(c.got(), c.want) << c.what;
    }
}

// Text fields keep at most their width; a full field has no terminator and reads
// back as exactly its width; a later shorter value replaces an earlier one whole.
TEST(IniReader, TextWidths) {
    struct Case {
        const char* what;
        // The complete content of kovmar.ini, with its section header, and not just a value.
        std::string value;
        std::function<std::string()> got;
        std::string want;
    };
    // Twenty characters, exactly the width of a UPS name.
    const std::string s20 = "ABCDEFGHIJKLMNOPQRST";
    // The expected text is the first part of the value: 20 of 25 characters for a name, 16 of 18
    // digits for a serial and 20 of 22 digits for schedule data. In the row with Type, that field
    // is set first, so a terminator written behind the full name, or text running over, would
    // damage it.
    const std::vector<Case> cases = {
        {"UPS Name of 20", "[UPS_03]\nName=\"" + s20 + "\"\n", [] { return TXT(INI.Ups[3].Name); }, s20},
        {"UPS Name of 25", "[UPS_03]\nName=\"" + s20 + "UVWXY\"\n",
         [] { return TXT(INI.Ups[3].Name); }, s20},
        {"Serial of 18", "[UPS_03]\nSerial=123456789012345678\n",
         [] { return TXT(INI.Ups[3].Serial); }, "1234567890123456"},
        {"full Name does not run into Type", "[UPS_03]\nType=T\nName=\"" + s20 + "\"\n",
         [] { return TXT(INI.Ups[3].Name) + "|" + TXT(INI.Ups[3].Type); }, s20 + "|T"},
        {"shorter value replaces a full one", "[UPS_03]\nName=\"" + s20 + "\"\nName=ab\n",
         [] {
             bool rest_zero = true;
             // Reading the field as text stops at the first NUL and would not show leftovers of
             // the longer name, so the bytes after "ab" are checked one by one.
             for (std::size_t i = 2; i < sizeof INI.Ups[3].Name; ++i) rest_zero &= INI.Ups[3].Name[i] == 0;
             return TXT(INI.Ups[3].Name) + (rest_zero ? "" : "+garbage");
         },
         "ab"},
        {"Data of 20 (field width)", "[Schedule_00]\nData=000151800002030200FFEE\n",
         [] { return TXT(INI.Schedules[0].Data); }, "000151800002030200FF"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ASSERT_EQ(load_kovmar(c.value, dir), 0) << c.what;
        EXPECT_EQ(c.got(), c.want) << c.what;
    }
}

// A line longer than the reader's buffer is one line: its tail is dropped and never
// read as a key or a header of its own.
TEST(IniReader, OverLongLines) {
    TempDir dir;
    // Pads the head with x up to a total length of len, the head included, so a row can place its
    // line end exactly at the buffer's limit.
    auto chars = [](const std::string& head, std::size_t len) {  // no newline
        std::string s = head;
        s.resize(len, 'x');
        return s;
    };
    const std::string full = chars("File=", IniLineMax);  // fills the buffer exactly
    struct Case {
        const char* what;
        std::string body;
        std::function<std::string()> got;
        std::string want;
    };
    auto log0 = [] { return std::to_string(INI.Jobs[0].Log); };
    // Whatever follows the full text before the newline is still the same line. In the first row
    // "Log=1" is such a tail and must not set Log; in the second "[Job_05]" is one, so the next
    // line still belongs to Job_00 and the result is "10". In the 5000-character row the first
    // "Log=1" is dropped with the tail, the second is a line of its own and sets Log, and Message
    // keeps its 120 characters.
    const std::vector<Case> cases = {
        {"tail looks like a key", "[Job_00]\n" + full + "Log=1\n", log0, "0"},
        {"tail looks like a header", "[Job_00]\n" + full + "[Job_05]\nLog=1\n",
         [] { return std::to_string(INI.Jobs[0].Log) + std::to_string(INI.Jobs[5].Log); }, "10"},
        {"line of the buffer with its newline", "[Job_00]\n" + chars("File=", IniLineMax - 1) + "\nLog=1\n",
         log0, "1"},
        {"newline just past the buffer", "[Job_00]\n" + full + "\nLog=1\n", log0, "1"},
        {"very long line", "[Job_00]\n" + chars("Message=", 5000) + "Log=1\nLog=1\n",
         [] { return std::to_string(INI.Jobs[0].Log) + ":" + std::to_string(TXT(INI.Jobs[0].Message).size()); },
         "1:120"},
        {"long File keeps its first 260", "[Job_00]\n" + chars("File=", 1000) + "\n",
         [] { return TXT(INI.Jobs[0].File); }, std::string(260, 'x')},
        {"very long last line without newline", "[Job_00]\nLog=1\n" + chars("File=", 1000),
         log0, "1"},
    };
    for (const Case& c : cases) {
        dir.write("jobs.ini", c.body);
        // An almost empty kovmar.ini is still needed, since the load returns 1 without it and
        // never gets to jobs.ini.
        ASSERT_EQ(load_kovmar("[System]\n", dir), 0) << c.what;
        EXPECT_EQ(c.got(), c.want) << c.what;
    }
}

// Numbers: leading decimal number with blanks and sign, cut to the field's width;
// enable words keep the low 8 bits; huge digit strings are no trouble.
TEST(IniReader, NumbersAndEnableWords) {
    struct Case {
        std::string value;
        // One written value is expected in three forms: in an 8-bit field, in a 16-bit field and
        // in an enable word.
        unsigned u8, u16, enable;
    };
    // Large numbers wrap and are not clamped: 2^64 + 1 must give 1, where a conversion that stops
    // at its maximum would leave all bits set. 70000 becomes 70000 - 65536 = 4464 in 16 bits and
    // 0x70 in the low byte. 10^32 is a multiple of 2^16, so one less than it leaves 0xFFFF; the
    // same holds for the 5000 nines. A sign has to stand directly before its digits, so "- 5"
    // reads as 0.
    const std::vector<Case> cases = {
        {"0", 0, 0, 0},
        {"7", 7, 7, 7},
        {"255", 255, 255, 255},
        {"256", 0, 256, 0},
        {"257", 1, 257, 1},
        {"65535", 255, 65535, 255},
        {"65537", 1, 1, 1},
        {"70000", 0x70, 4464, 0x70},
        {"-1", 255, 65535, 255},
        {"-2", 254, 65534, 254},
        {"+12", 12, 12, 12},
        {"  42", 42, 42, 42},
        {"\t42", 42, 42, 42},
        {"12abc", 12, 12, 12},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"- 5", 0, 0, 0},
        {"4294967297", 1, 1, 1},                     // 2^32 + 1
        {"18446744073709551617", 1, 1, 1},           // 2^64 + 1
        {"99999999999999999999999999999999", 0xFF, 0xFFFF, 0xFF},  // 10^32 - 1 = -1 mod 2^16
        {std::string(5000, '9'), 0xFF, 0xFFFF, 0xFF},              // 10^5000 - 1
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Each value goes through three files in the same load, because enable words occur in the
        // job and group files while the plain 8-bit field is in kovmar.ini.
        dir.write("jobs.ini", "[Job_00]\nLog=" + c.value + "\nLogDelay=" + c.value + "\n");
        dir.write("group_00.ini", "[Event_00]\nType1=" + c.value + "\nPriority6=" + c.value + "\n");
        ASSERT_EQ(load_kovmar("[System]\nLanguage=" + c.value + "\nDataLogRate=" + c.value + "\n", dir), 0);
        EXPECT_EQ(INI.System.Language, c.u8) << c.value;
        EXPECT_EQ(INI.System.DataLogRate, c.u16) << c.value;
        EXPECT_EQ(INI.Jobs[0].Log, c.enable) << c.value;
        // LogDelay stands next to Log in the same section but is a plain 16-bit number: 256 is
        // kept here, while the enable word Log becomes 0.
        EXPECT_EQ(INI.Jobs[0].LogDelay, c.u16) << c.value;
        EXPECT_EQ(INI.Groups[0].Events[0].Type1, c.enable) << c.value;
        EXPECT_EQ(INI.Groups[0].Events[0].Priority6, c.enable) << c.value;
    }
}

// The Shutdown enable of jobs.ini is kept only for even events other than 2 and 4;
// jobsSTS.ini keeps none; other keys of those jobs are untouched.
TEST(IniReader, ShutdownEnableRule) {
    TempDir dir;
    std::string jobs;
    for (int nn = 0; nn < MaxJobs; ++nn) {
        char sec[64];
        // Each job gets a delay of its own, 100 to 129 for jobs 0 to 29, so a value stored in the
        // wrong job would show. The longest text has 38 characters and fits the buffer.
        std::snprintf(sec, sizeof sec, "[Job_%02d]\nShutdown=1\nShutdownDelay=%d\n", nn, 100 + nn);
        jobs += sec;
    }
    dir.write("jobs.ini", jobs);
    // The same text goes into both files, so any difference between the two job tables comes from
    // the reader's rule and not from the input.
    dir.write("jobsSTS.ini", jobs);
    ASSERT_EQ(load_kovmar("[System]\n", dir), 0);
    for (int nn = 0; nn < MaxJobs; ++nn) {
        // Keeps jobs 0, 6, 8 and the further even ones; 2, 4 and the odd jobs lose the enable
        // although the file sets it to 1.
        const bool kept = nn % 2 == 0 && nn != 2 && nn != 4;
        EXPECT_EQ(INI.Jobs[nn].Shutdown, kept ? 1 : 0) << nn;
        // The delay must survive even where the enable is cleared, since the rule concerns one key
        // and not the section.
        EXPECT_EQ(INI.Jobs[nn].ShutdownDelay, 100 + nn) << nn;
        EXPECT_EQ(INI.StsJobs[nn].Shutdown, 0) << nn;
        EXPECT_EQ(INI.StsJobs[nn].ShutdownDelay, 100 + nn) << nn;
    }
    // A group event's Shutdown is not subject to the rule.
    dir.write("group_00.ini", "[Event_03]\nShutdown=1\n");
    ASSERT_EQ(load_kovmar("[System]\n", dir), 0);
    // Event 3 is odd, so a rule applied to group events by mistake would turn this into 0.
    EXPECT_EQ(INI.Groups[0].Events[3].Job.Shutdown, 1);
}

TEST(IniReader, SectionsOfJobAndGroupFiles) {
    TempDir dir;
    // None of these headers is a job section: the numbers stop at 29, and events belong to group
    // files. Each "Log=1" below them must therefore be lost.
    dir.write("jobs.ini", "[Job_99]\nLog=1\n[Job_30]\nLog=1\n[Event_00]\nLog=1\n");
    // Of all these lines only UPS_03 counts: the first key is empty, UPS_08 lies beyond the eight
    // members UPS_00 to UPS_07, and both later headers are unknown in a group file.
    dir.write("group_09.ini", "[UPS]\n=5\nUPS_08=3\nUPS_03=4\n[Event_64]\nType1=1\n[Job_00]\nLog=1\n");
    // Group files go up to 09, so this one is not read.
    dir.write("group_10.ini", "[Common]\nName=ten\n");
    dir.write("sensor.ini", "[Sensor_32]\nName=x\n[Sensor_05]\nName=five\n");
    ASSERT_EQ(load_kovmar("[System]\n", dir), 0);
    for (int nn = 0; nn < MaxJobs; ++nn) EXPECT_EQ(INI.Jobs[nn].Log, 0) << nn;
    static GroupRecord want;
    // A cleared record with the one expected field set lets the memcmp below prove that no other
    // byte of the group was touched.
    std::memset(&want, 0, sizeof want);
    want.UPS_03 = 4;
    EXPECT_EQ(std::memcmp(&want, &INI.Groups[9], sizeof want), 0);
    for (int g = 0; g < 9; ++g) EXPECT_TRUE(record_is_zero(&INI.Groups[g], sizeof(GroupRecord))) << g;
    EXPECT_EQ(TXT(INI.Sensors[5].Name), "five");
    for (int s = 0; s < MaxSensors; ++s) {
        if (s != 5) {
            EXPECT_TRUE(record_is_zero(&INI.Sensors[s], sizeof(SensorRecord))) << s;
        }
    }
}

// Every kind of file may start with a byte-order mark and have CR-LF line ends: the
// mark is skipped and no text keeps the carriage return.
TEST(IniReader, ByteOrderMarkAndCrLfInEveryFile) {
    TempDir dir;
    const std::string bom = "\xEF\xBB\xBF";
    dir.write("jobs.ini", bom + "[Job_02]\r\nLog=1\r\nFile=a.scr\r\n");
    dir.write("jobsSTS.ini", bom + "[Job_01]\r\nFile=b.scr\r\n");
    dir.write("group_04.ini", bom + "[Common]\r\nName=grp\r\n[UPS]\r\nUPS_00=2\r\n");
    dir.write("sensor.ini", bom + "[Sensor_00]\r\nName=s0\r\nIndexSensor=3\r\n");
    ASSERT_EQ(load_kovmar(bom + "[System]\r\nNodemon=1\r\nEventLog=1\r\nName=sys\r\n", dir), 0);
    EXPECT_EQ(INI.System.Nodemon, 1);
    EXPECT_EQ(INI.System.EventLog, 1);
    EXPECT_EQ(TXT(INI.System.Name), "sys");
    EXPECT_EQ(INI.Jobs[2].Log, 1);
    EXPECT_EQ(TXT(INI.Jobs[2].File), "a.scr");
    EXPECT_EQ(TXT(INI.StsJobs[1].File), "b.scr");
    EXPECT_EQ(TXT(INI.Groups[4].Name), "grp");
    EXPECT_EQ(INI.Groups[4].UPS_00, 2);
    EXPECT_EQ(TXT(INI.Sensors[0].Name), "s0");
    EXPECT_EQ(INI.Sensors[0].IndexSensor, 3);
}

TEST(IniReader, PasswordWord) {
    // The expected word is the 16-bit form of a sum that may be negative.
    struct Case {
        std::string text;
        unsigned want;
    };
    // The bytes are added as signed characters and the sum is cut to 16 bits. "abc" gives 97 + 98
    // + 99 = 294; the byte 0x80 counts as -128 and gives 65408; 600 times 'z' is 73200, which
    // wraps to 7664. The literal "\x80" "a" is split because the a would otherwise be read as
    // another hex digit.
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 294},
        {"\x7f", 127},
        {"\x80", 65536 - 128},
        {"\xff", 65535},
        {"\x80" "a", 65536 - 128 + 97},
        {std::string(600, 'z'), (600u * 122u) % 65536u},    // wraps past 16 bits
        {std::string(600, '\xff'), 65536u - 600u},          // negative sum
    };
    // Reports the length only, as the texts may be long or hold unprintable bytes.
    for (const Case& c : cases) EXPECT_EQ(CalculatePassword(c.text), c.want) << c.text.size();
}

namespace {

// Global because the sink receives no context argument through which it could reach a list of its
// own.
std::vector<std::string> g_problems;
// Keeps just the file name of the path, since the temporary directory is named differently in each
// run, and builds one line of the form "kovmar.ini:1: message" that the tests can compare whole.
void collect(const char* path, int line, const char* message) {
    const char* base = std::strrchr(path, '/');
    g_problems.push_back(std::string(base ? base + 1 : path) + ":" + std::to_string(line) + ": " + message);
}

// Loads with the problem sink installed; the problems reported, in order.
std::vector<std::string> problems_of(const TempDir& dir) {
    // Drops what an earlier load collected, so the result belongs to this load alone.
    g_problems.clear();
    IniSetProblemSink(collect);
    LoadINI(dir.path);
    // Taken out again at once, so that loads in other tests do not add to the list.
    IniSetProblemSink(nullptr);
    return g_problems;
}

}  // namespace

// Only lines that name nothing the reader knows are reported, each with its file and
// line; a complete, valid set of files (comments, blank and CR-LF blank lines
// included) reports nothing, and without a sink nothing is reported at all.
TEST(IniReader, IgnoredLinesAreReported) {
    {
        g_problems.clear();
        IniSetProblemSink(collect);
        ASSERT_EQ(LoadINI(kFixtures + "full/"), 0);
        IniSetProblemSink(nullptr);
        // The fixture holds the sections the record has no place for, on purpose.
        const std::string tail = " is not read (only Serial_00, Schedule_00..15 and UPS_00..15 are): its keys are ignored";
        EXPECT_EQ(g_problems, (std::vector<std::string>{"kovmar.ini:40: section [Serial_01]" + tail,
                                                        "kovmar.ini:108: section [Schedule_16]" + tail,
                                                        "kovmar.ini:151: section [UPS_16]" + tail}));
    }
    struct Case {
        const char* name;
        std::string kovmar;
        std::vector<std::string> expected;
    } cases[] = {
        {"valid lines (a number keeps no carriage return)", "; comment\n\n\r\n   \n[System]\r\nLanguage=0\r\nName=x\n[UPS_00]\nName=\"quoted\"\n", {}},
        {"key before any section", "Port=5000\n[System]\n",
         {"kovmar.ini:1: key \"Port\" before the first section: ignored"}},
        {"unknown section, its keys once", "[Sytem]\nName=x\nName=y\n",
         {"kovmar.ini:1: unknown section [Sytem]: its keys are ignored"}},
        {"section beyond the record", "[UPS_16]\nName=x\n[Schedule_19]\nData=00\n",
         {"kovmar.ini:1: section [UPS_16] is not read (only Serial_00, Schedule_00..15 and UPS_00..15 are): its "
          "keys are ignored",
          "kovmar.ini:3: section [Schedule_19] is not read (only Serial_00, Schedule_00..15 and UPS_00..15 are): "
          "its keys are ignored"}},
        {"header without ']', empty key, tab before a key", "[System\n[System]\n=5\n\tName=x\n",
         {"kovmar.ini:1: section header without ']': line ignored",
          "kovmar.ini:3: line without a key before '=': ignored",
          "kovmar.ini:4: unknown key \"\\tName\" in [System] (no blanks around the key: \"Name\"): ignored"}},
        {"byte-order mark", "\xEF\xBB\xBF[System]\nName=x\n",
         {"kovmar.ini:1: file starts with a byte-order mark (save the file without one): the mark is skipped"}},
        {"byte-order mark on a later line", "[System]\n\xEF\xBB\xBFName=x\n",
         {"kovmar.ini:2: line starts with a byte-order mark (save the file without one): ignored"}},
        {"CR LF text is reported, a number is not", "[System]\r\nName=x\r\nLanguage=0\r\n",
         {"kovmar.ini:2: value of Name in [System] ends in a carriage return (a file with CR-LF line ends): it is "
          "dropped"}},
        {"far-off key gets no guess", "[Network]\nBandwidth=5\n",
         {"kovmar.ini:2: unknown key \"Bandwidth\" in [Network]: ignored"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("kovmar.ini", c.kovmar);
        EXPECT_EQ(problems_of(dir), c.expected);
    }

    // Group and job files report with their own names; a file full of rubbish reports
    // its first lines and then one line saying that more were left out.
    TempDir dir;
    dir.write("kovmar.ini", "[System]\n");
    dir.write("group_03.ini", "[Event_02]\nTyp1=3\n");
    std::string rubbish;
    for (int i = 0; i < 30; ++i) rubbish += "rubbish\n";
    dir.write("jobs.ini", rubbish);
    const auto got = problems_of(dir);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(IniProblemsPerFile + 2));
    EXPECT_EQ(got[0], "jobs.ini:1: line without '=': ignored");
    EXPECT_EQ(got[IniProblemsPerFile], "jobs.ini:21: further ignored lines of this file are not listed");
    EXPECT_EQ(got.back(), "group_03.ini:2: unknown key \"Typ1\" in [Event_02] (did you mean \"Type1\"?): ignored");

    g_problems.clear();
    LoadINI(dir.path);
    EXPECT_TRUE(g_problems.empty());
}

// The configuration samples that the install puts in place read without a single
// ignored line.
TEST(IniReader, SiteSamplesReadCleanly) {
    g_problems.clear();
    IniSetProblemSink(collect);
    ASSERT_EQ(LoadINI(std::string(TRV_SOURCE_DIR) + "/site/"), 0);
    IniSetProblemSink(nullptr);
    EXPECT_EQ(g_problems, std::vector<std::string>{});
    // An absence of messages alone would also fit files with nothing in them, so this and the next
    // two checks prove that values were really loaded.
    EXPECT_NE(INI.Network.Port, 0);
    EXPECT_EQ(INI.System.Nodemon, 1) << "the sample service unit runs the daemon in the foreground";
    // Comes from jobs.ini, which is optional: if it were missing, the load would still succeed and
    // report nothing.
    EXPECT_EQ(INI.Jobs[2].Log, 1);
}
