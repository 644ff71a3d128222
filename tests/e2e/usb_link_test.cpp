// The USB link end to end: the test build of trelvane finds the simulated adapter in its
// node tree, the setup packets arrive in order, a QUELM unit on the bridge (type 2) and a
// TORVA unit on the vendor's adapter (type 0) are polled and show OK with the simulator's
// values, and the USB poll interval (at least 3 s) and error limit (8) hold. trelnousb
// and trelone refuse a unit on "USB" and run on. Ports 32000..32099.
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
    DaemonRun d("trelvane_usbtest", kFirstPort, kPorts);
    ASSERT_TRUE(d.ok());
    Upssim sim;
    ASSERT_TRUE(start_usb_sim(d, sim, c)) << sim.errors();
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(wait_unit_answers(d, 30s)) << d.output() << sim.errors();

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
    ASSERT_TRUE(wait_until([&] { return usb_log_lines(d).size() >= 8; }, 30s));
    const auto lines = usb_log_lines(d);
    EXPECT_EQ(lines[0].what, "SETUP");
    EXPECT_EQ(lines[0].bytes, "80 06 00 01 00 00 12 00");
    std::size_t first_report = 1;
    if (c.type == 2) {
        EXPECT_EQ(lines[1].what, "CONFIG");
        EXPECT_EQ(lines[1].bytes, "21 09 00 03 00 00 05 00 B0 04 00 00 03");
        first_report = 2;
    }
    // Frame starts: a bridge report whose first data byte opens a QUELM frame (STX), or
    // an output report of a TORVA poll; 3 s apart on the engine's clock of whole seconds,
    // so more than 2 s (a terminal line at CheckRate 1 polls every second).
    std::vector<long long> starts;
    for (std::size_t i = first_report; i < lines.size(); ++i) {
        const UsbLogLine& l = lines[i];
        if (c.type == 2) {
            EXPECT_EQ(l.what, "REPORT");
            EXPECT_EQ(l.bytes.size(), 8u * 3 - 1) << l.bytes;
            if (l.bytes.rfind("37 02", 0) == 0) starts.push_back(l.ms);
        } else {
            EXPECT_EQ(l.what, "SETUP");
            EXPECT_EQ(l.bytes.rfind("21 09 01 02 00 00 04 00", 0), 0u) << l.bytes;
            EXPECT_EQ(l.bytes.size(), 12u * 3 - 1) << l.bytes;
            if (l.bytes.find("00 C0") != std::string::npos) starts.push_back(l.ms);
        }
    }
    ASSERT_GE(starts.size(), 2u);
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 2000) << i;
    EXPECT_TRUE(d.proc().running());
}

INSTANTIATE_TEST_SUITE_P(Usb, Adapter,
                         ::testing::Values(UsbCase{2, "0:quelm21", "QUELM-2-UPSSIM"},
                                           UsbCase{0, "0:torva", "TORVA-2-UPSSIM"}),
                         [](const auto& i) { return i.param.type == 2 ? std::string("bridge") : std::string("vendor"); });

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
