// Status word of each model family from decoded bytes (one table per family),
// the viewer's variant, communication loss and the on-battery bookkeeping.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/model_id.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"

namespace {

// The rebuild reads the process clock; the tests set it here.
std::atomic<std::time_t> g_now{0};
// A plain function, so that it can be handed to trv_set_clock; tests move time by storing into
// g_now.
std::time_t test_clock() { return g_now.load(); }

// Decoded bytes of one case: TORVA status word and alarm bytes 400..402, QUELM
// flag byte and status characters 417..420.
struct Input {
    // The zero defaults let a case name only the bytes it is about. Designated initializers must
    // follow the order of declaration, so moving a field here breaks the tables below.
    std::uint16_t s = 0;
    std::uint8_t d400 = 0, d401 = 0, d402 = 0;
    std::uint8_t m = 0;
    std::uint8_t b417 = 0, b418 = 0, b419 = 0, b420 = 0;
};

class StatusWordTest : public ::testing::Test {
protected:
    // The program kind and the clock are process-wide, so both are saved here and put back in
    // TearDown. The clock starts at 1000 and not at 0, because an onbatt_start of 0 stands for no
    // running period.
    void SetUp() override {
        saved_kind_ = ProgramKind;
        saved_clock_ = trv_set_clock(test_clock);
        ProgramKind = PrgTrelvane;
        g_now = 1000;
        rec_ = std::make_unique<DeviceRecord>();
        std::memset(rec_.get(), 0, sizeof(DeviceRecord));
    }
    void TearDown() override {
        ProgramKind = saved_kind_;
        trv_set_clock(saved_clock_);
    }
    DeviceRecord& rec() { return *rec_; }
    // Wiping the record first removes the former word, the on-battery bookkeeping and the
    // communication code, so the result depends only on the family, the input and ProgramKind.
    std::uint16_t word_of(std::uint8_t family, const Input& in) {
        DeviceRecord& r = rec();
        std::memset(&r, 0, sizeof r);
        r.family = family;
        r.dd.nominal_va = 1;  // keep the nominal-power fill out of these cases
        r.dd.alarm_word = in.s;
        r.dd.alarm_bytes[0] = in.d400;
        r.dd.alarm_bytes[1] = in.d401;
        r.dd.alarm_bytes[2] = in.d402;
        r.dd.flag_byte = in.m;
        // Status character n sits at index n - 416, so 417 goes to index 1; index 0 stays zero.
        r.dd.status_bytes[1] = in.b417;
        r.dd.status_bytes[2] = in.b418;
        r.dd.status_bytes[3] = in.b419;
        r.dd.status_bytes[4] = in.b420;
        UpravaUPSShutStatus(r);
        return r.status_word;
    }

private:
    std::unique_ptr<DeviceRecord> rec_;
    int saved_kind_ = 0;
    TrvClock saved_clock_ = nullptr;
};

// d-bit n of the TORVA alarm bytes: byte 400 + n / 8, bit n % 8.
constexpr std::uint8_t D(int n) { return static_cast<std::uint8_t>(1u << (n % 8)); }

// Some inputs count only together. Battery low, s bit 4, gives 0x0002 only with on battery, s bit
// 3: 0x0018 gives 0x0006 but 0x0010 alone gives 0. Bits 2..7 of character 419 give 0x0080 only
// when neither 419.1 nor d18 has set standby, 0x0420.
TEST_F(StatusWordTest, TorvaFamilyTable) {
    struct Case {
        const char* what;
        Input in;
        // The two programs differ only when d19 is set: the daemon then adds 0x0020 and drops
        // bypass, 0x0008, while the viewer keeps bypass. For s 0x000A with d19 the daemon has
        // 0x0004 + 0x0020 + 0x0800 = 0x0824 and the viewer 0x0004 + 0x0008 + 0x0800 = 0x080C.
        std::uint16_t daemon, viewer;
    } cases[] = {
        {"nothing", {}, 0x0000, 0x0000},
        {"on battery, battery low", {.s = 0x0018}, 0x0006, 0x0006},
        {"on battery", {.s = 0x0008}, 0x0004, 0x0004},
        {"battery low alone", {.s = 0x0010}, 0x0000, 0x0000},
        {"overload", {.s = 0x0080}, 0x0001, 0x0001},
        {"s bit 6", {.s = 0x0040}, 0x0100, 0x0100},
        {"s bit 2", {.s = 0x0004}, 0x0200, 0x0200},
        {"bypass by s bit 1", {.s = 0x0002}, 0x0008, 0x0008},
        {"bypass by d0", {.d400 = D(0)}, 0x0008, 0x0008},
        {"bypass by d12", {.d401 = D(12)}, 0x0008, 0x0008},
        {"bypass by d13", {.d401 = D(13)}, 0x0008, 0x0008},
        {"bypass by d14", {.d401 = D(14)}, 0x0008, 0x0008},
        {"d1 means nothing", {.d400 = D(1)}, 0x0000, 0x0000},
        {"summary by d2", {.d400 = D(2)}, 0x0010, 0x0010},
        {"summary by d7", {.d400 = D(7)}, 0x0010, 0x0010},
        {"summary by d8", {.d401 = D(8)}, 0x0010, 0x0010},
        {"summary by d11", {.d401 = D(11)}, 0x0010, 0x0010},
        {"d15 means nothing", {.d401 = D(15)}, 0x0000, 0x0000},
        {"d16 alarm", {.d402 = D(16)}, 0x0040, 0x0040},
        {"d18 standby", {.d402 = D(18)}, 0x0420, 0x0420},
        {"d19 alone", {.d402 = D(19)}, 0x0820, 0x0800},
        {"d20", {.d402 = D(20)}, 0x0800, 0x0800},
        {"d23", {.d402 = D(23)}, 0x0800, 0x0800},
        {"d17, d21, d22 mean nothing", {.d402 = static_cast<std::uint8_t>(D(17) | D(21) | D(22))}, 0x0000, 0x0000},
        {"419.1 standby", {.b419 = 0x02}, 0x0420, 0x0420},
        {"419 bits 2..7", {.b419 = 0x04}, 0x0080, 0x0080},
        {"419 bit 7", {.b419 = 0x80}, 0x0080, 0x0080},
        {"419 bit 0 means nothing", {.b419 = 0x01}, 0x0000, 0x0000},
        {"419 bits 2..7 with 419.1", {.b419 = 0x06}, 0x0420, 0x0420},
        {"419 bits 2..7 with d18", {.d402 = D(18), .b419 = 0x04}, 0x0420, 0x0420},
        {"s 0x000A with d19", {.s = 0x000A, .d402 = D(19)}, 0x0824, 0x080C},
        {"d0 with d19", {.d400 = D(0), .d402 = D(19)}, 0x0820, 0x0808},
        {"QUELM bytes are not read", {.m = 0xFF, .b417 = 0xFF, .b418 = 0xFF, .b420 = 0xFF}, 0x0000, 0x0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The kind must be set again on each pass, since the pass before ended as the viewer.
        ProgramKind = PrgTrelvane;
        EXPECT_EQ(word_of(FamilyTorva, c.in), c.daemon);
        ProgramKind = PrgQuorvix;
        EXPECT_EQ(word_of(FamilyTorva, c.in), c.viewer);
    }
}

// Flag bits 0..6 are taken over unchanged and single bits of the status characters are added. With
// the four characters at 0xFF the sum is 0x0010 + 0x0040 + 0x0100 + 0x0200 + 0x0800 + 0x1000 +
// 0x2000 = 0x3B50, so their other bits add nothing. The word is the same for both programs.
TEST_F(StatusWordTest, QuelmFamilyTable) {
    struct Case {
        const char* what;
        Input in;
        std::uint16_t word;
    } cases[] = {
        {"nothing", {}, 0x0000},
        {"flag 0x84: bit 7 dropped", {.m = 0x84}, 0x0004},
        {"flag bits 0..6 map one to one", {.m = 0x7F}, 0x007F},
        {"battery low on battery", {.m = 0x06}, 0x0006},
        {"420.3 summary", {.b420 = 0x08}, 0x0010},
        {"420.1 alarm", {.b420 = 0x02}, 0x0040},
        {"418.0", {.b418 = 0x01}, 0x0100},
        {"418.3", {.b418 = 0x08}, 0x0200},
        {"419.2", {.b419 = 0x04}, 0x0800},
        {"417.2 line interactive", {.b417 = 0x04}, 0x1000},
        {"419.1", {.b419 = 0x02}, 0x2000},
        {"all status characters", {.b417 = 0xFF, .b418 = 0xFF, .b419 = 0xFF, .b420 = 0xFF}, 0x3B50},
        {"TORVA bytes are not read", {.s = 0xFFFF, .d400 = 0xFF, .d401 = 0xFF, .d402 = 0xFF}, 0x0000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int kind : {PrgTrelvane, PrgQuorvix}) {
            ProgramKind = kind;
            EXPECT_EQ(word_of(FamilyQuelm, c.in), c.word);
        }
    }
}

TEST_F(StatusWordTest, OtherFamiliesHaveNoWord) {
    Input all{.s = 0xFFFF, .d400 = 0xFF, .d401 = 0xFF, .d402 = 0xFF, .m = 0xFF,
              .b417 = 0xFF, .b418 = 0xFF, .b419 = 0xFF, .b420 = 0xFF};
    // A range for over a braced list needs one element type, hence the typed zero.
    for (std::uint8_t family : {FamilyQuelmSts, FamilyZorve, FamilyNone, std::uint8_t{0}}) {
        SCOPED_TRACE(unsigned{family});
        EXPECT_EQ(word_of(family, all), 0x0000);
        // word_of has just wiped the record, so the code must be set after it. Loss keeps the last
        // bits and adds 0x8000; the last word was 0, so 0x8000 stands alone.
        rec().comm_code = 254;
        UpravaUPSShutStatus(rec());
        EXPECT_EQ(rec().status_word, 0x8000);
    }
}

TEST_F(StatusWordTest, CapacityRuntimeAndNominalPower) {
    DeviceRecord& r = rec();
    r.family = FamilyTorva;
    struct Cap {
        // 255 marks an unknown capacity and widens to 0xFFFF, while 254 still passes as a plain
        // number. The runtime is copied as it is, including 0xFFFF.
        std::uint16_t in, out;
    } caps[] = {{0, 0}, {100, 100}, {254, 254}, {255, 0xFFFF}, {0xFFFF, 0xFFFF}};
    for (auto c : caps) {
        r.dd.batt_capacity = c.in;
        r.dd.runtime = 42;
        UpravaUPSShutStatus(r);
        EXPECT_EQ(r.capacity_pct, c.out) << c.in;
        EXPECT_EQ(r.runtime_min, 42);
    }
    r.family = FamilyQuelm;
    r.dd.batt_capacity = 255;
    r.dd.runtime = 0xFFFF;
    UpravaUPSShutStatus(r);
    EXPECT_EQ(r.capacity_pct, 0xFFFF);
    EXPECT_EQ(r.runtime_min, 0xFFFF);

    // A missing nominal power is worked out from the model code by whole-number division: 2999 /
    // 10 gives 299. The three-phase rows fit (code - 3000) / 10, so 4500 gives 150 and 4620 gives
    // 162. The raw bytes come low byte first: 0x0C, 0x12 is 0x120C, or 4620.
    struct Nominal {
        std::uint16_t model_code;
        std::uint8_t raw98, raw99;
        std::uint16_t before, after;
    } noms[] = {
        {1000, 0, 0, 0, 100},
        {2999, 0, 0, 0, 299},
        {4500, 0, 0, 0, 150},      // three-phase output
        {3000, 0, 0, 0, 0},
        {0, 0xE8, 0x03, 0, 100},   // code 1000 from device data bytes 98, 99 (raw answer 2, 3)
        {0, 0x0C, 0x12, 0, 162},   // 4620: three-phase
        {0, 0, 0, 0, 0},           // no model code anywhere: no nominal power made up
        {1000, 0, 0, 77, 77},      // already known: kept
    };
    for (auto n : noms) {
        SCOPED_TRACE(n.model_code);
        // Without the wipe the nominal power from the case before would count as already known and
        // be kept.
        std::memset(&r, 0, sizeof r);
        r.family = FamilyTorva;
        r.dd.model_code = n.model_code;
        r.dd.raw_answer[2] = n.raw98;
        r.dd.raw_answer[3] = n.raw99;
        // Reading the code from these indexes would give 0x6655, and the row without a model code
        // would then get a nominal power.
        r.dd.raw_answer[98] = 0x55;  // frame bytes far from the model code
        r.dd.raw_answer[99] = 0x66;
        r.dd.nominal_va = n.before;
        UpravaUPSShutStatus(r);
        EXPECT_EQ(r.dd.nominal_va, n.after);
        // A code found in the raw bytes is used for the calculation only; model_code itself stays
        // 0.
        EXPECT_EQ(r.dd.model_code, n.model_code);
    }
    // QUELM units never get the TORVA nominal-power fill.
    std::memset(&r, 0, sizeof r);
    r.family = FamilyQuelm;
    r.dd.model_code = 1000;
    UpravaUPSShutStatus(r);
    EXPECT_EQ(r.dd.nominal_va, 0);
}

TEST_F(StatusWordTest, OnBatteryPeriodsAndCommunicationLoss) {
    DeviceRecord& r = rec();
    r.family = FamilyTorva;
    r.dd.nominal_va = 1;
    r.dd.batt_capacity = 80;
    r.dd.runtime = 12;
    // Unlike word_of, this keeps the record between calls, so the word, start time and count carry
    // over from one step to the next.
    auto step = [&](std::uint32_t now, std::uint16_t s, std::uint8_t comm) {
        g_now = now;
        r.dd.alarm_word = s;
        r.comm_code = comm;
        UpravaUPSShutStatus(r);
    };
    // The rows form one history and must run in order. Communication code 200 still counts as
    // connected and 201 as lost. A loss clears start and seconds but keeps the count, so being on
    // battery at 1030 opens period 2. At 1025 the input would give 0x0006, but the word stays
    // 0x8004.
    struct Row {
        std::uint32_t now;
        std::uint16_t s;
        std::uint8_t comm;
        std::uint16_t word;
        std::uint32_t start;
        std::uint16_t seconds, count, capacity, runtime;
    } rows[] = {
        {1000, 0x0000, 0, 0x0000, 0, 0, 0, 80, 12},
        {1005, 0x0008, 0, 0x0004, 1005, 0, 1, 80, 12},
        {1015, 0x0008, 0, 0x0004, 1005, 10, 1, 80, 12},
        {1020, 0x0000, 254, 0x8004, 0, 0, 1, 0xFFFF, 0xFFFF},  // lost: last bits kept
        {1025, 0x0018, 201, 0x8004, 0, 0, 1, 0xFFFF, 0xFFFF},  // still lost: nothing rebuilt
        {1030, 0x0008, 200, 0x0004, 1030, 0, 2, 80, 12},        // back and on battery: new period
        {1031, 0x0018, 0, 0x0006, 1030, 1, 2, 80, 12},
        {1040, 0x0000, 0, 0x0000, 0, 0, 2, 80, 12},
        {1050, 0x0008, 0, 0x0004, 1050, 0, 3, 80, 12},
    };
    for (const auto& w : rows) {
        SCOPED_TRACE(w.now);
        step(w.now, w.s, w.comm);
        EXPECT_EQ(r.status_word, w.word);
        EXPECT_EQ(r.onbatt_start, w.start);
        EXPECT_EQ(r.onbatt_seconds, w.seconds);
        EXPECT_EQ(r.onbatt_count, w.count);
        EXPECT_EQ(r.capacity_pct, w.capacity);
        EXPECT_EQ(r.runtime_min, w.runtime);
    }
    // A period longer than 65535 s wraps the seconds counter and goes on.
    step(1050 + 65535, 0x0008, 0);
    // The seconds are kept in 16 bits: 65535 fits, 65536 becomes 0 and 65537 becomes 1. Start and
    // count stay the same, so zero seconds does not by itself mean a new period.
    EXPECT_EQ(r.onbatt_seconds, 65535);
    step(1050 + 65536, 0x0008, 0);
    EXPECT_EQ(r.onbatt_seconds, 0);
    step(1050 + 65537, 0x0008, 0);
    EXPECT_EQ(r.onbatt_seconds, 1);
    EXPECT_EQ(r.onbatt_count, 3);
    EXPECT_EQ(r.onbatt_start, 1050u);

    // The cast names the pointer type, since the function is called with both a record and a
    // pointer to one.
    UpravaUPSShutStatus(static_cast<DeviceRecord*>(nullptr));  // no record: nothing happens
}

TEST(StatusWordBits, TestAndSetBitsOfByteArrays) {
    std::uint8_t a[32] = {};
    struct Case {
        int n;
        int byte;
        std::uint8_t mask;
    } cases[] = {{0, 0, 0x01}, {7, 0, 0x80}, {8, 1, 0x01}, {19, 2, 0x08}, {255, 31, 0x80}};
    for (auto c : cases) {
        SCOPED_TRACE(c.n);
        // Any nonzero value sets the bit: 5 must give the single mask bit, and test_bit must
        // answer 1 and not 5.
        set_bit(a, c.n, 5);
        EXPECT_EQ(a[c.byte], c.mask);
        EXPECT_EQ(test_bit(a, c.n), 1);
        // n ^ 1 is the neighbour within the same byte, such as 6 for 7 and 254 for 255.
        EXPECT_EQ(test_bit(a, c.n ^ 1), 0);
        set_bit(a, c.n, 0);
        EXPECT_EQ(a[c.byte], 0);
        EXPECT_EQ(test_bit(a, c.n), 0);
    }
    std::uint8_t guard[33] = {};
    // Bit 256 would be bit 0 of byte 32, just past the 32-byte array. It is clear in 0xAA, so a
    // stray write would leave 0xAB.
    guard[32] = 0xAA;
    set_bit(guard, 256, 1);  // outside 0..255: untouched
    set_bit(guard, -1, 1);
    EXPECT_EQ(guard[32], 0xAA);
    EXPECT_EQ(test_bit(guard, 256), 0);
    EXPECT_EQ(test_bit(nullptr, 3), 0);
    // Bit 3 is in range, so only the null check can stop this write.
    set_bit(nullptr, 3, 1);
}

}  // namespace
