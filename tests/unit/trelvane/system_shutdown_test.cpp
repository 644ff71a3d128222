// The system shutdown procedure with a stand-in for the polling engine that serves the
// serial mailbox inside the UPS-off waits: the code-98 line, which units get UPS-off and
// with what, the group mode, the script (once, its path quoted), the hibernation reset,
// and the waits that keep the heartbeat fresh and end early on a stop request.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine_fixture.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/ups_requests.h"
#include "trelvane/engine_calls.h"
#include "trelvane/main_loop.h"
#include "trelvane/shutdown_timing.h"
#include "foundation/clock.h"

using namespace engine_test;
using namespace std::chrono_literals;

namespace {

struct Frame {
    std::uint16_t target;
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
    std::uint8_t running;  // the agent running flag while it was sent
};
std::vector<Frame> g_frames;
int g_silent_target = -1;  // this unit never answers
std::time_t g_clock = 0;

void serve_mailbox() {
    ++g_clock;
    SerialRequestBlock& mb = SM->serial_rq;
    if (mb_status(mb) != MB_POSTED) return;
    g_frames.push_back({mb.target_slot, std::vector<std::uint8_t>(mb.request, mb.request + mb.request_len),
                        std::chrono::steady_clock::now(), SM->running});
    mb_set_status(mb, mb.target_slot == g_silent_target ? MB_SENT : MB_ANSWERED);
}
std::time_t fake_clock() { return g_clock; }

class Shutdown : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        ASSERT_EQ(main_loop_init(), 0);
        install_handlers();
        saved_keepalive_ = ups_rq_keepalive;
        ups_rq_keepalive = serve_mailbox;
        ups_rq_pause_ms = 0;
        ups_rq_clock = fake_clock;
        g_frames.clear();
        g_silent_target = -1;
        ShutdownPauses = ShutdownTiming{0, 0, 0, 0};
    }
    void TearDown() override {
        ups_rq_keepalive = saved_keepalive_;
        ups_rq_pause_ms = 250;
        ups_rq_clock = nullptr;
        ShutdownPauses = ShutdownTiming{};
        install_handlers();  // clears a stop request made by a test
        Engine::TearDown();
    }
    // A serial TORVA unit (address = slot) with a UPS-off delay and optional restart.
    UpsRecord& serial_unit(int d, const char* name, std::uint16_t delay, bool reboot) {
        UpsRecord& u = unit(d, name, kTorva, 0);
        u.Address = static_cast<std::uint8_t>(d);
        u.UPSShutdown = 1;
        u.UPSShutdownDelay = delay;
        u.UPSReboot = reboot ? 1 : 0;
        return u;
    }
    std::string shutdown_line(const std::string& tail) const {
        return std::string("    Text 012             ") + tail + "\n";
    }
    void (*saved_keepalive_)() = nullptr;
};

std::vector<std::uint8_t> torva(std::uint8_t addr, std::uint8_t code, std::uint16_t v) {
    std::vector<std::uint8_t> f{static_cast<std::uint8_t>(0xB0 + addr), code, static_cast<std::uint8_t>(v & 0xFF),
                                static_cast<std::uint8_t>(v >> 8)};
    f.push_back(static_cast<std::uint8_t>(f[0] + f[1] + f[2] + f[3]));
    return f;
}

}  // namespace

TEST_F(Shutdown, ModeZeroSendsUpsOffToRequestingUnits) {
    serial_unit(0, "A", 120, true);
    serial_unit(1, "B", 0, false);  // requests, but has no delay: nothing sent
    serial_unit(2, "C", 60, false);
    serial_unit(3, "D", 30, false);  // no request
    setup();
    SetUpsOffRequest(0, 1);
    SetUpsOffRequest(1, 1);
    SetUpsOffRequest(2, 1);
    g_silent_target = 0;  // unit 0 does not answer: the procedure goes on with the next
    CD = {1, ReasonBatteryLow, 0, -1};
    set_agent_running(1);
    EXPECT_EQ(System_shutdown(0), 0);

    ASSERT_EQ(g_frames.size(), 3u);
    EXPECT_EQ(g_frames[0].bytes, torva(0, 0x02, 1));    // restart 1 minute
    EXPECT_EQ(g_frames[1].bytes, torva(0, 0x01, 120));
    EXPECT_EQ(g_frames[2].bytes, torva(2, 0x06, 60));
    for (const Frame& f : g_frames) EXPECT_EQ(f.running, 0);  // the procedure clears the running flag
    for (int d : {0, 1, 2}) EXPECT_EQ(UpsOffRequest[d], 2) << d;
    EXPECT_EQ(SM_DEV[2]->ups_off_request, 2);
    EXPECT_EQ(UpsOffRequest[3], 0);
    EXPECT_NE(event_log().find(shutdown_line("[4]")), std::string::npos) << event_log();
    EXPECT_EQ(agent_running(), 0);  // until the next status pass sets it again
    // The unit that did not answer is named in the log with the reason; the others not.
    const std::string log = event_log();
    EXPECT_NE(log.find(" A                   UPS off not delivered: no answer\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(" C                   UPS off"), std::string::npos) << log;
    EXPECT_EQ(log.find(" B                   UPS off"), std::string::npos) << log;
}

TEST_F(Shutdown, ReasonTwoCarriesTheRule) {
    setup();
    CD = {1, ReasonOnBattery, 0, -1};
    TypeOfAcFailShutdown = 1;
    System_shutdown(0);
    CD = {1, 6, 0, -1};
    System_shutdown(0);
    const std::string log = event_log();
    EXPECT_NE(log.find(shutdown_line("[2-1]")), std::string::npos) << log;
    EXPECT_NE(log.find(shutdown_line("[6]")), std::string::npos) << log;
    EXPECT_TRUE(g_frames.empty());
}

TEST_F(Shutdown, GroupModeSwitchesTheMembersOffInSlotOrder) {
    for (int d = 0; d < 4; ++d) serial_unit(d, ("U" + std::to_string(d)).c_str(), 999, false);
    GroupRecord& g = INI.Groups[2];
    bytes::text_put(g.Name, sizeof g.Name, "Rack");
    g.UPS_00 = 4;  // unit 3
    g.UPS_01 = 2;  // unit 1
    g.UPS_03 = 3;  // unit 2 (slot 2 free)
    g.AllowedUPSShutdown = 1;
    g.AllowedUPSReboot = 1;
    g.UPSShutdownDelay = 45;
    setup();
    ShutdownPauses.after_ups_off_ms = 500;
    CD = {1, 201, -1, 2};
    System_shutdown(2);
    ASSERT_EQ(g_frames.size(), 6u);  // restart, then delay, for each member
    const std::uint16_t order[3] = {3, 1, 2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_frames[2 * i].bytes, torva(static_cast<std::uint8_t>(order[i]), 0x02, 1));
        EXPECT_EQ(g_frames[2 * i + 1].bytes, torva(static_cast<std::uint8_t>(order[i]), 0x01, 45));
        if (i > 0) {
            EXPECT_GE(g_frames[2 * i].at - g_frames[2 * i - 1].at, 490ms);
        }
    }
    EXPECT_NE(event_log().find(shutdown_line("[201]")), std::string::npos);

    // Without AllowedUPSReboot: no restart; without AllowedUPSShutdown: nothing.
    g_frames.clear();
    ShutdownPauses.after_ups_off_ms = 0;
    g.AllowedUPSReboot = 0;
    System_shutdown(2);
    ASSERT_EQ(g_frames.size(), 3u);
    EXPECT_EQ(g_frames[0].bytes, torva(3, 0x06, 45));
    g_frames.clear();
    g.AllowedUPSShutdown = 0;
    System_shutdown(2);
    EXPECT_TRUE(g_frames.empty());
}

TEST_F(Shutdown, ScriptRunsOnceFromAQuotedPath) {
    namespace fs = std::filesystem;
    setup();
    const std::string odd = dir_ + "it's a dir/";
    fs::create_directories(odd);
    std::snprintf(ProgramDir, sizeof ProgramDir, "%s", odd.c_str());
    const std::string script = odd + "ups_shut.scr";
    std::ofstream(script) << "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/ran.txt\"\n";
    ::chmod(script.c_str(), 0755);
    CD = {1, 4, 0, -1};
    System_shutdown(0);
    std::ifstream in(odd + "ran.txt");
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "ran\n");
    fs::remove(script);
    System_shutdown(0);  // no script: the procedure still completes
    EXPECT_EQ(event_log().find("Hibernation"), std::string::npos);
}

TEST_F(Shutdown, HibernationStartsTheMonitoringAfresh) {
    unit(0, "A");
    INI.System.HibernateSupport = 1;
    setup();
    EventState& onbatt = UpsEvents[0][2];
    onbatt.active = 1;
    onbatt.since = T0;
    onbatt.action[ActLog].last_run = T0 + 3;
    onbatt.action[ActCommand].last_run = T0 + 4;
    UpsEvents[0][3].not_armed = 1;
    UpsEvents[0][2].not_armed = 0;
    SM_DEV[0]->status_word = 0x0006;
    SM_DEV[0]->runtime_min = 12;
    SM_DEV[0]->onbatt_count = 3;
    PublishTimeToShutdown(0);
    PomShutdownNow = 1;
    PomTimeToShutdown = 0;
    CD = {1, 4, 0, -1};
    System_shutdown(0);

    EXPECT_NE(event_log().find("    Hibernation state forced\n"), std::string::npos);
    EXPECT_EQ(onbatt.active, 0);
    EXPECT_EQ(onbatt.since, 0u);
    for (const ActionState& a : onbatt.action) EXPECT_EQ(a.last_run, 0u);
    EXPECT_EQ(UpsEvents[0][3].not_armed, 1);  // arming is kept
    EXPECT_EQ(SM_DEV[0]->status_word, 0);
    EXPECT_EQ(SM_DEV[0]->runtime_min, 0);
    EXPECT_EQ(SM_DEV[0]->onbatt_count, 0);
    EXPECT_EQ(PublishedTimeToShutdown(), NoTimeToShutdown);
    EXPECT_EQ(SM->time_to_shutdown, NoTimeToShutdown);
    EXPECT_EQ(PomShutdownNow, 0);
    EXPECT_EQ(PomTimeToShutdown, NoTimeToShutdown);
    EXPECT_EQ(agent_running(), 1);
    EXPECT_EQ(CD.state, 1);  // the next pass decides
}

TEST_F(Shutdown, LongWaitKeepsTheHeartbeatAndEndsOnAStop) {
    setup();
    std::ofstream(dir_ + "ups_shut.scr") << "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/ran.txt\"\n";
    ::chmod((dir_ + "ups_shut.scr").c_str(), 0755);
    SM->heartbeat = 0;
    ShutdownPauses.after_script_ms = 2500;
    CD = {1, 4, 0, -1};
    System_shutdown(0);
    EXPECT_GE(SM->heartbeat, static_cast<std::uint32_t>(trv_wall_seconds()) - 1);  // refreshed in the wait

    // A stop during the pause before the script: the script still runs (the UPS units are
    // already on their way off), the long wait is skipped, no hibernation reset.
    INI.System.HibernateSupport = 1;
    ShutdownPauses.before_script_ms = 20000;
    ShutdownPauses.after_script_ms = 30000;
    std::thread stopper([] {
        std::this_thread::sleep_for(200ms);
        signal_handler(SIGTERM);
    });
    const auto t0 = std::chrono::steady_clock::now();
    System_shutdown(0);
    const auto took = std::chrono::steady_clock::now() - t0;
    stopper.join();
    EXPECT_LT(took, 3s);
    std::ifstream in(dir_ + "ran.txt");
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "ran\nran\n");
    EXPECT_EQ(event_log().find("Hibernation state forced"), std::string::npos);
}

TEST_F(Shutdown, AfterHibernationABatteryCountdownStartsFromFull) {
    battery_unit(0, "A", 1);  // 60 s on battery
    INI.Jobs[2].Log = 1;      // on battery: logged once per activation
    INI.System.HibernateSupport = 1;
    setup();
    SetShutdownProcedure(nullptr);  // the real procedure and actions
    SetActionRunner(nullptr);
    status(0, 0x0004);
    pass(T0);
    EXPECT_EQ(PublishedTimeToShutdown(), 60);
    EXPECT_EQ(pass(T0 + 60), 1);  // reached 0: the procedure ran, then the reset
    EXPECT_EQ(PublishedTimeToShutdown(), NoTimeToShutdown);
    status(0, 0x0004);  // the reset cleared the status word; the unit is still on battery
    pass(T0 + 100);
    EXPECT_EQ(PublishedTimeToShutdown(), 60);
    pass(T0 + 130);
    EXPECT_EQ(PublishedTimeToShutdown(), 30);
    // The Log action ran again for the new activation.
    const std::string log = event_log();
    const auto first = log.find(" 02 Text 017");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(" 02 Text 017", first + 1), std::string::npos) << log;
}
