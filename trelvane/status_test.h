// The per-second status test: the device events of every unit from its status word
// (and sensors), the timing of their actions, each unit's and the system's time to
// shutdown, and the start and abort of the system shutdown. Main thread only; the
// pass takes its "now" as an argument and never allocates.
#pragma once
#include <cstdint>

#include "foundation/ini_record.h"

struct DeviceRecord;

inline constexpr int DeviceEventCount = 30;  // events 0..29 of a unit
inline constexpr int StatusEventCount = 22;  // 0..21 from the status word (a switch: its status bytes)
inline constexpr int ActionKindCount = 10;

// Action kinds.
inline constexpr int ActLog = 0;
inline constexpr int ActCommand = 1;
inline constexpr int ActLocal = 2;
inline constexpr int ActBroadcast = 3;
inline constexpr int ActShutdown = 4;
inline constexpr int ActEmail = 5;
inline constexpr int ActSms = 6;
inline constexpr int ActCall = 7;
inline constexpr int ActFax = 8;
inline constexpr int ActVoice = 9;

inline constexpr std::uint16_t NoTimeToShutdown = 0xFFFF;
inline constexpr std::uint16_t NoIndex = 0xFFFF;
inline constexpr std::uint8_t ReasonNone = 98;
inline constexpr std::uint8_t ReasonOnBattery = 2;     // single-unit timer ran out
inline constexpr std::uint8_t ReasonBatteryLow = 4;    // on battery with battery low

// One action kind of one event.
struct ActionState {
    std::uint8_t enabled;
    std::uint32_t last_run;  // 0 = not yet in this activation
    std::uint16_t interval;  // seconds; only Command, Local and Broadcast have one
    std::uint16_t delay;     // seconds after the event became active
};

// One device event of one unit.
struct EventState {
    std::uint8_t polarity;   // 0 active while the condition holds, 1 while it does not
    std::uint8_t active;     // result of the latest pass
    std::uint8_t not_armed;  // 1: runs no action (back-to-normal halves until their partner was active)
    std::uint32_t since;     // when it became active; 0 while inactive
    ActionState action[ActionKindCount];
    std::uint16_t text;      // default language text
};
extern EventState UpsEvents[MaxUps][DeviceEventCount];

// Per-pass values, rebuilt by every pass (groups, actions and the shutdown use them).
extern std::uint16_t PomTimeToShutdown;      // pass minimum, seconds; 0xFFFF none
extern std::uint8_t PomShutdownNow;          // the system shutdown starts at the end of this pass
extern std::uint8_t PomShutdownFrom;         // shutdown reason; 98 none
extern std::uint16_t PomShutdownFromDevice;  // unit that asked; 0xFFFF none
extern std::uint16_t PomShutdownFromGroup;   // group that asked; 0xFFFF none
// The unit under test: its time to shutdown (65535 at the start of the unit) and
// which rule gave it (0 battery time, 1 runtime lead, 3 on battery with battery low).
extern std::int32_t UPSTimeToShutdown;
extern std::uint8_t TypeOfAcFailShutdown;
// The second of the latest pass; during a pass it is that pass's "now".
extern std::uint32_t last_test_time;

// The system shutdown as the status pass controls it.
struct ShutdownControl {
    std::uint8_t state;   // 0 idle, 1 started
    std::uint8_t reason;
    std::int16_t device;  // -1 none
    std::int16_t group;   // -1 none
};
extern ShutdownControl CD;

// The engine's own copy of each unit's UPS-off request (0 none, 1 wanted, 2 sent),
// published in its DeviceRecord. Set it only through SetUpsOffRequest.
extern std::uint8_t UpsOffRequest[MaxUps];
void SetUpsOffRequest(int d, std::uint8_t v);

// The system time to shutdown as last published by the engine (its own copy of the
// header field); publishing writes both.
void PublishTimeToShutdown(std::uint16_t seconds);
std::uint16_t PublishedTimeToShutdown();

// Entry of the status test, called by the main loop once per cycle with the cycle's
// time; never from a wait with flag 0. Evaluates every configured unit once per new
// second of `now`; 1 when it started a system shutdown in this pass, else 0.
int MainUPSStatusTest(std::uint32_t now);

// Events of unit actual_ctrl_dev. 1 member of a group with [System] DeviceActions,
// 2 member of a group with DisableShutdownForSingleUPS, else 0.
int TestBasicEvent();
// Action timing of event e of the current unit: 0, 2 event not armed, 3 jobs disabled.
int TestAlarm(int e);
// Battery-based time to shutdown of the current unit; the three values start at 65535
// and are updated in place; result in seconds, 0..65535.
std::int32_t CalculateShutdownTime(std::int32_t* battery, std::int32_t* lead, std::int32_t* spare);
// 1 when the current unit (index + 1) is a member of a named group, else 0.
int IsUpsDefinedInGroup();

// The "now" of the running pass.
inline std::uint32_t pass_now() { return last_test_time; }

// Unit d's record as the running pass took it: one consistent copy per unit, taken
// before the first unit is evaluated, so that every rule of the pass (events, sensors,
// groups) sees the same data. Null for a slot the pass does not evaluate.
const DeviceRecord* PassRecord(int d);
// Event e of unit d from its condition: active by its polarity; an active event arms
// its partner and carries its start; an inactive one has no start and no last runs.
void SetEventCondition(int d, int e, bool cond);
// Seconds from stamp to now, signed. A clock set back behind the stamp restarts the
// count from now (the stamp moves) instead of freezing it.
std::int64_t ElapsedSince(std::uint32_t& stamp, std::uint32_t now);
// An action of an event active for on_for seconds: due once its delay has passed, then
// every interval seconds (interval 0: once per activation). The caller stamps last_run.
bool ActionDue(ActionState& a, std::int64_t on_for, std::uint32_t now);
// Carries out action k of event e in the current context through the installed runner.
void RunEventAction(int e, int k);

// Status-word bit of device event e (0..21; both events of a pair share it), 0 for others.
std::uint16_t EventStatusBit(int e);
// Partner of event e (re-armed when e becomes active), -1 none.
int EventPartner(int e);
// Default language text of event e for a unit of the given family.
std::uint16_t DefaultEventText(std::uint8_t family, int e);
// The ten actions of a job: enables (low byte), delays, intervals; last runs 0.
void LoadActions(ActionState (&out)[ActionKindCount], const JobRecord& job);

// What the pass calls to carry out an action and to start the system shutdown:
// RunAction and System_shutdown unless another is installed (tests record the calls).
// Each returns the one installed before; nullptr puts the default back.
using ActionRunner = void (*)(int e, int k);
using ShutdownProcedure = int (*)(int mode);
ActionRunner SetActionRunner(ActionRunner runner);
ShutdownProcedure SetShutdownProcedure(ShutdownProcedure procedure);
// Starts the installed shutdown procedure outside a pass (schedules); its result.
int RunShutdownProcedure(int mode);

// Back to the state before the first pass: per-pass values, CD idle, no pass yet.
// Event states are left to MainTestInit.
void StatusTestReset();
