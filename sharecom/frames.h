// Serial UPS frames: the TORVA binary poll/answer format, the QUELM character frames,
// their check codes, the send routine and the byte collector that finds answers in the
// received stream. Never index the collector buffer without a bound; never decode here.
#pragma once
#include <atomic>
#include <cstdint>

// Model family codes as the frame code knows them; kind 99 = "a QUELM frame that always
// uses the current check mode" (UPS-off and UPS-command builders).
inline constexpr std::uint8_t FRAME_TORVA = 14;
inline constexpr std::uint8_t FRAME_QUELM = 21;
inline constexpr std::uint8_t FRAME_QUELM_TS = 30;
inline constexpr std::uint8_t FRAME_QUELM_ANY = 99;
inline constexpr std::uint8_t FRAME_NONE = 255;

inline constexpr int COLLECT_BUF_SIZE = 2200;   // `buffer`
inline constexpr int SEND_BUF_SIZE = 280;       // `bufff`
inline constexpr int TORVA_STATUS_LEN = 103;    // status answer, sum over bytes 0..99
inline constexpr int TORVA_EXT_LEN = 164;       // extended answer, sum over bytes 0..161
inline constexpr int QUELM_MIN_FRAME = 12;      // STX addr x cmd cmd len len crc*4 ETX
inline constexpr int QUELM_REQUEST_LEN = 12;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t NAK = 0x15;

// Kinds of the last QUELM request or answer (`last_serial_packet`).
inline constexpr std::uint8_t QP_GI = 1, QP_GN = 2, QP_RS = 3, QP_RE = 4, QP_RC = 5;

// ---- Collector state, shared by the serial reader and the serial request thread.
// The hand-over rules are the synchronisation: the reader writes `buffer` only while no
// complete frame is held (`port_lock` clear); the request thread reads it only after
// `cakaj_data` was cleared. The flags are atomics so that hand-over is well ordered.
extern std::uint8_t buffer[COLLECT_BUF_SIZE];  // frame being collected; zero past its end
extern std::atomic<int> buf_ptr;               // bytes in `buffer` (0..COLLECT_BUF_SIZE)
extern std::atomic<int> zapisuj;               // a frame is being collected
extern std::atomic<int> port_lock;             // a complete frame is held in `buffer`
extern std::atomic<int> cakaj_data;            // non-zero: an answer is awaited (see await_answer)
extern std::atomic<int> bolo_nak;              // the last QUELM frame was a NAK
extern std::atomic<int> bolo_badcrc;           // the last frame failed its check
extern std::uint8_t LAST_DATA[6];              // last six received bytes, oldest first
extern std::uint8_t int_dev_type;              // family the current byte is read under
extern std::atomic<std::uint8_t> actual_type;  // family of the last request (255: none yet)
extern std::atomic<std::uint8_t> actual_address;      // address of the unit last addressed
extern std::atomic<std::uint8_t> last_serial_packet;  // QP_GI..QP_RC
extern std::atomic<std::uint8_t> quelm_error_control; // 0 byte sum, else CRC-16
extern std::uint8_t bufff[SEND_BUF_SIZE];      // send buffer
extern std::uint8_t commbyte;                  // the byte handed to spracuj_port

// ---- Raw request in flight. Owned by the polling engine, kept in this process only
// (never a byte of the shared block, which another process could write). The engine
// calls raw_request_begin() before it sends a mailbox request and raw_request_end() once
// the answer was copied or timed out. `family` and `first_byte` are snapshots of the
// mailbox's family and first request byte taken when the request was sent.
void raw_request_begin(std::uint8_t family, std::uint8_t first_byte);
void raw_request_end();
bool raw_request_active();
std::uint8_t raw_request_family();
std::uint8_t raw_request_first_byte();

// ---- Check codes.
// Kind 14: 16-bit sum of bytes 0..length-1 (length 101: bytes 0..99 only).
// Kinds 21, 30, 99: over bytes 1..length-1, CRC-16 (reflected CCITT, start 0x554D) when
// the mode is non-zero, else the 16-bit byte sum. Kinds 21/30 use the byte sum for a GI
// exchange unless a raw request is in flight. Another kind gives 0.
std::uint16_t calc_CRC(std::uint8_t kind, const std::uint8_t* frame, int length);
// Writes the check of frame[0..pos-1] as four nibble characters at frame[pos..pos+3]
// (kinds 21, 30, 99 only; the caller provides the room).
void vytvor_crc(std::uint8_t kind, std::uint8_t* frame, int pos);
// 0 good (or not tested: raw request in flight, or a kind without a check), 1 bad.
// A QUELM frame shorter than QUELM_MIN_FRAME and a TORVA frame shorter than 3 are bad.
int test_crc(std::uint8_t kind, const std::uint8_t* frame, int n);

// Nibble characters: value written as '0' + nibble, most significant first.
void put_nibbles(std::uint8_t* out, unsigned value, int count);
// Reads count characters; a 16-bit field takes the result modulo 65536.
unsigned get_nibbles(const std::uint8_t* in, int count);

// CRC-16 step as used by the QUELM check (exposed for the viewer and the tests).
std::uint16_t quelm_crc16(const std::uint8_t* data, int n, std::uint16_t start = 0x554D);

// ---- Sending and collecting.
// Marks an answer as awaited: `cakaj_data` takes a value no earlier request had, so a
// frame that began before this request can never end it (the collector clears the flag
// only from the value it saw when the frame began). Call it before posli_paket.
void await_answer();
// Resets the collector for a new answer (a frame still held from before is released:
// nothing in it belongs to the new request), discards pending input and writes the bytes
// (at most SEND_BUF_SIZE) with one block write. Always 0.
int posli_paket(std::uint8_t family, const std::uint8_t* bytes, int length);
// 1 when `byte` starts a frame of `kind`; then *expected is the TORVA frame length
// (0 when the rule sets none). Shifts the byte into LAST_DATA first.
int header(std::uint8_t kind, std::uint8_t byte, int* expected);
// 1 when the frame being collected is complete.
int koniec(std::uint8_t kind, int expected);
// 1 for a QUELM frame whose byte 2 is NAK.
int prislo_nak(std::uint8_t kind);
// Handles `commbyte` (serial reader).
void spracuj_port();
// Bytes the awaited answer still needs at the least before it can be complete (serial
// reader): the rest of a TORVA answer by its length, of a QUELM frame by its length field
// or its shortest form; 1 while its length is unknown; 0 when no answer is awaited or one
// is held. Never more than the bytes that are really missing of a well-formed answer.
int collector_bytes_due();
// Hands a checked frame to the matching unit(s); returns 1 when the frame counts as the
// awaited answer (a raw answer, or at least one unit matched).
int spracuj_data();
// Decodes a matched TORVA answer for `unit` under its decoder-busy byte.
void zapis_status(std::uint8_t kind, int unit);

// Puts the collector back to its start state (process start; tests).
void frames_reset();
