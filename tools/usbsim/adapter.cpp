/*
 * Translates between USB traffic and the serial bytes of the simulated units. Payload arriving by
 * control() or out_report() is fed to the Line at once; answer() cuts answer bytes into input
 * reports and queues them in in_, from which next_report() hands them out oldest first. The Line
 * is held by plain pointer, so it must outlive the adapter.
 */
#include "tools/usbsim/adapter.h"

#include <cstring>

namespace usbsim {

unsigned adapter_vendor(int type, unsigned ups_vendor) { return type == 2 ? 0x04B4u : ups_vendor; }
unsigned adapter_product(int type) { return type == 2 ? 0x5500u : (type == 0 ? 5u : 6u); }

Adapter::Adapter(int type, unsigned ups_vendor, upssim::Line& line)
    : type_(type), vendor_(adapter_vendor(type, ups_vendor)), product_(adapter_product(type)), line_(&line) {}

Bytes Adapter::device_descriptor() const {
    return {18, 1, 0x10, 0x01, 0, 0, 0, 8, static_cast<std::uint8_t>(vendor_), static_cast<std::uint8_t>(vendor_ >> 8),
            static_cast<std::uint8_t>(product_), static_cast<std::uint8_t>(product_ >> 8), 0x00, 0x01, 1, 2, 0, 1};
}

Bytes Adapter::descriptors() const {
    Bytes d = device_descriptor();
    const std::uint8_t endpoints = type_ == 2 ? 2 : 1;
    // Configuration, interface and endpoint parts together: 9 + 9 + 7 * 2 = 32 bytes for the
    // bridge, 25 for types 0 and 1. It must match what is appended below.
    const std::uint16_t total = static_cast<std::uint16_t>(9 + 9 + 7 * endpoints);
    const Bytes config = {9, 2, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8), 1, 1, 0, 0x80, 50};
    const Bytes iface = {9, 4, 0, 0, endpoints, 3, 0, 0, 0};  // HID, no boot protocol
    const Bytes in = {7, 5, 0x81, 3, 8, 0, 10};               // interrupt IN, 8 bytes, 10 ms
    const Bytes out = {7, 5, 0x02, 3, 8, 0, 10};              // interrupt OUT
    d.insert(d.end(), config.begin(), config.end());
    d.insert(d.end(), iface.begin(), iface.end());
    d.insert(d.end(), in.begin(), in.end());
    if (type_ == 2) d.insert(d.end(), out.begin(), out.end());
    return d;
}

Bytes Adapter::control(const std::uint8_t setup[8], const std::uint8_t* data, std::size_t n, std::uint64_t now_ms) {
    const unsigned value = setup[2] | (setup[3] << 8), length = setup[6] | (setup[7] << 8);
    if (setup[0] & 0x80) {
        if (log) log("SETUP", setup, 8);
        if (setup[1] != 6 || value != 0x0100) return {};
        Bytes d = device_descriptor();
        // A host asking for 8 bytes gets the first 8 of the 18; asking for 64 still gets 18.
        if (d.size() > length) d.resize(length);
        return d;
    }
    Bytes all(setup, setup + 8);
    if (data && n) all.insert(all.end(), data, data + n);
    const bool set_report = setup[0] == 0x21 && setup[1] == 9;
    if (log) log(set_report && value == 0x0300 ? "CONFIG" : "SETUP", all.data(), all.size());
    if (set_report && value == 0x0201 && data) line_->feed(data, n, static_cast<std::int64_t>(now_ms));
    return {};
}

void Adapter::out_report(const std::uint8_t* r, std::size_t n, std::uint64_t now_ms) {
    if (log) log("REPORT", r, n);
    if (n == 0) return;
    // The count is a character: '5' gives 5, anything below '0' gives 0. It is then capped at 7
    // and at the bytes present after it; the return on n == 0 keeps n - 1 from wrapping.
    unsigned k = r[0] >= '0' ? r[0] - '0' : 0;
    if (k > 7) k = 7;
    if (k > n - 1) k = static_cast<unsigned>(n - 1);
    line_->feed(r + 1, k, static_cast<std::int64_t>(now_ms));
}

void Adapter::answer(const Bytes& b) {
    const std::size_t chunk = type_ == 2 ? 7 : 4;
    // A 103-byte answer makes 15 bridge reports, the last being '5', 5 bytes and two '0' of
    // padding, or 26 plain reports, the last of 3 bytes.
    for (std::size_t at = 0; at < b.size(); at += chunk) {
        const std::size_t k = b.size() - at < chunk ? b.size() - at : chunk;
        if (type_ != 2) {
            in_.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + k));
            continue;
        }
        Bytes r(8, '0');
        r[0] = static_cast<std::uint8_t>('0' + k);
        std::memcpy(r.data() + 1, b.data() + at, k);
        in_.push_back(std::move(r));
    }
}

void Adapter::empty_reports(int n) {
    for (int i = 0; i < n; ++i) in_.push_back(Bytes(8, '0'));
}

bool Adapter::next_report(Bytes& r) {
    if (in_.empty()) return false;
    r = std::move(in_.front());
    in_.pop_front();
    return true;
}

}  // namespace usbsim
