// The system shutdown procedure: the code-98 log line, UPS-off to the units concerned,
// the site's ups_shut.scr, the long wait, and (hibernation) the reset of the monitoring
// state. Main thread. Its waits keep the heartbeat fresh and end early on a stop
// request; it never shuts the host down itself, the site's script does.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/clock.h"
#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/msg_scripts.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"
#include "sharecom/serial_engine.h"
#include "sharecom/ups_requests.h"
#include "trelvane/device_setup.h"
#include "trelvane/engine_calls.h"
#include "trelvane/gsm.h"
#include "trelvane/main_loop.h"
#include "trelvane/shutdown_timing.h"
#include "trelvane/status_test.h"
#include "trelvane/worker_threads.h"

ShutdownTiming ShutdownPauses{};

namespace {

constexpr int kShutdownText = 12;

// The daemon's keep-alive step inside the waits of a UPS request: one cycle of the main
// loop with flag 0 (bookkeeping only, never a status test), then the engine's stamps.
void daemon_keepalive() {
    main_looping(0);
    CommTimer();
    worker_keep_heartbeat();
}

// The engine's own set-up copy for the routing of a request (never values read back out
// of the shared block): link kind and family from set-up, the rest from the configuration.
int settings_from_setup(unsigned unit, UpsRoute& r) {
    if (unit >= static_cast<unsigned>(MaxUps) || !DevSetup[unit].named) return UPSRQ_BAD_UNIT;
    const UnitSetup& s = DevSetup[unit];
    const UpsRecord& u = INI.Ups[unit];
    r.link_kind = s.link_kind;
    r.family = s.family;
    r.address = u.Address;
    bytes::text_get(r.host, sizeof r.host, u.IPAddress, sizeof u.IPAddress);
    r.device = u.Device;
    r.password = u.Password;
    return 0;
}

// Installed when the engine is linked in: the UPS requests of this process then keep
// the daemon alive while they wait, trace, and route from the set-up copy.
struct RequestHooks {
    RequestHooks() {
        ups_rq_keepalive = daemon_keepalive;
        ups_rq_daemon = true;
        ups_rq_slot_settings = settings_from_setup;
    }
} g_request_hooks;

// A pause that keeps the main loop's bookkeeping running; true when a stop ended it.
bool pause(unsigned ms) { return ms != 0 && main_wait(ms) != 0; }

void log_start(std::uint8_t reason) {
    char line[160];
    if (reason == ReasonOnBattery)
        std::snprintf(line, sizeof line, "%s             [%u-%u]", lang_text(kShutdownText), reason,
                      static_cast<unsigned>(TypeOfAcFailShutdown));
    else
        std::snprintf(line, sizeof line, "%s             [%u]", lang_text(kShutdownText), reason);
    Log_event(line, 98);
}

const char* ups_off_failure_text(int r) {
    switch (r) {
        case UPSRQ_NO_FRAME: return "the model has no UPS-off frame";
        case UPSRQ_TIMEOUT: return "no answer";
        case UPSRQ_BUSY: return "request mailbox busy";
        case UPSRQ_NO_TRANSPORT: return "no route to the unit";
        case UPSRQ_BAD_UNIT: return "no such unit";
        default: return "refused";
    }
}

// A UPS that will not switch off must be known to the operator: one line in the event
// log under the unit's name, beside the shutdown's own line.
void report_ups_off_failure(int d, int r) {
    printfc("\n\rUPS off of device %d failed (%d)", d, r);
    char line[96];
    std::snprintf(line, sizeof line, "UPS off not delivered: %s", ups_off_failure_text(r));
    const std::uint16_t dev = actual_ctrl_dev.load(), group = actual_ctrl_group.load();
    actual_ctrl_dev = static_cast<std::uint16_t>(d);
    actual_ctrl_group = 0xFFFF;
    Log_event(line, 98);
    actual_ctrl_dev = dev;
    actual_ctrl_group = group;
}

void ups_off_requested_units() {
    for (int d = 0; d < MaxUps; ++d) {
        if (UpsOffRequest[d] != 1) continue;
        printfc("\n\rSendUpsOff ... Device:%i", d);
        const UnitSetup& u = DevSetup[d];
        if (u.ups_off_delay != 0 && u.ups_off_delay != -1) {
            const std::uint16_t restart = u.restart == -1 ? UPS_NO_RESTART : static_cast<std::uint16_t>(u.restart);
            const int r = DalvorUPSOFF(static_cast<unsigned>(d), static_cast<std::uint16_t>(u.ups_off_delay), restart);
            if (r != UPSRQ_OK && r != UPSRQ_NOTHING) report_ups_off_failure(d, r);
            pause(ShutdownPauses.after_ups_off_ms);
        }
        SetUpsOffRequest(d, 2);
    }
}

void ups_off_group(int g) {
    if (g < 0 || g >= MaxGroups) return;
    const GroupRecord& gr = INI.Groups[g];
    if (!gr.AllowedUPSShutdown) return;
    const std::uint16_t restart = gr.AllowedUPSReboot ? 1 : UPS_NO_RESTART;
    for (int k = 0; k < MaxGroupMembers; ++k) {
        const std::uint16_t member = GroupMember(gr, k);
        if (member == 0 || member > MaxUps) continue;
        const int d = member - 1;
        printfc("\n\rDalvorUPSOFF (G:%X) ... Device:%i(%i)  Delay:%i Reboot:%i", g, k, d,
                static_cast<int>(gr.UPSShutdownDelay), static_cast<int>(restart));
        const int r = DalvorUPSOFF(static_cast<unsigned>(d), gr.UPSShutdownDelay, restart);
        if (r != UPSRQ_OK && r != UPSRQ_NOTHING) report_ups_off_failure(d, r);
        pause(ShutdownPauses.after_ups_off_ms);
    }
}

// The site's shutdown script, run once per procedure; its path quoted for the shell.
void run_shutdown_script() {
    const std::string script = std::string(ProgramDir) + "ups_shut.scr";
    if (file_exist(script.c_str()) == 0) return;
    printfc("\n\rRun shutdown script");
    std::string cmd;
    shell_quote(cmd, script);
    const int st = run_command(cmd.c_str());
    if (st != 0) printfc("\n\rShutdown script returned %d", st);
}

// The monitoring state as after set-up, so that a host waking from hibernation is
// watched afresh: every event inactive with no start and no last runs (an event still
// active is timed from scratch), no time to shutdown, no measured values.
void hibernation_reset() {
    const std::uint32_t now = static_cast<std::uint32_t>(trv_wall_seconds());
    set_agent_running(1);
    real_time = now;
    publish_heartbeat(now);
    const std::uint32_t beat = worker_clock_s();
    for (std::atomic<std::uint32_t>* hb : {&SerialRQTimerProcessId_time, &NetworkTimerProcessId_time,
                                           &ModemProcessId_time, &GSMModemProcessId_time, &WAPProcessId_time})
        if (hb->load() != 0) hb->store(beat);
    PublishTimeToShutdown(NoTimeToShutdown);
    for (int d = 0; d < MaxUps; ++d) {
        if (DeviceRecord* r = SM_DEV[d]) ClearUPSShutStatus(*r);
        for (EventState& ev : UpsEvents[d]) {
            ev.active = 0;
            ev.since = 0;
            for (ActionState& a : ev.action) a.last_run = 0;
        }
    }
    GroupStateInit();
    PomShutdownNow = 0;
    PomTimeToShutdown = NoTimeToShutdown;
}

}  // namespace

int System_shutdown(int mode) {
    printfc("\n\rStart system shutdown procedure");
    log_start(CD.reason);
    set_agent_running(0);
    // The SMS of the event that started the shutdown (and any before it) leave before
    // the UPS units are told to switch off and the script halts the host; an SMS that
    // still cannot leave is logged with its recipient at the stop.
    GsmWaitForQueued();

    if (mode == 2)
        ups_off_group(CD.group);
    else
        ups_off_requested_units();

    // The UPS units are on their way off: from here the host must go down, so the
    // script runs even when a stop was asked for meanwhile; only the waits end early.
    bool stopping = pause(ShutdownPauses.before_script_ms);
    run_shutdown_script();
    printfc("\n\rWaiting 30 secs for execute shutdown script ... ");
    if (!stopping) stopping = pause(ShutdownPauses.after_script_ms);
    printfc("\n\rWait ends.");
    if (!stopping) stopping = pause(ShutdownPauses.last_ms);

    if (!INI.System.HibernateSupport || stopping) {
        printfc("\n\rExit of program\n\r");
        return 0;
    }
    printfc("\n\rNot exit - hibernate mode\n\r");
    Log_event("Hibernation state forced", 99);
    hibernation_reset();
    return 0;
}
