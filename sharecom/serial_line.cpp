// The serial line layer: one terminal line opened raw 8N1 (or, in the full build, the
// USB link when Device is "USB"). Descriptors are close-on-exec and never the
// controlling terminal; a failed open is reported as a failure, never as descriptor 0.
#include "sharecom/serial_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"

char use_port[100];
int port = -1;
termios oldtio;
termios newtio;
int pport = -1;
int serial_dev = 0;
int serial_error = 0;

namespace {

std::atomic<const SerialUsbLink*> usb_link{nullptr};
std::atomic<bool> g_broken{false};  // the line reported an error or its end
std::atomic<int> g_rate{0};         // bit/s of the open line
std::atomic<void (*)()> engine_start{nullptr};
std::atomic<bool> nonblocking{false};
std::atomic<bool> on_usb{false};

const SerialUsbLink* usb() { return on_usb.load() ? usb_link.load() : nullptr; }

char open_failure[160] = "";
void set_open_failure(const char* why) { std::snprintf(open_failure, sizeof open_failure, "%s", why); }

}  // namespace

void serial_set_usb_link(const SerialUsbLink* link) { usb_link = link; }
void serial_set_engine_start(void (*start)()) { engine_start = start; }
void serial_set_nonblocking(bool on) { nonblocking = on; }
int serial_on_usb() { return on_usb.load() ? 1 : 0; }
const char* serial_open_failure() { return open_failure; }

speed_t serial_speed(int rate) {
    switch (rate) {
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        default: return 0;
    }
}

int setup_tty(int rate) {
    if (on_usb.load()) {
        const SerialUsbLink* u = usb_link.load();
        printfc("\nUSB communication is used !");
        if (u->set_trace_level) u->set_trace_level(k_monitor);
        if (u->init) u->init();
        if (!(u->opened && u->opened())) printfc("\nUSB-RS232 adapter not found or cannot to open !");
        return 0;  // a missing adapter is retried on every write
    }
    const speed_t speed = serial_speed(rate);
    if (speed == 0) {
        printfc("Unsupported rate %i Bd for port %s !\n", rate, use_port);
        set_open_failure("unsupported rate");
        return -1;
    }
    int flags = O_RDWR | O_NOCTTY | O_CLOEXEC;
    if (nonblocking.load()) flags |= O_NONBLOCK | O_NDELAY;
    const int fd = ::open(use_port, flags);
    if (fd < 0) {
        const int e = errno;
        printfc("Unable to open port %s [Error: %i] !\n", use_port, fd);
        set_open_failure(std::strerror(e));
        return -1;
    }
    // The line belongs to this process alone: a second daemon on the same device would
    // take this one's answers. flock holds against root too (TIOCEXCL does not).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        printfc("Port %s is locked by another process !\n", use_port);
        set_open_failure(e == EWOULDBLOCK ? "in use by another process (it holds the lock on the device)"
                                          : std::strerror(e));
        ::close(fd);
        return -1;
    }
    termios found{};
    if (::tcgetattr(fd, &found) != 0) {
        const int e = errno;
        printfc("Unable to read the settings of port %s [Error: %i] !\n", use_port, e);
        set_open_failure(std::strerror(e));
        ::close(fd);
        return -1;
    }
    termios want;
    std::memset(&want, 0, sizeof want);
    want.c_iflag = IGNPAR;
    want.c_oflag = 0;
    want.c_cflag = speed | CS8 | CREAD | CLOCAL;
    want.c_lflag = 0;
    want.c_cc[VMIN] = 1;
    want.c_cc[VTIME] = 0;
    ::cfsetispeed(&want, speed);
    ::cfsetospeed(&want, speed);
    ::tcflush(fd, TCIFLUSH);
    if (::tcsetattr(fd, TCSANOW, &want) != 0) {
        const int e = errno;
        printfc("Unable to set up port %s [Error: %i] !\n", use_port, e);
        set_open_failure(std::strerror(e));
        ::close(fd);
        return -1;
    }
    oldtio = found;
    newtio = want;
    g_rate = rate;
    __atomic_store_n(&port, fd, __ATOMIC_RELEASE);  // the reader thread takes it up
    return 0;
}

int open_serial_port() {
    if (serial_dev == 0) {
        printfc("\n\rDevice(s) is not have serial connection !\n\r");
        return SERIAL_NO_UNIT;
    }
    const std::string_view dev = bytes::text_view(INI.Serial.Device, sizeof INI.Serial.Device);
    open_failure[0] = 0;
    if (dev.empty()) {
        printfc("\n\rNo serial port configured !\n\r");
        set_open_failure("no port configured (the last unit on the serial line has an empty [UPS_NN] Port)");
        return SERIAL_OPEN_FAILED;
    }
    if (port >= 0 || on_usb.load()) close_tty();
    bytes::text_get(use_port, sizeof use_port, INI.Serial.Device, sizeof INI.Serial.Device);
    on_usb = dev == "USB" && usb_link.load() != nullptr;
    printfc("\n\rOpen serial port %s [%u Bd]... ", use_port, static_cast<unsigned>(INI.Serial.Baudrate));
    if (setup_tty(INI.Serial.Baudrate) != 0) {
        on_usb = false;
        return SERIAL_OPEN_FAILED;
    }
    printfc("OK");
    pport = port;
    if (SM != nullptr) {
        unsigned interval = static_cast<unsigned>(INI.Serial.CheckRate) * 10u;
        if (dev == "USB" && interval < 30) interval = 30;
        SM->port_state.poll_interval = static_cast<std::uint16_t>(interval);
        SM->port_state.enabled = 1;
    }
    if (void (*start)() = engine_start.load()) start();
    return SERIAL_OPEN_OK;
}

void close_tty() {
    if (on_usb.load()) {
        const SerialUsbLink* u = usb_link.load();
        if (u && u->close) u->close();
        printfc("\nUSB communication is closed !");
        on_usb = false;
        return;
    }
    if (port < 0) return;
    ::tcflush(port, TCIFLUSH);
    ::tcsetattr(port, TCSANOW, &oldtio);
    ::close(port);
    port = -1;
    pport = -1;
}

void close_serial_port() { close_tty(); }

int s_flush(int) {
    if (!usb() && port >= 0) ::tcflush(port, TCIFLUSH);
    return 0;
}

int s_write_block(const std::uint8_t* bytes, int n) {
    if (bytes == nullptr || n <= 0) return 0;
    if (const SerialUsbLink* u = usb()) {
        if (!(u->opened && u->opened())) {
            if (u->close) u->close();
            if (u->init) u->init();
        }
        if (u->opened && u->opened() && u->send) u->send(bytes, n);
        return 0;
    }
    if (port < 0) return 0;
    // Write errors are not reported: the missing answer is counted as a time-out.
    int done = 0;
    while (done < n) {
        const ssize_t w = ::write(port, bytes + done, static_cast<std::size_t>(n - done));
        if (w > 0) {
            done += static_cast<int>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return 0;
}

int s_write(int byte) {
    const std::uint8_t b = static_cast<std::uint8_t>(byte);
    return s_write_block(&b, 1);
}



int s_read_block(std::uint8_t* buf, int cap) {
    const int fd = serial_port_fd();
    if (usb() || fd < 0 || buf == nullptr || cap <= 0) return 0;
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(cap));
    if (n > 0) return static_cast<int>(n);
    // A line whose device went away (an adapter unplugged, the other end closed) reads
    // as an error or as its end for ever: noted for the reopen.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EBADF)) g_broken = true;
    return 0;
}

int s_read() {
    std::uint8_t b;
    return s_read_block(&b, 1) == 1 ? b : -1;
}

long serial_byte_us() {
    const int rate = g_rate.load();
    return rate > 0 ? 10'000'000L / rate : 0;
}

bool serial_line_broken() { return g_broken.load(); }

int serial_port_fd() { return __atomic_load_n(&port, __ATOMIC_ACQUIRE); }

int serial_reopen() {
    if (on_usb.load() || use_port[0] == 0) return -1;
    // The new line takes the old descriptor's number (dup2), so the reader thread, which
    // may be inside a read on it, never reads a closed or reused descriptor.
    const int old = serial_port_fd();
    const termios saved = oldtio;
    if (setup_tty(INI.Serial.Baudrate) != 0) {
        __atomic_store_n(&port, old, __ATOMIC_RELEASE);
        return -1;
    }
    oldtio = saved;  // the settings to restore stay those of the first open
    const int fresh = serial_port_fd();
    if (old >= 0 && fresh != old && ::dup3(fresh, old, O_CLOEXEC) == old) {
        ::close(fresh);
        __atomic_store_n(&port, old, __ATOMIC_RELEASE);
    }
    pport = serial_port_fd();
    g_broken = false;
    return 0;
}

void set_RTS() {
    if (usb() || port < 0) return;
    int lines = TIOCM_RTS;
    ::ioctl(port, TIOCMSET, &lines);
}

void s_putch(int, int byte) {
    s_write(byte);
    detail_monitor(static_cast<std::uint8_t>(byte), MonSent);
}

void ddelay(int) {}
