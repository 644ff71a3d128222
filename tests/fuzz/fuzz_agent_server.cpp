// libFuzzer target over the agent-protocol datagram handling: any datagram, taken as a
// request on the server socket or as a reply on the client socket (with polls
// outstanding), must be served, stored or dropped without a crash, an out-of-bounds
// read or a mailbox left with a length beyond its 270 bytes. The UPS requests and the
// serial engine are replaced by recorders; nothing is sent anywhere but loopback.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "sharecom/agent_server.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/udp_transport.h"

namespace {

constexpr std::uint16_t kPort = 39100;  // loopback only; nobody needs to listen there

SharedHeader g_header;
DeviceRecord g_recs[SM_UNITS];

void check(bool ok) {
    if (!ok) std::abort();
}

int fake_off(unsigned unit, std::uint16_t, std::uint16_t) {
    check(unit < SM_UNITS);
    return 0;
}
int fake_command(unsigned unit, std::uint16_t, std::uint16_t) {
    check(unit < SM_UNITS);
    return 0;
}
// The engine's side: a posted request gets a short answer.
int fake_serial() {
    SerialRequestBlock& mb = SM->serial_rq;
    check(mb.request_len <= 270);
    check(mb.target_slot < SM_UNITS);
    mb.answer[0] = 0x06;
    mb.answer_len = 1;
    mb_set_status(mb, 0);
    return 0;
}
int fake_relay(unsigned target, const RqRequest& rq, RqAnswer& out) {
    check(target < SM_UNITS);
    check(rq.RequestLength <= 270);
    out.AnswerLength = 0;
    out.Status = 3;
    return 0;
}
unsigned no_wait() { return 0; }
void no_step() {}

void unit(int slot, const char* name, std::uint8_t kind, std::uint16_t dev) {
    DeviceRecord& r = g_recs[slot];
    bytes::text_put(r.name, sizeof r.name, name);
    bytes::text_put(r.host, sizeof r.host, "127.0.0.1");
    r.link_kind = kind;
    r.remote_device = dev;
    r.family = 14;
}

void reset_block() {
    std::memset(static_cast<void*>(&g_header), 0, sizeof g_header);
    std::memset(static_cast<void*>(g_recs), 0, sizeof g_recs);
    g_header.time_to_shutdown = 0xFFFF;
    unit(0, "serial", 0, 1);
    unit(1, "agent", 3, 1);
    unit(2, "snmp", 2, 1);
    unit(5, "sixteen28", 5, 2);
    unit(15, "ABCDEFGHIJKLMNOPQRST", 3, 16);
}

bool g_ready = false;
void setup() {
    SM = &g_header;
    for (int i = 0; i < SM_UNITS; ++i) SM_DEV[i] = &g_recs[i];
    AllocText();
    INI.Network.Port = kPort;
    INI.Network.CheckRate = 1;
    AgentHooks = AgentServerHooks{fake_off, fake_command, fake_serial, fake_relay, no_wait, no_step};
    // A client socket so that polls can be outstanding; its own port is any free one.
    active_udp_socket = udp_open(0);
    g_ready = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!g_ready) setup();
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    // An exactly sized copy, so a read past the datagram trips the sanitizer.
    std::vector<std::uint8_t> dg(data + 1, data + size);
    const std::uint8_t* p = dg.empty() ? nullptr : dg.data();

    reset_block();
    INI.System.IgnoreRemoteUPSCommands = (mode & 0x02) ? 1 : 0;
    INI.System.PasswordProtection = (mode & 0x04) ? 1234 : 0;
    static std::uint32_t now = 1000;
    now += 10;
    if (mode & 0x08)
        for (int i = 0; i < 4; ++i) TimerProcessing1(now);
    if (mode & 0x20) __atomic_store_n(&g_header.net_rq.status, std::uint8_t{254}, __ATOMIC_RELEASE);

    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons((mode & 0x10) ? kPort - 4 : kPort);
    const int role = (mode & 0x01) ? UDP_ROLE_CLIENT : UDP_ROLE_SERVER;
    udp_handle_datagram(role, -1, p, dg.size(), from, now);

    // The dispatcher on its own (the modem path): the reply fits and is well formed.
    std::uint8_t reply[AGENT_REPLY_CAP];
    std::size_t n = 0;
    udp_agent_parse(p, dg.size(), reply, sizeof reply, &n, nullptr, -1);
    check(n <= sizeof reply);
    if (n > 16) {
        check(n == bytes::le32(reply, 8) + 16);
        check(bytes::le16(reply, 14) == 1);
    }
    check(g_header.serial_rq.request_len <= 270);
    check(g_header.serial_rq.answer_len <= 270);
    check(g_header.net_rq.answer_len <= 270);
    for (const DeviceRecord& r : g_recs) check(r.error_count <= 4 || r.error_count == 255);
    return 0;
}
