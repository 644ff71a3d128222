// Schedule runs end to end with the time zone pinned: a UPS off and a UPS test due in the
// current minute reach a unit behind a fake agent exactly once each (the UPS off with the
// minutes up to the unit's UPS-on schedule as its restart), although later ten-second
// marks of the same minute pass; the event log shows each once. Ports 27300..27399.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "tests/e2e/agent_unit_e2e.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace e2e::agent;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 27300;
constexpr int kPorts = 100;

std::string schedule(int slot, std::time_t start, unsigned unit, unsigned action, unsigned timing) {
    char s[96];
    std::snprintf(s, sizeof s, "[Schedule_%02d]\nData=%08X%04X%02X%02X%02X\n", slot, static_cast<unsigned>(start), unit,
                  action, timing, 0u);
    return s;
}

std::vector<FakeAgent::Received> of_type(const FakeAgent& a, unsigned type) {
    std::vector<FakeAgent::Received> out;
    for (const auto& r : a.received())
        if (r.bytes.size() >= kHeader && rd16(r.bytes, off::Ident) == type) out.push_back(r);
    return out;
}

class Schedules : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(Schedules, ScheduleOfTheMinuteReachesTheUnitOnceWithItsRestart) {
    setenv("TZ", "UTC0", 1);
    tzset();
    AgentDaemon d = lease_agent_daemon(GetParam(), kFirstPort, kPorts);
    ASSERT_TRUE(d);
    AgentData data;
    d.agent->set_responder(data.responder());

    // The schedules are due in the current minute; started early enough in it, the run at
    // its first mark is followed by at least one more mark of the same minute.
    ASSERT_TRUE(wait_until([] { return static_cast<std::time_t>(unix_now()) % 60 <= 30; }, 35s));
    const std::time_t minute = static_cast<std::time_t>(unix_now()) / 60 * 60;
    std::map<int, std::string> texts = kDaemonTexts;
    texts[101] = "Schedule:";
    texts[103] = "UPS off";
    texts[105] = "UPS test";
    d->dir().write_lang(make_lang(texts, 300));
    const std::string extra = "[Network]\nCheckRate=1\n" + agent_unit(0, "alpha", 3) +
                              schedule(0, minute, 0, 2, 1) +            // UPS off after 1 s, once
                              schedule(1, minute + 7 * 60 + 5, 0, 3, 2) +  // daily UPS-on, 7 minutes later
                              schedule(2, minute, 0, 4, 1);             // UPS test, once
    d->dir().write_kovmar(basic_kovmar(d->port(), true, extra));
    ASSERT_TRUE(d->start());

    ASSERT_TRUE(wait_until([&] { return of_type(*d.agent, kSetUpsShutdown).size() >= 1; }, 25s)) << d->output();
    const auto fired = std::chrono::steady_clock::now();
    // The next mark of the same minute comes within 10 s.
    std::this_thread::sleep_until(fired + 12s);
    ASSERT_LT(static_cast<std::time_t>(unix_now()), minute + 60 + 2) << "the check needs a later mark of the same minute";

    const auto offs = of_type(*d.agent, kSetUpsShutdown);
    ASSERT_EQ(offs.size(), 1u);
    ASSERT_EQ(offs[0].bytes.size(), kUpsRequestLen);
    EXPECT_EQ(rd16(offs[0].bytes, off::Dev), 3u);
    EXPECT_EQ(rd16(offs[0].bytes, kHeader), 1u) << "delay";
    EXPECT_EQ(rd16(offs[0].bytes, kHeader + 2), 7u) << "restart minutes";
    const auto cmds = of_type(*d.agent, kSetUpsCommand);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].bytes[kHeader], 3u) << "command";
    EXPECT_EQ(rd16(cmds[0].bytes, kHeader + 2), 1u) << "value";
    EXPECT_EQ(count_event(d->event_log(), "Schedule: UPS off"), 1);
    EXPECT_EQ(count_event(d->event_log(), "Schedule: UPS test"), 1);
    EXPECT_EQ(d->proc().stop(10s), 90);
}

INSTANTIATE_TEST_SUITE_P(ThreadedAndSingle, Schedules, ::testing::Values("trelvane", "trelone"));
