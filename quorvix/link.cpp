// The viewer's data link: a local unit's record copied out of the shared block (retried
// while the daemon writes it), a remote unit asked over UDP in the cycle identification,
// status, device data. Never takes a datagram that is not a reply from the selected
// daemon for the selected unit; never spins while it waits (poll on the socket).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/record_copy.h"
#include "foundation/status_word.h"
#include "quorvix/viewer.h"
#include "sharecom/agent_packets.h"
#include "sharecom/udp_transport.h"

namespace qv {

State S;
// Seconds a remote fetch in read_data may last before it gives up.
int remote_fetch_limit = 9;

namespace {
// The viewer's one UDP socket, -1 while closed. open_port and close_port own it; others borrow it
// through udp_socket() and must not close it.
int g_sock = -1;

// Link state of the remote cycle.
struct Remote {
    int index = 2;                // 0 identification, 1 status, 2 device data
    // lastrq is the time of the last request, where 0 means the next may go at once. lastcom is
    // the time of the last accepted reply or counted timeout.
    long lastrq = 0, lastcom = 0;
    // Timeouts since the last accepted reply; more than 2 means the link is lost.
    int errors = 0;
    // Type of the reply received since the last request, 0 for none.
    int last_reply = 0;
    // ready_data ends the fetch. ready_status says that the device data came with status 0 and no
    // fault code followed.
    bool ready_data = false, ready_status = false;
    bool identified = false;      // the identification of this fetch came in
} R;

// Order matters: identification comes first because it supplies the family by which store_reply
// reads the device data.
constexpr std::uint16_t kCycle[3] = {GET_IDENTIF, GET_STATUS, GET_DEVDATA};

void set_text(char* field, std::size_t n, const char* text) { bytes::text_put(field, n, text ? text : ""); }

bool resolve(const char* host, std::uint32_t* addr) {
    return udp_host_address(host, std::strlen(host), addr) == 0;
}

// Sends one request of `type` to the remote daemon.
void send_request(std::uint16_t type, const char* host, std::uint16_t dev, std::uint16_t word) {
    std::uint32_t addr = 0;
    // Without a socket or an address nothing is sent and no error is returned; the caller sees it
    // as silence and runs into its timeout.
    if (g_sock < 0 || !resolve(host, &addr)) return;
    std::uint8_t pkt[64];
    std::size_t n = build_request(pkt, sizeof pkt, type, dev, word, UdpCodeVersion, UDP_VERSION_LEN);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(INI.Network.Port);
    ::sendto(g_sock, pkt, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (k_monitor1 >= 1) printfc("TCPIP request [%u] to %s [%u]\n\r", type, host, dev);
}

// Copies the identification into the record's own fields.
void copy_remote(DeviceRecord& r, const IdentifRecord& id) {
    // Each copy takes the size of the record's field, so the matching field of IdentifRecord must
    // not be smaller.
    std::memcpy(r.name, id.Name, sizeof r.name);
    r.address = id.Address;
    std::memcpy(r.host, id.Host, sizeof r.host);
    std::memcpy(r.link_text, id.ConnText, sizeof r.link_text);
    r.family = id.Family;
    r.link_kind = id.LinkKind;
    r.remote_device = id.RemoteDevice;
    std::memcpy(r.model_text, id.Model, sizeof r.model_text);
}

// One reply taken for `r` (the selected unit, or the probe record).
void store_reply(DeviceRecord& r, const std::uint8_t* dg, std::size_t len, const UdpHeader& h, bool is_probe) {
    // Noted before any check, so even a refused or unreadable reply of the requested type lets the
    // cycle go on without waiting.
    R.last_reply = h.Ident;
    // A word of 0 in the reply is accepted; any other must equal the one the record holds.
    if (h.Password != 0 && h.Password != r.password) {
        r.comm_code = 251;
        // 251 together with 255 is the mark of a wrong password. remote_step turns it into a lost
        // link at once, without waiting for timeouts.
        r.error_count = 255;
        if (k_monitor1 > 1) printfc("Bad UDP password\n\r");
        return;
    }
    long now = trv_now();
    switch (h.Ident) {
        case GET_IDENTIF: {
            IdentifRecord id{};
            // An unreadable reply returns before the error count and lastcom are reset, so it does
            // not hold off the timeout.
            if (decode_identif_record(dg, len, id) != 0) return;
            std::size_t n = len - UDP_HEADER_SIZE < sizeof r.ident_area ? len - UDP_HEADER_SIZE : sizeof r.ident_area;
            std::memcpy(r.ident_area, dg + UDP_HEADER_SIZE, n);
            if (!is_probe) {
                copy_remote(r, id);
                R.identified = true;
            }
            break;
        }
        case GET_DEVDATA: {
            if (decode_devdata(dg, len, r.dd) != 0) return;
            // The first data byte is the status of the unit's link as the daemon reports it; for
            // family 8 it is not used and counts as 0.
            std::uint8_t st = r.family == 8 ? 0 : bytes::get<std::uint8_t>(&r.dd, 0);
            r.comm_code = st;
            r.data_valid = 1;
            if (st == 0) {
                r.last_answer_time = static_cast<std::uint32_t>(now);
                R.ready_status = true;
            }
            // With a non-zero status the time is set only if there was none. check_udp_password
            // relies on this: any readable device data proves that the daemon answered, even when
            // the unit behind it is silent.
            if (r.last_answer_time == 0) r.last_answer_time = static_cast<std::uint32_t>(now);
            UpravaUPSShutStatus(r);
            R.ready_data = true;
            break;
        }
        case UDP_ERROR_REPLY: {
            ErrorPayload e{};
            if (decode_error_payload(dg, len, e) != 0) return;
            if (e.Code == UDP_ERR_WRONG_PASSWORD) {
                r.comm_code = 251;
                r.error_count = 255;
            } else if (r.comm_code != 251 && R.errors <= 2) {
                // Shown unless the link already counts as lost; the fetch's own "no
                // valid data" mark (254 from the first step on) must not hide it.
                r.comm_code = 255;
                set_text(r.link_message, sizeof r.link_message, T(539));
            }
            break;
        }
        default: break;  // status and others: the cycle goes on
    }
    R.errors = 0;
    R.lastcom = now;
    // Codes above 200 are link faults, so an earlier good status no longer counts.
    if (r.comm_code > 200) R.ready_status = false;
}

// Takes every waiting datagram; those that are replies from host/dev go into r.
void receive_all(DeviceRecord& r, const char* host, std::uint16_t dev, bool is_probe) {
    if (g_sock < 0) return;
    std::uint32_t want = 0;
    // If the name does not resolve, the waiting datagrams are still taken off the socket but none
    // is stored.
    bool have = resolve(host, &want);
    for (;;) {
        std::uint8_t dg[UDP_MAX_DATAGRAM];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(g_sock, dg, sizeof dg, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) return;  // nothing waiting, or an error: never loop on it
        UdpHeader h{};
        if (decode_udp_header(dg, static_cast<std::size_t>(n), h) != 0) continue;
        if (h.RR != 1 || !have || from.sin_addr.s_addr != want) continue;
        // A data reply must name the selected unit. An error reply may also carry UDP_DEV_NONE,
        // which the next line lets through.
        if (h.Ident != UDP_ERROR_REPLY && h.Dev != dev) continue;
        if (h.Ident == UDP_ERROR_REPLY && h.Dev != dev && h.Dev != UDP_DEV_NONE) continue;
        store_reply(r, dg, static_cast<std::size_t>(n), h, is_probe);
    }
}

// Waits up to ms milliseconds but returns as soon as a datagram is there. Without a socket it
// simply sleeps, so callers' loops keep their pace.
void wait_socket(int ms) {
    if (g_sock < 0) {
        ::poll(nullptr, 0, ms);
        return;
    }
    pollfd p{g_sock, POLLIN, 0};
    ::poll(&p, 1, ms);
}

// One step of the remote cycle.
void remote_step() {
    long now = trv_now();
    // Replies are taken before the time checks, so an answer already waiting is not counted as a
    // timeout.
    receive_all(S.rec, S.address, S.device, false);
    DeviceRecord& r = S.rec;
    // A fetch that has its data sends nothing more (the reply may come in a later second).
    if (!R.ready_data && now - R.lastrq > 0) {
        R.index = (R.index + 1) % 3;
        // Until the identification has come in, each turn asks for it again. This also starts a
        // new fetch at 0 wherever the last one left the index.
        if (!R.identified) R.index = 0;
        if (k_monitor1 >= 1)
            printfc("%s", R.index == 0 ? "\n\r  Read IDENTIF ... " : R.index == 1 ? "\n\r  Read STATUS ... " : "\n\r  Read DEVDATA ... ");
        send_request(kCycle[R.index], S.address, S.device, r.password);
        R.lastrq = now;
        // Cleared so that an earlier reply cannot pass for the answer to this request.
        R.last_reply = 0;
        if (R.lastcom == 0) R.lastcom = now;
    }
    // Five seconds of silence count as one error and start a new period: a fetch begun at 100 that
    // hears nothing counts its first at 105 and its second at 110.
    if (now - R.lastcom > 4) {
        if (R.errors < 255) ++R.errors;
        R.lastcom = now;
        if (k_monitor1 >= 1) printfc("TCPIP Timeout [CommStatus: %u  Error: %d]\n\r", r.comm_code, R.errors);
    }
    if (r.comm_code == 251 && r.error_count == 255) R.errors = 3;
    if (R.errors > 2) {
        if (r.comm_code == 251) {
            set_text(r.link_message, sizeof r.link_message, T(393));
            set_text(r.comm_code_text, sizeof r.comm_code_text, T(393));
        } else {
            r.comm_code = 254;
            set_text(r.link_message, sizeof r.link_message, T(398));
            set_text(r.comm_code_text, sizeof r.comm_code_text, T(398));
        }
        R.ready_status = false;
        r.data_valid = 0;
    }
    // Marks a record without good data as having none. Codes 251, 254 and 255 are left alone
    // because they already carry their own reason and text.
    if ((r.data_valid == 0 || !R.ready_status) && r.comm_code != 254 && r.comm_code != 251 && r.comm_code != 255) {
        r.comm_code = 254;
        set_text(r.link_message, sizeof r.link_message, T(448));
        set_text(r.comm_code_text, sizeof r.comm_code_text, T(448));
    }
    // With lastrq at 0 the next step sends without waiting for a new second, and read_data skips
    // its pause.
    if (R.last_reply != 0 && R.last_reply == kCycle[R.index]) R.lastrq = 0;  // answered: next at once
}

void local_step() {
    if (!SM || S.sel >= SM_UNITS || !SM_DEV[S.sel]) return;
    record_copy_consistent(*SM_DEV[S.sel], S.rec);
    // A copy can be whole and still stale: when the daemon's heartbeat is more than 4 seconds old,
    // the data no longer counts as valid.
    if (!check_heartbeat(4)) {
        S.rec.data_valid = 0;
        set_text(S.rec.link_message, sizeof S.rec.link_message, T(448));
    }
}

void finish_step() {
    // The fault may be in the device data itself or in the code set by this link, so either one
    // above 200 counts.
    S.comm_lost = bytes::get<std::uint8_t>(&S.rec.dd, 0) > 200 || S.rec.comm_code > 200;
    if (S.rec.data_valid == 0 && !S.comm_lost)
        set_text(S.rec.link_message, sizeof S.rec.link_message, T(448));
}
}  // namespace

const char* T(int n) { return lang_text(n); }

bool daemon_alive(int max_age) {
    if (!SM) return false;
    if (bytes::get<std::uint8_t>(SM, offsetof(SharedHeader, running)) == 0) return false;
    std::uint32_t hb = bytes::get<std::uint32_t>(SM, offsetof(SharedHeader, heartbeat));
    // The 32-bit subtraction read as signed copes with counter wrap and gives a small negative
    // age, still alive, when the heartbeat is slightly ahead. With max_age 4, a heartbeat of 100
    // is alive at 104 and not at 105.
    std::int32_t age = static_cast<std::int32_t>(static_cast<std::uint32_t>(trv_now()) - hb);
    return age <= max_age;
}

// Unlike daemon_alive, this changes the shared block: too old a heartbeat clears the running flag,
// and from then on both report the daemon as gone until the flag is set again.
bool check_heartbeat(int max_age) {
    if (!SM) return false;
    if (bytes::get<std::uint8_t>(SM, offsetof(SharedHeader, running)) == 0) return false;
    if (daemon_alive(max_age)) return true;
    bytes::put<std::uint8_t>(SM, offsetof(SharedHeader, running), 0);
    return false;
}

int udp_socket() { return g_sock; }

int open_port() {
    std::uint16_t port = static_cast<std::uint16_t>(INI.Network.Port + 2);
    // The ports are published only when no live daemon is using the block, so its values are not
    // overwritten.
    bool publish = SM && !daemon_alive(5);
    if (publish) {
        bytes::put<std::uint16_t>(SM, offsetof(SharedHeader, base_port), INI.Network.Port);
        bytes::put<std::uint16_t>(SM, offsetof(SharedHeader, client_port), port);
    }
    // Tries up to 20 ports in a row: a configured 5000 gives 5002 to 5021. Port 0, reached when
    // the number wraps, ends the search.
    for (int i = 0; i < 20 && g_sock < 0 && port != 0; ++i) {
        if (k_monitor >= 1) printfc("Open TCP/IP active port [%u] ... ", port);
        g_sock = udp_open(port);
        if (g_sock >= 0) {
            if (k_monitor >= 1) printfc("OK \n\r");
            break;
        }
        ++port;
        if (publish) bytes::put<std::uint16_t>(SM, offsetof(SharedHeader, client_port), port);
        printfc("ERROR !\n\r");
    }
    if (g_sock < 0) return 1;
    std::printf("\n\r Active port : %u \n\r\n\r", port);
    std::fflush(stdout);
    return 0;
}

void close_port() {
    if (g_sock >= 0) ::close(g_sock);
    // Back to -1, so a second close does nothing and the send and receive functions stop using the
    // old number.
    g_sock = -1;
}

void prepare_remote(std::uint16_t word) {
    // Must come first, since it would wipe the password word and the placeholders set below. Those
    // stand until the identification replaces them.
    std::memset(&S.rec, 0, sizeof S.rec);
    S.rec.password = word;
    set_text(S.rec.name, sizeof S.rec.name, "Remote UPS");
    set_text(S.rec.host, sizeof S.rec.host, S.address);
    S.rec.remote_device = S.device;
    S.rec.link_kind = 3;
    S.rec.family = 255;
    S.rec.data_valid = 0;
    R.lastcom = 0;
    R.errors = 0;
}

// Makes one full fetch into S.rec. Returns 0 when a remote unit's device data came in or, for a
// local unit, when the daemon is alive; otherwise 1. A 0 does not mean that the unit itself is
// well; comm_code tells that.
int read_data() {
    R.errors = 0;
    R.identified = false;
    R.ready_status = false;
    R.ready_data = false;
    long start = trv_now();
    R.lastcom = start;
    R.lastrq = 0;
    R.last_reply = 0;
    if (S.sel < SM_UNITS) {
        local_step();
        finish_step();
        return daemon_alive(4) ? 0 : 1;
    }
    if (S.sel != SelRemote) return 1;
    for (;;) {
        remote_step();
        finish_step();
        // Tested before ready_data, so data that arrives after the limit is stored but the fetch
        // still reports 1.
        if (trv_now() - start > remote_fetch_limit) return 1;
        if (R.ready_data) return 0;
        if (R.lastrq != 0) wait_socket(100);  // an answered request: the next one goes at once
    }
}

int load_data(tui::Tty& tty) {
    if (S.sel == SelNone) return 1;
    tui::Screen sc(tty.out_fd());
    sc.esc(tui::EscClear).gotopos(6, 0).rule(tui::RuleStar).nl();
    sc.raw("\n\r").safe(T(500)).raw("\n\r\n\r").rule(tui::RuleStar).rule(tui::RuleStar);
    if (S.sel == SelRemote) sc.flush();  // a local copy is at once: no flash of the wait text
    else sc.clear();
    int r = read_data();
    // Any failed fetch sends the viewer to screen 99.
    if (r != 0) S.screen = 99;
    return r;
}

// Tries a password word with a single device data request. Returns 0 if the daemon accepted it, 1
// if it was refused and 2 if no usable answer came within about 4 seconds. The answer goes into a
// probe record, so S.rec stays as it was.
int check_udp_password(const char* address, std::uint16_t device, std::uint16_t word) {
    printfc("\nCheck UDP Password ... preparing ");
    DeviceRecord probe{};
    probe.password = word;
    probe.comm_code = 255;
    // Drop what waits from earlier fetches.
    std::uint8_t junk[UDP_MAX_DATAGRAM];
    while (g_sock >= 0 && ::recv(g_sock, junk, sizeof junk, MSG_DONTWAIT) >= 0) {
    }
    // store_reply writes into R, so the state of the cycle is saved here and put back after the
    // probe.
    Remote saved = R;
    send_request(GET_DEVDATA, address, device, word);
    printfc("\nCheck UDP Password - start loop ... ");
    long start = trv_now();
    while (probe.comm_code == 255 && probe.last_answer_time == 0 && trv_now() - start <= 4) {
        wait_socket(250);
        receive_all(probe, address, device, true);
    }
    R = saved;
    printfc("\nCheck UDP Password - end loop ... ");
    if (probe.comm_code == 251) {
        // Code 251 has two sources. A refusal by this daemon leaves the probe's data at zero and
        // returns 1. If the data arrived and its own first byte is 251, the word was accepted and
        // the fault lies further on, so the result is 0.
        if (bytes::get<std::uint8_t>(&probe.dd, 0) != 251) {
            printfc("\nCheck UDP Password - bad password ");
            return 1;
        }
        printfc("\nCheck UDP Password - bad only remote password ");
    }
    if (probe.last_answer_time != 0) {
        printfc("\nCheck UDP Password - password OK ");
        return 0;
    }
    printfc("\nCheck UDP Password - no answer ");
    return 2;
}

}  // namespace qv
