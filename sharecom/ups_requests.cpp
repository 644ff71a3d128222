// UPS-off and UPS-command requests: routing by link kind, the serial frames through the
// serial request mailbox (its requester side, serial_mailbox.h), the UDP requests, and
// the relay of a raw request to a remote agent. A request that did not reach its unit is
// traced and reported as a failure, never as success.
#include "foundation/clock.h"
#include "sharecom/ups_requests.h"

#include <time.h>

#include <cerrno>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/model_id.h"
#include "foundation/record_copy.h"
#include "foundation/shared_block.h"
#include "sharecom/agent_packets.h"
#include "sharecom/frames.h"
#include "sharecom/serial_mailbox.h"

UpsRemoteUnit UpsRqRemote{};
void (*ups_rq_keepalive)() = nullptr;
bool ups_rq_daemon = false;
unsigned ups_rq_pause_ms = 250;
std::time_t (*ups_rq_clock)() = nullptr;
int (*ups_rq_net_send)(std::uint16_t, const char*, std::uint16_t, const std::uint8_t*, std::size_t, std::uint8_t,
                       std::uint16_t) = UpsNetSend;
void (*ups_rq_net_receive)() = UpsNetReceiveStep;

namespace {

constexpr std::uint8_t kLinkSerial = 0;
constexpr std::uint8_t kLinkModem = 1;
constexpr std::uint8_t kLinkAgent = 3;
constexpr std::uint8_t kLinkPxn = 4;
constexpr std::uint8_t kLinkAgent1628 = 5;

bool traces() { return ups_rq_daemon && (k_monitor > 0 || k_errorlog); }

const char* result_text(int r) {
    switch (r) {
        case UPSRQ_OK: return "delivered";
        case UPSRQ_NOTHING: return "nothing requested";
        case UPSRQ_NO_FRAME: return "no frame for this model family";
        case UPSRQ_TIMEOUT: return "no answer (time-out)";
        case UPSRQ_BUSY: return "request mailbox busy";
        case UPSRQ_NO_TRANSPORT: return "no transport to the unit";
        case UPSRQ_BAD_UNIT: return "no such unit";
        default: return "failed";
    }
}

void trace_failure(const char* what, unsigned unit, int r) {
    if (r != UPSRQ_OK && traces())
        printfc("\n\r%s for device %u not delivered: %s ", what, unit, result_text(r));
}

std::time_t clock_now(void*) { return ups_rq_now(); }
void wait_step(void*) { ups_rq_wait_step(); }

SerialRqWait rq_wait() {
    SerialRqWait w;
    w.step = wait_step;
    w.now = clock_now;
    w.ctx = nullptr;
    w.limit_s = static_cast<int>(UPS_RQ_WAIT_S);
    return w;
}

// Settings from the configuration record (programs without their own set-up copy).
int settings_from_ini(unsigned unit, UpsRoute& r) {
    const UpsRecord& u = INI.Ups[unit];
    if (u.Name[0] == 0) return UPSRQ_BAD_UNIT;
    r.link_kind = static_cast<std::uint8_t>(u.Connection & 0xFF);
    r.address = u.Address;
    bytes::text_get(r.host, sizeof r.host, u.IPAddress, sizeof u.IPAddress);
    r.device = u.Device;
    r.password = u.Password;
    const ModelInfo* m = FindUpsModelTxt(bytes::text_view(u.Type, sizeof u.Type));
    r.family = m ? m->family : FamilyNone;
    return 0;
}

void note_port(unsigned unit, std::uint8_t kind, std::uint16_t v1, std::uint16_t v2) {
    if (unit >= static_cast<unsigned>(SM_UNITS) || !SM) return;
    SM->port_state.last_rq_kind = kind;
    SM->port_state.last_rq_value1 = v1;
    SM->port_state.last_rq_value2 = v2;
}

std::uint8_t relay_lock() { return SM ? __atomic_load_n(&SM->net_rq.lock, __ATOMIC_ACQUIRE) : 0; }
void relay_set_status(std::uint8_t v) { __atomic_store_n(&SM->net_rq.status, v, __ATOMIC_RELEASE); }
std::uint8_t relay_status() { return __atomic_load_n(&SM->net_rq.status, __ATOMIC_ACQUIRE); }

// The request and answer of one mailbox into the other (serial <-> relay), lengths capped
// at the areas' size. The target byte differs in width and is copied by the caller.
template <class To, class From>
void copy_request(To& to, const From& from) {
    static_assert(sizeof to.request == RQ_DATA_MAX && sizeof from.request == RQ_DATA_MAX);
    static_assert(sizeof to.answer == RQ_DATA_MAX && sizeof from.answer == RQ_DATA_MAX);
    to.family = from.family;
    to.code = from.code;
    to.aux = from.aux;
    std::memcpy(to.request, from.request, sizeof to.request);
    to.request_len = from.request_len > RQ_DATA_MAX ? static_cast<std::uint16_t>(RQ_DATA_MAX) : from.request_len;
    std::memcpy(to.answer, from.answer, sizeof to.answer);
    to.answer_len = from.answer_len > RQ_DATA_MAX ? static_cast<std::uint16_t>(RQ_DATA_MAX) : from.answer_len;
}

// A UDP request to a unit behind another agent; the relay mailbox's status byte tells
// the viewer the outcome (0 handed over, 3 not sent), unless a relay holds that mailbox.
int net_request(const UpsRoute& r, std::uint16_t type, const std::uint8_t* payload, std::size_t len) {
    const int sent = ups_rq_net_send ? ups_rq_net_send(type, r.host, r.device, payload, len, r.link_kind, r.password)
                                     : UPSRQ_NO_TRANSPORT;
    const int result = sent == 0 ? UPSRQ_OK : UPSRQ_NO_TRANSPORT;
    if (SM && relay_lock() == 0) relay_set_status(result == UPSRQ_OK ? RQ_ANSWERED : RQ_TIMED_OUT);
    return result;
}

// The frames through the serial mailbox under one hold of its lock: the engine sends no
// poll while the lock is held, so the frames of a pair (a restart time, then the UPS off
// it belongs to) reach the unit back to back. The holder's time is counted from the end
// of its last request, and the next frame is posted as soon as the one before is done.
int serial_request(unsigned unit, const UpsRoute& r, const UpsFrame* frames, int n) {
    if (!SM) return UPSRQ_NO_TRANSPORT;
    SerialRequestBlock& mb = SM->serial_rq;
    const SerialRqWait w = rq_wait();
    if (serial_rq_take(mb, w) != 0) {
        if (traces()) printfc("\n\rSerial request mailbox still locked after %u s ", UPS_RQ_WAIT_S);
        return UPSRQ_BUSY;
    }
    int result = UPSRQ_OK;
    for (int i = 0; i < n; ++i) {
        int fr = UPSRQ_OK;
        const int posted = serial_rq_post(mb, static_cast<std::uint16_t>(unit), ups_mailbox_family(r.family),
                                          RQ_CODE_RAW, 0, frames[i].bytes, frames[i].len);
        if (posted == 0)
            fr = send_dr_packet();
        else
            fr = posted == 1 ? UPSRQ_BUSY : UPSRQ_BAD_UNIT;
        if (fr != UPSRQ_OK && result == UPSRQ_OK) result = fr;
        if (posted != 0) break;  // the mailbox is not ours to fill: nothing more goes out
    }
    serial_rq_release(mb);
    return result;
}

}  // namespace

std::time_t ups_rq_now() { return ups_rq_clock ? ups_rq_clock() : trv_wall_seconds(); }

void ups_rq_wait_step() {
    if (ups_rq_keepalive) ups_rq_keepalive();
    const unsigned ms = ups_rq_pause_ms;
    if (ms == 0) return;
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int (*ups_rq_slot_settings)(unsigned unit, UpsRoute& out) = settings_from_ini;

int ups_route(unsigned unit, UpsRoute& r) {
    std::memset(&r, 0, sizeof r);
    if (unit >= static_cast<unsigned>(SM_UNITS)) {
        r.link_kind = kLinkAgent;
        bytes::text_get(r.host, sizeof r.host, UpsRqRemote.host, sizeof UpsRqRemote.host);
        r.device = UpsRqRemote.device;
        r.family = UpsRqRemote.family;
        r.address = UpsRqRemote.address;
        r.password = UpsRqRemote.password;
        r.flag_byte = UpsRqRemote.flag_byte;
        bytes::text_get(r.fw_ident, sizeof r.fw_ident, UpsRqRemote.fw_ident, sizeof UpsRqRemote.fw_ident);
        return 0;
    }
    const int s = ups_rq_slot_settings ? ups_rq_slot_settings(unit, r) : settings_from_ini(unit, r);
    if (s != 0) return s;
    r.port = 0;  // one serial port
    if (const DeviceRecord* d = SM_DEV[unit]) {
        // The decoder or the network thread may be rewriting them: both from one commit.
        RecordRead g(*d);
        r.flag_byte = d->dd.flag_byte;
        bytes::text_get(r.fw_ident, sizeof r.fw_ident, d->dd.fw_ident, 6);
    }
    return 0;
}

int send_dr_packet() {
    if (!SM) return UPSRQ_NO_TRANSPORT;
    const int s = serial_rq_wait(SM->serial_rq, rq_wait());
    if (s == RQ_ANSWERED) return UPSRQ_OK;
    if (traces()) printfc("\n\rSerial request not answered (status %d) ", s);
    return UPSRQ_TIMEOUT;
}

int DalvorUPSOFF(unsigned unit, std::uint16_t delay, std::uint16_t restart) {
    if (delay == 0 || delay == UPS_NO_DELAY) return UPSRQ_NOTHING;
    if (ups_rq_daemon) printfc("\n\rDalvorUPSOFF(index=%u,delay=%u,reboot=%u)", unit, delay, restart);
    note_port(unit, PORT_RQ_UPS_OFF, delay, restart);
    UpsRoute r;
    int result = ups_route(unit, r);
    if (result == 0) {
        restart = ups_restart_rule(r.family, r.flag_byte, r.fw_ident, restart);
        if (r.link_kind == kLinkPxn) return UPSRQ_NOTHING;
        if (r.link_kind == kLinkAgent || r.link_kind == kLinkAgent1628) {
            UpsOffPayload p{delay, restart};  // uncapped: the remote agent caps for its own units
            std::uint8_t payload[UPS_OFF_PAYLOAD_SIZE];
            encode_ups_off_payload(p, payload, sizeof payload);
            result = net_request(r, SET_UPSSHUTDOWN, payload, sizeof payload);
        } else if (r.link_kind == kLinkSerial || r.link_kind == kLinkModem) {
            UpsFrame frames[2];
            const int n = ups_off_frames(r.family, r.address, delay, restart, frames);
            result = n > 0 ? serial_request(unit, r, frames, n) : UPSRQ_NO_FRAME;
        } else {
            // SNMP (kind 2) and unknown kinds have no transport; a frame on the serial line
            // would reach whichever serial unit has that address.
            result = UPSRQ_NO_TRANSPORT;
        }
    }
    trace_failure("UPS off", unit, result);
    return result;
}

int DalvorUPSCommand(unsigned unit, std::uint16_t command, std::uint16_t value) {
    note_port(unit, PORT_RQ_COMMAND, command, value);
    UpsRoute r;
    int result = ups_route(unit, r);
    if (result == 0) {
        if (r.link_kind == kLinkPxn) return UPSRQ_NOTHING;
        if (r.link_kind == kLinkAgent || r.link_kind == kLinkAgent1628) {
            UpsCommandPayload p{static_cast<std::uint16_t>(command & 0xFF), value};
            std::uint8_t payload[UPS_COMMAND_PAYLOAD_SIZE];
            encode_ups_command_payload(p, payload, sizeof payload);
            result = net_request(r, SET_UPSCOMMAND, payload, sizeof payload);
        } else if (r.link_kind == kLinkSerial || r.link_kind == kLinkModem) {
            UpsFrame f;
            result = ups_command_frame(r.family, r.address, command, f) ? serial_request(unit, r, &f, 1)
                                                                          : UPSRQ_NO_FRAME;
        } else {
            result = UPSRQ_NO_TRANSPORT;
        }
    }
    if (result != UPSRQ_OK && traces())
        printfc("\n\rUPS command %u (value %u) for device %u not delivered: %s ", command, value, unit,
                result_text(result));
    return result;
}

namespace {

// The route of a relayed request: 0, or why there is none.
int relay_route(unsigned target, UpsRoute& r) {
    if (!SM) return UPSRQ_NO_TRANSPORT;
    if (ups_route(target, r) != 0) return UPSRQ_BAD_UNIT;
    if (target < static_cast<unsigned>(SM_UNITS) && (r.link_kind < kLinkAgent || r.link_kind > kLinkAgent1628))
        return UPSRQ_NO_TRANSPORT;
    return 0;
}

}  // namespace

int relay_raw_request(unsigned target, const RqRequest& rq, RqAnswer& out) {
    out = RqAnswer{};
    out.Status = RQ_TIMED_OUT;
    UpsRoute r;
    if (const int why = relay_route(target, r)) return why;

    // 1. The relay mailbox: taken by one compare-and-exchange, looked at every step.
    const SerialRqWait w = rq_wait();
    const std::time_t start = clock_now(nullptr);
    for (;;) {
        std::uint8_t expect = 0;
        if (__atomic_compare_exchange_n(&SM->net_rq.lock, &expect, std::uint8_t{1}, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            break;
        if (clock_now(nullptr) - start > static_cast<std::time_t>(UPS_RQ_WAIT_S)) {
            if (traces()) printfc("\n\rRelay mailbox still locked after %u s ", UPS_RQ_WAIT_S);
            return UPSRQ_BUSY;
        }
        wait_step(nullptr);
    }

    // 2. The request into the relay mailbox (only the relay's own mailbox is touched).
    NetRequestBlock& nb = SM->net_rq;
    nb.target_slot = static_cast<std::uint8_t>(target & 0xFF);
    nb.family = rq.Family;
    nb.code = rq.RequestCode;
    nb.aux = rq.Aux;
    std::memcpy(nb.request, rq.Request, sizeof nb.request);
    nb.request_len = rq.RequestLength > RQ_DATA_MAX ? static_cast<std::uint16_t>(RQ_DATA_MAX) : rq.RequestLength;
    std::memset(nb.answer, 0, sizeof nb.answer);
    nb.answer_len = 0;

    // 3. The target.
    bytes::text_put(SM->relay_host, sizeof SM->relay_host, r.host);
    SM->relay_unit = r.device;

    // 4. Send the request bytes 0..278 of the relay mailbox.
    relay_set_status(RQ_SENT);
    std::uint8_t payload[RQ_REQUEST_SIZE];
    encode_rq_request(rq_request_from_relay(nb), payload, sizeof payload);
    int result = UPSRQ_OK;
    if (!ups_rq_net_send ||
        ups_rq_net_send(SET_RQ, r.host, r.device, payload, sizeof payload, r.link_kind, r.password) != 0) {
        relay_set_status(RQ_TIMED_OUT);
        result = UPSRQ_NO_TRANSPORT;
    } else {
        // 5. Wait for the answer, which the reply handler stores into the relay mailbox.
        const std::time_t sent = clock_now(nullptr);
        for (;;) {
            const std::uint8_t st = relay_status();
            if (st <= 200) {
                result = st == RQ_ANSWERED ? UPSRQ_OK : UPSRQ_TIMEOUT;
                break;
            }
            if (clock_now(nullptr) - sent > static_cast<std::time_t>(UPS_RQ_WAIT_S)) {
                std::uint8_t expect = st;
                if (__atomic_compare_exchange_n(&nb.status, &expect, RQ_TIMED_OUT, false, __ATOMIC_ACQ_REL,
                                                __ATOMIC_ACQUIRE)) {
                    result = UPSRQ_TIMEOUT;
                    break;
                }
                continue;
            }
            if (ups_rq_net_receive) ups_rq_net_receive();
            w.step(w.ctx);
        }
    }

    // 6. The answer out of the relay mailbox, then the mailbox free again.
    std::memcpy(out.Answer, nb.answer, sizeof out.Answer);
    out.AnswerLength = nb.answer_len > RQ_DATA_MAX ? static_cast<std::uint16_t>(RQ_DATA_MAX) : nb.answer_len;
    out.Status = relay_status();
    __atomic_store_n(&nb.lock, std::uint8_t{0}, __ATOMIC_RELEASE);
    trace_failure("Relayed request", target, result);
    return result;
}
