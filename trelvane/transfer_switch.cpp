// Transfer-switch events from the switch's status bytes as the pass copied them. The
// bit table is fixed; a byte outside the status bytes is never read.
#include "trelvane/transfer_switch.h"

#include <cstdint>

#include "foundation/device_data.h"
#include "foundation/event_log.h"
#include "foundation/shared_block.h"
#include "trelvane/status_test.h"

namespace {

// Bit n of status byte 416 + b, as one number: b * 8 + n.
constexpr std::uint8_t bit(int byte, int n) { return static_cast<std::uint8_t>((byte - 416) * 8 + n); }
constexpr int kMaxBits = 6;
struct Row {
    std::uint8_t n;
    std::uint8_t bits[kMaxBits];
};
// Event pair 2p / 2p + 1: any of the row's bits set / none set.
constexpr Row kRows[StatusEventCount / 2] = {
    {6, {bit(417, 3), bit(421, 0), bit(421, 2), bit(421, 3), bit(422, 2), bit(422, 3)}},
    {6, {bit(417, 2), bit(423, 0), bit(423, 2), bit(423, 3), bit(424, 2), bit(424, 3)}},
    {2, {bit(422, 1), bit(424, 1)}},
    {1, {bit(416, 3)}},
    {4, {bit(418, 0), bit(418, 1), bit(420, 3), bit(426, 3)}},
    {1, {bit(420, 2)}},
    {1, {bit(420, 1)}},
    {1, {bit(419, 2)}},
    {1, {bit(418, 2)}},
    {4, {bit(425, 0), bit(425, 1), bit(425, 2), bit(425, 3)}},
    {1, {bit(416, 2)}},
};
static_assert(bit(426, 7) < 8 * sizeof(DeviceData::status_bytes));

int current_unit() {
    const unsigned d = actual_ctrl_dev.load();
    return d < static_cast<unsigned>(MaxUps) ? static_cast<int>(d) : -1;
}

}  // namespace

int TestBasicEventSTSRegroup(int e) {
    const DeviceRecord* rec = PassRecord(current_unit());
    if (!rec || e < 0 || e >= StatusEventCount) return 0;
    const Row& row = kRows[e / 2];
    for (int i = 0; i < row.n; ++i) {
        const int b = row.bits[i];
        if ((rec->dd.status_bytes[b / 8] >> (b % 8)) & 1) return 1;
    }
    return 0;
}

int TestBasicEventSTS() {
    const int d = current_unit();
    const DeviceRecord* rec = PassRecord(d);
    if (!rec) return 0;
    // A switch runs its own actions whatever the group settings say.
    const int count = sensor_present(rec->dd.sensors[0]) ? DeviceEventCount : StatusEventCount;
    for (int e = 0; e < count; ++e) {
        SetEventCondition(d, e, e < StatusEventCount ? TestBasicEventSTSRegroup(e) != 0 : TestBasicEventSensor(e) != 0);
        TestAlarm(e);
    }
    TestAlarmSensor();
    return 0;
}
