// Group event profiles: the record image byte for byte against the file layout,
// used events only and in slot order, what loads from files of every length, records
// that are refused, and failed opens and saves that change nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "mervask/group_profile.h"
#include "profile_layout.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory per instance, removed with its content on scope exit, which also happens when
// a failed ASSERT leaves the test early. `path` ends in a slash because the tests append file
// names to it directly.
struct TempDir {
    std::string path;
    TempDir() {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/profile_XXXXXX";
        std::vector<char> b(tmpl.begin(), tmpl.end());
        // mkdtemp writes the generated name over the XXXXXX in place, so it needs a writable
        // buffer with its own terminating NUL; the vector copied from the string has none until
        // here.
        b.push_back(0);
        path = std::string(mkdtemp(b.data())) + "/";
    }
    ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, so comparing it with an expected image
// fails instead of passing unnoticed.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}
// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller loads it.
void put(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Holds a whole event table in one heap object; begin and end make range-for visit all
// MaxGroupEvents slots, and `e` is what the load and save functions take.
struct Events {
    GroupEventRecord e[MaxGroupEvents];
    GroupEventRecord& operator[](int k) { return e[k]; }
    GroupEventRecord* begin() { return e; }
    GroupEventRecord* end() { return e + MaxGroupEvents; }
};
// All slots start with Type1 0, the mark of an unused event.
std::unique_ptr<Events> no_events() {
    auto e = std::make_unique<Events>();
    std::memset(e.get(), 0, sizeof(Events));
    return e;
}

// An event with every field distinct.
GroupEventRecord sample(int seed) {
    GroupEventRecord e;
    // Clears what the assignments below leave out, so two calls with the same seed give equal
    // records and equal file images.
    std::memset(&e, 0, sizeof e);
    e.Type1 = 3;  e.Priority1 = 102;
    e.Type2 = 23; e.Priority2 = 1;
    e.Type3 = 1;  e.Priority3 = 0;
    // The seed tells records apart here and in the File text: seed 3 gives 303, seed 10 gives 310.
    // Values above 255 fill both bytes of the field.
    e.Job.Log = 1; e.Job.LogDelay = static_cast<std::uint16_t>(300 + seed);
    // The two bytes of each value differ, so a swapped byte order would show in the image.
    e.Job.Execute = 1; e.Job.ExecuteDelay = 0x1234; e.Job.ExecuteInterval = 0xBEEF;
    bytes::text_put(e.Job.File, sizeof e.Job.File, "/usr/bin/logger \"group " + std::to_string(seed) + "\"");
    e.Job.LocalMessage = 1; e.Job.LocalMessageDelay = 7; e.Job.LocalMessageInterval = 60;
    e.Job.NetMessageDelay = 9; e.Job.NetMessageInterval = 11; e.Job.Shutdown = 1; e.Job.ShutdownDelay = 65535;
    e.Job.EmailDelay = 13; e.Job.SMS = 1; e.Job.SMSDelay = 15; e.Job.CallDelay = 17;
    e.Job.FaxDelay = 19; e.Job.Voice = 1; e.Job.VoiceDelay = 21;
    std::memset(e.Job.Message, 'M', sizeof e.Job.Message);  // full: no terminator
    return e;
}
}  // namespace

TEST(GroupProfile, UsedEventsAreSavedInSlotOrderAndLoadWithoutGaps) {
    TempDir dir;
    auto from = no_events();
    (*from)[2] = sample(3);
    (*from)[9] = sample(10);
    (*from)[5].Type2 = 4;  // Type1 0: not used, whatever follows
    const std::string path = dir.path + "trio.prf";
    put(path, "old content that is replaced");
    // Slots 2 and 9 are written back to back. The file holds no slot numbers, so they load into
    // slots 0 and 1.
    ASSERT_EQ(SaveGroupProfile(path, from->e), 0);
    EXPECT_EQ(slurp(path), profile_image(sample(3)) + profile_image(sample(10)));
    // Compares the full permission set: a group or other bit carried over from the replaced file
    // would fail here.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto into = no_events();
    for (auto& e : *into) e.Type1 = 9;  // everything there before is replaced
    ASSERT_EQ(LoadGroupProfile(path, into->e), 0);
    EXPECT_TRUE((*into)[0] == sample(3));
    EXPECT_TRUE((*into)[1] == sample(10));
    for (int k = 2; k < MaxGroupEvents; ++k) EXPECT_EQ((*into)[k].Type1, 0) << k;
}

// A record takes 450 bytes. 449 bytes hold no whole record and 451 hold one plus a stray byte; the
// incomplete rest is dropped without an error. From 70 records the first 64 fill the table.
TEST(GroupProfile, FilesOfEveryLengthLoadWholeRecordsUpToSixtyFour) {
    const std::string rec = profile_image(sample(1));
    struct Case {
        const char* what;
        std::string bytes;
        int events;
    } cases[] = {
        {"empty", "", 0},
        {"449 bytes", rec.substr(0, 449), 0},
        {"451 bytes", rec + "x", 1},
        {"64 records", [&] { std::string s; for (int i = 0; i < 64; ++i) s += rec; return s; }(), 64},
        {"70 records", [&] { std::string s; for (int i = 0; i < 70; ++i) s += rec; return s; }(), 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        put(dir.path + "p", c.bytes);
        // Slot 0 is marked as used before the load, so the empty file gives a count of 0 only if
        // the load clears the table.
        auto ev = no_events();
        (*ev)[0].Type1 = 5;
        ASSERT_EQ(LoadGroupProfile(dir.path + "p", ev->e), 0);
        int used = 0;
        for (const auto& e : *ev) used += e.Type1 != 0;
        EXPECT_EQ(used, c.events);
    }
}

TEST(GroupProfile, RecordsOutOfRangeAreRefusedAndNothingChanges) {
    // Offsets 4 and 5 are the low and high byte of Type3, which sample() sets to 1. Setting the
    // high byte to 1 gives 1 + 256 = 257, so the check must look at both bytes and not at the low
    // one alone.
    struct Case {
        const char* what;
        std::size_t off;  // byte to set in the second record
        unsigned char value;
        const char* why;
    } cases[] = {
        {"condition type 25", 4, 25, "record 2: condition 3 has the type 25"},
        {"type above 255 in the high byte", 5, 1, "record 2: condition 3 has the type 257"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string second = profile_image(sample(2));
        second[c.off] = static_cast<char>(c.value);
        TempDir dir;
        put(dir.path + "p", profile_image(sample(1)) + second);
        // Slot 7 would show a table cleared too early, and the empty slot 0 would show the valid
        // first record being stored before the second was checked.
        auto ev = no_events();
        (*ev)[7] = sample(7);
        std::string why;
        EXPECT_EQ(LoadGroupProfile(dir.path + "p", ev->e, &why), EINVAL);
        // Looks for the reason as a part of the message, so other text around it is allowed.
        // Records are counted from 1 there.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_TRUE((*ev)[7] == sample(7));
        EXPECT_EQ((*ev)[0].Type1, 0);
    }
}

// What the editor writes and the daemon reads loads; a field the editor cannot hold is
// cleaned the way the daemon and the group file read it, never a reason to refuse.
TEST(GroupProfile, FieldsTheEditorCannotHoldAreCleaned) {
    // Offsets count from the start of the 450-byte record: priorities from 10, Log at 24, File at
    // 34, Shutdown at 306, Message at 330. A high byte of 1 over Priority1 102 makes 358 in the
    // file and loads as 102; nonzero switches load as 1; a line end becomes one blank, so the text
    // keeps its length.
    struct Case {
        const char* what;
        std::size_t off;  // byte to set in the second record
        unsigned char value;
        std::function<bool(const GroupEventRecord&)> holds;
    } cases[] = {
        {"level 255 after a type change", 14, 255, [](const GroupEventRecord& e) { return e.Priority2 == 255; }},
        {"level 9 for type 23", 14, 9, [](const GroupEventRecord& e) { return e.Priority2 == 9; }},
        {"member rule 200 for type 3", 12, 200, [](const GroupEventRecord& e) { return e.Priority1 == 200; }},
        {"member rule with a high byte", 13, 1, [](const GroupEventRecord& e) { return e.Priority1 == 102; }},
        {"Log switch 2", 24, 2, [](const GroupEventRecord& e) { return e.Job.Log == 1; }},
        {"Shutdown switch 7", 306, 7, [](const GroupEventRecord& e) { return e.Job.Shutdown == 1; }},
        {"line end in the message", 330 + 3, '\n',
         [](const GroupEventRecord& e) { return bytes::text_view(e.Job.Message, 5) == "MMM M"; }},
        {"carriage return in the command line", 34 + 1, '\r',
         [](const GroupEventRecord& e) { return bytes::text_view(e.Job.File, 4) == "/ sr"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string second = profile_image(sample(2));
        second[c.off] = static_cast<char>(c.value);
        TempDir dir;
        put(dir.path + "p", profile_image(sample(1)) + second);
        auto ev = no_events();
        std::string why;
        ASSERT_EQ(LoadGroupProfile(dir.path + "p", ev->e, &why), 0) << why;
        // Cleaning the second record must leave its neighbour as it was saved.
        EXPECT_TRUE((*ev)[0] == sample(1));
        EXPECT_TRUE(c.holds((*ev)[1]));
    }
    // Text after a NUL is no part of a text; such a record loads.
    std::string rec = profile_image(sample(1));
    // The NUL at index 5 ends the text after five characters, ahead of the line end at index 6.
    rec[330 + 5] = '\0';
    rec[330 + 6] = '\n';
    TempDir dir;
    put(dir.path + "p", rec);
    auto ev = no_events();
    ASSERT_EQ(LoadGroupProfile(dir.path + "p", ev->e), 0);
    EXPECT_EQ(bytes::text_view((*ev)[0].Job.Message, 120), "MMMMM");
}

TEST(GroupProfile, FailedOpensAndSavesChangeNothing) {
    TempDir dir;
    auto ev = no_events();
    (*ev)[0] = sample(1);
    EXPECT_EQ(LoadGroupProfile(dir.path + "missing", ev->e), ENOENT);
    EXPECT_TRUE((*ev)[0] == sample(1));
    EXPECT_EQ(SaveGroupProfile(dir.path + "no/such/dir/p", ev->e), ENOENT);
    fs::create_directory(dir.path + "adir");
    // Any error will do for a directory in the file's place; the checks that follow matter more:
    // it is still a directory and nothing was left beside it.
    EXPECT_NE(SaveGroupProfile(dir.path + "adir", ev->e), 0);
    EXPECT_TRUE(fs::is_directory(dir.path + "adir"));
    // The one entry is "adir". A file left by either failed save, or created by the failed load,
    // would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temporary left
}
