// The serial request mailbox of the shared block (SerialRequestBlock): its lock and status
// bytes, read and changed atomically, and the requester's side of the hand-off (take, post,
// wait for the result, release). Never overwrites a request that has not finished.
#pragma once
#include <cstdint>
#include <ctime>

#include "foundation/shared_block.h"

// Lock byte.
inline constexpr std::uint8_t MB_LOCK_FREE = 0;
inline constexpr std::uint8_t MB_LOCK_TAKEN = 1;    // taken by a requester
inline constexpr std::uint8_t MB_LOCK_SEEN = 100;   // stamped by the engine
// Status byte.
inline constexpr std::uint8_t MB_POSTED = 255;      // posted, waiting for the engine
inline constexpr std::uint8_t MB_SENT = 254;        // sent on the line, answer awaited
inline constexpr std::uint8_t MB_ANSWERED = 0;
inline constexpr std::uint8_t MB_TIMED_OUT = 3;     // no answer, or refused (nothing sent)

inline constexpr int MB_DATA_MAX = 270;             // request and answer areas
inline constexpr std::uint16_t RQ_RAW_1 = 3001;     // the two raw request codes,
inline constexpr std::uint16_t RQ_RAW_2 = 3002;     // handled identically
inline constexpr int MB_WAIT_LIMIT_S = 14;          // a requester's patience

// A status of 255 or 254: a request is in flight and nobody may touch the mailbox.
inline bool mb_busy(std::uint8_t status) { return status == MB_POSTED || status == MB_SENT; }
inline bool rq_is_raw(std::uint16_t code) { return code == RQ_RAW_1 || code == RQ_RAW_2; }

// ---- The two hand-off bytes, atomically (the block is shared with other processes).
std::uint8_t mb_lock(const SerialRequestBlock& mb);
std::uint8_t mb_status(const SerialRequestBlock& mb);
void mb_set_lock(SerialRequestBlock& mb, std::uint8_t v);
void mb_set_status(SerialRequestBlock& mb, std::uint8_t v);
// The polled-slot word (offset 0), written by the engine and read by the reader for every
// byte: whole atomic accesses, like the two bytes.
std::uint16_t mb_polled_slot(const SerialRequestBlock& mb);
void mb_set_polled_slot(SerialRequestBlock& mb, std::uint16_t slot);
// Compare-and-exchange; true when the byte held `expect` and now holds `want`.
bool mb_cas_lock(SerialRequestBlock& mb, std::uint8_t expect, std::uint8_t want);
bool mb_cas_status(SerialRequestBlock& mb, std::uint8_t expect, std::uint8_t want);

// ---- Requester side (UPS-off and UPS-command requests, the request server, the viewer).

// What a post and a release wake: the daemon hands in its polling engine's wake-up
// (sercom_wake) at set-up, so that its own requests are served at once and the polls a
// hold kept back go as soon as it ends. Without one (the viewer, whose
// requests go to another process's engine) that engine sees the request at its next tick.
// Null takes it back.
void serial_rq_set_wake(void (*wake)());

// How a requester waits: `step` runs between two looks (the daemon: its keep-alive cycle
// and CommTimer, then a 250 ms pause; the viewer: the pause only); `now` is the clock that
// limits the wait. Null members: a 250 ms pause, trv_wall_seconds().
struct SerialRqWait {
    void (*step)(void* ctx) = nullptr;
    std::time_t (*now)(void* ctx) = nullptr;
    void* ctx = nullptr;
    int limit_s = MB_WAIT_LIMIT_S;
};

// Takes the mailbox (lock 0 -> 1, one compare-and-exchange), only while no request is in
// flight. 1 taken, 0 not.
int serial_rq_try_take(SerialRequestBlock& mb);
// Tries until taken or more than limit_s seconds passed. 0 taken, 1 not had.
int serial_rq_take(SerialRequestBlock& mb, const SerialRqWait& w);

// Fills target, family, code, auxiliary byte and the request (len at most 270), clears the
// answer and posts it (status 255, written last). The caller holds the lock.
// 0 posted; 1 refused because a request is still in flight (nothing written); 3 refused
// because the target is not a slot 0..15, the code is not a raw code or the length is
// outside 1..270 (status 3 written, nothing posted).
int serial_rq_post(SerialRequestBlock& mb, std::uint16_t target, std::uint8_t family,
                   std::uint16_t code, std::uint8_t aux, const std::uint8_t* request, int len);
// Waits until the status leaves 255/254 or limit_s passed; then the requester gives up
// (status 3; an answer the engine gets afterwards is dropped). The final status.
int serial_rq_wait(SerialRequestBlock& mb, const SerialRqWait& w);
// Copies the answer (its length capped at 270 and at cap); the number of bytes copied.
int serial_rq_answer(const SerialRequestBlock& mb, std::uint8_t* out, int cap);
// Frees the lock (0) and wakes the engine as a post does. Only the holder calls it.
void serial_rq_release(SerialRequestBlock& mb);

// One whole exchange: take, post, wait, copy the answer, release.
// 0 answered (answer and *answer_len filled), 3 timed out or refused, 1 mailbox not had.
int serial_rq_exchange(SerialRequestBlock& mb, std::uint16_t target, std::uint8_t family,
                       const std::uint8_t* request, int len, std::uint8_t* answer, int cap,
                       int* answer_len, const SerialRqWait& w);
