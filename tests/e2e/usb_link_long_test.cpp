// Unplugging the USB adapter (the device leaves the umockdev test bed) takes the unit to
// lost after more time-outs than the USB error limit while the daemon runs on; plugging
// it back makes the next write probe again, and the unit returns. A minute and more: the
// error limit of 8 at the USB poll interval. Ports 32100..32199.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/usb_e2e.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 32100;
constexpr int kPorts = 100;

unsigned comm_status(const DaemonRun& d) {
    auto s = d.segment();
    return s ? s->u8(seg::record_offset(0) + seg::kDevCommStatus) : 0xFFFFu;
}
std::size_t probes(const usbbed::Testbed& bed, int a) {
    std::size_t n = 0;
    for (const usbbed::Logged& l : bed.log(a))
        if (l.bytes == "80 06 00 01 00 00 12 00") ++n;
    return n;
}

}  // namespace

TEST(UsbUnplug, UnitIsLostThenReturnsAfterTheReprobe) {
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    usbbed::Testbed bed;
    std::string why;
    const int a = start_usb_bed(d, bed, UsbCase{2, "0:quelm21", "QUELM-2-UPSSIM"}, why);
    ASSERT_GE(a, 0) << why;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 30s)) << d.output();
    ASSERT_EQ(probes(bed, a), 1u);

    bed.unplug(a);
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return comm_status(d) >= 253 && comm_status(d) != 0xFFFFu; }, 110s)) << d.output();
    // More than 8 time-outs of at least 3 + 4 s each.
    EXPECT_GT(std::chrono::steady_clock::now() - gone, 40s);
    EXPECT_TRUE(d.proc().running());
    EXPECT_TRUE(d.wait_main_loop(10s));

    bed.replug(a);
    ASSERT_TRUE(wait_until([&] { return comm_status(d) == 0; }, 30s)) << d.output();
    EXPECT_GE(probes(bed, a), 2u) << "the next write probed the adapter again";
    EXPECT_TRUE(d.proc().running());
}
