// The debounce that both answer decoders apply to a unit's alarm and status state: a
// changed value is taken over only once it has stayed the same for more than
// [System] DelayOfAlarm seconds. Never commits a value that has not outlasted the delay.
#pragma once
#include <cstdint>
#include <cstring>
#include <ctime>

#include "foundation/ini_record.h"

// One debounce step for a plain value `fresh` (compared byte for byte) against the
// committed one. `pending`, `since` and `held` are the unit's pending change. True when
// `fresh` is to be committed now; the caller then writes it.
//   equal to the committed value: a pending change is dropped;
//   a new value (none pending, or other than the pending one): pending from `now`;
//   equal to the pending value: committed once more than DelayOfAlarm seconds passed.
// A clock that went back restarts the wait rather than stalling it.
template <typename T>
bool debounce_step(const T& fresh, const T& committed, bool& pending, std::time_t& since, T& held,
                   std::time_t now) {
    if (std::memcmp(&fresh, &committed, sizeof(T)) == 0) {
        pending = false;
        return false;
    }
    if (!pending || std::memcmp(&fresh, &held, sizeof(T)) != 0 || now < since) {
        pending = true;
        since = now;
        std::memcpy(&held, &fresh, sizeof(T));
        return false;
    }
    // now >= since here, so the unsigned difference is exact.
    if (static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(since) > INI.System.DelayOfAlarm) {
        pending = false;
        return true;
    }
    return false;
}
