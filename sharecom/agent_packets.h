// Agent-protocol packets: the UdpHeader and every payload, encoded and decoded
// explicitly little-endian at fixed offsets, plus the reply builders of the agent.
// Never read a field before the length was checked; never allocate; never keep state.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/device_data.h"
#include "foundation/shared_block.h"

// ---------------------------------------------------------------------------
// Packet types, device numbers, error codes, sizes
// ---------------------------------------------------------------------------
inline constexpr std::uint16_t GET_IDENTIF = 1;
inline constexpr std::uint16_t GET_STATUS = 3;
inline constexpr std::uint16_t GET_DEVDATA = 4;
inline constexpr std::uint16_t SET_RQ = 5;
inline constexpr std::uint16_t SET_UPSSHUTDOWN = 14;
inline constexpr std::uint16_t SET_UPSCOMMAND = 15;
inline constexpr std::uint16_t GET_BROWSEDATA = 16;
inline constexpr std::uint16_t UDP_ERROR_REPLY = 250;

inline constexpr std::uint16_t UDP_DEV_NONE = 0xFFFF;  // Dev: no particular unit
inline constexpr std::uint16_t UDP_MAX_DEV = 16;       // Dev 1..16 = slots 0..15
inline constexpr std::uint16_t UDP_NO_TIME = 0xFFFF;   // time to shutdown: none
inline constexpr std::uint16_t UDP_NO_RESTART = 0xFFFF;

inline constexpr std::uint16_t UDP_ERR_NONE = 0;
inline constexpr std::uint16_t UDP_ERR_BAD_DEVICE_NUMBER = 1;
inline constexpr std::uint16_t UDP_ERR_BAD_DEVICE = 2;
inline constexpr std::uint16_t UDP_ERR_INCOMPATIBLE = 3;
inline constexpr std::uint16_t UDP_ERR_WRONG_PASSWORD = 4;
inline constexpr std::uint16_t UDP_ERR_RQ_LOCK = 5;
inline constexpr std::uint16_t UDP_ERR_BAD_BLOCK = 6;
inline constexpr std::uint16_t UDP_ERR_BAD_IP = 7;
inline constexpr std::uint16_t UDP_ERR_FILE = 8;
inline constexpr std::uint16_t UDP_ERR_UNKNOWN_TYPE = 99;

// Trace text of an error code ("Unknow error" for any code not in the table).
const char* udp_error_text(std::uint16_t code);

// Version text sent (without NUL) as the payload of GET_DEVDATA requests.
inline constexpr char UdpCodeVersion[] = "**0200";
inline constexpr std::size_t UDP_VERSION_LEN = 6;

inline constexpr std::size_t UDP_HEADER_SIZE = 16;
inline constexpr std::size_t UDP_MAX_DATAGRAM = 2500;  // receive buffer size
inline constexpr std::size_t UDP_MAX_PACKET = 692;     // largest packet: GET_DEVDATA reply

inline constexpr std::size_t IDENTIF_RECORD_SIZE = 127;
inline constexpr std::size_t STATUS_RECORD_SIZE = 79;
inline constexpr std::size_t DEVDATA_PAYLOAD_SIZE = DEVICE_DATA_SIZE;  // 676
inline constexpr std::size_t RQ_REQUEST_SIZE = 279;
inline constexpr std::size_t RQ_ANSWER_SIZE = 273;
inline constexpr std::size_t UPS_OFF_PAYLOAD_SIZE = 4;
inline constexpr std::size_t UPS_COMMAND_PAYLOAD_SIZE = 4;
inline constexpr std::size_t BROWSE_RECORD_SIZE = 248;
inline constexpr std::size_t ERROR_PAYLOAD_SIZE = 3;
inline constexpr std::size_t RQ_DATA_MAX = 270;  // request / answer bytes of SET_RQ

inline constexpr std::size_t IDENTIF_REPLY_LEN = UDP_HEADER_SIZE + IDENTIF_RECORD_SIZE;    // 143
inline constexpr std::size_t STATUS_REPLY_LEN = UDP_HEADER_SIZE + STATUS_RECORD_SIZE;      // 95
inline constexpr std::size_t DEVDATA_REPLY_LEN = UDP_HEADER_SIZE + DEVDATA_PAYLOAD_SIZE;   // 692
inline constexpr std::size_t DEVDATA_REQUEST_LEN = UDP_HEADER_SIZE + UDP_VERSION_LEN;      // 22
inline constexpr std::size_t RQ_REQUEST_LEN = UDP_HEADER_SIZE + RQ_REQUEST_SIZE;           // 295
inline constexpr std::size_t RQ_REPLY_LEN = UDP_HEADER_SIZE + RQ_ANSWER_SIZE;              // 289
inline constexpr std::size_t UPS_OFF_REQUEST_LEN = UDP_HEADER_SIZE + UPS_OFF_PAYLOAD_SIZE; // 20
inline constexpr std::size_t UPS_COMMAND_REQUEST_LEN = UDP_HEADER_SIZE + UPS_COMMAND_PAYLOAD_SIZE;
inline constexpr std::size_t BROWSE_REPLY_LEN = UDP_HEADER_SIZE + BROWSE_RECORD_SIZE;      // 264
inline constexpr std::size_t ERROR_REPLY_LEN = UDP_HEADER_SIZE + ERROR_PAYLOAD_SIZE;       // 19

// ---------------------------------------------------------------------------
// Wire offsets (relative to the start of the header or of the payload)
// ---------------------------------------------------------------------------
namespace udp_off {
inline constexpr std::size_t Ident = 0, Dev = 2, ActualPacket = 4, TotalPackets = 6, Size = 8,
                             Password = 12, RR = 14;
}
namespace identif_off {
inline constexpr std::size_t Name = 0, Host = 20, RemoteDevice = 40, Address = 42,
                             ConnText = 43, Family = 73, LinkKind = 74, Reserved = 75,
                             DevDataReserved = 77, SystemTimeToShutdown = 91, Undefined = 93,
                             Model = 107;
inline constexpr std::size_t NameLen = 20, HostLen = 20, ConnTextLen = 30,
                             DevDataReservedLen = 14, UndefinedLen = 14, ModelLen = 20;
}
namespace status_off {
inline constexpr std::size_t DataValid = 0, FlagByte = 1, StatusMessage = 2, CommStatus = 32,
                             CommText = 33, SystemTimeToShutdown = 63, Undefined = 65;
inline constexpr std::size_t StatusMessageLen = 30, CommTextLen = 30, UndefinedLen = 14;
}
namespace rqreq_off {
inline constexpr std::size_t Lock = 0, Unit = 1, Family = 2, RequestCode = 3, Aux = 5,
                             Status = 6, Request = 7, RequestLength = 277;
}
namespace rqans_off {
inline constexpr std::size_t Answer = 0, AnswerLength = 270, Status = 272;
}
namespace upsoff_off {
inline constexpr std::size_t Delay = 0, Restart = 2;
}
namespace upscmd_off {
inline constexpr std::size_t Command = 0, Zero = 1, Value = 2;
}
namespace browse_off {
inline constexpr std::size_t Version = 0, Platform = 32, AgentAddress = 104, Name = 124,
                             Family = 144, LinkKind = 145, Serial = 146, Device = 162,
                             Model = 164, CommText = 184, StatusMessage = 214,
                             SystemTimeToShutdown = 244, Reserved = 246, Undefined = 247;
inline constexpr std::size_t VersionLen = 32, PlatformLen = 72, AgentAddressLen = 20,
                             NameLen = 20, SerialLen = 16, ModelLen = 20, CommTextLen = 30,
                             StatusMessageLen = 30;
}
namespace error_off {
inline constexpr std::size_t RequestIdent = 0, Code = 1;
}

static_assert(identif_off::Model + identif_off::ModelLen == IDENTIF_RECORD_SIZE);
static_assert(status_off::Undefined + status_off::UndefinedLen == STATUS_RECORD_SIZE);
static_assert(rqreq_off::Request + RQ_DATA_MAX == rqreq_off::RequestLength);
static_assert(rqreq_off::RequestLength + 2 == RQ_REQUEST_SIZE);
static_assert(rqans_off::Status + 1 == RQ_ANSWER_SIZE);
static_assert(browse_off::Undefined + 1 == BROWSE_RECORD_SIZE);
static_assert(error_off::Code + 2 == ERROR_PAYLOAD_SIZE);

// ---------------------------------------------------------------------------
// Decoded (host-order) forms. Text fields keep the wire width: a full field has
// no terminator, read them with bytes::text_view(field, sizeof field).
// ---------------------------------------------------------------------------
struct UdpHeader {
    std::uint16_t Ident = 0;
    std::uint16_t Dev = 0;
    std::uint16_t ActualPacket = 0;
    std::uint16_t TotalPackets = 1;
    std::uint32_t Size = 0;      // request: 16 + payload; reply: payload length
    std::uint16_t Password = 0;  // password word
    std::uint16_t RR = 0;        // 0 request, 1 reply
};

struct IdentifRecord {
    char Name[20];
    char Host[20];
    std::uint16_t RemoteDevice;
    std::uint8_t Address;
    char ConnText[30];
    std::uint8_t Family;
    std::uint8_t LinkKind;
    std::uint16_t Reserved;
    std::uint8_t DevDataReserved[14];  // DeviceData bytes 202..215
    std::uint16_t SystemTimeToShutdown;
    char Model[20];
};

struct StatusRecord {
    std::uint8_t DataValid;
    std::uint8_t FlagByte;
    char StatusMessage[30];
    std::uint8_t CommStatus;
    char CommText[30];
    std::uint16_t SystemTimeToShutdown;
};

struct RqRequest {
    std::uint8_t Lock;
    std::uint8_t Unit;
    std::uint8_t Family;
    std::uint16_t RequestCode;
    std::uint8_t Aux;
    std::uint8_t Status;
    std::uint8_t Request[RQ_DATA_MAX];
    std::uint16_t RequestLength;  // at most RQ_DATA_MAX after decoding
};

struct RqAnswer {
    std::uint8_t Answer[RQ_DATA_MAX];
    std::uint16_t AnswerLength;  // at most RQ_DATA_MAX after decoding
    std::uint8_t Status;         // 0 answered, 3 timed out
};

struct UpsOffPayload {
    std::uint16_t Delay;    // seconds
    std::uint16_t Restart;  // minutes, UDP_NO_RESTART none
};

struct UpsCommandPayload {
    std::uint16_t Command;  // sent as one byte and a 0 byte; read back as a u16
    std::uint16_t Value;
};

struct BrowseRecord {
    char Version[32];
    char Platform[72];
    char AgentAddress[20];
    char Name[20];
    std::uint8_t Family;
    std::uint8_t LinkKind;
    char Serial[16];
    std::uint16_t Device;  // slot + 1
    char Model[20];
    char CommText[30];
    char StatusMessage[30];
    std::uint16_t SystemTimeToShutdown;
};

struct ErrorPayload {
    std::uint8_t RequestIdent;  // low byte of the refused request's Ident
    std::uint16_t Code;
};

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------
// 0, or 1 when len < 16 (out untouched).
int decode_udp_header(const void* packet, std::size_t len, UdpHeader& out);
// Writes the 16 header bytes; returns 16, or 0 when cap < 16.
std::size_t encode_udp_header(const UdpHeader& h, void* out, std::size_t cap);

// Converts a 16-byte header image between wire order and host order in place;
// nothing changes on a little-endian host. 0, or 1 when len < 16.
// Traces (k_monitor1): at 3 and above on a big-endian host the swap itself, at
// 4 and above every field of the converted header.
int swap_udp_header(void* packet, std::size_t len);
// The exchange itself, done whatever the host: every field's bytes reversed.
void swap_udp_header_fields(unsigned char* header16);
// Byte-order self-test of the header conversion: 0 passed, 1 failed.
int udp_header_selftest();
// Its line in the system information ("\n UDP header byte order: OK" or "ERROR"), the
// daemon's system_info_selftest.
void udp_header_selftest_line();

// Dotted "%d.%d.%d.%d" of an IPv4 address held in network order, into a
// 20-byte buffer of the calling thread that its next call overwrites.
const char* inet_ntoa_custom(std::uint32_t address);
// The same into the caller's buffer (always terminated); returns out.
char* inet_ntoa_custom(std::uint32_t address, char* out, std::size_t cap);

// ---------------------------------------------------------------------------
// Payload encoders: write exactly the payload's size into out; return that size,
// or 0 when cap is too small. Text fields are cut to width and NUL-padded.
// ---------------------------------------------------------------------------
std::size_t encode_identif_record(const IdentifRecord& r, void* out, std::size_t cap);
std::size_t encode_status_record(const StatusRecord& r, void* out, std::size_t cap);
std::size_t encode_rq_request(const RqRequest& r, void* out, std::size_t cap);
std::size_t encode_rq_answer(const RqAnswer& r, void* out, std::size_t cap);
std::size_t encode_ups_off_payload(const UpsOffPayload& p, void* out, std::size_t cap);
std::size_t encode_ups_command_payload(const UpsCommandPayload& p, void* out, std::size_t cap);
std::size_t encode_browse_record(const BrowseRecord& r, void* out, std::size_t cap);
std::size_t encode_error_payload(const ErrorPayload& p, void* out, std::size_t cap);

// ---------------------------------------------------------------------------
// Payload decoders: take the whole packet (header + payload) and its length;
// 0 decoded, 1 when len < 16 + the payload's size (out untouched). Longer
// datagrams are accepted; the bytes after the payload are ignored.
// ---------------------------------------------------------------------------
int decode_identif_record(const void* packet, std::size_t len, IdentifRecord& out);
int decode_status_record(const void* packet, std::size_t len, StatusRecord& out);
int decode_devdata(const void* packet, std::size_t len, DeviceData& out);
int decode_rq_request(const void* packet, std::size_t len, RqRequest& out);
int decode_rq_answer(const void* packet, std::size_t len, RqAnswer& out);
int decode_ups_off_payload(const void* packet, std::size_t len, UpsOffPayload& out);
int decode_ups_command_payload(const void* packet, std::size_t len, UpsCommandPayload& out);
int decode_browse_record(const void* packet, std::size_t len, BrowseRecord& out);
int decode_error_payload(const void* packet, std::size_t len, ErrorPayload& out);

// ---------------------------------------------------------------------------
// Whole packets, built in one caller buffer. Each returns the packet length, or
// 0 when cap is too small or the payload is null with a length (nothing to send).
// ---------------------------------------------------------------------------
// Request: Ident, Dev, 0, 1, Size = 16 + payload_len, Password, RR 0, payload.
std::size_t build_request(void* out, std::size_t cap, std::uint16_t ident, std::uint16_t dev,
                          std::uint16_t password, const void* payload, std::size_t payload_len);

// Reply header started from a request: same Ident and Dev, 0, 1, Password 0, RR 1.
UdpHeader make_reply_header(const UdpHeader& request);

// Header of `request` turned into a reply (Size = payload length) + payload.
std::size_t build_reply(void* out, std::size_t cap, const UdpHeader& request,
                        const void* payload, std::size_t payload_len);

// Error reply: Ident 250, the request's Dev, Password 0, RR 1, payload =
// request Ident (low byte) and the code. 19 bytes.
std::size_t build_error_reply(void* out, std::size_t cap, const UdpHeader& request,
                              std::uint16_t code);
std::size_t build_rq_answer_reply(void* out, std::size_t cap, const UdpHeader& request,
                                  const RqAnswer& answer);
std::size_t build_devdata_reply(void* out, std::size_t cap, const UdpHeader& request,
                                const DeviceData& data);

// ---------------------------------------------------------------------------
// The agent's replies from a unit's DeviceRecord. `system_tts` is the shared
// header's system time to shutdown (UDP_NO_TIME none); texts passed as C
// strings are read at most to their field's width.
// ---------------------------------------------------------------------------
IdentifRecord identif_from_device(const DeviceRecord& rec, std::uint16_t system_tts);
StatusRecord status_from_device(const DeviceRecord& rec, std::uint16_t system_tts);
// `slot` 0..15; Device = slot + 1. version: local_version, platform:
// local_platform, agent_address: local_ipaddr ("" when the host name did not resolve).
BrowseRecord browse_from_device(const DeviceRecord& rec, int slot, const char* version,
                                const char* platform, const char* agent_address,
                                std::uint16_t system_tts);
// SET_RQ reply contents: the serial mailbox's answer bytes, length and status.
RqAnswer rq_answer_from_mailbox(const SerialRequestBlock& mb);
// SET_RQ request payload: the relay mailbox's bytes 0..278.
RqRequest rq_request_from_relay(const NetRequestBlock& nb);

std::size_t build_identif_reply(void* out, std::size_t cap, const UdpHeader& request,
                                const DeviceRecord& rec, std::uint16_t system_tts);     // 143
std::size_t build_status_reply(void* out, std::size_t cap, const UdpHeader& request,
                               const DeviceRecord& rec, std::uint16_t system_tts);      // 95
std::size_t build_devdata_reply(void* out, std::size_t cap, const UdpHeader& request,
                                const DeviceRecord& rec);                              // 692
std::size_t build_browse_reply(void* out, std::size_t cap, const UdpHeader& request,
                               const DeviceRecord& rec, int slot, const char* version,
                               const char* platform, const char* agent_address,
                               std::uint16_t system_tts);                              // 264

// ---------------------------------------------------------------------------
// Password word
// ---------------------------------------------------------------------------
// Agent side: a request is served when the agent is unprotected (word 0) or
// the request carries the agent's word.
inline bool agent_password_accepts(std::uint16_t agent_word, std::uint16_t request_word) {
    return agent_word == 0 || request_word == agent_word;
}
// Word a UDP reply carries: the agent's word, except error replies and browse
// datagrams, which carry 0 (as does every reply over the modem link: do not call).
inline std::uint16_t agent_reply_password(std::uint16_t agent_word, std::uint16_t reply_ident) {
    return (reply_ident == UDP_ERROR_REPLY || reply_ident == GET_BROWSEDATA) ? 0 : agent_word;
}
// Client side: a reply is taken when it carries 0 or the unit's own word.
inline bool client_accepts_reply_password(std::uint16_t reply_word, std::uint16_t unit_word) {
    return reply_word == 0 || reply_word == unit_word;
}
// Rewrites the Password field of a built packet; 0, or 1 when len < 16.
int set_packet_password(void* packet, std::size_t len, std::uint16_t word);
