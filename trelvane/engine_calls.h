// The calls that the status test, device set-up and CloseComm make into the engine's
// modules: sensors, transfer switches, groups, actions, system shutdown, schedules,
// data log, HTML pages, and the modem and GSM closes. Each group is defined in the module
// its heading names; that module's own header adds what only it and its tests use.
#pragma once
#include <atomic>
#include <cstdint>

struct DeviceRecord;

// ---- Sensor events and outputs (sensors.cpp, sensors.h) -------------------------
// Some sensor of the unit under test is in alarm; the status test clears it before
// every unit. Main thread only.
extern std::uint8_t IsAlarmSensor;
// The sensors (bit s of 0..31) that entered or left an alarm in the latest evaluation.
// Written by the main thread, read by the WAP thread: both use __atomic loads and stores.
extern std::uint32_t StatusSensor;
// e = 22..29: 1 when the condition of event e holds for a sensor of actual_ctrl_dev.
int TestBasicEventSensor(int e);
// Switches the digital outputs of the current unit's digital sensors.
void TestAlarmSensor();
// The hysteresis states of all 32 sensors back to "no alarm" (device set-up).
void SensorStateInit();

// ---- Transfer-switch events (transfer_switch.cpp, transfer_switch.h) ------------
// Events of the current unit (family 30); 0.
int TestBasicEventSTS();

// ---- Groups and redundancy (groups.cpp, groups.h) --------------------------------
// Current group event under evaluation (0..63, 0xFFFF none). Main thread only.
extern std::uint16_t actual_ctrl_group_event;
// Evaluates every named group; called by the status pass when [System] EnabledGroups is set.
void TestGroupEvent();
// Every group event not true, since 0, actions loaded from its JobRecord (device set-up).
void GroupStateInit();

// ---- Actions and messages (actions.cpp) ------------------------------------------
// Carries out action kind k (0..9) of event e: a device or transfer-switch event
// 0..29 of actual_ctrl_dev, or a group event 0..63 of actual_ctrl_group.
void RunAction(int e, int k);

// ---- System shutdown (system_shutdown.cpp) ---------------------------------------
// Mode 0: UPS-off to every unit whose UPS-off request is 1; mode 2: to the members of
// the group in CD. Logs the reason, runs the shutdown script and waits; returns 0.
int System_shutdown(int mode);

// ---- Schedules (schedules.cpp) --------------------------------------------------
// Once per status pass: every ten seconds runs the schedules that are due.
void SheduleAction();

// ---- Data log (data_log.cpp) -----------------------------------------------------
// One data-log line of unit d (0..15) when its sample is due.
void LogData(int d);
// The sample clocks of all 16 units back to 0 (device set-up).
void DataLogInit();

// ---- HTML status pages (html_pages.cpp) -----------------------------------------
// Once per status pass; 1 when [Network] HTTP is 0 (nothing done), else 0.
int HtmlData();

// ---- Modem and GSM modem closes of CloseComm (modem.cpp, gsm.cpp) ---------------
// Hangs up and closes the modem port when it is open.
void ModemCloseComm();
// Drops the SMS still queued and closes the GSM modem when its port is open.
void GsmCloseComm();

// ---- GSM modem set-up (gsm.cpp) ------------------------------------------------
// Set once the GSM modem is open and initialised; cleared when it is closed or its
// initialisation failed. Written by whoever sends (the GSM worker, trelone's main thread).
extern std::atomic<std::uint8_t> GSM_Init;
// Opens and initialises the GSM modem: 0 ready (GSM_Init set), else the step that
// failed (99: SMS not allowed or not available), GSM_Init left clear.
int GSM_InitApplication();
// Every named SMS recipient whose number is empty or unusable, and an unusable SMS
// centre, named in the start-up report and logged once a run. Nothing when SMS are off.
void GsmCheckSettings();

// ---- Alarm call hand-over (modem.cpp) --------------------------------------------
// The record of the unit posted in Modem_BadUPSIndex as it was when the Call action
// fired; the main thread writes it before the index, the modem thread reads it after.
extern DeviceRecord Modem_SMDEV;
