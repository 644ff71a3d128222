// Copies of a unit's record while another thread writes it: the in-daemon copy (under the
// writers' lock, with the daemon's own settings laid over) and the sequence-count copy a
// reader in another process makes are never torn; the daemon's own settings win over
// whatever the block shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "foundation/bytes.h"
#include "foundation/record_copy.h"
#include "foundation/shared_block.h"
#include "foundation/unit_conf.h"

namespace {

struct BlockImage {
    alignas(4096) unsigned char bytes[SHARED_BLOCK_SIZE];
    DeviceRecord& unit(int n) { return *reinterpret_cast<DeviceRecord*>(bytes + sm_record_offset(n)); }
};

class RecordCopy : public ::testing::Test {
protected:
    void SetUp() override {
        img_ = std::make_unique<BlockImage>();
        std::memset(img_->bytes, 0, sizeof img_->bytes);
        std::memcpy(saved_, SM_DEV, sizeof saved_);
        for (int i = 0; i < SM_UNITS; ++i) SM_DEV[i] = &img_->unit(i);
        unit_conf_reset();
        UnitConf c;
        c.named = true;
        std::strcpy(c.name, "ups-a");
        std::strcpy(c.host, "192.0.2.1");
        c.link_kind = 3;
        c.family = 14;
        c.remote_device = 2;
        c.password = 321;
        unit_conf_set(3, c);
    }
    void TearDown() override { std::memcpy(SM_DEV, saved_, sizeof saved_); }

    // One whole write: every byte of the measured data carries the same value.
    static void write_all(DeviceRecord& r, std::uint8_t v) {
        RecordWrite w(r);
        unsigned char* p = reinterpret_cast<unsigned char*>(&r.dd);
        for (std::size_t i = 0; i < sizeof r.dd; ++i) __atomic_store_n(p + i, v, __ATOMIC_RELAXED);
    }
    static bool whole(const DeviceRecord& r) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&r.dd);
        for (std::size_t i = 1; i < sizeof r.dd; ++i)
            if (p[i] != p[0]) return false;
        return true;
    }

    std::unique_ptr<BlockImage> img_;
    DeviceRecord* saved_[SM_UNITS] = {};
};

TEST_F(RecordCopy, CopiesTakenWhileAWriterRunsAreWhole) {
    DeviceRecord& r = img_->unit(3);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Writes as the decoders make them: short, one after another with a gap.
        for (std::uint8_t v = 0; !stop.load(); ++v) {
            write_all(r, v);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // A sequence copy that found the writer busy in every try says so and is no fault (a
    // slow build or a loaded machine makes that happen); one that calls itself clean and is
    // torn is.
    int torn_locked = 0, torn_seq = 0, clean_seq = 0;
    for (int k = 0; k < 3000; ++k) {
        DeviceRecord a, b;
        ASSERT_TRUE(unit_record_copy(3, a));
        if (!whole(a)) ++torn_locked;
        if (record_copy_consistent(r, b)) {
            ++clean_seq;
            if (!whole(b)) ++torn_seq;
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn_locked, 0);
    EXPECT_EQ(torn_seq, 0);
    EXPECT_GT(clean_seq, 0) << "no sequence copy got through: nothing was checked";
    EXPECT_EQ(record_seq_of(r) % 2, 0u) << "no write is under way";
}

TEST_F(RecordCopy, NestedWritesCountOnceAndTheCountStaysInItsReservedSpan) {
    DeviceRecord& r = img_->unit(3);
    const std::uint32_t before = record_seq_of(r);
    {
        RecordWrite outer(r);
        EXPECT_EQ(record_seq_of(r) % 2, 1u);
        {
            RecordWrite inner(r);  // a rebuild inside a commit
            EXPECT_EQ(record_seq_of(r) % 2, 1u);
        }
        EXPECT_EQ(record_seq_of(r) % 2, 1u) << "the inner write ended the outer one";
    }
    EXPECT_EQ(record_seq_of(r), before + 2);
    std::uint32_t at_offset;
    std::memcpy(&at_offset, reinterpret_cast<const unsigned char*>(&r) + 1098, 4);
    EXPECT_EQ(at_offset, before + 2);
}

TEST_F(RecordCopy, TheDaemonsOwnSettingsWinOverTheShownOnes) {
    DeviceRecord& r = img_->unit(3);
    bytes::text_put(r.name, sizeof r.name, "forged\nname");
    bytes::text_put(r.host, sizeof r.host, "127.0.0.9");
    r.link_kind = 0;
    r.family = 21;
    r.remote_device = 9;
    r.password = 1;
    DeviceRecord c;
    ASSERT_TRUE(unit_record_copy(3, c));
    EXPECT_EQ(bytes::text_view(c.name, sizeof c.name), "ups-a");
    EXPECT_EQ(bytes::text_view(c.host, sizeof c.host), "192.0.2.1");
    EXPECT_EQ(c.link_kind, 3);
    EXPECT_EQ(c.family, 14);
    EXPECT_EQ(c.remote_device, 2);
    EXPECT_EQ(c.password, 321);
    EXPECT_EQ(unit_conf_of(r).password, 321);

    r.name[0] = 0;  // an unnamed record in the block does not end the unit
    EXPECT_TRUE(unit_named(3));
    bytes::text_put(img_->unit(4).name, sizeof r.name, "shown only");
    EXPECT_FALSE(unit_record_copy(4, c)) << "a slot the configuration does not name stays unused";
}

}  // namespace
