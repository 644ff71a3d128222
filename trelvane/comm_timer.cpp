// The main loop's call into the polling engine, and how the engine is driven by build:
// with worker threads the workers run the request ticks, the read passes and the network
// work, and the main loop only the alive stamps; in trelone every main-loop pass runs the
// network work, one engine tick and one non-blocking read pass. It never blocks the loop.
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "foundation/clock.h"
#include "foundation/console.h"
#include "sharecom/answer_sink.h"
#include "sharecom/frames.h"
#include "sharecom/serial_engine.h"
#include "sharecom/serial_line.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/torva_decode.h"
#include "sharecom/udp_transport.h"
#include "trelvane/build_switches.h"
#include "trelvane/comm_timer.h"
#include "trelvane/daemon.h"
#include "trelvane/device_setup.h"
#include "trelvane/main_loop.h"
#if TRV_USB
#include "usb_com/usb_link.h"
#endif

namespace {

// Datagrams were left waiting by the last network step (more than its share).
std::atomic<bool> g_net_more{false};

void network_step() { g_net_more = NetworkComm(static_cast<std::uint32_t>(trv_now())) != 0; }
int tcpip_open_error() { return tcpip_error; }
int snmp_open_error() { return snmp_error; }

// The engine's view of the network side: the step (run by CommTimer in trelone only)
// and the open errors that decide the alive stamps of the network and SNMP units.
const SercomNetwork kNetwork{network_step, tcpip_open_error, snmp_open_error};

#if TRV_USB
// The USB link the serial line is handed (trelvane only): "USB" as Device sends
// through it, and the serial reader takes its packets.
int usb_init() { return USB_COM_Init(); }
int usb_close() { return USB_COM_Close(); }
int usb_send(const std::uint8_t* bytes, int n) { return Send_USB_Packet(bytes, n); }
int usb_opened() { return USB_Opened(); }
const SerialUsbLink kUsbLink{usb_init, usb_close, usb_send, usb_opened, usb_set_trace_level};
#endif

}  // namespace

bool main_loop_drives_serial() { return !build::threads; }

void PrepareSerialEngine() {
    set_torva_answer_handler(&torva_answer_sink);
    // Non-blocking in every build: trelone's pass must end when no byte waits, and the
    // serial reader waits for bytes itself (poll with the stop request), never in a read.
    serial_set_nonblocking(true);
    sercom_set_single_thread(main_loop_drives_serial());
    sercom_set_nocomm(bDebugNoComm != 0);
    sercom_set_network(&kNetwork);
    // The engine starts with the line and serves this process's posted requests at once.
    serial_set_engine_start(&init_sercom);
    serial_rq_set_wake(&sercom_wake);
#if TRV_USB
    serial_set_usb_link(&kUsbLink);
    sercom_set_usb_reader(&Get_USB_Packet);
#endif
}

void DaemonCommTimer() {
    static std::atomic<bool> network_known{false};
    if (!network_known.exchange(true)) {
        // Also without serial units (PrepareSerialEngine then never runs).
        sercom_set_network(&kNetwork);
        sercom_set_single_thread(main_loop_drives_serial());
        sercom_set_nocomm(bDebugNoComm != 0);
    }
    CommTimer(trv_now());
}

void DaemonCommPause(unsigned max_ms) {
    constexpr unsigned kTickMs = 250;
    if (g_net_more.load()) return;
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const unsigned to_second = static_cast<unsigned>(1000 - wall.tv_nsec / 1000000L);
    const unsigned ms = std::min({max_ms, kTickMs, to_second});
    pollfd p[4];
    int n = 0;
    const int stop_fd = stop_wake_fd();
    if (stop_fd >= 0) p[n++] = pollfd{stop_fd, POLLIN, 0};
    const int line_at = n;
    const int line = (serial_dev > 0 && serial_error == 0 && !serial_on_usb()) ? port : -1;
    if (line >= 0) p[n++] = pollfd{line, POLLIN, 0};
    for (const int sock : {pasive_udp_socket, active_udp_socket})
        if (sock >= 0) p[n++] = pollfd{sock, POLLIN, 0};
    if (n == 0 || (stop_fd >= 0 && stop_requested())) {
        if (n == 0) stop_wait_ms(ms);
        return;
    }
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int r;
    do {
        r = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(ms));
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || line < 0) return;
    // A line that hung up or failed stays "ready" for ever: wait out the pause instead.
    const short rev = p[line_at].revents;
    int waiting = 0;
    const bool bytes = (rev & POLLIN) && ::ioctl(line, FIONREAD, &waiting) == 0 && waiting > 0;
    if ((rev & (POLLHUP | POLLERR | POLLNVAL)) && !bytes) {
        stop_wait_ms(ms);
        return;
    }
    // The first bytes of an answer: the rest but its last byte is waited for at the line's
    // speed (on the stop request and the sockets only), so that the next pass reads it in
    // one call rather than a pass a byte; the next pause takes the last byte as it comes.
    if (!bytes || r != 1) return;
    const long due = static_cast<long>(collector_bytes_due()) - waiting - 1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long used_us = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000L;
    const long us = std::min(due * serial_byte_us(), static_cast<long>(ms) * 1000L - used_us);  // within the pause
    if (due <= 0 || us <= 0) return;
    if (line_at + 1 < n) std::copy(p + line_at + 1, p + n, p + line_at);
    --n;
    const timespec t{us / 1000000L, (us % 1000000L) * 1000L};
    if (n == 0) {
        stop_wait_ms(static_cast<unsigned>((us + 999) / 1000));
        return;
    }
    while (::ppoll(p, static_cast<nfds_t>(n), &t, nullptr) < 0 && errno == EINTR) {
    }
}
