// The USB link. Every node descriptor is owned here and touched only under g_lock; "not
// open" is -1. Opening and closing hold it alone; a report sent and a report read hold it
// shared, so the reader's wait on the interrupt IN endpoint never holds up a send. A
// disconnect found while sending or reading only marks the link unusable; the next send
// closes and probes again holding the lock alone, so the reader is never inside a node
// that is closed and handed to something else meanwhile.
#include "usb_com/usb_link.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "foundation/console.h"
#include "usb_com/usb_nodes.h"

#ifndef TRV_USB_VENDOR
#define TRV_USB_VENDOR 0xA5A5
#endif

const std::uint16_t usb_ups_vendor = TRV_USB_VENDOR;

namespace {

constexpr std::uint16_t kBridgeVendor = 0x04B4;
constexpr int kEndpointOkInterrupt = 69;
constexpr unsigned kReportPauseMs = 200;
constexpr unsigned kBridgeReadPauseMs = 50;
constexpr int kDescriptorLen = 18;
constexpr int kDescriptorWaitMs = 1000;

std::shared_mutex g_lock;
// Signalled when the link opens: a reader waiting while it is closed starts at once.
std::mutex g_open_lock;
// Get_USB_Packet waits on this holding g_open_lock only. Were it to hold g_lock as well, the open
// it is waiting for could never get the lock alone.
std::condition_variable g_open_cv;
std::atomic<int> g_read_wait_ms{USB_READ_WAIT_MS};
std::atomic<int> g_opened{0};
// Index into g_dirs of the device found, or -1. It also selects the report format: type 2 uses
// 8-byte reports whose first byte carries a count, types 0 and 1 plain 4-byte ones.
std::atomic<int> g_type{-1};
std::atomic<int> g_level{0};
bool g_found = false;  // a device was found once (nodes may need closing)
char g_path[250] = {};
std::uint16_t g_vid = 0, g_pid = 0;

struct Nodes {
    int devstat = -1, ctrl = -1, ctrlstat = -1, iin = -1, iinstat = -1, iout = -1, ioutstat = -1;
};
Nodes g_nodes;

std::atomic<void (*)(unsigned)> g_pause{nullptr};

void pause_ms(unsigned ms) {
    if (auto p = g_pause.load()) {
        p(ms);
        return;
    }
    // 1200 ms becomes 1 s and 200000000 ns. nanosleep writes the time left back into t, so a sleep
    // broken by a signal goes on with the remainder instead of starting over.
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int level() { return g_level.load(); }

char g_dirs[3][24];
// The order here is both the probe order and the meaning of g_type. The vendor is printed in
// lower-case hex without padding, so 0xA5A5 gives "a5a5.5/0" for type 0.
void make_dirs() {
    std::snprintf(g_dirs[0], sizeof g_dirs[0], "%x.5/0", usb_ups_vendor);
    std::snprintf(g_dirs[1], sizeof g_dirs[1], "%x.6/0", usb_ups_vendor);
    std::snprintf(g_dirs[2], sizeof g_dirs[2], "4b4.5500/0");
}

// The same swap serves both directions, since applying it twice gives the value back. On a sparc
// host 0x0100 becomes 0x0001.
std::uint16_t swap_if_sparc(std::uint16_t v) { return is_sparc() ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v; }

// A USB setup packet; the 16-bit fields little-endian (swapped on a big-endian host as the
// driver there expects).
void init_cntrl_req(std::uint8_t* out, std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                    std::uint16_t length) {
    out[0] = type;
    out[1] = req;
    const std::uint16_t f[3] = {swap_if_sparc(value), swap_if_sparc(index), swap_if_sparc(length)};
    for (int i = 0; i < 3; ++i) {
        // Low byte first: a length of 18 is stored as 12 00, or as 00 12 after the swap on sparc.
        // The caller's buffer must have room for 8 bytes.
        out[2 + 2 * i] = static_cast<std::uint8_t>(f[i]);
        out[3 + 2 * i] = static_cast<std::uint8_t>(f[i] >> 8);
    }
}

void printHexChars(const std::uint8_t* b, int n) {
    for (int i = 0; i < n; ++i) printfc(" %02X", b[i]);
}

const char* dev_stat_text(int s) {
    switch (s) {
        case 1: return "\n\rUSB: Device Status - Device is available";
        case 2: return "\n\rUSB: Device Status - Device has been disconnected";
        case 4: return "\n\rUSB: Device Status - Device has been resumed";
        case 5: return "\n\rUSB: Device Status - Device powered down";
        default: return "\n\rUSB: Device Status - unknown";
    }
}
int get_dev_stat(int fd) {
    const int s = usb_node_status(fd);
    if (level() > 1) printfc("%s", dev_stat_text(s));
    return s;
}

const char* ctrl_stat_text(int s) {
    switch (s) {
        case 0: return "No error";
        case 5: return "Device is not responding";
        case 12: return "Command time out";
        case 66: return "Host Controller h/w error";
        case 67: return "Device was suspended";
        case 68: return "Device was disconnected";
        case 72: return "No resources available";
        default: return "Error Not Determined";
    }
}
int get_ctrl_stat(int fd) {
    const int s = usb_node_status(fd);
    if (level() > 1) printfc("\n\rUSB: CtrlStatus - %s", ctrl_stat_text(s));
    return s;
}

// Entries that are still negative are skipped, so check_device can call this at whatever stage its
// opening broke off.
void close_nodes() {
    struct {
        int* fd;
        const char* text;
    } const all[] = {{&g_nodes.devstat, "Device status node"},      {&g_nodes.ctrl, "Control node"},
                     {&g_nodes.ctrlstat, "Control status node"},    {&g_nodes.iin, "Interrupt IN node"},
                     {&g_nodes.iinstat, "Interrupt IN status node"}, {&g_nodes.iout, "Interrupt OUT node"},
                     {&g_nodes.ioutstat, "Interrupt OUT status node"}};
    for (const auto& n : all) {
        if (*n.fd < 0) continue;
        usb_node_close(*n.fd);
        if (level() > 1) printfc("\n\rUSB: %s closed", n.text);
    }
}

// fd is overwritten on failure too, with the negative result, which keeps it marked as not open
// for close_nodes.
bool open_node(const char* dir, const char* node, int mode, int& fd) {
    fd = usb_node_open(dir, node, mode);
    if (fd >= 0) return true;
    char path[300];
    usb_node_path(dir, node, path, sizeof path);
    std::fprintf(stderr, "USB: Error opening %s: %s\n", path, std::strerror(errno));
    return false;
}

void print_dev_descr(const std::uint8_t* d) {
    auto u16 = [&](int o) { return static_cast<unsigned>(swap_if_sparc(static_cast<std::uint16_t>(d[o] | (d[o + 1] << 8)))); };
    std::printf("\nDevice descriptor: ");
    std::printf("VID:%4.4x, PID:%4.4x\n", u16(8), u16(10));
    std::printf("  Device release:%u(0x%x), USB release:%u(0x%x)\n", u16(12), u16(12), u16(2), u16(2));
    std::printf("  Descriptor Length:%d, Type:%d\n", d[0], d[1]);
    std::printf("  Device Class:%d, Subclass:%d, Protocol:%d, Num Cfgs:%d\n", d[4], d[5], d[6], d[17]);
    std::fflush(stdout);
}

// One device directory: status available, the descriptor answered, the endpoints open.
bool check_device(const char* dir) {
    if (!open_node(dir, "devstat", USB_NODE_READ, g_nodes.devstat)) return false;
    // Only status 1 is accepted. The control pipe is not opened for a device in another state, and
    // check_devices moves on to the next directory.
    if (get_dev_stat(g_nodes.devstat) != 1) {
        std::fprintf(stderr, "USB: Device is not available\n");
        close_nodes();
        return false;
    }
    if (!open_node(dir, "cntrl0", USB_NODE_RW, g_nodes.ctrl) || !open_node(dir, "cntrl0stat", USB_NODE_READ, g_nodes.ctrlstat)) {
        close_nodes();
        return false;
    }
    std::uint8_t req[8];
    // The standard request for the device descriptor: direction device to host, request 6,
    // descriptor type 1 in the high byte of the value. On a little-endian host the packet is 80 06
    // 00 01 00 00 12 00.
    init_cntrl_req(req, 0x80, 6, 0x0100, 0, kDescriptorLen);
    if (usb_node_write(g_nodes.ctrl, req, sizeof req) != static_cast<ssize_t>(sizeof req)) {
        std::fprintf(stderr, "USB: Error issuing GET_DESCRIPTOR(device): %d\n", get_ctrl_stat(g_nodes.ctrlstat));
        close_nodes();
        return false;
    }
    std::uint8_t d[kDescriptorLen];
    int got = 0;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // The descriptor may arrive in pieces, and all of them share one deadline. If 8 bytes have
    // come after 300 ms, the next read asks for the other 10 and waits at most 700 ms.
    while (got < kDescriptorLen) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (spent >= kDescriptorWaitMs) break;
        const ssize_t r = usb_node_read(g_nodes.ctrl, d + got, static_cast<std::size_t>(kDescriptorLen - got),
                                        static_cast<int>(kDescriptorWaitMs - spent));
        if (r <= 0) break;
        got += static_cast<int>(r);
    }
    // Ends up here with fewer bytes after a timeout, an error or an empty read; a partial
    // descriptor is never interpreted.
    if (got != kDescriptorLen) {
        std::fprintf(stderr, "USB: Error reading device descriptor: %d\n", get_ctrl_stat(g_nodes.ctrlstat));
        close_nodes();
        return false;
    }
    // Bytes 8 and 9 hold the vendor, 10 and 11 the product. They have to be known before the
    // endpoints are opened, because the vendor decides whether the OUT pair is needed.
    g_vid = swap_if_sparc(static_cast<std::uint16_t>(d[8] | (d[9] << 8)));
    g_pid = swap_if_sparc(static_cast<std::uint16_t>(d[10] | (d[11] << 8)));
    print_dev_descr(d);
    // The OUT nodes are opened only for the bridge vendor; other devices get their reports over
    // the control pipe. Any one failure closes everything opened so far, so a true result means
    // the whole set is usable.
    if (!open_node(dir, "if0in1", USB_NODE_READ_NB, g_nodes.iin) ||
        !open_node(dir, "if0in1stat", USB_NODE_READ_NB, g_nodes.iinstat) ||
        (g_vid == kBridgeVendor && (!open_node(dir, "if0out2", USB_NODE_WRITE, g_nodes.iout) ||
                                    !open_node(dir, "if0out2stat", USB_NODE_READ_NB, g_nodes.ioutstat)))) {
        close_nodes();
        return false;
    }
    return true;
}

// One report: types 0 and 1 (and the configuration) as setup packet plus data on the
// control pipe in one write; type 2 on the interrupt OUT pipe. 0, or negative.
int send_usbpacket(const std::uint8_t* report, int n, std::uint16_t value) {
    const int type = g_type.load();
    if (level() > 2) printfc("\n\rsend_usb_packet: count=%i type=%i usb_type=%i ", n, value == 0x0300 ? 1 : 0, type);
    if (g_nodes.ctrl < 0) return -2;
    // The value's high byte is the HID report type, 2 for output and 3 for feature. The feature
    // report 0x0300 takes the control pipe even on type 2, whose ordinary reports go to the
    // interrupt pipe.
    if (type != 2 || value == 0x0300) {
        std::uint8_t buf[8 + 16];
        // The buffer holds 8 setup bytes and at most 16 of data, so a longer report is refused
        // before the memcpy. A 4-byte report goes out as one write of 12 bytes.
        if (n > 16) return -1;
        init_cntrl_req(buf, 0x21, 9, value, 0, static_cast<std::uint16_t>(n));
        std::memcpy(buf + 8, report, static_cast<std::size_t>(n));
        if (level() > 2) printHexChars(buf, 8 + n);
        const ssize_t w = usb_node_write(g_nodes.ctrl, buf, static_cast<std::size_t>(8 + n));
        if (w != 8 + n) {
            // Reading the status and printing may change errno, and Send_USB_Packet still needs
            // the write's own value to recognise ENODEV.
            const int e = errno;
            const int st = get_ctrl_stat(g_nodes.ctrlstat);
            std::fprintf(stderr, "USB: Error issuing send report: %x\n", static_cast<unsigned>(st));
            errno = e;
            return st > 0 ? -st : -1;
        }
        return 0;
    }
    if (level() > 2) printHexChars(report, n);
    const ssize_t w = usb_node_write(g_nodes.iout, report, static_cast<std::size_t>(n));
    if (w != n) {
        const int e = errno;
        const int st = usb_node_status(g_nodes.ioutstat);
        errno = e;
        // A write that did not take all n bytes is still reported as sent when the endpoint status
        // is kEndpointOkInterrupt; with another status it is an error.
        if (st != kEndpointOkInterrupt) {
            std::fprintf(stderr, "USB: Error writing to interrupt OUT pipe: %d\n", st);
            return -1;
        }
    }
    return 0;
}

// The bridge's line: 1200 bit/s, 8 data bits, no parity, 1 stop bit.
void configure_usb_device() {
    if (g_type.load() != 2) {
        if (level() > 1) printfc(" ... not need!  ");
        return;
    }
    // The first two bytes are the speed, low byte first: 0x04B0 is 1200.
    static const std::uint8_t cfg[5] = {0xB0, 0x04, 0x00, 0x00, 0x03};
    // A failure here is only printed. check_devices goes on to report the device as found, and the
    // link opens.
    if (send_usbpacket(cfg, sizeof cfg, 0x0300) != 0)
        printfc("\n\rConfigure device: error: %i  %s ", errno, std::strerror(errno));
}

bool check_devices() {
    printfc(is_sparc() ? "\n\rBig-endian (SPARC) platform detected." : "\n\rLittle-endian platform detected.");
    make_dirs();
    for (int t = 0; t < 3; ++t) {
        if (!check_device(g_dirs[t])) continue;
        // Must be set before configure_usb_device, which does nothing unless the type is already
        // 2. The first directory that passes wins, and the later ones are not tried.
        g_type = t;
        std::snprintf(g_path, sizeof g_path, "%s/%s", usb_node_root, g_dirs[t]);
        printfc("\n\rFound USB device: VendorID: %i[%XH]  ProductID: %i[%XH] ", g_vid, g_vid, g_pid, g_pid);
        configure_usb_device();
        return true;
    }
    printfc(" -> incompatible ");
    close_nodes();
    g_type = -1;
    return false;
}

// Under g_lock: every node closed, then the probe.
int open_locked() {
    close_nodes();
    g_opened = 0;
    if (!check_devices()) return 1;
    g_found = true;
    if (level() > 0) printfc("\nUSB device connected !");
    {
        std::lock_guard<std::mutex> g(g_open_lock);
        // Set only once the nodes are ready, and under g_open_lock: a reader that has just tested
        // the flag but is not yet asleep would otherwise miss the notify and sit out its full
        // wait.
        g_opened = 1;
    }
    g_open_cv.notify_all();
    return 0;
}

void close_locked() {
    if (g_found) close_nodes();
    g_opened = 0;
}

// Only clears the flag. Get_USB_Packet calls this while holding g_lock shared, so taking the lock
// alone here in order to close the nodes would block on itself.
void lost(const char* how) {
    if (level() > 0) printfc("%s", how);
    g_opened = 0;
}

}  // namespace

int usb_type() { return g_type.load(); }
int USB_Opened() { return g_opened.load(); }
void usb_set_trace_level(int level) { g_level = level; }
void usb_set_pause(void (*pause)(unsigned ms)) { g_pause = pause; }

const char* usb_probe_dir(int type) {
    make_dirs();
    // The result points into g_dirs, so the caller does not own it. A type outside 0 to 2 gives an
    // empty string, not null.
    return (type >= 0 && type < 3) ? g_dirs[type] : "";
}

// Compares only the first five characters, so names such as "sparc64" count as well.
int is_sparc() { return std::string_view(machine_arch()).substr(0, 5) == "sparc" ? 1 : 0; }

// A negative value brings back the default. Get_USB_Packet loads the wait once per call, so a read
// already under way keeps the old one.
void usb_set_read_wait(int ms) { g_read_wait_ms = ms < 0 ? USB_READ_WAIT_MS : ms; }

int USB_COM_Init() {
    std::unique_lock<std::shared_mutex> g(g_lock);
    g_level = k_monitor;
    if (level() > 1) printfc("\nUSB_COM_Init");
    return open_locked();
}

int USB_COM_Close() {
    std::unique_lock<std::shared_mutex> g(g_lock);
    if (level() > 1) printfc("\nUSB_COM_Close");
    close_locked();
    return 0;
}

// Returns 0 when everything was sent, 1 for bad arguments, 3 when no device could be opened and 2
// when a report failed. After a 2, earlier reports of the same call may already have gone out;
// their number is not returned.
int Send_USB_Packet(const std::uint8_t* bytes, int n) {
    if (level() > 2) printfc("\nUSB: Send_USB_Packet(%p,%i) , USB_Opened:%i ", static_cast<const void*>(bytes), n, g_opened.load());
    if (bytes == nullptr || n <= 0) return 1;
    if (!g_opened.load()) {
        std::unique_lock<std::shared_mutex> g(g_lock);
        close_locked();
        open_locked();
        if (!g_opened.load()) return 3;
    }
    // Read after the possible reopening, since the probe may have found a device of another type.
    // Ten bytes go out as 7 and 3 on type 2, otherwise as 4, 4 and 2.
    const int type = g_type.load();
    const int chunk = type == 2 ? 7 : 4;
    for (int at = 0; at < n; at += chunk) {
        const int k = n - at < chunk ? n - at : chunk;
        std::uint8_t report[8];
        int len;
        if (type == 2) {
            // The first byte is the count as a digit and the unused tail is filled with the
            // character '0'. Three bytes ABC make the report "3ABC0000".
            report[0] = static_cast<std::uint8_t>('0' + k);
            std::memcpy(report + 1, bytes + at, static_cast<std::size_t>(k));
            std::memset(report + 1 + k, '0', static_cast<std::size_t>(7 - k));
            len = 8;
        } else {
            std::memcpy(report, bytes + at, static_cast<std::size_t>(k));
            std::memset(report + k, '0', static_cast<std::size_t>(4 - k));
            len = 4;
        }
        int r;
        int e;
        {
            // Held for one report only and released before the pause, so that an open or close
            // need not wait for the whole message. Because the link may change in between,
            // g_opened is tested again for each report.
            std::shared_lock<std::shared_mutex> g(g_lock);
            r = g_opened.load() ? send_usbpacket(report, len, 0x0201) : -2;
            e = errno;
        }
        // Also runs after the last report and after a failed one, so this sender's next report
        // keeps its distance too. A message of two reports takes at least 400 ms with the default
        // pause.
        pause_ms(kReportPauseMs);
        if (r != 0) {
            // Only -13 or ENODEV marks the link as lost, which makes the next send probe again.
            // Other errors leave it open, and the next call simply tries to send.
            if (r == -13 || e == ENODEV) {
                lost("\nUSB device disconnected !");
            } else {
                printfc("\nUSB: Send_USB_Packet: send_usb_packet, err = %08x %s ", static_cast<unsigned>(r), std::strerror(e));
            }
            return 2;
        }
    }
    return 0;
}

// Returns the number of bytes stored. Timeout, empty report, closed link and lost device all give
// 0, so a caller that must tell them apart has to ask USB_Opened.
int Get_USB_Packet(std::uint8_t* dest, int cap) {
    if (dest == nullptr || cap <= 0) return 0;
    const int wait = g_read_wait_ms.load();
    if (!g_opened.load()) {
        // Nothing to read until a send has found the device again: wait for that (or the
        // end of the wait), not in a loop.
        std::unique_lock<std::mutex> g(g_open_lock);
        // The predicate guards against wake-ups without cause and returns at once if the link
        // opened in the meantime. Even then this call gives 0, and the data is read by the next
        // one.
        g_open_cv.wait_for(g, std::chrono::milliseconds(wait), [] { return g_opened.load() != 0; });
        return 0;
    }
    const int type = g_type.load();
    if (type == 2) pause_ms(kBridgeReadPauseMs);
    std::shared_lock<std::shared_mutex> g(g_lock);
    // The link may have been closed during the pause or while waiting for the lock, so the earlier
    // test no longer counts. From here on the shared lock keeps the nodes open.
    if (!g_opened.load()) return 0;
    const std::size_t want = type == 2 ? 8 : 4;
    std::uint8_t report[8];
    // Makes at most USB_ZERO_REPORT_READS + 1 reads, each with the full wait, so a device sending
    // nothing but empty reports cannot hold the caller for good.
    for (int reads = 0; reads <= USB_ZERO_REPORT_READS; ++reads) {
        // One report, waited for on the interrupt IN endpoint.
        const ssize_t r = usb_node_read(g_nodes.iin, report, want, wait);
        if (r < 0) {
            const int e = errno;
            // Nothing arrived in time or the endpoint was busy: an ordinary empty result that
            // leaves the link open.
            if (e == EAGAIN || e == EBUSY) return 0;
            if (e != ENODEV) {
                const int st = usb_node_status(g_nodes.iinstat);
                // For errors other than ENODEV the endpoint's status decides: with
                // kEndpointOkInterrupt the error is printed and the link kept, with anything else
                // it is marked lost.
                if (st == kEndpointOkInterrupt) {
                    printfc("\nUSB: Get_USB_Packet: read_usb_packet, err = %i %i %s ", static_cast<int>(r), e, std::strerror(e));
                    return 0;
                }
                std::fprintf(stderr, "USB: Error reading interrupt IN pipe: %d\n", st);
            }
            lost("\nUSB device disconnected (read) !");
            return 0;
        }
        if (type != 2) {
            // The plain report carries no count, so its length is what the read returned. Bytes
            // beyond cap are dropped, not kept for the next call.
            const int n = static_cast<int>(r) < cap ? static_cast<int>(r) : cap;
            std::memcpy(dest, report, static_cast<std::size_t>(n));
            return n;
        }
        if (r < 1) continue;
        // The low three bits give the count whether it comes as a digit or as a plain number: '3'
        // is 0x33 and gives 3, '0' is 0x30 and gives 0.
        int count = report[0] & 7;
        // A read of 3 bytes whose first byte claims 5 yields 2, so stale bytes of the local buffer
        // are never handed out.
        if (count > static_cast<int>(r) - 1) count = static_cast<int>(r) - 1;  // a short report holds no more
        if (count == 0) continue;  // an empty report: read again, a bounded number of times
        if (count > cap) count = cap;
        std::memcpy(dest, report + 1, static_cast<std::size_t>(count));
        return count;
    }
    return 0;
}
