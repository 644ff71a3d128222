// libFuzzer target over the agent-protocol datagram parsers: any byte string of
// any length must decode or be refused without a crash or an out-of-bounds read,
// and whatever decodes must encode back to the same payload bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sharecom/agent_packets.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Text fields come back unchanged, except that bytes after a NUL become NUL.
bool same_text(const unsigned char* wire, const unsigned char* again, std::size_t n) {
    bool ended = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!ended && wire[i] == 0) ended = true;
        if (again[i] != (ended ? 0 : wire[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exactly sized copy, so a read past the datagram trips the sanitizer.
    std::vector<unsigned char> dg(data, data + size);
    const unsigned char* p = dg.empty() ? nullptr : dg.data();
    unsigned char out[UDP_MAX_PACKET + 16];

    UdpHeader h;
    if (decode_udp_header(p, size, h) == 0) {
        check(encode_udp_header(h, out, sizeof out) == UDP_HEADER_SIZE);
        check(std::memcmp(out, p, UDP_HEADER_SIZE) == 0);
        // Every reply the agent can build from this header fits and stays in bounds.
        check(build_error_reply(out, sizeof out, h, 99) == ERROR_REPLY_LEN);
        check(build_reply(out, sizeof out, h, p, size) == (size + 16 <= sizeof out ? size + 16 : 0));
    }

    IdentifRecord ir;
    if (decode_identif_record(p, size, ir) == 0) {
        check(size >= IDENTIF_REPLY_LEN);
        check(encode_identif_record(ir, out, sizeof out) == IDENTIF_RECORD_SIZE);
        const unsigned char* w = p + UDP_HEADER_SIZE;
        check(same_text(w + identif_off::Name, out + identif_off::Name, identif_off::NameLen));
        check(std::memcmp(w + identif_off::RemoteDevice, out + identif_off::RemoteDevice, 3) == 0);
        check(std::memcmp(w + identif_off::Family, out + identif_off::Family, 2 + 2 + 14 + 2) == 0);
    }
    StatusRecord sr;
    if (decode_status_record(p, size, sr) == 0) {
        check(size >= STATUS_REPLY_LEN);
        check(encode_status_record(sr, out, sizeof out) == STATUS_RECORD_SIZE);
        check(std::memcmp(p + UDP_HEADER_SIZE + status_off::SystemTimeToShutdown,
                          out + status_off::SystemTimeToShutdown, 2) == 0);
    }
    DeviceData dd;
    if (decode_devdata(p, size, dd) == 0) {
        check(size >= DEVDATA_REPLY_LEN);
        check(std::memcmp(&dd, p + UDP_HEADER_SIZE, DEVICE_DATA_SIZE) == 0);
    }
    RqRequest rq;
    if (decode_rq_request(p, size, rq) == 0) {
        check(size >= RQ_REQUEST_LEN);
        check(rq.RequestLength <= RQ_DATA_MAX);
        check(encode_rq_request(rq, out, sizeof out) == RQ_REQUEST_SIZE);
        check(std::memcmp(out, p + UDP_HEADER_SIZE, rqreq_off::RequestLength) == 0);
    }
    RqAnswer ra;
    if (decode_rq_answer(p, size, ra) == 0) {
        check(size >= RQ_REPLY_LEN);
        check(ra.AnswerLength <= RQ_DATA_MAX);
        check(build_rq_answer_reply(out, sizeof out, h, ra) == RQ_REPLY_LEN);
    }
    UpsOffPayload uo;
    if (decode_ups_off_payload(p, size, uo) == 0) {
        check(encode_ups_off_payload(uo, out, sizeof out) == UPS_OFF_PAYLOAD_SIZE);
        check(std::memcmp(out, p + UDP_HEADER_SIZE, UPS_OFF_PAYLOAD_SIZE) == 0);
    }
    UpsCommandPayload uc;
    if (decode_ups_command_payload(p, size, uc) == 0) {
        check(encode_ups_command_payload(uc, out, sizeof out) == UPS_COMMAND_PAYLOAD_SIZE);
        check(out[1] == 0);
    }
    BrowseRecord br;
    if (decode_browse_record(p, size, br) == 0) {
        check(size >= BROWSE_REPLY_LEN);
        check(encode_browse_record(br, out, sizeof out) == BROWSE_RECORD_SIZE);
        check(same_text(p + UDP_HEADER_SIZE + browse_off::Platform, out + browse_off::Platform,
                        browse_off::PlatformLen));
    }
    ErrorPayload ep;
    if (decode_error_payload(p, size, ep) == 0) {
        check(encode_error_payload(ep, out, sizeof out) == ERROR_PAYLOAD_SIZE);
        check(std::memcmp(out, p + UDP_HEADER_SIZE, ERROR_PAYLOAD_SIZE) == 0);
    }

    // Swapping twice restores the header; short buffers are refused untouched.
    if (swap_udp_header(p ? dg.data() : nullptr, size) == 0) {
        unsigned char copy[UDP_HEADER_SIZE];
        std::memcpy(copy, p, UDP_HEADER_SIZE);
        swap_udp_header_fields(copy);
        swap_udp_header_fields(copy);
        check(std::memcmp(copy, p, UDP_HEADER_SIZE) == 0);
    }
    return 0;
}
