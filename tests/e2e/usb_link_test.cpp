// The USB link end to end: trelvane, under the umockdev test bed, finds the emulated
// adapter through libusb, takes its interface from the kernel driver, sends the setup
// packets in order, and a QUELM unit on the bridge (type 2) and a TORVA unit on the bridge
// and on the vendor's adapter (type 0) are polled and show OK with the simulator's values;
// the USB poll interval (at least 3 s) and error limit (8) hold; a 12-byte request goes
// out as two bridge reports. Unplugged, the link sees the device gone; plugged back, the
// next write finds it and the unit answers again. trelnousb and trelone refuse a unit on
// "USB" and run on. Ports 32000..32099.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/usb_e2e.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 32000;
constexpr int kPorts = 100;

class Adapter : public ::testing::TestWithParam<UsbCase> {};

unsigned rec_u16(const Segment& s, std::size_t off) { return s.u16(seg::record_offset(0) + off); }

}  // namespace

TEST_P(Adapter, UnitIsPolledThroughTheAdapterWithTheUsbPace) {
    const UsbCase c = GetParam();
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    usbbed::Testbed bed;
    std::string why;
    const int a = start_usb_bed(d, bed, c, why);
    ASSERT_GE(a, 0) << why;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 30s)) << d.output();
    EXPECT_EQ(bed.driver(a), "") << "the kernel driver is detached while the daemon holds the adapter";
    EXPECT_TRUE(bed.claimed(a));

    // The simulator's runtime and capacity (a QUELM unit reports them later in its cycle).
    EXPECT_TRUE(wait_until(
        [&] {
            auto s = d.segment();
            return s && rec_u16(*s, 1052) == 30u && rec_u16(*s, 1054) == 100u;
        },
        30s));
    auto s = d.segment();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->u8(seg::record_offset(0) + 753), 8) << "error limit on the USB link";
    EXPECT_EQ(s->u16(seg::kSerialPort + 85), 30u) << "poll interval raised to 3 s";

    // Probe and set-up first, then the reports: the bridge's configuration before any.
    ASSERT_TRUE(wait_until([&] { return bed.log(a).size() >= 8; }, 30s));
    const auto lines = bed.log(a);
    EXPECT_EQ(lines[0].what, "SETUP");
    EXPECT_EQ(lines[0].bytes, "80 06 00 01 00 00 12 00");
    std::size_t first_report = 1;
    if (c.type == 2) {
        EXPECT_EQ(lines[1].what, "CONFIG");
        EXPECT_EQ(lines[1].bytes, "21 09 00 03 00 00 05 00 B0 04 00 00 03");
        first_report = 2;
    }
    // Frame starts: a bridge report whose first data byte opens a QUELM frame (STX) or is
    // a TORVA status poll, or an output report of a TORVA poll; 3 s apart on the engine's
    // clock of whole seconds, so more than 2 s (a terminal line at CheckRate 1 polls every
    // second).
    const bool quelm = std::string(c.unit).find("quelm") != std::string::npos;
    std::vector<long long> starts;
    int twelve = 0;
    for (std::size_t i = first_report; i < lines.size(); ++i) {
        const usbbed::Logged& l = lines[i];
        if (c.type == 2) {
            EXPECT_EQ(l.what, "REPORT");
            EXPECT_EQ(l.bytes.size(), 8u * 3 - 1) << l.bytes;
            if (l.bytes.rfind(quelm ? "37 02" : "31 C0", 0) == 0) starts.push_back(l.ms);
            // A 12-byte QUELM request: '7' and seven bytes, then '5', five bytes, "00".
            if (quelm && l.bytes.rfind("37 02", 0) == 0 && i + 1 < lines.size() &&
                lines[i + 1].bytes.rfind("35 ", 0) == 0 && lines[i + 1].bytes.substr(18) == "30 30")
                ++twelve;
        } else {
            EXPECT_EQ(l.what, "SETUP");
            EXPECT_EQ(l.bytes.rfind("21 09 01 02 00 00 04 00", 0), 0u) << l.bytes;
            EXPECT_EQ(l.bytes.size(), 12u * 3 - 1) << l.bytes;
            if (l.bytes.find("00 C0") != std::string::npos) starts.push_back(l.ms);
        }
    }
    if (quelm) {
        std::string all;
        for (const auto& l : lines) all += l.bytes + "\n";
        EXPECT_GE(twelve, 1) << "no 12-byte request went out as two reports:\n" << all;
    }
    ASSERT_GE(starts.size(), 2u);
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 2000) << i;
    EXPECT_TRUE(d.proc().running());

    // The orderly stop closes the link: the interface goes back to its kernel driver.
    EXPECT_TRUE(d.proc().stop(10s));
    EXPECT_FALSE(bed.claimed(a));
    EXPECT_EQ(bed.driver(a), c.type == 2 ? "cypress_m8" : "usbhid");
}

INSTANTIATE_TEST_SUITE_P(Usb, Adapter,
                         ::testing::Values(UsbCase{2, "0:quelm21", "QUELM-2-UPSSIM"},
                                           UsbCase{2, "0:torva", "TORVA-2-UPSSIM"},
                                           UsbCase{0, "0:torva", "TORVA-2-UPSSIM"}),
                         [](const auto& i) {
                             return std::string(i.param.type == 2 ? "bridge_" : "vendor_") +
                                    (i.param.unit[2] == 'q' ? "quelm" : "torva");
                         });

TEST(UsbUnplug, GoneIsSeenAndTheNextWriteFindsTheAdapterAgain) {
    DaemonRun d("trelvane", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    usbbed::Testbed bed;
    std::string why;
    const int a = start_usb_bed(d, bed, UsbCase{2, "0:torva", "TORVA-2-UPSSIM"}, why);
    ASSERT_GE(a, 0) << why;
    ASSERT_TRUE(d.start({"-debug"}));
    ASSERT_TRUE(wait_unit_answers(d, 30s)) << d.output();

    bed.unplug(a);
    ASSERT_TRUE(wait_for_text(d.dir().file("stdout.txt"), "USB device disconnected", 15s)) << d.output();
    bed.replug(a);
    // Found at a later write's probe: the descriptor asked again, and the unit answers.
    ASSERT_TRUE(wait_until(
        [&] {
            std::size_t probes = 0;
            for (const auto& l : bed.log(a))
                if (l.bytes == "80 06 00 01 00 00 12 00") ++probes;
            return probes >= 2;
        },
        15s))
        << d.output();
    const std::size_t before = bed.log(a).size();
    ASSERT_TRUE(wait_until([&] { return bed.log(a).size() > before + 2; }, 15s));
    ASSERT_TRUE(wait_unit_answers(d, 15s));
    EXPECT_EQ(bed.driver(a), "");
    EXPECT_TRUE(d.proc().running());
}

class NoUsb : public ::testing::TestWithParam<const char*> {};

TEST_P(NoUsb, RefusesAUsbUnitAndRunsOn) {
    DaemonRun d(GetParam(), kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    d.write_config(true, "[UPS_00]\nName=usb-a\nType=QUELM-2-UPSSIM\nConnection=0\nPort=USB\nAddress=0\n");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_for_text(d.event_log(), "USB support not included in this version of Trelvane", 15s)) << d.output();
    EXPECT_TRUE(d.wait_main_loop());
    EXPECT_TRUE(d.proc().running());
}

INSTANTIATE_TEST_SUITE_P(Usb, NoUsb, ::testing::Values("trelnousb", "trelone"));
