// Status word of every model family from the decoded bytes of a DeviceRecord.
// Writes each field as a whole (readers in other threads take it as it is);
// never reads beyond the record.
#include "foundation/status_word.h"

#include <ctime>

#include "foundation/console.h"
#include "foundation/model_id.h"
#include "foundation/shared_block.h"

int test_bit(const std::uint8_t* bits, int n) {
    if (bits == nullptr || n < 0 || n > 255) return 0;
    return (bits[n / 8] >> (n % 8)) & 1;
}

void set_bit(std::uint8_t* bits, int n, int value) {
    if (bits == nullptr || n < 0 || n > 255) return;
    auto m = static_cast<std::uint8_t>(1u << (n % 8));
    if (value)
        bits[n / 8] = static_cast<std::uint8_t>(bits[n / 8] | m);
    else
        bits[n / 8] = static_cast<std::uint8_t>(bits[n / 8] & ~m);
}

namespace {

bool bit(unsigned v, int b) { return ((v >> b) & 1u) != 0; }

void fill_nominal_power(DeviceRecord& rec) {
    DeviceData& dd = rec.dd;
    if (dd.nominal_va != 0) return;
    unsigned code = dd.model_code;
    if (code == 0) code = dd.raw_answer[98] | (dd.raw_answer[99] << 8);
    dd.nominal_va = static_cast<std::uint16_t>(code <= 2999 ? code / 10 : (code - 3000) / 10);
}

std::uint16_t torva_word(const DeviceRecord& rec, bool viewer) {
    const DeviceData& dd = rec.dd;
    const unsigned s = dd.alarm_word;
    const std::uint8_t* d = dd.alarm_bytes;  // d0..d23
    const std::uint8_t b419 = dd.status_bytes[419 - 416];
    const bool d0 = test_bit(d, 0), d12 = test_bit(d, 12), d13 = test_bit(d, 13), d14 = test_bit(d, 14);
    const bool d16 = test_bit(d, 16), d18 = test_bit(d, 18), d19 = test_bit(d, 19), d20 = test_bit(d, 20),
               d23 = test_bit(d, 23);
    const bool s419_1 = bit(b419, 1);

    unsigned w = 0;
    if (bit(s, 7)) w |= 0x0001;
    if (bit(s, 4) && bit(s, 3)) w |= 0x0002;
    if (bit(s, 3)) w |= 0x0004;
    if ((bit(s, 1) || d0 || d12 || d13 || d14) && (viewer || !d19)) w |= 0x0008;
    if ((d[0] & 0xFC) || (d[1] & 0x0F)) w |= 0x0010;
    if (s419_1 || d18 || (!viewer && d19)) w |= 0x0020;
    if (d16) w |= 0x0040;
    if ((b419 & 0xFC) && !s419_1 && !d18) w |= 0x0080;
    if (bit(s, 6)) w |= 0x0100;
    if (bit(s, 2)) w |= 0x0200;
    if (s419_1 || d18) w |= 0x0400;
    if (d19 || d20 || d23) w |= 0x0800;
    return static_cast<std::uint16_t>(w);
}

std::uint16_t quelm_word(const DeviceRecord& rec) {
    const DeviceData& dd = rec.dd;
    const std::uint8_t* st = dd.status_bytes;  // DeviceData bytes 416..427
    const std::uint8_t b417 = st[1], b418 = st[2], b419 = st[3], b420 = st[4];
    unsigned w = dd.flag_byte & 0x7F;
    if (bit(b420, 3)) w |= 0x0010;
    if (bit(b420, 1)) w |= 0x0040;
    if (bit(b418, 0)) w |= 0x0100;
    if (bit(b418, 3)) w |= 0x0200;
    if (bit(b419, 2)) w |= 0x0800;
    if (bit(b417, 2)) w |= 0x1000;
    if (bit(b419, 1)) w |= 0x2000;
    return static_cast<std::uint16_t>(w);
}

void copy_battery(DeviceRecord& rec) {
    const unsigned cap = rec.dd.batt_capacity;
    rec.capacity_pct = static_cast<std::uint16_t>(cap <= 254 ? cap : 0xFFFF);
    rec.runtime_min = rec.dd.runtime;
}

}  // namespace

void UpravaUPSShutStatus(DeviceRecord& rec) {
    if (rec.comm_code > 200) {
        rec.status_word = static_cast<std::uint16_t>(rec.status_word | SW_COMM_LOST);
        rec.onbatt_seconds = 0;
        rec.onbatt_start = 0;
        rec.runtime_min = 0xFFFF;
        rec.capacity_pct = 0xFFFF;
        return;
    }

    const bool viewer = ProgramKind == PrgQuorvix;
    switch (rec.family) {
    case FamilyTorva:
        fill_nominal_power(rec);
        rec.status_word = torva_word(rec, viewer);
        copy_battery(rec);
        break;
    case FamilyQuelm:
        rec.status_word = quelm_word(rec);
        copy_battery(rec);
        break;
    default: rec.status_word = 0; break;
    }

    if ((rec.status_word & SW_ON_BATTERY) == 0) {
        rec.onbatt_seconds = 0;
        rec.onbatt_start = 0;
        return;
    }
    std::uint32_t now = real_time.load(std::memory_order_relaxed);
    // Before the first clock refresh a start of 0 would read as "not on battery".
    if (now == 0) now = static_cast<std::uint32_t>(std::time(nullptr));
    if (rec.onbatt_start == 0) {
        rec.onbatt_start = now;
        rec.onbatt_count = static_cast<std::uint16_t>(rec.onbatt_count + 1);
    }
    rec.onbatt_seconds = static_cast<std::uint16_t>(now - rec.onbatt_start);
}

void UpravaUPSShutStatus(DeviceRecord* rec) {
    if (rec) UpravaUPSShutStatus(*rec);
}
