// The agent request server: answers identification, status, device-data, raw serial
// (SET_RQ), UPS-off, UPS-command and browse requests for this daemon's units, from the
// UDP server socket and from the modem link. It never polls anything itself, never reads
// a field past the request's length and keeps nothing of a request between calls.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "sharecom/agent_packets.h"

// Where the server's side effects go. The defaults are the real UPS requests and the
// serial mailbox; tests and the fuzz target put their own in.
struct AgentServerHooks {
    int (*ups_off)(unsigned unit, std::uint16_t delay, std::uint16_t restart);
    int (*ups_command)(unsigned unit, std::uint16_t command, std::uint16_t value);
    // Posts the request written into the serial mailbox and waits for its result.
    int (*serial_request)();
    // Relays the request in the serial mailbox to the remote agent of unit `target`.
    int (*relay_request)(unsigned target, const RqRequest& rq, RqAnswer& out);
    // Seconds SetRQ waits for the serial mailbox lock (the serial answer time-out + 5).
    unsigned (*lock_wait_seconds)();
    // One pause while SetRQ waits for the lock (keeps the daemon's bookkeeping going).
    void (*lock_wait_step)();
};
extern AgentServerHooks AgentHooks;
// Back to the real UPS requests and serial mailbox.
void agent_server_default_hooks();

// The system time to shutdown that the replies carry (seconds, 0xFFFF none). It is
// written by another thread, so the daemon points this at the value its main thread
// publishes, read whole; by default it is the shared header's word.
extern std::uint16_t (*agent_system_tts)();

// The reply buffer a caller provides: the largest packet of the protocol.
inline constexpr std::size_t AGENT_REPLY_CAP = UDP_MAX_PACKET;

// The password check of the UDP path, made before the dispatcher: 1 when the request
// is refused ([System] PasswordProtection set and the request's word differs); the
// reply then holds the error reply of code 4. 0 when the request may be served.
int agent_password_refused(const UdpHeader& request, std::uint8_t* reply, std::size_t cap,
                           std::size_t* reply_len);

// The password check with allowances, so that the word cannot be found by trying: each
// source address may have a few wrong words answered a second (a source that keeps
// trying drops to one each ten seconds), and all sources together about 20 at once and
// one each ten seconds. Beyond its own allowance every request of a source is dropped
// unanswered; while the common budget is spent every request from a client that has not
// shown the right word in the last ten minutes is dropped (right words too, so that no
// reply tells a guess), and clients that have keep being served. A client is known by
// its address and port and has an allowance of its own (a few wrong words in a row end
// its standing); an address keeps its allowance however many others come and go.
// AGENT_GATE_SERVE: serve it; AGENT_GATE_REFUSED: the reply holds the error reply of
// code 4; AGENT_GATE_DROPPED: send nothing. `now_ms` is a
// monotonic clock in milliseconds; `port` the sender's port (any fixed value for a
// source without ports, such as the modem line).
inline constexpr int AGENT_GATE_SERVE = 0;
inline constexpr int AGENT_GATE_REFUSED = 1;
inline constexpr int AGENT_GATE_DROPPED = 2;
int agent_password_gate(const UdpHeader& request, std::uint32_t source, std::uint16_t port, std::int64_t now_ms,
                        std::uint8_t* reply, std::size_t cap, std::size_t* reply_len);
// The same for a source without ports (port 0).
int agent_password_gate(const UdpHeader& request, std::uint32_t source, std::int64_t now_ms, std::uint8_t* reply,
                        std::size_t cap, std::size_t* reply_len);
// Requests dropped by the gate since start (the trace shows them).
unsigned long agent_gate_dropped();
void agent_gate_reset();  // forgets every source and refills the common budget

// Dispatches one request of `len` bytes. 0 when the packet is a reply (ignored, nothing
// built), else 1. *reply_len is the length of the reply to send; 16 or less means there
// is nothing to send (a request that gets no reply, a datagram too short for its type,
// or browse datagrams already sent). `sock` is the server socket on the UDP path (browse
// datagrams go out on it to `sender`), -1 over the modem link.
int udp_agent_parse(const std::uint8_t* request, std::size_t len, std::uint8_t* reply,
                    std::size_t cap, std::size_t* reply_len, const sockaddr_in* sender, int sock);

// The smallest datagram a request of `ident` must be for the server to read it: the
// header and the payload it reads (SET_RQ 295, SET_UPSSHUTDOWN / SET_UPSCOMMAND 20,
// others 16).
std::size_t agent_request_min_len(std::uint16_t ident);

// Handlers: `request` has been checked for length and device number; each builds its
// reply into `reply` and returns the reply length.
std::size_t GetIdentif(const UdpHeader& request, std::uint8_t* reply, std::size_t cap);
std::size_t GetStatus(const UdpHeader& request, std::uint8_t* reply, std::size_t cap);
std::size_t GetDevData(const UdpHeader& request, std::uint8_t* reply, std::size_t cap);
std::size_t SetRQ(const UdpHeader& request, const std::uint8_t* packet, std::size_t len,
                  std::uint8_t* reply, std::size_t cap);
std::size_t GetBrowseData(const UdpHeader& request, std::uint8_t* reply, std::size_t cap,
                          const sockaddr_in* sender, int sock);
std::size_t SendError(const UdpHeader& request, std::uint16_t code, std::uint8_t* reply,
                      std::size_t cap);
