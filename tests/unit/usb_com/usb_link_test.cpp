// The USB link against a node tree the test plays the device in (status files, a pseudo-
// terminal as the control pipe, FIFOs as the interrupt pipes): probe order and setup
// packets, report chunking and padding on both paths, input reports with their count
// byte, bounded re-reads of empty reports, results without a device, and a device that
// goes and comes back. The link's pauses are made instant.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "usb_com/usb_link.h"
#include "usb_com/usb_nodes.h"

// The tests' node tree, relative to the temporary directory each test works in.
extern const char* const usb_node_root = "usb-unit";

namespace {

using Bytes = std::vector<std::uint8_t>;

void no_pause(unsigned) {}

void put_status(const std::string& path, std::int32_t v) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(&v, sizeof v, 1, f);
    std::fclose(f);
}

// One simulated adapter: the test's ends of its pipes.
struct Device {
    std::string dir;
    int master = -1, slave = -1, in = -1, out = -1;

    void plug(const std::string& d, int type) {
        dir = d;
        std::filesystem::create_directories(dir);
        for (const char* n : {"cntrl0", "if0in1", "if0out2"}) ::unlink((dir + "/" + n).c_str());
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        char name[128];
        ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
        slave = ::open(name, O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        ASSERT_EQ(::symlink(name, (dir + "/cntrl0").c_str()), 0);
        ASSERT_EQ(::mkfifo((dir + "/if0in1").c_str(), 0600), 0);
        in = ::open((dir + "/if0in1").c_str(), O_RDWR | O_NONBLOCK);
        if (type == 2) {
            ASSERT_EQ(::mkfifo((dir + "/if0out2").c_str(), 0600), 0);
            out = ::open((dir + "/if0out2").c_str(), O_RDWR | O_NONBLOCK);
            put_status(dir + "/if0out2stat", 0);
        }
        put_status(dir + "/devstat", 1);
        put_status(dir + "/cntrl0stat", 0);
        put_status(dir + "/if0in1stat", 0);
        // The descriptor answers the GET_DESCRIPTOR the probe will send.
        const unsigned vid = type == 2 ? 0x04B4 : usb_ups_vendor, pid = type == 2 ? 0x5500 : 5 + type;
        const std::uint8_t desc[18] = {18, 1, 0x10, 1, 0, 0, 0, 8, std::uint8_t(vid), std::uint8_t(vid >> 8),
                                       std::uint8_t(pid), std::uint8_t(pid >> 8), 0, 1, 1, 2, 0, 1};
        ASSERT_EQ(::write(master, desc, sizeof desc), 18);
    }
    void unplug() {
        put_status(dir + "/devstat", 2);
        for (int* fd : {&master, &slave, &in, &out})
            if (*fd >= 0) ::close(*fd), *fd = -1;
    }
    ~Device() { unplug(); }

    // Everything the link wrote on a pipe so far.
    static Bytes drain(int fd) {
        Bytes b;
        std::uint8_t buf[512];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            b.insert(b.end(), buf, buf + n);
        }
        return b;
    }
    void report(const Bytes& r) const { ASSERT_EQ(::write(in, r.data(), r.size()), static_cast<ssize_t>(r.size())); }
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

class UsbLink : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        work_ = std::filesystem::temp_directory_path() / ("usb_link_" + std::to_string(::getpid()));
        std::filesystem::create_directories(work_);
        std::filesystem::current_path(work_);
        usb_set_pause(&no_pause);
    }
    void TearDown() override {
        USB_COM_Close();
        usb_set_pause(nullptr);
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(work_);
    }
    static std::string dir_of(int type) { return std::string(usb_node_root) + "/" + usb_probe_dir(type); }

    std::filesystem::path old_, work_;
};

TEST_F(UsbLink, BridgeIsProbedDescribedAndConfigured) {
    Device dev;
    dev.plug(dir_of(2), 2);
    ASSERT_EQ(USB_COM_Init(), 0);
    EXPECT_EQ(usb_type(), 2);
    EXPECT_EQ(USB_Opened(), 1);
    EXPECT_EQ(Device::drain(dev.master), cat({{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00},
                                              {0x21, 0x09, 0x00, 0x03, 0x00, 0x00, 0x05, 0x00},
                                              {0xB0, 0x04, 0x00, 0x00, 0x03}}));
}

TEST_F(UsbLink, ReportsAreChunkedAndPaddedOnBothPaths) {
    {
        Device dev;
        dev.plug(dir_of(0), 0);
        ASSERT_EQ(USB_COM_Init(), 0);
        EXPECT_EQ(usb_type(), 0);
        Device::drain(dev.master);  // the descriptor request
        EXPECT_EQ(Send_USB_Packet(text("ABCDE").data(), 5), 0);
        const Bytes setup = {0x21, 0x09, 0x01, 0x02, 0x00, 0x00, 0x04, 0x00};
        EXPECT_EQ(Device::drain(dev.master), cat({setup, text("ABCD"), setup, text("E000")}));
        USB_COM_Close();
    }
    Device dev;
    dev.plug(dir_of(2), 2);
    ASSERT_EQ(USB_COM_Init(), 0);
    const Bytes frame = text("0123456789AB");
    EXPECT_EQ(Send_USB_Packet(frame.data(), 12), 0);
    EXPECT_EQ(Device::drain(dev.out), cat({text("70123456"), text("5789AB00")}));
    EXPECT_EQ(Send_USB_Packet(text("xyzuvwq").data(), 7), 0);
    EXPECT_EQ(Device::drain(dev.out), text("7xyzuvwq"));
}

TEST_F(UsbLink, InputReportsDeliverTheirCountedBytes) {
    Device dev;
    dev.plug(dir_of(2), 2);
    ASSERT_EQ(USB_COM_Init(), 0);
    std::uint8_t got[16];
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 0) << "nothing waiting";
    dev.report(text("3abcdefg"));
    ASSERT_EQ(Get_USB_Packet(got, sizeof got), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "abc");
    dev.report({0x0F, 'a', 'b', 'c', 'd', 'e', 'f', 'g'});  // count bits 0..2 only: 7
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 7);

    // A device that sends only empty reports: each call gives up after a bounded number
    // of re-reads, and data behind them still arrive.
    for (int i = 0; i < 20; ++i) dev.report(text("00000000"));
    dev.report(text("2hi00000"));
    int calls = 0, n = 0;
    while (n == 0 && calls < 10) {
        n = Get_USB_Packet(got, sizeof got);
        ++calls;
    }
    EXPECT_EQ(n, 2);
    EXPECT_EQ(calls, 3) << "20 empty reports take two calls of " << USB_ZERO_REPORT_READS + 1 << " reads";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 2), "hi");
}

TEST_F(UsbLink, ResultsWithoutADevice) {
    EXPECT_EQ(USB_COM_Init(), 1);
    EXPECT_EQ(usb_type(), -1);
    EXPECT_EQ(USB_Opened(), 0);
    std::uint8_t got[16];
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 0);
    EXPECT_EQ(Send_USB_Packet(text("x").data(), 0), 1);
    EXPECT_EQ(Send_USB_Packet(text("x").data(), 1), 3);
    // A directory whose device says it is not available does not qualify either.
    Device dev;
    dev.plug(dir_of(2), 2);
    put_status(dev.dir + "/devstat", 5);
    EXPECT_EQ(USB_COM_Init(), 1);
    put_status(dev.dir + "/devstat", 1);
    EXPECT_EQ(Send_USB_Packet(text("x").data(), 1), 0) << "the write probes again and finds it";
    EXPECT_EQ(USB_Opened(), 1);
}

TEST_F(UsbLink, UnplugIsSeenAndTheNextWriteProbesAgain) {
    Device dev;
    dev.plug(dir_of(2), 2);
    ASSERT_EQ(USB_COM_Init(), 0);
    dev.unplug();
    std::uint8_t got[16];
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 0);
    EXPECT_EQ(USB_Opened(), 0) << "the closed pipe means the device is gone";
    EXPECT_EQ(Send_USB_Packet(text("x").data(), 1), 3) << "not there: the probe fails";

    Device back;
    back.plug(dir_of(2), 2);
    EXPECT_EQ(Send_USB_Packet(text("abc").data(), 3), 0);
    EXPECT_EQ(USB_Opened(), 1);
    EXPECT_EQ(Device::drain(back.out), text("3abc0000"));
    back.report(text("1z000000"));
    EXPECT_EQ(Get_USB_Packet(got, sizeof got), 1);

    // A write into a pipe whose reader has gone ends the send (and raises no SIGPIPE).
    ::close(back.out);
    back.out = -1;
    EXPECT_EQ(Send_USB_Packet(text("abc").data(), 3), 2);
    EXPECT_EQ(USB_Opened(), 0);
}

TEST(UsbNodes, NotOpenIsMinusOneAndStatusIsReadFromTheStart) {
    int fd = -1;
    usb_node_close(fd);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(usb_node_write(-1, "x", 1), -1);
    char path[16];
    EXPECT_FALSE(usb_node_path(std::string(300, 'd').c_str(), "devstat", path, sizeof path));
}

}  // namespace
