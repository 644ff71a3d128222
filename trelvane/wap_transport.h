// The WAP server's transport: eight UDP sockets on [WapConfig] Port + 0..7 (WTP/WSP on
// Port + 1, connectionless WSP on the others), and the handling of one datagram: WTP
// Invoke with WSP Connect or Get answered in a WTP Result, connectionless Get answered
// with the request's TID. Datagrams come from anyone: every field is read through a
// cursor bounded by the received length, and a datagram that ends early is dropped.
#pragma once
#include <cstddef>
#include <cstdint>

#include "trelvane/wap_pages.h"

inline constexpr std::uint16_t WAP_DEFAULT_PORT = 9200;
inline constexpr int WAP_SOCKETS = 8;
inline constexpr std::size_t WAP_DATAGRAM_MAX = 1400;
// Datagrams answered in one server step (one every 250 ms), and the most read off one
// socket in one step (what a socket's queue holds is far less).
inline constexpr int WAP_ANSWERS_PER_STEP = 1;
inline constexpr unsigned WAP_DRAIN_PER_STEP = 4096;
// A WTP Result is 3 octets in front of the WSP PDU.
inline constexpr std::size_t WAP_SEND_MAX = WAP_REPLY_MAX + 3;

// Results of WAP_Timer (0 fine) and of the opening.
inline constexpr int WAP_OPEN_FAILED = 1;
inline constexpr int WAP_POLL_FAILED = 4;
inline constexpr int WAP_SOCKET_FAILED = 1;  // create_input_sockets
inline constexpr int WAP_BIND_FAILED = 2;

// What one datagram gets back: nothing, a Result (or connectionless reply), or an Ack
// followed by the Result.
struct WapOutput {
    struct Datagram {
        std::uint8_t bytes[WAP_SEND_MAX];
        std::size_t len;
    };
    Datagram out[2];
    int count = 0;
};

// Session identifiers given out by Connect (0 at start; the first Connect gets 1).
extern std::uint32_t serversessionid;

// The base port the sockets use: [WapConfig] Port, 9200 when it is 0; 0 when Port + 7
// would pass 65535.
std::uint16_t wap_base_port(std::uint16_t configured);

// WSP variable-length unsigned integer at bytes[0..n): at most 5 octets, value within 32
// bits. The number of octets used, 0 when it does not end inside n or is too long.
std::size_t get_uintvar(const std::uint8_t* bytes, std::size_t n, std::uint32_t* value);
// Length in octets of the WSP header item at bytes[0..n) (short integer, text up to its
// NUL, a uintvar-length or short-length value); 0 when it does not end inside n.
std::size_t compact_get_variant(const std::uint8_t* bytes, std::size_t n);

// The handling of one received datagram (on Port + 1 when wtp, else connectionless);
// what is to be sent back, in order, goes into out.
void process_wtpwsp_datagram(const std::uint8_t* data, std::size_t len, WapOutput& out);
void process_wsp_datagram(const std::uint8_t* data, std::size_t len, WapOutput& out);
// Builds a ConnectReply for `session`; its length.
std::size_t process_connect(std::uint32_t session, std::uint8_t* buf, std::size_t cap);

// Opens the eight sockets on wap_base_port([WapConfig] Port): 0, or 2 (none is left open).
int WAP_Open();
// Closes them (the next step opens them again).
void WAP_Close();
// The port the socket of index i is bound to (0 while closed).
std::uint16_t wap_socket_port(int i);
