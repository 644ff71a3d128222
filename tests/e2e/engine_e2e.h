// Small helpers shared by the engine's end-to-end tests (device events, actions, system
// shutdown): waiting for a simulated unit's first good answer and reading event-log
// stamps as times. Header only; never starts or stops anything itself.
#pragma once
#include <chrono>
#include <ctime>
#include <string>

#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/segment.h"
#include "tests/e2e/harness/wait.h"

namespace e2e {

// Waits until unit `slot` has answered: data valid and link OK.
inline bool wait_unit_answers(const DaemonRun& d, std::chrono::milliseconds timeout, std::size_t slot = 0) {
    using namespace std::chrono_literals;
    return wait_until(
        [&] {
            auto s = d.segment();
            return s && s->u8(seg::record_offset(slot) + seg::kDevDataValid) == 1 &&
                   s->u8(seg::record_offset(slot) + seg::kDevCommStatus) == 0;
        },
        timeout, 50ms);
}

// An event-log stamp "dd.mm.yyyy hh:mm:ss" as local time; 0 when it does not parse.
inline long stamp_time(const std::string& stamp) {
    std::tm tm{};
    if (!strptime(stamp.c_str(), "%d.%m.%Y %H:%M:%S", &tm)) return 0;
    tm.tm_isdst = -1;
    return static_cast<long>(std::mktime(&tm));
}

}  // namespace e2e
