// The GSM modem: the AT dialogue in PDU mode, one SMS per named recipient, and the queue
// through which the Sms action hands its text to the GSM worker (threaded builds), so
// that no send ever holds the status pass or a due shutdown. Never sends a PDU without
// the modem's prompt, never reports a lost SMS as sent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "trelvane/channel_timers.h"
#include "trelvane/engine_calls.h"

// Results of GSM_InitApplication.
inline constexpr int GSM_READY = 0;
inline constexpr int GSM_NO_PORT = 1;
inline constexpr int GSM_NO_AT = 2;
inline constexpr int GSM_NO_ATZ = 3;
inline constexpr int GSM_NO_CENTRE = 4;
inline constexpr int GSM_NO_PDU_MODE = 5;
inline constexpr int GSM_NOT_ALLOWED = 99;

// Results of GSM_SendSMS.
inline constexpr int GSM_SENT = 0;
inline constexpr int GSM_NOT_READY = 1;
inline constexpr int GSM_SOME_FAILED = 3;

// Results of GsmSmsAction besides those of GSM_SendSMS.
inline constexpr int GSM_QUEUED = 0;
inline constexpr int GSM_QUEUE_FULL = 2;

// Closes the port when open; clears GSM_Init.
void GSM_CloseApplication();
// Sends `text` to every recipient slot with a name: 0 all sent, 1 the modem could not be
// initialised, 3 at least one recipient failed (each failure also in the event log).
int GSM_SendSMS(const char* text);
// The Sms action's hand-over. Threaded builds: queues the text for the GSM worker
// (0, or 2 when the queue is full; traced). trelone: initialises when needed and sends
// at once, its waits keeping the heartbeat fresh. 99 when SMS are not allowed.
int GsmSmsAction(const char* text);

// Messages the queue holds at most, and the bytes kept of each (a whole message: in
// UTF-8 its 160 characters may take more than 160 bytes).
inline constexpr std::size_t GSM_QUEUE_SLOTS = 16;
inline constexpr std::size_t GSM_QUEUE_TEXT = 500;
// Messages waiting for the GSM worker (tests).
std::size_t gsm_queue_length();
// Empties the queue (the daemon's stop; tests); each message dropped gets an event-log
// line per recipient.
void gsm_queue_clear();

// Results of GsmWaitForQueued.
inline constexpr int GSM_WAIT_NONE = 0;      // nothing was queued
inline constexpr int GSM_WAIT_SENT = 1;      // every queued SMS has been handled (sent, or logged)
inline constexpr int GSM_WAIT_TIME_UP = 2;   // the bound passed with SMS still waiting
inline constexpr int GSM_WAIT_STOPPED = 3;   // a stop request ended the wait
// Main thread (the system shutdown): waits until the GSM worker has handled every queued
// SMS, at most as long as the sends' own waits can take (the modem's initialisation when
// it is not ready, and per message and recipient the prompt's and the confirmation's
// waits), keeping the main loop's bookkeeping meanwhile.
int GsmWaitForQueued();
