// Console routines: program directory, typed input through a pipe on fd 0, the
// debug output and its log file, diagnostics and the communication monitor.
// Each test restores fd 0/1 and the trace switches it changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_reader.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/msg_scripts.h"
#include "foundation/shared_block.h"

#include "files_helper.h"

namespace fs = std::filesystem;

namespace {

// Replaces fd 0 with a pipe holding `input` (then end of input) for its lifetime.
class StdinFrom {
public:
    // The whole input goes into the pipe before anyone reads, so it must fit the pipe's capacity
    // or write() would block.
    explicit StdinFrom(const std::string& input) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        // With the only write end closed, readers get end of input after the last byte instead of
        // waiting for more.
        close(p[1]);
        saved_ = dup(0);
        dup2(p[0], 0);
        close(p[0]);
    }
    ~StdinFrom() {
        // Putting the old fd 0 back also closes the last read end of the pipe, so input a test
        // left unread cannot reach the next one.
        dup2(saved_, 0);
        close(saved_);
    }
    // What is still unread on fd 0.
    static std::string rest() {
        std::string out;
        char b[256];
        ssize_t n;
        while ((n = read(0, b, sizeof b)) > 0) out.append(b, static_cast<std::size_t>(n));
        return out;
    }

private:
    int saved_;
};

// Captures what is written to fd 1 (stdio flushed) until text() is called.
class StdoutCapture {
public:
    StdoutCapture() {
        // Text buffered before the capture belongs to the real stdout; without this flush it would
        // land in the file.
        std::fflush(stdout);
        char tmpl[] = "/tmp/trv_console_out_XXXXXX";
        fd_ = mkstemp(tmpl);
        path_ = tmpl;
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    ~StdoutCapture() {
        restore();
        std::remove(path_.c_str());
    }
    // Ends the capture: output printed after this call goes to the real stdout. A further call
    // gives the same text again, since restore() then does nothing.
    std::string text() {
        restore();
        return slurp(path_);
    }

private:
    void restore() {
        // A saved_ of -1 means fd 1 is already back, so the destructor may call this again after
        // text().
        if (saved_ < 0) return;
        // Must come before dup2, while fd 1 is still the file, or the buffered end of the output
        // would be missing from it.
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
        saved_ = -1;
    }
    int fd_ = -1, saved_ = -1;
    std::string path_;
};

// Counts matches that do not overlap. The search moves on by the length of `what`, so `what` must
// not be empty.
int count_of(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
    return n;
}

// Saves and restores the process-wide switches a test changes.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown() reads these back by index, so the order here and there must stay the same.
        saved_ = {bDebug, bDebugLog, k_monitor, k_monitor1, k_errorlog};
        saved_kind_ = ProgramKind;
        saved_dir_ = ProgramDir;
        ProgramDir[0] = 0;
        bDebug = bDebugLog = k_monitor = k_monitor1 = k_errorlog = 0;
    }
    void TearDown() override {
        bDebug = saved_[0];
        bDebugLog = saved_[1];
        k_monitor = saved_[2];
        k_monitor1 = saved_[3];
        k_errorlog = saved_[4];
        ProgramKind = saved_kind_;
        bytes::text_put(ProgramDir, sizeof ProgramDir, saved_dir_);
        // Only a block that attach() really created is cleared. The id is looked up again by key,
        // so if the segment is already gone shmget fails and nothing more is done.
        if (attached_) {
            clear_SM();
            if (int id = shmget(key_, 0, 0); id >= 0) shmctl(id, IPC_RMID, nullptr);
        }
        if (!dir_.empty()) {
            // The error_code overload keeps a failed removal from throwing out of the teardown.
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    // A temporary directory published in a fresh shared block under `port`.
    void attach(std::uint16_t port) {
        char tmpl[] = "/tmp/trv_console_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        key_ = port;
        // A segment left under this key by a run that died is removed first, so alloc_SM does not
        // meet its old contents. A failed ASSERT in this helper leaves only the helper; the
        // calling test goes on.
        if (int id = shmget(key_, 0, 0); id >= 0) shmctl(id, IPC_RMID, nullptr);
        INI.Network.Port = port;
        ASSERT_EQ(alloc_SM(2), SM_OK);
        attached_ = true;
        // Directories are kept with their closing slash, because file names are appended to them
        // directly.
        std::string d = dir_.string() + "/";
        bytes::text_put(SM->program_dir, sizeof SM->program_dir, d);
        bytes::text_put(ProgramDir, sizeof ProgramDir, d);
    }
    // Stays empty until attach() has made the directory, which tells TearDown() whether there is
    // one to remove.
    fs::path dir_;
    std::string saved_dir_;

private:
    std::array<std::uint8_t, 5> saved_{};
    int saved_kind_ = 0;
    key_t key_ = 0;
    bool attached_ = false;
};

// The directory is everything up to and including the last slash. A path without a slash, an empty
// one and a null pointer all give "./".
TEST(GetPrgDir, DirectoryPartOfTheStartPath) {
    struct Case {
        const char* argv0;
        const char* dir;
    } cases[] = {
        {"/opt/ups/trelvane", "/opt/ups/"},
        {"trelvane", "./"},
        {"./trelvane", "./"},
        {"/trelvane", "/"},
        {"bin/sub/quorvix", "bin/sub/"},
        {"/opt/ups/", "/opt/ups/"},
        {"", "./"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0);
        char out[ProgramDirSize];
        EXPECT_EQ(getprgdir(c.argv0, out), 0);
        EXPECT_STREQ(out, c.dir);
    }
    char out[ProgramDirSize];
    EXPECT_EQ(getprgdir(nullptr, out), 0);
    EXPECT_STREQ(out, "./");
}

TEST(GetPrgDir, DirectoryTooLongForTheBufferIsRefusedNotCut) {
    // The directory part is 302 characters with its two slashes, more than the 255 that fit. The
    // caller gets 1, and the buffer still holds a usable "./".
    std::string longpath = "/" + std::string(300, 'a') + "/trelvane";
    char out[ProgramDirSize];
    EXPECT_EQ(getprgdir(longpath.c_str(), out), 1);
    EXPECT_STREQ(out, "./");
    // Exactly filling the buffer (255 characters and the terminator) still fits.
    std::string fits = std::string(254, 'b') + "/x";
    EXPECT_EQ(getprgdir(fits.c_str(), out), 0);
    EXPECT_EQ(std::strlen(out), 255u);
}

// A caller that fills ProgramDir whole (a bounded write of a 256-character
// directory) leaves no terminator: every reader of it stops at its end and finds
// the right files there.
TEST(ProgramDirField, FullFieldIsReadWithinItsBounds) {
    char tmpl[] = "/tmp/trv_fulldir_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path top = tmpl;
    std::string dir = top.string();
    // Pads the path with components of at most 100 characters, as one long name would break the
    // file system's limit on a single name. From the 23 characters of the temporary directory the
    // length goes to 124, 225 and 255, and the closing slash makes it 256.
    while (dir.size() + 1 < ProgramDirSize) {
        const std::size_t room = ProgramDirSize - 2 - dir.size();  // one '/' before, one after
        dir += "/" + std::string(room < 100 ? room : 100, 'd');
    }
    dir += "/";
    ASSERT_EQ(dir.size(), ProgramDirSize);
    fs::create_directories(dir);
    std::ofstream(dir + "kovmar.ini") << "[System]\nName=full\n";
    std::ofstream(dir + "lang_00.ini") << "English\n[Trelvane]\nString000=\"zero\"\n";

    char saved[ProgramDirSize];
    // Copies the raw bytes rather than a string, so the field comes back exactly, terminated or
    // not.
    std::memcpy(saved, ProgramDir, sizeof saved);
    bytes::text_put(ProgramDir, sizeof ProgramDir, dir);
    // The rest of the test proves something only if the field really has no NUL.
    ASSERT_EQ(std::memchr(ProgramDir, 0, sizeof ProgramDir), nullptr);  // no terminator
    EXPECT_EQ(program_dir(), dir);
    EXPECT_EQ(LoadINI(), 0);
    EXPECT_EQ(bytes::text_view(INI.System.Name, sizeof INI.System.Name), "full");
    EXPECT_EQ(LoadText(PrgTrelvane, 0), 0);
    EXPECT_STREQ(LangText[0], "zero");
    EXPECT_EQ(AddStrToLog("event.log", "entry", 1000000, 0xFFFF, 99, 0xFFFF), 0);
    EXPECT_TRUE(fs::exists(dir + "event.log"));
    EXPECT_EQ(PrepareMsgFile("msg"), 0);
    EXPECT_TRUE(fs::exists(dir + "ups.msg"));
    std::memcpy(ProgramDir, saved, sizeof saved);
    FreeText();
    fs::remove_all(top);
}

TEST(Sleeps, ShortTickAndMilliseconds) {
    using clk = std::chrono::steady_clock;
    // The lower bounds are exact and the upper one is loose, because a busy host can lengthen a
    // sleep but should not shorten it. The steady clock keeps changes of the system time out of
    // the result.
    auto t0 = clk::now();
    ussleep(2);
    auto t1 = clk::now();
    ussleep(1);
    auto t2 = clk::now();
    EXPECT_GE(t1 - t0, std::chrono::milliseconds(2));
    EXPECT_GE(t2 - t1, std::chrono::microseconds(400));
    // ussleep(1) is the 400 us tick, not a millisecond (loose bound for busy hosts).
    EXPECT_LT(t2 - t1, std::chrono::milliseconds(50));
}

// Each row gives the typed lines, the accepted value and the number of refusals. In the first row
// 0 and 31 lie outside 1..30 and cost one error each, then 30 is taken. In the third, 65537 would
// become 1 in 16 bits and wrongly pass, so the check has to come before any narrowing.
TEST_F(ConsoleTest, GetIntRangeIsCheckedOnTheFullTypedValue) {
    struct Case {
        const char* input;
        int min, max;
        int result;
        int errors;  // error texts printed
    } cases[] = {
        {"0\n31\n30\n", 1, 30, 30, 2},
        {"30\n", 1, 30, 30, 0},
        {"65537\n5\n", 1, 65535, 5, 1},   // not narrowed to 1
        {"65536\n", 0, 65535, 0, 1},      // end of input after the error: min
        {"-1\n7\n", 1, 65535, 7, 1},
        {"99999999999999999999\n3\n", 1, 999, 3, 1},
        {"12abc\n", 1, 30, 12, 0},
        {"\n\n  17  \n", 1, 30, 17, 0},   // blank lines wait for a word
        {"\x1b\n4\n", 0, 9, 0, 0},        // ESC keeps the value so far (0, in range)
        {"5\n\x1b\n", 1, 4, 1, 2},        // 5 out of range, ESC keeps 5 (again), end of input: min
        {"", 1, 30, 1, 0},                // end of input at once: min, no loop
        {"abc\n", 1, 30, 1, 1},           // no digits is 0: out of range, then end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
        StdinFrom in(c.input);
        StdoutCapture out;
        int v = get_int(c.min, c.max, "[prompt]", "RANGE-ERROR");
        // Taken before the checks, so that a failure message goes to the real stdout and not into
        // the capture file.
        std::string printed = out.text();
        EXPECT_EQ(v, c.result);
        EXPECT_EQ(count_of(printed, "\a\nRANGE-ERROR\n"), c.errors);
        EXPECT_GE(count_of(printed, "[prompt]"), 1);
    }
}

TEST_F(ConsoleTest, AnswersConsumeTheWholeLineAndNothingMore) {
    StdinFrom in("5 and more words\nN-next\n");
    StdoutCapture out;
    // The words after the 5 must be dropped with their line, or test_key would answer with their
    // first letter instead of the N of the next line.
    EXPECT_EQ(get_int(0, 999, "", "err"), 5);
    EXPECT_EQ(test_key(), 'N');
    EXPECT_EQ(StdinFrom::rest(), "");
    out.text();
}

TEST_F(ConsoleTest, YesNoAndKey) {
    // The key shown for each answer is the first letter of its word in lower case, so it follows
    // the language of the texts.
    EXPECT_STREQ(yesnostr("Yes", "No"), "[y=Yes,n=No]");
    EXPECT_STREQ(yesnostr("Ano", "Nie"), "[a=Ano,n=Nie]");
    struct Case {
        const char* input;
        int yes;
    } cases[] = {
        {"yes\n", 1}, {"Y\n", 1}, {"  y tail\n", 1}, {"\n\nyup\n", 1},
        {"no\n", 0},  {"x\n", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
        StdinFrom in(c.input);
        StdoutCapture out;
        EXPECT_EQ(get_yesno("Yes", "No", "Save?"), c.yes);
        // The comparison is exact for every row: leading blank lines are skipped without a second
        // prompt, and end of input counts as no.
        EXPECT_EQ(out.text(), "\nSave? [y=Yes,n=No] : ");
    }
    {
        // Only the first letter of the line is returned, in upper case; end of input gives 0.
        StdinFrom in("abcdefghijklmnop\n");
        EXPECT_EQ(test_key(), 'A');
    }
    {
        StdinFrom in("");
        EXPECT_EQ(test_key(), 0);
    }
}

TEST(SmallRoutines, GetnumDoplnAndByteOrder) {
    struct Case {
        const char* text;
        std::uint16_t value;
        int digits;
    } nums[] = {{"123abc", 123, 3}, {"70000", 4464, 5}, {"", 0, 0}, {"x12", 0, 0}, {"0007", 7, 4}};
    for (const auto& c : nums) {
        SCOPED_TRACE(c.text);
        // Starting from 99 shows that the value is written even when no digit is found: it becomes
        // 0. The value wraps at 16 bits while the digits are still all counted, so "70000" gives
        // 70000 - 65536 = 4464 and 5.
        std::uint16_t v = 99;
        EXPECT_EQ(getnum(c.text, &v), c.digits);
        EXPECT_EQ(v, c.value);
    }

    char b[16] = "abc";
    dopln(b, sizeof b, 6, ".");
    EXPECT_STREQ(b, "abc...");
    dopln(b, sizeof b, 4, "-");  // already wider: unchanged
    EXPECT_STREQ(b, "abc...");
    char small[8] = "ab";
    dopln(small, sizeof small, 50, "xy");  // bounded by the buffer
    // Eight bytes hold seven characters and the NUL, so after "ab" there is room for "xy" twice
    // and only the x of the third.
    EXPECT_STREQ(small, "abxyxyx");

    // Expects a little-endian host. The two swaps below reverse the bytes even so; they do not
    // depend on the host's order.
    EXPECT_EQ(test_big_endian(), 0);
    EXPECT_EQ(swap_word(0x1234), 0x3412);
    EXPECT_EQ(swap_long(0x12345678u), 0x78563412u);
}

TEST(SmallRoutines, RunCommandReturnsTheShellStatus) {
    EXPECT_EQ(run_command("exit 0"), 0);
    // This is a wait status, not the exit code itself, so the 3 has to be taken out with
    // WEXITSTATUS.
    int st = run_command("exit 3");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    EXPECT_EQ(run_command(nullptr), -1);
}

// The two switches work independently: bDebug sends the text to the console, bDebugLog appends it
// to a file in the program directory. With both off, not even an empty log may appear.
TEST_F(ConsoleTest, PrintfcGoesWhereItsSwitchesSay) {
    attach(41300);
    const fs::path log = dir_ / "debug.log";
    {
        StdoutCapture out;
        printfc("silent %d", 1);
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_FALSE(fs::exists(log));

    bDebug = 1;
    {
        StdoutCapture out;
        printfc("console %s", "only");
        EXPECT_EQ(out.text(), "console only");
    }
    EXPECT_FALSE(fs::exists(log));

    bDebug = 0;
    bDebugLog = 1;
    printfc("line %d\n", 1);
    printfc("line %d\n", 2);
    EXPECT_EQ(slurp(log), "line 1\nline 2\n");

    // The daemon keeps its own directory: a rewritten header cannot move its log.
    char other[] = "/tmp/trv_console_other_XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    bytes::text_put(SM->program_dir, sizeof SM->program_dir, std::string(other) + "/");
    printfc("line %d\n", 3);
    EXPECT_EQ(slurp(log), "line 1\nline 2\nline 3\n");
    EXPECT_FALSE(fs::exists(fs::path(other) / "debug.log"));
    fs::remove_all(other);
    // With both copies of the directory equal again, the checks below do not depend on which one
    // is read.
    bytes::text_put(SM->program_dir, sizeof SM->program_dir, dir_.string() + "/");

    // Each program kind has a log name of its own, so programs sharing a directory do not mix
    // their traces. TearDown() puts the kind back.
    ProgramKind = PrgQuorvix;
    printfc("viewer\n");
    EXPECT_EQ(slurp(dir_ / "debugv.log"), "viewer\n");
    ProgramKind = PrgMervask;
    printfc("config\n");
    EXPECT_EQ(slurp(dir_ / "debugs.log"), "config\n");
}

TEST_F(ConsoleTest, DebugLogNeverFollowsASymlinkAndNeedsABlock) {
    // No shared block: nothing is written anywhere.
    bDebugLog = 1;
    // No block is attached yet and ProgramDir is empty, so the call only has to return.
    printfc("no block\n");

    attach(41301);
    const fs::path target = dir_ / "target.txt";
    { std::ofstream(target) << "keep"; }
    // The link bears the log's own name, so a write that followed it would change "keep" in the
    // target.
    fs::create_symlink(target, dir_ / "debug.log");
    printfc("through the link?\n");
    EXPECT_EQ(slurp(target), "keep");

    // An over-long trace is cut, not overflowed.
    fs::remove(dir_ / "debug.log");
    std::string big(10000, 'z');
    printfc("%s", big.c_str());
    auto written = slurp(dir_ / "debug.log");
    // The limits are loose on purpose: the trace must be cut somewhere, but the test does not fix
    // the buffer size. Finding nothing but z shows that no bytes from elsewhere were written.
    EXPECT_GT(written.size(), 1000u);
    EXPECT_LT(written.size(), big.size());
    EXPECT_EQ(written.find_first_not_of('z'), std::string::npos);
    // The log is created without world access.
    struct stat st{};
    ASSERT_EQ(stat((dir_ / "debug.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST_F(ConsoleTest, SystemInfoFillsBoundedPlatformTexts) {
    EXPECT_EQ(system_info(), 1);  // no shared block
    // rfind with position 0 tests only the start of the text. The platform and version texts are
    // filled even though the call reports 1 for the absent block.
    EXPECT_EQ(std::string(local_platform).rfind("Unix S:", 0), 0u);
    EXPECT_LE(std::strlen(local_platform), LocalPlatformLen);
    EXPECT_STREQ(local_version, "KOVMAR - Version 5.3.0");
    EXPECT_NE(std::string(machine_arch()), "");
    EXPECT_NE(std::string(local_platform).find(machine_arch()), std::string::npos);
}

TEST_F(ConsoleTest, SystemInfoWithABlockPublishesTheDebugCopies) {
    attach(41302);
    bytes::text_put(SM->event_log_name, sizeof SM->event_log_name, "event.log");
    INI.System.DebugMode = 7;
    INI.System.DebugLog = 0;
    // 0xEE differs from both configured values, 7 and 0, so any store into the header would show.
    SM->debug_mode = 0xEE;
    SM->debug_log = 0xEE;

    // Console debugging off: the header is left alone.
    EXPECT_EQ(system_info(), 0);
    EXPECT_EQ(SM->debug_mode, 0xEE);

    bDebug = 1;
    k_monitor = 3;
    ProgramKind = PrgQuorvix;
    // The fixture does not save this switch, so the test does it by hand.
    bool threads = bThreadSupport;
    bThreadSupport = true;  // the viewer never lists threads
    StdoutCapture out;
    EXPECT_EQ(system_info(), 0);
    std::string text = out.text();
    bThreadSupport = threads;
    EXPECT_EQ(SM->debug_mode, 7);
    EXPECT_EQ(SM->debug_log, 0);
    EXPECT_NE(text.find("Dir: " + dir_.string() + "/ \n"), std::string::npos);
    EXPECT_NE(text.find("EventLogFile: event.log \n"), std::string::npos);
    EXPECT_NE(text.find("DataLogFile: data_xx.log \n"), std::string::npos);
    EXPECT_NE(text.find("Device data size: 676 (676) \n"), std::string::npos);
    // The settings above differ (k_monitor 3, bDebug 1, DebugMode 7), so a value printed in the
    // wrong place would be noticed.
    EXPECT_NE(text.find("Debug mode: 3 [DM:1,DL:0,INI.DM:7,INI.DL:0]\n"), std::string::npos);
    EXPECT_NE(text.find("\n UDP header size: 16 By"), std::string::npos);
    EXPECT_NE(text.find("\n Byte order : LITTLE ENDIAN \n"), std::string::npos);
    EXPECT_NE(text.find("\n Modem support: Yes"), std::string::npos);
    EXPECT_NE(text.find("\n Thread support: No"), std::string::npos);
    EXPECT_NE(text.find("\n USB support: No"), std::string::npos);
    EXPECT_NE(text.find("Nodename: "), std::string::npos);

    // [System] DebugLog switches the log on when no option did.
    INI.System.DebugLog = 1;
    {
        // The text is not checked this time; the capture only keeps it out of the test's own
        // output.
        StdoutCapture quiet;
        system_info();
    }
    EXPECT_EQ(bDebugLog, 1);
    EXPECT_EQ(SM->debug_log, 1);
}

TEST_F(ConsoleTest, MonitorPrintsLinesOfSeventeenBytes) {
    bDebug = 1;
    k_monitor = 3;
    StdoutCapture out;
    // Twenty bytes fill one line of 17, which is printed at once, and leave 0x11 to 0x13 waiting.
    // MonFlushMore prints those three with " ..." behind them, so the MonFlush after it finds
    // nothing.
    for (int i = 0; i < 20; ++i) detail_monitor(static_cast<std::uint8_t>(i), i < 10 ? MonRecv : MonSent);
    detail_monitor(0, MonFlushMore);
    detail_monitor(0, MonFlush);  // nothing collected: prints nothing
    std::string text = out.text();
    std::string line1;
    for (int i = 0; i < 17; ++i) {
        char e[8];
        // Received bytes are marked "<-" and sent ones "->", each with two hex digits: byte 9 is
        // "<-09" and byte 10 is "->0A".
        std::snprintf(e, sizeof e, "%s%2.2X", i < 10 ? "<-" : "->", i);
        line1 += e;
    }
    EXPECT_EQ(text, line1 + "\n\r" + "->11->12->13 ...\n\r");
}

TEST_F(ConsoleTest, MonitorIsSilentBelowLevelThreeAndStatLineAboveZero) {
    bDebug = 1;
    k_monitor = 2;
    StdoutCapture out;
    // Seventeen bytes would complete a line at level 3, so the silence comes from the level and
    // not from a line still being filled.
    for (int i = 0; i < 17; ++i) detail_monitor(0xAA, MonRecv);
    EXPECT_EQ(out.text(), "");

    k_monitor = 1;
    // The first capture is still alive, but its text() call has already put fd 1 back, so this one
    // saves the real stdout.
    StdoutCapture out2;
    zapis_stat_com("Received answer");
    std::string line = out2.text();
    // Four characters are enough for the index 4 below, because a std::string yields a NUL at its
    // own size.
    ASSERT_GE(line.size(), 4u);
    EXPECT_EQ(line.substr(0, 2), "\n ");
    EXPECT_NE(line.find("  Received answer  "), std::string::npos);
    // Newline and blank take positions 0 and 1 and the month 2 and 3, which puts the separator at
    // 4.
    EXPECT_EQ(line[4], '\\');  // "MM\DD"
}

}  // namespace
