// The main loop's call into the polling engine. Until the worker threads exist the
// main loop drives the serial engine in every build: the line is read non-blocking and
// each cycle runs the alive stamps, the network step, one engine tick and one read
// pass. The worker-thread module replaces this file; it must never block the main loop.
#include <ctime>

#include "foundation/console.h"
#include "sharecom/answer_sink.h"
#include "sharecom/serial_engine.h"
#include "sharecom/serial_line.h"
#include "sharecom/torva_decode.h"
#include "trelvane/comm_timer_seam.h"
#include "trelvane/daemon.h"

// Weak until the engine's definitions are linked into every build.
void CommTimer(std::time_t now) __attribute__((weak));
void sercom_set_single_thread(bool on) __attribute__((weak));
void sercom_set_nocomm(bool on) __attribute__((weak));

namespace {
template <typename F>
bool linked(F* f) { return f != nullptr; }
}  // namespace

bool main_loop_drives_serial() { return true; }

void PrepareSerialEngine() {
    set_torva_answer_handler(&torva_answer_sink);
    serial_set_nonblocking(main_loop_drives_serial());
    if (linked<void(bool)>(&sercom_set_single_thread)) sercom_set_single_thread(main_loop_drives_serial());
    if (linked<void(bool)>(&sercom_set_nocomm)) sercom_set_nocomm(bDebugNoComm != 0);
}

void DaemonCommTimer() {
    void (*tick)(std::time_t) = &CommTimer;
    if (tick) tick(static_cast<std::time_t>(real_time.load()));
}
