// Device set-up as far as the device layers exist: copies the configured units into
// their records, publishes the header fields of set-up and opens the serial line;
// the full set-up (model identification, event state, UDP sockets) replaces this file.
// It must never pretend that a unit is polled or a port is open when it is not.
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/shared_block.h"
#include "sharecom/serial_line.h"
#include "trelvane/device_setup.h"

// Fills each named unit's record straight from the configuration and opens the serial line when at
// least one unit uses it. FillShared closes the FilledShared gate, publishes the header fields,
// runs copy_unit for each named slot and counts the serial units, then tries the port and marks
// those units failed if it does not open. The gate opens at the end, or at once when there is no
// shared block. No model is looked up, so every unit carries family 255. CloseComm clears the
// validity flags and closes the port.
std::atomic<std::uint8_t> FilledShared{0};

namespace {

constexpr std::uint8_t kFamilyNone = 255;
constexpr std::uint8_t kCommError = 255;
constexpr const char* kGeneralError = "! General error !";

// The first byte of the name decides. The set-up loop and the failure pass both use this test, so
// they pick the same units.
bool unit_named(int d) { return INI.Ups[d].Name[0] != 0; }

// A unit whose port failed shows the general error until the process ends.
void mark_failed(DeviceRecord* r) {
    // The pointer is not checked here; the caller tests SM_DEV[d] first.
    r->comm_code = kCommError;
    bytes::text_put(r->comm_code_text, sizeof r->comm_code_text, kGeneralError);
    bytes::text_put(r->link_message, sizeof r->link_message, sys_mess[11]);
}

void copy_unit(int d, DeviceRecord* r) {
    const UpsRecord& u = INI.Ups[d];
    bytes::text_put(r->name, sizeof r->name, bytes::text_view(u.Name, sizeof u.Name));
    bytes::text_put(r->host, sizeof r->host, bytes::text_view(u.IPAddress, sizeof u.IPAddress));
    bytes::text_put(r->model_text, sizeof r->model_text, bytes::text_view(u.Type, sizeof u.Type));
    bytes::text_put(r->serial, sizeof r->serial, bytes::text_view(u.Serial, sizeof u.Serial));
    // Only the low byte counts: a Connection of 0x0101 is stored as 1.
    r->link_kind = static_cast<std::uint8_t>(u.Connection & 0xFF);
    r->remote_device = u.Device;
    r->password = u.Password;
    r->address = u.Address;
    r->torva_variant = 0;
    r->port_index = 0;
    r->family = kFamilyNone;
    r->batt_time_limit = static_cast<std::uint16_t>(u.SystemShutdownDelay * 60u);
    r->runtime_lead = u.SystemShutdownLead;
    r->reserved1064 = 0;
    r->pxn_conn_time = u.PXNConnTime;
    r->pxn_timeout = u.PXNTimeout;
    // Bit 0 is the battery-time rule and bit 1 the runtime-lead rule: a unit allowing just the
    // second gets 2.
    r->shutdown_rules = static_cast<std::uint16_t>((u.SystemShutDelayAllow ? 1 : 0) | (u.SystemShutLeadAllow ? 2 : 0));
    r->time_to_shutdown = 0xFFFF;
    r->ups_off_delay = u.UPSShutdown ? static_cast<std::int16_t>(u.UPSShutdownDelay) : std::int16_t{-1};
    r->restart_minutes = u.UPSReboot ? std::int16_t{1} : std::int16_t{-1};
    r->alive_stamp = real_time.load();
    for (auto& s : r->dd.sensors) s.state = SENSOR_ABSENT;
}

}  // namespace

void FillShared() {
    system_info();
    FilledShared = 0;
    serial_dev = 0;
    // Must come before the first use of SM below. The gate is still opened, so that workers
    // waiting on it are not held for ever.
    if (!SM) {
        FilledShared = 1;
        return;
    }
    SM->time_to_shutdown = 0xFFFF;
    SM->any_system_shutdown = 0;
    SM->save_files = INI.System.SaveFiles;
    SM->event_log = INI.System.EventLog;
    SM->net_check_rate = INI.Network.CheckRate;
    if (INI.System.EnabledGroups == 0) {
        INI.System.DeviceActions = 0;
        INI.System.DisableShutdownForSingleUPS = 0;
    }
    printfc("\n\r");
    for (int d = 0; d < SM_UNITS; ++d) {
        DeviceRecord* r = SM_DEV[d];
        if (!r) continue;
        if (!unit_named(d)) {
            // Only the name is emptied; the slot's other fields stay as they were.
            r->name[0] = 0;
            continue;
        }
        copy_unit(d, r);
        const UpsRecord& u = INI.Ups[d];
        const unsigned kind = u.Connection & 0xFF;
        if (kind == 0 || kind == 1) {
            // All serial units share one INI.Serial entry, so the last one in slot order decides
            // the port. The baud rate is not touched here, and the configured one stands.
            bytes::text_put(INI.Serial.Device, sizeof INI.Serial.Device, bytes::text_view(u.Port, sizeof u.Port));
            INI.Serial.Bits = 8;
            INI.Serial.Stop = 0;
            INI.Serial.Parity = 0;
            ++serial_dev;
        }
        // One unit with SystemShutdown is enough; later units do not clear the flag.
        if (u.SystemShutdown) SM->any_system_shutdown = 1;
        // The extra byte holds the terminator when a name or type fills its whole field.
        char name[sizeof u.Name + 1], type[sizeof u.Type + 1];
        bytes::text_get(name, sizeof name, u.Name, sizeof u.Name);
        bytes::text_get(type, sizeof type, u.Type, sizeof u.Type);
        printfc("Device type: %u   Name: %s  PRTK: %s\n\r", static_cast<unsigned>(r->family), name, type);
    }
    printfc("\n\r");
    if (serial_dev > 0) {
        serial_error = open_serial_port();
        if (serial_error != SERIAL_OPEN_OK) {
            if (INI.System.EventLog) Log_event(LangText[25], 99);
            // The loop above keeps no list of serial units, so they are found again from INI with
            // the same low-byte test that counted them.
            for (int d = 0; d < SM_UNITS; ++d) {
                const unsigned kind = INI.Ups[d].Connection & 0xFF;
                if (unit_named(d) && (kind == 0 || kind == 1) && SM_DEV[d]) mark_failed(SM_DEV[d]);
            }
        } else {
            // Reached only with an open port, which the control line needs.
            set_RTS();
        }
    }
    printfc("\n\r");
    SM->base_port = INI.Network.Port;
    SM->client_port = 0;  // no networked units are served until the UDP transport is set up
    printfc("\n\r");
    // Stored last, so a worker that sees 1 finds the records and the result of the port opening in
    // place.
    FilledShared = 1;
}

void CloseComm() {
    // Records are marked invalid before the port closes; slots without a record are passed over.
    for (auto* r : SM_DEV)
        if (r) r->data_valid = 0;
    close_serial_port();
}
