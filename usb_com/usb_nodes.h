// The small device-node layer under the USB link: a USB device is a directory of nodes
// "<vendor>.<product>/<n>", one node per endpoint (cntrl0, if0in1, if0out2) and a status
// node beside each (devstat, cntrl0stat, ...) whose read gives the current status as a
// number. Two builds: through libusb on the host (usb_nodes_libusb.cpp, the daemon's),
// and as files under a root directory (usb_nodes_tree.cpp, for the link's own tests).
// Failures that mean the device has gone are reported as ENODEV; "no data yet" as
// EAGAIN. Never raises SIGPIPE in the calling program.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The root the node paths are shown under (the node tree's directory: usb_root.cpp, or a
// program's own).
extern const char* const usb_node_root;

// Node open modes.
inline constexpr int USB_NODE_READ = 0;
inline constexpr int USB_NODE_READ_NB = 1;  // read, non-blocking
inline constexpr int USB_NODE_RW = 2;
inline constexpr int USB_NODE_WRITE = 3;

// "<root>/<dir>/<node>" into out (cap bytes); false when it does not fit.
bool usb_node_path(const char* dir, const char* node, char* out, std::size_t cap);
// Opens node `node` of device directory `dir` (relative to the root; a tree node
// close-on-exec and never as a controlling terminal). The descriptor, or -1 with errno
// set (ENODEV: no such device, EACCES: it may not be opened, EBUSY: held elsewhere).
int usb_node_open(const char* dir, const char* node, int mode);
// The status a status node shows now; -1 with errno when it cannot be read.
int usb_node_status(int fd);
// One write of n bytes; the count written, or -1 (errno ENODEV when the device is gone).
ssize_t usb_node_write(int fd, const void* p, std::size_t n);
// One read of at most n bytes that waits at most wait_ms for data (0: not at all); the
// count read, or -1 with errno EAGAIN (nothing yet) or ENODEV (the device is gone).
ssize_t usb_node_read(int fd, void* p, std::size_t n, int wait_ms);
// Closes fd when open and sets it to -1.
void usb_node_close(int& fd);
