// The tests' USB test bed: the UPS's USB-to-serial adapters as emulated devices under
// umockdev, reached through the real libusb of the program under test. Each adapter has
// its sysfs device with its descriptors and a usbfs device node whose requests (URBs,
// interface claims, the kernel driver's detach and attach) this bed answers in a thread
// of its own; setup packets and output reports go to simulated UPS units (upssim's line),
// their answers come back as input reports. A program sees the bed when it runs with
// env() (the test bed's directory and umockdev's preload library); the test process
// itself when it was started with that preload (the backend's unit test is).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace usbbed {

// One setup packet, control data stage or interrupt OUT report as the adapter took it.
struct Logged {
    std::int64_t ms;    // monotonic milliseconds
    std::string what;   // SETUP, CONFIG, REPORT
    std::string bytes;  // "80 06 00 01 00 00 12 00"
};

class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // The environment a program under test needs ("NAME=value"): the bed's directory and
    // the preload library, after the AddressSanitizer runtime `asan_runtime` when given.
    std::vector<std::string> env(const std::string& asan_runtime = "") const;
    std::string root() const;

    // Plugs in an adapter of `type` (0, 1 with `ups_vendor`; 2 the bridge) with the upssim
    // units described (as upssim's --unit); "" or the reason it was refused. Its interface
    // 0 is held by the kernel driver the host would bind (usbhid, or cypress_m8 for the
    // bridge). Returns the adapter's number through `index`.
    std::string plug(int type, unsigned ups_vendor, const std::vector<std::string>& units, int* index = nullptr);
    // The adapter goes: its transfers end with "no device", it leaves sysfs and /dev.
    void unplug(int index);
    // The same adapter back under a new device address, its units as they were.
    void replug(int index);

    // What the adapter took so far, in order.
    std::vector<Logged> log(int index) const;
    // The kernel driver bound to interface 0 now ("" while detached), and whether a
    // program holds the interface.
    std::string driver(int index) const;
    bool claimed(int index) const;
    // Bridge input reports that carry no data, queued before any answer.
    void empty_reports(int index, int n);
    // An input report as it is (test of odd reports).
    void raw_report(int index, const std::vector<std::uint8_t>& report);
    // The usbfs requests seen, by name ("SUBMITURB", "DISCARDURB", ...), counted.
    unsigned requests(int index, const std::string& name) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace usbbed
