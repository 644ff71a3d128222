// Device set-up and close: every unit record is zeroed, then each configured unit is
// copied in, identified and given its shutdown parameters and event state; the
// serial line is opened (its units marked failed when it cannot be), then the network
// share. Main thread, once at start; the engine keeps its own copy of all it derives.
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/model_id.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"
#include "foundation/unit_conf.h"
#include "sharecom/quelm_decode.h"
#include "sharecom/serial_line.h"
#include "sharecom/torva_decode.h"
#include "trelvane/comm_timer.h"
#include "trelvane/device_setup.h"
#include "trelvane/engine_calls.h"
#include "trelvane/html_pages.h"
#include "trelvane/startup_report.h"
#include "trelvane/status_test.h"

// Builds the run-time state of the configured units from INI before the daemon detaches and before
// any worker starts. For each named unit, FillShared fills the shared record, looks up the model,
// derives the engine's settings in DevSetup, and only then publishes the shutdown fields from
// there. Links are opened after the loop, because the loop also settles the serial settings and
// counts the units of each link kind. FilledShared is 0 during the work and 1 at its end, even
// when there is no shared block. CloseComm is the counterpart at stop and needs the records still
// attached.
std::atomic<std::uint8_t> FilledShared{0};
int tcpip_dev = 0;
int snmp_dev = 0;
int tcpip_error = 0;
// Stays 1 until FillShared finds both INI.Network.SNMP set and at least one unit of link kind 2.
int snmp_error = 1;
UnitSetup DevSetup[MaxUps];

namespace {

constexpr std::uint8_t kCommError = 255;
constexpr const char* kGeneralError = "! General error !";
constexpr std::uint8_t kQuelmSetupStatus = 8;  // first QUELM status character before any answer
constexpr unsigned kMaxUpsOffDelay = 32767;    // the record's UPS-off delay is signed

// Kinds 0 and 1 share the one serial line, so they are counted, opened and marked failed together.
// Kind 2 belongs to neither this test nor network_kind and has its own counter.
bool serial_kind(unsigned kind) { return kind == 0 || kind == 1; }
bool network_kind(unsigned kind) { return kind >= 3 && kind <= 5; }

// The family is not set here, since INI holds only the model text; FillShared adds it after the
// model lookup. Connection is cut to its low byte with the same mask as in keep_unit_conf and
// derive_setup, so the three copies agree.
void copy_unit(int d, DeviceRecord& r) {
    const UpsRecord& u = INI.Ups[d];
    bytes::text_put(r.name, sizeof r.name, bytes::text_view(u.Name, sizeof u.Name));
    bytes::text_put(r.host, sizeof r.host, bytes::text_view(u.IPAddress, sizeof u.IPAddress));
    bytes::text_put(r.model_text, sizeof r.model_text, bytes::text_view(u.Type, sizeof u.Type));
    bytes::text_put(r.serial, sizeof r.serial, bytes::text_view(u.Serial, sizeof u.Serial));
    r.link_kind = static_cast<std::uint8_t>(u.Connection & 0xFF);
    r.remote_device = u.Device;
    r.password = u.Password;
    r.address = u.Address;
    r.torva_variant = 0;
    r.port_index = 0;
}

// The daemon's own copy of the unit's settings, which every thread reads instead of the
// record (others may write the block).
void keep_unit_conf(int d, std::uint8_t family) {
    const UpsRecord& u = INI.Ups[d];
    // The copy is completed in a local and handed over in one call, so no half-filled settings are
    // passed on.
    UnitConf c;
    c.named = true;
    bytes::text_get(c.name, sizeof c.name, u.Name, sizeof u.Name);
    bytes::text_get(c.host, sizeof c.host, u.IPAddress, sizeof u.IPAddress);
    c.link_kind = static_cast<std::uint8_t>(u.Connection & 0xFF);
    c.family = family;
    c.address = u.Address;
    c.remote_device = u.Device;
    c.password = u.Password;
    unit_conf_set(d, c);
}

// The engine's own copy of what the status test and the shutdown need.
void derive_setup(int d, std::uint8_t family) {
    const UpsRecord& u = INI.Ups[d];
    UnitSetup& s = DevSetup[d];
    // Starting from a fresh value drops whatever the slot held. named marks the slot as
    // configured, and mark_kind_failed relies on it to pass over unused slots, whose link_kind of
    // 0 would otherwise look serial.
    s = UnitSetup{};
    s.named = true;
    bytes::text_get(s.name, sizeof s.name, u.Name, sizeof u.Name);
    s.family = family;
    s.link_kind = static_cast<std::uint8_t>(u.Connection & 0xFF);
    s.system_shutdown = u.SystemShutdown;
    s.batt_time = BatteryTimeSeconds(u.SystemShutdownDelay);
    s.runtime_lead = u.SystemShutdownLead;
    // Bit 0 allows the delay rule and bit 1 the lead rule, so a unit with both allowed gets 3.
    s.rules = static_cast<std::uint16_t>((u.SystemShutDelayAllow ? 1 : 0) | (u.SystemShutLeadAllow ? 2 : 0));
    // The field is signed and -1 means none: a delay beyond 32767 s is kept at 32767,
    // and said so.
    s.ups_off_delay = u.UPSShutdown ? static_cast<std::int16_t>(u.UPSShutdownDelay > kMaxUpsOffDelay ? kMaxUpsOffDelay
                                                                                                     : u.UPSShutdownDelay)
                                    : std::int16_t{-1};
    // Reported twice on purpose of reach: the start-up report is shown by trelvane_main before it
    // detaches, and the event log line remains afterwards.
    if (u.UPSShutdown && u.UPSShutdownDelay > kMaxUpsOffDelay) {
        StartupProblem("[UPS_%02d] \"%s\": UPSShutdownDelay %u is above %u s: the UPS-off delay is %u s", d, s.name,
                       static_cast<unsigned>(u.UPSShutdownDelay), kMaxUpsOffDelay, kMaxUpsOffDelay);
        char line[160];
        std::snprintf(line, sizeof line, "UPSShutdownDelay %u of [UPS_%02d] is above %u s: the UPS-off delay is %u s",
                      static_cast<unsigned>(u.UPSShutdownDelay), d, kMaxUpsOffDelay, kMaxUpsOffDelay);
        Log_event(line, 99);
    }
    s.restart = u.UPSReboot ? std::int16_t{1} : std::int16_t{-1};
    s.have_sensor = u.HaveSensor;
}

// Takes the derived values from DevSetup rather than deriving them again, so derive_setup must
// have run for this unit first; otherwise the record and the engine would disagree.
void publish_shutdown_fields(int d, DeviceRecord& r) {
    const UpsRecord& u = INI.Ups[d];
    const UnitSetup& s = DevSetup[d];
    r.batt_time_limit = s.batt_time;
    r.runtime_lead = s.runtime_lead;
    r.reserved1064 = 0;
    r.pxn_conn_time = u.PXNConnTime;
    r.pxn_timeout = u.PXNTimeout;
    r.shutdown_rules = s.rules;
    r.time_to_shutdown = NoTimeToShutdown;
    r.ups_off_delay = s.ups_off_delay;
    r.restart_minutes = s.restart;
    set_alive_stamp(r, static_cast<std::uint32_t>(trv_now()));
}

void trace_unit(int d, const DeviceRecord& r) {
    const UpsRecord& u = INI.Ups[d];
    // One byte longer than the INI fields, which leaves room for a terminator when a field is
    // filled to its last byte.
    char host[sizeof u.IPAddress + 1], type[sizeof u.Type + 1];
    bytes::text_get(host, sizeof host, u.IPAddress, sizeof u.IPAddress);
    bytes::text_get(type, sizeof type, u.Type, sizeof u.Type);
    printfc("Device type: %u   ", static_cast<unsigned>(r.family));
    switch (r.link_kind) {
        case 0: printfc("Connection: %s   ", "Serial"); break;
        case 1: printfc("Connection: %s   ", "Modem "); break;
        case 2: printfc("Connection: %s (%s)  ", "SNMP  ", host); break;
        case 3:
        case 4:
        case 5: printfc("Connection: %s (%s)  ", "TCPIP ", host); break;
        default: printfc("Connection: %s   ", "?     "); break;
    }
    printfc("Name: %s  PRTK: %s\n\r", DevSetup[d].name, type);
}

// Reads the link kind from DevSetup, so it is of use only after the set-up loop has filled that
// table.
void mark_kind_failed(bool (*kind_of)(unsigned)) {
    for (int d = 0; d < MaxUps; ++d)
        if (DevSetup[d].named && kind_of(DevSetup[d].link_kind)) MarkUnitFailed(d);
}

}  // namespace

std::uint16_t BatteryTimeSeconds(std::uint16_t minutes) {
    // The product is formed in 32 bits and capped before it is narrowed: 1092 minutes give 65520
    // s, while 1093 would give 65580 and are held at 65535 instead of wrapping to 44.
    const std::uint32_t s = static_cast<std::uint32_t>(minutes) * 60u;
    return static_cast<std::uint16_t>(s > 0xFFFFu ? 0xFFFFu : s);
}

// The failure goes into the record's own fields and into its dd part, so a reader of either sees
// the same state. UpravaUPSShutStatus comes last, after all these fields are written.
void MarkUnitFailed(int d) {
    if (d < 0 || d >= MaxUps || !SM_DEV[d]) return;
    DeviceRecord& r = *SM_DEV[d];
    rec_store_u8(r, offsetof(DeviceRecord, comm_code), kCommError);
    bytes::text_put(r.comm_code_text, sizeof r.comm_code_text, kGeneralError);
    bytes::text_put(r.link_message, sizeof r.link_message, sys_mess[11]);
    r.dd.comm_status = kCommError;
    bytes::text_put(r.dd.status_msg, sizeof r.dd.status_msg, sys_mess[11]);
    bytes::text_put(r.dd.comm_text, sizeof r.dd.comm_text, kGeneralError);
    UpravaUPSShutStatus(r);
}

// Only the event block belongs to unit d. The sensor, data-log and group resets take no unit;
// DataLogInit, for one, clears the sample clocks of all units. That does no harm during set-up,
// but a call for one unit while the daemon is sampling would restart the grid of the others. A d
// out of range runs just the common resets.
void MainTestInit(int d) {
    SensorStateInit();
    DataLogInit();
    if (d >= 0 && d < MaxUps) {
        const std::uint8_t family = DevSetup[d].family;
        const JobRecord* jobs = family == FamilyQuelmSts ? INI.StsJobs : INI.Jobs;
        for (int e = 0; e < DeviceEventCount; ++e) {
            EventState& ev = UpsEvents[d][e];
            ev = EventState{};
            // Below StatusEventCount the events come in pairs: the even index starts with polarity
            // 0 and armed, the odd one with polarity 1 and not armed. Indexes 2 and 3 are such a
            // pair. From StatusEventCount on, both fields are 0 whatever the index.
            const bool back_half = e < StatusEventCount && (e & 1);
            ev.polarity = back_half ? 1 : 0;
            ev.not_armed = back_half ? 1 : 0;
            ev.text = DefaultEventText(family, e);
            LoadActions(ev.action, jobs[e]);
        }
        UpsOffRequest[d] = 0;
    }
    GroupStateInit();
}

void FillShared() {
    system_info();
    FilledShared = 0;
    serial_dev = 0;
    tcpip_dev = 0;
    snmp_dev = 0;
    std::memset(DevSetup, 0, sizeof DevSetup);
    unit_conf_reset();
    StatusTestReset();
    if (!SM) {
        printfc("\n\rNo shared block: no unit is set up");
        FilledShared = 1;
        return;
    }

    PublishTimeToShutdown(NoTimeToShutdown);
    SM->any_system_shutdown = 0;
    SM->save_files = INI.System.SaveFiles;
    SM->event_log = INI.System.EventLog;
    SM->net_check_rate = INI.Network.CheckRate;
    // The settings in memory are changed, not just skipped, so later readers of INI see both as 0
    // whatever the configuration file said.
    if (INI.System.EnabledGroups == 0) {
        INI.System.DeviceActions = 0;
        INI.System.DisableShutdownForSingleUPS = 0;
    }

    // Whatever an earlier run left in the records must not raise an event before the
    // unit has answered: every record, used or not, starts from zero.
    for (DeviceRecord* r : SM_DEV)
        if (r) std::memset(static_cast<void*>(r), 0, sizeof *r);
    torva_decode_reset(-1);  // nor may a debounce begun before the records were cleared
    quelm_decode_reset(-1);

    printfc("\n\r");
    for (int d = 0; d < MaxUps; ++d) {
        DeviceRecord* rp = SM_DEV[d];
        const UpsRecord& u = INI.Ups[d];
        // An empty name means the slot is not configured; its record stays zeroed and
        // DevSetup[d].named false. Slots are not closed up, so d remains the unit's number in INI,
        // SM_DEV and DevSetup alike.
        if (!rp || u.Name[0] == 0) continue;
        DeviceRecord& r = *rp;
        copy_unit(d, r);
        const std::string_view model = bytes::text_view(u.Type, sizeof u.Type);
        // The lookup leaves its result in FindModel, which is read below for the family and the
        // baud rate, so no other lookup may come in between. A failed one is reported, but the
        // rest of the set-up still runs for the unit.
        if (!FindUpsModelTxt(model)) {
            beep();
            const std::string name(bytes::text_view(u.Name, sizeof u.Name));
            StartupProblem("[UPS_%02d] \"%s\": %s: the unit is never polled", d, name.c_str(),
                           ModelTextProblem(model).c_str());
        }
        r.family = FindModel.family;
        r.dd.setup_marker = 1;
        if (r.family == FamilyQuelm) r.dd.status_bytes[0] = kQuelmSetupStatus;
        // Must come before publish_shutdown_fields and trace_unit, which both read DevSetup[d].
        derive_setup(d, r.family);
        keep_unit_conf(d, r.family);

        const unsigned kind = r.link_kind;
        if (serial_kind(kind)) {
            // One serial line: the last serial unit's port and model rate win.
            bytes::text_put(INI.Serial.Device, sizeof INI.Serial.Device, bytes::text_view(u.Port, sizeof u.Port));
            INI.Serial.Baudrate = FindModel.baud;
            INI.Serial.Bits = 8;
            INI.Serial.Stop = 0;
            INI.Serial.Parity = 0;
        }
        // Cleared before the loop and only ever set in it, so one unit with SystemShutdown is
        // enough.
        if (u.SystemShutdown) SM->any_system_shutdown = 1;
        publish_shutdown_fields(d, r);
        trace_unit(d, r);
        if (serial_kind(kind))
            ++serial_dev;
        else if (kind == 2)
            ++snmp_dev;
        else if (network_kind(kind))
            ++tcpip_dev;
        for (SensorEntry& s : r.dd.sensors) s.state = SENSOR_ABSENT;
        UpravaUPSShutStatus(r);
        MainTestInit(d);
    }
    printfc("\n\r");

    // The port is opened once, after the loop, because any later serial unit may still replace the
    // device and rate. Modem units count in serial_dev too, so a set-up with only those opens the
    // port as well.
    if (serial_dev > 0) {
        PrepareSerialEngine();
        serial_error = open_serial_port();
        if (serial_error != SERIAL_OPEN_OK) {
            Log_event(LangText[25], 99);
            const std::string dev(bytes::text_view(INI.Serial.Device, sizeof INI.Serial.Device));
            StartupProblem("serial port \"%s\" cannot be opened: %s: the units on the serial line are not polled",
                           dev.c_str(), serial_open_failure());
            // A failed port does not end start-up: only units of kinds 0 and 1 are marked, and the
            // network set-up below still runs.
            mark_kind_failed(serial_kind);
        } else {
            set_RTS();
        }
    }

    printfc("\n\r");
    SM->base_port = INI.Network.Port;
    FillSharedNetwork();
    if (INI.Network.SNMP && snmp_dev > 0) snmp_error = 0;
    HtmlCheckOutputDir();
    GsmCheckSettings();

    printfc("\n\r");
    if (bDebug) sleepp(1);
    // Stored last: the atomic store makes the plain writes before it visible to a thread that
    // reads 1 here.
    FilledShared = 1;
}

// The readings are declared invalid before the links close, so they are not taken as current
// afterwards; DataLogSample, for example, writes no line while data_valid is 0. stop_common calls
// this before clear_SM, and only when no worker is left that could still use a port.
void CloseComm() {
    for (DeviceRecord* r : SM_DEV)
        if (r) rec_store_u8(*r, offsetof(DeviceRecord, data_valid), 0);
    close_serial_port();
    CloseCommNetwork();
    ModemCloseComm();
    GsmCloseComm();
}
