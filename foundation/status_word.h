// The 16-bit status word of a unit, rebuilt from its family's decoded bytes, with
// the on-battery bookkeeping beside it; and the bit helpers for byte arrays.
// Reads only the unit's own record; never touches a bit outside 0..255.
#pragma once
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
// record from its decoded data, with real_time as now. The viewer's variant
// (ProgramKind PrgQuorvix) differs in the bypass and standby bits of family 14.
void UpravaUPSShutStatus(DeviceRecord& rec);
void UpravaUPSShutStatus(DeviceRecord* rec);  // nothing for null
