// The main loop's call into the polling engine, and how the engine is driven by build:
// with worker threads the workers run the request ticks, the read passes and the network
// work, and the main loop only the alive stamps; in trelone every main-loop pass runs the
// network work, one engine tick and one non-blocking read pass. It never blocks the loop.
#include <atomic>
#include <ctime>

#include "foundation/console.h"
#include "sharecom/answer_sink.h"
#include "sharecom/serial_engine.h"
#include "sharecom/serial_line.h"
#include "sharecom/torva_decode.h"
#include "sharecom/udp_transport.h"
#include "trelvane/build_switches.h"
#include "trelvane/comm_timer_seam.h"
#include "trelvane/daemon.h"
#include "trelvane/device_setup.h"

namespace {

void network_step() {
    NetworkComm(real_time.load());
}
int tcpip_open_error() { return tcpip_error; }
int snmp_open_error() { return snmp_error; }

// The engine's view of the network side: the step (run by CommTimer in trelone only)
// and the open errors that decide the alive stamps of the network and SNMP units.
const SercomNetwork kNetwork{network_step, tcpip_open_error, snmp_open_error};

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
}

void DaemonCommTimer() {
    static std::atomic<bool> network_known{false};
    if (!network_known.exchange(true)) {
        // Also without serial units (PrepareSerialEngine then never runs).
        sercom_set_network(&kNetwork);
        sercom_set_single_thread(main_loop_drives_serial());
        sercom_set_nocomm(bDebugNoComm != 0);
    }
    CommTimer(static_cast<std::time_t>(real_time.load()));
}
