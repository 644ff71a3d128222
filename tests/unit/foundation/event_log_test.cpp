// Event log and data log on real files in a temporary program directory: line
// forms, name fields, rotation (also from many threads), trimming, symlinks, and
// the system-log mirror through a listener on /dev/log in a private mount
// namespace. Shared-block keys 41100..41149; everything made is removed.
#include "foundation/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"

#include "files_helper.h"
#include "foundation/clock.h"

namespace fs = std::filesystem;

namespace {

// Line ends are stripped by getline, so sizes taken from these strings leave out the newline. A
// file that cannot be opened gives an empty vector, not an error.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> v;
    std::ifstream f(p);
    for (std::string l; std::getline(f, l);) v.push_back(l);
    return v;
}

// Each test gets its own directory under /tmp. The shared block is optional: `k` stays 0 until a
// test calls attach(), and TearDown uses that to decide whether there is a segment to remove.
struct LogFixture : ::testing::Test {
    fs::path dir;
    key_t k = 0;
    void SetUp() override {
        char tmpl[] = "/tmp/trv_evlog_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::snprintf(ProgramDir, sizeof ProgramDir, "%s/", tmpl);
        // INI and the two selectors below are globals that outlive a test, so they are set again
        // here. 0xFFFF selects no unit and no group, which leaves the name field blank.
        INI = IniRecord{};
        INI.System.EventLog = 2;  // file only: no system-log traffic from these tests
        actual_ctrl_dev = 0xFFFF;
        actual_ctrl_group = 0xFFFF;
    }
    void attach(std::uint16_t port) {
        k = port;
        // With size 0 and no IPC_CREAT, shmget only finds an existing segment. One left behind by
        // an aborted run is removed, so alloc_SM does not start on its old contents.
        if (int id = shmget(k, 0, 0); id >= 0) shmctl(id, IPC_RMID, nullptr);
        INI.Network.Port = port;
        ASSERT_EQ(alloc_SM(2), SM_OK);
    }
    void TearDown() override {
        clear_SM();
        if (k != 0)
            if (int id = shmget(k, 0, 0); id >= 0) shmctl(id, IPC_RMID, nullptr);
        // The error_code form keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path at(const char* name) const { return dir / name; }
};

// "dd.mm.yyyy hh:mm:ss " for today (a run across midnight may fail once).
std::string today_prefix() {
    std::time_t now = trv_wall_seconds();
    std::tm t{};
    localtime_r(&now, &t);
    char b[48];
    // Only the date and its blank are built: 2+1+2+1+4+1 = 11 characters, which is why callers
    // compare substr(0, 11). The time of day is checked by pattern instead.
    std::snprintf(b, sizeof b, "%02d.%02d.%04d ", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
    return b;
}

TEST_F(LogFixture, EventLinesTakeTheFormOfTheirCodeAndTheRightName) {
    attach(41100);
    bytes::text_put(SM_DEV[3]->name, sizeof SM_DEV[3]->name, "ABCDEFGHIJKLMNOPQ");  // 17 characters
    bytes::text_put(SM_DEV[4]->name, sizeof SM_DEV[4]->name, "Short");
    bytes::text_put(INI.Groups[2].Name, sizeof INI.Groups[2].Name, "Group two");
    // The expected rest is a 16-character name, a blank, two code characters, a blank and the
    // text. Codes 90, 98 and 99 leave the code columns blank, and 99 also drops the name although
    // unit 3 and group 2 are both given. Unit 16 lies past the units, so group 2 supplies the
    // name.
    struct Case {
        unsigned code, unit, group;
        const char* text;
        std::string rest;  // line after the date and time
    } cases[] = {
        {5, 3, 0xFFFF, "On battery", "ABCDEFGHIJKLMNOP 05 On battery"},
        {99, 3, 2, "Started", std::string(16, ' ') + "    Started"},
        {98, 4, 0xFFFF, "Shutdown", "Short               Shutdown"},
        {7, 16, 2, "Group event", "Group two        07 Group event"},
        {12, 0xFFFF, 10, "Nobody", std::string(16, ' ') + " 12 Nobody"},
        {90, 0xFFFF, 0xFFFF, "Ninety", std::string(16, ' ') + "    Ninety"},
    };
    // The limit of 1000000 bytes is far above what six lines need, so no rotation can split the
    // file before it is read.
    for (const Case& c : cases) EXPECT_EQ(AddStrToLog("event.log", c.text, 1000000, c.unit, c.code, c.group), 0);
    auto lines = lines_of(at("event.log"));
    ASSERT_EQ(lines.size(), std::size(cases));
    const std::regex stamp(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d $)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        // Fatal on purpose: the substr(20) below throws on a shorter line.
        ASSERT_GE(lines[i].size(), 20u);
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), stamp)) << lines[i];
        EXPECT_EQ(lines[i].substr(0, 11), today_prefix());
        EXPECT_EQ(lines[i].substr(20), cases[i].rest);
    }
    EXPECT_EQ(AddStrToLog("", "x", 100, 0, 1, 0), 1);
    EXPECT_EQ(AddStrToLog(nullptr, "x", 100, 0, 1, 0), 1);
}

TEST_F(LogFixture, LogEventNeedsTheBlockAndTheSwitch) {
    // SetUp attaches no block, so this call must come before attach(). A missing block gives 2,
    // the switch turned off gives 1, and neither creates the file.
    EXPECT_EQ(Log_event("no block", 99), 2);
    EXPECT_FALSE(fs::exists(at("event.log")));
    attach(41101);
    INI.System.EventLog = 0;
    EXPECT_EQ(Log_event("switched off", 99), 1);
    EXPECT_FALSE(fs::exists(at("event.log")));

    // The directory, name and switch are the program's own: whatever the block
    // says is not taken back.
    INI.System.EventLog = 2;
    // The block now disagrees with the program on directory, file name and switch. Had Log_event
    // used any of the three, the line would be missing from event.log in the test directory.
    bytes::text_put(SM->program_dir, sizeof SM->program_dir, "/nonexistent/elsewhere/");
    bytes::text_put(SM->event_log_name, sizeof SM->event_log_name, "other.log");
    SM->event_log = 0;
    bytes::text_put(SM_DEV[1]->name, sizeof SM_DEV[1]->name, "UPS one");
    actual_ctrl_dev = 1;
    EXPECT_EQ(Log_event("Mains failure", 3), 0);
    auto lines = lines_of(at("event.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), "UPS one          03 Mains failure");
}

TEST_F(LogFixture, RotationMovesTheCrossingLogAndStartsAFreshOne) {
    std::ofstream(at("event.lo0")) << "older rotated log\n";
    const unsigned long limit = 300;
    int n = 0;
    // An older event.lo0 already exists, so its presence alone proves nothing; the loop runs until
    // its old content has been replaced. A line here takes 48 bytes, so six make 288 and the
    // seventh, at 336, crosses the limit of 300.
    while (!fs::exists(at("event.lo0")) || slurp(at("event.lo0")).find("older") != std::string::npos) {
        ASSERT_EQ(AddStrToLog("event.log", ("entry " + std::to_string(++n)).c_str(), limit, 0xFFFF, 99, 0xFFFF), 0);
        // Ends the loop if rotation never happens.
        ASSERT_LT(n, 100);
    }
    // The entry that took the log past the limit was written, then rotated.
    auto rotated = lines_of(at("event.lo0"));
    // All n entries are in the rotated file, so none was lost and nothing was added to the older
    // log.
    ASSERT_EQ(rotated.size(), static_cast<std::size_t>(n));
    EXPECT_NE(rotated.back().find("entry " + std::to_string(n)), std::string::npos);
    EXPECT_GT(fs::file_size(at("event.lo0")), limit);
    EXPECT_FALSE(fs::exists(at("event.log")));
    EXPECT_EQ(AddStrToLog("event.log", "next", limit, 0xFFFF, 99, 0xFFFF), 0);
    EXPECT_EQ(lines_of(at("event.log")).size(), 1u);
}

TEST_F(LogFixture, ConcurrentWritersNeverRotateAFreshLogOverTheRotatedOne) {
    // The 1200 entries come to about 55,000 bytes against a limit of 2000, so the log crosses the
    // limit many times while eight threads compete to rotate it.
    const unsigned long limit = 2000;
    constexpr int kThreads = 8, kEach = 150;
    std::atomic<bool> bad{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                AddStrToLog("event.log", ("t" + std::to_string(t) + " " + std::to_string(i)).c_str(), limit, 0xFFFF,
                            99, 0xFFFF);
                // Before the first rotation event.lo0 does not exist; that error is skipped, not
                // counted as a short file.
                std::error_code ec;
                auto sz = fs::file_size(dir / "event.lo0", ec);
                // A short event.lo0 would mean that a second thread, acting on a size seen before
                // the first one's rotation, had moved the fresh log over the full one.
                if (!ec && sz <= limit) bad = true;  // a rotated log always crossed the limit
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_FALSE(bad.load());
    ASSERT_TRUE(fs::exists(at("event.lo0")));
    EXPECT_GT(fs::file_size(at("event.lo0")), limit);
}

TEST_F(LogFixture, LogsDoNotFollowASymlinkAtTheirName) {
    const fs::path victim = at("victim");
    std::ofstream(victim) << "keep\n";
    fs::create_symlink(victim, at("event.log"));
    fs::create_symlink(victim, at("data_00.log"));
    // The two logs report this differently: the event log still returns 0, the data log returns 2.
    // Only the untouched victim shows that the event entry was not written through the link.
    EXPECT_EQ(AddStrToLog("event.log", "forged", 1000000, 0xFFFF, 99, 0xFFFF), 0);  // the entry is lost
    EXPECT_EQ(AddDataToLog1("data_00.log", "x", 60, 120, 83, 0), 2);
    EXPECT_EQ(slurp(victim), "keep\n");
}

// A FIFO in a log's place (no reader: an open for writing would block) is not written;
// neither is a device.
TEST_F(LogFixture, LogsAreRegularFilesOnly) {
    ASSERT_EQ(::mkfifo(at("event.log").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(at("data_00.log").c_str(), 0600), 0);
    EXPECT_EQ(AddStrToLog("event.log", "lost", 1000000, 0xFFFF, 99, 0xFFFF), 0);  // the entry is lost
    EXPECT_EQ(AddDataToLog1("data_00.log", "x", 60, 120, 83, 0), 2);
    // The FIFO must also stay in place, neither removed nor replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(at("event.log")));
}

TEST_F(LogFixture, DataLogLinesAreCutToTheirFields) {
    attach(41102);
    bytes::text_put(SM_DEV[0]->name, sizeof SM_DEV[0]->name, "A twenty char name!!");
    // Nine right-aligned numbers, the first 4 wide and the others 5: 4 + 8 * 5 = 44, exactly the
    // width of the text field.
    const std::string text44 = " 230  230  229   50   49  100   25   27  120";
    ASSERT_EQ(text44.size(), 44u);
    EXPECT_EQ(AddDataToLog1("data_00.log", text44.c_str(), 60, 120, 83, 0), 0);
    EXPECT_EQ(AddDataToLog1("data_00.log", (text44 + "OVERFLOW").c_str(), 60, 120, 83, 0), 0);
    EXPECT_EQ(AddDataToLog1("data_00.log", "short", 60, 120, 83, 17), 0);
    const std::string all = slurp(at("data_00.log"));
    auto lines = lines_of(at("data_00.log"));
    ASSERT_EQ(lines.size(), 3u);
    // 20 for date and time, 16 for the name, 1 blank and 44 for the text make 81. The 20-character
    // unit name is cut to "A twenty char na".
    EXPECT_EQ(lines[0].size(), 81u);
    EXPECT_EQ(lines[0].substr(20), "A twenty char na " + text44);
    EXPECT_EQ(lines[1], lines[0].substr(0, 20) + "A twenty char na " + text44) << "text not cut to its field";
    EXPECT_EQ(lines[2].substr(20), std::string(16, ' ') + " short");
    // Short text is not padded: the third line is 20 + 16 + 1 + 5 = 42 characters. Each line adds
    // one byte for its newline.
    EXPECT_EQ(all.size(), 82u + 82u + 43u);
    EXPECT_EQ(AddDataToLog1("", "x", 60, 120, 83, 0), 1);
    std::snprintf(ProgramDir, sizeof ProgramDir, "%s/missing/", dir.c_str());
    EXPECT_EQ(AddDataToLog1("data_00.log", "x", 60, 120, 83, 0), 2);
}

TEST_F(LogFixture, DataLogTrimKeepsTheNewestLinesOnce) {
    // DataLogRate 60, DataLogMin 1, DataLogMax 2: 60 lines kept, 120 allowed.
    auto text = [](int i) {
        char b[48];
        // Padding the number to 44 fills the text field, so every line takes 82 bytes in the file
        // and the size check below is exact.
        std::snprintf(b, sizeof b, "%44d", i);
        return std::string(b);
    };
    for (int i = 1; i <= 120; ++i) ASSERT_EQ(AddDataToLog1("data_03.log", text(i).c_str(), 60, 120, 83, 3), 0);
    EXPECT_EQ(lines_of(at("data_03.log")).size(), 120u);
    ASSERT_EQ(AddDataToLog1("data_03.log", text(121).c_str(), 60, 120, 83, 3), 0);
    auto lines = lines_of(at("data_03.log"));
    ASSERT_EQ(lines.size(), 59u);
    for (std::size_t j = 0; j < lines.size(); ++j) EXPECT_EQ(lines[j].substr(37), text(63 + static_cast<int>(j)));
    EXPECT_EQ(fs::file_size(at("data_03.log")), 59u * 82u);
    for (auto& e : fs::directory_iterator(dir))  // no rotated or temporary file left
        EXPECT_EQ(e.path().filename(), "data_03.log");
}

// ---- system-log mirror ------------------------------------------------------

// Runs in a child with its own mount namespace and a listener bound at
// /dev/log; writes one line per received datagram ("-" when none came) to `out`.
// Exit 77 when the namespace cannot be made.
[[noreturn]] void syslog_child(int out, const std::string& logdir) {
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    // Must come before the tmpfs mount: with shared propagation, the new /dev would otherwise show
    // up in the parent's namespace too.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) _exit(77);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/dev/log");
    // The socket is bound before anything is logged, and datagrams queue on it, so one thread can
    // log first and receive afterwards.
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(77);
    auto take = [&] {
        pollfd p{s, POLLIN, 0};
        char buf[1024];
        std::string line = "-";
        if (poll(&p, 1, 2000) == 1) {
            ssize_t n = recv(s, buf, sizeof buf - 1, 0);
            if (n > 0) line.assign(buf, static_cast<std::size_t>(n));
        }
        line += '\n';
        (void)!write(out, line.data(), line.size());
    };
    // Silence can only be shown by waiting, so this wait is 300 ms, while take() allows 2 seconds
    // for a message that is expected.
    auto take_none = [&] {
        pollfd p{s, POLLIN, 0};
        const char* r = poll(&p, 1, 300) == 1 ? "unexpected\n" : "-\n";
        (void)!write(out, r, std::strlen(r));
    };
    std::snprintf(ProgramDir, sizeof ProgramDir, "%s/", logdir.c_str());
    INI.System.EventLog = 2;
    AddStrToLog("event.log", "file only", 1000000, 0xFFFF, 99, 0xFFFF);
    take_none();
    INI.System.EventLog = 1;
    bytes::text_put(INI.Groups[1].Name, sizeof INI.Groups[1].Name, "Group one");
    AddStrToLog("event.log", "Alarm text", 1000000, 0xFFFF, 5, 1);
    take();
    // The percent signs must arrive unchanged, which shows that the text is passed as data and not
    // as a format.
    AddStrToLog("event.log", "Life cycle %s %n", 1000000, 0xFFFF, 99, 0xFFFF);
    take();
    std::snprintf(ProgramDir, sizeof ProgramDir, "%s/missing/", logdir.c_str());
    AddStrToLog("event.log", "No file", 1000000, 0xFFFF, 91, 0xFFFF);
    take();
    // _exit skips the exit handlers and stdio buffers that the fork copied from the test program.
    _exit(0);
}

TEST_F(LogFixture, SystemLogMirrorUsesIdentityFacilityAndPriority) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        syslog_child(p[1], dir.string());
    }
    // The parent's copy of the write end has to be closed, or the read loop below would never see
    // end of file. Reading to the end before waitpid also keeps the child from blocking on a full
    // pipe.
    close(p[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no private mount namespace for a /dev/log listener";
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::vector<std::string> msgs;
    std::istringstream is(got);
    for (std::string l; std::getline(is, l);) msgs.push_back(l);
    ASSERT_EQ(msgs.size(), 4u) << got;
    EXPECT_EQ(msgs[0], "-") << "EventLog 2 must not reach the system log";
    // The logging is done in the child, so the tag carries the child's pid.
    const std::string ident = "kovmar[" + std::to_string(pid) + "]: ";
    // daemon facility (3): error = <27>, notice = <29>
    EXPECT_EQ(msgs[1].rfind("<27>", 0), 0u) << msgs[1];
    EXPECT_NE(msgs[1].find(ident + "Group one        05 Alarm text"), std::string::npos) << msgs[1];
    // The priority is facility times 8 plus severity: 3 * 8 + 5 = 29 for this notice, 3 * 8 + 3 =
    // 27 for the error above.
    EXPECT_EQ(msgs[2].rfind("<29>", 0), 0u) << msgs[2];
    // The mirrored text has no date, and a hidden code takes no columns: one blank follows the
    // name, where the file line has four.
    EXPECT_NE(msgs[2].find(ident + std::string(16, ' ') + " Life cycle %s %n"), std::string::npos) << msgs[2];
    EXPECT_NE(msgs[3].find(ident + std::string(16, ' ') + " No file"), std::string::npos)
        << "the mirror runs even when the file cannot be opened: " << msgs[3];
    auto lines = lines_of(at("event.log"));
    // Three of the four entries reached the file; "No file" was logged with a directory that does
    // not exist.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].substr(20), std::string(16, ' ') + "    Life cycle %s %n");
}

}  // namespace
