// -h and --help of every program: the usage with the options and the exit statuses on
// standard output, status 0, and nothing loaded first, so it works in a directory that
// holds no kovmar.ini (the place a new user tries it first).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/prog_dir.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

struct HelpCase {
    const char* program;
    std::vector<std::string> words;  // each must be in the usage
};

const std::vector<std::string> kDaemonWords = {"Usage:", "-debug ", "-debugmax", "-log ", "-logmax", "-test",
                                               "-nocomm", "-nothreadtest", "-clear", "-install", "--help",
                                               "Exit status", "2 configuration", "90 stopped"};

const HelpCase kCases[] = {
    {"trelvane", kDaemonWords},
    {"trelnousb", kDaemonWords},
    {"trelone", kDaemonWords},
    {"quorvix",
     {"Usage: quorvix", "-debug ", "-debugmax", "-log ", "-logmax", "-vN", "ADDRESS", "DEVICE", "--help",
      "debugv.log", "Exit status", "0 the main menu was left", "2 configuration", "6 shared memory",
      "8 no UDP socket"}},
    {"mervask",
     {"Usage: mervask", "--help", "Exit status", "1 the save confirmed", "2 configuration", "5 language file",
      "no debug log"}},
};

}  // namespace

TEST(HelpOptions, EveryProgramPrintsItsUsageAndEndsWithZeroWithoutAConfiguration) {
    for (const HelpCase& c : kCases) {
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"-debug", "-h"}}) {
            SCOPED_TRACE(std::string(c.program) + " " + args.back());
            ProgDir dir("trv_help");  // empty: no kovmar.ini, no language file
            std::vector<std::string> argv = {dir.install(c.program)};
            argv.insert(argv.end(), args.begin(), args.end());
            Process proc;
            ASSERT_TRUE(proc.start(argv, {.cwd = dir.path(), .stdout_path = dir.file("out.txt")}));
            auto st = proc.wait(20s);
            ASSERT_TRUE(st.has_value());
            const std::string out = dir.read("out.txt");
            EXPECT_EQ(*st, 0) << out;
            for (const std::string& w : c.words) EXPECT_NE(out.find(w), std::string::npos) << w << " missing in:\n" << out;
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back(), '\n');
            EXPECT_EQ(out.find("Cannot load"), std::string::npos) << out;
            EXPECT_FALSE(dir.exists("event.log"));
        }
    }
}

// Without -h the viewer and the configuration program still refuse to start without
// their configuration: help is the only thing that works there.
TEST(HelpOptions, WithoutHelpAMissingConfigurationStillEndsWithTwo) {
    for (const char* program : {"quorvix", "mervask"}) {
        SCOPED_TRACE(program);
        ProgDir dir("trv_help");
        Process proc;
        ASSERT_TRUE(proc.start({dir.install(program), "-hx"}, {.cwd = dir.path(), .stdout_path = dir.file("out.txt")}));
        auto st = proc.wait(20s);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(*st, 2) << dir.read("out.txt");
        EXPECT_EQ(dir.read("out.txt").find("Usage:"), std::string::npos);
    }
}
