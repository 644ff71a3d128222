// trelone's pause before each pass: it waits on the serial line rather than sleeping a
// fixed time, so it ends early when a byte arrives or a stop is requested, lasts the
// whole tick when nothing happens, and a line that hung up does not turn it into a spin;
// the first bytes of an awaited answer keep it going while the rest is on its way.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "sharecom/frames.h"
#include "sharecom/serial_line.h"
#include "tests/unit/sharecom/serial_pty.h"
#include "trelvane/comm_timer.h"
#include "trelvane/main_loop.h"

using namespace std::chrono_literals;

namespace {

// What the pause may last at most right now: one tick, and not past the next second.
std::chrono::milliseconds expected_full() {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    return std::chrono::milliseconds(std::min<long>(250, 1000 - wall.tv_nsec / 1000000L));
}

class CommPause : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(main_loop_init(), 0);
        install_handlers();
        ASSERT_EQ(pipe(p_), 0);
        port = p_[0];
        serial_dev = 1;
        serial_error = 0;
    }
    void TearDown() override {
        port = -1;
        serial_dev = 0;
        if (p_[0] >= 0) close(p_[0]);
        if (p_[1] >= 0) close(p_[1]);
        install_handlers();  // clears the stop request again
    }
    // Duration of one pause, and how long it should have lasted with nothing happening.
    std::chrono::milliseconds timed(std::chrono::milliseconds* full) {
        *full = expected_full();
        const auto t0 = std::chrono::steady_clock::now();
        DaemonCommPause(1000);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }
    int p_[2] = {-1, -1};
};

}  // namespace

TEST_F(CommPause, QuietLineWaitsTheTickAndAByteEndsItEarly) {
    std::chrono::milliseconds full;
    const auto quiet = timed(&full);
    EXPECT_GE(quiet, full - 20ms) << "returned without anything to do: a spin";
    EXPECT_LE(quiet, 300ms);

    std::thread writer([&] {
        std::this_thread::sleep_for(30ms);
        (void)!write(p_[1], "x", 1);
    });
    const auto woke = timed(&full);
    writer.join();
    EXPECT_LT(woke, std::min(full, std::chrono::milliseconds(150)) + 20ms);
    char c;
    ASSERT_EQ(read(p_[0], &c, 1), 1);
}

TEST_F(CommPause, HungUpLineDoesNotSpin) {
    close(p_[1]);
    p_[1] = -1;
    std::chrono::milliseconds full;
    const auto d = timed(&full);
    EXPECT_GE(d, full - 20ms);
}

// Last in this file: a stop request cannot be taken back within the process (its wake-up
// channel stays readable), so nothing may wait after it.
TEST_F(CommPause, StopRequestEndsItAtOnce) {
    std::thread stopper([] {
        std::this_thread::sleep_for(30ms);
        signal_handler(SIGTERM);
    });
    std::chrono::milliseconds full;
    const auto d = timed(&full);
    stopper.join();
    EXPECT_LT(d, std::min(full, std::chrono::milliseconds(150)) + 20ms);
    const auto again = timed(&full);
    EXPECT_LT(again, 20ms) << "with a stop requested there is nothing to wait for";
}

// A TORVA answer awaited on a 2400 Bd line: its first byte does not end the pause (the
// rest takes about 425 ms, more than the tick), the whole answer there at once does, and
// so does a byte while nothing is awaited.
TEST_F(CommPause, TheFirstBytesOfAnAwaitedAnswerDoNotEndIt) {
    serial_test::Pty pty;
    ASSERT_TRUE(pty.ok());
    serial_test::PrivateBlock block;
    std::snprintf(use_port, sizeof use_port, "%s", pty.slave.c_str());
    serial_set_nonblocking(true);
    ASSERT_EQ(setup_tty(2400), 0);
    frames_reset();
    actual_type = FRAME_TORVA;
    struct Row {
        const char* what;
        std::size_t bytes;
        bool awaited;
        bool goes_on;
    };
    for (const Row row : {Row{"first byte of an awaited answer", 1, true, true},
                          Row{"whole answer at once", TORVA_STATUS_LEN, true, false},
                          Row{"a byte while nothing is awaited", 1, false, false}}) {
        SCOPED_TRACE(row.what);
        if (row.awaited) {
            await_answer();
        } else {
            cakaj_data = 0;
        }
        std::chrono::milliseconds full;
        std::thread writer([&] {
            std::this_thread::sleep_for(20ms);
            std::vector<std::uint8_t> b(row.bytes, 0x11);
            b[0] = 0xC0;
            pty.write_all(b);
        });
        const auto d = timed(&full);
        writer.join();
        if (row.goes_on) {
            EXPECT_GE(d, full - 20ms);
            EXPECT_LE(d, full + 20ms) << "never longer than the pause";
        } else {
            EXPECT_LT(d, std::min(full, std::chrono::milliseconds(150)) + 20ms);
        }
        tcflush(port, TCIFLUSH);
    }
    close_tty();
    serial_set_nonblocking(false);
    frames_reset();
}
