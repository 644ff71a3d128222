// The 16-bit status word of a unit, rebuilt from its family's decoded bytes, with
// the on-battery bookkeeping beside it; the bit helpers for byte arrays; and the whole,
// race-free access to the record fields that threads share. Reads only the unit's own
// record; never touches a bit outside 0..255; never changes the record's layout.
#pragma once
#include <cstddef>
#include <cstdint>

struct DeviceRecord;

// Status-word bits.
inline constexpr std::uint16_t SW_OVERLOAD = 0x0001;
inline constexpr std::uint16_t SW_BATT_LOW = 0x0002;     // on battery with battery low
inline constexpr std::uint16_t SW_ON_BATTERY = 0x0004;
inline constexpr std::uint16_t SW_BYPASS = 0x0008;
inline constexpr std::uint16_t SW_ALARM_SUMMARY = 0x0010;
inline constexpr std::uint16_t SW_STANDBY = 0x0020;
inline constexpr std::uint16_t SW_LINE_INTERACTIVE = 0x1000;
inline constexpr std::uint16_t SW_COMM_LOST = 0x8000;

// Bit n of a byte array is bit n % 8 of byte n / 8; n is 0..255.
// 0 when the array is absent or n is outside 0..255.
int test_bit(const std::uint8_t* bits, int n);
// Sets (value non-zero) or clears bit n; nothing for an absent array or a bad n.
void set_bit(std::uint8_t* bits, int n, int value);

// Rebuilds the status word, runtime, capacity and the on-battery fields of the
// record from its decoded data, with the process clock (trv_now) as now. The viewer's variant
// (ProgramKind PrgQuorvix) differs in the bypass and standby bits of family 14.
// Safe to call from several threads at once: the rebuilds of this process run one at
// a time (the on-battery count is a read-modify-write), and every field it writes is
// stored whole.
void UpravaUPSShutStatus(DeviceRecord& rec);
void UpravaUPSShutStatus(DeviceRecord* rec);  // nothing for null
// Runs `change` on the record and then, when it returns true, rebuilds the record, as
// one step: no rebuild of another thread sees the change half done (a network unit's
// whole DeviceData is replaced at once). `change` must not rebuild itself.
void ChangeAndRebuild(DeviceRecord& rec, bool (*change)(DeviceRecord& rec, const void* ctx), const void* ctx);
// Clears what the rebuild keeps (status word, on-battery start, time and count, runtime
// and capacity), in step with the rebuilds of other threads.
void ClearUPSShutStatus(DeviceRecord& rec);

// ---- Fields that threads share ---------------------------------------------------
// Loads and stores of one field at byte offset `off` of a record (offsetof(DeviceRecord,
// f)), made whole: an atomic access where the field is naturally aligned, as the shared
// fields below are inside the shared block; a copy that sits elsewhere unaligned is
// taken byte-wise (only its own thread uses such a copy). Relaxed order: each value
// stands on its own.
std::uint8_t rec_load_u8(const DeviceRecord& rec, std::size_t off);
std::uint16_t rec_load_u16(const DeviceRecord& rec, std::size_t off);
std::uint32_t rec_load_u32(const DeviceRecord& rec, std::size_t off);
void rec_store_u8(DeviceRecord& rec, std::size_t off, std::uint8_t v);
void rec_store_u16(DeviceRecord& rec, std::size_t off, std::uint16_t v);
void rec_store_u32(DeviceRecord& rec, std::size_t off, std::uint32_t v);

// The rebuild's results as another thread reads them.
std::uint16_t status_word_of(const DeviceRecord& rec);
std::uint16_t runtime_of(const DeviceRecord& rec);
std::uint16_t capacity_of(const DeviceRecord& rec);
// The alive stamp, written by the main loop's alive stamps and by the serial request
// engine: always whole.
void set_alive_stamp(DeviceRecord& rec, std::uint32_t now);
std::uint32_t alive_stamp_of(const DeviceRecord& rec);
