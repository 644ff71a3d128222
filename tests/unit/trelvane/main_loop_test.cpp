// The main loop's cycle with a driven clock, and the stop request: the handler only
// records it, once; every wait ends on it at once, from whatever thread waits; the
// test mode ends after 20 s, logged once; the heartbeat and running flag are published.
#include <gtest/gtest.h>

#include "tests/unit/trelvane/daemon_dir.h"
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"
#include "trelvane/daemon.h"
#include "trelvane/main_loop.h"
#include "foundation/clock.h"

using namespace std::chrono_literals;

namespace {

class MainLoop : public daemon_test::DaemonDirTest {
protected:
    void SetUp() override {
        open_program_dir("trv_mainloop");
        ResetDaemonSwitches();
        ASSERT_EQ(main_loop_init(), 0);
        install_handlers();
        main_loop = 1;
        set_agent_running(1);
    }
    void TearDown() override { close_program_dir(); }
};

}  // namespace

TEST_F(MainLoop, CycleBeginPublishesHeartbeatAndRunningFlag) {
    main_cycle_begin(1'700'000'123u);
    EXPECT_EQ(real_time.load(), 1'700'000'123u);
    EXPECT_EQ(SM->heartbeat, 1'700'000'123u);
    EXPECT_EQ(SM->running, 1);
    SM->running = 0;  // cleared by a viewer that judged us stale
    main_cycle_begin(1'700'000'124u);
    EXPECT_EQ(SM->running, 1) << "a live daemon puts its flag back";
    set_agent_running(0);  // as the stops (and the system shutdown) do
    main_cycle_begin(1'700'000'125u);
    EXPECT_EQ(SM->running, 0);
    EXPECT_EQ(SM->heartbeat, 1'700'000'125u);
}

TEST_F(MainLoop, TestModeEndsAfterTwentySecondsAndLogsOnce) {
    const std::uint32_t t0 = 1'700'000'000u;
    bDebugTest = 1;
    bDebugTestTime = t0;
    struct Step {
        std::uint32_t now;
        int loop_after;
    } steps[] = {
        {t0, 1}, {t0 + 1, 1}, {t0 + 19, 1}, {t0 + 20, 0},
        {t0 + 21, 0}, {t0 + 22, 0},  // keep-alive cycles inside the last pass
    };
    for (const auto& s : steps) {
        main_cycle_begin(s.now);
        EXPECT_EQ(main_loop.load(), s.loop_after) << "at t0+" << (s.now - t0);
    }
    EXPECT_EQ(count(log(), "Test mode stops"), 1) << log();
}

TEST_F(MainLoop, TestModeSurvivesTheClockBeingSetBack) {
    const std::uint32_t t0 = 1'700'000'000u;
    bDebugTest = 1;
    bDebugTestTime = t0;
    main_cycle_begin(t0 - 3600);  // the clock went back an hour
    EXPECT_EQ(main_loop.load(), 1);
    main_cycle_begin(t0 - 3600 + 19);
    EXPECT_EQ(main_loop.load(), 1);
    main_cycle_begin(t0 - 3600 + 20);
    EXPECT_EQ(main_loop.load(), 0);
}

TEST_F(MainLoop, WithoutTestModeTheLoopRunsOn) {
    main_cycle_begin(1'700'000'000u);
    main_cycle_begin(1'700'009'000u);
    EXPECT_EQ(main_loop.load(), 1);
    EXPECT_EQ(log().find("Test mode"), std::string::npos);
}

// The stop request wakes a wait in another thread at once, even though no signal
// interrupts that thread (with workers, a signal lands on any of them).
TEST_F(MainLoop, StopRequestEndsWaitsInEveryThread) {
    std::atomic<int> result{-1};
    std::atomic<long long> took_ms{-1};
    std::thread waiter([&] {
        auto t = std::chrono::steady_clock::now();
        result = stop_wait_ms(5000);
        took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(stop_requested());
    ::raise(SIGTERM);  // delivered to this thread, not to the waiter
    waiter.join();
    EXPECT_TRUE(stop_requested());
    EXPECT_EQ(result.load(), 1);
    EXPECT_LT(took_ms.load(), 1000);
    // Requested once: later waits end at once, a second signal changes nothing.
    ::raise(SIGINT);
    EXPECT_TRUE(stop_requested());
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_wait_ms(3000), 1);
    EXPECT_EQ(main_wait(3000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t, 200ms);
}

TEST_F(MainLoop, WaitWithoutStopRunsItsFullTime) {
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_wait_ms(150), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t, 150ms);
}

TEST_F(MainLoop, AlarmSignalIsOnlyTracedByTheMainThread) {
    bDebug = 1;
    ::raise(SIGALRM);
    testing::internal::CaptureStdout();
    main_cycle_end(0);
    main_cycle_end(0);
    std::string out = testing::internal::GetCapturedStdout();
    bDebug = 0;
    EXPECT_EQ(count(out, "received SIGALRM signal."), 1) << out;
    EXPECT_FALSE(stop_requested());
}

// A long wait of the main thread keeps the heartbeat fresh, so a second daemon or the
// viewer never takes a busy daemon for a dead one.
TEST_F(MainLoop, LongWaitOfTheMainThreadKeepsTheHeartbeat) {
    SM->heartbeat = 1;
    const auto before = static_cast<std::uint32_t>(trv_wall_seconds());
    EXPECT_EQ(main_wait(2200), 0);
    const auto hb = SM->heartbeat;
    EXPECT_GE(hb, before + 1);
    EXPECT_LE(static_cast<std::uint32_t>(trv_wall_seconds()) - hb, 1u);
    EXPECT_EQ(SM->running, 1);
}

// A keep-alive cycle in a worker pauses only: the heartbeat and the clock belong to
// the main thread.
TEST_F(MainLoop, KeepAliveInAWorkerLeavesTheMainThreadsState) {
    real_time = 42;
    SM->heartbeat = 42;
    std::thread worker([] { main_wait(300); });
    worker.join();
    EXPECT_EQ(real_time.load(), 42u);
    EXPECT_EQ(SM->heartbeat, 42u);
}
