// The USB side of the three USB-to-serial adapters a UPS may hang on, as the simulators
// play it: the device and configuration descriptors, setup packets and output reports
// taken apart into the bytes the UPS receives, and the UPS's answers put into input
// reports. No I/O of its own: the node-tree simulator (usbsim) and the emulated-usbfs test
// bed both drive it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "tools/upssim/line.h"

namespace usbsim {

using upssim::Bytes;

// Vendor and product of an adapter type: 0 and 1 the UPS vendor's (products 5, 6), 2 the
// bridge 04B4:5500.
unsigned adapter_vendor(int type, unsigned ups_vendor);
unsigned adapter_product(int type);

class Adapter {
public:
    // "<what>" is SETUP, CONFIG or REPORT; the bytes as they arrived.
    using LogFn = std::function<void(const char* what, const std::uint8_t* b, std::size_t n)>;

    Adapter(int type, unsigned ups_vendor, upssim::Line& line);

    int type() const { return type_; }
    // The 18-byte device descriptor.
    Bytes device_descriptor() const;
    // Device descriptor and configuration (one HID interface 0: interrupt IN 0x81 and, on
    // the bridge, interrupt OUT 0x02), as a device's sysfs "descriptors" holds them.
    Bytes descriptors() const;

    // A control transfer: the 8-byte setup packet and, for a host-to-device request, its
    // data stage. Output reports (value 0x0201) go to the line; the bridge's line
    // configuration (0x0300) is logged. The data stage of a device-to-host request (the
    // device descriptor), at most its length.
    Bytes control(const std::uint8_t setup[8], const std::uint8_t* data, std::size_t n, std::uint64_t now_ms);
    // An 8-byte report on the bridge's interrupt OUT pipe: count character, data, padding.
    void out_report(const std::uint8_t* r, std::size_t n, std::uint64_t now_ms);

    // Answer bytes of the units as input reports: types 0 and 1 four bytes a report as
    // they are, the bridge a count byte and up to seven bytes padded with '0'.
    void answer(const Bytes& b);
    // n bridge reports that carry no data.
    void empty_reports(int n);
    // An input report as it is.
    void report(const Bytes& r) { in_.push_back(r); }
    // The next input report (false when none waits); a report of `type 0 or 1` is 4 bytes
    // or fewer (the end of an answer), of the bridge 8.
    bool next_report(Bytes& r);
    std::size_t reports_waiting() const { return in_.size(); }
    void clear() { in_.clear(); }

    LogFn log;

private:
    int type_;
    unsigned vendor_, product_;
    upssim::Line* line_;
    std::deque<Bytes> in_;
};

}  // namespace usbsim
