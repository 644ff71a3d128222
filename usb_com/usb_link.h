// The USB link to a UPS's USB-to-serial adapter: probe of the three known adapters,
// the device descriptor, the bridge's line configuration, frames sent as 4-byte output
// reports over the control pipe (types 0, 1) or 8-byte reports with a count byte over
// the interrupt OUT pipe (type 2), and input taken one report per call, waited for on
// the interrupt IN endpoint. One lock covers every open, close, read and write of the
// nodes: a reopen started by a write never closes a descriptor the reader is inside.
#pragma once
#include <cstddef>
#include <cstdint>

// The vendor number of the UPS's own adapters (types 0 and 1), a build setting.
extern const std::uint16_t usb_ups_vendor;

// -1 none found; else the type of the adapter found (0, 1, 2).
int usb_type();
// The link is usable.
int USB_Opened();
// Trace level of the link (copied from the general trace level at every open).
void usb_set_trace_level(int level);

// 0 opened, 1 no device qualified.
int USB_COM_Init();
// Closes every node; 0.
int USB_COM_Close();
// Sends a frame: 0 sent, 1 nothing to send, 2 a report failed, 3 link not open.
int Send_USB_Packet(const std::uint8_t* bytes, int n);
// One input report: the data bytes delivered into dest (at most cap, at least 10 wanted),
// 0 when none came within the read wait or the link is not open (then the call waits
// that long for an open, so that a reader calling it in a loop does not spin).
int Get_USB_Packet(std::uint8_t* dest, int cap);
// The longest a read waits for an input report (ms): a worker's cycle, so that a reader
// sees a stop as soon as an idle serial reader does.
inline constexpr int USB_READ_WAIT_MS = 250;
// 1 on a big-endian host (its setup packets and descriptor fields are swapped).
int is_sparc();

// ---- For tests -----------------------------------------------------------------------------
// The pauses of the link (200 ms after a report, 50 ms before a bridge read); tests make
// them instant. nullptr: the real sleep.
void usb_set_pause(void (*pause)(unsigned ms));
// The device directories probed, in order ("a5a5.5/0", "a5a5.6/0", "4b4.5500/0").
const char* usb_probe_dir(int type);
// The read wait (ms; negative: the default). Tests shorten it.
void usb_set_read_wait(int ms);
// Re-reads of a bridge report whose count is 0 before the call gives up (returns 0).
inline constexpr int USB_ZERO_REPORT_READS = 8;
