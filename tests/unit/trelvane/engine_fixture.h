// A small engine under test: a temporary program directory, a private shared block,
// configured units that no port serves (so nothing but the test writes their status),
// and recorders in place of the actions and the shutdown procedure. The clock is the
// test's: every pass gets its time from the table row that drives it.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "tests/unit/trelvane/daemon_dir.h"
#include "trelvane/actions.h"
#include "trelvane/device_setup.h"
#include "trelvane/status_test.h"

namespace engine_test {

struct Call {
    std::uint32_t t;
    int unit;  // 0xFFFF in a group's context
    int e;
    int k;
    int group = 0xFFFF;  // the group of a group event's action
    bool operator==(const Call& o) const {
        return t == o.t && unit == o.unit && e == o.e && k == o.k && group == o.group;
    }
};

inline std::vector<Call> g_calls;
inline std::vector<int> g_shutdowns;  // modes

// Records the call; a Shutdown action asks for the shutdown through the daemon's own code.
inline void record_action(int e, int k) {
    const int d = static_cast<int>(actual_ctrl_dev.load());
    const int g = d < MaxUps ? 0xFFFF : static_cast<int>(actual_ctrl_group.load());
    g_calls.push_back({pass_now(), d, e, k, g});
    if (k == ActShutdown)
        RequestShutdownAction(e, d < MaxUps ? static_cast<std::uint16_t>(d) : NO_CONTEXT, static_cast<std::uint16_t>(g));
}
inline int record_shutdown(int mode) {
    g_shutdowns.push_back(mode);
    return 0;
}

inline constexpr const char* kTorva = "TORVA-2-3000";    // family 14, 2400 Bd
inline constexpr const char* kQuelm = "QUELM-9-0001";    // family 21, 9600 Bd
inline constexpr const char* kSwitch = "QUELM39-0001";   // family 30, 9600 Bd
inline constexpr std::uint32_t T0 = 1'700'000'000u;

class Engine : public daemon_test::DaemonDirTest {
protected:
    void SetUp() override {
        ASSERT_EQ(AllocText(), 0);
        open_program_dir("trv_engine");
        bytes::text_put(SM->program_dir, sizeof SM->program_dir, dir_);
        real_time = T0;
        // One test clock: the main loop's stamp and every thread's own time.
        saved_clock_ = trv_set_clock([] { return static_cast<std::time_t>(real_time.load()); });
        g_calls.clear();
        g_shutdowns.clear();
        SetActionRunner(&record_action);
        SetShutdownProcedure(&record_shutdown);
    }
    void TearDown() override {
        SetActionRunner(nullptr);
        SetShutdownProcedure(nullptr);
        trv_set_clock(saved_clock_);
        close_program_dir();
        FreeText();
    }

    // A unit on link kind 2 (counted, never polled): only the test sets its status.
    UpsRecord& unit(int d, const char* name, const char* model = kTorva, unsigned kind = 2) {
        UpsRecord& u = INI.Ups[d];
        bytes::text_put(u.Name, sizeof u.Name, name);
        bytes::text_put(u.Type, sizeof u.Type, model);
        u.Connection = static_cast<std::uint16_t>(kind);
        return u;
    }
    // The on-battery countdown of a unit: battery-time rule over `minutes`.
    UpsRecord& battery_unit(int d, const char* name, std::uint16_t minutes) {
        UpsRecord& u = unit(d, name);
        u.SystemShutdown = 1;
        u.SystemShutDelayAllow = 1;
        u.SystemShutdownDelay = minutes;
        return u;
    }
    void setup() { FillShared(); }
    TrvClock saved_clock_ = nullptr;

    int pass(std::uint32_t t) {
        real_time = t;
        return MainUPSStatusTest(t);
    }
    void status(int d, std::uint16_t sw) { SM_DEV[d]->status_word = sw; }

    std::vector<Call> calls_at(std::uint32_t t) const {
        std::vector<Call> out;
        for (const Call& c : g_calls)
            if (c.t == t) out.push_back(c);
        return out;
    }
    std::string event_log() const { return log(); }
};

}  // namespace engine_test
