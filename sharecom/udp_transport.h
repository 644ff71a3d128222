// The UDP side of the agent protocol: the client socket (Port+2) that polls units of
// link kinds 3..5 and the server socket (Port) that takes requests, sending, receiving,
// sorting datagrams into requests and replies, and the GET_DEVDATA polling.
// Never reads a field of a datagram before its length was checked; never takes a reply
// that does not come from the unit's host and port while a request to it is outstanding.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// ---- Sockets and set-up counters ---------------------------------------------------

// -1 while not open. The client socket sends requests and takes their replies; the
// server socket takes requests of other programs. Opened once, non-blocking, close-on-exec.
extern int active_udp_socket;
extern int pasive_udp_socket;

// Own IPv4 address as dotted text ("" when the host name does not resolve); for the
// browse records and the WAP pages. Written once, by the first udp_open.
inline constexpr std::size_t LocalIpAddrLen = 19;
extern char local_ipaddr[LocalIpAddrLen + 1];

// The daemon's -nocomm: no polling of network units (requests are still served).
extern std::uint8_t udp_nocomm;

// Results.
inline constexpr int UDP_OK = 0;
inline constexpr int UDP_NONE_WAITING = 1;  // udp_receive: nothing waiting
inline constexpr int UDP_BAD_ADDRESS = 1;   // udp_rq_send: the host text gives no address
inline constexpr int UDP_NO_PAYLOAD = 1;    // udp_rs_send: nothing to send
inline constexpr int UDP_RECV_FAILED = 2;
inline constexpr int UDP_NO_SOCKET = 9;
inline constexpr int UDP_BUSY = 200;        // a receive on this socket is already running

// Datagrams handled per socket per step; the 7th waits for the next step.
inline constexpr int UDP_PER_STEP = 6;

// Opens a non-blocking, close-on-exec IPv4 datagram socket with broadcast allowed, bound
// to any local address at `port`. The descriptor, or -1 with the system's reason in
// *error when given.
int udp_open(std::uint16_t port, int* error = nullptr);
void udp_close(int sock);

// Looks `text` up as a host name (getaddrinfo, AF_INET) only when it holds a character
// other than a digit or '.'. 0 and the first address (network order) in *addr, else 1.
int mygethostbyname(const char* text, std::uint32_t* addr);
// Address of a unit's host text (at most 20 characters): a dotted address as it is, a
// name through mygethostbyname. 0, or 1 when it gives no usable address (the all-ones
// address counts as none).
int udp_host_address(const char* host, std::size_t host_len, std::uint32_t* addr);
// Port of a unit by link kind: 3 Port, 4 Port-2, 5 Port-4 ([Network] Port); 0 when the
// link kind has none or the port would leave 1..65535.
std::uint16_t udp_link_port(std::uint8_t link_kind);

// Sends one request: header (type, dev, password word, RR 0) and the payload by type: 4
// the version text, 5 the relay mailbox's request part, 14/15 the caller's payload; other
// types none. 0 handed to the system (a failed send is not reported), 1 no usable
// address or port, 9 no socket.
int udp_rq_send(int sock, std::uint16_t type, const char* host, std::uint16_t dev,
                const std::uint8_t* payload, std::size_t len, std::uint8_t link_kind,
                std::uint16_t password);
// The same to an address already resolved (network order) and a port (host order).
int udp_rq_send_to(int sock, std::uint16_t type, std::uint32_t addr, std::uint16_t port,
                   std::uint16_t dev, const std::uint8_t* payload, std::size_t len,
                   std::uint16_t password);
// Sends a built reply to `to`. 0 sent (a failed send is ignored), 1 nothing to send (16
// bytes or fewer), 9 no socket.
int udp_rs_send(int sock, const sockaddr_in& to, const std::uint8_t* reply, std::size_t len);

// Takes at most one waiting datagram off `sock` and handles it: a request on the server
// socket is served, a reply on the client socket is stored; anything else is dropped.
// 0 one datagram consumed (also an empty or a dropped one), 1 none waiting, 2 the
// receive failed, 9 no socket, 200 a receive on this socket is already running.
int udp_receive(int sock);
int udp_receive_at(int sock, std::uint32_t now);

// Which socket a datagram came in on.
inline constexpr int UDP_ROLE_SERVER = 0;
inline constexpr int UDP_ROLE_CLIENT = 1;
// Handles one received datagram as if it came in on the socket of `role` (the replies of
// a request go out on `sock`; -1 sends nothing). Used by udp_receive, the tests and the
// fuzz target.
void udp_handle_datagram(int role, int sock, const std::uint8_t* dg, std::size_t len,
                         const sockaddr_in& from, std::uint32_t now);

// Stores a reply taken for unit `slot` into its record (GET_DEVDATA, GET_IDENTIF, error
// replies; other types are traced only). `len` is the datagram length, already checked
// against the reply's type by the caller.
void analyze_data(const std::uint8_t* packet, std::size_t len, int slot, std::uint32_t now);
// Stores a SET_RQ reply's answer bytes, length and status into the relay mailbox.
void GetDirectTCPIPRS(const std::uint8_t* packet, std::size_t len);

// One polling step: misses, then at most one GET_DEVDATA request to the next due unit.
// 1 a request went out (or the step was already running), 0 none due, 2 no client socket.
int TimerProcessing1(std::uint32_t now);

// One step of the network work: at most 6 datagrams from each socket, then the polling
// step. Returns 1 when a socket may still hold datagrams (the next step should not wait).
int NetworkComm(std::uint32_t now);
// The network thread's whole cycle: waits up to `ms` for a datagram on either socket or
// a wake-up (NetworkWake), then runs NetworkComm with real_time as now (the wall clock
// before the main loop set it). 1 when the wait ended by a wake-up (NetworkComm did not
// run: the caller looks at its stop flag), 0 after a step. While datagrams are queued
// beyond one step's share it does not wait.
int NetworkCommWait(unsigned ms);
// Ends a NetworkCommWait that is waiting (or makes the next one return at once).
void NetworkWake();

// Opens the client socket on Port+2 when units of link kinds 3..5 are configured and
// the server socket on Port when [Network] Server is set; each independently of the
// other. 0 both as wanted, 1 one of them failed; each failure's port and reason (errno)
// in *report when given.
struct UdpOpenFailure {
    bool failed = false;
    unsigned port = 0;  // the port asked for (Port + 2 may lie beyond 65535)
    int error = 0;
};
struct UdpOpenReport {
    UdpOpenFailure client;  // Port + 2, for the network units
    UdpOpenFailure server;  // Port, for requests of other programs
};
int open_tcpip_port(UdpOpenReport* report = nullptr);
// Whether the client socket the network units need is open (true without such units).
bool udp_client_ready();
// Does nothing: the sockets stay open until the process ends.
void close_tcpip_port();

// ---- Relay and UPS requests (used by the UPS-off and UPS-command requests) ---------

// Sends a request of `type` to the host and remote device by link kind from the client
// socket. A SET_RQ makes its reply awaited (GetDirectTCPIPRS stores it). 0 sent, else
// the udp_rq_send result.
int udp_send_unit_request(std::uint16_t type, const char* host, std::uint16_t device,
                          const std::uint8_t* payload, std::size_t len, std::uint8_t link_kind,
                          std::uint16_t password);
// One receive step for a waiting relay: takes what waits on the client socket.
void udp_relay_receive_step();

// ---- Tests --------------------------------------------------------------------------

// Closes both sockets and forgets all polling, peer and relay state (the daemon never
// calls it; tests start each case from here).
void udp_reset();
