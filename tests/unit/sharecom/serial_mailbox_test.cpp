// The requester side of the serial mailbox and the wake-up handed in at set-up: a post
// that puts a request in wakes it once; a refused post writes no request and wakes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "sharecom/serial_mailbox.h"

namespace {

int wakes = 0;
void count_wake() { ++wakes; }

struct MailboxWake : ::testing::Test {
    SerialRequestBlock mb{};
    void SetUp() override {
        std::memset(&mb, 0, sizeof mb);
        wakes = 0;
        serial_rq_set_wake(&count_wake);
    }
    void TearDown() override { serial_rq_set_wake(nullptr); }
};

}  // namespace

TEST_F(MailboxWake, OnlyAPostedRequestWakesTheEngine) {
    const std::uint8_t req[] = {0x01, 0x02};
    const struct {
        const char* what;
        std::uint8_t status_before;
        std::uint16_t target;
        std::uint16_t code;
        int len;
        int result;
        int wakes;
    } cases[] = {
        {"posted", MB_ANSWERED, 3, RQ_RAW_1, 2, 0, 1},
        {"a request still posted", MB_POSTED, 3, RQ_RAW_1, 2, 1, 0},
        {"a request on the line", MB_SENT, 3, RQ_RAW_2, 2, 1, 0},
        {"slot out of range", MB_ANSWERED, SM_UNITS, RQ_RAW_1, 2, MB_TIMED_OUT, 0},
        {"not a raw code", MB_ANSWERED, 3, 801, 2, MB_TIMED_OUT, 0},
        {"too long", MB_ANSWERED, 3, RQ_RAW_1, MB_DATA_MAX + 1, MB_TIMED_OUT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wakes = 0;
        mb_set_status(mb, c.status_before);
        EXPECT_EQ(serial_rq_post(mb, c.target, 14, c.code, 0, req, c.len), c.result);
        EXPECT_EQ(wakes, c.wakes);
    }
}

TEST_F(MailboxWake, WithoutAWakeUpAPostOnlyLeavesTheRequest) {
    serial_rq_set_wake(nullptr);
    const std::uint8_t req[] = {0x7F};
    ASSERT_EQ(serial_rq_post(mb, 0, 14, RQ_RAW_2, 0, req, 1), 0);
    EXPECT_EQ(mb_status(mb), MB_POSTED);
    EXPECT_EQ(mb.request[0], 0x7F);
    EXPECT_EQ(wakes, 0);
}
