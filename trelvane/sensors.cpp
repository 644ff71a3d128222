// Sensor events 22..29 and the digital outputs. Each sensor is in at most one alarm per
// kind (temperature, humidity, input); an alarm ends through its "back" event before
// another can start. Readings come from the pass's copy of the unit's record; the sensor
// list per unit is fixed at set-up. Never indexes a record by an unchecked file value,
// never allocates, never waits for a unit that cannot take the output command.
#include "trelvane/sensors.h"

#include <cstring>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/device_data.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"
#include "sharecom/ups_requests.h"
#include "trelvane/device_setup.h"
#include "trelvane/status_test.h"

std::uint8_t IsAlarmSensor = 0;
std::uint32_t StatusSensor = 0;

namespace {

constexpr int kTempBand = 10;  // tenths of a degree
constexpr int kHumBand = 3;    // percent
constexpr std::uint16_t kOutputStatusMask = 0x8FDF;  // every status bit but standby and the line bits

// The usable sensors of each unit, in sensor.ini order.
std::uint8_t g_list[MaxUps][MaxSensors];
std::uint8_t g_count[MaxUps];
SensorAlarm g_alarm[MaxSensors];
std::uint32_t g_output = 0;   // outputs switched on
std::uint32_t g_missing = 0;  // sensors last seen without a reading (traced on the change)
std::uint32_t g_refused_told = 0;

bool usable(const SensorRecord& r) {
    return r.Name[0] != 0 && r.IndexUPS < MaxUps && r.IndexSensor >= 1 && r.IndexSensor <= SENSOR_COUNT;
}

double degrees(int tenths) { return tenths / 10.0; }

void trace_change(int s, const SensorRecord& r, const char* what, int value, bool temperature) {
    char name[sizeof r.Name + 1];
    bytes::text_get(name, sizeof name, r.Name, sizeof r.Name);
    if (temperature)
        printfc("\n Sensor %i (%s): %s - up %.2f down %.2f reading %.2f", s, name, what,
                degrees(static_cast<int>(r.TempThrUp) - 200), degrees(static_cast<int>(r.TempThrDown) - 200),
                degrees(value));
    else
        printfc("\n Sensor %i (%s): %s - up %i down %i reading %i", s, name, what, static_cast<int>(r.HumThrUp),
                static_cast<int>(r.HumThrDown), value);
}

void trace_input(int s, const SensorRecord& r, const char* what, bool closed) {
    char name[sizeof r.Name + 1];
    bytes::text_get(name, sizeof name, r.Name, sizeof r.Name);
    printfc("\n Sensor %i (%s): %s - input %s, normally %s", s, name, what, closed ? "closed" : "open",
            r.DgInputNormalOpen ? "open" : "closed");
}

// One band of a reading: an alarm above `up` or below `down`, held while the reading
// stays beyond the threshold less the band. A high alarm ends as soon as the reading is
// back inside its band, wherever it then lies: a reading that went on falling below the
// low threshold raises the low alarm at the next evaluation, after the "back" event.
struct Band {
    int value, up, down, band;
    std::uint8_t high_ev, low_ev;
};

// Result of event e for one band and its state; `alarm` tells whether the sensor is
// (still) in this band's alarm, `changed` whether it started or ended now.
int band_event(int e, const Band& b, std::uint8_t& state, bool& alarm, bool& changed) {
    if (e == b.high_ev) {
        if (state == 0 && b.value > b.up) {
            state = b.high_ev;
            changed = alarm = true;
            return 1;
        }
        if (state == b.high_ev && b.value > b.up - b.band) {
            alarm = true;
            return 1;
        }
        return 0;
    }
    if (e == b.low_ev) {
        if (state == 0 && b.value < b.down) {
            state = b.low_ev;
            changed = alarm = true;
            return 1;
        }
        if (state == b.low_ev && b.value < b.down + b.band) {
            alarm = true;
            return 1;
        }
        return 0;
    }
    // The "back" event.
    if (state == b.high_ev) {
        if (b.value > b.up - b.band) {
            alarm = true;
            return 0;
        }
    } else if (state == b.low_ev) {
        if (b.value < b.down + b.band) {
            alarm = true;
            return 0;
        }
    } else {
        return 0;
    }
    state = 0;
    changed = true;
    return 1;
}

const char* band_word(int e, std::uint8_t state_before) {
    switch (e) {
        case 22: return "temperature high";
        case 23: return "temperature low";
        case 25: return "humidity high";
        case 26: return "humidity low";
        default: return state_before == 22 || state_before == 25 ? "back from high" : "back from low";
    }
}

void send_output(int d, int s, const SensorRecord& r, bool on) {
    const std::uint16_t value = static_cast<std::uint16_t>((r.IndexSensor - 1) * 256 + (on ? 1 : 0));
    printfc("\n DALVOR UPS COMMAND SWITCH on sensor %i [%i]", s, static_cast<int>(value));
    // Only a unit behind an agent takes the command; for any other the request would
    // find no frame after waiting for the serial mailbox, so nothing is asked of it.
    const unsigned kind = DevSetup[d].link_kind;
    if (kind != 3 && kind != 5) {
        printfc("\n Sensor %i: unit %i takes no UPS commands - output not switched", s, d);
        return;
    }
    DalvorUPSCommand(static_cast<unsigned>(d), UPS_CMD_SENSOR_OUTPUT, value);
}

}  // namespace

SensorAlarm SensorAlarmState(int s) { return s >= 0 && s < MaxSensors ? g_alarm[s] : SensorAlarm{}; }
int SensorOutputOn(int s) { return s >= 0 && s < MaxSensors && (g_output >> s) & 1u ? 1 : 0; }
int SensorUsable(int s) { return s >= 0 && s < MaxSensors && usable(INI.Sensors[s]) ? 1 : 0; }

void SensorStateInit() {
    std::memset(g_count, 0, sizeof g_count);
    std::memset(g_alarm, 0, sizeof g_alarm);
    g_output = 0;
    g_missing = 0;
    IsAlarmSensor = 0;
    __atomic_store_n(&StatusSensor, 0u, __ATOMIC_RELAXED);
    for (int s = 0; s < MaxSensors; ++s) {
        const SensorRecord& r = INI.Sensors[s];
        if (r.Name[0] == 0) continue;
        if (!usable(r)) {
            if (!((g_refused_told >> s) & 1u))
                printfc("\n\rSensor_%02d refused: unit %u (0..15) or entry %u (1..6) out of range", s,
                        static_cast<unsigned>(r.IndexUPS), static_cast<unsigned>(r.IndexSensor));
            g_refused_told |= 1u << s;
            continue;
        }
        g_list[r.IndexUPS][g_count[r.IndexUPS]++] = static_cast<std::uint8_t>(s);
    }
}

int TestBasicEventSensor(int e) {
    int result = 0;
    std::uint32_t flagged = 0;
    const unsigned du = actual_ctrl_dev.load();
    const int d = du < static_cast<unsigned>(MaxUps) ? static_cast<int>(du) : -1;
    const DeviceRecord* rec = PassRecord(d);
    if (rec && DevSetup[d].have_sensor && e >= 22 && e <= 29) {
        for (int i = 0; i < g_count[d]; ++i) {
            const int s = g_list[d][i];
            const std::uint32_t bit = 1u << s;
            const SensorRecord& r = INI.Sensors[s];
            const SensorEntry en = rec->dd.sensors[r.IndexSensor - 1];
            if (!sensor_present(en) || !sensor_has_temp(en)) {
                if (!(g_missing & bit)) printfc("\n Sensor %i: sensor not present or comm lost", s);
                g_missing |= bit;
                continue;
            }
            g_missing &= ~bit;
            SensorAlarm& st = g_alarm[s];
            bool alarm = false, changed = false;
            int hit = 0;
            if (e <= 24) {
                const Band b{sensor_temp(en), static_cast<int>(r.TempThrUp) - 200, static_cast<int>(r.TempThrDown) - 200,
                             kTempBand, 22, 23};
                const std::uint8_t before = st.temp;
                hit = band_event(e, b, st.temp, alarm, changed);
                if (changed) trace_change(s, r, band_word(e, before), b.value, true);
            } else if (e <= 27) {
                if (r.SensorType != 1) continue;
                const Band b{en.aux, r.HumThrUp, r.HumThrDown, kHumBand, 25, 26};
                const std::uint8_t before = st.hum;
                hit = band_event(e, b, st.hum, alarm, changed);
                if (changed) trace_change(s, r, band_word(e, before), b.value, false);
            } else {
                if (r.SensorType != 2) continue;
                const bool closed = (en.aux & 0x02) != 0;
                const bool cond = r.DgInputNormalOpen ? closed : !closed;
                if (e == 28 && st.io == 0 && cond) {
                    st.io = 28;
                    hit = 1;
                    alarm = changed = true;
                    trace_input(s, r, "input alarm", closed);
                } else if (e == 29 && st.io == 28) {
                    if (cond) {
                        alarm = true;
                    } else {
                        st.io = 0;
                        hit = 1;
                        changed = true;
                        trace_input(s, r, "input back to normal", closed);
                    }
                }
            }
            if (hit) result = 1;
            if (changed) flagged |= bit;
            if (alarm) IsAlarmSensor = 1;
        }
    }
    // The WAP thread reads the set for $SENSORNAME.
    __atomic_store_n(&StatusSensor, flagged, __ATOMIC_RELAXED);
    if (k_monitor > 4) printfc("\n Status Alarm %i: %i", e, result);
    return result;
}

void TestAlarmSensor() {
    const unsigned du = actual_ctrl_dev.load();
    const int d = du < static_cast<unsigned>(MaxUps) ? static_cast<int>(du) : -1;
    const DeviceRecord* rec = PassRecord(d);
    if (!rec || !DevSetup[d].have_sensor) return;
    const std::uint16_t sw = status_word_of(*rec);
    for (int i = 0; i < g_count[d]; ++i) {
        const int s = g_list[d][i];
        const SensorRecord& r = INI.Sensors[s];
        if (r.SensorType != 2) continue;
        const bool on = (r.DgOutputEnableUps && (sw & kOutputStatusMask) != 0) ||
                        (r.DgOutputEnableSensor && IsAlarmSensor != 0);
        const std::uint32_t bit = 1u << s;
        const bool switched = (g_output & bit) != 0;
        if (on == switched) continue;  // only a change is sent
        if (on)
            g_output |= bit;
        else
            g_output &= ~bit;
        send_output(d, s, r, on);
    }
}
