// The daemon's own unit settings. Written only by device set-up before the workers start
// (they wait for its end flag); read by every thread afterwards.
#include "foundation/unit_conf.h"

#include <atomic>

#include "foundation/bytes.h"
#include "foundation/shared_block.h"

namespace {

// Looks up unit settings by slot or by record and chooses between two sources. Device set-up calls
// unit_conf_reset and then unit_conf_set for each unit; once the reset has raised g_owned, lookups
// by slot read g_conf, and before that they build the answer from the slot's record. A record that
// is in no slot is answered from its own fields.
UnitConf g_conf[SM_UNITS];
std::atomic<bool> g_owned{false};
// Atomic, unlike g_conf, because a variant can be stored after set-up while other threads read it.
std::atomic<std::uint8_t> g_variant[SM_UNITS];

UnitConf from_record(const DeviceRecord& r) {
    UnitConf c;
    // A name alone is not enough: a record with a non-zero port_index counts as unnamed.
    c.named = r.name[0] != 0 && r.port_index == 0;
    bytes::text_get(c.name, sizeof c.name, r.name, sizeof r.name);
    bytes::text_get(c.host, sizeof c.host, r.host, sizeof r.host);
    c.link_kind = r.link_kind;
    c.family = r.family;
    c.address = r.address;
    c.remote_device = r.remote_device;
    c.password = r.password;
    return c;
}

}  // namespace

void unit_conf_reset() {
    for (int i = 0; i < SM_UNITS; ++i) {
        g_conf[i] = UnitConf{};
        g_variant[i] = 0;
    }
    g_owned = true;
}

void unit_conf_set(int slot, const UnitConf& c) {
    if (slot < 0 || slot >= SM_UNITS) return;
    g_conf[slot] = c;
    // A text that fills its whole array loses its last character here, so readers can rely on the
    // terminator.
    g_conf[slot].name[sizeof c.name - 1] = 0;
    g_conf[slot].host[sizeof c.host - 1] = 0;
    g_variant[slot] = 0;
}

UnitConf unit_conf(int slot) {
    if (slot < 0 || slot >= SM_UNITS) return UnitConf{};
    if (g_owned.load()) return g_conf[slot];
    return SM_DEV[slot] ? from_record(*SM_DEV[slot]) : UnitConf{};
}

bool unit_named(int slot) { return unit_conf(slot).named; }

int unit_slot_of(const DeviceRecord* rec) {
    if (rec == nullptr) return -1;
    for (int i = 0; i < SM_UNITS; ++i)
        if (SM_DEV[i] == rec) return i;
    return -1;
}

UnitConf unit_conf_of(const DeviceRecord& rec) {
    const int slot = unit_slot_of(&rec);
    return slot >= 0 ? unit_conf(slot) : from_record(rec);
}

std::uint8_t unit_torva_variant(const DeviceRecord& rec) {
    const int slot = unit_slot_of(&rec);
    if (slot < 0 || !g_owned.load()) return rec.torva_variant;
    return g_variant[slot].load();
}

void set_unit_torva_variant(DeviceRecord& rec, std::uint8_t variant) {
    const int slot = unit_slot_of(&rec);
    if (slot >= 0) g_variant[slot] = variant;
    rec.torva_variant = variant;
}
