// Data-log sampling: the sample clock of each unit on a fixed grid, the nine readings of
// a line and the trimming limits. Main thread. A stall or a clock step re-aligns the grid
// to now rather than writing one line per pass to catch up; a rate of 0 writes nothing;
// a unit that has not answered yet writes no line.
#include "trelvane/data_log.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/model_id.h"
#include "foundation/record_copy.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"
#include "foundation/console.h"
#include "trelvane/device_setup.h"
#include "trelvane/engine_calls.h"
#include "trelvane/status_test.h"

namespace {

std::int64_t g_clock[MaxUps];  // time of the unit's last sample on its grid; 0 none yet

std::uint16_t shown(std::uint16_t v) { return v == NO_READING16 ? 0 : v > 9999 ? 9999 : v; }

}  // namespace

void FormatDataLine(const DataLogValues& x, char (&out)[64]) {
    std::snprintf(out, sizeof out, "%4u %4u %4u %4u %4u %4u %4u %4u %4u", shown(x.v[0]), shown(x.v[1]), shown(x.v[2]),
                  shown(x.v[3]), shown(x.v[4]), shown(x.v[5]), shown(x.v[6]), shown(x.v[7]), shown(x.v[8]));
}

DataLogLimits DataLogLineLimits(std::uint16_t rate, std::uint16_t min_hours, std::uint16_t max_hours) {
    if (rate == 0) return {0, UINT_MAX};
    const unsigned kept = static_cast<unsigned>(min_hours) * 3600u / rate;
    const unsigned allowed = static_cast<unsigned>(max_hours) * 3600u / rate;
    if (allowed == 0) return {kept, UINT_MAX};
    unsigned k = kept >= allowed ? allowed / 2 : kept;
    // A trim leaves the newest kept - 1 lines: below 2 it would drop the line just written.
    if (k < 2) k = 2;
    return {k, allowed};
}

int DataLogSample(int d, std::int64_t now) {
    const std::uint16_t rate = INI.System.DataLogRate;
    if (rate == 0 || d < 0 || d >= MaxUps || !SM_DEV[d]) return 0;
    std::int64_t& clock = g_clock[d];
    const std::int64_t diff = now - clock;
    if (clock != 0 && diff >= 0 && diff < rate) return 0;
    DeviceRecord r;
    if (!unit_record_copy(d, r)) return 0;
    // A unit that never answered has nothing to log but zeros: its first line, and its
    // grid, wait for its first answer.
    if (r.data_valid == 0) return 0;
    if (k_monitor > 3) printfc(":D");
    // On the grid while the passes keep up; after a stall, a clock step forward or one
    // set back, the grid starts again at now.
    clock = (clock != 0 && diff >= 0 && diff < 2 * static_cast<std::int64_t>(rate)) ? clock + rate : now;

    const DeviceData& dd = r.dd;
    const std::uint16_t batt = dd.batt_volt;
    DataLogValues x{{dd.in_volt[0], dd.in_volt[1], dd.in_volt[2],
                     static_cast<std::uint16_t>(DevSetup[d].family == FamilyTorva || batt == NO_READING16 ? batt : batt / 10),
                     capacity_of(r), runtime_of(r), dd.out_load[0], dd.out_load[1], dd.out_load[2]}};
    char line[64];
    FormatDataLine(x, line);
    const DataLogLimits lim = DataLogLineLimits(rate, INI.System.DataLogMin, INI.System.DataLogMax);
    char name[16];
    std::snprintf(name, sizeof name, "data_%02u.log", static_cast<unsigned>(d));
    const int res = AddDataToLog1(name, line, lim.kept, lim.allowed, DATA_LOG_LINE, static_cast<unsigned>(d));
    if (res != 0) printfc("\n\rData log %s not written (%d)", name, res);
    return 1;
}

void LogData(int d) { DataLogSample(d, pass_now()); }

void DataLogInit() { std::memset(g_clock, 0, sizeof g_clock); }
