// The queue between the Sms action and the GSM worker: an SMS dropped because the queue
// is full, or still queued at the stop, is logged once per recipient who gets SMS; the
// shutdown's wait ends when the worker has handled the queue, and within the sends' own
// waits when nobody takes it.
#include "trelvane/gsm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/bytes.h"
#include "foundation/ini_record.h"
#include "tests/unit/trelvane/daemon_dir.h"

namespace {

void recipient(int slot, const char* name, const char* number) {
    bytes::text_put(INI.Sms[slot].Name, sizeof INI.Sms[slot].Name, name);
    bytes::text_put(INI.Sms[slot].TelNumber, sizeof INI.Sms[slot].TelNumber, number);
}

class GsmQueue : public daemon_test::DaemonDirTest {
protected:
    void SetUp() override {
        open_program_dir("trv_gsmq");
        INI.SmsCfg.Allowed = 1;
        gsm_queue_clear();
    }
    void TearDown() override {
        gsm_queue_clear();
        GSM_Init.store(0);
        close_program_dir();
    }
};

}  // namespace

TEST_F(GsmQueue, FullQueueAndTheStopLogEveryRecipientOfEachLostMessage) {
    recipient(0, "Alice", "+447700900123");
    recipient(1, "", "+15550001");     // unused slot
    recipient(2, "Bob", "0903 123 456");
    recipient(3, "Carl", "12a");       // never gets SMS: reported at start, not here
    for (std::size_t i = 0; i < GSM_QUEUE_SLOTS; ++i) ASSERT_EQ(GsmSmsAction("text"), GSM_QUEUED) << i;
    EXPECT_EQ(gsm_queue_length(), GSM_QUEUE_SLOTS);
    EXPECT_EQ(GsmSmsAction("one too many"), GSM_QUEUE_FULL);
    std::string log = this->log();
    EXPECT_EQ(count(log, "SMS to Alice [+447700900123] not sent: SMS queue full"), 1) << log;
    EXPECT_EQ(count(log, "SMS to Bob [0903 123 456] not sent: SMS queue full"), 1) << log;
    EXPECT_EQ(count(log, "Carl"), 0) << log;
    EXPECT_EQ(count(log, "+15550001"), 0) << log;

    gsm_queue_clear();
    log = this->log();
    EXPECT_EQ(count(log, "SMS to Alice [+447700900123] not sent: still queued at the stop"),
              static_cast<int>(GSM_QUEUE_SLOTS));
    EXPECT_EQ(count(log, "SMS to Bob [0903 123 456] not sent: still queued at the stop"),
              static_cast<int>(GSM_QUEUE_SLOTS));
    EXPECT_EQ(gsm_queue_length(), 0u);
}

TEST_F(GsmQueue, ShutdownWaitEndsWhenTheWorkerIsDoneOrTheSendsWaitsHavePassed) {
    using clock = std::chrono::steady_clock;
    EXPECT_EQ(GsmWaitForQueued(), GSM_WAIT_NONE);

    // A modem marked ready and no recipient: the bound is one worker cycle, and nobody
    // takes the message.
    GSM_Init.store(1);
    ASSERT_EQ(GsmSmsAction("nobody"), GSM_QUEUED);
    auto t0 = clock::now();
    EXPECT_EQ(GsmWaitForQueued(), GSM_WAIT_TIME_UP);
    const auto idle = clock::now() - t0;
    EXPECT_GE(idle, std::chrono::milliseconds(200));
    EXPECT_LT(idle, std::chrono::seconds(2));
    EXPECT_EQ(count(log(), "SMS not sent before the shutdown: 1 waiting for the GSM modem"), 1) << log();
    gsm_queue_clear();

    // One recipient: the bound is several seconds, but the worker's step (its write to a
    // closed port fails at once) ends the wait as soon as it is done.
    recipient(0, "Alice", "+447700900123");
    ASSERT_EQ(GsmSmsAction("to Alice"), GSM_QUEUED);
    std::thread worker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        GSMModem_Timer(nullptr);
    });
    t0 = clock::now();
    EXPECT_EQ(GsmWaitForQueued(), GSM_WAIT_SENT);
    const auto took = clock::now() - t0;
    worker.join();
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(count(log(), "SMS to Alice [+447700900123] not sent: write to the modem failed"), 1) << log();
}
