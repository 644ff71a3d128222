// Data-log sampling end to end: a unit behind a fake agent at a 2 s rate; its log, seeded
// up to its limit, is cut back to its newest lines by the first sample, and every new line
// is 82 bytes with the agent's readings. Ports 27400..27499.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/agent_unit_e2e.h"
#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 27400;
constexpr int kPorts = 100;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(DataLog, LinesAtTheRateWithTheAgentsReadingsAfterTheSeededLogWasTrimmed) {
    AgentDaemon d = lease_agent_daemon("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d);
    AgentData data;
    data.set(2, [](AgentData::Image& img) {
        const unsigned in[3] = {231, 232, 233}, load[3] = {35, 36, 37};
        for (int i = 0; i < 3; ++i) {
            AgentData::put16(img, 250 + 2 * i, in[i]);
            AgentData::put16(img, 276 + 2 * i, load[i]);
        }
        AgentData::put16(img, 290, 42);   // runtime, minutes
        AgentData::put16(img, 292, 88);   // capacity, %
        AgentData::put16(img, 294, 270);  // battery voltage (TORVA: volts)
    });
    d.agent->set_responder(data.responder());

    // DataLogRate 2, kept 1 h (1800 lines), allowed 2 h (3600 lines): the seeded log is
    // exactly at its limit.
    {
        std::string seed;
        char l[96];
        for (int i = 0; i < 3600; ++i) {
            std::snprintf(l, sizeof l, "old %04d%-73s\n", i, "");
            seed += l;
        }
        d->dir().write("data_00.log", seed);
    }
    d->write_config(true, "[System]\nDataLog=1\nDataLogRate=2\nDataLogMin=1\nDataLogMax=2\n[Network]\nCheckRate=1\n" +
                              agent_unit(0, "alpha", 2));
    ASSERT_TRUE(d->start());
    ASSERT_TRUE(wait_unit_answers(*d, 15s)) << d->output();

    const std::string want = " 231  232  233  270   88   42   35   36   37";
    auto good_lines = [&] {
        int n = 0;
        for (const auto& l : lines_of(d->dir().read("data_00.log")))
            n += l.size() == 81 && l.substr(37) == want;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return good_lines() >= 3; }, 20s)) << d->dir().read("data_00.log").substr(0, 2000);
    const auto lines = lines_of(d->dir().read("data_00.log"));
    // 1798 seeded lines survive (the first sample took the log past its limit), then the samples.
    ASSERT_GE(lines.size(), 1798u + 3u);
    EXPECT_EQ(lines[0].substr(0, 8), "old 1802");
    EXPECT_EQ(lines[1797].substr(0, 8), "old 3599");
    std::vector<long> stamps;
    for (std::size_t i = 1798; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(lines[i].size(), 81u) << lines[i];
        EXPECT_EQ(lines[i].substr(20, 17), "alpha" + std::string(12, ' '));
        stamps.push_back(stamp_time(lines[i].substr(0, 19)));
    }
    // Samples every 2 s on their grid: never two in one second, never more than one
    // per rate on average.
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i] - stamps[i - 1], 1);
    EXPECT_GE(stamps.back() - stamps.front(), 2 * static_cast<long>(stamps.size() - 1) - 2);
    EXPECT_EQ(d->proc().stop(10s), 90);
}
