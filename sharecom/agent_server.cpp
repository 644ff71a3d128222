// The agent request server: checks each request's length and device number, builds its
// one reply in the caller's buffer, and hands UPS work to the UPS requests and raw
// requests to the serial mailbox (or the relay). Keeps no state between requests and
// never writes a request from the wire into the mailbox before it was checked.
#include "sharecom/agent_server.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/record_copy.h"
#include "foundation/shared_block.h"
#include "foundation/unit_conf.h"
#include "sharecom/serial_engine.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/udp_transport.h"
#include "sharecom/ups_requests.h"

namespace {

constexpr std::uint8_t kFamilyTorva = 14;
constexpr std::uint8_t kFamilyQuelm = 21;
constexpr std::uint8_t kFamilyQuelmTs = 30;
constexpr std::uint8_t kFirstByteKeepLock = 0xE0;

unsigned default_lock_wait_seconds() {
    const int t = sercom_timeout();
    return static_cast<unsigned>(t > 0 ? t : 0) + 5u;
}

void default_lock_wait_step() { ups_rq_wait_step(); }

bool known_family(std::uint8_t f) { return f == kFamilyTorva || f == kFamilyQuelm || f == kFamilyQuelmTs; }

// A slot counts as configured when the daemon's own copy names it.
bool configured(unsigned slot) {
    return slot < static_cast<unsigned>(SM_UNITS) && SM && SM_DEV[slot] && unit_named(static_cast<int>(slot));
}

std::uint16_t header_tts() { return SM ? SM->time_to_shutdown : UDP_NO_TIME; }
std::uint16_t system_tts() { return agent_system_tts ? agent_system_tts() : header_tts(); }

// SetRQ's lock wait: the hook's step between two looks, the UPS requests' clock.
void wait_step_adapter(void*) {
    if (AgentHooks.lock_wait_step) AgentHooks.lock_wait_step();
}
std::time_t wait_now(void*) { return ups_rq_now(); }

}  // namespace

std::uint16_t (*agent_system_tts)() = header_tts;

AgentServerHooks AgentHooks{DalvorUPSOFF, DalvorUPSCommand, send_dr_packet, relay_raw_request,
                            default_lock_wait_seconds, default_lock_wait_step};

void agent_server_default_hooks() {
    AgentHooks = AgentServerHooks{DalvorUPSOFF, DalvorUPSCommand, send_dr_packet, relay_raw_request,
                                  default_lock_wait_seconds, default_lock_wait_step};
}

std::size_t agent_request_min_len(std::uint16_t ident) {
    switch (ident) {
        case SET_RQ: return RQ_REQUEST_LEN;
        case SET_UPSSHUTDOWN: return UPS_OFF_REQUEST_LEN;
        case SET_UPSCOMMAND: return UPS_COMMAND_REQUEST_LEN;
        default: return UDP_HEADER_SIZE;
    }
}

int agent_password_refused(const UdpHeader& request, std::uint8_t* reply, std::size_t cap,
                           std::size_t* reply_len) {
    const std::uint16_t word = INI.System.PasswordProtection;
    if (agent_password_accepts(word, request.Password)) return 0;
    if (k_monitor1 > 1) printfc("UDP  : Wrong password [%u] ", request.Password);
    const std::size_t n = SendError(request, UDP_ERR_WRONG_PASSWORD, reply, cap);
    if (reply_len) *reply_len = n;
    return 1;
}

namespace {

// Wrong words are limited twice. Each source address has a small allowance, refilled a
// few times a second and a hundred times slower once it has spent many words without a
// right one. Over all sources together there is one budget, so that trying from many
// addresses gains nothing; while it is spent only clients that showed the right word in
// the last minutes are served at all, every other request is dropped unanswered (a right
// word too, so that no reply tells it). The address allowances live in a fixed table
// indexed by the address: nothing is ever evicted, so an address never comes back with a
// fresh allowance (two addresses that share a place share one, which is only stricter).
// A client that showed the right word is known by its address and port (a viewer or a
// daemon keeps its port), with an allowance of its own: others trying from its address
// neither share its standing nor spend its allowance. A few wrong words in a row end it.
constexpr double kGateBurst = 4.0;
constexpr double kGatePerSecond = 2.0;
constexpr double kGateSlowPerSecond = 0.1;
constexpr unsigned kGateSlowAfter = 60;  // wrong words in a row
constexpr int kGateSources = 1024;       // places of the allowance table (a power of 2)
constexpr double kBudgetBurst = 20.0;    // wrong words over all sources
constexpr double kBudgetPerSecond = 0.1;
constexpr std::int64_t kTrustMs = 10 * 60 * 1000;  // a right word keeps a client known
constexpr int kTrusted = 64;
constexpr unsigned kTrustLostAfter = 8;  // wrong words in a row from a known client

struct Allowance {
    double tokens = kGateBurst;
    unsigned wrong = 0;
    std::int64_t seen_ms = 0;

    // Refilled to now.
    void refill(std::int64_t now_ms) {
        const double rate = wrong >= kGateSlowAfter ? kGateSlowPerSecond : kGatePerSecond;
        const double dt = static_cast<double>(std::max<std::int64_t>(now_ms - seen_ms, 0)) / 1000.0;
        tokens = std::min(kGateBurst, tokens + dt * rate);
        seen_ms = std::max(seen_ms, now_ms);
    }
    void spend() {
        tokens -= 1.0;
        if (wrong < kGateSlowAfter) ++wrong;
    }
};
struct Source {
    bool used = false;
    Allowance a;
};
struct Trusted {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    bool used = false;
    std::int64_t right_ms = 0;
    Allowance a;
};
std::mutex g_gate_mx;
Source g_sources[kGateSources];
Trusted g_trusted[kTrusted];
double g_budget = kBudgetBurst;
std::int64_t g_budget_ms = 0;
bool g_budget_started = false;
std::atomic<unsigned long> g_gate_dropped{0};

static_assert((kGateSources & (kGateSources - 1)) == 0);

// The place of `addr` in the allowance table: a multiplicative hash, so that neighbouring
// addresses spread over the table.
std::size_t place_of(std::uint32_t addr) {
    return static_cast<std::size_t>((addr * 2654435761u) >> 22) & (kGateSources - 1);
}

// The address's allowance, refilled to now.
Allowance& source_at(std::uint32_t addr, std::int64_t now_ms) {
    Source& s = g_sources[place_of(addr)];
    if (!s.used) {
        s = Source{};
        s.used = true;
        s.a.seen_ms = now_ms;
    }
    s.a.refill(now_ms);
    return s.a;
}

void refill_budget(std::int64_t now_ms) {
    if (!g_budget_started) {
        g_budget_started = true;
        g_budget_ms = now_ms;
        return;
    }
    const double dt = static_cast<double>(std::max<std::int64_t>(now_ms - g_budget_ms, 0)) / 1000.0;
    g_budget = std::min(kBudgetBurst, g_budget + dt * kBudgetPerSecond);
    g_budget_ms = std::max(g_budget_ms, now_ms);
}

// The known client at addr:port whose right word is recent enough, or nullptr.
Trusted* trusted(std::uint32_t addr, std::uint16_t port, std::int64_t now_ms) {
    for (Trusted& t : g_trusted)
        if (t.used && t.addr == addr && t.port == port) return now_ms - t.right_ms <= kTrustMs ? &t : nullptr;
    return nullptr;
}

// The client showed the right word: known from now, in its own entry or in place of the
// one whose right word is oldest (only right words ever enter this table).
void trust(std::uint32_t addr, std::uint16_t port, std::int64_t now_ms) {
    Trusted* pick = nullptr;
    for (Trusted& t : g_trusted)
        if (t.used && t.addr == addr && t.port == port) pick = &t;
    for (Trusted& t : g_trusted)
        if (!pick && !t.used) pick = &t;
    if (!pick) {
        pick = &g_trusted[0];
        for (Trusted& t : g_trusted)
            if (t.right_ms < pick->right_ms) pick = &t;
    }
    if (!pick->used || pick->addr != addr || pick->port != port) {
        *pick = Trusted{};
        pick->addr = addr;
        pick->port = port;
        pick->used = true;
        pick->a.seen_ms = now_ms;
    }
    pick->right_ms = std::max(pick->right_ms, now_ms);
}

unsigned long count_drop(const char* why) {
    const unsigned long n = ++g_gate_dropped;
    if (k_monitor1 > 1 || k_errorlog) printfc("UDP  : request dropped, %s (%lu dropped) ", why, n);
    return n;
}

}  // namespace

int agent_password_gate(const UdpHeader& request, std::uint32_t source, std::uint16_t port, std::int64_t now_ms,
                        std::uint8_t* reply, std::size_t cap, std::size_t* reply_len) {
    if (reply_len) *reply_len = 0;
    const std::uint16_t word = INI.System.PasswordProtection;
    if (word == 0) return AGENT_GATE_SERVE;  // nothing to find: every request is served
    std::lock_guard<std::mutex> g(g_gate_mx);
    refill_budget(now_ms);
    const bool right = agent_password_accepts(word, request.Password);
    Allowance* a = nullptr;
    if (Trusted* t = trusted(source, port, now_ms)) {
        a = &t->a;
        a->refill(now_ms);
        if (a->tokens < 1.0) {
            count_drop("too many wrong passwords from this client");
            return AGENT_GATE_DROPPED;
        }
        if (right) t->right_ms = std::max(t->right_ms, now_ms);
    } else {
        a = &source_at(source, now_ms);
        if (a->tokens < 1.0) {
            count_drop("too many wrong passwords from this address");
            return AGENT_GATE_DROPPED;
        }
        if (g_budget < 1.0) {
            count_drop("too many wrong passwords, only known clients served");
            return AGENT_GATE_DROPPED;
        }
        if (right) trust(source, port, now_ms);
    }
    if (right) {
        a->wrong = 0;
        return AGENT_GATE_SERVE;
    }
    a->spend();
    g_budget = std::max(0.0, g_budget - 1.0);
    // A known client sends its stored word; one that keeps sending wrong ones (another
    // program on its port after it ended) is known no more.
    if (Trusted* t = trusted(source, port, now_ms); t && a == &t->a && a->wrong >= kTrustLostAfter) t->used = false;
    return agent_password_refused(request, reply, cap, reply_len) ? AGENT_GATE_REFUSED : AGENT_GATE_SERVE;
}

int agent_password_gate(const UdpHeader& request, std::uint32_t source, std::int64_t now_ms, std::uint8_t* reply,
                        std::size_t cap, std::size_t* reply_len) {
    return agent_password_gate(request, source, 0, now_ms, reply, cap, reply_len);
}

unsigned long agent_gate_dropped() { return g_gate_dropped.load(); }

void agent_gate_reset() {
    std::lock_guard<std::mutex> g(g_gate_mx);
    for (Source& s : g_sources) s = Source{};
    for (Trusted& t : g_trusted) t = Trusted{};
    g_budget = kBudgetBurst;
    g_budget_ms = 0;
    g_budget_started = false;
    g_gate_dropped = 0;
}

std::size_t SendError(const UdpHeader& request, std::uint16_t code, std::uint8_t* reply, std::size_t cap) {
    if (k_monitor1 > 1) printfc("UDP  : SendError %u ", code);
    return build_error_reply(reply, cap, request, code);
}

// Replies are built from a consistent copy of the unit's record, with its own settings.
std::size_t GetIdentif(const UdpHeader& request, std::uint8_t* reply, std::size_t cap) {
    DeviceRecord r;
    if (!unit_record_copy(static_cast<int>(request.Dev) - 1, r)) return SendError(request, UDP_ERR_BAD_DEVICE, reply, cap);
    return build_identif_reply(reply, cap, request, r, system_tts());
}

std::size_t GetStatus(const UdpHeader& request, std::uint8_t* reply, std::size_t cap) {
    DeviceRecord r;
    if (!unit_record_copy(static_cast<int>(request.Dev) - 1, r)) return SendError(request, UDP_ERR_BAD_DEVICE, reply, cap);
    return build_status_reply(reply, cap, request, r, system_tts());
}

std::size_t GetDevData(const UdpHeader& request, std::uint8_t* reply, std::size_t cap) {
    DeviceRecord r;
    if (!unit_record_copy(static_cast<int>(request.Dev) - 1, r)) return SendError(request, UDP_ERR_BAD_DEVICE, reply, cap);
    return build_devdata_reply(reply, cap, request, r);
}

std::size_t GetBrowseData(const UdpHeader& request, std::uint8_t* reply, std::size_t cap,
                          const sockaddr_in* sender, int sock) {
    std::size_t last = 0;
    DeviceRecord r;
    for (int s = 0; s < SM_UNITS; ++s) {
        if (!unit_record_copy(s, r)) continue;
        const std::size_t n = build_browse_reply(reply, cap, request, r, s, local_version, local_platform,
                                                 local_ipaddr, system_tts());
        if (n == 0) continue;
        last = n;
        if (sock >= 0 && sender) udp_rs_send(sock, *sender, reply, n);
    }
    // On the UDP path every record went out on its own; nothing is left to send.
    return sock >= 0 ? 0 : last;
}

std::size_t SetRQ(const UdpHeader& request, const std::uint8_t* packet, std::size_t len, std::uint8_t* reply,
                  std::size_t cap) {
    if (INI.System.IgnoreRemoteUPSCommands) {
        // A raw request can carry a UPS-off frame: refused like the UPS commands, and at
        // once, since its requester waits for an answer (the mailbox is closed to it).
        if (k_monitor1 > 0 || k_errorlog) printfc(" !!! Ignored remote UPS command !!! \n\r");
        return SendError(request, UDP_ERR_RQ_LOCK, reply, cap);
    }
    RqRequest rq;
    if (decode_rq_request(packet, len, rq) != 0) return 0;
    if (rq.Unit >= SM_UNITS || !known_family(rq.Family) || !rq_is_raw(rq.RequestCode)) {
        if (k_monitor1 > 1 || k_errorlog)
            printfc("UDP  : SET_RQ refused: unit %u family %u code %u ", rq.Unit, rq.Family, rq.RequestCode);
        return SendError(request, UDP_ERR_BAD_DEVICE_NUMBER, reply, cap);
    }
    // Dev names one of our units: the request is for that unit. 0xFFFF: our own serial
    // line, the unit the request names.
    const bool own_line = request.Dev == UDP_DEV_NONE;
    const unsigned slot = own_line ? 0xFFFFu : static_cast<unsigned>(request.Dev) - 1u;
    const bool unit = !own_line && configured(slot);
    if (!SM || (!own_line && !unit)) return SendError(request, UDP_ERR_BAD_DEVICE, reply, cap);

    const std::uint8_t kind = unit ? unit_conf(static_cast<int>(slot)).link_kind : 0;
    if (!own_line && kind >= 3 && kind <= 5) {
        // Behind another agent: only the relay's own mailbox carries it, so no serial
        // requester can lose a posted request to it, nor it its answer to the engine.
        RqAnswer a{};
        a.Status = MB_TIMED_OUT;
        if (AgentHooks.relay_request) AgentHooks.relay_request(slot, rq, a);
        return build_rq_answer_reply(reply, cap, request, a);
    }

    SerialRequestBlock& mb = SM->serial_rq;
    SerialRqWait w;
    w.step = wait_step_adapter;
    w.now = wait_now;
    w.ctx = nullptr;
    w.limit_s = static_cast<int>(AgentHooks.lock_wait_seconds ? AgentHooks.lock_wait_seconds() : 5u);
    if (serial_rq_take(mb, w) != 0) return SendError(request, UDP_ERR_RQ_LOCK, reply, cap);

    const std::uint16_t target = own_line ? rq.Unit : static_cast<std::uint16_t>(slot);
    if (own_line || kind == 0 || kind == 1) {
        if (serial_rq_post(mb, target, rq.Family, rq.RequestCode, rq.Aux, rq.Request, rq.RequestLength) == 0 &&
            AgentHooks.serial_request)
            AgentHooks.serial_request();
    } else {
        // No transport for this unit: nothing ran, nothing was answered.
        std::memset(mb.answer, 0, sizeof mb.answer);
        mb.answer_len = 0;
        mb_set_status(mb, MB_TIMED_OUT);
    }
    const std::size_t n = build_rq_answer_reply(reply, cap, request, rq_answer_from_mailbox(mb));
    if (rq.Request[0] != kFirstByteKeepLock) serial_rq_release(mb);
    return n;
}

namespace {

// SET_UPSSHUTDOWN and SET_UPSCOMMAND (length already checked): handed on to the UPS
// requests unless the unit number is bad or remote UPS commands are ignored; never
// answered.
void remote_ups_request(const UdpHeader& h, const std::uint8_t* request, std::size_t len) {
    const bool off = h.Ident == SET_UPSSHUTDOWN;
    const unsigned unit = static_cast<unsigned>(h.Dev) - 1u;
    std::uint16_t a = 0, b = 0;  // delay and restart, or command and value
    if (off) {
        UpsOffPayload p{};
        decode_ups_off_payload(request, len, p);
        a = p.Delay;
        b = p.Restart;
    } else {
        UpsCommandPayload p{};
        decode_ups_command_payload(request, len, p);
        a = p.Command;
        b = p.Value;
    }
    const bool traced = k_monitor1 > 0 || k_errorlog;
    if (unit >= static_cast<unsigned>(SM_UNITS)) {
        if (traced) printfc(off ? " UPS SHUTDOWN : bad device number %u \n" : " UPS COMMAND : bad device number %u \n", unit);
        return;
    }
    if (traced) {
        if (off)
            printfc(" UPS SHUTDOWN DELAY: %u sec     REBOOT:  %u min \n\r", a, b);
        else
            printfc(" UPS COMMAND : %u     Delay:  %u sec \n", a, b);
    }
    if (INI.System.IgnoreRemoteUPSCommands) {
        if (traced) printfc(" !!! Ignored remote UPS command !!! \n\r");
    } else if (off && AgentHooks.ups_off) {
        AgentHooks.ups_off(unit, a, b);
    } else if (!off && AgentHooks.ups_command) {
        AgentHooks.ups_command(unit, a, b);
    }
}

}  // namespace

int udp_agent_parse(const std::uint8_t* request, std::size_t len, std::uint8_t* reply, std::size_t cap,
                    std::size_t* reply_len, const sockaddr_in* sender, int sock) {
    std::size_t out = 0;
    if (reply_len) *reply_len = 0;
    UdpHeader h;
    if (request == nullptr || decode_udp_header(request, len, h) != 0) {
        if (k_monitor1 > 1 || k_errorlog) printfc("UDP  : datagram of %zu bytes dropped ", len);
        return 1;
    }
    if (h.RR != 0) return 0;
    if (k_monitor1 > 1) printfc("Decoded device number : %u", h.Dev);
    if (len < agent_request_min_len(h.Ident)) {
        if (k_monitor1 > 1 || k_errorlog)
            printfc("UDP  : request type %u of %zu bytes dropped (needs %zu) ", h.Ident, len,
                    agent_request_min_len(h.Ident));
        return 1;
    }

    if (h.Dev == 0 || (h.Dev > UDP_MAX_DEV && h.Dev != UDP_DEV_NONE)) {
        out = SendError(h, UDP_ERR_BAD_DEVICE_NUMBER, reply, cap);
    } else if ((h.Ident == GET_IDENTIF || h.Ident == GET_STATUS || h.Ident == GET_DEVDATA) &&
               h.Dev == UDP_DEV_NONE) {
        if (k_monitor1 > 0) {
            const unsigned a = sender ? ntohl(sender->sin_addr.s_addr) : 0u;
            printfc("UDP  : Receive Broadcast RESPONSE from [%u] ... OK ", a);
        }
    } else if ((h.Ident == GET_IDENTIF || h.Ident == GET_STATUS || h.Ident == GET_DEVDATA) &&
               !configured(static_cast<unsigned>(h.Dev) - 1u)) {
        out = SendError(h, UDP_ERR_BAD_DEVICE, reply, cap);
    } else {
        switch (h.Ident) {
            case GET_IDENTIF:
                if (k_monitor1 > 1) printfc("Receive RQ UDP GET_IDENTIF packet ... ");
                out = GetIdentif(h, reply, cap);
                break;
            case GET_STATUS:
                if (k_monitor1 > 1) printfc("Receive RQ UDP GET_STATUS packet ... ");
                out = GetStatus(h, reply, cap);
                break;
            case GET_DEVDATA:
                if (k_monitor1 > 1) printfc("Receive RQ UDP GET_DEVDATA packet ... ");
                out = GetDevData(h, reply, cap);
                break;
            case SET_RQ:
                if (k_monitor1 > 1) printfc("Receive RQ UDP SET_RQ packet ... ");
                out = SetRQ(h, request, len, reply, cap);
                break;
            case SET_UPSSHUTDOWN:
                if (k_monitor1 > 1) printfc("Receive RQ UDP SET_UPSSHUTDOWN packet ... ");
                remote_ups_request(h, request, len);
                break;
            case SET_UPSCOMMAND:
                if (k_monitor1 > 1) printfc("Receive RQ UDP SET_UPSCOMMAND packet ... ");
                remote_ups_request(h, request, len);
                break;
            case GET_BROWSEDATA:
                if (k_monitor1 > 1) printfc("Receive RQ UDP GET_BROWSEDATA packet ... ");
                out = GetBrowseData(h, reply, cap, sender, sock);
                break;
            default:
                // Outside input: traced behind the switches, never written unasked.
                if (k_monitor1 > 0 || k_errorlog) printfc(" Unknow UDP request. [Ident=%u] ", h.Ident);
                out = SendError(h, UDP_ERR_UNKNOWN_TYPE, reply, cap);
                break;
        }
    }
    if (reply_len) *reply_len = out;
    return 1;
}
