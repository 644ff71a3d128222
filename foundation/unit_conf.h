// The daemon's own copy of every unit's settings (name, link, family, address, host,
// remote unit, password), taken from the configuration by device set-up before any worker
// runs. Polling, routing, replies and log lines read them here, never back from the shared
// block, which other programs may write: the block only shows them.
#pragma once
#include <cstdint>

struct DeviceRecord;

struct UnitConf {
    bool named = false;         // [UPS_NN] Name set: the slot is in use
    char name[21] = {};         // terminated
    char host[21] = {};         // [UPS_NN] IPAddress, terminated
    std::uint8_t link_kind = 0; // low byte of Connection
    std::uint8_t family = 0;    // model family code
    std::uint8_t address = 0;   // serial address
    std::uint16_t remote_device = 0;
    std::uint16_t password = 0;
};

// Device set-up, main thread, while no worker runs: every slot unused, and from now on the
// table (not the records) speaks for the units.
void unit_conf_reset();
void unit_conf_set(int slot, const UnitConf& c);

// The settings of slot 0..15 (an unused slot outside). Until device set-up filled the
// table (a test driving an engine over records it built by hand) the record speaks.
UnitConf unit_conf(int slot);
bool unit_named(int slot);
// Slot of a record of the shared block, -1 for any other record.
int unit_slot_of(const DeviceRecord* rec);
// The settings behind a record: its slot's own copy, or, for a record outside the block,
// the record's own fields.
UnitConf unit_conf_of(const DeviceRecord& rec);

// The TORVA poll variant learned from the unit's answers: kept here and shown in the record.
std::uint8_t unit_torva_variant(const DeviceRecord& rec);
void set_unit_torva_variant(DeviceRecord& rec, std::uint8_t variant);
