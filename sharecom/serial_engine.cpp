// The serial polling engine and the serial reader pass. One tick does a bounded amount of
// work: at most one request sent, at most one answer taken. Indexes, lengths and steps read
// from the shared block are bounded before use; a request in flight is never overwritten.
#include "sharecom/serial_engine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"
#include "foundation/record_copy.h"
#include "foundation/status_word.h"
#include "foundation/unit_conf.h"
#include "sharecom/frames.h"
#include "sharecom/quelm_decode.h"
#include "sharecom/serial_line.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/torva_decode.h"

std::atomic<int> wait_packet{0};
std::atomic<std::int64_t> read_last_time{0};
std::atomic<std::int64_t> Last_Pool{0};
std::atomic<int> TIMEOUT{4};
std::atomic<std::int64_t> read_RQLock_clock{0};
std::atomic<int> posli_odpoved{1};
std::atomic<int> Dev_RRQ_i{15};

namespace {

std::atomic<bool> g_nocomm{false};
std::atomic<bool> g_single{false};
std::atomic<UsbPacketReader> g_usb_reader{nullptr};
std::atomic<const SercomNetwork*> g_net{nullptr};

std::atomic<int> g_interval_s{0};                 // poll interval, whole seconds
// A raw request went out since the last poll: the next due poll comes before a raw
// request of another hold of the mailbox lock (or of the same hold once it has kept the
// line past LOCK_HOLD_S), so a stream of requests never stops the polling, while the
// requests of one hold (a restart time and its UPS off) go out back to back.
std::atomic<bool> g_raw_since_poll{false};
// Holds of the mailbox lock as the lock watch sees them (request thread only): a lock
// found freshly taken starts a new one. The hold of the last raw request served.
unsigned g_hold_no = 0;
std::int64_t g_hold_since = 0;
unsigned g_raw_hold = 0;
std::uint8_t g_error_limit[SM_UNITS];             // the engine's own copy (request thread)

constexpr std::uint16_t kCycle14[] = {RQ_TORVA_POLL};
constexpr std::uint16_t kCycle21[] = {RQ_GI, RQ_GN, RQ_RS, RQ_RE, RQ_RC, RQ_RS};
constexpr std::uint16_t kCycle30[] = {RQ_GI, RQ_GN, RQ_RS, RQ_RE};

const std::uint16_t* cycle_of(std::uint8_t family, int* n) {
    switch (family) {
        case FAMILY_TORVA: *n = 1; return kCycle14;
        case FAMILY_QUELM: *n = 6; return kCycle21;
        case FAMILY_QUELM_TS: *n = 4; return kCycle30;
        default: *n = 0; return nullptr;
    }
}

DeviceRecord* record(int i) { return (i >= 0 && i < SM_UNITS) ? SM_DEV[i] : nullptr; }

// A configured unit (the daemon's own copy of its settings; the record only shows them).
bool defined(int i) { return record(i) != nullptr && unit_named(i); }
bool defined_serial(int i) { return defined(i) && unit_conf(i).link_kind == 0; }

bool device_is_usb() {
    return bytes::text_view(INI.Serial.Device, sizeof INI.Serial.Device) == "USB";
}

int error_limit(int unit) {
    const int l = g_error_limit[unit];
    return l ? l : ERROR_LIMIT_LINE;
}

void set_comm(DeviceRecord& r, std::uint8_t code, const char* text) {
    rec_store_u8(r, offsetof(DeviceRecord, comm_code), code);
    bytes::text_put(r.comm_code_text, sizeof r.comm_code_text, text);
}

// Communication status and text into DeviceData bytes 0 and 2.
void mirror_comm(DeviceRecord& r) {
    r.dd.comm_status = rec_load_u8(r, offsetof(DeviceRecord, comm_code));
    std::memcpy(r.dd.comm_text, r.comm_code_text, sizeof r.dd.comm_text);
}

void publish_name(DeviceRecord& r, int name) {
    char msg[STATUS_MSG_LEN];
    put_status_name(msg, name);
    publish_status_message(r, msg);
}

bool message_is_name(const DeviceRecord& r, int name) {
    char msg[STATUS_MSG_LEN];
    put_status_name(msg, name);
    return std::memcmp(r.link_message, msg, sizeof msg) == 0;
}

void count_error(DeviceRecord& r) {
    if (r.error_count < 255) ++r.error_count;
}

void advance_step(int i, DeviceRecord& r) {
    r.poll_step = poll_step_next(unit_conf(i).family, rec_load_u8(r, offsetof(DeviceRecord, poll_step)));
}

void set_current(int i) {
    Dev_RRQ_i = i;
    if (SM) mb_set_polled_slot(SM->serial_rq, static_cast<std::uint16_t>(i));
}

bool elapsed_more(std::time_t now, std::int64_t since, int seconds) {
    return static_cast<std::int64_t>(now) - since > seconds;
}

// Step 2: the lock watch. True when the tick ends here (hard unlock).
bool lock_watch(SerialRequestBlock& mb, std::time_t now) {
    const std::uint8_t lk = mb_lock(mb);
    if (lk == MB_LOCK_FREE) {
        read_RQLock_clock = 0;
        return false;
    }
    if (lk == 1 || lk == 2) {
        if (mb_cas_lock(mb, lk, MB_LOCK_SEEN)) {
            read_RQLock_clock = now;
            ++g_hold_no;
            g_hold_since = now;
        }
    } else if (read_RQLock_clock.load() == 0) {
        read_RQLock_clock = now;  // any other value, e.g. left by an earlier daemon
        ++g_hold_no;
        g_hold_since = now;
    }
    // The holder's time counts from the end of its request: a request in flight is never
    // taken from under its requester, who gets the 4 s to collect the result.
    if (mb_busy(mb_status(mb)) || raw_request_active()) read_RQLock_clock = now;
    const std::int64_t seen = read_RQLock_clock.load();
    if (seen != 0 && elapsed_more(now, seen, LOCK_HOLD_S)) {
        if (k_monitor > 2 || k_errorlog)
            printfc("Hard unlock of port locking [Port:%d RQStatus:%d] !", ComPort, mb_status(mb));
        const std::uint8_t cur = mb_lock(mb);
        if (cur != MB_LOCK_FREE) mb_cas_lock(mb, cur, MB_LOCK_FREE);
        read_RQLock_clock = 0;
        return true;
    }
    return false;
}

void trace_outcome(const char* fmt) {
    if (k_monitor > 1) printfc(fmt, "");
}

void trace_error(const char* fmt) {
    if (k_monitor > 1 || k_errorlog) printfc(fmt, "");
}

// Step 3: time-outs. The outcome, or RQ_NONE.
int time_outs(SerialRequestBlock& mb, std::time_t now) {
    const int timeout = TIMEOUT.load();
    if (raw_request_active()) {
        if (!elapsed_more(now, read_last_time.load(), timeout)) return RQ_NONE;
        port_lock = 0;
        mb_cas_status(mb, MB_SENT, MB_TIMED_OUT);  // unless its requester gave up meanwhile
        raw_request_end();
        read_last_time = now;
        trace_error("Timeout           %s");
        return RQ_NEXT;
    }
    const int cur = Dev_RRQ_i.load();
    if (cur < 0 || cur >= SM_UNITS || !elapsed_more(now, read_last_time.load(), timeout)) return RQ_NONE;
    port_lock = 0;
    int outcome = RQ_NEXT;
    DeviceRecord* r = record(cur);
    if (defined(cur)) {
        RecordWrite w(*r);
        count_error(*r);
        if (r->error_count > error_limit(cur)) {
            set_comm(*r, COMM_TIMEOUT, COMM_TEXT_TIMEOUT);
            publish_name(*r, 11);
            mirror_comm(*r);
            UpravaUPSShutStatus(*r);
            outcome = RQ_NEXT_RELEASE;
        }
        advance_step(cur, *r);
        if (unit_conf(cur).family != FRAME_NONE) trace_error("Timeout           %s");
    }
    // Also after a unit that is never asked (family 255): the next unit gets its own time.
    read_last_time = now;
    return outcome;
}

// Step 4, a raw answer: copied into the mailbox while the frame is held.
int take_raw_answer(SerialRequestBlock& mb) {
    port_lock = 1;
    int n = std::clamp(buf_ptr.load(), 0, MB_DATA_MAX);
    if (mb_status(mb) == MB_SENT) {
        std::memcpy(mb.answer, buffer, static_cast<std::size_t>(n));
        if (n < MB_DATA_MAX) std::memset(mb.answer + n, 0, static_cast<std::size_t>(MB_DATA_MAX - n));
        mb.answer_len = static_cast<std::uint16_t>(n);
        mb_cas_status(mb, MB_SENT, MB_ANSWERED);  // a requester that gave up keeps its 3
    }
    raw_request_end();
    port_lock = 0;
    trace_outcome("Received D answer %s");
    return RQ_DONE;
}

// Step 4, the answer to a poll of unit `cur`.
int take_poll_answer(int cur, std::time_t now) {
    DeviceRecord* r = record(cur);
    if (!defined(cur)) {
        port_lock = 0;
        return RQ_DONE;
    }
    RecordWrite w(*r);
    const bool was_lost = rec_load_u8(*r, offsetof(DeviceRecord, comm_code)) > 200;
    const int res = accept_RQ(now);
    int outcome;
    if (res == ACCEPT_OK) {
        trace_outcome("Received answer   %s");
        r->error_count = 0;
        set_comm(*r, COMM_OK, COMM_TEXT_OK);
        // The decoders publish the unit's committed message on a good answer; only the
        // loss-of-communication text is replaced, and only when nothing else did.
        if (was_lost && message_is_name(*r, 11)) publish_name(*r, 0);
        outcome = RQ_DONE;
    } else {
        count_error(*r);
        if (res == ACCEPT_NAK) set_comm(*r, COMM_NAK, COMM_TEXT_NAK);
        else set_comm(*r, COMM_BAD_CHECK, COMM_TEXT_BAD_CHECK);
        outcome = RQ_RETRY;
        if (r->error_count > error_limit(cur)) {
            rec_store_u8(*r, offsetof(DeviceRecord, comm_code), COMM_ERROR_LIMIT);
            publish_name(*r, 11);
            outcome = RQ_NEXT;
        }
        trace_error(res == ACCEPT_NAK ? "Received NAK      %s" : "Received BAD CRC  %s");
    }
    mirror_comm(*r);
    UpravaUPSShutStatus(*r);
    advance_step(cur, *r);
    return outcome;
}

// Step 5: what to send. The outcome (RQ_DONE for "nothing to poll here"), or RQ_NONE.
int send_step(SerialRequestBlock& mb, std::time_t now) {
    const std::uint8_t st = mb_status(mb);
    if (st == MB_SENT && !raw_request_active()) {
        // Not ours (an earlier daemon, another process): end it so requesters are not stuck.
        mb_cas_status(mb, MB_SENT, MB_TIMED_OUT);
        return RQ_NONE;
    }
    const bool poll_due = static_cast<std::int64_t>(now) - Last_Pool.load() >= g_interval_s.load();
    const bool held = mb_lock(mb) != MB_LOCK_FREE;
    const bool same_hold = held && g_hold_no == g_raw_hold && !elapsed_more(now, g_hold_since, LOCK_HOLD_S);
    const bool poll_turn = g_raw_since_poll.load() && poll_due && !same_hold;
    if (st == MB_POSTED && !poll_turn) {
        std::memset(mb.answer, 0, sizeof mb.answer);
        mb.answer_len = 0;
        const std::uint16_t target = mb.target_slot;
        const std::uint16_t code = mb.code;
        if (target >= SM_UNITS || !rq_is_raw(code)) {
            if (k_monitor > 1 || k_errorlog)
                printfc("Raw request refused [unit:%u code:%u]", static_cast<unsigned>(target),
                        static_cast<unsigned>(code));
            mb_cas_status(mb, MB_POSTED, MB_TIMED_OUT);
            return RQ_NONE;
        }
        // Served at once, not after a poll interval: the requester is waiting.
        trace_outcome("Send RAW request  %s");
        if (!mb_cas_status(mb, MB_POSTED, MB_SENT)) return RQ_NONE;  // its requester gave up
        if (set_RQ(target, code, now) != SETRQ_SENT) {
            mb_cas_status(mb, MB_SENT, MB_TIMED_OUT);
        } else {
            g_raw_since_poll = true;
            g_raw_hold = g_hold_no;
        }
        return RQ_NONE;
    }
    if (held && !poll_turn) {
        // A requester holds polls back: the current unit is not charged with that time.
        if (!wait_packet.load()) read_last_time = now;
        return RQ_NONE;
    }
    if (!poll_due) return RQ_NONE;
    const int cur = Dev_RRQ_i.load();
    DeviceRecord* r = record(cur);
    if (!defined(cur)) return RQ_DONE;
    const UnitConf c = unit_conf(cur);
    if (c.link_kind == 0 && c.family != FRAME_NONE) {
        trace_outcome("Send request      %s");
        set_RQ(cur, poll_cycle_code(c.family, rec_load_u8(*r, offsetof(DeviceRecord, poll_step))), now);
    }
    g_raw_since_poll = false;
    return RQ_NONE;
}

void apply(int outcome) {
    switch (outcome) {
        case RQ_RETRY: init_RQ(0, 0); break;
        case RQ_NEXT: init_RQ(1, 0); break;
        case RQ_NEXT_RELEASE: init_RQ(1, 1); break;
        case RQ_DONE:
            wait_packet = 0;
            next_dev();
            break;
        default: break;
    }
}

void alive_stamps_serial(std::time_t now) {
    for (int i = 0; i < SM_UNITS; ++i) {
        if (defined_serial(i)) set_alive_stamp(*record(i), static_cast<std::uint32_t>(now));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Clock, switches, hooks

SercomClock sercom_set_clock(SercomClock clock) { return trv_set_clock(clock); }
std::time_t sercom_now() { return trv_now(); }
void sercom_set_nocomm(bool on) { g_nocomm = on; }
void sercom_set_single_thread(bool on) { g_single = on; }
void sercom_set_usb_reader(UsbPacketReader reader) { g_usb_reader = reader; }
void sercom_set_network(const SercomNetwork* net) { g_net = net; }

// ---------------------------------------------------------------------------
// Poll cycles

int poll_cycle_length(std::uint8_t family) {
    int n = 0;
    cycle_of(family, &n);
    return n;
}

std::uint16_t poll_cycle_code(std::uint8_t family, int step) {
    int n = 0;
    const std::uint16_t* c = cycle_of(family, &n);
    if (!c) return 0xFFFF;
    if (step < 0 || step >= n) step = 0;
    return c[step];
}

std::uint8_t poll_step_next(std::uint8_t family, int step) {
    const int n = poll_cycle_length(family);
    if (n == 0 || step < 0 || step >= n - 1) return 0;
    return static_cast<std::uint8_t>(step + 1);
}

// ---------------------------------------------------------------------------
// Engine

int sercom_poll_interval() { return g_interval_s.load(); }
int sercom_timeout() { return TIMEOUT.load(); }

void init_sercom() { init_sercom_at(sercom_now()); }

void init_sercom_at(std::time_t now) {
    if (SM == nullptr) return;
    SerialRequestBlock& mb = SM->serial_rq;
    mb_set_lock(mb, MB_LOCK_FREE);
    // No request of this engine is in flight: a "sent" status left behind is ended.
    raw_request_end();
    mb_cas_status(mb, MB_SENT, MB_TIMED_OUT);
    cakaj_data = 0;
    zapisuj = 0;
    port_lock = 0;
    wait_packet = 0;
    posli_odpoved = 1;
    read_RQLock_clock = 0;
    // The daemon's own copy of the setting, as open_serial_port published it.
    const bool usb = device_is_usb();
    int interval = INI.Serial.CheckRate;
    if (usb && interval < 3) interval = 3;
    g_interval_s = interval;
    TIMEOUT = interval + 4;
    for (int i = 0; i < SM_UNITS; ++i) {
        DeviceRecord* r = record(i);
        g_error_limit[i] = static_cast<std::uint8_t>(usb ? ERROR_LIMIT_USB : ERROR_LIMIT_LINE);
        const std::uint8_t kind = unit_conf(i).link_kind;
        if (!defined(i) || (kind != 0 && kind != 1)) continue;
        r->decoder_busy = 0;
        r->error_limit = g_error_limit[i];
        r->error_count = 0;
    }
    Last_Pool = 0;
    g_raw_since_poll = false;
    g_hold_no = 0;
    g_hold_since = 0;
    g_raw_hold = 0;
    set_current(15);
    next_dev();
    read_last_time = now;
}

void next_dev() {
    if (wait_packet.load()) return;
    int i = Dev_RRQ_i.load();
    for (int k = 0; k < SM_UNITS; ++k) {
        s_tick();
        i = (i >= SM_UNITS - 1 || i < 0) ? 0 : i + 1;
        if (defined_serial(i)) break;
    }
    set_current(i);
    if (k_monitor > 3) printfc("Next_dev function -> Dev_RRQ_i:%d ", i);
}

void init_RQ(int next, int release) {
    // The mailbox lock is left to its holder and to the lock watch: clearing it here could
    // hand a mailbox being filled to a second requester.
    if (release) s_flush(ComPort - 1);
    wait_packet = 0;
    if (next) next_dev();
    cakaj_data = 0;
    zapisuj = 0;
    posli_odpoved = 1;
}

int can_send(std::time_t now) {
    const int cur = Dev_RRQ_i.load();
    if (cur < 0 || cur >= SM_UNITS) return 1;
    if (!wait_packet.load()) return 1;
    return elapsed_more(now, read_last_time.load(), TIMEOUT.load()) ? 1 : 0;
}

int packet_ready() { return (wait_packet.load() && !cakaj_data.load()) ? 1 : 0; }

int set_RQ(int unit, std::uint16_t code, std::time_t now) {
    DeviceRecord* r = record(unit);
    if (r == nullptr || SM == nullptr) return SETRQ_NO_UNIT;
    const UnitConf c = unit_conf(unit);
    if (rq_is_raw(code)) {
        SerialRequestBlock& mb = SM->serial_rq;
        const std::uint8_t family = mb.family;
        const int len = std::clamp(static_cast<int>(mb.request_len), 0, MB_DATA_MAX);
        std::uint8_t req[MB_DATA_MAX];
        std::memcpy(req, mb.request, static_cast<std::size_t>(len));
        actual_address = c.address;
        actual_type = family;
        // Everything the collector needs is in place before the first byte can come back.
        raw_request_begin(family, len > 0 ? req[0] : 0);
        await_answer();
        wait_packet = 1;
        read_last_time = now;
        posli_paket(family, req, len);
        ddelay(1000);
        return SETRQ_SENT;
    }
    if (c.family == FRAME_NONE) return SETRQ_NOT_IDENTIFIED;

    std::uint8_t frame[QUELM_REQUEST_LEN];
    int len = 0;
    if (c.family == FAMILY_TORVA) {
        if (code != RQ_TORVA_POLL) return SETRQ_UNKNOWN_CODE;
        switch (unit_torva_variant(*r)) {
            case 1: frame[0] = static_cast<std::uint8_t>(0xF0 + c.address); len = 1; break;
            case 2: {
                const std::uint8_t ext[5] = {0xB0, 0x67, 0x01, 0x00, 0x18};
                std::memcpy(frame, ext, sizeof ext);
                len = 5;
                break;
            }
            default: frame[0] = static_cast<std::uint8_t>(0xC0 + c.address); len = 1; break;
        }
    } else if (c.family == FAMILY_QUELM || c.family == FAMILY_QUELM_TS) {
        static const char* const kCmd[] = {"GI", "GN", "RS", "RE", "RC"};
        if (code < RQ_GI || code > RQ_RC) return SETRQ_UNKNOWN_CODE;
        const int k = code - RQ_GI;
        frame[0] = STX;
        frame[1] = 0x20;
        frame[2] = static_cast<std::uint8_t>(0x21 + c.address);
        frame[3] = static_cast<std::uint8_t>(kCmd[k][0]);
        frame[4] = static_cast<std::uint8_t>(kCmd[k][1]);
        frame[5] = '0';
        frame[6] = '0';
        last_serial_packet = static_cast<std::uint8_t>(QP_GI + k);  // the GI check rule reads it
        vytvor_crc(c.family, frame, 7);
        frame[11] = ETX;
        len = QUELM_REQUEST_LEN;
    } else {
        return SETRQ_UNKNOWN_CODE;
    }
    actual_address = c.address;
    actual_type = c.family;
    await_answer();
    wait_packet = 1;
    read_last_time = now;
    posli_paket(c.family, frame, len);
    Last_Pool = now;
    return SETRQ_SENT;
}

int RunVorlind(std::time_t now) {
    if (SM == nullptr) return RQ_NONE;
    SerialRequestBlock& mb = SM->serial_rq;

    // 1. Status words of every defined unit.
    for (int i = 0; i < SM_UNITS; ++i)
        if (defined(i)) UpravaUPSShutStatus(*record(i));
    s_tick();

    // 2. Lock watch.
    if (lock_watch(mb, now)) return RQ_NONE;

    // 3. Time-outs (an answer that has arrived is taken instead).
    const bool ready = packet_ready() != 0;
    int outcome = ready ? RQ_NONE : time_outs(mb, now);

    // 4. The answer.
    if (outcome == RQ_NONE && ready) {
        wait_packet = 0;
        read_last_time = now;
        outcome = raw_request_active() ? take_raw_answer(mb) : take_poll_answer(Dev_RRQ_i.load(), now);
    }

    // 5. Send.
    if (outcome == RQ_NONE && can_send(now)) outcome = send_step(mb, now);

    // 6. Apply the outcome.
    apply(outcome);
    return outcome;
}

int TimerProcessing(std::time_t now) {
    const int outcome = RunVorlind(now);
    alive_stamps_serial(now);
    return outcome;
}

int TimerProcessing() { return TimerProcessing(sercom_now()); }

namespace {

constexpr int kReopenPaceS = 10;
std::atomic<std::int64_t> g_reopen_tried{0};

bool all_serial_units_lost() {
    int n = 0;
    for (int i = 0; i < SM_UNITS; ++i) {
        if (!defined_serial(i)) continue;
        ++n;
        if (rec_load_u8(*record(i), offsetof(DeviceRecord, comm_code)) <= 200) return false;
    }
    return n > 0;
}

// A line that went away (an adapter unplugged and plugged back, the other end restarted)
// is opened again every few seconds while it reports its end or an error, or while all
// its units are lost; the units then come back by themselves.
void reopen_when_gone(std::time_t now) {
    if (serial_on_usb() || (!serial_line_broken() && !all_serial_units_lost())) return;
    if (static_cast<std::int64_t>(now) - g_reopen_tried.load() < kReopenPaceS) return;
    g_reopen_tried = now;
    const int r = serial_reopen();
    if (k_monitor > 1 || k_errorlog) printfc(r == 0 ? "\n\rSerial line reopened " : "\n\rSerial line not back yet ");
}

}  // namespace

int SerialCommRQ(std::time_t now) {
    if (serial_dev == 0 || serial_error != 0) return RQ_NOT_RUN;
    if (k_monitor > 3) printfc("%%");
    if (g_nocomm.load()) return RQ_NOT_RUN;
    reopen_when_gone(now);
    return TimerProcessing(now);
}

int SerialCommRQ() { return SerialCommRQ(sercom_now()); }

int SerialCommRQ_round(std::time_t now, bool (*keep_going)()) {
    const int outcome = SerialCommRQ(now);
    if (outcome == RQ_NOT_RUN) return 0;
    if (outcome == RQ_NONE || (keep_going && !keep_going())) return 1;
    // The outcome freed the line: the request it allows goes out now, not a tick later.
    SerialCommRQ(now);
    return 2;
}

// ---------------------------------------------------------------------------
// Waking the request thread

namespace {
std::once_flag g_wake_once;
std::atomic<int> g_wake_fd{-1};
}  // namespace

int sercom_wake_fd() {
    std::call_once(g_wake_once, [] { g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
    return g_wake_fd.load();
}

void sercom_wake() {
    const int fd = sercom_wake_fd();
    if (fd < 0) return;
    const std::uint64_t one = 1;
    // A full counter (never in practice) only means a wake-up is pending already.
    [[maybe_unused]] const ssize_t w = ::write(fd, &one, sizeof one);
}

bool sercom_take_wake() {
    const int fd = sercom_wake_fd();
    if (fd < 0) return false;
    std::uint64_t n = 0;
    return ::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0;
}

namespace {

// One read call on the line, its bytes handed to the collector in order exactly as
// byte-by-byte reads would. The number of bytes read.
int line_read_once() {
    const bool single = g_single.load();
    if (!single) printfc(".");
    std::uint8_t buf[512];
    const int n = s_read_block(buf, static_cast<int>(sizeof buf));
    bool ready = packet_ready() != 0;
    for (int i = 0; i < n; ++i) {
        commbyte = buf[i];
        spracuj_port();
        if (!ready && packet_ready()) {
            // The answer is complete: the engine takes it now rather than at its next tick
            // when that lets the next request out at once (no poll interval) or a requester
            // waits for it; with a poll interval the next tick takes it, as it always did.
            ready = true;
            if (!single && (g_interval_s.load() == 0 || raw_request_active())) sercom_wake();
        }
    }
    return n;
}

// A pass over the line: read calls until one takes less than its buffer holds. The bytes.
int line_read_pass() {
    int total = 0;
    for (;;) {
        const int n = line_read_once();
        total += n;
        if (n < 512) return total;
    }
}

}  // namespace

void SerialComm() {
    if (serial_dev == 0 || serial_error != 0) return;
    if (serial_on_usb()) {
        UsbPacketReader get = g_usb_reader.load();
        if (!get) return;
        std::uint8_t pkt[1200] = {};
        const int n = std::clamp(get(pkt, static_cast<int>(sizeof pkt)), 0, static_cast<int>(sizeof pkt));
        if (n > 0 && k_monitor > 3) {
            printfc("\n  Len=%i  ", n);
            for (int i = 0; i < n; ++i) printfc("%02X ", pkt[i]);
            std::fflush(stdout);
        }
        for (int i = 0; i < n; ++i) {
            commbyte = pkt[i];
            spracuj_port();
        }
        return;
    }
    line_read_pass();
}

int SerialCommAnswer(bool (*pause_us)(long us)) {
    if (serial_dev == 0 || serial_error != 0) return 0;
    SerialComm();
    if (serial_on_usb() || pause_us == nullptr) return 1;
    // The pause ends as the answer's last byte is due: the wait on the line takes that one
    // the moment it comes, so the answer is complete no later than a byte-by-byte pass
    // would have it.
    int passes = 1;
    for (int due = collector_bytes_due(); due > 1; due = collector_bytes_due()) {
        const long us = static_cast<long>(due - 1) * serial_byte_us();
        if (us <= 0) break;
        if (pause_us(us)) return -1;
        ++passes;
        if (line_read_pass() == 0) break;  // nothing came: the wait on the line takes over
    }
    return passes;
}

void CommTimer(std::time_t now) {
    const SercomNetwork* net = g_net.load();
    const bool serial_ok = serial_error == 0;
    const bool snmp_ok = net && net->snmp_error && net->snmp_error() == 0;
    const bool tcpip_ok = net && net->tcpip_error && net->tcpip_error() == 0;
    for (int i = 0; i < SM_UNITS; ++i) {
        DeviceRecord* r = record(i);
        if (r == nullptr || !unit_named(i)) continue;
        const std::uint8_t k = unit_conf(i).link_kind;
        if ((k == 0 && serial_ok) || (k == 2 && snmp_ok) || (k > 2 && tcpip_ok))
            set_alive_stamp(*r, static_cast<std::uint32_t>(now));
    }
    if (g_single.load()) {
        if (net && net->network_comm) net->network_comm();
        SerialCommRQ(now);
        SerialComm();
    }
}

void CommTimer() { CommTimer(sercom_now()); }
