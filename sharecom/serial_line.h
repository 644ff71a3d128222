// The one serial line to the UPS units: open it raw 8N1 at the unit's rate, read and
// write bytes, discard input, set RTS, close it. In the full build a Device of "USB" is
// routed to the USB link instead. Never report a failed open as success.
#pragma once
#include <termios.h>

#include <cstdint>

// Only one line exists; port-index arguments are ComPort - 1 = 0 and are ignored.
inline constexpr int ComPort = 1;

extern char use_port[100];  // path of the device node, bounded copy of [Serial_00] Device
extern int port;            // descriptor of the open line, -1 when closed
extern termios oldtio;      // settings found at open, restored at close
extern termios newtio;      // settings applied at open
extern int pport;           // copy of `port` after a successful open

// Counters of device set-up read here and by the polling engine: units of link kind 0 or
// 1, and the result of open_serial_port (0 = open).
extern int serial_dev;
extern int serial_error;

// Results of open_serial_port.
inline constexpr int SERIAL_OPEN_OK = 0;
inline constexpr int SERIAL_NO_UNIT = 1;
inline constexpr int SERIAL_OPEN_FAILED = 20;

// The USB link as the full build provides it. Installed once before the line is opened;
// without it (trelnousb, trelone) "USB" is opened as a path like any other name.
struct SerialUsbLink {
    int (*init)();                                   // 0 opened
    int (*close)();
    int (*send)(const std::uint8_t* bytes, int n);  // one transfer
    int (*opened)();                                 // non-zero while usable
    void (*set_trace_level)(int level);
};
void serial_set_usb_link(const SerialUsbLink* link);
// The single-threaded build opens the line non-blocking, so a read pass ends as soon as
// no byte waits.
void serial_set_nonblocking(bool on);
// 1 while the line is routed to the USB link.
int serial_on_usb();

// What an opened line starts: the daemon hands in its polling engine's start
// (init_sercom) at set-up. Without one (the viewer, this layer's own tests) opening the
// line starts nothing. Null takes it back.
void serial_set_engine_start(void (*start)());

// 0 opened, 1 no serial unit, 20 open failed (also for an empty Device). On success the
// port state in the shared block gets its poll interval and enabled byte and the engine
// start handed in, if any, runs.
int open_serial_port();
void close_serial_port();
// True after a read found the line's end or an error (its device went away).
bool serial_line_broken();
// The line's descriptor as another thread reads it (the engine may open it again).
int serial_port_fd();
// Opens the configured line again in place of the broken one (same path and rate, the
// engine's state kept): 0 open, -1 still not there.
int serial_reopen();
// Why the last open_serial_port failed, for the user ("" after a successful open):
// the system's reason, or that another process holds the line.
const char* serial_open_failure();
// Opens `use_port` at `rate` bit/s (300..38400). 0 ok, -1 failed.
int setup_tty(int rate);
void close_tty();

int s_flush(int index);
int s_write(int byte);
int s_write_block(const std::uint8_t* bytes, int n);
int s_read();  // 0..255, or -1 when no byte was delivered
// What has arrived, in one read call: up to `cap` bytes into buf, their number (0 when
// none waits or the line failed; a failure is noted as by s_read).
int s_read_block(std::uint8_t* buf, int cap);
// Microseconds one byte takes on the open line (10 bit times at its rate); 0 without one.
long serial_byte_us();
void set_RTS();
void s_putch(int index, int byte);
void ddelay(int ms);  // returns at once by design: callers must not be delayed

// termios speed constant of an accepted rate, or 0.
speed_t serial_speed(int rate);
