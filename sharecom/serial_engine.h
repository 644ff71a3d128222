// The serial polling engine: one tick every 250 ms polls the serial units in turn through
// their family's poll cycle, counts answers, refusals, bad checks and time-outs into each
// unit's communication status, serves the raw requests of the serial mailbox, and the
// reader pass feeds received bytes to the collector. Never sends while a request is
// outstanding; never trusts a length or index read from the shared block.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

// ---- Engine state (process-wide). Handed between the reader thread, the request thread
// and the requesters' waits, hence atomic.
extern std::atomic<int> wait_packet;                // a request is outstanding
extern std::atomic<std::int64_t> read_last_time;    // last send, accepted answer or time-out
extern std::atomic<std::int64_t> Last_Pool;         // last poll request (not a raw request)
extern std::atomic<int> TIMEOUT;                    // answer time-out, s: interval + 4
extern std::atomic<std::int64_t> read_RQLock_clock; // when the mailbox lock was seen; 0 none
extern std::atomic<int> posli_odpoved;              // always 1: answers are always checked
extern std::atomic<int> Dev_RRQ_i;                  // current unit, published in the mailbox

// Outcomes of one tick (RunVorlind's result).
inline constexpr int RQ_NONE = 0;
inline constexpr int RQ_RETRY = 1;         // same unit again
inline constexpr int RQ_NEXT = 2;          // next unit
inline constexpr int RQ_NEXT_RELEASE = 3;  // next unit, pending input discarded
inline constexpr int RQ_DONE = 4;          // next unit after success
inline constexpr int RQ_NOT_RUN = -1;      // SerialCommRQ: the engine did not run

// Results of set_RQ.
inline constexpr int SETRQ_SENT = 0;
inline constexpr int SETRQ_UNKNOWN_CODE = 1;
inline constexpr int SETRQ_NO_UNIT = 3;
inline constexpr int SETRQ_NOT_IDENTIFIED = 5;

// Poll request codes.
inline constexpr std::uint16_t RQ_TORVA_POLL = 0;
inline constexpr std::uint16_t RQ_GI = 801, RQ_GN = 802, RQ_RS = 803, RQ_RE = 804, RQ_RC = 805;

// Communication status codes and texts the engine writes.
inline constexpr std::uint8_t COMM_OK = 0;
inline constexpr std::uint8_t COMM_BAD_CHECK = 1;
inline constexpr std::uint8_t COMM_NAK = 2;
inline constexpr std::uint8_t COMM_ERROR_LIMIT = 253;
inline constexpr std::uint8_t COMM_TIMEOUT = 254;
inline constexpr const char* COMM_TEXT_OK = "OK";
inline constexpr const char* COMM_TEXT_NAK = "! NAK !";
inline constexpr const char* COMM_TEXT_BAD_CHECK = "! BAD CRC !";
inline constexpr const char* COMM_TEXT_TIMEOUT = "! TIMEOUT !";
inline constexpr int ERROR_LIMIT_LINE = 5;
inline constexpr int ERROR_LIMIT_USB = 8;
inline constexpr int LOCK_HOLD_S = 4;  // a mailbox lock held longer is freed by the engine

// ---- Clock. Every tick takes its "now" as an argument; the calls without one take it from
// this clock (trv_now() unless a test installs another). Returns the previous clock.
using SercomClock = std::time_t (*)();
SercomClock sercom_set_clock(SercomClock clock);
std::time_t sercom_now();

// ---- Switches and hooks set once by the daemon before the line opens.
void sercom_set_nocomm(bool on);         // -nocomm: the engine never ticks
void sercom_set_single_thread(bool on);  // trelone: CommTimer runs the whole round
// The USB link's packet fetch for the reader pass (full build): bytes into buf (at most
// cap), their number. Without it a USB line delivers nothing.
using UsbPacketReader = int (*)(std::uint8_t* buf, int cap);
void sercom_set_usb_reader(UsbPacketReader reader);
// The network side that CommTimer needs: the network step and the open errors of the UDP
// sockets and of SNMP (0 = open). A null member counts as "not there / failed".
struct SercomNetwork {
    void (*network_comm)();
    int (*tcpip_error)();
    int (*snmp_error)();
};
void sercom_set_network(const SercomNetwork* net);

// ---- Poll cycles: 14 {0}; 21 {801, 802, 803, 804, 805, 803}; 30 {801, 802, 803, 804};
// other families none.
int poll_cycle_length(std::uint8_t family);
// The code at `step` (a step out of range counts as 0); 0xFFFF for a family without cycle.
std::uint16_t poll_cycle_code(std::uint8_t family, int step);
// The step after `step` (wrapping; 0 for a family without cycle).
std::uint8_t poll_step_next(std::uint8_t family, int step);

// ---- The engine.
// Starts it (the daemon hands it to the line layer, serial_set_engine_start, which runs
// it once the line is open).
void init_sercom();
void init_sercom_at(std::time_t now);
// Poll interval in whole seconds and the answer time-out the engine runs with.
int sercom_poll_interval();
int sercom_timeout();

// One tick; the outcome it applied (RQ_*).
int RunVorlind(std::time_t now);
// One tick, then the alive stamp of every defined serial unit. The engine keeps its own
// tick time; real_time belongs to the main thread and is not written here. The outcome.
int TimerProcessing(std::time_t now);
int TimerProcessing();
// The serial request thread's step: nothing without serial units, after an open error or
// with -nocomm (RQ_NOT_RUN); else TimerProcessing and its outcome.
int SerialCommRQ(std::time_t now);
int SerialCommRQ();
// What the request thread runs when woken and at its 250 ms cycle: one step and, when that
// step came to an outcome (an answer taken, a time-out, a refusal), one more, which sends
// the request the outcome allows at once. Each step keeps its own rules (at most one
// request sent, one answer taken). `keep_going`, when given, is asked before the second
// step (a worker being stopped takes none). The number of steps taken.
int SerialCommRQ_round(std::time_t now, bool (*keep_going)() = nullptr);

// ---- Waking the request thread. Besides its 250 ms cycle it waits on this descriptor
// (an eventfd, close-on-exec; -1 when there is none): the reader signals a complete answer,
// a requester of this process a posted request (the daemon hands sercom_wake to the
// mailbox, serial_rq_set_wake). Never blocks.
int sercom_wake_fd();
void sercom_wake();
// Clears a pending wake-up; true when there was one.
bool sercom_take_wake();
// One pass of the serial reader: every byte the line delivers, to the collector (each
// read call takes what has arrived).
void SerialComm();
// The serial reader's take of an answer once bytes have come (a wait on the line saw
// them): one pass; then, while the collector still awaits more than one byte of an
// answer, a pause until the last of them is due at the line's speed (`pause_us`, true
// when a stop ends it) and one more pass, until at most the last byte is missing (the
// wait on the line takes it as it comes), nothing more is awaited or a pause brought
// nothing. The collector gets the bytes in order as a byte-by-byte pass would. The passes
// made; -1 when a stop ended a pause.
int SerialCommAnswer(bool (*pause_us)(long us));
// Alive stamps of every defined unit whose link has no open error; in the single-threaded
// build also the network step, SerialCommRQ and SerialComm, in that order.
void CommTimer(std::time_t now);
void CommTimer();

int set_RQ(int unit, std::uint16_t code, std::time_t now);
int can_send(std::time_t now);
int packet_ready();
void init_RQ(int next, int release);
void next_dev();
