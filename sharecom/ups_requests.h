// UPS-off and UPS-command requests: the frames of each model family, their hand-off to
// the serial polling engine through the serial request mailbox, and the relay of units
// behind another agent. Never reports a request that did not reach the unit as success.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- Results of DalvorUPSOFF, DalvorUPSCommand, send_dr_packet, relay_raw_request.
inline constexpr int UPSRQ_OK = 0;            // delivered (answered; a datagram handed over)
inline constexpr int UPSRQ_NOTHING = 1;       // nothing requested (delay 0 / 0xFFFF) or refused (link kind 4)
inline constexpr int UPSRQ_NO_FRAME = 2;      // the unit's family has no frame for it: nothing sent
inline constexpr int UPSRQ_TIMEOUT = 3;       // no answer in time (mailbox status 3)
inline constexpr int UPSRQ_BUSY = 4;          // the mailbox could not be taken or was lost meanwhile
inline constexpr int UPSRQ_NO_TRANSPORT = 5;  // no route: no shared block, no network transport, link kind 2
inline constexpr int UPSRQ_BAD_UNIT = 6;      // the unit index names no unit

inline constexpr std::uint16_t UPS_NO_DELAY = 0xFFFF;    // as 0: no UPS off
inline constexpr std::uint16_t UPS_NO_RESTART = 0xFFFF;  // UPS off without restart
inline constexpr std::uint16_t UPS_FRAME_CAP = 0xF000;   // largest delay / restart a frame carries
inline constexpr std::uint16_t UPS_CMD_SENSOR_OUTPUT = 15;

// Request codes and statuses of the serial request mailbox.
inline constexpr std::uint16_t RQ_CODE_RAW = 3002;
inline constexpr std::uint8_t RQ_POSTED = 255;
inline constexpr std::uint8_t RQ_SENT = 254;
inline constexpr std::uint8_t RQ_ANSWERED = 0;
inline constexpr std::uint8_t RQ_TIMED_OUT = 3;

// How long a requester waits for the mailbox lock and for the answer (seconds).
inline constexpr unsigned UPS_RQ_WAIT_S = 14;

// Kinds noted in the port state of the shared header.
inline constexpr std::uint8_t PORT_RQ_UPS_OFF = 14;
inline constexpr std::uint8_t PORT_RQ_COMMAND = 15;

// ---- Frames (pure: no mailbox, no shared block) --------------------------------------

inline constexpr int UPS_FRAME_MAX = 24;
struct UpsFrame {
    std::uint8_t bytes[UPS_FRAME_MAX];
    int len;
};

// The family byte the mailbox carries for a unit's family (21 for both QUELM families).
std::uint8_t ups_mailbox_family(std::uint8_t family);

// The no-restart rule: the restart to use for a unit (UPS_NO_RESTART when its flag byte
// says it cannot restart by itself; a QUELM unit with firmware id "QDF108" still can).
// fw_ident is the 6-character firmware id field (need not be terminated).
std::uint16_t ups_restart_rule(std::uint8_t family, std::uint8_t flag_byte, const char* fw_ident,
                               std::uint16_t restart);

// Frames of a UPS off, in sending order: 0 (no frame for this family), 1 or 2. Delay and
// restart are capped at UPS_FRAME_CAP; restart UPS_NO_RESTART = none.
int ups_off_frames(std::uint8_t family, std::uint8_t address, std::uint16_t delay, std::uint16_t restart,
                   UpsFrame out[2]);

// The frame of a UPS command: 1 built, 0 the family has no frame for this command.
int ups_command_frame(std::uint8_t family, std::uint8_t address, std::uint16_t command, UpsFrame& out);

// ---- Routing ----------------------------------------------------------------------

// The viewer's remote unit (unit index 16 and above): reached over UDP as link kind 3.
// The viewer fills it; the daemon leaves it empty.
struct UpsRemoteUnit {
    char host[20];           // Actual_IPAddress
    std::uint16_t device;    // Actual_Device
    std::uint8_t family;     // from the viewer's own record
    std::uint8_t address;
    std::uint16_t password;  // the viewer's remote password word
    std::uint8_t flag_byte;  // DeviceData byte 1 of its last data
    char fw_ident[6];        // DeviceData byte 524 of its last data
};
extern UpsRemoteUnit UpsRqRemote;

// What one request needs to know about its unit, taken per call.
struct UpsRoute {
    std::uint8_t link_kind;
    std::uint8_t family;
    std::uint8_t address;
    std::uint8_t port;
    char host[21];  // terminated
    std::uint16_t device;
    std::uint16_t password;
    std::uint8_t flag_byte;
    char fw_ident[7];  // terminated
};
// 0, or UPSRQ_BAD_UNIT (no such unit, or an unused slot).
int ups_route(unsigned unit, UpsRoute& out);

// Settings of slot 0..15 (link kind, family, address, host, device, password): the
// daemon installs a lookup in its own set-up copy; without one they come from the
// configuration record, the model identified per call (single-threaded programs).
// The measured flag byte and firmware id are read from the unit's record either way.
// 0 found, UPSRQ_BAD_UNIT for an unused slot.
extern int (*ups_rq_slot_settings)(unsigned unit, UpsRoute& out);

// ---- Process role -------------------------------------------------------------------

// The daemon installs its keep-alive step (one main-loop cycle with flag 0, then the
// engine's alive stamps) and turns the traces on; the viewer leaves both: its waits
// only pause. Every look of a wait runs the step, then pauses ups_rq_pause_ms.
extern void (*ups_rq_keepalive)();
extern bool ups_rq_daemon;
extern unsigned ups_rq_pause_ms;         // 250
// One look of every request wait of this process (UPS requests, relay, the agent server's
// wait for the mailbox): the keep-alive step, then the pause. And the wait's clock.
void ups_rq_wait_step();
std::time_t ups_rq_now();
extern std::time_t (*ups_rq_clock)();    // the clock that limits the waits; null: time()

// ---- Requests -----------------------------------------------------------------------

// Switches the unit off after `delay` seconds, restarting it after `restart` minutes
// (UPS_NO_RESTART: none). UPSRQ_NOTHING for delay 0 / 0xFFFF and for link kind 4.
int DalvorUPSOFF(unsigned unit, std::uint16_t delay, std::uint16_t restart);
// A numbered command with its value (the value travels only over UDP).
int DalvorUPSCommand(unsigned unit, std::uint16_t command, std::uint16_t value);

// Posts the request already written into the serial mailbox (lock held by the caller)
// and waits up to 14 s for its result: UPSRQ_OK when answered, UPSRQ_TIMEOUT.
int send_dr_packet();

// A raw request relayed to the agent behind unit `target` (16 and above: the viewer's
// remote unit) through the relay mailbox only (the serial mailbox is neither held nor
// touched): waits up to 14 s; `out` holds the
// answer and the status (0 answered, 3 timed out). UPSRQ_OK, UPSRQ_TIMEOUT, UPSRQ_BUSY
// (relay mailbox held elsewhere), UPSRQ_NO_TRANSPORT, UPSRQ_BAD_UNIT.
struct RqRequest;
struct RqAnswer;
int relay_raw_request(unsigned target, const RqRequest& rq, RqAnswer& out);

// ---- Network transport (filled by the agent protocol) ------------------------------

// Sends one agent-protocol request of `type` to host/device by the link kind (3, 4, 5),
// with the password word: 0 handed to the system, else not sent.
int UpsNetSend(std::uint16_t type, const char* host, std::uint16_t device, const std::uint8_t* payload,
               std::size_t len, std::uint8_t link_kind, std::uint16_t password);
// One receive step for a relay waiting for its SET_RQ reply (the reply's handler stores
// it into the relay mailbox).
void UpsNetReceiveStep();
// The two as the requests call them (tests put their own peers here).
extern int (*ups_rq_net_send)(std::uint16_t type, const char* host, std::uint16_t device,
                              const std::uint8_t* payload, std::size_t len, std::uint8_t link_kind,
                              std::uint16_t password);
extern void (*ups_rq_net_receive)();
