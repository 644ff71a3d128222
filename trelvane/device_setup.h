// Device set-up and close: FillShared copies the configured units into the shared
// block and opens the serial line and the UDP sockets, then opens the gate the
// workers wait on; CloseComm is its counterpart in every stop. Runs in the main
// thread, once each; never re-reads the configuration. The engine works from its own
// copies (DevSetup), never from configuration values read back out of the block.
#pragma once
#include <atomic>
#include <cstdint>

#include "foundation/ini_record.h"

// The workers do nothing before this is 1 (set as the last step of FillShared).
extern std::atomic<std::uint8_t> FilledShared;

// Units by link kind (serial_dev, for kinds 0 and 1, lives with the serial line) and
// the results of opening the UDP sockets and SNMP (0 = open).
extern int tcpip_dev;
extern int snmp_dev;
extern int tcpip_error;
extern int snmp_error;

// What set-up derived for unit slot d from [UPS_NN]: the engine's own copy. Filled by
// FillShared (all zero for an unnamed slot); read-only afterwards, main thread.
struct UnitSetup {
    bool named;                    // [UPS_NN] Name is not empty
    char name[21];                 // Name, terminated
    std::uint8_t family;           // model family code (255 not identified)
    std::uint8_t link_kind;        // low byte of Connection
    std::uint8_t system_shutdown;  // SystemShutdown: may start the system shutdown
    std::uint16_t batt_time;       // battery-time limit, seconds (SystemShutdownDelay x 60, at most 65535)
    std::uint16_t runtime_lead;    // minutes of runtime left at which to shut down
    std::uint16_t rules;           // bit 0 battery-time rule, bit 1 runtime-lead rule
    std::int16_t ups_off_delay;    // seconds, -1 none (at most 32767)
    std::int16_t restart;          // minutes after UPS off, -1 none
    std::uint8_t have_sensor;      // HaveSensor
};
extern UnitSetup DevSetup[MaxUps];

// Unit d's battery-time limit in seconds from SystemShutdownDelay minutes: a value that
// does not fit 16 bits is clamped to 65535, never wrapped to a short time.
std::uint16_t BatteryTimeSeconds(std::uint16_t minutes);

void FillShared();
// Event state of unit d (0..15) from jobs.ini (jobsSTS.ini for a transfer switch),
// and, on every call, the group, sensor and data-log states.
void MainTestInit(int d);
void CloseComm();

// Marks unit d failed: status 255, "! General error !", status name 11, status word
// rebuilt (communication lost).
void MarkUnitFailed(int d);

// Set-up of the network share (UDP sockets, the client-port word, units of link kinds
// 3..5, SNMP), called by FillShared after the serial line; and its close in CloseComm.
// Defined in its own file (net_setup.cpp).
void FillSharedNetwork();
void CloseCommNetwork();
