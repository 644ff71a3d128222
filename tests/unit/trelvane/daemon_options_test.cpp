// The daemon's command line and its second-instance rule: what each option sets, that
// a refused option ends the reading, that unknown words are ignored, and where the
// heartbeat age turns a running flag stale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/console.h"
#include "foundation/shared_block.h"
#include "trelvane/daemon.h"

namespace {

struct Switches {
    int demon, k_monitor, k_monitor1, k_errorlog, bDebug, bDebugLog, nocomm, nothreadtest, test, simulate;
    bool operator==(const Switches&) const = default;
};

Switches current() {
    return {demon, k_monitor, k_monitor1, k_errorlog, bDebug, bDebugLog, bDebugNoComm, bDebugNoThreadTest,
            bDebugTest, bDebugSimulate};
}

int read(std::vector<std::string> args) {
    args.insert(args.begin(), "trelvane");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ReadOptions(static_cast<int>(args.size()), argv.data());
}

void PrintTo(const Switches& s, std::ostream* os) {
    *os << "demon " << s.demon << " k_monitor " << s.k_monitor << " k_monitor1 " << s.k_monitor1 << " k_errorlog "
        << s.k_errorlog << " bDebug " << s.bDebug << " bDebugLog " << s.bDebugLog << " nocomm " << s.nocomm
        << " nothreadtest " << s.nothreadtest << " test " << s.test << " simulate " << s.simulate;
}

}  // namespace

TEST(DaemonOptions, EachOptionSetsItsSwitches) {
    //                                  demon km km1 kerr dbg log nocomm nothr test sim
    const Switches none{1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        std::vector<std::string> args;
        Switches want;
    } cases[] = {
        {{}, none},
        {{"-debug"}, {0, 3, 2, 1, 1, 0, 0, 0, 0, 0}},
        {{"-debugmax"}, {0, 10, 10, 1, 1, 0, 0, 0, 0, 0}},
        {{"-log"}, {0, 3, 2, 1, 1, 1, 0, 0, 0, 0}},
        {{"-logmax"}, {0, 10, 10, 1, 1, 1, 0, 0, 0, 0}},
        {{"-test"}, {0, 10, 10, 1, 1, 1, 0, 0, 1, 0}},
        {{"-nocomm"}, {1, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {{"-nothreadtest"}, {1, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {{"-simulate"}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{"-simulate1"}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {{"-simulate2"}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
        // In order: the later trace option sets its own levels; the log switch stays.
        {{"-logmax", "-debug"}, {0, 3, 2, 1, 1, 1, 0, 0, 0, 0}},
        // Compared exactly: near misses and plain words are ignored.
        {{"-Debug", "debug", "-debug2", "--debug", "-", ""}, none},
    };
    for (const auto& c : cases) {
        ResetDaemonSwitches();
        EXPECT_EQ(read(c.args), -1);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(current(), c.want) << joined;
    }
}

TEST(DaemonOptions, RefusedOptionAndHelpEndTheReadingWithStatusZero) {
    for (const char* refused : {"-install", "-remove", "-h", "--help"}) {
        ResetDaemonSwitches();
        testing::internal::CaptureStdout();
        int r = read({"-nocomm", refused, "-debug"});
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 0);
        if (refused[1] == 'h' || refused[1] == '-')
            EXPECT_EQ(out.rfind("Usage: ", 0), 0u) << out;
        else
            EXPECT_EQ(out, std::string("\n\r ") + refused + " - This parameter not supported !\n");
        EXPECT_EQ(bDebugNoComm, 1) << "options before it are taken";
        EXPECT_EQ(bDebug, 0) << "options after it are not read";
        EXPECT_EQ(demon, 1);
    }
}

TEST(DaemonOptions, ClearAttachesAndReleasesAtOnce) {
    ResetDaemonSwitches();
    EXPECT_EQ(read({"-clear", "-nocomm"}), -1);
    EXPECT_EQ(SM, nullptr) << "the block attached for -clear is released again";
    EXPECT_EQ(bDebugNoComm, 1);
}

TEST(DaemonOptions, HeartbeatAgeDecidesWhetherARunningFlagIsAlive) {
    const std::uint32_t now = 1'800'000'000u;
    struct Case {
        std::uint8_t running;
        std::int64_t age;  // now - heartbeat
        int alive;
    } cases[] = {
        {1, 0, 1}, {1, 5, 1}, {1, 6, 0}, {1, 3600, 0},
        {1, -5, 1}, {1, -6, 0},  // a heartbeat ahead of the clock (set back) ages the same way
        {0, 0, 0},
        {1, static_cast<std::int64_t>(now), 0},  // a heartbeat of 0: never stamped
    };
    for (const auto& c : cases) {
        const auto hb = static_cast<std::uint32_t>(static_cast<std::int64_t>(now) - c.age);
        EXPECT_EQ(DaemonAlive(c.running, hb, now), c.alive) << "running " << int(c.running) << " age " << c.age;
    }
}
