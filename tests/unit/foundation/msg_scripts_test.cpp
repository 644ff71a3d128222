// Message scripts run for real: recording shell scripts in a temporary program
// directory whose name holds a blank and shell characters, so a missing quote
// would run the wrong thing. The scripts note their arguments and ups.msg.
#include "foundation/msg_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/console.h"

#include "files_helper.h"

namespace fs = std::filesystem;

namespace {

struct ScriptFixture : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // The hostile name: a blank, a command substitution, a quote, a separator.
        char tmpl[] = "/tmp/trv msg $(touch PWNED) 'q';x_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::snprintf(ProgramDir, sizeof ProgramDir, "%s/", tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A script that records its argument count, first argument and the message
    // file's content into record_<name>, then exits with `rc`.
    void make_script(const std::string& name, int rc = 0) {
        fs::path p = dir / (name + ".scr");
        std::ofstream(p) << "#!/bin/sh\n"
                            "d=$(dirname -- \"$0\")\n"
                            "{ printf 'argc=%s\\n' \"$#\"; printf 'arg=%s\\n' \"$1\"; printf 'msg='; cat -- \"$1\"; } >> \"$d/record_"
                         << name << "\"\nexit " << rc << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    std::string record(const std::string& name) const { return slurp(dir / ("record_" + name)); }
    std::string expect_run(const std::string& msg) const {
        return "argc=1\narg=" + dir.string() + "/ups.msg\nmsg=" + msg + "\n";
    }
};

TEST_F(ScriptFixture, EachChannelRunsItsScriptWithTheMessageFile) {
    struct Channel {
        const char* script;
        int (*send)(const char*);
    } channels[] = {{"ups_loc", Local_message}, {"ups_mess", Broadcast_message}, {"ups_eml", Email_message}};
    for (const Channel& c : channels) make_script(c.script);
    for (const Channel& c : channels) {
        SCOPED_TRACE(c.script);
        const std::string text = std::string("Message for ") + c.script + " $HOME `id` '\"";
        EXPECT_EQ(c.send(text.c_str()), 0);
        EXPECT_EQ(record(c.script), expect_run(text));
        EXPECT_EQ(slurp(dir / "ups.msg"), text + "\n");
    }
    EXPECT_FALSE(fs::exists(dir / "PWNED"));
    EXPECT_FALSE(fs::exists("PWNED"));
}

TEST_F(ScriptFixture, AbsentOrEmptyScriptRunsNothing) {
    EXPECT_EQ(Local_message("Nobody listens"), 0);
    EXPECT_EQ(slurp(dir / "ups.msg"), "Nobody listens\n");  // the file is still written

    std::ofstream(dir / "ups_eml.scr").flush();  // empty, even executable, counts as absent
    fs::permissions(dir / "ups_eml.scr", fs::perms::owner_all);
    EXPECT_EQ(Email_message("Mail"), 0);
    EXPECT_EQ(slurp(dir / "ups.msg"), "Mail\n");
    for (auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().filename().string().rfind("record", 0), 0u);
}

TEST_F(ScriptFixture, MessagesInARowAndAnEmptyText) {
    make_script("ups_loc");
    EXPECT_EQ(Local_message("first"), 0);
    EXPECT_EQ(Local_message("second"), 0);  // overwrites ups.msg before its run
    EXPECT_EQ(Local_message(""), 0);        // reruns with the previous file
    EXPECT_EQ(record("ups_loc"), expect_run("first") + expect_run("second") + expect_run("second"));
}

TEST_F(ScriptFixture, ScriptStatusIsReturned) {
    make_script("ups_mess", 3);
    int st = Broadcast_message("fails");
    ASSERT_NE(st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);
    EXPECT_EQ(record("ups_mess"), expect_run("fails"));
}

TEST_F(ScriptFixture, MessageFileReplacesASymlinkInsteadOfFollowingIt) {
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "untouched\n";
    fs::create_symlink(victim, dir / "ups.msg");
    EXPECT_EQ(PrepareMsgFile("new text"), 0);
    EXPECT_EQ(slurp(victim), "untouched\n");
    EXPECT_FALSE(fs::is_symlink(dir / "ups.msg"));
    EXPECT_EQ(slurp(dir / "ups.msg"), "new text\n");
    for (auto& e : fs::directory_iterator(dir))  // no temporary file left behind
        EXPECT_TRUE(e.path().filename() == "victim" || e.path().filename() == "ups.msg") << e.path();

    std::snprintf(ProgramDir, sizeof ProgramDir, "%s/missing/", dir.c_str());
    EXPECT_EQ(PrepareMsgFile("nowhere"), 1);
}

// When the new text cannot be written the script must not run: it would deliver
// the previous message as if it were this one.
TEST_F(ScriptFixture, UnwritableMessageFileRunsNoScript) {
    make_script("ups_loc");
    ASSERT_EQ(Local_message("old alarm"), 0);
    // Make "ups.msg" a directory: the written temporary file cannot replace it.
    fs::remove(dir / "ups.msg");
    fs::create_directory(dir / "ups.msg");
    EXPECT_EQ(Local_message("new alarm"), -1);
    EXPECT_EQ(record("ups_loc"), expect_run("old alarm")) << "the script ran a second time";
    for (auto& e : fs::directory_iterator(dir))  // no temporary file left behind
        EXPECT_EQ(e.path().filename().string().find("ups.msg."), std::string::npos) << e.path();
}

TEST(ShellQuote, TheShellGetsTheTextBackAndTheBufferIsRespected) {
    const std::string cases[] = {"", "plain", "a b$(x)`y`;\\n|&>", "it's", "''", "\"$HOME\"", "-n"};
    for (const std::string& in : cases) {
        SCOPED_TRACE(in);
        char quoted[128];
        std::size_t len = 0;
        ASSERT_TRUE(shell_quote(quoted, sizeof quoted, len, in));
        EXPECT_EQ(quoted[len], 0);
        EXPECT_EQ(quoted[0], '\'');
        // The shell must hand the quoted word over as one argument, unchanged.
        char tmpl[] = "/tmp/trv_quote_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        std::string cmd = "printf '%s|' " + std::string(quoted) + " > " + tmpl;
        EXPECT_EQ(run_command(cmd.c_str()), 0) << cmd;
        EXPECT_EQ(slurp(tmpl), in + "|") << cmd;
        std::remove(tmpl);
    }
    // Too small: false and nothing changed; just big enough: fits with its terminator.
    char small[8] = "ab";
    std::size_t len = 2;
    EXPECT_FALSE(shell_quote(small, sizeof small, len, "1234"));
    EXPECT_EQ(len, 2u);
    EXPECT_STREQ(small, "ab");
    EXPECT_TRUE(shell_quote(small, sizeof small, len, "123"));
    EXPECT_EQ(len, 7u);
    EXPECT_STREQ(small, "ab'123'");
}

TEST_F(ScriptFixture, FileExistGivesTheLengthOfRegularFilesOnly) {
    std::ofstream(dir / "five") << "12345";
    std::ofstream(dir / "empty").flush();
    fs::create_directory(dir / "sub");
    struct Case {
        std::string path;
        unsigned long len;
    } cases[] = {
        {(dir / "five").string(), 5}, {(dir / "empty").string(), 0}, {(dir / "missing").string(), 0},
        {(dir / "sub").string(), 0},  {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(file_exist(c.path.c_str()), c.len) << c.path;
    EXPECT_EQ(file_exist(nullptr), 0u);
}

}  // namespace
