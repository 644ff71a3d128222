// Configuration file writers, checked through the real reader: every key of every
// file survives a save, a second save is byte-identical, texts come back unchanged,
// slots are renumbered with every reference to a unit, permissions, and a failed
// save leaves the old files whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/ini_keys.h"
#include "foundation/ini_reader.h"
#include "foundation/ini_record.h"
#include "foundation/schedule.h"
#include "mervask/ini_writer.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(TRV_SOURCE_DIR) + "/tests/unit/foundation/fixtures/ini/";

struct TempDir {
    std::string path;
    TempDir() {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/ini_writer_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        const char* p = mkdtemp(buf.data());
        EXPECT_NE(p, nullptr);
        path = std::string(p ? p : "/tmp") + "/";
    }
    ~TempDir() { fs::remove_all(path); }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path + name, std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream f(path + name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(path)) n.push_back(e.path().filename());
        std::sort(n.begin(), n.end());
        return n;
    }
};

std::unique_ptr<IniRecord> zero_record() {
    auto r = std::make_unique<IniRecord>();
    std::memset(r.get(), 0, sizeof *r);
    return r;
}

// Saves rec into dir and loads it back; the loaded record is returned.
std::unique_ptr<IniRecord> save_and_load(IniRecord& rec, const TempDir& dir) {
    EXPECT_EQ(SaveINI(rec, dir.path), 0);
    EXPECT_EQ(LoadINI(dir.path), 0);
    auto back = std::make_unique<IniRecord>(INI);
    return back;
}

// A text of exactly `width` characters that the reader can carry: blanks at both
// ends, quotes, semicolons, '=' and bytes above 127, never a leading quote.
std::string awkward_text(std::size_t width, std::mt19937& rng) {
    static const std::string alphabet = "ab Z09;\"=[]#\xe9\xfc\xa0-_/.,";
    std::string t;
    for (std::size_t i = 0; i < width; ++i) t += alphabet[rng() % alphabet.size()];
    t[0] = ' ';
    t[width - 1] = ' ';
    return t;
}

// Every key of every section the record has a place for gets a value other than
// its default (texts full width), within what the files and the reader keep.
void fill_every_key(IniRecord& rec, unsigned seed) {
    std::mt19937 rng(seed);
    auto fill = [&](int kind, int section, int group) {
        void* part = IniSectionPart(rec, kind, section, group);
        if (!part) return;
        const IniKeyGroup& g = LineNames[kind][IniSectionGroup(kind, section)];
        for (int i = 0; i < g.count; ++i) {
            const IniKey& k = g.keys[i];
            std::string v;
            switch (k.type) {
            case IniText: v = awkward_text(k.width, rng); break;
            case IniU8: v = std::to_string(1 + rng() % 255); break;
            case IniU16: v = std::to_string(1 + rng() % 65535); break;
            case IniEnable: v = std::to_string(1 + rng() % 255); break;
            }
            IniStoreField(part, k, v);
        }
    };
    for (int s = 0; s < IniMaxSections; ++s) {
        fill(IniKindKovmar, s, 0);
        fill(IniKindJobs, s, 0);
        fill(IniKindJobsSts, s, 0);
        fill(IniKindSensor, s, 0);
        for (int g = 0; g < MaxGroups; ++g) fill(IniKindGroup, s, g);
    }
    // What the reader itself decides: schedules are decoded from Data, the Shutdown
    // action of odd and 2/4 jobs and of transfer-switch jobs is zeroed, references
    // name configured units.
    for (int i = 0; i < MaxSchedules; ++i) {
        ScheduleRecord& s = rec.Schedules[i];
        std::memset(&s, 0, sizeof s);
        s.StartTime = 0x60000000u + rng() % 100000000u;
        s.UpsIndex = static_cast<std::uint16_t>(rng() % MaxUps);
        s.Action = static_cast<std::uint8_t>(1 + rng() % 7);
        s.Timing = static_cast<std::uint8_t>(1 + rng() % 4);
        s.Day = static_cast<std::uint8_t>(rng() % 28);
    }
    EncodeSchedules(rec);
    for (int j = 0; j < MaxJobs; ++j) {
        if (j % 2 == 1 || j == 2 || j == 4) rec.Jobs[j].Shutdown = 0;
        rec.StsJobs[j].Shutdown = 0;
    }
    for (SensorRecord& s : rec.Sensors) s.IndexUPS = static_cast<std::uint8_t>(rng() % MaxUps);
    for (GroupRecord& g : rec.Groups)
        for (int m = 0; m < MaxGroupMembers; ++m)
            *GroupMemberPtr(g, m) = static_cast<std::uint16_t>(1 + rng() % MaxUps);
}

const char* kFiles[] = {"kovmar.ini", "jobs.ini", "jobsSTS.ini", "sensor.ini"};

void expect_same_files(const TempDir& a, const TempDir& b) {
    EXPECT_EQ(a.names(), b.names());
    for (const std::string& n : a.names()) EXPECT_EQ(a.read(n), b.read(n)) << n;
}

}  // namespace

TEST(IniWriter, EveryKeyOfEveryFileSurvivesAndASecondSaveIsIdentical) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        auto rec = zero_record();
        fill_every_key(*rec, seed);
        TempDir one, two;
        auto back = save_and_load(*rec, one);
        // The saved record is what the files give back, field by field.
        EXPECT_TRUE(*back == *rec);
        for (int g = 0; g < MaxGroups; ++g) EXPECT_TRUE(back->Groups[g] == rec->Groups[g]) << g;
        EXPECT_TRUE(back->Ups[15] == rec->Ups[15]);
        EXPECT_TRUE(back->EmailCfg == rec->EmailCfg);
        EXPECT_TRUE(back->Sensors[31] == rec->Sensors[31]);
        EXPECT_EQ(SaveINI(*back, two.path), 0);
        expect_same_files(one, two);
        EXPECT_EQ(one.names().size(), 4u + MaxGroups);
    }
}

TEST(IniWriter, HandWrittenFixtureRoundTrips) {
    // Hand-written files with comments, gaps and unknown keys: what they load as
    // is what a save and a reload give, and a save of that is a fixed point.
    ASSERT_EQ(LoadINI(kFixtures + "full/"), 0);
    auto loaded = std::make_unique<IniRecord>(INI);
    auto expect = std::make_unique<IniRecord>(INI);
    CompactForSave(*expect);
    TempDir one, two;
    auto back = save_and_load(*loaded, one);
    EXPECT_TRUE(*back == *expect);
    EXPECT_EQ(SaveINI(*back, two.path), 0);
    expect_same_files(one, two);
}

TEST(IniWriter, EmptyConfigurationWritesDefaultsInFileOrder) {
    auto rec = zero_record();
    TempDir dir;
    ASSERT_EQ(SaveINI(*rec, dir.path), 0);
    const std::string k = dir.read("kovmar.ini");
    EXPECT_EQ(k.rfind("; This is file with configuration parameters for KOVMAR \n"
                      "; Do not change any line !\n\n[System]\nName=\"\"\n",
                      0),
              0u);
    std::vector<std::string> heads;
    std::istringstream in(k);
    std::string line, prev = "x";
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            heads.push_back(line);
            if (heads.size() > 1) {
                EXPECT_EQ(prev, "") << line;  // an empty line before it
            }
        }
        prev = line;
    }
    EXPECT_EQ(prev, "");
    EXPECT_EQ(heads, (std::vector<std::string>{"[System]", "[Serial_00]", "[Network]",
                                                "[EmailConfig]", "[SMSConfig]", "[ModemConfig]",
                                                "[MessConfig]", "[QuorvixModemConfig]",
                                                "[WapConfig]", "[FaxConfig]", "[VoiceConfig]"}));
    for (const char* want : {"\n[Serial_00]\nDevice=\"AUTO\"\n", "\nPort=25\n", "\nTimeout=5\n",
                             "\nSubject=\"Kovmar\"\n", "\nDeviceNo=1\n", "\nPort=9200\n"})
        EXPECT_NE(k.find(want), std::string::npos) << want;
    // The record takes the defaults too, except the subject.
    EXPECT_EQ(bytes::text_view(rec->Serial.Device, sizeof rec->Serial.Device), "AUTO");
    EXPECT_EQ(rec->EmailCfg.Port, 25);
    EXPECT_EQ(rec->WapCfg.Port, 9200);
    EXPECT_EQ(bytes::text_len(rec->EmailCfg.Subject, sizeof rec->EmailCfg.Subject), 0u);

    std::string jobs = dir.read("jobs.ini"), sensors = dir.read("sensor.ini");
    EXPECT_NE(jobs.find("[Job_29]\nLog=0\n"), std::string::npos);
    EXPECT_EQ(jobs.find("[Job_30]"), std::string::npos);
    EXPECT_NE(sensors.find("[Sensor_31]\nName=\"\"\n"), std::string::npos);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"jobs.ini", "jobsSTS.ini", "kovmar.ini",
                                                      "sensor.ini"}));
}

TEST(IniWriter, TextsComeBackUnchanged) {
    struct Case {
        std::string typed;
        std::string back;
    } cases[] = {
        {"/bin/echo \"a b\" > /tmp/x", "/bin/echo \"a b\" > /tmp/x"},
        {"say \"hi\"", "say \"hi\""},
        {"  leading blanks", "  leading blanks"},
        {"trailing blanks  ", "trailing blanks  "},
        {"semi;colon ; x", "semi;colon ; x"},
        {"; starts like a comment", "; starts like a comment"},
        {"\xc3\xa9t\xc3\xa9 \xff", "\xc3\xa9t\xc3\xa9 \xff"},
        {"key=value [x]", "key=value [x]"},
        {"ends in a quote\"", "ends in a quote\""},
        {"", ""},
        // A leading quote cannot be carried by the format; the forms refuse it.
        {"\"quoted\" rest", "quoted\" rest"},
        // A line end in a text must never add keys of its own.
        {"x\nExecute=1\r\nShutdown=1", "x Execute=1  Shutdown=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        auto rec = zero_record();
        bytes::text_put(rec->Jobs[0].File, sizeof rec->Jobs[0].File, c.typed);
        bytes::text_put(rec->Ups[0].Name, sizeof rec->Ups[0].Name, "u");
        bytes::text_put(rec->Ups[0].Type, sizeof rec->Ups[0].Type, c.typed);
        bytes::text_put(rec->Groups[0].Name, sizeof rec->Groups[0].Name, "g");
        rec->Groups[0].Events[0].Type1 = 3;
        bytes::text_put(rec->Groups[0].Events[0].Job.Message,
                        sizeof rec->Groups[0].Events[0].Job.Message, c.typed);
        TempDir dir;
        auto back = save_and_load(*rec, dir);
        EXPECT_EQ(bytes::text_view(back->Jobs[0].File, sizeof back->Jobs[0].File), c.back);
        EXPECT_EQ(bytes::text_view(back->Ups[0].Type, sizeof back->Ups[0].Type),
                  c.back.substr(0, sizeof back->Ups[0].Type));
        EXPECT_EQ(bytes::text_view(back->Groups[0].Events[0].Job.Message,
                                   sizeof back->Groups[0].Events[0].Job.Message),
                  c.back);
        EXPECT_EQ(back->Jobs[0].Execute, 0);
        EXPECT_EQ(back->Jobs[0].Shutdown, 0);
        EXPECT_EQ(back->Groups[0].Events[0].Job.Execute, 0);
    }
}

// A file saved by an editor with CR-LF line ends (and a byte-order mark) is written
// back with the values as they were read: no carriage return turned into a blank.
TEST(IniWriter, ACrLfFileIsWrittenBackAsRead) {
    TempDir dir;
    dir.write("kovmar.ini",
              "\xEF\xBB\xBF[System]\r\nName=site\r\n[Serial_00]\r\nDevice=/dev/ttyS0\r\n"
              "[UPS_00]\r\nName=Main\r\nPort=/dev/ttyUSB0\r\n");
    dir.write("jobs.ini", "[Job_00]\r\nFile=/bin/true\r\n");
    ASSERT_EQ(LoadINI(dir.path), 0);
    auto rec = std::make_unique<IniRecord>(INI);
    ASSERT_EQ(SaveINI(*rec, dir.path), 0);
    const std::string kovmar = dir.read("kovmar.ini");
    for (const char* line : {"\nName=\"site\"\n", "\nDevice=\"/dev/ttyS0\"\n", "\nName=\"Main\"\n",
                             "\nPort=\"/dev/ttyUSB0\"\n"})
        EXPECT_NE(kovmar.find(line), std::string::npos) << line << " missing in\n" << kovmar;
    EXPECT_NE(dir.read("jobs.ini").find("\nFile=\"/bin/true\"\n"), std::string::npos);
    EXPECT_EQ(kovmar.find('\r'), std::string::npos);
}

TEST(IniWriter, UnitsAreRenumberedWithEveryReferenceToThem) {
    auto rec = zero_record();
    bytes::text_put(rec->Ups[3].Name, sizeof rec->Ups[3].Name, "three");
    bytes::text_put(rec->Ups[7].Name, sizeof rec->Ups[7].Name, "seven");
    // Schedules for slot 7, for slot 5 (no unit) and one without an action.
    ScheduleRecord* s = rec->Schedules;
    s[2] = {{}, 1000, 7, 3, 2, 0, 0};
    s[4] = {{}, 2000, 5, 1, 1, 0, 0};
    s[6] = {{}, 3000, 3, 0, 1, 0, 0};
    // Named sensors on slots 7 and 5; an unnamed one keeps what it holds.
    bytes::text_put(rec->Sensors[0].Name, sizeof rec->Sensors[0].Name, "on seven");
    rec->Sensors[0].IndexUPS = 7;
    bytes::text_put(rec->Sensors[1].Name, sizeof rec->Sensors[1].Name, "on five");
    rec->Sensors[1].IndexUPS = 5;
    rec->Sensors[2].IndexUPS = 9;
    // Groups 0, 2 and 5 named; group 2's members are slots 7, 3, 5 (no unit) and a
    // word beyond the table; its only event is in slot 5.
    for (int g : {0, 2, 5}) bytes::text_put(rec->Groups[g].Name, 32, "grp" + std::to_string(g));
    rec->Groups[2].UPS_03 = 8;
    rec->Groups[2].UPS_05 = 4;
    rec->Groups[2].UPS_06 = 6;
    rec->Groups[2].UPS_07 = 40;
    rec->Groups[2].Events[5].Type1 = 7;
    rec->Groups[2].Events[5].Priority1 = 255;

    TempDir dir;
    for (int g = 0; g < MaxGroups; ++g) dir.write("group_0" + std::to_string(g) + ".ini", "[Common]\nName=\"old\"\n");
    auto back = save_and_load(*rec, dir);

    EXPECT_EQ(bytes::text_view(back->Ups[0].Name, 20), "three");
    EXPECT_EQ(bytes::text_view(back->Ups[1].Name, 20), "seven");
    EXPECT_EQ(back->Ups[2].Name[0], 0);
    EXPECT_EQ(back->Schedules[0].UpsIndex, 1);
    EXPECT_EQ(back->Schedules[0].StartTime, 1000u);
    EXPECT_EQ(back->Schedules[1].UpsIndex, 0xFFFF);
    EXPECT_EQ(back->Schedules[2].Action, 0);  // the one without an action is gone
    EXPECT_EQ(back->Sensors[0].IndexUPS, 1);
    EXPECT_EQ(back->Sensors[1].IndexUPS, 255);
    EXPECT_EQ(back->Sensors[2].IndexUPS, 9);

    EXPECT_EQ(dir.names(), (std::vector<std::string>{"group_00.ini", "group_01.ini",
                                                      "group_02.ini", "jobs.ini", "jobsSTS.ini",
                                                      "kovmar.ini", "sensor.ini"}));
    const std::string g1 = dir.read("group_01.ini");
    EXPECT_NE(g1.find("\n[UPS]\nUPS_00=2\nUPS_01=1\n\n[Event_00]\nType1=7\n"), std::string::npos)
        << g1;
    EXPECT_EQ(g1.find("UPS_02"), std::string::npos);
    EXPECT_EQ(g1.find("[Event_01]"), std::string::npos);
    EXPECT_EQ(bytes::text_view(back->Groups[1].Name, 32), "grp2");
    EXPECT_EQ(back->Groups[1].Events[0].Priority1, 255);
    EXPECT_EQ(dir.read("group_00.ini").find("[UPS]\n\n"), dir.read("group_00.ini").find("[UPS]"));
}

TEST(IniWriter, SecretsAndCommandLinesAreOwnerOnly) {
    TempDir dir;
    umask(022);
    for (const char* f : kFiles) {
        dir.write(f, "; old\n");
        chmod((dir.path + f).c_str(), 0644);
    }
    dir.write("group_00.ini", "; old\n");
    chmod((dir.path + "group_00.ini").c_str(), 0664);
    chmod((dir.path + "sensor.ini").c_str(), 0640);
    auto rec = zero_record();
    bytes::text_put(rec->Groups[0].Name, 32, "g");
    ASSERT_EQ(SaveINI(*rec, dir.path), 0);
    auto mode = [&](const char* f) {
        struct stat st{};
        EXPECT_EQ(stat((dir.path + f).c_str(), &st), 0) << f;
        return st.st_mode & 0777;
    };
    // A replaced file keeps its mode, less what others could read of a secret or a
    // command line.
    EXPECT_EQ(mode("kovmar.ini"), 0640u);
    EXPECT_EQ(mode("jobs.ini"), 0640u);
    EXPECT_EQ(mode("jobsSTS.ini"), 0640u);
    EXPECT_EQ(mode("group_00.ini"), 0660u);
    EXPECT_EQ(mode("sensor.ini"), 0640u);  // no secret in it: its mode is kept
    // A mode narrower than the default stays narrow.
    chmod((dir.path + "jobs.ini").c_str(), 0600);
    ASSERT_EQ(SaveINI(*rec, dir.path), 0);
    EXPECT_EQ(mode("jobs.ini"), 0600u);
    // New files: kovmar.ini for its owner only, the others the default, never for others.
    for (const char* f : {"kovmar.ini", "jobs.ini", "jobsSTS.ini", "group_00.ini", "sensor.ini"})
        fs::remove(dir.path + f);
    ASSERT_EQ(SaveINI(*rec, dir.path), 0);
    EXPECT_EQ(mode("kovmar.ini"), 0600u);
    EXPECT_EQ(mode("jobs.ini"), 0640u);
    EXPECT_EQ(mode("jobsSTS.ini"), 0640u);
    EXPECT_EQ(mode("group_00.ini"), 0640u);
    EXPECT_EQ(mode("sensor.ini"), 0644u);

    // A symlinked file stays a link; the file it names is written.
    TempDir other;
    other.write("kovmar.ini", "; elsewhere\n");
    fs::remove(dir.path + "kovmar.ini");
    fs::create_symlink(other.path + "kovmar.ini", dir.path + "kovmar.ini");
    ASSERT_EQ(SaveINI(*rec, dir.path), 0);
    EXPECT_TRUE(fs::is_symlink(dir.path + "kovmar.ini"));
    EXPECT_NE(other.read("kovmar.ini").find("[System]"), std::string::npos);
}

// A save by root over files of a service account keeps each file's owner, group and
// mode, so the daemon under that account still reads them. A save by the account
// itself keeps its files' group only where it belongs to it, and refuses to take over
// a file of another owner, leaving every old file whole.
TEST(IniWriter, OwnersAndModesAreKept) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    struct Want {
        const char* name;
        mode_t mode;
    } files[] = {{"kovmar.ini", 0640}, {"jobs.ini", 0660}, {"jobsSTS.ini", 0600},
                 {"group_00.ini", 0640}, {"group_01.ini", 0640}, {"sensor.ini", 0644}};
    auto rec = zero_record();
    bytes::text_put(rec->Groups[0].Name, 32, "g0");
    bytes::text_put(rec->Groups[1].Name, 32, "g1");
    auto prepare = [&](const TempDir& dir, uid_t uid, gid_t gid) {
        for (const Want& w : files) {
            dir.write(w.name, "; old\n");
            ASSERT_EQ(chown((dir.path + w.name).c_str(), uid, gid), 0);
            ASSERT_EQ(chmod((dir.path + w.name).c_str(), w.mode), 0);
        }
    };
    auto stat_of = [](const TempDir& dir, const char* f) {
        struct stat st{};
        EXPECT_EQ(stat((dir.path + f).c_str(), &st), 0) << f;
        return st;
    };
    {
        TempDir dir;
        prepare(dir, nobody, nogroup);
        auto copy = std::make_unique<IniRecord>(*rec);
        ASSERT_EQ(SaveINI(*copy, dir.path), 0);
        for (const Want& w : files) {
            const struct stat st = stat_of(dir, w.name);
            EXPECT_EQ(st.st_uid, nobody) << w.name;
            EXPECT_EQ(st.st_gid, nogroup) << w.name;
            EXPECT_EQ(st.st_mode & 0777, w.mode) << w.name;
            EXPECT_NE(dir.read(w.name).find("["), std::string::npos) << w.name << " not rewritten";
        }
    }
    // Saved by the account itself (a child that drops to nobody).
    auto save_as_nobody = [&](const TempDir& dir) {
        chown(dir.path.c_str(), nobody, nogroup);
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0) _exit(99);
            auto copy = std::make_unique<IniRecord>(*rec);
            _exit(SaveINI(*copy, dir.path));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    {  // Its own files in root's group: the group cannot be kept, nor its rights.
        TempDir dir;
        prepare(dir, nobody, 0);
        ASSERT_EQ(save_as_nobody(dir), 0);
        for (const Want& w : files) {
            const struct stat st = stat_of(dir, w.name);
            EXPECT_EQ(st.st_uid, nobody) << w.name;
            EXPECT_EQ(st.st_gid, nogroup) << w.name;
            EXPECT_EQ(st.st_mode & 0777, w.mode & 0707) << w.name;
        }
    }
    {  // One file of root's: refused, nothing replaced, no temporary file left.
        TempDir dir;
        prepare(dir, nobody, nogroup);
        ASSERT_EQ(chown((dir.path + "sensor.ini").c_str(), 0, 0), 0);
        EXPECT_EQ(save_as_nobody(dir), EPERM);
        for (const Want& w : files) EXPECT_EQ(dir.read(w.name), "; old\n") << w.name;
        EXPECT_EQ(dir.names().size(), std::size(files));
        EXPECT_EQ(stat_of(dir, "sensor.ini").st_uid, 0u);
    }
}

// A group file without its Name line (or with Name in another section) is kept by
// the next save under the name of its file, with its members and events; a group file
// that holds nothing stays nothing.
TEST(IniWriter, NamelessGroupFilesSurviveASave) {
    TempDir dir;
    dir.write("kovmar.ini", "[System]\n[UPS_00]\nName=a\n[UPS_01]\nName=b\n");
    dir.write("group_02.ini", "[Common]\nAllowedUPSShutdown=1\n[UPS]\nUPS_00=1\n[Event_00]\nType1=3\nPriority1=255\n");
    dir.write("group_05.ini", "[UPS]\nName=\"misplaced\"\nUPS_00=2\nUPS_01=1\n");
    dir.write("group_07.ini", "; nothing\n");
    ASSERT_EQ(LoadINI(dir.path), 0);
    auto rec = std::make_unique<IniRecord>(INI);
    EXPECT_EQ(NameNamelessGroups(*rec), (std::vector<std::string>{"group_02", "group_05"}));
    EXPECT_EQ(NameNamelessGroups(*rec), std::vector<std::string>{});
    ASSERT_EQ(SaveINI(*rec, dir.path), 0);
    ASSERT_EQ(LoadINI(dir.path), 0);
    EXPECT_EQ(bytes::text_view(INI.Groups[0].Name, 32), "group_02");
    EXPECT_EQ(INI.Groups[0].AllowedUPSShutdown, 1);
    EXPECT_EQ(INI.Groups[0].UPS_00, 1);
    EXPECT_EQ(INI.Groups[0].Events[0].Type1, 3);
    EXPECT_EQ(bytes::text_view(INI.Groups[1].Name, 32), "group_05");
    EXPECT_EQ(INI.Groups[1].UPS_00, 2);
    EXPECT_EQ(INI.Groups[1].UPS_01, 1);
    EXPECT_EQ(INI.Groups[2].Name[0], 0);
    EXPECT_FALSE(fs::exists(dir.path + "group_02.ini"));
}

// An old group file that cannot be removed does not make a save that replaced every
// file a failure: the save succeeds and names the file left behind.
TEST(IniWriter, AStaleGroupFileLeftIsReportedNotFailed) {
    TempDir dir;
    dir.write("kovmar.ini", "; old\n");
    fs::create_directory(dir.path + "group_04.ini");
    auto rec = zero_record();
    bytes::text_put(rec->Groups[3].Name, 32, "only");
    SaveReport report;
    EXPECT_EQ(SaveINI(*rec, dir.path, &report), 0);
    EXPECT_EQ(report.replaced, 5);
    EXPECT_TRUE(report.not_replaced.empty());
    ASSERT_EQ(report.not_removed.size(), 1u);
    EXPECT_EQ(report.not_removed[0].first, dir.path + "group_04.ini");
    EXPECT_EQ(report.not_removed[0].second, EISDIR);
    EXPECT_NE(dir.read("kovmar.ini").find("[System]"), std::string::npos);
    EXPECT_NE(dir.read("group_00.ini").find("Name=\"only\""), std::string::npos);
}

TEST(IniWriter, FailedSaveLeavesEveryOldFileWhole) {
    auto rec = zero_record();
    fill_every_key(*rec, 9);
    struct Old {
        std::string name, text;
    };
    auto prepare = [](const TempDir& dir) {
        std::vector<Old> old;
        for (const char* f : kFiles) old.push_back({f, std::string("; old ") + f + "\n"});
        old.push_back({"group_04.ini", "[Common]\nName=\"old\"\n"});
        for (const Old& o : old) dir.write(o.name, o.text);
        return old;
    };
    auto expect_untouched = [](const TempDir& dir, const std::vector<Old>& old, std::size_t extra) {
        for (const Old& o : old) EXPECT_EQ(dir.read(o.name), o.text) << o.name;
        EXPECT_EQ(dir.names().size(), old.size() + extra);  // no temporary file left
    };

    {  // A write fails part way (file size limit): nothing is replaced.
        TempDir dir;
        auto old = prepare(dir);
        auto copy = std::make_unique<IniRecord>(*rec);
        struct rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        int r = SaveINI(*copy, dir.path);
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(r, EFBIG);
        expect_untouched(dir, old, 0);
    }
    {  // A directory where a file goes: found before anything is renamed.
        TempDir dir;
        auto old = prepare(dir);
        fs::remove(dir.path + "jobsSTS.ini");
        fs::create_directory(dir.path + "jobsSTS.ini");
        old.erase(old.begin() + 2);
        auto copy = std::make_unique<IniRecord>(*rec);
        EXPECT_EQ(SaveINI(*copy, dir.path), EISDIR);
        expect_untouched(dir, old, 1);
    }
    {  // The directory is gone.
        auto copy = std::make_unique<IniRecord>(*rec);
        EXPECT_EQ(SaveINI(*copy, "/nonexistent/dir/"), ENOENT);
    }
}

TEST(IniWriter, RecordsCompareFieldByField) {
    // Two records with the same fields but different padding bytes are equal;
    // one changed field anywhere makes them differ.
    auto a = std::make_unique<IniRecord>();
    auto b = std::make_unique<IniRecord>();
    std::memset(a.get(), 0x00, sizeof *a);
    std::memset(b.get(), 0xA5, sizeof *b);
    fill_every_key(*a, 4);
    // Copy field by field through the key tables and the decoded schedule fields.
    for (int s = 0; s < IniMaxSections; ++s)
        for (int kind = 0; kind < IniFileKinds; ++kind)
            for (int g = 0; g < (kind == IniKindGroup ? MaxGroups : 1); ++g) {
                const void* from = IniSectionPart(static_cast<const IniRecord&>(*a), kind, s, g);
                void* to = IniSectionPart(*b, kind, s, g);
                if (!from) continue;
                const IniKeyGroup& kg = LineNames[kind][IniSectionGroup(kind, s)];
                for (int i = 0; i < kg.count; ++i) {
                    const IniKey& k = kg.keys[i];
                    std::memcpy(static_cast<char*>(to) + k.offset,
                                static_cast<const char*>(from) + k.offset, k.width);
                }
            }
    for (int i = 0; i < MaxSchedules; ++i) {
        b->Schedules[i].StartTime = a->Schedules[i].StartTime;
        b->Schedules[i].UpsIndex = a->Schedules[i].UpsIndex;
        b->Schedules[i].Action = a->Schedules[i].Action;
        b->Schedules[i].Timing = a->Schedules[i].Timing;
        b->Schedules[i].Day = a->Schedules[i].Day;
        b->Schedules[i].LastRun = a->Schedules[i].LastRun;
    }
    ASSERT_NE(std::memcmp(a.get(), b.get(), sizeof *a), 0);  // padding differs
    EXPECT_TRUE(*a == *b);
    b->Groups[9].Events[63].Job.VoiceDelay ^= 1;
    EXPECT_FALSE(*a == *b);
}
