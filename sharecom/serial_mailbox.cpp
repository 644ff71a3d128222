// Requester side of the serial request mailbox and its atomic hand-off bytes. The lock and
// status bytes are the only coordination between processes: every change of them is one
// atomic operation, and the request is written before its status says "posted".
#include "foundation/clock.h"
#include "sharecom/serial_mailbox.h"

#include <time.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<void (*)()> post_wake{nullptr};

std::uint8_t* lock_byte(SerialRequestBlock& mb) { return &mb.lock; }
std::uint8_t* status_byte(SerialRequestBlock& mb) { return &mb.status; }
const std::uint8_t* lock_byte(const SerialRequestBlock& mb) { return &mb.lock; }
const std::uint8_t* status_byte(const SerialRequestBlock& mb) { return &mb.status; }

bool cas(std::uint8_t* p, std::uint8_t expect, std::uint8_t want) {
    return __atomic_compare_exchange_n(p, &expect, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

std::time_t wait_now(const SerialRqWait& w) { return w.now ? w.now(w.ctx) : trv_wall_seconds(); }

void wait_step(const SerialRqWait& w) {
    if (w.step) {
        w.step(w.ctx);
        return;
    }
    timespec ts{0, 250 * 1000 * 1000};
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace

std::uint8_t mb_lock(const SerialRequestBlock& mb) { return __atomic_load_n(lock_byte(mb), __ATOMIC_ACQUIRE); }
std::uint8_t mb_status(const SerialRequestBlock& mb) { return __atomic_load_n(status_byte(mb), __ATOMIC_ACQUIRE); }
void mb_set_lock(SerialRequestBlock& mb, std::uint8_t v) { __atomic_store_n(lock_byte(mb), v, __ATOMIC_RELEASE); }
void mb_set_status(SerialRequestBlock& mb, std::uint8_t v) { __atomic_store_n(status_byte(mb), v, __ATOMIC_RELEASE); }
std::uint16_t mb_polled_slot(const SerialRequestBlock& mb) { return __atomic_load_n(&mb.polled_slot, __ATOMIC_ACQUIRE); }
void mb_set_polled_slot(SerialRequestBlock& mb, std::uint16_t slot) {
    __atomic_store_n(&mb.polled_slot, slot, __ATOMIC_RELEASE);
}
bool mb_cas_lock(SerialRequestBlock& mb, std::uint8_t expect, std::uint8_t want) {
    return cas(lock_byte(mb), expect, want);
}
bool mb_cas_status(SerialRequestBlock& mb, std::uint8_t expect, std::uint8_t want) {
    return cas(status_byte(mb), expect, want);
}

void serial_rq_set_wake(void (*wake)()) { post_wake = wake; }

int serial_rq_try_take(SerialRequestBlock& mb) {
    if (mb_busy(mb_status(mb))) return 0;
    if (!mb_cas_lock(mb, MB_LOCK_FREE, MB_LOCK_TAKEN)) return 0;
    // A request posted between the look at the status and the exchange is not ours to
    // overwrite: give the lock back.
    if (mb_busy(mb_status(mb))) {
        mb_cas_lock(mb, MB_LOCK_TAKEN, MB_LOCK_FREE);
        return 0;
    }
    return 1;
}

int serial_rq_take(SerialRequestBlock& mb, const SerialRqWait& w) {
    const std::time_t start = wait_now(w);
    for (;;) {
        if (serial_rq_try_take(mb)) return 0;
        if (wait_now(w) - start > w.limit_s) return 1;
        wait_step(w);
    }
}

int serial_rq_post(SerialRequestBlock& mb, std::uint16_t target, std::uint8_t family,
                   std::uint16_t code, std::uint8_t aux, const std::uint8_t* request, int len) {
    if (mb_busy(mb_status(mb))) return 1;
    if (target >= SM_UNITS || !rq_is_raw(code) || request == nullptr || len <= 0 || len > MB_DATA_MAX) {
        mb_set_status(mb, MB_TIMED_OUT);
        return MB_TIMED_OUT;
    }
    mb.target_slot = target;
    mb.family = family;
    mb.code = code;
    mb.aux = aux;
    std::memset(mb.request, 0, sizeof mb.request);
    std::memcpy(mb.request, request, static_cast<std::size_t>(len));
    mb.request_len = static_cast<std::uint16_t>(len);
    std::memset(mb.answer, 0, sizeof mb.answer);
    mb.answer_len = 0;
    mb_set_status(mb, MB_POSTED);  // release: the engine sees the request whole
    if (void (*wake)() = post_wake.load()) wake();  // the engine of this process serves it at once
    return 0;
}

int serial_rq_wait(SerialRequestBlock& mb, const SerialRqWait& w) {
    const std::time_t start = wait_now(w);
    for (;;) {
        const std::uint8_t s = mb_status(mb);
        if (!mb_busy(s)) return s;
        if (wait_now(w) - start > w.limit_s) {
            // Give up; the engine drops an answer that comes afterwards (its own completion
            // is a compare-and-exchange from 254).
            if (mb_cas_status(mb, s, MB_TIMED_OUT)) return MB_TIMED_OUT;
            continue;  // it moved meanwhile: look again
        }
        wait_step(w);
    }
}

int serial_rq_answer(const SerialRequestBlock& mb, std::uint8_t* out, int cap) {
    if (out == nullptr || cap <= 0) return 0;
    int n = mb.answer_len;
    if (n > MB_DATA_MAX) n = MB_DATA_MAX;
    if (n > cap) n = cap;
    if (n > 0) std::memcpy(out, mb.answer, static_cast<std::size_t>(n));
    return n;
}

void serial_rq_release(SerialRequestBlock& mb) {
    mb_set_lock(mb, MB_LOCK_FREE);
    if (void (*wake)() = post_wake.load()) wake();  // the polls the hold kept back may go at once
}

int serial_rq_exchange(SerialRequestBlock& mb, std::uint16_t target, std::uint8_t family,
                       const std::uint8_t* request, int len, std::uint8_t* answer, int cap,
                       int* answer_len, const SerialRqWait& w) {
    if (answer_len) *answer_len = 0;
    if (serial_rq_take(mb, w) != 0) return 1;
    int r = serial_rq_post(mb, target, family, RQ_RAW_2, 0, request, len);
    if (r == 0) {
        r = serial_rq_wait(mb, w);
        if (r == MB_ANSWERED) {
            const int n = serial_rq_answer(mb, answer, cap);
            if (answer_len) *answer_len = n;
        } else {
            r = MB_TIMED_OUT;
        }
    } else {
        r = MB_TIMED_OUT;
    }
    serial_rq_release(mb);
    return r;
}
