// The emulated usbfs of the test bed. libusb talks to a device node with ioctls: it
// submits URBs (control, interrupt), reaps them when done (REAPURBNDELAY, after its poll
// says the node is writable), discards those it gives up on (a time-out), and claims and
// releases interfaces, detaching and re-attaching the kernel driver around the claim.
// umockdev forwards every such ioctl of the program to handle_ioctl below, with the
// program's memory reachable through its ioctl data; the answers follow the kernel's
// usbfs. An emulated node is always writable, so libusb asks again at once when nothing
// is done: those empty answers are held back a millisecond to keep the loop slow.
#include "tests/usb_bed/usb_bed.h"

#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <time.h>
#include <umockdev.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "tools/upssim/line.h"
#include "tools/upssim/sim_process.h"
#include "tools/usbsim/adapter.h"

namespace usbbed {

namespace {

// Monotonic time, so a change of the wall clock never bends the difference between two logged
// times. 12 s and 345678901 ns give 12 * 1000 + 345 = 12345; the rest below a millisecond is cut
// off. The cast comes before the multiplication so that it is done in 64 bits.
std::int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Bytes as upper-case hex with `sep` between them, never at the ends: {0x80, 0x06} gives "80 06"
// with " " and "8006" with "". `t` has room for one separator character, two digits and the
// terminating zero, so `sep` must be at most one character long.
std::string hex(const std::uint8_t* b, std::size_t n, const char* sep) {
    std::string s;
    char t[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%s%02X", i && *sep ? sep : "", b[i]);
        s += t;
    }
    return s;
}

// One submitted URB: the program's URB and its buffer, as umockdev reaches them.
struct Urb {
    UMockdevIoctlData* urb = nullptr;  // ref held
    UMockdevIoctlData* buf = nullptr;  // ref held (child of urb)
    // Points into the data umockdev holds for the URB, so it is valid only while the reference in
    // `urb` is held.
    usbdevfs_urb* u() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

}  // namespace

// One adapter: its units, the adapter's side, its URBs and its interface.
struct Device {
    // Guards the state below between the ioctl handlers and the test's calls. It is not recursive:
    // the methods of this struct don't take it, and whoever calls them on a device that is in use
    // must hold it already.
    std::mutex lock;
    // Must stay declared before `adapter`, whose constructor is given it: members are built in the
    // order of their declaration.
    upssim::Line line;
    usbsim::Adapter adapter;
    int type;
    unsigned ups_vendor;
    std::vector<std::string> units;
    std::string syspath, devnode;
    int devnum = 0;
    UMockdevIoctlBase* handler = nullptr;
    // Set by unplug and never cleared; replug makes a new Device instead. From then on requests
    // end with ENODEV, except reaps while `done` still holds something.
    bool gone = false;
    std::string driver;        // bound kernel driver, "" while detached
    std::string home_driver;   // the one the host binds
    // While this is true `driver` is empty: a claim is refused or unbinds the driver first, and a
    // re-attach is refused as long as the claim lasts. Keep that when adding a request that
    // changes either one.
    bool claimed = false;
    // Oldest first, so reports reach the program in the order in which it asked for them. A URB
    // sits in this queue or in `done`, never in both, and its references move along with it.
    std::deque<Urb> in_wait;   // interrupt IN URBs waiting for a report
    std::deque<Urb> done;      // finished, to be reaped
    std::vector<Logged> logged;
    std::map<std::string, unsigned> requests;

    Device(int t, unsigned v) : adapter(t, v, line), type(t), ups_vendor(v) {}
    ~Device() { drop_urbs(); }

    // Gives up the URBs without telling the program, so it is only for a program that is gone or a
    // device being destroyed. The buffer is released before the URB it belongs to.
    void drop_urbs() {
        for (auto* q : {&in_wait, &done}) {
            for (Urb& x : *q) {
                if (x.buf) g_object_unref(x.buf);
                g_object_unref(x.urb);
            }
            q->clear();
        }
    }

    // Ends a URB as the kernel does: the status is 0 or a negative errno, and the result waits in
    // `done` until a reap request fetches it. The URB must already be out of `in_wait`, because
    // its references pass to `done` here.
    void finish(Urb urb, int status, int actual) {
        urb.u()->status = status;
        urb.u()->actual_length = actual;
        done.push_back(urb);
    }
    // Input reports into the IN URBs that wait for one.
    void feed_in() {
        // A report is taken from the adapter only when a URB is there to carry it; otherwise it
        // stays queued in the adapter until the next IN URB is submitted. Each URB takes one
        // report, however much room is left in it.
        while (!in_wait.empty()) {
            upssim::Bytes r;
            if (!adapter.next_report(r)) return;
            Urb urb = in_wait.front();
            in_wait.pop_front();
            const std::size_t room = static_cast<std::size_t>(urb.u()->buffer_length);
            // A report larger than the buffer is not split: 8 bytes for a URB with room for 4 end
            // it with -EOVERFLOW and no data, and that report is used up. The loop then goes on
            // with the next URB.
            if (r.size() > room) {
                finish(urb, -EOVERFLOW, 0);
                continue;
            }
            std::memcpy(urb.buf->data, r.data(), r.size());
            finish(urb, 0, static_cast<int>(r.size()));
        }
    }
};

// Device addresses are never used twice in a process, not even by two beds.
std::atomic<int> g_next_devnum{2};

struct Testbed::Impl {
    UMockdevTestbed* bed = nullptr;
    // Held by pointer because the signal handlers and the adapter's callbacks keep the plain
    // address of a Device, which must not change when the vector grows or its entries are moved.
    std::vector<std::unique_ptr<Device>> devices;
    // Where both locks are needed, this one is taken first and the device's second. The ioctl
    // handlers take only the device's, so a request never waits for this one.
    mutable std::mutex lock;  // the device list
};

namespace {

// These names are the keys under which requests are counted, so a test must ask for exactly this
// spelling. Requests not listed share the one count "OTHER".
const char* request_name(unsigned long r) {
    switch (r) {
        case USBDEVFS_SUBMITURB: return "SUBMITURB";
        case USBDEVFS_DISCARDURB: return "DISCARDURB";
        case USBDEVFS_REAPURB: return "REAPURB";
        case USBDEVFS_REAPURBNDELAY: return "REAPURBNDELAY";
        case USBDEVFS_CLAIMINTERFACE: return "CLAIMINTERFACE";
        case USBDEVFS_RELEASEINTERFACE: return "RELEASEINTERFACE";
        case USBDEVFS_GETDRIVER: return "GETDRIVER";
        case USBDEVFS_IOCTL: return "IOCTL";
        case USBDEVFS_DISCONNECT_CLAIM: return "DISCONNECT_CLAIM";
        case USBDEVFS_GET_CAPABILITIES: return "GET_CAPABILITIES";
        case USBDEVFS_CONNECTINFO: return "CONNECTINFO";
        case USBDEVFS_SETCONFIGURATION: return "SETCONFIGURATION";
        case USBDEVFS_SETINTERFACE: return "SETINTERFACE";
        case USBDEVFS_CLEAR_HALT: return "CLEAR_HALT";
        case USBDEVFS_RESET: return "RESET";
        default: return "OTHER";
    }
}

// Follows the pointer stored at `off` in `d` to `len` bytes of the program's memory. The error
// text is dropped: callers see null and answer EFAULT, as the kernel does for a bad address.
UMockdevIoctlData* resolve(UMockdevIoctlData* d, std::size_t off, std::size_t len) {
    GError* e = nullptr;
    UMockdevIoctlData* r = umockdev_ioctl_data_resolve(d, off, len, &e);
    if (e) g_error_free(e);
    return r;
}

// A submitted URB: control and interrupt OUT transfers are taken at once, interrupt IN
// waits for the next input report.
int submit(Device& d, UMockdevIoctlData* arg) {
    // An error returned from here fails the ioctl itself, and the URB is then never reaped. A URB
    // that was accepted reports its outcome in its status instead.
    UMockdevIoctlData* urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb) return EFAULT;
    auto* u = reinterpret_cast<usbdevfs_urb*>(urb->data);
    // A transfer without data has no buffer to follow, so null is an error only when the length is
    // above zero.
    UMockdevIoctlData* buf = u->buffer_length > 0 ? resolve(urb, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(u->buffer_length)) : nullptr;
    if (u->buffer_length > 0 && !buf) {
        g_object_unref(urb);
        return EFAULT;
    }
    if (buf) g_object_ref(buf);
    Urb x{urb, buf};
    const std::uint64_t now = static_cast<std::uint64_t>(mono_ms());
    // A control buffer starts with the 8-byte setup packet and its data stage follows. A control
    // URB shorter than 8 bytes matches no branch and ends in EINVAL below.
    if (u->type == USBDEVFS_URB_TYPE_CONTROL && u->buffer_length >= 8) {
        const std::uint8_t* setup = buf->data;
        // The data length is in the last two setup bytes, low byte first: 12 00 means 18 bytes.
        const unsigned length = setup[6] | (setup[7] << 8);
        const std::size_t data_len = static_cast<std::size_t>(u->buffer_length) - 8;
        // The top bit of the first setup byte means device to host. The answer is cut to the room
        // behind the setup packet: with a 26-byte buffer 18 bytes are left, so an answer of 40
        // bytes is copied as 18.
        if (setup[0] & 0x80) {
            const upssim::Bytes in = d.adapter.control(setup, nullptr, 0, now);
            const std::size_t m = in.size() < data_len ? in.size() : data_len;
            std::memcpy(buf->data + 8, in.data(), m);
            // The actual length counts the data stage alone, without the 8 setup bytes, which is
            // how libusb reads it.
            d.finish(x, 0, static_cast<int>(m));
        } else {
            // Takes the smaller of the length the setup packet announces and the data really in
            // the buffer, so the adapter never reads past its end.
            const std::size_t m = length < data_len ? length : data_len;
            d.adapter.control(setup, buf->data + 8, m, now);
            d.finish(x, 0, static_cast<int>(m));
        }
    } else if (u->type == USBDEVFS_URB_TYPE_INTERRUPT || u->type == USBDEVFS_URB_TYPE_BULK) {
        // Bit 7 of the endpoint address is the direction: 0x81 is IN, 0x01 is OUT. Bulk transfers
        // are handled just like interrupt ones.
        if (u->endpoint & 0x80) {
            d.in_wait.push_back(x);
        } else {
            d.adapter.out_report(buf ? buf->data : nullptr, static_cast<std::size_t>(u->buffer_length), now);
            d.finish(x, 0, u->buffer_length);
        }
    } else {
        g_object_unref(urb);
        if (buf) g_object_unref(buf);
        return EINVAL;
    }
    // Needed after both directions: a new IN URB may find a report already queued, and a control
    // or OUT transfer may have made the adapter queue one for a URB that waits.
    d.feed_in();
    return 0;
}

// Answers one ioctl: the outcome is worked out under the device's lock into `err`, and the single
// completion at the end sends it. Cases therefore leave by `break`, never by `return`, or the
// program would hang in its ioctl.
gboolean handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* d = static_cast<Device*>(user);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result = 0;
    int err = 0;
    bool idle = false;
    {
        std::lock_guard<std::mutex> g(d->lock);
        // Counted before anything is checked, so refused requests and those to an unplugged device
        // count as well.
        ++d->requests[request_name(request)];
        const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
        // A device that is gone still hands out its finished URBs, so that the program gets each
        // transfer back. With two left in `done`, two reaps succeed and the third sees ENODEV.
        if (d->gone && !(reap && !d->done.empty())) {
            err = ENODEV;
        } else {
            switch (request) {
                case USBDEVFS_SUBMITURB: err = submit(*d, arg); break;
                // Neither form waits here: the blocking request also gets EAGAIN when nothing is
                // done.
                case USBDEVFS_REAPURB:
                case USBDEVFS_REAPURBNDELAY: {
                    if (d->done.empty()) {
                        err = EAGAIN;
                        idle = true;
                        break;
                    }
                    Urb x = d->done.front();
                    d->done.pop_front();
                    UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
                    if (!slot) {
                        err = EFAULT;
                    } else {
                        // Stores the address the URB has in the program, by which libusb finds the
                        // transfer it belongs to. The references kept since the submit are given
                        // up only after this.
                        umockdev_ioctl_data_set_ptr(slot, 0, x.urb);
                        g_object_unref(slot);
                    }
                    if (x.buf) g_object_unref(x.buf);
                    g_object_unref(x.urb);
                    break;
                }
                case USBDEVFS_DISCARDURB: {
                    // The argument of this request is the URB's address itself, not a pointer to
                    // it, so it is read straight from `arg` and compared with the address each
                    // waiting URB has in the program.
                    unsigned long addr = 0;
                    if (arg->data_len >= static_cast<int>(sizeof addr)) std::memcpy(&addr, arg->data, sizeof addr);
                    // Stands unless a waiting URB matches. One that has already finished is not
                    // found in `in_wait`, gets EINVAL and keeps its result to be reaped.
                    err = EINVAL;
                    for (auto it = d->in_wait.begin(); it != d->in_wait.end(); ++it) {
                        if (it->urb->client_addr != addr) continue;
                        // Copied first, because erasing destroys the entry and invalidates the
                        // iterator; for the same reason the loop must end after a match. A
                        // discarded URB still has to be reaped and then shows -ENOENT.
                        Urb x = *it;
                        d->in_wait.erase(it);
                        d->finish(x, -ENOENT, 0);
                        err = 0;
                        break;
                    }
                    break;
                }
                case USBDEVFS_CLAIMINTERFACE: {
                    // Interface 0 is the only one there is. With "usbhid" bound the claim gets
                    // EBUSY, and it succeeds once the driver has been detached.
                    UMockdevIoctlData* i = resolve(arg, 0, sizeof(unsigned));
                    // Held by a kernel driver: the kernel refuses the claim.
                    if (!i) err = EFAULT;
                    else if (*reinterpret_cast<unsigned*>(i->data) != 0) err = EINVAL;
                    else if (!d->driver.empty()) err = EBUSY;
                    else d->claimed = true;
                    if (i) g_object_unref(i);
                    break;
                }
                // Releasing leaves the kernel driver detached; binding it again takes a
                // USBDEVFS_CONNECT of its own.
                case USBDEVFS_RELEASEINTERFACE: {
                    if (!d->claimed) err = EINVAL;
                    d->claimed = false;
                    break;
                }
                case USBDEVFS_GETDRIVER: {
                    UMockdevIoctlData* g = resolve(arg, 0, sizeof(usbdevfs_getdriver));
                    if (!g) {
                        err = EFAULT;
                        break;
                    }
                    auto* gd = reinterpret_cast<usbdevfs_getdriver*>(g->data);
                    // A claimed interface belongs to usbfs, which the kernel names as its driver
                    // like any other. ENODATA means nobody holds it.
                    if (d->claimed) std::snprintf(gd->driver, sizeof gd->driver, "usbfs");
                    else if (!d->driver.empty()) std::snprintf(gd->driver, sizeof gd->driver, "%s", d->driver.c_str());
                    else err = ENODATA;
                    g_object_unref(g);
                    break;
                }
                case USBDEVFS_DISCONNECT_CLAIM: {
                    UMockdevIoctlData* c = resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
                    if (!c) {
                        err = EFAULT;
                        break;
                    }
                    const auto* dc = reinterpret_cast<usbdevfs_disconnect_claim*>(c->data);
                    // Detach and claim in one step under the lock, so no other request can come
                    // between them. Having no driver bound is no error here, unlike with
                    // USBDEVFS_DISCONNECT.
                    if (dc->interface != 0) err = EINVAL;
                    else if (d->claimed) err = EBUSY;
                    else {
                        d->driver.clear();
                        d->claimed = true;
                    }
                    g_object_unref(c);
                    break;
                }
                case USBDEVFS_IOCTL: {
                    UMockdevIoctlData* c = resolve(arg, 0, sizeof(usbdevfs_ioctl));
                    if (!c) {
                        err = EFAULT;
                        break;
                    }
                    const auto* io = reinterpret_cast<usbdevfs_ioctl*>(c->data);
                    // This request wraps another one meant for the interface's driver; detach and
                    // attach arrive this way. The field is an int and the constants are unsigned,
                    // hence the casts.
                    if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                        if (d->driver.empty()) err = ENODATA;
                        d->driver.clear();
                    } else if (io->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                        // The driver can't come back while a program holds the interface, so the
                        // release has to come before the attach.
                        if (d->claimed) err = EBUSY;
                        else d->driver = d->home_driver;
                    } else {
                        err = ENOTTY;
                    }
                    g_object_unref(c);
                    break;
                }
                case USBDEVFS_GET_CAPABILITIES: {
                    UMockdevIoctlData* c = resolve(arg, 0, sizeof(std::uint32_t));
                    if (c) {
                        *reinterpret_cast<std::uint32_t*>(c->data) = USBDEVFS_CAP_BULK_CONTINUATION;
                        g_object_unref(c);
                    } else {
                        err = EFAULT;
                    }
                    break;
                }
                // Accepted without any effect: the claim, the driver and the waiting URBs stay as
                // they are.
                case USBDEVFS_SETCONFIGURATION:
                case USBDEVFS_SETINTERFACE:
                case USBDEVFS_CLEAR_HALT:
                case USBDEVFS_RESET: break;
                default: err = ENOTTY; break;
            }
        }
    }
    // Slept outside the lock, so that a test or another handler can use the device meanwhile.
    if (idle) g_usleep(1000);
    if (err) result = -1;
    umockdev_ioctl_client_complete(client, result, err);
    return TRUE;
}

void client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer user) {
    // The program closed the node (or ended): the kernel gives the interface back to
    // its driver only when asked, so only the claim goes.
    auto* d = static_cast<Device*>(user);
    std::lock_guard<std::mutex> g(d->lock);
    d->claimed = false;
    // Nobody is left to reap these, and reports must not go into the buffers of a program that has
    // closed the node.
    d->drop_urbs();
}

// Describes the adapter to umockdev and then hooks up its device node; returns "" or the reason it
// failed. For port 1 and device number 2 the paths are /sys/devices/pci0000:00/usb1/1-1 and
// /dev/bus/usb/001/002. `d` must keep its address afterwards, since the handlers are given a
// pointer to it.
std::string add_to_bed(UMockdevTestbed* bed, Device& d, int devnum, int port) {
    char sys[64], node[32];
    std::snprintf(sys, sizeof sys, "/devices/pci0000:00/usb1/1-%d", port);
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", devnum);
    const upssim::Bytes desc = d.adapter.descriptors();
    const unsigned vid = usbsim::adapter_vendor(d.type, d.ups_vendor), pid = usbsim::adapter_product(d.type);
    // The descriptors go in twice, as the content of the device node and as the sysfs attribute,
    // so each of their bytes takes four characters of this buffer. The minor number is the device
    // number less one, as the kernel numbers the first bus.
    char text[2048];
    std::snprintf(text, sizeof text,
                  "P: %s\nN: %s=%s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/%s\nE: PRODUCT=%x/%x/100\n"
                  "E: BUSNUM=001\nE: DEVNUM=%03d\nE: MAJOR=189\nE: MINOR=%d\nE: DRIVER=usb\n"
                  "A: busnum=1\nA: devnum=%d\nA: speed=12\nA: bConfigurationValue=1\nA: bNumConfigurations=1\n"
                  "A: idVendor=%04x\nA: idProduct=%04x\nA: dev=189:%d\nH: descriptors=%s\n",
                  sys, node, hex(desc.data(), desc.size(), "").c_str(), node, vid, pid, devnum, devnum - 1, devnum,
                  vid, pid, devnum - 1, hex(desc.data(), desc.size(), "").c_str());
    GError* e = nullptr;
    if (!umockdev_testbed_add_from_string(bed, text, &e)) {
        std::string why = e ? e->message : "add_from_string failed";
        if (e) g_error_free(e);
        return why;
    }
    d.syspath = std::string("/sys") + sys;
    d.devnode = std::string("/dev/") + node;
    d.devnum = devnum;
    d.handler = umockdev_ioctl_base_new();
    // Connected before the handler is attached to the node, so that the first request already
    // finds them.
    g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(handle_ioctl), &d);
    g_signal_connect(d.handler, "client-vanished", G_CALLBACK(client_vanished), &d);
    if (!umockdev_testbed_attach_ioctl(bed, d.devnode.c_str(), d.handler, &e)) {
        std::string why = e ? e->message : "attach_ioctl failed";
        if (e) g_error_free(e);
        return why;
    }
    return "";
}

}  // namespace

Testbed::Testbed() : impl_(std::make_unique<Impl>()) { impl_->bed = umockdev_testbed_new(); }

// The handlers hold plain pointers to the devices, so they are detached here, before `impl_` frees
// the devices. The list also contains the devices that replug has replaced.
Testbed::~Testbed() {
    for (auto& d : impl_->devices) {
        if (d->handler) {
            umockdev_testbed_detach_ioctl(impl_->bed, d->devnode.c_str(), nullptr);
            g_object_unref(d->handler);
        }
    }
    g_object_unref(impl_->bed);
}

std::string Testbed::root() const {
    gchar* r = umockdev_testbed_get_root_dir(impl_->bed);
    std::string s = r ? r : "";
    g_free(r);
    return s;
}

std::vector<std::string> Testbed::env(const std::string& asan_runtime) const {
    // The AddressSanitizer runtime refuses to start unless it comes first among the loaded
    // libraries, so umockdev's library goes behind it.
    const std::string preload = (asan_runtime.empty() ? "" : asan_runtime + ":") + "libumockdev-preload.so.0";
    return {"UMOCKDEV_DIR=" + root(), "LD_PRELOAD=" + preload};
}

std::string Testbed::plug(int type, unsigned ups_vendor, const std::vector<std::string>& units, int* index) {
    std::lock_guard<std::mutex> g(impl_->lock);
    auto d = std::make_unique<Device>(type, ups_vendor);
    // All units are parsed before the bed is touched, so a bad description leaves no half-plugged
    // adapter behind; the reason starts with the unit that caused it.
    for (const std::string& u : units) {
        const std::string e = upssim::add_unit_option(d->line, u.c_str());
        if (!e.empty()) return u + ": " + e;
    }
    Device* dp = d.get();
    // The callbacks keep a plain pointer, which stays good when `d` moves into the list, because
    // only the unique_ptr moves.
    d->adapter.log = [dp](const char* what, const std::uint8_t* b, std::size_t n) {
        dp->logged.push_back({mono_ms(), what, hex(b, n, " ")});
    };
    // What the units send becomes input reports and goes at once to any URB that waits. This takes
    // no lock, so calls into the line must be made with the device's lock held.
    d->line.send = [dp](const upssim::Bytes& b, int) {
        dp->adapter.answer(b);
        dp->feed_in();
    };
    d->units = units;
    d->home_driver = d->driver = type == 2 ? "cypress_m8" : "usbhid";
    // The adapter with number i sits on port i + 1, and replug relies on this to find the same
    // port again.
    const int port = static_cast<int>(impl_->devices.size()) + 1;
    const std::string e = add_to_bed(impl_->bed, *d, g_next_devnum++, port);
    if (!e.empty()) return e;
    if (index) *index = static_cast<int>(impl_->devices.size());
    impl_->devices.push_back(std::move(d));
    return "";
}

void Testbed::unplug(int index) {
    std::lock_guard<std::mutex> g(impl_->lock);
    // at() throws std::out_of_range for a number that was never given out; the other methods that
    // take an index do the same.
    Device& d = *impl_->devices.at(static_cast<std::size_t>(index));
    {
        std::lock_guard<std::mutex> dg(d.lock);
        d.gone = true;
        // The kernel ends what was in flight with "shut down"; later requests see no device.
        while (!d.in_wait.empty()) {
            Urb x = d.in_wait.front();
            d.in_wait.pop_front();
            d.finish(x, -ESHUTDOWN, 0);
        }
    }
    // Called with the device's lock released, so a request in progress can still finish.
    umockdev_testbed_remove_device(impl_->bed, d.syspath.c_str());
}

// Expects unplug to have been called first: it neither marks the old device as gone nor removes
// it, and the new one takes the same sysfs path.
void Testbed::replug(int index) {
    std::lock_guard<std::mutex> g(impl_->lock);
    Device& old = *impl_->devices.at(static_cast<std::size_t>(index));
    // A fresh device in the old one's place (the old node stays, answering "no device",
    // for a program that still holds it).
    auto d = std::make_unique<Device>(old.type, old.ups_vendor);
    // The units are built anew from their descriptions, which plug has already accepted.
    for (const std::string& u : old.units) upssim::add_unit_option(d->line, u.c_str());
    Device* dp = d.get();
    d->adapter.log = [dp](const char* what, const std::uint8_t* b, std::size_t n) {
        dp->logged.push_back({mono_ms(), what, hex(b, n, " ")});
    };
    d->line.send = [dp](const upssim::Bytes& b, int) {
        dp->adapter.answer(b);
        dp->feed_in();
    };
    d->units = old.units;
    d->home_driver = d->driver = old.home_driver;
    {
        std::lock_guard<std::mutex> dg(old.lock);
        // The log carries on across the replug, while the request counts start again from zero.
        d->logged = old.logged;
    }
    add_to_bed(impl_->bed, *d, g_next_devnum++, index + 1);
    // The old device moves to the end of the list, where it stays alive for its handlers, and the
    // new one takes over its number. After replug(0) with one adapter the old one is entry 1, so
    // the next plug returns 2 and uses port 3.
    impl_->devices.push_back(std::move(impl_->devices[static_cast<std::size_t>(index)]));
    impl_->devices[static_cast<std::size_t>(index)] = std::move(d);
}

std::vector<Logged> Testbed::log(int index) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    Device& d = *impl_->devices.at(static_cast<std::size_t>(index));
    std::lock_guard<std::mutex> dg(d.lock);
    // A copy made under the lock, so the caller can go through it while the adapter logs more.
    return d.logged;
}

std::string Testbed::driver(int index) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    Device& d = *impl_->devices.at(static_cast<std::size_t>(index));
    std::lock_guard<std::mutex> dg(d.lock);
    return d.driver;
}

bool Testbed::claimed(int index) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    Device& d = *impl_->devices.at(static_cast<std::size_t>(index));
    std::lock_guard<std::mutex> dg(d.lock);
    return d.claimed;
}

void Testbed::empty_reports(int index, int n) {
    std::lock_guard<std::mutex> g(impl_->lock);
    Device& d = *impl_->devices.at(static_cast<std::size_t>(index));
    std::lock_guard<std::mutex> dg(d.lock);
    d.adapter.empty_reports(n);
    // Without this a URB that already waits would get the new reports only after the program's
    // next transfer.
    d.feed_in();
}

void Testbed::raw_report(int index, const std::vector<std::uint8_t>& report) {
    std::lock_guard<std::mutex> g(impl_->lock);
    Device& d = *impl_->devices.at(static_cast<std::size_t>(index));
    std::lock_guard<std::mutex> dg(d.lock);
    d.adapter.report(report);
    d.feed_in();
}

unsigned Testbed::requests(int index, const std::string& name) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    Device& d = *impl_->devices.at(static_cast<std::size_t>(index));
    std::lock_guard<std::mutex> dg(d.lock);
    // Looked up with find, so that asking for a name never seen gives 0 and adds no entry.
    auto it = d.requests.find(name);
    return it == d.requests.end() ? 0 : it->second;
}

}  // namespace usbbed
