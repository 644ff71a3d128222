// Status word of every model family from the decoded bytes of a DeviceRecord, and the
// whole access to the record fields that threads share. The decoded bytes are taken
// once per rebuild, every result is stored whole, and rebuilds never interleave; never
// reads beyond the record.
#include "foundation/status_word.h"

#include <cstring>
#include <ctime>

#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/model_id.h"
#include "foundation/record_copy.h"
#include "foundation/shared_block.h"
#include "foundation/unit_conf.h"

// Inside the shared block (page-aligned, records every DEVICE_RECORD_SIZE bytes after the
// header) the fields that threads share are naturally aligned, so their atomic
// accesses are real ones. onbatt_start is not (odd half-word): only the rebuilds touch
// it, under their lock.
static_assert(DEVICE_RECORD_SIZE % 4 == 0);
// Alignment is checked from the start of the block, not of the record, because the 1970-byte
// header shifts every record by 2 modulo 4. alive_stamp at 1042 passes (1970 + 1042 = 3012), while
// an offset divisible by 4 would fail.
#define TRV_ALIGNED_IN_BLOCK(f, n) \
    static_assert((SHARED_HEADER_SIZE + offsetof(DeviceRecord, f)) % (n) == 0, #f " is not aligned in the block")
TRV_ALIGNED_IN_BLOCK(alive_stamp, 4);
TRV_ALIGNED_IN_BLOCK(status_word, 2);
TRV_ALIGNED_IN_BLOCK(runtime_min, 2);
TRV_ALIGNED_IN_BLOCK(capacity_pct, 2);
TRV_ALIGNED_IN_BLOCK(onbatt_seconds, 2);
TRV_ALIGNED_IN_BLOCK(onbatt_count, 2);
TRV_ALIGNED_IN_BLOCK(dd.alarm_word, 2);
TRV_ALIGNED_IN_BLOCK(dd.batt_capacity, 2);
TRV_ALIGNED_IN_BLOCK(dd.runtime, 2);
TRV_ALIGNED_IN_BLOCK(dd.model_code, 2);
TRV_ALIGNED_IN_BLOCK(dd.nominal_va, 2);
#undef TRV_ALIGNED_IN_BLOCK

// Bits count from the lowest bit of byte 0, so n = 19 is bit 3 of byte 2. The length of the array
// is not known here; the caller must supply at least n / 8 + 1 bytes.
int test_bit(const std::uint8_t* bits, int n) {
    if (bits == nullptr || n < 0 || n > 255) return 0;
    return (bits[n / 8] >> (n % 8)) & 1;
}

// Reads and rewrites the whole byte without atomics, so threads that change different bits of one
// byte need a common lock.
void set_bit(std::uint8_t* bits, int n, int value) {
    if (bits == nullptr || n < 0 || n > 255) return;
    auto m = static_cast<std::uint8_t>(1u << (n % 8));
    if (value)
        bits[n / 8] = static_cast<std::uint8_t>(bits[n / 8] | m);
    else
        bits[n / 8] = static_cast<std::uint8_t>(bits[n / 8] & ~m);
}

// ---- Whole field access -----------------------------------------------------------

namespace {

// Picks the access by the actual address, because a DeviceRecord outside the block may start
// anywhere: the struct is packed. Relaxed order keeps one value whole but says nothing about the
// order of several fields; RecordWrite provides that. The offset is not checked and must leave
// room for T within the record.
template <typename T>
T load(const DeviceRecord& rec, std::size_t off) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&rec) + off;
    if (reinterpret_cast<std::uintptr_t>(p) % sizeof(T) == 0)
        return __atomic_load_n(reinterpret_cast<const T*>(p), __ATOMIC_RELAXED);
    // onbatt_start comes this way in the block (1970 + 1048 = 3018, not divisible by 4). Such a
    // copy may be torn by a concurrent store, so it needs the record's lock.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(DeviceRecord& rec, std::size_t off, T v) {
    unsigned char* p = reinterpret_cast<unsigned char*>(&rec) + off;
    if (reinterpret_cast<std::uintptr_t>(p) % sizeof(T) == 0) {
        __atomic_store_n(reinterpret_cast<T*>(p), v, __ATOMIC_RELAXED);
        return;
    }
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

std::uint8_t rec_load_u8(const DeviceRecord& rec, std::size_t off) { return load<std::uint8_t>(rec, off); }
std::uint16_t rec_load_u16(const DeviceRecord& rec, std::size_t off) { return load<std::uint16_t>(rec, off); }
std::uint32_t rec_load_u32(const DeviceRecord& rec, std::size_t off) { return load<std::uint32_t>(rec, off); }
// These stores take no RecordWrite themselves; a caller that changes measured data must hold one
// around them.
void rec_store_u8(DeviceRecord& rec, std::size_t off, std::uint8_t v) { store(rec, off, v); }
void rec_store_u16(DeviceRecord& rec, std::size_t off, std::uint16_t v) { store(rec, off, v); }
void rec_store_u32(DeviceRecord& rec, std::size_t off, std::uint32_t v) { store(rec, off, v); }

std::uint16_t status_word_of(const DeviceRecord& rec) {
    return load<std::uint16_t>(rec, offsetof(DeviceRecord, status_word));
}
// Each getter returns one whole value without locking, but two calls in a row may see the results
// of different rebuilds.
std::uint16_t runtime_of(const DeviceRecord& rec) { return load<std::uint16_t>(rec, offsetof(DeviceRecord, runtime_min)); }
std::uint16_t capacity_of(const DeviceRecord& rec) {
    return load<std::uint16_t>(rec, offsetof(DeviceRecord, capacity_pct));
}
void set_alive_stamp(DeviceRecord& rec, std::uint32_t now) { store(rec, offsetof(DeviceRecord, alive_stamp), now); }
std::uint32_t alive_stamp_of(const DeviceRecord& rec) {
    return load<std::uint32_t>(rec, offsetof(DeviceRecord, alive_stamp));
}

// ---- Rebuild -----------------------------------------------------------------------

namespace {

// One rebuild at a time in this process (the serial reader, the request engine and the
// network thread all rebuild, and the on-battery start and count are read-modify-write):
// each runs as a record write (record_copy.h), so readers never see one half done.

#define DR_OFF(f) offsetof(DeviceRecord, f)

// The decoded inputs of one rebuild, each taken whole once.
struct Inputs {
    std::uint8_t comm_code, family, flag_byte;
    std::uint16_t alarm_word, batt_capacity, runtime, model_code, nominal_va;
    std::uint8_t alarm_bytes[3];
    std::uint8_t status_bytes[5];  // DeviceData bytes 416..420
    std::uint8_t raw98, raw99;
};

Inputs take_inputs(const DeviceRecord& rec) {
    Inputs in{};
    in.comm_code = load<std::uint8_t>(rec, DR_OFF(comm_code));
    in.family = unit_conf_of(rec).family;  // the daemon's own copy, not the shown one
    in.flag_byte = load<std::uint8_t>(rec, DR_OFF(dd.flag_byte));
    in.alarm_word = load<std::uint16_t>(rec, DR_OFF(dd.alarm_word));
    in.batt_capacity = load<std::uint16_t>(rec, DR_OFF(dd.batt_capacity));
    in.runtime = load<std::uint16_t>(rec, DR_OFF(dd.runtime));
    in.model_code = load<std::uint16_t>(rec, DR_OFF(dd.model_code));
    in.nominal_va = load<std::uint16_t>(rec, DR_OFF(dd.nominal_va));
    for (std::size_t i = 0; i < sizeof in.alarm_bytes; ++i)
        in.alarm_bytes[i] = load<std::uint8_t>(rec, DR_OFF(dd.alarm_bytes) + i);
    for (std::size_t i = 0; i < sizeof in.status_bytes; ++i)
        in.status_bytes[i] = load<std::uint8_t>(rec, DR_OFF(dd.status_bytes) + i);
    // Device data bytes 98 and 99: bytes 2 and 3 of the raw answer, where the answer
    // carries the model code.
    in.raw98 = load<std::uint8_t>(rec, DR_OFF(dd.raw_answer) + 2);
    in.raw99 = load<std::uint8_t>(rec, DR_OFF(dd.raw_answer) + 3);
    return in;
}

bool bit(unsigned v, int b) { return ((v >> b) & 1u) != 0; }

// Fills the nominal power only while it is 0, so a decoded value is kept. Without a model code the
// raw bytes supply one, low byte first: 0xDC and 0x05 make 1500, which gives 150. Codes from 3000
// up drop 3000 first, so 4200 gives 120.
void fill_nominal_power(DeviceRecord& rec, const Inputs& in) {
    if (in.nominal_va != 0) return;
    unsigned code = in.model_code;
    if (code == 0) code = in.raw98 | (in.raw99 << 8);
    store(rec, DR_OFF(dd.nominal_va), static_cast<std::uint16_t>(code <= 2999 ? code / 10 : (code - 3000) / 10));
}

// The same data can give the daemon and the viewer different words, because d19 moves a condition
// only in the daemon. With bit 1 of the alarm word and d19 set alone, the daemon gets 0x0820 and
// the viewer 0x0808.
std::uint16_t torva_word(const Inputs& in, bool viewer) {
    const unsigned s = in.alarm_word;
    const std::uint8_t* d = in.alarm_bytes;  // d0..d23
    const std::uint8_t b419 = in.status_bytes[419 - 416];
    const bool d0 = test_bit(d, 0), d12 = test_bit(d, 12), d13 = test_bit(d, 13), d14 = test_bit(d, 14);
    const bool d16 = test_bit(d, 16), d18 = test_bit(d, 18), d19 = test_bit(d, 19), d20 = test_bit(d, 20),
               d23 = test_bit(d, 23);
    const bool s419_1 = bit(b419, 1);

    unsigned w = 0;
    if (bit(s, 7)) w |= 0x0001;
    if (bit(s, 4) && bit(s, 3)) w |= 0x0002;
    if (bit(s, 3)) w |= 0x0004;
    if ((bit(s, 1) || d0 || d12 || d13 || d14) && (viewer || !d19)) w |= 0x0008;
    // Covers d2 to d7 and d8 to d11; d0 and d12 to d14 count towards 0x0008 instead.
    if ((d[0] & 0xFC) || (d[1] & 0x0F)) w |= 0x0010;
    if (s419_1 || d18 || (!viewer && d19)) w |= 0x0020;
    if (d16) w |= 0x0040;
    // The upper six bits count only when neither bit 1 nor d18 is set, so 0x0080 and 0x0400
    // exclude each other: b419 = 0x04 gives 0x0080, but 0x06 gives 0x0420.
    if ((b419 & 0xFC) && !s419_1 && !d18) w |= 0x0080;
    if (bit(s, 6)) w |= 0x0100;
    if (bit(s, 2)) w |= 0x0200;
    if (s419_1 || d18) w |= 0x0400;
    if (d19 || d20 || d23) w |= 0x0800;
    return static_cast<std::uint16_t>(w);
}

std::uint16_t quelm_word(const Inputs& in) {
    const std::uint8_t* st = in.status_bytes;  // DeviceData bytes 416..420
    const std::uint8_t b417 = st[1], b418 = st[2], b419 = st[3], b420 = st[4];
    // Bit 7 of the flag byte is dropped and nothing below sets 0x0080. The status bytes only add
    // bits: flag byte 0x88 with b420 = 0x08 gives 0x0018.
    unsigned w = in.flag_byte & 0x7F;
    if (bit(b420, 3)) w |= 0x0010;
    if (bit(b420, 1)) w |= 0x0040;
    if (bit(b418, 0)) w |= 0x0100;
    if (bit(b418, 3)) w |= 0x0200;
    if (bit(b419, 2)) w |= 0x0800;
    if (bit(b417, 2)) w |= 0x1000;
    if (bit(b419, 1)) w |= 0x2000;
    return static_cast<std::uint16_t>(w);
}

void put16(DeviceRecord& rec, std::size_t off, std::uint16_t v) { store(rec, off, v); }

void copy_battery(DeviceRecord& rec, const Inputs& in) {
    const unsigned cap = in.batt_capacity;
    // Anything above 254 becomes 0xFFFF, the value also stored when communication is lost.
    put16(rec, DR_OFF(capacity_pct), static_cast<std::uint16_t>(cap <= 254 ? cap : 0xFFFF));
    put16(rec, DR_OFF(runtime_min), in.runtime);
}

// A start of 0 means that no battery period is running, which lets the next rebuild on battery
// open a new one. onbatt_count is left alone.
void not_on_battery(DeviceRecord& rec) {
    put16(rec, DR_OFF(onbatt_seconds), 0);
    store(rec, DR_OFF(onbatt_start), std::uint32_t{0});
}

// The caller must hold RecordWrite, since the start time and the count are read, changed and
// written back here.
void rebuild(DeviceRecord& rec) {
    const Inputs in = take_inputs(rec);
    if (in.comm_code > 200) {
        // The old status bits stay and only the lost mark is added. As the start time is cleared,
        // a unit still on battery when answers return begins a new period and is counted again.
        // The mark does not carry over then, because the word is built anew from 0.
        put16(rec, DR_OFF(status_word), static_cast<std::uint16_t>(load<std::uint16_t>(rec, DR_OFF(status_word)) |
                                                                    SW_COMM_LOST));
        not_on_battery(rec);
        put16(rec, DR_OFF(runtime_min), 0xFFFF);
        put16(rec, DR_OFF(capacity_pct), 0xFFFF);
        return;
    }

    const bool viewer = ProgramKind == PrgQuorvix;
    std::uint16_t word = 0;
    switch (in.family) {
    case FamilyTorva:
        fill_nominal_power(rec, in);
        word = torva_word(in, viewer);
        copy_battery(rec, in);
        break;
    case FamilyQuelm:
        word = quelm_word(in);
        copy_battery(rec, in);
        break;
    // Other families get word 0 and keep their earlier runtime and capacity.
    default: break;
    }
    put16(rec, DR_OFF(status_word), word);

    if ((word & SW_ON_BATTERY) == 0) {
        not_on_battery(rec);
        return;
    }
    const std::uint32_t now = static_cast<std::uint32_t>(trv_now());
    std::uint32_t start = load<std::uint32_t>(rec, DR_OFF(onbatt_start));
    // Only the first rebuild of a battery period sets the start and raises the count. Started at
    // 1000, a rebuild at 1090 stores 90 seconds and leaves the count as it is.
    if (start == 0) {
        start = now;
        store(rec, DR_OFF(onbatt_start), start);
        put16(rec, DR_OFF(onbatt_count), static_cast<std::uint16_t>(load<std::uint16_t>(rec, DR_OFF(onbatt_count)) + 1));
    }
    put16(rec, DR_OFF(onbatt_seconds), static_cast<std::uint16_t>(now - start));
}

}  // namespace

void UpravaUPSShutStatus(DeviceRecord& rec) {
    RecordWrite w(rec);
    rebuild(rec);
}

void UpravaUPSShutStatus(DeviceRecord* rec) {
    if (rec) UpravaUPSShutStatus(*rec);
}

// The change and the rebuild share one record write, so a consistent copy cannot pair new data
// with the old status word. When change returns false the rebuild is skipped, but whatever it
// already wrote stays. A null change means a plain rebuild.
void ChangeAndRebuild(DeviceRecord& rec, bool (*change)(DeviceRecord& rec, const void* ctx), const void* ctx) {
    RecordWrite w(rec);
    if (change == nullptr || change(rec, ctx)) rebuild(rec);
}

// Stores 0 for runtime and capacity, not the 0xFFFF of a lost link, and is the one place here that
// resets onbatt_count. The decoded bytes remain, so the next rebuild derives the word from them
// again.
void ClearUPSShutStatus(DeviceRecord& rec) {
    RecordWrite w(rec);
    put16(rec, DR_OFF(status_word), 0);
    not_on_battery(rec);
    put16(rec, DR_OFF(runtime_min), 0);
    put16(rec, DR_OFF(capacity_pct), 0);
    put16(rec, DR_OFF(onbatt_count), 0);
}
