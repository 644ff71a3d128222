// Internals the UDP transport's files share: the peer table, the clock and the trace and
// address helpers. Only sharecom's UDP files include it; nothing here is public.
// Never holds state of its own: each piece of state lives in the one file that owns it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "foundation/clock.h"
#include "foundation/shared_block.h"
#include "sharecom/agent_packets.h"

namespace udp_internal {

constexpr std::size_t kHostLen = 20;

inline bool network_kind(std::uint8_t k) { return k >= 3 && k <= 5; }

// Where the outstanding request of each unit went, resolved when it was sent: a reply
// is taken only from there, and only while the request is outstanding.
struct Peer {
    std::uint32_t addr;   // network order
    std::uint16_t port;   // host order
    bool devdata_out;     // a GET_DEVDATA is outstanding
};
// The relay's SET_RQ waiting for its answer.
struct RelayPeer {
    bool waiting;
    std::uint32_t addr;
    std::uint16_t port;
    std::uint16_t dev;
    std::uint16_t password;
};
struct PeerTable {
    std::mutex mx;  // held only for the copy of a few words
    Peer unit[SM_UNITS];
    RelayPeer relay{};
};
// Owned by net_polling.cpp, which fills it when asking; receiving reads and clears it.
PeerTable& peer_table();

// The network thread's own time: never the main loop's stamp, which stands still while the
// main thread runs a long script.
inline std::uint32_t clock_now() { return static_cast<std::uint32_t>(trv_now()); }

const char* dotted(const sockaddr_in& a, char* buf, std::size_t cap);
void trace_bytes(const char* what, const std::uint8_t* p, std::size_t n, const char* peer);
// Where a request to a unit goes: its host text's address and the port of its link
// kind. 0, or 1 (traced) when the text gives no usable address or the kind no port.
int unit_destination(const char* host, std::uint8_t link_kind, std::uint16_t dev, std::uint32_t* addr,
                     std::uint16_t* port);
// The password-refused state: it stays until a reply with a matching word arrives. The
// texts say why at once: an agent that refuses keeps answering, so no miss would come.
void mark_password_refused(DeviceRecord& r);

}  // namespace udp_internal
