// TORVA answer decoding into DeviceData, the poll variant and the alarm debounce.
// Works on a private copy of the answer bounded by its length; never writes a text
// field past its size, never commits a change that has not outlasted DelayOfAlarm.
#include "sharecom/torva_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/record_copy.h"
#include "foundation/status_word.h"
#include "foundation/unit_conf.h"
#include "sharecom/alarm_debounce.h"

namespace {

// commit() and committed_bytes() spell this range out as fixed indexes, so changing the first byte
// or the length means changing both of them too.
constexpr int DEBOUNCE_FIRST = 19;  // answer bytes 19..34 are debounced
constexpr int DEBOUNCE_LEN = 16;
constexpr int RAW_COPY = 106;       // DeviceData 96..201

// The struct wrapper lets the 16 bytes be assigned as one value, which a bare array does not
// allow.
struct Debounced {
    std::uint8_t b[DEBOUNCE_LEN] = {};
};

// Debounce state of one unit. Touched only by the thread that decodes TORVA answers.
struct TorvaUnitState {
    // pending, since and bytes are handed to debounce_step() with each answer, so a change can be
    // timed across several answers.
    bool pending = false;
    std::time_t since = 0;
    Debounced bytes;
    bool msg_known = false;             // msg holds the text of the last commit
    char msg[STATUS_MSG_LEN] = {};
};
TorvaUnitState g_unit[SM_UNITS];

// The bytes 19..34 as the record holds them committed: 416..427, 398 low, 400..402.
void committed_bytes(const DeviceData& dd, std::uint8_t out[DEBOUNCE_LEN]) {
    // The order must mirror commit(): out[0..11] are answer bytes 19..30, out[12] is byte 31 and
    // out[13..15] are bytes 32..34. With any other order an unchanged answer would compare as a
    // change.
    for (int i = 0; i < 12; ++i) out[i] = dd.status_bytes[i];
    out[12] = static_cast<std::uint8_t>(dd.alarm_word & 0xFF);
    for (int i = 0; i < 3; ++i) out[13 + i] = dd.alarm_bytes[i];
}

// Bits count from the lowest bit of byte 0, so n = 12 is bit 4 of set[1]. There is no bounds
// check; the caller must keep n inside its array.
bool bit_of(const std::uint8_t* set, int n) { return (set[n / 8] >> (n % 8)) & 1; }

// Status message from the alarm word (answer byte 31), the alarm bytes 400..401 and
// the runtime. Each later rule replaces the text of an earlier one.
void build_message(char* field, std::uint8_t aw, const std::uint8_t* alarm, unsigned runtime) {
    put_status_name(field, 0);
    if (aw & 0x80) put_status_name(field, 1);
    // With the alarm bytes taken from answer bytes 32..34, bit 0 is mask 0x01 of byte 32 and bits
    // 12..14 are mask 0x70 of byte 33.
    if ((aw & 0x02) || bit_of(alarm, 0) || bit_of(alarm, 12) || bit_of(alarm, 13) ||
        bit_of(alarm, 14))
        put_status_name(field, 8);
    if (aw & 0x08) put_runtime_message(field, runtime);
    // Bit 0x10 overrides the runtime text: 0x08 alone shows the runtime, 0x18 ends with name 5,
    // and 0x10 alone gives name 9.
    if (aw & 0x10) put_status_name(field, (aw & 0x08) ? 5 : 9);
}

// Runs with the record already opened for writing by run(). `a` is decode()'s private copy, so
// status bits cleared there for large units are also absent from everything stored here.
void commit(DeviceRecord& rec, const std::uint8_t* a, TorvaUnitState& st) {
    DeviceData& dd = rec.dd;
    for (int i = 0; i < 12; ++i) dd.status_bytes[i] = a[19 + i];
    dd.alarm_word = a[31];
    for (int i = 0; i < 3; ++i) dd.alarm_bytes[i] = a[32 + i];

    char t[64];
    // Example: byte 31 = 0x18 and bytes 32..34 zero give "a=1800-0000".
    std::snprintf(t, sizeof t, "a=%02X%02X-%02X%02X", a[31], a[32], a[33], a[34]);
    bytes::text_put(dd.alarm_text, sizeof dd.alarm_text, t);
    std::snprintf(t, sizeof t,
                  "s=%02X%02X c=%02X%02X b=%02X%02X r=%02X%02X-%02X i=%02X%02X-%02X", a[19],
                  a[20], a[21], a[22], a[23], a[24], a[25], a[26], a[27], a[28], a[29], a[30]);
    bytes::text_put(dd.status_text, sizeof dd.status_text, t);

    for (int b = 0; b < 8; ++b) dd.alarm_flags[b] = (a[31] >> b) & 1;
    dd.any_alarm = (a[31] | a[32] | a[33] | a[34]) ? 1 : 0;
    std::uint8_t any = 0;
    // Bit 0x02 of byte 20 does not count as a status on its own. It is still stored, debounced and
    // shown in status_text, so any_status can be 0 while status_bytes[1] is 2.
    for (int i = 19; i <= 30; ++i) any |= (i == 20) ? (a[i] & ~0x02) : a[i];
    dd.any_status = any ? 1 : 0;

    build_message(st.msg, a[31], dd.alarm_bytes, dd.runtime);
    st.msg_known = true;
    rec.decoder_flags = a[31];
    dd.flag_byte = a[31];
    publish_status_message(rec, st.msg);
    // The link state and the answer time are copied into DeviceData at the commit, so they belong
    // to the answer that brought the committed bytes, not to each later one.
    dd.comm_status = rec_load_u8(rec, offsetof(DeviceRecord, comm_code));
    std::memcpy(dd.comm_text, rec.comm_code_text, sizeof dd.comm_text);
    dd.data_time = rec.last_answer_time;
    std::memcpy(dd.data_time_text, rec.last_answer_text, sizeof dd.data_time_text);
    UpravaUPSShutStatus(rec);
}

// The debounce of answer bytes 19..34 against the committed ones.
void debounce(DeviceRecord& rec, const std::uint8_t* a, TorvaUnitState& st, std::time_t now) {
    // The comparison is against the bytes in the record, not against the previous answer, so a
    // restarted process carries on from what was last committed there.
    Debounced fresh, have;
    std::memcpy(fresh.b, a + DEBOUNCE_FIRST, DEBOUNCE_LEN);
    committed_bytes(rec.dd, have.b);
    if (debounce_step(fresh, have, st.pending, st.since, st.bytes, now)) commit(rec, a, st);
}

// The unit is checked even when the caller brings its own record, because it also indexes g_unit.
// A null entry in SM_DEV comes back as null and ends as TD_NO_RECORD.
DeviceRecord* record_for(int unit, DeviceRecord* rec) {
    if (unit < 0 || unit >= SM_UNITS) return nullptr;
    return rec ? rec : SM_DEV[unit];
}

void put_kva_text(char* field, std::size_t n, unsigned kva) {
    char t[32];
    std::snprintf(t, sizeof t, "%u kVA", kva);
    bytes::text_put(field, n, t);
}

// Fields common to both answers; `a` is the private copy, `len` 103 or 164.
void decode(int unit, DeviceRecord& rec, std::uint8_t* a, int len, std::time_t now) {
    DeviceData& dd = rec.dd;
    const bool ext = (len == TORVA_EXT_ANSWER);
    auto u16 = [a](int i) { return bytes::le16(a, static_cast<std::size_t>(i)); };

    // 1. Model code, variant, ratings.
    const std::uint16_t code = u16(2);
    // Codes from 3000 up carry the rating after subtracting 3000, and the last decimal digit is
    // left for torva_poll_variant(). Code 3205 gives 20 kVA with digit 5; code 105 gives 10 kVA
    // with digit 5.
    const bool three = code >= 3000;
    const unsigned kva = three ? (code - 3000u) / 10u : code / 10u;
    const std::uint32_t va = kva * 1000u;
    dd.model_code = code;
    set_unit_torva_variant(rec, torva_poll_variant(code, a[100]));
    // One rating text is filled and the other emptied, so a unit whose model code changes does not
    // keep the text of its former kind.
    if (!three) {
        put_kva_text(dd.rating_text1, sizeof dd.rating_text1, kva);
        bytes::text_put(dd.rating_text3, sizeof dd.rating_text3, "");
    } else {
        bytes::text_put(dd.rating_text1, sizeof dd.rating_text1, "");
        put_kva_text(dd.rating_text3, sizeof dd.rating_text3, kva);
    }
    // Both ratings are stored in thousands and cut to whole numbers: 20 kVA gives 20 here and 18
    // or 16 below, depending on bit 0x08 of byte 76.
    dd.nominal_va = static_cast<std::uint16_t>(kva);
    dd.nominal_w = static_cast<std::uint16_t>(kva * ((a[76] & 0x08) ? 900u : 800u) / 1000u);

    // 2. Above 80 kVA these two status bits carry nothing for us.
    if (kva > 80) {
        // The bits must be cleared before the raw copy and the debounce below. Cleared later, they
        // would show in raw_answer and could start a commit.
        a[20] &= static_cast<std::uint8_t>(~0x08);
        a[24] &= static_cast<std::uint8_t>(~0x04);
    }

    // 3. Protocol characters, raw copy, measurements.
    dd.proto_chars[0] = three ? '4' : '3';
    dd.proto_chars[1] = '3';
    dd.proto_chars[6] = '2';
    // A status answer has 103 bytes, fewer than the 106 copied at most, so clearing first leaves
    // zeros in the rest instead of bytes from an earlier extended answer.
    std::memset(dd.raw_answer, 0, sizeof dd.raw_answer);
    std::memcpy(dd.raw_answer, a, std::min(RAW_COPY, len));

    const std::uint16_t fw = u16(4);
    dd.firmware = fw;
    // Four decimal digits with a point in the middle: 1234 becomes "12.34". The array has no
    // terminating zero, hence the explicit length in the string_view.
    const char fwt[5] = {static_cast<char>('0' + fw / 1000 % 10),
                         static_cast<char>('0' + fw / 100 % 10), '.',
                         static_cast<char>('0' + fw / 10 % 10), static_cast<char>('0' + fw % 10)};
    bytes::text_put(dd.fw_ident, sizeof dd.fw_ident, std::string_view(fwt, sizeof fwt));
    dd.raw_9_10 = u16(9);

    // A variant-1 answer (byte 0 0xF0 + address) carries some values in another form.
    const bool v1 = !ext && a[0] >= 0xF0;

    // Bytes 117..146 exist only in the extended layout. Its words are divided by 10 and cut, so
    // 2304 is stored as 230. The bypass voltages lie between the input currents and the output
    // voltages.
    if (ext) {
        for (int i = 0; i < 3; ++i) {
            dd.in_volt[i] = static_cast<std::uint16_t>(u16(117 + 2 * i) / 10);
            dd.in_curr[i] = static_cast<std::uint16_t>(u16(123 + 2 * i) / 10);
            dd.out_volt[i] = static_cast<std::uint16_t>(u16(135 + 2 * i) / 10);
            dd.out_curr[i] = static_cast<std::uint16_t>(u16(141 + 2 * i) / 10);
            dd.bypass_volt[i] = static_cast<std::uint16_t>(u16(129 + 2 * i) / 10);
        }
    } else {
        for (int i = 0; i < 3; ++i) {
            // The byte is a percentage of 230: 100 gives 230 and 95 gives 218, the fraction being
            // dropped.
            dd.in_volt[i] = static_cast<std::uint16_t>(a[35 + i] * 230u / 100u);
            // The first division is cut before the percentage is applied: at 20 kVA, 20000 / 690 =
            // 28, and a byte of 50 gives 14.
            dd.in_curr[i] = static_cast<std::uint16_t>(va / 690u * a[38 + i] / 100u);
            unsigned v = a[59 + i];
            // The top bit of byte 79 says that the output voltage bytes hold half the value: 115
            // then becomes 230. raw_76_81[3] later stores byte 79 without this bit.
            if (a[79] & 0x80) v *= 2;
            dd.out_volt[i] = static_cast<std::uint16_t>(v);
        }
        const unsigned b73 = a[73];
        for (int i = 0; i < 3; ++i) {
            std::uint64_t c = 0;
            // A zero divisor leaves the currents at 0. Otherwise, with 20 kVA, byte 73 = 230 and a
            // load of 50, 20000 / 230 = 86. Code 205 then gives 86 * 50 / 100 = 43 for the first
            // phase, and code 3205 gives 86 * 50 / 300 = 14. Code 3200 has its low three bits
            // below 4, so 14 is reduced to 12.
            if (b73 != 0) {
                const unsigned div = (i == 0 && !three) ? 100u : 300u;
                c = static_cast<std::uint64_t>(va / b73) * a[62 + i] / div;
                if ((code & 7) < 4) c = c * 9 / 10;
            }
            dd.out_curr[i] = static_cast<std::uint16_t>(c);
        }
        for (int i = 0; i < 3; ++i) {
            // Both forms step by two bytes, but a variant-1 answer uses just the first byte of
            // each pair, doubled: 115 gives 230.
            dd.bypass_volt[i] = v1 ? static_cast<std::uint16_t>(a[51 + 2 * i] * 2u)
                                   : u16(51 + 2 * i);
        }
    }
    dd.in_freq = u16(41);
    for (int i = 0; i < 3; ++i) dd.out_load[i] = a[62 + i];
    dd.raw_65_67[0] = static_cast<std::uint16_t>(a[65] * 3u);
    // The second and third values are written as 0 for codes below 3000, so the bytes sent there
    // are not taken for measurements.
    dd.raw_65_67[1] = three ? static_cast<std::uint16_t>(a[66] * 3u) : 0;
    dd.raw_65_67[2] = three ? static_cast<std::uint16_t>(a[67] * 3u) : 0;
    dd.out_freq = u16(68);
    dd.runtime = u16(6);
    dd.batt_capacity = a[8];
    if (ext || v1) {
        // Without bit 0x80 in byte 100, bytes 43 and 44 are two separate values and the lower one
        // is doubled: 136 and 134 give 268. With the bit set they form one 16-bit word.
        dd.batt_volt = (a[100] & 0x80) ? u16(43)
                                       : static_cast<std::uint16_t>(2u * std::min(a[43], a[44]));
    } else {
        dd.batt_volt = u16(43);
    }
    dd.batt_curr_dir = a[47];
    // The word is scaled by ten when byte 47 is 0: a word of 12 is stored as 120, otherwise as 12.
    dd.batt_curr = a[47] == 0 ? static_cast<std::uint16_t>(u16(45) * 10u) : u16(45);
    dd.raw_11 = a[11];
    for (int i = 0; i < 6; ++i) dd.ups_clock[i] = a[12 + i];
    char t[64];
    // The clock bytes arrive with the smallest unit first, so the text reverses them: bytes 12..14
    // of 5, 30, 14 print as 14:30:05.
    std::snprintf(t, sizeof t, "%02u.%02u.%02u %02u:%02u:%02u", a[15], a[16], a[17], a[14],
                  a[13], a[12]);
    bytes::text_put(dd.ups_clock_text, sizeof dd.ups_clock_text, t);
    dd.raw_18 = a[18];
    dd.temperature = a[48];
    dd.raw_49_50[0] = a[49];
    dd.raw_49_50[1] = a[50];
    dd.batt_ah = u16(74);
    dd.raw_76_81[0] = a[76];
    dd.raw_76_81[1] = a[77];
    dd.raw_76_81[2] = a[78];
    dd.raw_76_81[3] = a[79] & 0x7F;
    dd.raw_76_81[4] = a[80];
    dd.raw_76_81[5] = a[81];
    for (int i = 0; i < 4; ++i) dd.raw_83_90[i] = u16(83 + 2 * i);
    // Bytes 95 and 98 are left out of this list; they go to raw_95_98 below.
    const int chars[8] = {91, 92, 93, 94, 96, 97, 99, 100};
    for (int i = 0; i < 8; ++i) dd.raw_chars[i] = a[chars[i]];
    const char ident[10] = {static_cast<char>(a[99]), static_cast<char>(a[100]), '.',
                            static_cast<char>(a[96]), static_cast<char>(a[97]), '.',
                            static_cast<char>(a[91]), static_cast<char>(a[92]),
                            static_cast<char>(a[93]), static_cast<char>(a[94])};
    bytes::text_put(dd.torva_ident, sizeof dd.torva_ident, std::string_view(ident, sizeof ident));
    dd.raw_95_98[0] = a[95];
    dd.raw_95_98[1] = a[98];
    dd.bypass_freq = u16(57);

    // 4./5. Debounce and commit; a good answer always shows the committed message.
    TorvaUnitState& st = g_unit[unit];
    // Must follow the assignment of dd.runtime, since a commit builds its message from that field.
    debounce(rec, a, st, now);
    if (!st.msg_known) {
        // Nothing committed by this process yet: the record's committed bytes speak.
        build_message(st.msg, static_cast<std::uint8_t>(dd.alarm_word & 0xFF), dd.alarm_bytes,
                      dd.runtime);
        st.msg_known = true;
    }
    publish_status_message(rec, st.msg);
    UpravaUPSShutStatus(rec);
}

// Every check comes before the first write, so a refused answer leaves the record and the debounce
// state as they were.
int run(int unit, const std::uint8_t* answer, std::size_t length, DeviceRecord* rec,
        std::time_t now, int layout) {
    DeviceRecord* r = record_for(unit, rec);
    if (!r) return TD_NO_RECORD;
    if (!answer || length < static_cast<std::size_t>(layout)) return TD_SHORT;
    // Copies exactly the layout's size, so surplus bytes of a longer frame are ignored. The copy
    // also lets decode() clear bits without touching the caller's frame.
    std::uint8_t a[TORVA_EXT_ANSWER] = {};
    std::memcpy(a, answer, static_cast<std::size_t>(layout));
    RecordWrite w(*r);  // the whole answer lands as one step for the record's readers
    decode(unit, *r, a, layout, now);
    return TD_OK;
}

}  // namespace

std::uint8_t torva_poll_variant(std::uint16_t code, std::uint8_t byte100) {
    // The last decimal digit decides: 3203 gives variant 0, while 3205 gives 2 when bit 0 of byte
    // 100 is set and 1 when it is not.
    const unsigned d = code >= 3000 ? (code - 3000u) % 10u : code % 10u;
    if (d < 4) return 0;
    return (byte100 & 0x01) ? 2 : 1;
}

// The header bytes are not checked here or in the extended decoder below; torva_decode_answer()
// does that before choosing one.
int prepocet_TORVA_stat(int unit, const std::uint8_t* answer, std::size_t length,
                        DeviceRecord* rec, std::time_t now) {
    return run(unit, answer, length, rec, now, TORVA_STATUS_ANSWER);
}

int prepocet_TORVA_stat_ext(int unit, const std::uint8_t* answer, std::size_t length,
                            DeviceRecord* rec, std::time_t now) {
    return run(unit, answer, length, rec, now, TORVA_EXT_ANSWER);
}

int torva_decode_answer(int unit, const std::uint8_t* frame, std::size_t length,
                        DeviceRecord* rec, std::time_t now) {
    if (!record_for(unit, rec)) return TD_NO_RECORD;
    if (!frame || length < 2) return TD_SHORT;
    // An extended answer starts with 0xB0, below 0xC0, so no frame can meet both conditions and
    // their order does not matter.
    if (frame[0] >= 0xC0 && frame[1] == TORVA_STATUS_ID)
        return prepocet_TORVA_stat(unit, frame, length, rec, now);
    if (frame[0] == TORVA_EXT_START && frame[1] == TORVA_EXT_ID)
        return prepocet_TORVA_stat_ext(unit, frame, length, rec, now);
    return TD_NOT_ANSWER;
}

void torva_answer_sink(int unit, const std::uint8_t* frame, int length) {
    // A negative length must stop here: cast to size_t it would become huge and pass the length
    // checks of the decoders.
    if (length <= 0) return;
    const int r = torva_decode_answer(unit, frame, static_cast<std::size_t>(length), nullptr, trv_now());
    if (r != TD_OK && (k_monitor > 1 || k_errorlog))
        printfc("\n\rTORVA answer of unit %d not decoded (%d, %d bytes) ", unit, r, length);
}

bool torva_answer_matches(const DeviceRecord& rec, const std::uint8_t* frame,
                          std::size_t length, std::uint8_t polled_address) {
    if (!frame || length < 2) return false;
    const bool ext = frame[0] == TORVA_EXT_START && frame[1] == TORVA_EXT_ID;
    const std::uint8_t address = unit_conf_of(rec).address;
    switch (unit_torva_variant(rec)) {
        case 0:
            // The sum is cut to one byte, which takes the poll base off again: 0xC5 + 0x40 = 0x105
            // becomes 5. Variant 1 does the same with 0xF5 + 0x10.
            return !ext && static_cast<std::uint8_t>(frame[0] + 0x40) == address;
        case 1:
            return !ext && static_cast<std::uint8_t>(frame[0] + 0x10) == address;
        case 2:
            return ext && address == polled_address;
        default:
            return false;
    }
}

bool torva_answer_of_address(const std::uint8_t* frame, std::size_t length, std::uint8_t address) {
    if (!frame || length < 2) return false;
    if (frame[0] == TORVA_EXT_START && frame[1] == TORVA_EXT_ID) return true;
    return frame[1] == TORVA_STATUS_ID && (frame[0] == static_cast<std::uint8_t>(0xC0 + address) ||
                                           frame[0] == static_cast<std::uint8_t>(0xF0 + address));
}

// Clears process-local state and leaves the record alone, so the next answer is again compared
// with the committed bytes there. g_unit has no lock; do not call this while another thread
// decodes.
void torva_decode_reset(int unit) {
    if (unit < 0) {
        for (auto& s : g_unit) s = TorvaUnitState{};
    } else if (unit < SM_UNITS) {
        g_unit[unit] = TorvaUnitState{};
    }
}

std::string_view decoder_status_name(int i) {
    // An index out of range yields an empty view, so put_status_name() then writes an empty text.
    if (i < 0 || i >= SysMessCount) return {};
    return bytes::text_view(sys_mess[i], SysMessLen);
}

void put_status_name(char* field, int i) {
    bytes::text_put(field, STATUS_MSG_LEN, decoder_status_name(i));
}

void put_runtime_message(char* field, unsigned runtime) {
    const std::string_view n4 = decoder_status_name(4), n2 = decoder_status_name(2),
                           n3 = decoder_status_name(3);
    char t[128];
    // The names are views without a guaranteed terminator, hence the explicit lengths. Three names
    // of 29 characters, a ten-digit number and three spaces make 100 characters, which fits in t
    // before the cut to the field.
    std::snprintf(t, sizeof t, "%.*s %.*s %u %.*s", static_cast<int>(n4.size()), n4.data(),
                  static_cast<int>(n2.size()), n2.data(), runtime, static_cast<int>(n3.size()),
                  n3.data());
    bytes::text_put(field, STATUS_MSG_LEN, t);
}

void publish_status_message(DeviceRecord& rec, const char* msg30) {
    // Copies a fixed 30 bytes whatever the text's length, so msg30 must point to a full message
    // field, not to a shorter string.
    std::memcpy(rec.link_message, msg30, STATUS_MSG_LEN);
    std::memcpy(rec.dd.status_msg, msg30, STATUS_MSG_LEN);
}
