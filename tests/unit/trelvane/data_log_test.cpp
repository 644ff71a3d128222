// Data-log sampling over the test's clock: the grid of samples (kept while the passes
// keep up, started again after a stall or a clock step, nothing at rate 0, nothing before
// the unit's first answer), the nine values of a line at their fixed width, and the
// trimming limits, also for settings that would otherwise trim on every line.
#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "trelvane/data_log.h"
#include "trelvane/engine_calls.h"

using namespace engine_test;

namespace {

class DataLog : public Engine {
protected:
    std::vector<std::string> lines(int d = 0) const {
        char name[32];
        std::snprintf(name, sizeof name, "data_%02d.log", d);
        std::ifstream in(dir_ + name);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // A TORVA unit and a QUELM unit with known readings.
    void units() {
        unit(0, "alpha", kTorva);
        unit(1, "beta", kQuelm);
        setup();
        DataLogInit();
        for (int d : {0, 1}) {
            DeviceRecord& r = *SM_DEV[d];
            r.dd.in_volt[0] = 230;
            r.dd.in_volt[1] = 231;
            r.dd.in_volt[2] = 0xFFFF;  // no reading
            r.dd.batt_volt = 2716;
            r.dd.out_load[0] = 45;
            r.dd.out_load[1] = 12345;  // too wide for four columns
            r.dd.out_load[2] = 7;
            r.capacity_pct = 0xFFFF;
            r.runtime_min = 38;
            r.data_valid = 1;  // both have answered
        }
    }
};

// A unit that has not answered yet writes no line (it would be all zeros); its first
// line, and the grid, start at the first pass after its first answer.
TEST_F(DataLog, NoLineBeforeTheUnitsFirstAnswer) {
    unit(0, "alpha", kTorva);
    setup();
    DataLogInit();
    INI.System.DataLogRate = 10;
    INI.System.DataLogMax = 1;
    for (std::int64_t t = 1000; t < 1030; ++t) EXPECT_EQ(DataLogSample(0, t), 0) << t;
    EXPECT_TRUE(lines().empty());
    SM_DEV[0]->dd.in_volt[0] = 229;
    SM_DEV[0]->data_valid = 1;
    EXPECT_EQ(DataLogSample(0, 1033), 1);
    EXPECT_EQ(DataLogSample(0, 1042), 0);
    EXPECT_EQ(DataLogSample(0, 1043), 1);
    const auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].substr(37, 4), " 229");
}

// Each row a pass of unit 0 at its second; whether it wrote a line.
TEST_F(DataLog, SamplesKeepTheirGridAndStartAgainAfterAStallOrAClockStep) {
    struct Row {
        std::int64_t t;
        bool writes;
    };
    const std::vector<Row> rate10 = {
        {1000, true},  {1005, false}, {1009, false}, {1010, true},  {1021, true},  // a skipped second keeps the grid
        {1029, false}, {1030, true},  {1075, true},                                // a stall: no catch-up lines
        {1080, false}, {1085, true},  {1050, true},                                // the clock set back
        {1059, false}, {1060, true},  {999999, true}, {1000005, false},            // set far forward
    };
    units();
    INI.System.DataLogRate = 10;
    INI.System.DataLogMax = 1;
    for (const Row& r : rate10) {
        SCOPED_TRACE(r.t);
        EXPECT_EQ(DataLogSample(0, r.t), r.writes ? 1 : 0);
    }
    int expected = 0;
    for (const Row& r : rate10) expected += r.writes;
    EXPECT_EQ(static_cast<int>(lines().size()), expected);

    INI.System.DataLogRate = 0;  // no data log
    DataLogInit();
    for (std::int64_t t = 2000; t < 2005; ++t) EXPECT_EQ(DataLogSample(1, t), 0);
    EXPECT_TRUE(lines(1).empty());
}

// Lines of exactly 82 bytes: the stamp with the unit's name, then the nine values; the
// battery voltage is shown in volts for both families; no reading and too-wide values
// never widen the line.
TEST_F(DataLog, LinesHoldTheNineValuesAtTheirFixedWidth) {
    units();
    INI.System.DataLogRate = 1;
    INI.System.DataLogMax = 1;
    ASSERT_EQ(DataLogSample(0, 5000), 1);
    ASSERT_EQ(DataLogSample(1, 5000), 1);
    const std::string want_tail[] = {" 230  231    0 2716    0   38   45 9999    7",
                                     " 230  231    0  271    0   38   45 9999    7"};
    for (int d : {0, 1}) {
        SCOPED_TRACE(d);
        const auto l = lines(d);
        ASSERT_EQ(l.size(), 1u);
        ASSERT_EQ(l[0].size(), 81u);  // 82 with its newline
        EXPECT_EQ(l[0].substr(20, 16), d == 0 ? "alpha           " : "beta            ");
        EXPECT_EQ(l[0].substr(37), want_tail[d]);
    }
    char text[64];
    FormatDataLine(DataLogValues{{0xFFFF, 10000, 9999, 0, 1, 65534, 12, 123, 1234}}, text);
    EXPECT_STREQ(text, "   0 9999 9999    0    1 9999   12  123 1234");
}

TEST_F(DataLog, TrimLimitsNeverTrimOnEveryLine) {
    struct Case {
        std::uint16_t rate, min_h, max_h;
        unsigned kept, allowed;
    } const cases[] = {
        {60, 24, 48, 1440, 2880},
        {60, 1, 2, 60, 120},
        {1, 1, 2, 3600, 7200},
        {7, 1, 1, 514 / 2 * 1, 514},  // not above the kept lines: half of the allowed ones are kept
        {60, 5, 2, 60, 120},
        {60, 3, 0, 180, UINT_MAX},    // no limit: never trimmed
        {60, 0, 0, 0, UINT_MAX},
        {3600, 1, 2, 2, 2},           // one line kept would leave none after a trim
        {60, 0, 1, 2, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.min_h << " " << c.max_h);
        const DataLogLimits l = DataLogLineLimits(c.rate, c.min_h, c.max_h);
        EXPECT_EQ(l.kept, c.kept);
        EXPECT_EQ(l.allowed, c.allowed);
    }
}

// A pre-seeded log at its limit is cut back to its newest lines by the next sample, the
// new line last; without a limit a long log grows.
TEST_F(DataLog, APreSeededLogIsTrimmedToItsNewestLines) {
    units();
    INI.System.DataLogRate = 60;
    INI.System.DataLogMin = 1;  // 60 lines kept
    INI.System.DataLogMax = 2;  // 120 allowed
    {
        std::ofstream out(dir_ + "data_00.log");
        for (int i = 0; i < 120; ++i) {
            char l[100];
            std::snprintf(l, sizeof l, "%-81.3d\n", i);
            out << l;
        }
    }
    ASSERT_EQ(DataLogSample(0, 7000), 1);
    auto l = lines();
    ASSERT_EQ(l.size(), 59u);
    EXPECT_EQ(l.front().substr(0, 3), "062");
    EXPECT_EQ(l[57].substr(0, 3), "119");
    EXPECT_EQ(l.back().substr(37), " 230  231    0 2716    0   38   45 9999    7");

    INI.System.DataLogMax = 0;
    ASSERT_EQ(DataLogSample(0, 7060), 1);
    for (std::int64_t t = 7120; t < 7120 + 60 * 70; t += 60) ASSERT_EQ(DataLogSample(0, t), 1);
    EXPECT_EQ(lines().size(), 59u + 71u);

    // Hourly lines, one hour kept: a trim keeps the line just written.
    INI.System.DataLogRate = 3600;
    INI.System.DataLogMax = 2;
    for (std::int64_t t = 8000; t < 8000 + 3600 * 6; t += 3600) {
        ASSERT_EQ(DataLogSample(1, t), 1);
        l = lines(1);
        ASSERT_FALSE(l.empty()) << t;
        EXPECT_EQ(l.back().substr(37), " 230  231    0  271    0   38   45 9999    7");
        EXPECT_LE(l.size(), 2u);
    }
}

}  // namespace
