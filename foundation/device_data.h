// DeviceData: one unit's decoded state, the first 676 bytes of its record in the
// shared block and, byte for byte, the GET_DEVDATA payload. An external format:
// never reorder, resize or retype a field; never bind a pointer or reference to a
// multi-byte member (the struct is packed, many fields sit at odd offsets).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "foundation/model_id.h"

// The record is the little-endian wire image used in place; a big-endian host
// would need swapping, which this layout does not do.
static_assert(std::endian::native == std::endian::little, "DeviceData is stored little-endian");

// One environment sensor entry (4 bytes). The temperature is the one field of
// the record stored high byte first.
struct __attribute__((packed)) SensorEntry {
    std::uint8_t state;     // 0xFF = sensor absent
    std::uint8_t aux;       // type 1: humidity %; type 2: digital inputs (bit 1 = closed)
    std::uint8_t temp_hi;   // temperature in tenths of a degree, i16, high byte
    std::uint8_t temp_lo;   //   ... low byte; both 0xFF = no reading
};
static_assert(sizeof(SensorEntry) == 4);

inline constexpr std::uint8_t SENSOR_ABSENT = 0xFF;
inline constexpr std::uint16_t NO_READING16 = 0xFFFF;
inline constexpr int SENSOR_COUNT = 6;

inline bool sensor_present(const SensorEntry& s) { return s.state != SENSOR_ABSENT; }
inline bool sensor_has_temp(const SensorEntry& s) { return !(s.temp_hi == 0xFF && s.temp_lo == 0xFF); }
// Temperature in tenths of a degree (meaningful only when sensor_has_temp).
inline std::int16_t sensor_temp(const SensorEntry& s) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((s.temp_hi << 8) | s.temp_lo));
}
inline void sensor_set_temp(SensorEntry& s, std::int16_t tenths) {
    auto u = static_cast<std::uint16_t>(tenths);
    s.temp_hi = static_cast<std::uint8_t>(u >> 8);
    s.temp_lo = static_cast<std::uint8_t>(u);
}
inline void sensor_set_no_temp(SensorEntry& s) { s.temp_hi = 0xFF; s.temp_lo = 0xFF; }

struct __attribute__((packed)) DeviceData {
    std::uint8_t comm_status;          //   0 communication status code (0 OK .. 255; >200 lost)
    std::uint8_t flag_byte;            //   1 TORVA answer byte 31 / QUELM 21 flags
    char comm_text[30];                //   2 communication status text
    std::uint32_t data_time;           //  32 time of the last accepted answer
    char data_time_text[30];           //  36 the same, ctime form without newline
    char status_msg[30];               //  66 status message
    std::uint8_t raw_answer[106];      //  96 raw TORVA answer, first 106 bytes
    std::uint8_t reserved202[14];      // 202 reserved (sent in GET_IDENTIF replies)
    std::uint16_t model_code;          // 216 kVA x 10, +3000 for three-phase output
    char rating_text1[14];             // 218 "%u kVA", single-phase output
    char rating_text3[14];             // 232 "%u kVA", three-phase output
    std::uint16_t firmware;            // 246 TORVA answer bytes 4..5
    std::uint16_t raw_9_10;            // 248 TORVA answer bytes 9..10
    std::uint16_t in_volt[3];          // 250 input voltage L1..L3, V
    std::uint16_t in_curr[3];          // 256 input current L1..L3 (QUELM 0xFFFF)
    std::uint16_t in_freq;             // 262 input frequency, 0.1 Hz
    std::uint16_t out_volt[3];         // 264 output voltage L1..L3, V
    std::uint16_t out_curr[3];         // 270 output current L1..L3 (TORVA A, QUELM 0.1 A)
    std::uint16_t out_load[3];         // 276 output load L1..L3, %
    std::uint16_t raw_65_67[3];        // 282 TORVA answer bytes 65..67 x 3; transfer-switch RE fields
    std::uint16_t out_freq;            // 288 output frequency, 0.1 Hz
    std::uint16_t runtime;             // 290 minutes, 0xFFFF no reading
    std::uint16_t batt_capacity;       // 292 %, 0xFFFF no reading
    std::uint16_t batt_volt;           // 294 TORVA V, QUELM 0.1 V
    std::uint16_t batt_curr;           // 296 battery current (see batt_curr_dir)
    std::uint16_t batt_curr_dir;       // 298 TORVA: 0 discharging, else charging
    std::uint16_t raw_11;              // 300 TORVA answer byte 11
    std::uint8_t ups_clock[6];         // 302 s, min, h, day, month, year
    char ups_clock_text[20];           // 308 "dd.mm.yy hh:mm:ss"
    std::uint16_t raw_18;              // 328 TORVA answer byte 18
    std::uint16_t temperature;         // 330 degrees (readers show none above 254)
    std::uint16_t raw_49_50[2];        // 332 TORVA answer bytes 49, 50; transfer-switch fields
    std::uint16_t batt_ah;             // 336 battery capacity, Ah
    std::uint16_t raw_76_81[6];        // 338 TORVA answer bytes 76, 77, 78, 79&0x7F, 80, 81
    std::uint16_t raw_83_90[4];        // 350 TORVA answer byte pairs 83..90
    std::uint8_t raw_chars[8];         // 358 TORVA answer bytes 91..94, 96, 97, 99, 100
    char torva_ident[20];              // 366 "%c%c.%c%c.%c%c%c%c"
    std::uint16_t raw_95_98[2];        // 386 TORVA answer bytes 95, 98
    std::uint16_t bypass_volt[3];      // 390 bypass voltage L1..L3, V
    std::uint16_t bypass_freq;         // 396 bypass frequency, 0.1 Hz
    std::uint16_t alarm_word;          // 398 TORVA byte 31 / QUELM 21 status-word low byte
    std::uint8_t alarm_bytes[3];       // 400 TORVA answer bytes 32..34
    std::uint8_t reserved403;          // 403
    char alarm_text[12];               // 404 "a=%02X%02X-%02X%02X"
    std::uint8_t status_bytes[12];     // 416 TORVA bytes 19..30 / QUELM status characters
    char status_text[42];              // 428 TORVA status text; QUELM RC bytes (22) share the place
    std::uint8_t alarm_flags[8];       // 470 0 or 1 each
    std::uint8_t any_alarm;            // 478
    std::uint8_t any_status;           // 479
    std::uint8_t reserved480[8];       // 480
    char ident1[17];                   // 488 QUELM GI identification text 1 (16 + NUL)
    std::uint8_t reserved505;          // 505
    char ident2[17];                   // 506 identification text 2 (15 + NUL)
    std::uint8_t reserved523;          // 523
    char fw_ident[13];                 // 524 firmware identification
    std::uint8_t reserved537[5];       // 537
    std::uint8_t quelm_bit;            // 542 bit 2 of status character 0
    std::uint8_t reserved543[3];       // 543
    std::uint16_t reserved546;         // 546
    std::uint16_t nominal_va;          // 548 nominal apparent power
    std::uint16_t nominal_w;           // 550 nominal active power
    std::uint16_t nominal_batt_volt;   // 552 nominal battery voltage, V
    std::uint16_t proto7;              // 554 QUELM protocol character 7 as a number
    std::uint8_t reserved556[2];       // 556
    std::uint16_t reserved558[2];      // 558, 560
    std::uint8_t reserved562[2];       // 562
    std::uint8_t setup_marker;         // 564 1 after device set-up
    std::uint8_t reserved565[7];       // 565
    std::uint16_t reserved572[3];      // 572, 574, 576
    std::uint8_t reserved578[42];      // 578
    std::uint16_t reserved620;         // 620
    std::uint16_t rating_gn;           // 622 QUELM GN rating value
    SensorEntry sensors[SENSOR_COUNT]; // 624 sensor entries 1..6
    std::uint16_t quelm_bit1;          // 648 bit 1 of status character 1
    std::uint16_t quelm_bit0;          // 650 bit 0 of status character 1
    std::uint16_t reserved652[3];      // 652, 654, 656
    char proto_chars[12];              // 658 QUELM GI characters 0..10 + NUL; TORVA markers
    std::uint16_t rating_gn_tenths;    // 670 QUELM GN rating value in tenths
    std::uint16_t reserved672;         // 672
    std::uint8_t reserved674[2];       // 674
};

inline constexpr std::size_t DEVICE_DATA_SIZE = 676;
static_assert(sizeof(DeviceData) == DEVICE_DATA_SIZE);

// Offsets of the QUELM reading of the shared place at 428 (RC bytes) and the
// two bytes set to 0 after them.
inline constexpr std::size_t DD_QUELM_RC = 428;
inline constexpr std::size_t DD_QUELM_RC_LEN = 22;
inline constexpr std::size_t DD_SENSOR_BASE = 624;

#define TRV_DD_AT(f, o) static_assert(offsetof(DeviceData, f) == (o), #f)
TRV_DD_AT(comm_status, 0);
TRV_DD_AT(flag_byte, 1);
TRV_DD_AT(comm_text, 2);
TRV_DD_AT(data_time, 32);
TRV_DD_AT(data_time_text, 36);
TRV_DD_AT(status_msg, 66);
TRV_DD_AT(raw_answer, 96);
TRV_DD_AT(reserved202, 202);
TRV_DD_AT(model_code, 216);
TRV_DD_AT(rating_text1, 218);
TRV_DD_AT(rating_text3, 232);
TRV_DD_AT(firmware, 246);
TRV_DD_AT(raw_9_10, 248);
TRV_DD_AT(in_volt, 250);
TRV_DD_AT(in_curr, 256);
TRV_DD_AT(in_freq, 262);
TRV_DD_AT(out_volt, 264);
TRV_DD_AT(out_curr, 270);
TRV_DD_AT(out_load, 276);
TRV_DD_AT(raw_65_67, 282);
TRV_DD_AT(out_freq, 288);
TRV_DD_AT(runtime, 290);
TRV_DD_AT(batt_capacity, 292);
TRV_DD_AT(batt_volt, 294);
TRV_DD_AT(batt_curr, 296);
TRV_DD_AT(batt_curr_dir, 298);
TRV_DD_AT(raw_11, 300);
TRV_DD_AT(ups_clock, 302);
TRV_DD_AT(ups_clock_text, 308);
TRV_DD_AT(raw_18, 328);
TRV_DD_AT(temperature, 330);
TRV_DD_AT(raw_49_50, 332);
TRV_DD_AT(batt_ah, 336);
TRV_DD_AT(raw_76_81, 338);
TRV_DD_AT(raw_83_90, 350);
TRV_DD_AT(raw_chars, 358);
TRV_DD_AT(torva_ident, 366);
TRV_DD_AT(raw_95_98, 386);
TRV_DD_AT(bypass_volt, 390);
TRV_DD_AT(bypass_freq, 396);
TRV_DD_AT(alarm_word, 398);
TRV_DD_AT(alarm_bytes, 400);
TRV_DD_AT(reserved403, 403);
TRV_DD_AT(alarm_text, 404);
TRV_DD_AT(status_bytes, 416);
TRV_DD_AT(status_text, 428);
TRV_DD_AT(alarm_flags, 470);
TRV_DD_AT(any_alarm, 478);
TRV_DD_AT(any_status, 479);
TRV_DD_AT(ident1, 488);
TRV_DD_AT(ident2, 506);
TRV_DD_AT(fw_ident, 524);
TRV_DD_AT(quelm_bit, 542);
TRV_DD_AT(reserved546, 546);
TRV_DD_AT(nominal_va, 548);
TRV_DD_AT(nominal_w, 550);
TRV_DD_AT(nominal_batt_volt, 552);
TRV_DD_AT(proto7, 554);
TRV_DD_AT(reserved558, 558);
TRV_DD_AT(setup_marker, 564);
TRV_DD_AT(reserved572, 572);
TRV_DD_AT(reserved620, 620);
TRV_DD_AT(rating_gn, 622);
TRV_DD_AT(sensors, DD_SENSOR_BASE);
TRV_DD_AT(quelm_bit1, 648);
TRV_DD_AT(quelm_bit0, 650);
TRV_DD_AT(reserved652, 652);
TRV_DD_AT(proto_chars, 658);
TRV_DD_AT(rating_gn_tenths, 670);
TRV_DD_AT(reserved672, 672);
TRV_DD_AT(reserved674, 674);
TRV_DD_AT(reserved480, 480);
TRV_DD_AT(reserved505, 505);
TRV_DD_AT(reserved523, 523);
TRV_DD_AT(reserved537, 537);
TRV_DD_AT(reserved543, 543);
TRV_DD_AT(reserved556, 556);
TRV_DD_AT(reserved562, 562);
TRV_DD_AT(reserved565, 565);
TRV_DD_AT(reserved578, 578);
#undef TRV_DD_AT
static_assert(offsetof(SensorEntry, state) == 0 && offsetof(SensorEntry, aux) == 1 &&
              offsetof(SensorEntry, temp_hi) == 2 && offsetof(SensorEntry, temp_lo) == 3);

// How many phases a unit has on each side: the one rule every page that shows phase
// rows (HTML, WAP) uses. TORVA units have a three-phase input and say by their model
// code (above 2999) whether the output is three-phase too; QUELM units say both by
// protocol character 0 ('1' 1/1, '2' 1/3, '3' 3/1, '4' 3/3, input/output). Every
// other family (transfer switches, unidentified units) counts as single-phase.
struct UnitPhases {
    bool input3;   // input (and bypass) voltages of phases 2 and 3 are meaningful
    bool output3;  // output voltages and loads of phases 2 and 3 are meaningful
};
inline UnitPhases unit_phases(std::uint8_t family, const DeviceData& dd) {
    const std::uint16_t code = dd.model_code;
    const char p0 = dd.proto_chars[0];
    if (family == FamilyTorva) return {true, code > 2999};
    if (family == FamilyQuelm) return {p0 == '3' || p0 == '4', p0 == '2' || p0 == '4'};
    return {false, false};
}
