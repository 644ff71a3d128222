// The device nodes on a Linux host, through libusb-1.0 (usbfs): a device directory
// "<vendor>.<product>/<n>" is the n-th device of that vendor and product; opening its
// first node opens the device, claims interface 0 (the kernel driver that holds it is
// detached while the daemon holds it and given back when the last node closes).
// cntrl0 is the control endpoint: a written setup packet is one control transfer, the
// data stage of a device-to-host request is read back from the node. if0in1 is the
// interrupt IN endpoint 0x81 (a read waits for one report up to its time-out), if0out2
// the interrupt OUT endpoint 0x02. The status nodes give the result of the last transfer
// on their endpoint in the generic driver's numbers; devstat says whether the device is
// still there. One device is open at a time (the link probes one directory after the
// other); the link's own lock keeps every open and close apart from the transfers.
#include <libusb.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "usb_com/usb_link.h"
#include "usb_com/usb_nodes.h"

// Only shown in texts ("usb/4b4.5500/0/devstat"): the devices are looked for by vendor
// and product, not by path.
extern const char* const usb_node_root = "usb";

namespace {

enum Kind { kDevstat, kCntrl, kCntrlStat, kIin, kIinStat, kIout, kIoutStat, kKinds };
const char* const kNodeNames[kKinds] = {"devstat", "cntrl0", "cntrl0stat", "if0in1", "if0in1stat", "if0out2", "if0out2stat"};

// Node "descriptors" are small numbers of their own, never taken for a file's.
constexpr int kNodeBase = 0x4000;

// Device and endpoint states, in the generic driver's numbers.
constexpr int kDevAvailable = 1;
constexpr int kDevDisconnected = 2;
constexpr int kEpOk = 0;
constexpr int kEpNotResponding = 5;
constexpr int kEpTimeout = 12;
constexpr int kEpHardware = 66;
constexpr int kEpDisconnected = 68;
constexpr int kEpNoResources = 72;
constexpr int kEpUndetermined = 1;

constexpr unsigned kControlTimeoutMs = 1000;
constexpr unsigned kOutTimeoutMs = 1000;
constexpr unsigned char kEpIn = 0x81;
constexpr unsigned char kEpOut = 0x02;

struct Device {
    libusb_context* ctx = nullptr;
    libusb_device_handle* h = nullptr;
    bool claimed = false;
    int refs = 0;
    char dir[32] = {};
    std::atomic<int> devstat{kDevAvailable};
    std::atomic<int> epstat[3] = {kEpOk, kEpOk, kEpOk};  // control, interrupt IN, interrupt OUT
    std::mutex data_lock;                              // the control data stage kept for a read
    unsigned char data[256] = {};
    std::size_t data_len = 0;
};
Device g_dev;

int kind_of(const char* node) {
    for (int k = 0; k < kKinds; ++k)
        if (std::strcmp(node, kNodeNames[k]) == 0) return k;
    return -1;
}
int kind_of_fd(int fd) { return fd >= kNodeBase && fd < kNodeBase + kKinds ? fd - kNodeBase : -1; }

int errno_of(int r) {
    switch (r) {
        case LIBUSB_ERROR_ACCESS: return EACCES;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND: return ENODEV;
        case LIBUSB_ERROR_BUSY: return EBUSY;
        case LIBUSB_ERROR_TIMEOUT: return EAGAIN;
        case LIBUSB_ERROR_NO_MEM: return ENOMEM;
        case LIBUSB_ERROR_INTERRUPTED: return EINTR;
        default: return EIO;
    }
}
int status_of(int r) {
    switch (r) {
        case LIBUSB_SUCCESS: return kEpOk;
        case LIBUSB_ERROR_NO_DEVICE: return kEpDisconnected;
        case LIBUSB_ERROR_TIMEOUT: return kEpTimeout;
        case LIBUSB_ERROR_PIPE: return kEpNotResponding;
        case LIBUSB_ERROR_IO: return kEpHardware;
        case LIBUSB_ERROR_NO_MEM: return kEpNoResources;
        default: return kEpUndetermined;
    }
}

// The outcome of one transfer on endpoint `ep` (0 control, 1 IN, 2 OUT); errno set when it failed.
void note(int ep, int r) {
    g_dev.epstat[ep] = status_of(r);
    if (r == LIBUSB_ERROR_NO_DEVICE) g_dev.devstat = kDevDisconnected;
    if (r < 0) errno = errno_of(r);
}

// 16-bit fields of setup packets and descriptors as the link lays them out: little-endian,
// swapped on a big-endian (SPARC) host.
std::uint16_t field16(const unsigned char* p) {
    const std::uint16_t v = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return is_sparc() ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
}

bool parse_dir(const char* dir, unsigned& vid, unsigned& pid, unsigned& nth) {
    char tail = 0;
    return std::sscanf(dir, "%x.%x/%u%c", &vid, &pid, &nth, &tail) == 3 && vid <= 0xFFFF && pid <= 0xFFFF;
}

void close_device() {
    if (g_dev.h) {
        // Given back to the kernel driver it was taken from.
        if (g_dev.claimed) libusb_release_interface(g_dev.h, 0);
        libusb_close(g_dev.h);
    }
    if (g_dev.ctx) libusb_exit(g_dev.ctx);
    g_dev.ctx = nullptr;
    g_dev.h = nullptr;
    g_dev.claimed = false;
    g_dev.refs = 0;
    g_dev.dir[0] = 0;
    std::lock_guard<std::mutex> g(g_dev.data_lock);
    g_dev.data_len = 0;
}

// The n-th device of vid:pid, opened with interface 0 claimed; 0 or a libusb error.
int open_device(const char* dir) {
    unsigned vid = 0, pid = 0, nth = 0;
    if (!parse_dir(dir, vid, pid, nth)) return LIBUSB_ERROR_NOT_FOUND;
    // A context of its own for every probe: its device list is read afresh, so a device
    // plugged in since is found without a hot-plug event.
    int r = libusb_init(&g_dev.ctx);
    if (r < 0) {
        g_dev.ctx = nullptr;
        return r;
    }
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(g_dev.ctx, &list);
    libusb_device* found = nullptr;
    unsigned seen = 0;
    for (ssize_t i = 0; i < n && !found; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vid || d.idProduct != pid) continue;
        if (seen++ == nth) found = list[i];
    }
    r = found ? libusb_open(found, &g_dev.h) : LIBUSB_ERROR_NO_DEVICE;
    if (n >= 0) libusb_free_device_list(list, 1);
    if (r < 0) {
        g_dev.h = nullptr;
        close_device();
        return r;
    }
    libusb_set_auto_detach_kernel_driver(g_dev.h, 1);
    r = libusb_claim_interface(g_dev.h, 0);
    if (r < 0) {
        close_device();
        return r;
    }
    g_dev.claimed = true;
    std::snprintf(g_dev.dir, sizeof g_dev.dir, "%s", dir);
    g_dev.devstat = kDevAvailable;
    for (auto& s : g_dev.epstat) s = kEpOk;
    return 0;
}

}  // namespace

bool usb_node_path(const char* dir, const char* node, char* out, std::size_t cap) {
    const int n = std::snprintf(out, cap, "%s/%s/%s", usb_node_root, dir, node);
    return n > 0 && static_cast<std::size_t>(n) < cap;
}

int usb_node_open(const char* dir, const char* node, int mode) {
    const int k = kind_of(node);
    if (k < 0 || std::strlen(dir) >= sizeof g_dev.dir) {
        errno = ENOENT;
        return -1;
    }
    if (g_dev.h == nullptr) {
        const int r = open_device(dir);
        if (r < 0) {
            errno = errno_of(r);
            return -1;
        }
    } else if (std::strcmp(dir, g_dev.dir) != 0) {
        errno = EBUSY;  // another device is open
        return -1;
    }
    ++g_dev.refs;
    return kNodeBase + k;
}

int usb_node_status(int fd) {
    switch (kind_of_fd(fd)) {
        case kDevstat: return g_dev.devstat.load();
        case kCntrlStat: return g_dev.epstat[0].load();
        case kIinStat: return g_dev.epstat[1].load();
        case kIoutStat: return g_dev.epstat[2].load();
        default: errno = EBADF; return -1;
    }
}

ssize_t usb_node_write(int fd, const void* p, std::size_t n) {
    const int k = kind_of_fd(fd);
    if (g_dev.h == nullptr || (k != kCntrl && k != kIout)) {
        errno = EBADF;
        return -1;
    }
    auto* b = static_cast<unsigned char*>(const_cast<void*>(p));
    if (k == kIout) {
        int done = 0;
        const int r = libusb_interrupt_transfer(g_dev.h, kEpOut, b, static_cast<int>(n), &done, kOutTimeoutMs);
        note(2, r);
        return r < 0 && done == 0 ? -1 : done;
    }
    // A setup packet, then the data stage of a host-to-device request.
    if (n < 8) {
        errno = EINVAL;
        return -1;
    }
    const std::uint16_t value = field16(b + 2), index = field16(b + 4), length = field16(b + 6);
    if (b[0] & LIBUSB_ENDPOINT_IN) {
        unsigned char in[sizeof g_dev.data];
        const int r = libusb_control_transfer(g_dev.h, b[0], b[1], value, index, in,
                                              length < sizeof in ? length : sizeof in, kControlTimeoutMs);
        note(0, r);
        if (r < 0) return -1;
        // The driver's descriptor as the link reads it: its 16-bit fields in the same order
        // as a setup packet's.
        if (b[1] == LIBUSB_REQUEST_GET_DESCRIPTOR && is_sparc())
            for (int o : {2, 8, 10, 12})
                if (o + 1 < r) std::swap(in[o], in[o + 1]);
        std::lock_guard<std::mutex> g(g_dev.data_lock);
        std::memcpy(g_dev.data, in, static_cast<std::size_t>(r));
        g_dev.data_len = static_cast<std::size_t>(r);
        return 8;
    }
    if (n < 8u + length) {
        errno = EINVAL;
        return -1;
    }
    const int r = libusb_control_transfer(g_dev.h, b[0], b[1], value, index, b + 8, length, kControlTimeoutMs);
    note(0, r);
    return r < 0 ? -1 : static_cast<ssize_t>(8 + r);
}

ssize_t usb_node_read(int fd, void* p, std::size_t n, int wait_ms) {
    const int k = kind_of_fd(fd);
    if (g_dev.h == nullptr || (k != kCntrl && k != kIin)) {
        errno = EBADF;
        return -1;
    }
    if (k == kCntrl) {
        std::lock_guard<std::mutex> g(g_dev.data_lock);
        if (g_dev.data_len == 0) {
            errno = EAGAIN;
            return -1;
        }
        const std::size_t m = n < g_dev.data_len ? n : g_dev.data_len;
        std::memcpy(p, g_dev.data, m);
        std::memmove(g_dev.data, g_dev.data + m, g_dev.data_len - m);
        g_dev.data_len -= m;
        return static_cast<ssize_t>(m);
    }
    // One report from the interrupt IN endpoint, waited for at most wait_ms (libusb's 0
    // would wait for ever). The transfer takes a full packet, so an adapter that sends
    // more than the report's length is cut to it rather than failing as an overflow.
    unsigned char packet[64];
    int got = 0;
    const int r = libusb_interrupt_transfer(g_dev.h, kEpIn, packet, static_cast<int>(sizeof packet), &got,
                                            wait_ms > 0 ? static_cast<unsigned>(wait_ms) : 1u);
    if (got < 0) got = 0;
    const std::size_t m = static_cast<std::size_t>(got) < n ? static_cast<std::size_t>(got) : n;
    std::memcpy(p, packet, m);
    if (r == LIBUSB_ERROR_TIMEOUT && m > 0) return static_cast<ssize_t>(m);
    note(1, r);
    return r < 0 ? -1 : static_cast<ssize_t>(m);
}

void usb_node_close(int& fd) {
    if (kind_of_fd(fd) >= 0 && g_dev.refs > 0 && --g_dev.refs == 0) close_device();
    fd = -1;
}
