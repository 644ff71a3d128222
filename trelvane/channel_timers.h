// The steps that the modem, GSM and WAP workers run every cycle, and the words handed
// between the main thread and those workers. Each step lives in its channel's module
// (modem.cpp, gsm.cpp, wap_transport.cpp); a worker only calls it, never blocks the
// others on it. Hand-over words are atomics: the writer stores with release, the
// reader loads with acquire, so a copied record is complete before its index is seen.
#pragma once
#include <atomic>
#include <cstdint>

// One step of the modem link: 1 when the port could not be opened or a call was lost in
// that step, else 0.
int Modem_Timer();
// No text (nullptr): does nothing, 0. With a text: sends it to the SMS recipients.
int GSMModem_Timer(const char* text);
// One step of the WAP server: 0 fine; non-zero (sockets not opened, polling failed)
// ends the WAP worker.
int WAP_Timer();

// Unit posted for an alarm call by the Call action (main thread), 16 = none. The alarm
// copy of the unit's record is written before this index.
inline constexpr std::uint8_t MODEM_NO_ALARM = 16;
extern std::atomic<std::uint8_t> Modem_BadUPSIndex;
// An SMS send is in progress.
extern std::atomic<std::uint8_t> GSM_Blocking;
