// The device data record as an external byte format: fields written through the
// struct land little-endian at their offsets, sensor temperatures high byte
// first, and a received 676-byte image replaces the data and nothing else.
#include "foundation/device_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "foundation/bytes.h"
#include "foundation/shared_block.h"

namespace {

// One row pairs a setter that goes through the struct member with the offset where the raw bytes
// must show up. A field that moves in the struct then fails its row, because the check does not
// read back through the member.
struct FieldCase {
    const char* name;
    std::size_t offset;
    int width;  // 1, 2 or 4 bytes
    std::function<void(DeviceData&, std::uint32_t)> set;
};

TEST(DeviceData, NumbersLandLittleEndianAtTheirOffsets) {
    const FieldCase cases[] = {
        {"comm_status", 0, 1, [](DeviceData& d, std::uint32_t v) { d.comm_status = static_cast<std::uint8_t>(v); }},
        {"data_time", 32, 4, [](DeviceData& d, std::uint32_t v) { d.data_time = v; }},
        {"model_code", 216, 2, [](DeviceData& d, std::uint32_t v) { d.model_code = static_cast<std::uint16_t>(v); }},
        {"in_volt L3", 254, 2, [](DeviceData& d, std::uint32_t v) { d.in_volt[2] = static_cast<std::uint16_t>(v); }},
        {"in_curr L1", 256, 2, [](DeviceData& d, std::uint32_t v) { d.in_curr[0] = static_cast<std::uint16_t>(v); }},
        {"out_curr L2", 272, 2, [](DeviceData& d, std::uint32_t v) { d.out_curr[1] = static_cast<std::uint16_t>(v); }},
        {"out_load L3", 280, 2, [](DeviceData& d, std::uint32_t v) { d.out_load[2] = static_cast<std::uint16_t>(v); }},
        {"runtime", 290, 2, [](DeviceData& d, std::uint32_t v) { d.runtime = static_cast<std::uint16_t>(v); }},
        {"batt_capacity", 292, 2, [](DeviceData& d, std::uint32_t v) { d.batt_capacity = static_cast<std::uint16_t>(v); }},
        {"temperature", 330, 2, [](DeviceData& d, std::uint32_t v) { d.temperature = static_cast<std::uint16_t>(v); }},
        {"bypass_freq", 396, 2, [](DeviceData& d, std::uint32_t v) { d.bypass_freq = static_cast<std::uint16_t>(v); }},
        {"alarm_word", 398, 2, [](DeviceData& d, std::uint32_t v) { d.alarm_word = static_cast<std::uint16_t>(v); }},
        {"nominal_va", 548, 2, [](DeviceData& d, std::uint32_t v) { d.nominal_va = static_cast<std::uint16_t>(v); }},
        {"setup_marker", 564, 1, [](DeviceData& d, std::uint32_t v) { d.setup_marker = static_cast<std::uint8_t>(v); }},
        {"rating_gn", 622, 2, [](DeviceData& d, std::uint32_t v) { d.rating_gn = static_cast<std::uint16_t>(v); }},
        {"quelm_bit0", 650, 2, [](DeviceData& d, std::uint32_t v) { d.quelm_bit0 = static_cast<std::uint16_t>(v); }},
        {"rating_gn_tenths", 670, 2, [](DeviceData& d, std::uint32_t v) { d.rating_gn_tenths = static_cast<std::uint16_t>(v); }},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Placed at an odd address, as records are in the shared block.
        alignas(8) unsigned char buf[DEVICE_DATA_SIZE + 1] = {};
        // The alignment of 8 makes buf + 1 surely odd; without it buf itself might start at an odd
        // address. The extra byte in the array keeps the shifted record inside it.
        auto* d = reinterpret_cast<DeviceData*>(buf + 1);
        // None of these patterns has a zero byte, which the count below relies on. The bytes of
        // the wider ones differ, so a swapped order shows: 0xBEEF must lie as EF, BE, and would
        // read as 0xEFBE if stored high byte first.
        const std::uint32_t v = c.width == 1 ? 0xA5u : c.width == 2 ? 0xBEEFu : 0x12345678u;
        c.set(*d, v);
        const unsigned char* img = buf + 1;
        std::uint32_t got = c.width == 1 ? img[c.offset] : c.width == 2 ? bytes::le16(img, c.offset) : bytes::le32(img, c.offset);
        EXPECT_EQ(got, v);
        int nonzero = 0;
        // The buffer began as zeros, so a write that stays in its field leaves exactly width
        // nonzero bytes: 4 for data_time, at 32 to 35.
        for (std::size_t i = 0; i < DEVICE_DATA_SIZE; ++i) nonzero += img[i] != 0;
        EXPECT_EQ(nonzero, c.width) << "the write spilled outside its field";
    }
}

TEST(DeviceData, SensorEntriesAreFourBytesWithTemperatureHighByteFirst) {
    DeviceData d{};
    // d{} leaves state at 0, so absence has to be set by hand; index 5 counts on this mark further
    // down.
    for (int n = 0; n < SENSOR_COUNT; ++n) d.sensors[n].state = SENSOR_ABSENT;
    d.sensors[2].state = 1;
    d.sensors[2].aux = 45;
    sensor_set_temp(d.sensors[2], -125);  // -12.5 degrees
    // Index n starts at 624 + 4 * n, so index 2 covers bytes 632 to 635. The pointer looks at d
    // itself, not at a copy, so later changes show through it too.
    const auto* img = reinterpret_cast<const unsigned char*>(&d);
    EXPECT_EQ(img[624 + 8], 1);
    EXPECT_EQ(img[624 + 8 + 1], 45);
    EXPECT_EQ(img[624 + 8 + 2], 0xFF);  // -125 = 0xFF83, high byte first
    EXPECT_EQ(img[624 + 8 + 3], 0x83);
    // Reading back must restore the sign: 0xFF83 taken as unsigned would give 65411.
    EXPECT_EQ(sensor_temp(d.sensors[2]), -125);
    EXPECT_TRUE(sensor_has_temp(d.sensors[2]));
    EXPECT_TRUE(sensor_present(d.sensors[2]));

    // Absent whatever the other bytes hold; both 0xFF bytes mean no reading.
    d.sensors[5].aux = 99;
    sensor_set_temp(d.sensors[5], 250);
    EXPECT_FALSE(sensor_present(d.sensors[5]));
    sensor_set_no_temp(d.sensors[4]);
    EXPECT_FALSE(sensor_has_temp(d.sensors[4]));
    EXPECT_EQ(img[624 + 20], 0xFF);  // entry 6 starts at 644
}

TEST(DeviceData, FullTextFieldsStayInsideTheirBounds) {
    DeviceData d{};
    // A nonzero fill makes stray zeros and missing padding visible; in a zeroed record neither
    // would show.
    std::memset(&d, 0x11, sizeof d);
    // The cut text fills the field to its last byte, leaving no room for a terminator, so the
    // reader must stop at the size it is given.
    bytes::text_put(d.rating_text1, sizeof d.rating_text1, "123456789012345678");  // longer than 14
    EXPECT_EQ(bytes::text_view(d.rating_text1, sizeof d.rating_text1), "12345678901234");
    EXPECT_EQ(d.rating_text3[0], 0x11) << "the neighbouring field was overwritten";
    bytes::text_put(d.comm_text, sizeof d.comm_text, "OK");
    EXPECT_EQ(bytes::text_view(d.comm_text, sizeof d.comm_text), "OK");
    EXPECT_EQ(d.comm_text[29], 0);  // rest zero-filled
    EXPECT_EQ(bytes::le32(&d, 32), 0x11111111u);
}

TEST(DeviceData, ReceivedImageReplacesTheDataPartOnly) {
    DeviceRecord rec{};
    bytes::text_put(rec.name, sizeof rec.name, "Server room");
    rec.decoder_busy = 7;
    unsigned char wire[DEVICE_DATA_SIZE];
    // Since 7 is odd, 256 neighbouring bytes all differ, so a field at a shifted offset reads a
    // wrong value. For runtime, wire[290] is 0xF1 and wire[291] is 0xF8, giving 0xF8F1.
    for (std::size_t i = 0; i < sizeof wire; ++i) wire[i] = static_cast<unsigned char>(i * 7 + 3);
    std::memcpy(&rec.dd, wire, sizeof wire);  // what a GET_DEVDATA reply does
    // Compares from the start of the record, not from dd, so it also demands that the data part
    // comes first.
    EXPECT_EQ(std::memcmp(&rec, wire, sizeof wire), 0);
    EXPECT_EQ(rec.decoder_busy, 7);
    EXPECT_EQ(bytes::text_view(rec.name, sizeof rec.name), "Server room");
    EXPECT_EQ(rec.dd.raw_answer[0], wire[96]);
    EXPECT_EQ(rec.dd.runtime, bytes::le16(wire, 290));
}

}  // namespace

// For FamilyTorva the model code settles the output side, three-phase from 3000 up, and the input
// is three-phase in each row. For FamilyQuelm the character less '1' reads as two bits, 2 for
// input and 1 for output: '3' gives 2, so input only. The other two families report false for
// both.
TEST(DeviceData, PhasesFollowTheModelCodeOrTheProtocolCharacter) {
    struct Case {
        std::uint8_t family;
        std::uint16_t model_code;
        char proto0;
        bool input3, output3;
    } const cases[] = {
        {FamilyTorva, 100, '3', true, false},   // 10 kVA, single-phase output
        {FamilyTorva, 3100, '4', true, true},   // 10 kVA, three-phase output
        {FamilyTorva, 2999, '1', true, false},  // the code decides, not the character
        {FamilyTorva, 3000, 0, true, true},     // a remote copy without the markers
        {FamilyQuelm, 0, '1', false, false},
        {FamilyQuelm, 3100, '2', false, true},  // the code of a QUELM unit says nothing
        {FamilyQuelm, 0, '3', true, false},
        {FamilyQuelm, 0, '4', true, true},
        {FamilyQuelm, 0, 0, false, false},      // not identified yet
        {FamilyQuelmSts, 3100, '4', false, false},
        {FamilyNone, 3100, '4', false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << int(c.family) << " code " << c.model_code << " char "
                                        << (c.proto0 ? c.proto0 : '0'));
        DeviceData d{};
        d.model_code = c.model_code;
        d.proto_chars[0] = c.proto0;
        const UnitPhases p = unit_phases(c.family, d);
        EXPECT_EQ(p.input3, c.input3);
        EXPECT_EQ(p.output3, c.output3);
    }
}
