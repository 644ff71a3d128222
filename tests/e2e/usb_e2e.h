// The USB tests' set-up: trelvane under the umockdev test bed (its libusb sees the bed's
// emulated adapters; umockdev's preload library after the AddressSanitizer runtime in a
// sanitized build), with one simulated unit behind one adapter. Header only.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/wait.h"
#include "tests/usb_bed/usb_bed.h"

namespace e2e {

// The vendor number of the UPS's own adapters the daemon is built with.
inline constexpr unsigned kUsbVendor = 0xA5A5;

struct UsbCase {
    int type;            // adapter type (0, 1, 2)
    const char* unit;    // its upssim unit
    const char* model;   // [UPS_00] Type
};

// Plugs the adapter into `bed`, writes a configuration with one unit on "USB" and gives
// the daemon the bed's environment. The adapter's number, or -1.
inline int start_usb_bed(DaemonRun& d, usbbed::Testbed& bed, const UsbCase& c, std::string& why) {
    int i = -1;
    why = bed.plug(c.type, kUsbVendor, {c.unit}, &i);
    if (!why.empty()) return -1;
    const std::string extra = std::string("[Serial_00]\nCheckRate=1\n[UPS_00]\nName=usb-a\nType=") + c.model +
                              "\nConnection=0\nPort=USB\nAddress=0\n";
    d.dir().write_kovmar(basic_kovmar(d.port(), true, extra));
    d.dir().write_lang(make_lang(kDaemonTexts));
    d.set_env(bed.env(TRV_ASAN_RUNTIME));
    return i;
}

}  // namespace e2e
