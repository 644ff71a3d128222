// Sensor events and outputs: the environment sensors of sensor.ini bound to their unit
// and entry, their alarm states with hysteresis (events 22..29), and the digital outputs
// switched through UPS command 15. Main thread only. A sensor whose unit or entry number
// is out of range is refused at set-up and never used as an index.
#pragma once
#include <cstdint>

#include "trelvane/engine_calls.h"  // TestBasicEventSensor, TestAlarmSensor, SensorStateInit, StatusSensor

// The alarm a sensor is in (its hysteresis state): 0 none, or the event that started it.
struct SensorAlarm {
    std::uint8_t temp;  // 0, 22 high, 23 low
    std::uint8_t hum;   // 0, 25 high, 26 low
    std::uint8_t io;    // 0, 28 input alarm
};
// Sensor s (0..31); all zero for a slot outside.
SensorAlarm SensorAlarmState(int s);
// 1 when the output of sensor s was switched on (and not yet off).
int SensorOutputOn(int s);
// 1 when sensor s of sensor.ini is in use: named, its unit 0..15, its entry 1..6.
int SensorUsable(int s);
