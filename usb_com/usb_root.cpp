// The directory under which the USB device nodes are looked for: a setting of the build
// (TRV_USB_ROOT), never of the running program.
#include "usb_com/usb_nodes.h"

#ifndef TRV_USB_ROOT
#define TRV_USB_ROOT "/dev/usb"
#endif

extern const char* const usb_node_root = TRV_USB_ROOT;
