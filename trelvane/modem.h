// The dial-up modem link to the supervision station: the state machine that the modem
// worker steps every 250 ms (Modem_Timer), the AT dialogue, the alarm call cycle over
// Number1 and Number2, and the station's requests served from modem frames. Never dials
// for an alarm the station has accepted, never sends one unit's alarm data as another's,
// never serves an acting request the UDP path would refuse.
#pragma once
#include <cstddef>
#include <cstdint>

#include "trelvane/channel_timers.h"
#include "trelvane/engine_calls.h"

struct DeviceRecord;

// States of Modem_TimerStep.
enum ModemState : std::uint8_t {
    MODEM_INIT = 0,
    MODEM_OPEN = 1,
    MODEM_SETUP = 2,
    MODEM_RESET = 3,
    MODEM_SERVE = 4,
    MODEM_HANGUP = 8,
    MODEM_CLOSE = 9,
    MODEM_IDLE = 10,
};

// Result codes of the AT dialogue (the result word's code, or these).
inline constexpr int MODEM_RESULT_UNKNOWN = 254;
inline constexpr int MODEM_RESULT_NONE = 255;
inline constexpr int MODEM_PORT_CLOSED = -1;
inline constexpr int MODEM_EMPTY_COMMAND = 99;

// The Call action's posting (main thread): the unit and a consistent copy of its record.
// A posting made while an alarm call runs waits (a newer one replaces it); the running
// alarm keeps the copy it took.
void modem_post_alarm(int unit, const DeviceRecord& rec);

// Result word of a modem reply of n bytes (it may hold NULs): the code, and the word
// (at most word_cap - 1 characters) when word is given.
int Modem_FindLastResult(const char* reply, std::size_t n, char* word, std::size_t word_cap);

// Serves one complete frame from the station: 0 served or ignored, 1 empty, 2 bad frame.
int Modem_udp_receive(const std::uint8_t* frame, std::size_t len);

// ---- What the tests look at and drive -------------------------------------------------
struct ModemStatus {
    std::uint8_t step;
    std::uint8_t connected;
    std::uint8_t alarm_dial;      // 0 none, 2 posted, 1 cycle running
    std::uint8_t alarm_accepted;  // 0 open, 1 accepted, 2 not accepted
    std::uint8_t alarm_unit;      // 16 none
    std::uint16_t alarm_cycle;
    std::uint16_t fetches;
    bool port_open;
};
ModemStatus modem_status();
// Everything back to the daemon's start (closed port, no alarm, state 0).
void modem_reset_state();

// The carrier-detect line of the open port (default: TIOCMGET, bit TIOCM_CAR).
extern int (*modem_carrier)(int fd);
// A wait of the link: up to ms for fd to be readable (fd -1: a pause); -1 ended by the
// workers' stop, 0 time-out, 1 readable. The default keeps the modem worker's heartbeat
// fresh; in the main thread (the stop's hang-up) it waits the whole time.
extern int (*modem_wait)(int fd, unsigned ms);
