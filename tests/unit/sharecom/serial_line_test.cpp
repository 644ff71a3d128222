// The serial line layer on a pseudo-terminal: the settings it applies (read back with
// tcgetattr), byte transfer both ways, its open failures, the USB routing and
// the engine start handed in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "serial_pty.h"
#include "sharecom/serial_line.h"

using serial_test::Bytes;

namespace {

// Every test starts from the same state: one serial unit, a blocking line, 2400 baud on the slave.
// The unit count, the blocking mode and the two hooks are process-wide, so TearDown puts them
// back; otherwise one test's choice would carry over into the next.
class SerialLine : public ::testing::Test {
protected:
    serial_test::Pty pty;
    serial_test::PrivateBlock block;

    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs without a slave
        // path; TearDown still runs.
        ASSERT_TRUE(pty.ok());
        serial_dev = 1;
        serial_set_nonblocking(false);
        serial_test::configure_line(pty.slave, 2400);
    }
    void TearDown() override {
        // Closing comes before the hooks are cleared, because the USB test ends with its line
        // still open and fake_link has to be installed while that line closes.
        close_serial_port();
        serial_set_usb_link(nullptr);
        serial_set_engine_start(nullptr);
        serial_set_nonblocking(false);
        serial_dev = 0;
    }
};

}  // namespace

TEST_F(SerialLine, OpensRaw8N1AtEachAcceptedRate) {
    const struct {
        int rate;
        speed_t speed;
    } rates[] = {{300, B300},   {600, B600},   {1200, B1200},   {2400, B2400},
                 {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400}};
    for (const auto& r : rates) {
        SCOPED_TRACE(r.rate);
        serial_test::configure_line(pty.slave, static_cast<std::uint16_t>(r.rate));
        ASSERT_EQ(open_serial_port(), SERIAL_OPEN_OK);
        ASSERT_GT(port, 2);  // a real descriptor, never 0
        EXPECT_EQ(pport, port);
        EXPECT_EQ(std::string(use_port), pty.slave);

        termios t{};
        ASSERT_EQ(tcgetattr(port, &t), 0);
        // Compared whole, not masked: a stray ICRNL or IXON would alter or swallow bytes of a
        // binary frame.
        EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | HUPCL | CRTSCTS), 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        // VMIN 1 with VTIME 0 lets a blocking read return as soon as one byte is there, with no
        // timer involved.
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        EXPECT_EQ(cfgetospeed(&t), r.speed);
        EXPECT_EQ(cfgetispeed(&t), r.speed);

        // Close-on-exec keeps a program started by this process from inheriting the line.
        EXPECT_NE(fcntl(port, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(fcntl(port, F_GETFL) & O_NONBLOCK, 0);  // the threaded builds block in s_read
        close_serial_port();
        EXPECT_EQ(port, -1);
    }
}

TEST_F(SerialLine, PublishesThePollIntervalAndStartsEnabled) {
    const struct {
        std::uint8_t check_rate;
        // The published interval is ten times the check rate: 5 gives 50, and 255 gives 2550,
        // which no longer fits in 8 bits. On a tty 0 stays 0; the lower limit tested further down
        // is for USB.
        std::uint16_t interval;
    } cases[] = {{5, 50}, {0, 0}, {255, 2550}};
    for (const auto& c : cases) {
        // Cleared each round so that a 1 left by the round before cannot satisfy the check below.
        block.header.port_state.enabled = 0;
        serial_test::configure_line(pty.slave, 9600, c.check_rate);
        ASSERT_EQ(open_serial_port(), 0);
        EXPECT_EQ(block.header.port_state.poll_interval, c.interval);
        EXPECT_EQ(block.header.port_state.enabled, 1);
        close_serial_port();
    }
}

TEST_F(SerialLine, MovesBytesBothWaysUnchanged) {
    // The open must precede the writes: a terminal in its default line mode would hold input back
    // until a line end and take 0x03 as an interrupt.
    ASSERT_EQ(open_serial_port(), 0);
    // Every byte value, 0xFF included, comes back as 0..255 and never as -1.
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    pty.write_all(all);
    for (int i = 0; i < 256; ++i) {
        // The line is blocking here, so s_read would hang on a lost byte; waiting first turns that
        // into a failure after 2 s.
        ASSERT_TRUE(serial_test::readable(port, 2000));
        ASSERT_EQ(s_read(), i);
    }
    // Holds CR, LF, 0xFF and 0x00 on purpose. If LF were expanded to CR LF, everything after it
    // would shift by one and the comparison would fail.
    const std::uint8_t block_out[] = {0x02, 0x20, 0x21, 'G', 'I', 0x0D, 0x0A, 0xFF, 0x00, 0x03};
    EXPECT_EQ(s_write_block(block_out, sizeof block_out), 0);
    EXPECT_EQ(s_write(0xC3), 0);
    s_putch(0, 0x7E);
    Bytes want(block_out, block_out + sizeof block_out);
    want.push_back(0xC3);
    want.push_back(0x7E);
    EXPECT_EQ(pty.read_sent(want.size()), want);  // no output processing (no CR/LF mapping)

    // Discarding drops what arrived and was not read.
    pty.write_all({1, 2, 3});
    // Without this wait the discard could run before the bytes arrive, and the later read would
    // return 1 instead of 9.
    ASSERT_TRUE(serial_test::readable(port, 2000));
    EXPECT_EQ(s_flush(0), 0);
    pty.write_all({9});
    ASSERT_TRUE(serial_test::readable(port, 2000));
    EXPECT_EQ(s_read(), 9);

    set_RTS();  // a pty has no modem lines: must not disturb the line
    pty.write_all({0x55});
    ASSERT_TRUE(serial_test::readable(port, 2000));
    EXPECT_EQ(s_read(), 0x55);
}

TEST_F(SerialLine, NonBlockingReadReturnsAtOnceOnAnIdleLine) {
    serial_set_nonblocking(true);
    ASSERT_EQ(open_serial_port(), 0);
    EXPECT_NE(fcntl(port, F_GETFL) & O_NONBLOCK, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s_read(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    pty.write_all({0x42});
    ASSERT_TRUE(serial_test::readable(port, 2000));
    EXPECT_EQ(s_read(), 0x42);
    EXPECT_EQ(s_read(), -1);
}

TEST_F(SerialLine, CloseRestoresTheSettingsFoundAtOpen) {
    // Terminal settings belong to the device, not to a descriptor, so this second one can read
    // them before, during and after the open, even once port is closed. O_NOCTTY keeps the pty
    // from becoming the controlling terminal.
    const int other = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(other, &before), 0);
    ASSERT_EQ(open_serial_port(), 0);
    termios during{};
    ASSERT_EQ(tcgetattr(other, &during), 0);
    // Shows that the open really changed the settings; otherwise the comparisons after the close
    // would prove nothing.
    EXPECT_EQ(during.c_lflag, 0u);
    close_serial_port();
    termios after{};
    ASSERT_EQ(tcgetattr(other, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    ::close(other);
    // Closing twice, or with nothing open, is harmless.
    close_serial_port();
    // With nothing open a read gives -1 but a write still returns 0, so the result of s_write does
    // not tell a caller that the line is closed.
    EXPECT_EQ(s_read(), -1);
    EXPECT_EQ(s_write(1), 0);
}

TEST_F(SerialLine, OpenFailuresAreReportedAndLeakNothing) {
    // mkstemp fills in the X's in place, hence a writable array. The file stays on disk after the
    // close, as the regular file for the "not a terminal" case.
    char tmpl[] = "/tmp/serial_line_test_XXXXXX";
    const int f = mkstemp(tmpl);
    ASSERT_GE(f, 0);
    ::close(f);

    const struct {
        const char* what;
        int units;
        std::string device;
        std::uint16_t rate;
        int result;
    } cases[] = {
        {"no serial unit", 0, pty.slave, 2400, SERIAL_NO_UNIT},
        {"empty device", 1, "", 2400, SERIAL_OPEN_FAILED},
        {"missing node", 1, "/dev/no-such-serial-line", 2400, SERIAL_OPEN_FAILED},
        {"not a terminal", 1, tmpl, 2400, SERIAL_OPEN_FAILED},
        {"a directory", 1, "/tmp", 2400, SERIAL_OPEN_FAILED},
        {"rate not accepted", 1, pty.slave, 2401, SERIAL_OPEN_FAILED},
        {"USB without a USB link", 1, "USB", 2400, SERIAL_OPEN_FAILED},
    };
    // Baseline taken with the pty master already open. A case that opens its path and only then
    // fails must close it again to get back to this number.
    const int fds = serial_test::open_fds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serial_dev = c.units;
        block.header.port_state.enabled = 0;
        serial_test::configure_line(c.device, c.rate);
        EXPECT_EQ(open_serial_port(), c.result);
        EXPECT_EQ(port, -1);
        EXPECT_EQ(block.header.port_state.enabled, 0);
        EXPECT_EQ(s_read(), -1);
        EXPECT_EQ(serial_test::open_fds(), fds);
    }
    ::unlink(tmpl);
}

// The engine start handed in at set-up runs once per successful open and never for a
// failed one; with none handed in an open starts nothing.
int engine_starts = 0;
void count_engine_start() { ++engine_starts; }

TEST_F(SerialLine, AnOpenedLineRunsTheEngineStartHandedIn) {
    engine_starts = 0;
    ASSERT_EQ(open_serial_port(), SERIAL_OPEN_OK);
    EXPECT_EQ(engine_starts, 0);
    close_serial_port();

    serial_set_engine_start(&count_engine_start);
    ASSERT_EQ(open_serial_port(), SERIAL_OPEN_OK);
    EXPECT_EQ(engine_starts, 1);
    close_serial_port();
    serial_test::configure_line("/dev/no-such-serial-line", 2400);
    EXPECT_EQ(open_serial_port(), SERIAL_OPEN_FAILED);
    // Still 1 from the earlier success: the failed open did not call the hook.
    EXPECT_EQ(engine_starts, 1);

    serial_set_engine_start(nullptr);
    serial_test::configure_line(pty.slave, 2400);
    ASSERT_EQ(open_serial_port(), SERIAL_OPEN_OK);
    EXPECT_EQ(engine_starts, 1);
}

TEST_F(SerialLine, DdelayNeverPauses) {
    const auto t0 = std::chrono::steady_clock::now();
    ddelay(1000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

namespace {

// Global so that the lambdas in fake_link can reach it without a capture. `present` is set by the
// test to plug the adapter in, while `open` follows the init and close calls.
struct FakeUsb {
    int inits = 0, closes = 0, level = -1;
    bool present = false, open = false;
    Bytes sent;
} fake;

// Init succeeds (0) only while `present` is set. The send entry records bytes without looking at
// `open`, so an empty `sent` proves that the line layer itself held the write back.
const SerialUsbLink fake_link = {
    [] { ++fake.inits; fake.open = fake.present; return fake.open ? 0 : 1; },
    [] { ++fake.closes; fake.open = false; return 0; },
    [](const std::uint8_t* b, int n) { fake.sent.insert(fake.sent.end(), b, b + n); return 0; },
    [] { return fake.open ? 1 : 0; },
    [](int level) { fake.level = level; },
};

}  // namespace

TEST_F(SerialLine, UsbDeviceIsRoutedToTheUsbLink) {
    fake = FakeUsb{};
    serial_set_usb_link(&fake_link);
    // Check rate 1 would give 10, below the USB minimum, so 30 is expected; the 7 used at the end
    // gives 70 and passes unchanged.
    serial_test::configure_line("USB", 1200, 1);
    // No adapter yet: still opened, and the interval is at least 3 s.
    EXPECT_EQ(open_serial_port(), SERIAL_OPEN_OK);
    EXPECT_EQ(serial_on_usb(), 1);
    EXPECT_EQ(fake.inits, 1);
    EXPECT_EQ(block.header.port_state.poll_interval, 30);
    EXPECT_EQ(block.header.port_state.enabled, 1);

    const std::uint8_t poll[] = {0xC3};
    s_write_block(poll, 1);  // dropped, but the link is tried again
    EXPECT_EQ(fake.inits, 2);
    EXPECT_TRUE(fake.sent.empty());
    fake.present = true;
    // The same call reopens the link and then sends its byte, so only the 0xC3 from before the
    // adapter appeared is lost.
    s_write_block(poll, 1);
    EXPECT_EQ(fake.inits, 3);
    EXPECT_EQ(fake.sent, Bytes{0xC3});
    s_write(0x44);
    EXPECT_EQ(fake.inits, 3);  // open now: no reopen
    EXPECT_EQ(fake.sent, (Bytes{0xC3, 0x44}));
    EXPECT_EQ(s_read(), -1);  // USB input comes packet-wise through the reader
    EXPECT_EQ(s_flush(0), 0);
    set_RTS();

    close_serial_port();
    EXPECT_EQ(serial_on_usb(), 0);
    // Only a lower bound: how often the layer closes the link around its retries is left open.
    EXPECT_GE(fake.closes, 2);

    serial_test::configure_line("USB", 1200, 7);
    ASSERT_EQ(open_serial_port(), 0);
    EXPECT_EQ(block.header.port_state.poll_interval, 70);
}
