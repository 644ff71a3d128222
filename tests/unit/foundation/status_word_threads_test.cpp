// The status word rebuilt by several threads at once, as the serial reader, the request
// engine and the network thread do: each on-battery period is counted once, the results
// are whole, and the field accessors read the same values in and outside the block.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/model_id.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"

namespace {

// The rebuild reads the process clock; the tests set it here.
std::atomic<std::time_t> g_now{0};
std::time_t test_clock() { return g_now.load(); }

// A record where the block keeps unit 0: after the header, in page-aligned memory.
struct BlockImage {
    alignas(4096) unsigned char bytes[SHARED_BLOCK_SIZE];
    DeviceRecord& unit(int n) { return *reinterpret_cast<DeviceRecord*>(bytes + sm_record_offset(n)); }
};

constexpr std::uint16_t kTorvaOnBattery = 0x0008;  // status word bit 3 of the answer

class StatusWordThreads : public ::testing::Test {
protected:
    void SetUp() override {
        saved_clock_ = trv_set_clock(test_clock);
        g_now = 5000;
        img_ = std::make_unique<BlockImage>();
        std::memset(img_->bytes, 0, sizeof img_->bytes);
        DeviceRecord& r = rec();
        r.family = FamilyTorva;
        r.dd.nominal_va = 1;
        r.dd.batt_capacity = 80;
        r.dd.runtime = 42;
    }
    void TearDown() override { trv_set_clock(saved_clock_); }
    DeviceRecord& rec() { return img_->unit(3); }

private:
    std::unique_ptr<BlockImage> img_;
    TrvClock saved_clock_ = nullptr;
};

}  // namespace

// Rebuilds racing on the start of an on-battery period count it once, every time.
TEST_F(StatusWordThreads, ConcurrentRebuildsCountEachOnBatteryPeriodOnce) {
    DeviceRecord& r = rec();
    constexpr int kThreads = 4;
    constexpr int kPeriods = 400;
    std::atomic<int> go{0}, done{0};
    std::atomic<bool> quit{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            int seen = 0;
            while (!quit.load()) {
                const int g = go.load();
                if (g == seen) {
                    std::this_thread::yield();
                    continue;
                }
                seen = g;
                UpravaUPSShutStatus(r);
                done.fetch_add(1);
            }
        });
    for (int p = 1; p <= kPeriods; ++p) {
        r.dd.alarm_word = kTorvaOnBattery;
        done = 0;
        go.fetch_add(1);  // all threads rebuild the same change at once
        while (done.load() < kThreads) std::this_thread::yield();
        ASSERT_EQ(r.onbatt_count, p) << "period " << p << " counted more than once";
        ASSERT_EQ(r.onbatt_start, 5000u);
        r.dd.alarm_word = 0;
        UpravaUPSShutStatus(r);
        ASSERT_EQ(r.onbatt_start, 0u);
    }
    quit = true;
    for (auto& t : threads) t.join();
}

// The accessors give the rebuild's results, from the block and from an unaligned copy.
TEST_F(StatusWordThreads, AccessorsReadWholeValuesInAndOutsideTheBlock) {
    DeviceRecord& r = rec();
    r.dd.alarm_word = kTorvaOnBattery;
    UpravaUPSShutStatus(r);
    set_alive_stamp(r, 0x11223344u);

    alignas(8) unsigned char raw[sizeof(DeviceRecord) + 1];
    std::memcpy(raw + 1, &r, sizeof r);  // a private copy at an odd address
    const DeviceRecord& copy = *reinterpret_cast<const DeviceRecord*>(raw + 1);
    const DeviceRecord* const places[] = {&r, &copy};
    for (const DeviceRecord* p : places) {
        SCOPED_TRACE(p == &r ? "block" : "copy");
        EXPECT_EQ(status_word_of(*p), SW_ON_BATTERY);
        EXPECT_EQ(runtime_of(*p), 42u);
        EXPECT_EQ(capacity_of(*p), 80u);
        EXPECT_EQ(alive_stamp_of(*p), 0x11223344u);
        EXPECT_EQ(rec_load_u16(*p, offsetof(DeviceRecord, onbatt_count)), 1u);
        EXPECT_EQ(rec_load_u32(*p, offsetof(DeviceRecord, onbatt_start)), 5000u);
        EXPECT_EQ(rec_load_u8(*p, offsetof(DeviceRecord, family)), FamilyTorva);
    }

    DeviceRecord& w = *reinterpret_cast<DeviceRecord*>(raw + 1);
    rec_store_u32(w, offsetof(DeviceRecord, alive_stamp), 7u);
    rec_store_u16(w, offsetof(DeviceRecord, status_word), 0xBEEF);
    rec_store_u8(w, offsetof(DeviceRecord, comm_code), 9);
    EXPECT_EQ(w.alive_stamp, 7u);
    EXPECT_EQ(w.status_word, 0xBEEF);
    EXPECT_EQ(w.comm_code, 9);

    ClearUPSShutStatus(r);
    EXPECT_EQ(r.status_word, 0);
    EXPECT_EQ(r.onbatt_start, 0u);
    EXPECT_EQ(r.onbatt_count, 0);
    EXPECT_EQ(r.onbatt_seconds, 0);
    EXPECT_EQ(r.runtime_min, 0);
    EXPECT_EQ(r.capacity_pct, 0);
}

// A change made through ChangeAndRebuild is never seen half done by another thread's
// rebuild: that rebuild waits until the change and its own rebuild are over.
TEST_F(StatusWordThreads, RebuildOfAnotherThreadWaitsForAChangeInProgress) {
    DeviceRecord& r = rec();
    static std::atomic<int> phase{0};
    phase = 0;
    std::thread other;
    ChangeAndRebuild(
        r,
        [](DeviceRecord& u, const void* ctx) {
            auto* t = static_cast<std::thread*>(const_cast<void*>(ctx));
            u.dd.alarm_word = kTorvaOnBattery;  // first half of the change
            *t = std::thread([&u] {
                UpravaUPSShutStatus(u);
                phase = phase.load() == 2 ? 3 : -1;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            u.dd.batt_capacity = 10;  // second half
            phase = 2;
            return true;
        },
        &other);
    other.join();
    EXPECT_EQ(phase.load(), 3) << "the other rebuild ran inside the change";
    EXPECT_EQ(r.status_word, SW_ON_BATTERY);
    EXPECT_EQ(r.capacity_pct, 10);
    EXPECT_EQ(r.onbatt_count, 1) << "counted once by the two rebuilds";
}
