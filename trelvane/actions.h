// Actions of device, transfer-switch and group events (RunAction in engine_calls.h) and
// their messages: building and expanding event texts, the command line, the event log,
// the message scripts, and the hand-over to the SMS and alarm-call channels.
// Main thread only, except PrepareMessage (also the WAP thread); never blocks longer
// than the channel it calls, never hands the shell a value unquoted.
#pragma once
#include <cstddef>
#include <cstdint>

#include "trelvane/message_macros.h"

// What a Shutdown action of event e does before any message: asks for the shutdown with
// no delay left, names who asked (unit 0..15, else group), and puts that unit's UPS off
// with the system when it has a UPS-off delay.
void RequestShutdownAction(int e, std::uint16_t unit, std::uint16_t group);

// Results of ExecuteFile.
inline constexpr int EXEC_RAN = 0;        // ran and exited with status 0
inline constexpr int EXEC_FAILED = 1;     // ran, but the shell reported a non-zero status
inline constexpr int EXEC_NOTHING = 99;   // the program file is missing or empty: nothing ran

// Builds the message of event e into buf (cap bytes, at most cap - 1 characters): with
// with_name, "name: " in front; then the event's Message key, else its default text (a
// group event: "Group event NN"), macros expanded. unit (0..15) or group (0..9) gives the
// context; 0xFFFF none. 0, or 1 when the text was cut at the bound.
int PrepareMessage(char* buf, std::size_t cap, const char* context_name, int e, int with_name,
                   std::uint16_t unit, std::uint16_t group);
// Expanding: the text in buf (a command line) is replaced by its expansion, each
// substituted value quoted for the shell. 0, or 1 when it did not fit (then do not run it).
int PrepareMessageExpand(char* buf, std::size_t cap, const char* context_name, std::uint16_t unit);

// The Command action of event e of the current context: the File command line of its
// job. Runs only when its program (the part before the first blank) is an existing,
// non-empty file, and runs exactly that file.
int ExecuteFile(int e, const char* name);

// The event log: 1 and nothing written when [System] EventLog is 0, else the result of
// Log_event (0 written).
int LogMessage(unsigned code, const char* text);

// The message scripts (ups_loc.scr, ups_mess.scr, ups_eml.scr). 0 when the script ran
// with status 0 or is absent; 1 when ups.msg could not be written (the script is then not
// run with an old message); else the script's non-zero wait status.
int LocalMessage(const char* text);
int BroadMessage(const char* text);
int EmailMessage(const char* text);
// Stored in the configuration, carried out nowhere.
int FaxMessage(const char* text);
int VoiceMessage(const char* text);

// ---- Hand-overs to the GSM modem and the modem link ----------------------------------
// The Sms action: hands the text to the GSM modem (GsmSmsAction): queued for the GSM
// worker in the threaded builds, sent at once in trelone; 99 when SMS are not allowed.
int SmsMessage(const char* text);
// The Call action: posts an alarm call for unit d (0..15) to the modem thread with a
// consistent copy of the unit's record (modem_post_alarm). 0 posted, 1 no such unit.
int ModemPostAlarm(int d);
