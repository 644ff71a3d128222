// Agent-protocol packets: explicit little-endian codecs of the header and every
// payload, and the reply builders. Every read is bounded by the length given;
// nothing here allocates, keeps state between calls or touches a socket.
#include "sharecom/agent_packets.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/status_word.h"

namespace {

using bytes::le16;
using bytes::le32;
using bytes::put_le16;
using bytes::put_le32;

// Wire fields sit at byte offsets that may be odd (43, 75 and 277 among them), so they are
// addressed from a byte pointer instead of through a struct or a wider pointer type.
unsigned char* at(void* base, std::size_t off) { return static_cast<unsigned char*>(base) + off; }
const unsigned char* at(const void* base, std::size_t off) {
    return static_cast<const unsigned char*>(base) + off;
}

// Bounded text field: cut to the width, NUL-padded; a full field has no NUL.
void put_text(void* base, std::size_t off, const char* field, std::size_t field_size,
              std::size_t width) {
    // The smaller of the two sizes bounds the read: a source array narrower than the wire field is
    // not read past its end, and text_put pads the rest.
    std::size_t n = field_size < width ? field_size : width;
    bytes::text_put(reinterpret_cast<char*>(at(base, off)), width, bytes::text_view(field, n));
}
// Copies the full width and adds no terminator, so the destination must hold at least width bytes.
// A name that fills its 20 bytes arrives without a NUL.
void get_text(const void* base, std::size_t off, char* field, std::size_t width) {
    std::memcpy(field, at(base, off), width);
}

// The first test guards the unsigned subtraction: with len 10, len - 16 would wrap to a huge value
// and pass. For the 79-byte status payload, len 95 leaves 79 and fits, while 94 leaves 78 and does
// not.
bool payload_fits(std::size_t len, std::size_t payload_size) {
    return len >= UDP_HEADER_SIZE && len - UDP_HEADER_SIZE >= payload_size;
}

// Keeps a SET_RQ length within its 270-byte data array; 300 becomes 270 and 12 stays 12. It is
// applied when encoding, when decoding and when copying from a mailbox, so a length taken from
// these records can be used as a bound on the array.
std::uint16_t cap_rq_len(std::uint16_t n) {
    return n > RQ_DATA_MAX ? static_cast<std::uint16_t>(RQ_DATA_MAX) : n;
}

void swap2(unsigned char* p) {
    unsigned char t = p[0];
    p[0] = p[1];
    p[1] = t;
}

}  // namespace

// The results are string literals, so the pointer stays valid and must not be freed.
// UDP_ERR_UNKNOWN_TYPE (99) has no case of its own and gets the default text.
const char* udp_error_text(std::uint16_t code) {
    switch (code) {
        case UDP_ERR_NONE: return "No error";
        case UDP_ERR_BAD_DEVICE_NUMBER: return "Bad device number";
        case UDP_ERR_BAD_DEVICE: return "Bad device";
        case UDP_ERR_INCOMPATIBLE: return "Incompatible";
        case UDP_ERR_WRONG_PASSWORD: return "Wrong password";
        case UDP_ERR_RQ_LOCK: return "RQ Lock";
        case UDP_ERR_BAD_BLOCK: return "Bad block number";
        case UDP_ERR_BAD_IP: return "Bad IP address";
        case UDP_ERR_FILE: return "File error";
        default: return "Unknow error";
    }
}

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------
int decode_udp_header(const void* packet, std::size_t len, UdpHeader& out) {
    // Checked before the first read and before out is touched. Size is merely copied below, not
    // compared with len; the payload decoders go by len alone.
    if (packet == nullptr || len < UDP_HEADER_SIZE) return 1;
    out.Ident = le16(packet, udp_off::Ident);
    out.Dev = le16(packet, udp_off::Dev);
    out.ActualPacket = le16(packet, udp_off::ActualPacket);
    out.TotalPackets = le16(packet, udp_off::TotalPackets);
    out.Size = le32(packet, udp_off::Size);
    out.Password = le16(packet, udp_off::Password);
    out.RR = le16(packet, udp_off::RR);
    return 0;
}

// Six 16-bit fields and one 32-bit field fill the 16 bytes without a gap, so no clearing is needed
// first. The nonzero return also serves start_reply as its success value.
std::size_t encode_udp_header(const UdpHeader& h, void* out, std::size_t cap) {
    if (out == nullptr || cap < UDP_HEADER_SIZE) return 0;
    put_le16(out, udp_off::Ident, h.Ident);
    put_le16(out, udp_off::Dev, h.Dev);
    put_le16(out, udp_off::ActualPacket, h.ActualPacket);
    put_le16(out, udp_off::TotalPackets, h.TotalPackets);
    put_le32(out, udp_off::Size, h.Size);
    put_le16(out, udp_off::Password, h.Password);
    put_le16(out, udp_off::RR, h.RR);
    return UDP_HEADER_SIZE;
}

// Takes no length, so the caller must guarantee 16 bytes. Reversing a field twice restores it,
// which makes the same routine fit for both directions; bytes 0C 0B 0A 09 of Size become 09 0A 0B
// 0C.
void swap_udp_header_fields(unsigned char* h) {
    swap2(h + udp_off::Ident);
    swap2(h + udp_off::Dev);
    swap2(h + udp_off::ActualPacket);
    swap2(h + udp_off::TotalPackets);
    unsigned char* s = h + udp_off::Size;
    // The first two bytes are saved because the next two assignments overwrite them before they
    // are needed for the upper half.
    unsigned char t0 = s[0], t1 = s[1];
    s[0] = s[3];
    s[1] = s[2];
    s[2] = t1;
    s[3] = t0;
    swap2(h + udp_off::Password);
    swap2(h + udp_off::RR);
}

int swap_udp_header(void* packet, std::size_t len) {
    if (packet == nullptr || len < UDP_HEADER_SIZE) return 1;
    // On a little-endian host the wire image already is the host image, so the bytes stay as they
    // are and the function just validates and traces.
    if (test_big_endian()) {
        if (k_monitor1 >= 3) printfc("\n\rSwap UDP header ...  ");
        swap_udp_header_fields(static_cast<unsigned char*>(packet));
        if (k_monitor1 >= 3) printfc("OK  ");
    }
    if (k_monitor1 >= 4) {
        // The image is in host order now (on either host).
        const void* h = packet;
        printfc("\nUDP header:  ");
        // Holds the four 16-bit fields that precede Size, in wire order. Size is 32 bits wide and
        // needs its own read, so it and the fields after it are printed outside the loop.
        const struct {
            const char* label;
            std::size_t off;
        } f16[] = {{"Ident", udp_off::Ident},
                   {"Dev", udp_off::Dev},
                   {"ActualPacket", udp_off::ActualPacket},
                   {"TotalPackets", udp_off::TotalPackets}};
        for (const auto& f : f16) {
            unsigned v = bytes::get<std::uint16_t>(h, f.off);
            printfc("\n  %s: %u [%X]", f.label, v, v);
        }
        unsigned size = bytes::get<std::uint32_t>(h, udp_off::Size);
        printfc("\n  Size: %u [%X]", size, size);
        unsigned pw = bytes::get<std::uint16_t>(h, udp_off::Password);
        printfc("\n  Password: %u [%X]", pw, pw);
        unsigned rr = bytes::get<std::uint16_t>(h, udp_off::RR);
        printfc("\n  RR: %u [%X]", rr, rr);
    }
    return 0;
}

int udp_header_selftest() {
    // The sixteen bytes of these values are 01 to 10 hex, each different, so a byte written to a
    // wrong place or in a wrong order shows up in the comparison.
    const UdpHeader want{0x0102, 0x0304, 0x0506, 0x0708, 0x090A0B0Cu, 0x0D0E, 0x0F10};
    unsigned char img[UDP_HEADER_SIZE];
    encode_udp_header(want, img, sizeof img);
    // The wire image must be little-endian, and a double swap must restore it.
    static const unsigned char le[UDP_HEADER_SIZE] = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05,
                                                      0x08, 0x07, 0x0C, 0x0B, 0x0A, 0x09,
                                                      0x0E, 0x0D, 0x10, 0x0F};
    if (std::memcmp(img, le, sizeof img) != 0) return 1;
    // Works on the field exchange directly instead of swap_udp_header, which would do nothing on a
    // little-endian host and leave the exchange untested there.
    swap_udp_header_fields(img);
    swap_udp_header_fields(img);
    UdpHeader got;
    if (decode_udp_header(img, sizeof img, got) != 0) return 1;
    return (got.Ident == want.Ident && got.Dev == want.Dev &&
            got.ActualPacket == want.ActualPacket && got.TotalPackets == want.TotalPackets &&
            got.Size == want.Size && got.Password == want.Password && got.RR == want.RR)
               ? 0
               : 1;
}

void udp_header_selftest_line() {
    printfc("\n UDP header byte order: %s", udp_header_selftest() == 0 ? "OK" : "ERROR");
}

char* inet_ntoa_custom(std::uint32_t address, char* out, std::size_t cap) {
    // With cap 0 there is no room even for the terminator, so out comes back unwritten; a null out
    // is returned as null.
    if (out == nullptr || cap == 0) return out;
    unsigned char b[4];
    std::memcpy(b, &address, sizeof b);  // network order: first octet first in memory
    // The longest result is 15 characters and a NUL, so 16 bytes are enough. In a smaller buffer
    // snprintf cuts the text and still terminates it.
    std::snprintf(out, cap, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return out;
}

const char* inet_ntoa_custom(std::uint32_t address) {
    // One buffer per thread: the network and modem threads format addresses
    // at the same time.
    thread_local char buf[20];
    // Two calls inside one print statement would both point to the same buffer and show the same
    // address; use the overload with a caller's buffer there.
    return inet_ntoa_custom(address, buf, sizeof buf);
}

// ---------------------------------------------------------------------------
// Encoders
// ---------------------------------------------------------------------------
std::size_t encode_identif_record(const IdentifRecord& r, void* out, std::size_t cap) {
    using namespace identif_off;
    if (out == nullptr || cap < IDENTIF_RECORD_SIZE) return 0;
    // Bytes 93 to 106 belong to no member of IdentifRecord. Clearing first sends them as zero
    // instead of whatever the caller's buffer held before.
    std::memset(out, 0, IDENTIF_RECORD_SIZE);
    put_text(out, Name, r.Name, sizeof r.Name, NameLen);
    put_text(out, Host, r.Host, sizeof r.Host, HostLen);
    put_le16(out, RemoteDevice, r.RemoteDevice);
    *at(out, Address) = r.Address;
    put_text(out, ConnText, r.ConnText, sizeof r.ConnText, ConnTextLen);
    *at(out, Family) = r.Family;
    *at(out, LinkKind) = r.LinkKind;
    put_le16(out, Reserved, r.Reserved);
    // These 14 bytes are raw data, not text, so they are copied at full width and a zero among
    // them does not cut off the rest.
    std::memcpy(at(out, DevDataReserved), r.DevDataReserved, DevDataReservedLen);
    put_le16(out, SystemTimeToShutdown, r.SystemTimeToShutdown);
    put_text(out, Model, r.Model, sizeof r.Model, ModelLen);
    return IDENTIF_RECORD_SIZE;
}

std::size_t encode_status_record(const StatusRecord& r, void* out, std::size_t cap) {
    using namespace status_off;
    if (out == nullptr || cap < STATUS_RECORD_SIZE) return 0;
    // Bytes 65 to 78 of the record have no source member; this clearing is what gives them a
    // defined value.
    std::memset(out, 0, STATUS_RECORD_SIZE);
    *at(out, DataValid) = r.DataValid;
    *at(out, FlagByte) = r.FlagByte;
    put_text(out, StatusMessage, r.StatusMessage, sizeof r.StatusMessage, StatusMessageLen);
    *at(out, CommStatus) = r.CommStatus;
    put_text(out, CommText, r.CommText, sizeof r.CommText, CommTextLen);
    put_le16(out, SystemTimeToShutdown, r.SystemTimeToShutdown);
    return STATUS_RECORD_SIZE;
}

std::size_t encode_rq_request(const RqRequest& r, void* out, std::size_t cap) {
    using namespace rqreq_off;
    // No clearing here: the fields cover bytes 0 to 278 without a gap, with the data at 7 to 276
    // and its length behind it at 277.
    if (out == nullptr || cap < RQ_REQUEST_SIZE) return 0;
    *at(out, Lock) = r.Lock;
    *at(out, Unit) = r.Unit;
    *at(out, Family) = r.Family;
    put_le16(out, RequestCode, r.RequestCode);
    *at(out, Aux) = r.Aux;
    *at(out, Status) = r.Status;
    // The record has a fixed size, so 270 bytes are sent whatever RequestLength says. A request of
    // 8 bytes still takes 279, and the whole array must have defined contents.
    std::memcpy(at(out, Request), r.Request, RQ_DATA_MAX);
    put_le16(out, RequestLength, cap_rq_len(r.RequestLength));
    return RQ_REQUEST_SIZE;
}

std::size_t encode_rq_answer(const RqAnswer& r, void* out, std::size_t cap) {
    using namespace rqans_off;
    // The layout differs from the request: the data comes first at 0 to 269, then the length at
    // 270 and the status at 272. Together they fill the 273 bytes, so nothing needs clearing.
    if (out == nullptr || cap < RQ_ANSWER_SIZE) return 0;
    std::memcpy(at(out, Answer), r.Answer, RQ_DATA_MAX);
    put_le16(out, AnswerLength, cap_rq_len(r.AnswerLength));
    *at(out, Status) = r.Status;
    return RQ_ANSWER_SIZE;
}

std::size_t encode_ups_off_payload(const UpsOffPayload& p, void* out, std::size_t cap) {
    if (out == nullptr || cap < UPS_OFF_PAYLOAD_SIZE) return 0;
    // Low byte first: a Delay of 300 (012C hex) goes out as 2C 01.
    put_le16(out, upsoff_off::Delay, p.Delay);
    put_le16(out, upsoff_off::Restart, p.Restart);
    return UPS_OFF_PAYLOAD_SIZE;
}

// A Command above 255 loses its high byte: 0105 hex is sent as 05 00 and read back as 5.
std::size_t encode_ups_command_payload(const UpsCommandPayload& p, void* out, std::size_t cap) {
    if (out == nullptr || cap < UPS_COMMAND_PAYLOAD_SIZE) return 0;
    // The command is one byte; the agent reads bytes 0 and 1 as a u16, so byte 1
    // must stay 0.
    *at(out, upscmd_off::Command) = static_cast<unsigned char>(p.Command & 0xFF);
    *at(out, upscmd_off::Zero) = 0;
    put_le16(out, upscmd_off::Value, p.Value);
    return UPS_COMMAND_PAYLOAD_SIZE;
}

std::size_t encode_browse_record(const BrowseRecord& r, void* out, std::size_t cap) {
    using namespace browse_off;
    if (out == nullptr || cap < BROWSE_RECORD_SIZE) return 0;
    // The padding that text_put adds covers the text fields alone; this clearing sets the two
    // trailing bytes that no statement below writes.
    std::memset(out, 0, BROWSE_RECORD_SIZE);
    put_text(out, Version, r.Version, sizeof r.Version, VersionLen);
    put_text(out, Platform, r.Platform, sizeof r.Platform, PlatformLen);
    put_text(out, AgentAddress, r.AgentAddress, sizeof r.AgentAddress, AgentAddressLen);
    put_text(out, Name, r.Name, sizeof r.Name, NameLen);
    *at(out, Family) = r.Family;
    *at(out, LinkKind) = r.LinkKind;
    put_text(out, Serial, r.Serial, sizeof r.Serial, SerialLen);
    put_le16(out, Device, r.Device);
    put_text(out, Model, r.Model, sizeof r.Model, ModelLen);
    put_text(out, CommText, r.CommText, sizeof r.CommText, CommTextLen);
    put_text(out, StatusMessage, r.StatusMessage, sizeof r.StatusMessage, StatusMessageLen);
    put_le16(out, SystemTimeToShutdown, r.SystemTimeToShutdown);
    return BROWSE_RECORD_SIZE;  // 246 reserved and 247 undefined stay 0
}

// Code starts at the odd offset 1, so the wire form is 3 bytes, while the struct in memory
// normally has a padding byte before Code. Copying the struct as a block would shift the code,
// hence the separate writes.
std::size_t encode_error_payload(const ErrorPayload& p, void* out, std::size_t cap) {
    if (out == nullptr || cap < ERROR_PAYLOAD_SIZE) return 0;
    *at(out, error_off::RequestIdent) = p.RequestIdent;
    put_le16(out, error_off::Code, p.Code);
    return ERROR_PAYLOAD_SIZE;
}

// ---------------------------------------------------------------------------
// Decoders (whole packet in, payload after the 16-byte header)
// ---------------------------------------------------------------------------
int decode_identif_record(const void* packet, std::size_t len, IdentifRecord& out) {
    using namespace identif_off;
    if (packet == nullptr || !payload_fits(len, IDENTIF_RECORD_SIZE)) return 1;
    // From here p is the start of the payload, so the decoder uses the same offsets as the
    // encoder.
    const unsigned char* p = at(packet, UDP_HEADER_SIZE);
    get_text(p, Name, out.Name, NameLen);
    get_text(p, Host, out.Host, HostLen);
    out.RemoteDevice = le16(p, RemoteDevice);
    out.Address = p[Address];
    get_text(p, ConnText, out.ConnText, ConnTextLen);
    out.Family = p[Family];
    out.LinkKind = p[LinkKind];
    out.Reserved = le16(p, Reserved);
    std::memcpy(out.DevDataReserved, p + DevDataReserved, DevDataReservedLen);
    out.SystemTimeToShutdown = le16(p, SystemTimeToShutdown);
    // Bytes 93 to 106, between the shutdown time and Model, have no member to go to and are passed
    // over.
    get_text(p, Model, out.Model, ModelLen);
    return 0;
}

int decode_status_record(const void* packet, std::size_t len, StatusRecord& out) {
    using namespace status_off;
    if (packet == nullptr || !payload_fits(len, STATUS_RECORD_SIZE)) return 1;
    const unsigned char* p = at(packet, UDP_HEADER_SIZE);
    out.DataValid = p[DataValid];
    out.FlagByte = p[FlagByte];
    get_text(p, StatusMessage, out.StatusMessage, StatusMessageLen);
    out.CommStatus = p[CommStatus];
    get_text(p, CommText, out.CommText, CommTextLen);
    // The 14 bytes after this field are not decoded, yet the length check still demands them: a
    // status packet shorter than 16 + 79 = 95 bytes is refused.
    out.SystemTimeToShutdown = le16(p, SystemTimeToShutdown);
    return 0;
}

int decode_devdata(const void* packet, std::size_t len, DeviceData& out) {
    if (packet == nullptr || !payload_fits(len, DEVDATA_PAYLOAD_SIZE)) return 1;
    // DeviceData is the little-endian wire image itself (its header asserts a
    // little-endian host), so the bytes are taken as they are.
    std::memcpy(&out, at(packet, UDP_HEADER_SIZE), DEVDATA_PAYLOAD_SIZE);
    return 0;
}

int decode_rq_request(const void* packet, std::size_t len, RqRequest& out) {
    using namespace rqreq_off;
    if (packet == nullptr || !payload_fits(len, RQ_REQUEST_SIZE)) return 1;
    const unsigned char* p = at(packet, UDP_HEADER_SIZE);
    out.Lock = p[Lock];
    out.Unit = p[Unit];
    out.Family = p[Family];
    out.RequestCode = le16(p, RequestCode);
    out.Aux = p[Aux];
    out.Status = p[Status];
    std::memcpy(out.Request, p + Request, RQ_DATA_MAX);
    // The length is the sender's claim and is capped after decoding: bytes E8 03 give 1000, which
    // is stored as 270, the size of Request. The packet is not rejected for it.
    out.RequestLength = cap_rq_len(le16(p, RequestLength));
    return 0;
}

int decode_rq_answer(const void* packet, std::size_t len, RqAnswer& out) {
    using namespace rqans_off;
    if (packet == nullptr || !payload_fits(len, RQ_ANSWER_SIZE)) return 1;
    const unsigned char* p = at(packet, UDP_HEADER_SIZE);
    std::memcpy(out.Answer, p + Answer, RQ_DATA_MAX);
    // Capped as in decode_rq_request, so a reader may loop up to AnswerLength without leaving
    // Answer.
    out.AnswerLength = cap_rq_len(le16(p, AnswerLength));
    out.Status = p[Status];
    return 0;
}

int decode_ups_off_payload(const void* packet, std::size_t len, UpsOffPayload& out) {
    if (packet == nullptr || !payload_fits(len, UPS_OFF_PAYLOAD_SIZE)) return 1;
    const unsigned char* p = at(packet, UDP_HEADER_SIZE);
    out.Delay = le16(p, upsoff_off::Delay);
    out.Restart = le16(p, upsoff_off::Restart);
    return 0;
}

int decode_ups_command_payload(const void* packet, std::size_t len, UpsCommandPayload& out) {
    if (packet == nullptr || !payload_fits(len, UPS_COMMAND_PAYLOAD_SIZE)) return 1;
    const unsigned char* p = at(packet, UDP_HEADER_SIZE);
    // A sender that puts something other than 0 in byte 1 yields a command above 255: bytes 05 01
    // give 261.
    out.Command = le16(p, upscmd_off::Command);  // bytes 0 and 1 together, as the agent reads it
    out.Value = le16(p, upscmd_off::Value);
    return 0;
}

int decode_browse_record(const void* packet, std::size_t len, BrowseRecord& out) {
    using namespace browse_off;
    if (packet == nullptr || !payload_fits(len, BROWSE_RECORD_SIZE)) return 1;
    const unsigned char* p = at(packet, UDP_HEADER_SIZE);
    get_text(p, Version, out.Version, VersionLen);
    get_text(p, Platform, out.Platform, PlatformLen);
    get_text(p, AgentAddress, out.AgentAddress, AgentAddressLen);
    get_text(p, Name, out.Name, NameLen);
    out.Family = p[Family];
    out.LinkKind = p[LinkKind];
    get_text(p, Serial, out.Serial, SerialLen);
    // Counts from 1; take 1 away to get the slot that browse_from_device was given.
    out.Device = le16(p, Device);
    get_text(p, Model, out.Model, ModelLen);
    get_text(p, CommText, out.CommText, CommTextLen);
    get_text(p, StatusMessage, out.StatusMessage, StatusMessageLen);
    out.SystemTimeToShutdown = le16(p, SystemTimeToShutdown);
    return 0;
}

int decode_error_payload(const void* packet, std::size_t len, ErrorPayload& out) {
    if (packet == nullptr || !payload_fits(len, ERROR_PAYLOAD_SIZE)) return 1;
    const unsigned char* p = at(packet, UDP_HEADER_SIZE);
    // This is the low byte of the refused request's type. The type of the error packet itself,
    // 250, stands in the header and is not examined here.
    out.RequestIdent = p[error_off::RequestIdent];
    out.Code = le16(p, error_off::Code);
    return 0;
}

// ---------------------------------------------------------------------------
// Whole packets
// ---------------------------------------------------------------------------
std::size_t build_request(void* out, std::size_t cap, std::uint16_t ident, std::uint16_t dev,
                          std::uint16_t password, const void* payload, std::size_t payload_len) {
    // A null payload is accepted together with length 0, which builds a packet of the header
    // alone.
    if (payload == nullptr && payload_len != 0) return 0;
    // The order matters: cap is known to be at least 16 before it is reduced, so the subtraction
    // cannot wrap. Subtracting from cap, instead of adding to payload_len, also keeps a huge
    // payload_len from overflowing the test.
    if (out == nullptr || cap < UDP_HEADER_SIZE || cap - UDP_HEADER_SIZE < payload_len) return 0;
    // ActualPacket 0 and TotalPackets 1 come from the member defaults and are not set below.
    UdpHeader h;
    h.Ident = ident;
    h.Dev = dev;
    // A request counts its header in Size: the 6-byte version text gives 22. Replies count the
    // payload alone.
    h.Size = static_cast<std::uint32_t>(UDP_HEADER_SIZE + payload_len);
    h.Password = password;
    h.RR = 0;
    encode_udp_header(h, out, cap);
    // The payload may already lie in out from byte 16 on, as memmove allows overlap, but not in
    // the first 16 bytes, which the header has just overwritten. The length test keeps a null
    // payload away from memmove.
    if (payload_len) std::memmove(at(out, UDP_HEADER_SIZE), payload, payload_len);
    return UDP_HEADER_SIZE + payload_len;
}

// Size stays 0 until build_reply or start_reply puts in the payload length. The request's password
// is not echoed; a reply that needs a word gets it afterwards through set_packet_password.
UdpHeader make_reply_header(const UdpHeader& request) {
    UdpHeader h;
    h.Ident = request.Ident;
    h.Dev = request.Dev;
    h.ActualPacket = 0;
    h.TotalPackets = 1;
    h.Size = 0;
    h.Password = 0;
    h.RR = 1;
    return h;
}

std::size_t build_reply(void* out, std::size_t cap, const UdpHeader& request,
                        const void* payload, std::size_t payload_len) {
    if (payload == nullptr && payload_len != 0) return 0;
    if (out == nullptr || cap < UDP_HEADER_SIZE || cap - UDP_HEADER_SIZE < payload_len) return 0;
    UdpHeader h = make_reply_header(request);
    // Unlike build_request, the header is not counted: a 4-byte payload gives Size 4 here and 20
    // there, although both packets are 20 bytes long.
    h.Size = static_cast<std::uint32_t>(payload_len);
    encode_udp_header(h, out, cap);
    if (payload_len) std::memmove(at(out, UDP_HEADER_SIZE), payload, payload_len);
    return UDP_HEADER_SIZE + payload_len;
}

namespace {
// Header of a reply whose payload the caller writes at out + 16.
std::size_t start_reply(void* out, std::size_t cap, const UdpHeader& request,
                        std::uint16_t ident, std::size_t payload_len) {
    // Demands room for the payload too, though just the header is written here, so callers can
    // encode at out + 16 without another check. They pass fixed record sizes, so the sum cannot
    // overflow.
    if (out == nullptr || cap < UDP_HEADER_SIZE + payload_len) return 0;
    UdpHeader h = make_reply_header(request);
    // Separate from the request because an error reply replaces the type with 250; the other
    // callers pass request.Ident back.
    h.Ident = ident;
    h.Size = static_cast<std::uint32_t>(payload_len);
    return encode_udp_header(h, out, cap);
}
}  // namespace

std::size_t build_error_reply(void* out, std::size_t cap, const UdpHeader& request,
                              std::uint16_t code) {
    if (!start_reply(out, cap, request, UDP_ERROR_REPLY, ERROR_PAYLOAD_SIZE)) return 0;
    // Refusing a request with Ident 3 for a wrong password (code 4) gives the payload 03 04 00
    // behind a header with Ident 250 and Size 3.
    ErrorPayload e{static_cast<std::uint8_t>(request.Ident & 0xFF), code};
    // The result can be ignored: start_reply has confirmed the room, and the capacity passed is
    // exactly the size the encoder asks for. The other reply builders rely on the same.
    encode_error_payload(e, at(out, UDP_HEADER_SIZE), ERROR_PAYLOAD_SIZE);
    return ERROR_REPLY_LEN;
}

std::size_t build_rq_answer_reply(void* out, std::size_t cap, const UdpHeader& request,
                                  const RqAnswer& answer) {
    if (!start_reply(out, cap, request, request.Ident, RQ_ANSWER_SIZE)) return 0;
    encode_rq_answer(answer, at(out, UDP_HEADER_SIZE), RQ_ANSWER_SIZE);
    return RQ_REPLY_LEN;
}

std::size_t build_devdata_reply(void* out, std::size_t cap, const UdpHeader& request,
                                const DeviceData& data) {
    if (!start_reply(out, cap, request, request.Ident, DEVDATA_PAYLOAD_SIZE)) return 0;
    // The counterpart of decode_devdata: the 676 bytes go out as they lie in memory, without
    // conversion.
    std::memcpy(at(out, UDP_HEADER_SIZE), &data, DEVDATA_PAYLOAD_SIZE);
    return DEVDATA_REPLY_LEN;
}

int set_packet_password(void* packet, std::size_t len, std::uint16_t word) {
    if (packet == nullptr || len < UDP_HEADER_SIZE) return 1;
    // Call this on a finished packet, since the reply builders write 0 here. It changes bytes 12
    // and 13 alone, and no other header field depends on them.
    put_le16(packet, udp_off::Password, word);
    return 0;
}

// ---------------------------------------------------------------------------
// Replies from a DeviceRecord
// ---------------------------------------------------------------------------
namespace {
// Both sizes are deduced from the arrays, so an unterminated source is read no further than its M
// bytes and the copy is cut to N.
template <std::size_t N, std::size_t M>
void copy_field(char (&dst)[N], const char (&src)[M]) {
    bytes::text_put(dst, N, bytes::text_view(src, M));
}
// For strings whose size is unknown. strnlen looks at no more than N characters, so a longer
// string is cut to the field, and a null pointer gives an empty field.
template <std::size_t N>
void copy_cstr(char (&dst)[N], const char* src) {
    // Never a null data pointer: text_put hands it to memcpy.
    bytes::text_put(dst, N, src ? std::string_view(src, strnlen(src, N)) : std::string_view(""));
}
}  // namespace

IdentifRecord identif_from_device(const DeviceRecord& rec, std::uint16_t system_tts) {
    // Starting from zero gives every member a defined value before the record's fields are copied
    // in.
    IdentifRecord r{};
    copy_field(r.Name, rec.name);
    copy_field(r.Host, rec.host);
    r.RemoteDevice = rec.remote_device;
    r.Address = rec.address;
    copy_field(r.ConnText, rec.link_text);
    r.Family = rec.family;
    r.LinkKind = rec.link_kind;
    r.Reserved = 0;  // a record word nobody sets
    // The size comes from the destination, 14 bytes, so reserved202 must be at least that long.
    std::memcpy(r.DevDataReserved, rec.dd.reserved202, sizeof r.DevDataReserved);
    r.SystemTimeToShutdown = system_tts;
    copy_field(r.Model, rec.model_text);
    return r;
}

StatusRecord status_from_device(const DeviceRecord& rec, std::uint16_t system_tts) {
    StatusRecord r{};
    // The serial and network workers change these while the request is served: each is
    // taken whole.
    r.DataValid = rec_load_u8(rec, offsetof(DeviceRecord, data_valid));
    // The offset reaches into the nested dd. Each of the three loads stands alone, so the flag,
    // the validity byte and the communication code may come from different moments; do not treat
    // them as one snapshot.
    r.FlagByte = rec_load_u8(rec, offsetof(DeviceRecord, dd.flag_byte));
    copy_field(r.StatusMessage, rec.dd.status_msg);
    r.CommStatus = rec_load_u8(rec, offsetof(DeviceRecord, comm_code));
    copy_field(r.CommText, rec.comm_code_text);
    r.SystemTimeToShutdown = system_tts;
    return r;
}

BrowseRecord browse_from_device(const DeviceRecord& rec, int slot, const char* version,
                                const char* platform, const char* agent_address,
                                std::uint16_t system_tts) {
    BrowseRecord r{};
    // These three come from the caller as C strings and may be null, hence copy_cstr; the record's
    // own texts are arrays of known size and go through copy_field.
    copy_cstr(r.Version, version);
    copy_cstr(r.Platform, platform);
    copy_cstr(r.AgentAddress, agent_address);
    copy_field(r.Name, rec.name);
    r.Family = rec.family;
    r.LinkKind = rec.link_kind;
    copy_field(r.Serial, rec.serial);
    // Units are numbered from 1 on the wire, slot 0 as 1 and slot 15 as 16, matching Dev in
    // requests. The slot is not checked here, so the caller must pass 0 to 15.
    r.Device = static_cast<std::uint16_t>(slot + 1);
    copy_field(r.Model, rec.model_text);
    copy_field(r.CommText, rec.comm_code_text);
    copy_field(r.StatusMessage, rec.dd.status_msg);
    r.SystemTimeToShutdown = system_tts;
    return r;
}

RqAnswer rq_answer_from_mailbox(const SerialRequestBlock& mb) {
    RqAnswer a{};
    // Copies the whole array whatever answer_len says, then caps the length. No lock is taken
    // here, so the mailbox must not change while it is being read.
    std::memcpy(a.Answer, mb.answer, RQ_DATA_MAX);
    a.AnswerLength = cap_rq_len(mb.answer_len);
    a.Status = mb.status;
    return a;
}

RqRequest rq_request_from_relay(const NetRequestBlock& nb) {
    RqRequest r{};
    r.Lock = nb.lock;
    // Passed on as it stands, without the + 1 that browse_from_device adds to its slot.
    r.Unit = nb.target_slot;
    r.Family = nb.family;
    r.RequestCode = nb.code;
    r.Aux = nb.aux;
    r.Status = nb.status;
    std::memcpy(r.Request, nb.request, RQ_DATA_MAX);
    r.RequestLength = cap_rq_len(nb.request_len);
    return r;
}

std::size_t build_identif_reply(void* out, std::size_t cap, const UdpHeader& request,
                                const DeviceRecord& rec, std::uint16_t system_tts) {
    // Room is checked first, so a buffer that is too small returns 0 before the device record is
    // read.
    if (!start_reply(out, cap, request, request.Ident, IDENTIF_RECORD_SIZE)) return 0;
    encode_identif_record(identif_from_device(rec, system_tts), at(out, UDP_HEADER_SIZE),
                          IDENTIF_RECORD_SIZE);
    return IDENTIF_REPLY_LEN;
}

std::size_t build_status_reply(void* out, std::size_t cap, const UdpHeader& request,
                               const DeviceRecord& rec, std::uint16_t system_tts) {
    if (!start_reply(out, cap, request, request.Ident, STATUS_RECORD_SIZE)) return 0;
    // The record is gathered into a host-order temporary and then encoded, so the byte order and
    // the offsets stay the encoder's concern.
    encode_status_record(status_from_device(rec, system_tts), at(out, UDP_HEADER_SIZE),
                         STATUS_RECORD_SIZE);
    return STATUS_REPLY_LEN;
}

std::size_t build_devdata_reply(void* out, std::size_t cap, const UdpHeader& request,
                                const DeviceRecord& rec) {
    // The argument type picks the DeviceData overload, which does the check and the copy; passing
    // rec itself would call this function again.
    return build_devdata_reply(out, cap, request, rec.dd);
}

std::size_t build_browse_reply(void* out, std::size_t cap, const UdpHeader& request,
                               const DeviceRecord& rec, int slot, const char* version,
                               const char* platform, const char* agent_address,
                               std::uint16_t system_tts) {
    // The request's Ident is echoed. For GET_BROWSEDATA, agent_reply_password yields 0, which is
    // what the header already carries.
    if (!start_reply(out, cap, request, request.Ident, BROWSE_RECORD_SIZE)) return 0;
    encode_browse_record(browse_from_device(rec, slot, version, platform, agent_address, system_tts),
                         at(out, UDP_HEADER_SIZE), BROWSE_RECORD_SIZE);
    return BROWSE_REPLY_LEN;
}
