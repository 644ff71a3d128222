// The GET_DEVDATA polling of network units, the storing of their replies and of the relay's
// answer, the network thread's wait and the peer table of what was asked of whom.
// Never sends a poll before CheckRate has passed and never stores a reply nobody asked for.
#include "sharecom/udp_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "foundation/record_copy.h"
#include "foundation/status_word.h"
#include "foundation/unit_conf.h"
#include "sharecom/agent_packets.h"
#include "sharecom/agent_server.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/udp_internal.h"

std::uint8_t udp_nocomm = 0;

using namespace udp_internal;

namespace {

constexpr std::uint8_t kCommLost = 200;          // this and above: already lost
constexpr std::uint8_t kCommBadPassword = 251;
constexpr std::uint8_t kCommTimeout = 254;
constexpr std::uint8_t kCommError = 255;
constexpr std::uint8_t kCounterRefused = 255;    // error counter after a password refusal
constexpr std::uint8_t kMissesCounted = 4;       // misses that only count
constexpr int kTextBadPassword = 116;
constexpr const char* kTextTimeout = "! Timeout !";
constexpr const char* kMessageTimeout = "TCPIP timeout !";
constexpr const char* kTextTcpipError = "TCPIP Error";

std::atomic<bool> g_poll_busy{false};
std::atomic<int> g_last_polled{0};  // tcpip_dev_index
std::atomic<bool> g_more{false};    // a socket may still hold datagrams

// The wake-up of NetworkCommWait: an eventfd, made on first use.
int wake_fd() {
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

// Signed seconds from `then` to `now` (u32 stamps of the record).
long long elapsed(std::uint32_t now, std::uint32_t then) {
    return static_cast<long long>(now) - static_cast<long long>(then);
}

// A unit's communication status, text and message, mirrored into its DeviceData, and
// (error counter `counter` unless it is above 255) the status word rebuilt from it, in
// one step that no other thread's rebuild sees half done.
void set_link_state(DeviceRecord& r, std::uint8_t status, const char* text, const char* message,
                    unsigned counter = 256) {
    const struct {
        std::uint8_t status;
        const char* text;
        const char* message;
        unsigned counter;
    } st{status, text, message, counter};
    ChangeAndRebuild(
        r,
        [](DeviceRecord& u, const void* ctx) {
            const auto& c = *static_cast<const decltype(st)*>(ctx);
            rec_store_u8(u, offsetof(DeviceRecord, comm_code), c.status);
            bytes::text_put(u.comm_code_text, sizeof u.comm_code_text, c.text);
            bytes::text_put(u.link_message, sizeof u.link_message, c.message);
            u.dd.comm_status = c.status;
            bytes::text_put(u.dd.comm_text, sizeof u.dd.comm_text, c.text);
            bytes::text_put(u.dd.status_msg, sizeof u.dd.status_msg, c.message);
            if (c.counter <= 255) u.error_count = static_cast<std::uint8_t>(c.counter);
            return true;
        },
        &st);
}

}  // namespace

namespace udp_internal {

PeerTable& peer_table() {
    static PeerTable t;
    return t;
}

// The password-refused state: it stays until a reply with a matching word arrives. The
// texts say why at once: an agent that refuses keeps answering, so no miss would come.
void mark_password_refused(DeviceRecord& r) {
    char t[SysMessLen + 1];
    bytes::text_get(t, sizeof t, lang_text(kTextBadPassword), SysMessLen);
    set_link_state(r, kCommBadPassword, t, t, kCounterRefused);
}

}  // namespace udp_internal

// ---- Storing replies -----------------------------------------------------------------

void analyze_data(const std::uint8_t* packet, std::size_t len, int slot, std::uint32_t now) {
    if (packet == nullptr || slot < 0 || slot >= SM_UNITS || !SM_DEV[slot]) return;
    DeviceRecord& r = *SM_DEV[slot];
    UdpHeader h;
    if (decode_udp_header(packet, len, h) != 0) return;
    switch (h.Ident) {
        case GET_DEVDATA: {
            DeviceData dd;
            if (decode_devdata(packet, len, dd) != 0) return;
            if (k_monitor1 > 1) {
                printfc("Receive RS UDP GET_DEVDATA packet for device %u [%s] - index in SM_DEV: %d ... ", h.Dev,
                        unit_conf(slot).name, slot);
            }
            struct Stored {
                const DeviceData* dd;
                std::uint32_t now;
                char when[32];
            } st{&dd, now, {}};
            trv_ctime_text(static_cast<std::time_t>(now), st.when, sizeof st.when);
            // The data are replaced and the status word rebuilt in one step, so that the
            // request engine's rebuilds never see half of the new data.
            ChangeAndRebuild(
                r,
                [](DeviceRecord& u, const void* ctx) {
                    const Stored& s = *static_cast<const Stored*>(ctx);
                    const DeviceData& d = *s.dd;
                    u.dd = d;
                    rec_store_u8(u, offsetof(DeviceRecord, comm_code), d.comm_status);
                    bytes::text_put(u.comm_code_text, sizeof u.comm_code_text,
                                    bytes::text_view(d.comm_text, sizeof d.comm_text));
                    bytes::text_put(u.link_message, sizeof u.link_message,
                                    bytes::text_view(d.status_msg, sizeof d.status_msg));
                    u.last_answer_time = s.now;
                    if (d.comm_status == 0) {
                        rec_store_u8(u, offsetof(DeviceRecord, data_valid), 1);
                        u.error_count = 0;
                        bytes::text_put(u.last_answer_text, sizeof u.last_answer_text, s.when);
                        u.decoder_flags = d.flag_byte;
                        return true;
                    }
                    return d.comm_status > kCommLost;
                },
                &st);
            break;
        }
        case GET_IDENTIF: {
            if (k_monitor1 > 1) printfc("Receive RS UDP GET_IDENTIF packet ... ");
            if (len < IDENTIF_REPLY_LEN) return;
            // The identification area holds the reply's record as it came.
            RecordWrite w(r);
            std::memcpy(r.ident_area, packet + UDP_HEADER_SIZE, IDENTIF_RECORD_SIZE);
            break;
        }
        case UDP_ERROR_REPLY: {
            ErrorPayload e{};
            if (decode_error_payload(packet, len, e) != 0) return;
            if (k_monitor1 > 1) printfc("RS UDP ERROR [%u] : %s", e.Code, udp_error_text(e.Code));
            RecordWrite w(r);
            r.last_answer_time = now;
            if (e.Code == UDP_ERR_WRONG_PASSWORD) {
                mark_password_refused(r);
                break;
            }
            // Marked 255 unless it is lost already; the status word is rebuilt either way.
            ChangeAndRebuild(
                r,
                [](DeviceRecord& u, const void*) {
                    if (rec_load_u8(u, offsetof(DeviceRecord, comm_code)) < kCommLost) {
                        rec_store_u8(u, offsetof(DeviceRecord, comm_code), kCommError);
                        bytes::text_put(u.comm_code_text, sizeof u.comm_code_text, kTextTcpipError);
                        bytes::text_put(u.link_message, sizeof u.link_message, sys_mess[11]);
                    }
                    return true;
                },
                nullptr);
            break;
        }
        case GET_STATUS:
            if (k_monitor1 > 1) printfc("Receive RS UDP GET_STATUS packet ... ");
            break;
        case SET_RQ:
            if (k_monitor1 > 1) printfc("Receive RS UDP SET_RQ packet ... ");
            break;
        case SET_UPSSHUTDOWN:
            if (k_monitor1 > 1) printfc("Receive RS UDP SET_UPSSHUTDOWN packet ... ");
            break;
        case SET_UPSCOMMAND:
            if (k_monitor1 > 1) printfc("Receive RS UDP SET_UPSCOMMAND packet ... ");
            break;
        default:
            if (k_monitor1 > 1) printfc("\n\rReceive UNKNOW response [Ident=%u] : ", h.Ident);
            break;
    }
}

void GetDirectTCPIPRS(const std::uint8_t* packet, std::size_t len) {
    RqAnswer a;
    if (!SM || packet == nullptr || decode_rq_answer(packet, len, a) != 0) return;
    NetRequestBlock& nb = SM->net_rq;
    std::memcpy(nb.answer, a.Answer, sizeof nb.answer);
    nb.answer_len = a.AnswerLength;  // capped at 270 by the decoder
    // The status ends the relay's wait: written last.
    __atomic_store_n(&nb.status, a.Status, __ATOMIC_RELEASE);
}

// ---- Polling -------------------------------------------------------------------------

int TimerProcessing1(std::uint32_t now) {
    bool expect = false;
    if (!g_poll_busy.compare_exchange_strong(expect, true)) return 1;
    struct Release {
        ~Release() { g_poll_busy.store(false); }
    } release;
    if (active_udp_socket < 0) return 2;
    if (!SM) return 0;
    const long long cr = INI.Network.CheckRate;
    const int last = g_last_polled.load();
    for (int i = 1; i <= SM_UNITS; ++i) {
        const int s = (last + i) % SM_UNITS;
        DeviceRecord* rp = SM_DEV[s];
        const UnitConf c = unit_conf(s);
        if (!rp || !c.named || !network_kind(c.link_kind)) continue;
        DeviceRecord& r = *rp;
        RecordWrite w(r);

        // A clock set back restarts the unit's timing from now.
        if (elapsed(now, r.last_answer_time) < 0) r.last_answer_time = now;
        if (elapsed(now, r.last_request_time) < 0) r.last_request_time = now;

        if (r.last_request_time != 0 && elapsed(now, r.last_answer_time) >= cr + 5) {
            r.last_answer_time = now;
            if (r.error_count < kMissesCounted) {
                ++r.error_count;
            } else if (rec_load_u8(r, offsetof(DeviceRecord, comm_code)) == kCommBadPassword && r.error_count == kCounterRefused) {
                mark_password_refused(r);
            } else {
                if (k_monitor1 > 0) {
                    printfc("TIMEOUT Dev:%02i %15s %02u %02u CS:%u", s, c.host, c.remote_device, c.family,
                            static_cast<unsigned>(rec_load_u8(r, offsetof(DeviceRecord, comm_code))));
                }
                set_link_state(r, kCommTimeout, kTextTimeout, kMessageTimeout);
            }
        }

        if (elapsed(now, r.last_request_time) >= cr) {
            if (k_monitor1 > 1) {
                printfc("RQ Dev:%02i %20s %15s %02u %02u CS:%u", s, c.name, c.host, c.remote_device, c.family,
                        static_cast<unsigned>(rec_load_u8(r, offsetof(DeviceRecord, comm_code))));
            }
            // Resolved once per poll; the reply is then matched against this address.
            std::uint32_t addr = 0;
            std::uint16_t port = 0;
            const bool ok = unit_destination(c.host, c.link_kind, c.remote_device, &addr, &port) == 0;
            {
                PeerTable& pt = peer_table();
                std::lock_guard<std::mutex> g(pt.mx);
                pt.unit[s] = Peer{addr, port, ok};
            }
            if (ok)
                udp_rq_send_to(active_udp_socket, GET_DEVDATA, addr, port, c.remote_device, nullptr, 0, c.password);
            r.last_request_time = now;
            g_last_polled.store(s);
            return 1;
        }
    }
    return 0;
}

int NetworkComm(std::uint32_t now) {
    int more = 0;
    for (const int sock : {pasive_udp_socket, active_udp_socket}) {
        if (sock < 0) continue;
        for (int i = 0; i < UDP_PER_STEP; ++i) {
            if (udp_receive_at(sock, now) != UDP_OK) break;
            if (i == UDP_PER_STEP - 1) more = 1;
        }
    }
    if (active_udp_socket >= 0 && !udp_nocomm) TimerProcessing1(now);
    return more;
}

int NetworkCommWait(unsigned ms) {
    pollfd fds[3];
    int n = 0;
    const int wfd = wake_fd();
    if (wfd >= 0) fds[n++] = pollfd{wfd, POLLIN, 0};
    if (pasive_udp_socket >= 0) fds[n++] = pollfd{pasive_udp_socket, POLLIN, 0};
    if (active_udp_socket >= 0) fds[n++] = pollfd{active_udp_socket, POLLIN, 0};
    // Polls go out on whole seconds of this thread's own clock: waking just after the next
    // second starts keeps them about a CheckRate apart, whatever the traffic in between.
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const unsigned to_second = static_cast<unsigned>(1000 - wall.tv_nsec / 1000000L) + 2u;
    const int timeout = g_more.load() ? 0 : static_cast<int>(std::min(ms, to_second));
    int r;
    do {
        r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    } while (r < 0 && errno == EINTR);
    if (wfd >= 0 && r > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t v;
        while (::read(wfd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
        }
        return 1;
    }
    g_more.store(NetworkComm(clock_now()) != 0);
    return 0;
}

void NetworkWake() {
    const int wfd = wake_fd();
    if (wfd < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wfd, &one, sizeof one);
}

// ---- Relay and UPS requests ----------------------------------------------------------

int udp_send_unit_request(std::uint16_t type, const char* host, std::uint16_t device, const std::uint8_t* payload,
                          std::size_t len, std::uint8_t link_kind, std::uint16_t password) {
    if (active_udp_socket < 0) return UDP_NO_SOCKET;
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    if (unit_destination(host, link_kind, device, &addr, &port) != 0) return UDP_BAD_ADDRESS;
    if (type == SET_RQ) {
        PeerTable& pt = peer_table();
        std::lock_guard<std::mutex> g(pt.mx);
        pt.relay = RelayPeer{true, addr, port, device, password};
    }
    return udp_rq_send_to(active_udp_socket, type, addr, port, device, payload, len, password);
}

void udp_relay_receive_step() {
    if (active_udp_socket < 0) return;
    const std::uint32_t now = clock_now();
    for (int i = 0; i < UDP_PER_STEP; ++i)
        if (udp_receive_at(active_udp_socket, now) != UDP_OK) break;
}

// ---- Tests ---------------------------------------------------------------------------

void udp_reset() {
    udp_close(active_udp_socket);
    udp_close(pasive_udp_socket);
    active_udp_socket = -1;
    pasive_udp_socket = -1;
    {
        PeerTable& pt = peer_table();
        std::lock_guard<std::mutex> g(pt.mx);
        for (Peer& p : pt.unit) p = Peer{};
        pt.relay = RelayPeer{};
    }
    g_last_polled.store(0);
    g_more.store(false);
    udp_nocomm = 0;
    const int wfd = wake_fd();
    std::uint64_t v;
    while (wfd >= 0 && ::read(wfd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}
