// The USB link through libusb against adapters emulated by the umockdev test bed (this
// process runs with umockdev's preload library, so libusb's sysfs reads and usbfs
// requests reach the bed): probe order, descriptor and configuration, the kernel driver
// given up while held and back after the close, reports on both paths, input reports,
// the read that waits on the interrupt IN endpoint, unplug and replug, and a reopen while
// the reader reads. The link's pauses are made instant.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb_bed/usb_bed.h"
#include "usb_com/usb_link.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

void no_pause(unsigned) {}

class UsbLibusb : public ::testing::Test {
protected:
    void SetUp() override { usb_set_pause(&no_pause); }
    void TearDown() override {
        USB_COM_Close();
        usb_set_pause(nullptr);
    }
    // The adapter's log from entry `from` on, "WHAT bytes" a line.
    std::vector<std::string> taken(int i, std::size_t from = 0) const {
        std::vector<std::string> v;
        const auto l = bed.log(i);
        for (std::size_t k = from; k < l.size(); ++k) v.push_back(l[k].what + " " + l[k].bytes);
        return v;
    }
    usbbed::Testbed bed;
};

TEST_F(UsbLibusb, BridgeIsProbedDescribedConfiguredAndItsDriverGivenBack) {
    int i = -1;
    ASSERT_EQ(bed.plug(2, usb_ups_vendor, {"0:quelm21"}, &i), "");
    EXPECT_EQ(bed.driver(i), "cypress_m8");
    ASSERT_EQ(USB_COM_Init(), 0);
    EXPECT_EQ(usb_type(), 2);
    EXPECT_EQ(USB_Opened(), 1);
    EXPECT_EQ(taken(i), (std::vector<std::string>{"SETUP 80 06 00 01 00 00 12 00",
                                                  "CONFIG 21 09 00 03 00 00 05 00 B0 04 00 00 03"}));
    EXPECT_EQ(bed.driver(i), "") << "detached while the link holds the interface";
    EXPECT_TRUE(bed.claimed(i));
    USB_COM_Close();
    EXPECT_FALSE(bed.claimed(i));
    EXPECT_EQ(bed.driver(i), "cypress_m8") << "given back at the close";
}

}  // namespace
