// The USB link through libusb against adapters emulated by the umockdev test bed (this
// process runs with umockdev's preload library, so libusb's sysfs reads and usbfs
// requests reach the bed): probe order, descriptor and configuration, the kernel driver
// given up while held and back after the close, reports on both paths, input reports,
// the read that waits on the interrupt IN endpoint, unplug and replug, and a reopen while
// the reader reads. The link's pauses are made instant.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

#include "tests/usb_bed/usb_bed.h"
#include "usb_com/usb_link.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

void no_pause(unsigned) {}

// A bed must outlive the link's hold on its adapters: a test with a bed of its own closes
// the link before that bed goes.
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


TEST_F(UsbLibusb, AdaptersAreProbedInTheirOrder) {
    // Plugged adapters (by type) and the one the probe takes.
    struct Case {
        std::vector<int> plugged;
        int found;
    };
    for (const Case& c : {Case{{2, 0}, 0}, Case{{2, 1}, 1}, Case{{1, 0}, 0}, Case{{2}, 2}}) {
        usbbed::Testbed b;
        std::vector<int> idx;
        for (int t : c.plugged) {
            int i = -1;
            ASSERT_EQ(b.plug(t, usb_ups_vendor, {"0:torva"}, &i), "");
            idx.push_back(i);
        }
        ASSERT_EQ(USB_COM_Init(), 0);
        EXPECT_EQ(usb_type(), c.found);
        for (std::size_t k = 0; k < idx.size(); ++k) {
            const bool taken = c.plugged[k] == c.found;
            EXPECT_EQ(b.claimed(idx[k]), taken) << "type " << c.plugged[k];
            EXPECT_EQ(b.driver(idx[k]), taken ? "" : (c.plugged[k] == 2 ? "cypress_m8" : "usbhid"));
        }
        USB_COM_Close();
        EXPECT_EQ(b.driver(idx[0]), c.plugged[0] == 2 ? "cypress_m8" : "usbhid");
    }
}

TEST_F(UsbLibusb, FramesGoOutAsTheAdaptersReports) {
    {
        int i = -1;
        ASSERT_EQ(bed.plug(0, usb_ups_vendor, {"0:torva"}, &i), "");
        ASSERT_EQ(USB_COM_Init(), 0);
        const std::size_t from = bed.log(i).size();
        EXPECT_EQ(Send_USB_Packet(reinterpret_cast<const std::uint8_t*>("ABCDE"), 5), 0);
        EXPECT_EQ(taken(i, from), (std::vector<std::string>{"SETUP 21 09 01 02 00 00 04 00 41 42 43 44",
                                                           "SETUP 21 09 01 02 00 00 04 00 45 30 30 30"}));
        USB_COM_Close();
    }
    usbbed::Testbed b;
    int i = -1;
    ASSERT_EQ(b.plug(2, usb_ups_vendor, {"0:quelm21"}, &i), "");
    ASSERT_EQ(USB_COM_Init(), 0);
    const std::size_t from = b.log(i).size();
    EXPECT_EQ(Send_USB_Packet(reinterpret_cast<const std::uint8_t*>("0123456789AB"), 12), 0);
    EXPECT_EQ(Send_USB_Packet(reinterpret_cast<const std::uint8_t*>("xyzuvwq"), 7), 0);
    std::vector<std::string> got;
    for (const auto& l : b.log(i)) got.push_back(l.what + " " + l.bytes);
    got.erase(got.begin(), got.begin() + static_cast<long>(from));
    EXPECT_EQ(got, (std::vector<std::string>{"REPORT 37 30 31 32 33 34 35 36", "REPORT 35 37 38 39 41 42 30 30",
                                             "REPORT 37 78 79 7A 75 76 77 71"}));
    USB_COM_Close();  // before its bed goes
}

TEST_F(UsbLibusb, InputReportsDeliverTheirData) {
    int i = -1;
    ASSERT_EQ(bed.plug(2, usb_ups_vendor, {"0:quelm21"}, &i), "");
    ASSERT_EQ(USB_COM_Init(), 0);
    usb_set_read_wait(50);
    std::uint8_t got[16];
    bed.raw_report(i, {'3', 'a', 'b', 'c', 'd', 'e', 'f', 'g'});
    ASSERT_EQ(Get_USB_Packet(got, sizeof got), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "abc");
    bed.raw_report(i, {0x0F, 'a', 'b', 'c', 'd', 'e', 'f', 'g'});  // count bits 0..2 only: 7
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 7);

    // Only empty reports: each call gives up after a bounded number of re-reads, and the
    // data behind them still arrive.
    bed.empty_reports(i, 20);
    bed.raw_report(i, {'2', 'h', 'i', '0', '0', '0', '0', '0'});
    int calls = 0, n = 0;
    while (n == 0 && calls < 10) {
        n = Get_USB_Packet(got, sizeof got);
        ++calls;
    }
    EXPECT_EQ(n, 2);
    EXPECT_EQ(calls, 3) << "20 empty reports take two calls of " << USB_ZERO_REPORT_READS + 1 << " reads";
    USB_COM_Close();

    // The vendor's adapters: the report is all data.
    usbbed::Testbed b;
    ASSERT_EQ(b.plug(1, usb_ups_vendor, {"0:torva"}, &i), "");
    ASSERT_EQ(USB_COM_Init(), 0);
    b.raw_report(i, {0xC0, 0x01, 0x02, 0xFF});
    ASSERT_EQ(Get_USB_Packet(got, sizeof got), 4);
    EXPECT_EQ(Bytes(got, got + 4), (Bytes{0xC0, 0x01, 0x02, 0xFF}));
    USB_COM_Close();
    usb_set_read_wait(-1);
}

TEST_F(UsbLibusb, ReadWaitsOnTheInterruptEndpoint) {
    int i = -1;
    ASSERT_EQ(bed.plug(0, usb_ups_vendor, {"0:torva"}, &i), "");
    ASSERT_EQ(USB_COM_Init(), 0);
    usb_set_read_wait(300);
    std::uint8_t got[16];
    // Nothing comes: one call is one wait, given up through the endpoint's time-out.
    auto t0 = Clock::now();
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(280));
    EXPECT_GE(bed.requests(i, "DISCARDURB"), 1u) << "the waiting transfer is cancelled at its time-out";
    EXPECT_EQ(USB_Opened(), 1) << "no data is not a lost device";

    // A report that comes during the wait ends it.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        bed.raw_report(i, {'o', 'k'});
    });
    t0 = Clock::now();
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 2);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(280));
    late.join();

    // A closed link: the call waits too (a reader loop does not spin), and an open ends it.
    USB_COM_Close();
    t0 = Clock::now();
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(280));
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        USB_COM_Init();
    });
    t0 = Clock::now();
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(280));
    opener.join();
    usb_set_read_wait(-1);
}

TEST_F(UsbLibusb, UnplugIsALostDeviceAndTheNextWriteFindsItAgain) {
    int i = -1;
    ASSERT_EQ(bed.plug(2, usb_ups_vendor, {"0:quelm21"}, &i), "");
    ASSERT_EQ(USB_COM_Init(), 0);
    usb_set_read_wait(50);
    std::uint8_t got[16];
    bed.unplug(i);
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 0);
    EXPECT_EQ(USB_Opened(), 0) << "no device: lost";
    EXPECT_EQ(Send_USB_Packet(reinterpret_cast<const std::uint8_t*>("x"), 1), 3) << "not there: the probe fails";

    bed.replug(i);
    EXPECT_EQ(Send_USB_Packet(reinterpret_cast<const std::uint8_t*>("abc"), 3), 0);
    EXPECT_EQ(USB_Opened(), 1);
    const auto l = bed.log(i);
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[l.size() - 3].bytes, "80 06 00 01 00 00 12 00") << "probed again";
    EXPECT_EQ(l.back().bytes, "33 61 62 63 30 30 30 30");
    bed.raw_report(i, {'1', 'z', '0', '0', '0', '0', '0', '0'});
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 1);

    // Gone while sending: the send fails and the link is lost.
    bed.unplug(i);
    EXPECT_EQ(Send_USB_Packet(reinterpret_cast<const std::uint8_t*>("abc"), 3), 2);
    EXPECT_EQ(USB_Opened(), 0);
    usb_set_read_wait(-1);
}

TEST_F(UsbLibusb, NoAdapter) {
    usb_set_read_wait(50);
    EXPECT_EQ(USB_COM_Init(), 1);
    EXPECT_EQ(usb_type(), -1);
    EXPECT_EQ(USB_Opened(), 0);
    std::uint8_t got[16];
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 0);
    EXPECT_EQ(Send_USB_Packet(reinterpret_cast<const std::uint8_t*>("x"), 0), 1);
    EXPECT_EQ(Send_USB_Packet(reinterpret_cast<const std::uint8_t*>("x"), 1), 3);
    // Another vendor's device of the bridge's product is no adapter either.
    int i = -1;
    ASSERT_EQ(bed.plug(0, 0x1234, {"0:torva"}, &i), "");
    EXPECT_EQ(USB_COM_Init(), 1);
    EXPECT_FALSE(bed.claimed(i));
    usb_set_read_wait(-1);
}

TEST_F(UsbLibusb, ReopenWhileTheReaderReads) {
    int i = -1;
    ASSERT_EQ(bed.plug(2, usb_ups_vendor, {"0:quelm21"}, &i), "");
    ASSERT_EQ(USB_COM_Init(), 0);
    usb_set_read_wait(20);
    std::atomic<bool> stop{false};
    std::atomic<int> bytes{0};
    std::thread reader([&] {
        std::uint8_t got[16];
        while (!stop.load()) bytes += Get_USB_Packet(got, sizeof got);
    });
    for (int round = 0; round < 5; ++round) {
        bed.unplug(i);
        while (USB_Opened() == 1 && Send_USB_Packet(reinterpret_cast<const std::uint8_t*>("a"), 1) == 0) {
        }
        bed.replug(i);
        EXPECT_EQ(Send_USB_Packet(reinterpret_cast<const std::uint8_t*>("b"), 1), 0) << round;
        bed.raw_report(i, {'1', 'r', '0', '0', '0', '0', '0', '0'});
        const auto t0 = Clock::now();
        while (bytes.load() <= round && Clock::now() - t0 < std::chrono::seconds(2)) std::this_thread::yield();
        EXPECT_EQ(bytes.load(), round + 1) << "the reader reads the reopened link";
    }
    stop = true;
    reader.join();
    usb_set_read_wait(-1);
}


TEST_F(UsbLibusb, AfterDetachingTheDaemonClosesAndReopensTheLink) {
    // The daemon opens the link at set-up and then forks to detach: the child closes and
    // probes again with what it inherited.
    int i = -1;
    ASSERT_EQ(bed.plug(2, usb_ups_vendor, {"0:quelm21"}, &i), "");
    ASSERT_EQ(USB_COM_Init(), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        USB_COM_Close();
        const int opened = USB_COM_Init();
        const int sent = Send_USB_Packet(reinterpret_cast<const std::uint8_t*>("abc"), 3);
        USB_COM_Close();
        ::_exit(opened == 0 && sent == 0 ? 0 : 1);
    }
    int status = -1;
    const auto t0 = Clock::now();
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() - t0 > std::chrono::seconds(10)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the child hung closing the link";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(bed.log(i).back().bytes, "33 61 62 63 30 30 30 30");
    EXPECT_EQ(bed.driver(i), "cypress_m8") << "given back by the child's close";
}


TEST_F(UsbLibusb, AnAdapterHeldByAnotherProgramIsNotTaken) {
    int i = -1;
    ASSERT_EQ(bed.plug(2, usb_ups_vendor, {"0:quelm21"}, &i), "");
    // Another holder of interface 0 (as a second daemon would be).
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x04B4, 0x5500);
    ASSERT_NE(h, nullptr);
    libusb_set_auto_detach_kernel_driver(h, 1);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(USB_COM_Init(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("USB: Error opening usb/4b4.5500/0/devstat: Device or resource busy"), std::string::npos) << err;
    EXPECT_NE(err.find("USB: Error opening usb/a5a5.5/0/devstat: No such device"), std::string::npos) << err;

    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    EXPECT_EQ(USB_COM_Init(), 0) << "free again";
    EXPECT_EQ(usb_type(), 2);
}

}  // namespace
