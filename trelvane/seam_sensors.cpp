// Placeholder of the sensor events and outputs until their module replaces this file:
// no sensor condition ever holds and no output is switched. It must never report a
// sensor event or send an output command.
#include "foundation/console.h"
#include "trelvane/engine_seams.h"

std::uint8_t IsAlarmSensor = 0;
std::uint32_t StatusSensor = 0;

int TestBasicEventSensor(int e) {
    static bool told = false;
    if (!told) {
        told = true;
        printfc("\n\rSensor events are not evaluated in this build");
    }
    (void)e;
    __atomic_store_n(&StatusSensor, 0u, __ATOMIC_RELAXED);  // the WAP thread reads it
    return 0;
}

void TestAlarmSensor() {}

void SensorStateInit() {}
