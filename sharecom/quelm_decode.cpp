// Answer acceptance and QUELM answer decoding (GI, GN, RS, RE, RC; families 21 and 30),
// the family-21 flag byte and status message with their debounce.
// Reads a field only when the answer's data area holds it whole; never writes past a field.
#include "sharecom/quelm_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/record_copy.h"
#include "foundation/status_word.h"
#include "foundation/unit_conf.h"
#include "sharecom/alarm_debounce.h"
#include "sharecom/frames.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/torva_decode.h"

namespace {

// Together these give the frame arithmetic: seven leading bytes (STX, address, one more, two kind
// letters, two length characters) and five closing ones, so a frame without data is 12 bytes long,
// which is QUELM_MIN_FRAME.
constexpr std::size_t DATA_START = 7;   // first data character of an answer
constexpr std::size_t FRAME_TAIL = 5;   // four check characters and ETX
constexpr std::uint8_t Q_STX = 0x02;
constexpr std::uint8_t Q_NAK = 0x15;

// The data area of one answer: `avail` characters that the frame really carries.
struct Data {
    const std::uint8_t* p = nullptr;
    std::size_t avail = 0;
    unsigned declared = 0;  // data length of bytes 5..6

    // Counted in characters from the start of the data area. With avail 40, has(36, 3) holds
    // because 39 <= 40, while has(39, 3) fails because 42 > 40.
    bool has(std::size_t pos, std::size_t k) const { return pos + k <= avail; }
    // k nibble characters from pos, most significant first, in 32 bits.
    std::uint32_t num(std::size_t pos, std::size_t k) const {
        // Does no bounds check of its own, so a caller has to ask has() for the same range first.
        return get_nibbles(p + pos, static_cast<int>(k));
    }
    // Sets a u16 field from k characters when they are carried.
    template <typename F>
    void set16(std::size_t pos, std::size_t k, F&& store) const {
        // A field that is not carried whole is skipped, so the record keeps its earlier value. Up
        // to four characters fit 16 bits without loss; five do not, which is why decode_gn goes
        // through num() for its power fields.
        if (has(pos, k)) store(static_cast<std::uint16_t>(num(pos, k)));
    }
};

// The position in the table plus one is the kind code (GI 1 to RC 5, as in QP_GI..QP_RC), so the
// order of the names matters. Reads bytes 3 and 4 unchecked; the caller has already required seven
// bytes.
int answer_kind(const std::uint8_t* f) {
    static const char* const names[] = {"GI", "GN", "RS", "RE", "RC"};
    for (int i = 0; i < 5; ++i)
        if (f[3] == names[i][0] && f[4] == names[i][1]) return i + 1;
    return QK_NONE;
}

// Needs keep <= field_size, since the unsigned difference would wrap otherwise. The zero fill
// removes the rest of a longer earlier text; when keep equals field_size no terminator is added.
void copy_text(char* field, std::size_t keep, std::size_t field_size, const std::uint8_t* src) {
    std::memcpy(field, src, keep);
    std::memset(field + keep, 0, field_size - keep);
}

// The blocks are tested one by one, so a short answer updates the front fields and leaves the
// others. Position 31 belongs to no block and is skipped.
void decode_gi(DeviceData& dd, const Data& d, QuelmLine& line) {
    if (d.has(0, 16)) copy_text(dd.ident1, 16, sizeof dd.ident1, d.p);
    if (d.has(16, 15)) copy_text(dd.ident2, 15, sizeof dd.ident2, d.p + 16);  // 521, 522 NUL
    if (d.has(32, 12)) copy_text(dd.fw_ident, 12, sizeof dd.fw_ident, d.p + 32);
    if (d.has(44, 11)) {
        copy_text(dd.proto_chars, 11, sizeof dd.proto_chars, d.p + 44);
        // Character '0' gives mode 0, the byte sum; another character gives a non-zero mode, the
        // CRC-16. accept_RQ copies the value back to the shared mode, so it governs the checks of
        // later frames.
        line.quelm_error_control = static_cast<std::uint8_t>(dd.proto_chars[4] - '0');
        dd.proto7 = static_cast<std::uint16_t>(dd.proto_chars[7] - '0');
    }
}

void decode_gn(DeviceData& dd, std::uint8_t family, const Data& d) {
    if (family == FAMILY_QUELM) {
        // Five characters reach 20 bits: scale in 32 bits, then store.
        const bool va = dd.proto_chars[0] == '1';
        // The scale comes from proto_chars, which a GI answer fills, so GI has to be decoded
        // before GN. For 0x186A0 = 100000, the divided form stores 1000 and the undivided form is
        // capped at 65535. Without the cap the cast would store 34464.
        auto power = [&](std::size_t pos) {
            std::uint32_t v = d.num(pos, 5);
            if (!va) v /= 100u;
            return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF));
        };
        if (d.has(0, 5)) dd.nominal_va = power(0);
        if (d.has(5, 5)) dd.nominal_w = power(5);
        d.set16(10, 3, [&](std::uint16_t v) { dd.nominal_batt_volt = v; });
    }
    d.set16(13, 3, [&](std::uint16_t v) { dd.batt_ah = v; });
    d.set16(16, 3, [&](std::uint16_t v) { dd.rating_gn = v; });
    d.set16(19, 3, [&](std::uint16_t v) { dd.rating_gn_tenths = v; });
}

// Input L2/L3 at 36..41 and the block of 16 (output, load and bypass L2/L3), present
// by the declared length; fields declared absent are 0, declared but not carried stay.
void decode_rs_phases(DeviceData& dd, const Data& d) {
    // Both RS layouts end their common part at character 36, so a declared length of 37 or more
    // announces the extra phases. With 38 declared, neither three-character field is complete and
    // both keep their old values; with 36 declared, both become 0.
    if (d.declared >= 37) {
        d.set16(36, 3, [&](std::uint16_t v) { dd.in_volt[1] = v; });
        d.set16(39, 3, [&](std::uint16_t v) { dd.in_volt[2] = v; });
    } else {
        dd.in_volt[1] = 0;
        dd.in_volt[2] = 0;
    }
    // The second block runs from 42 to 57, so an answer that carries all of it declares at least
    // 58 characters.
    if (d.declared >= 43) {
        const std::size_t b = 42;
        d.set16(b + 0, 3, [&](std::uint16_t v) { dd.out_volt[1] = v; });
        d.set16(b + 3, 2, [&](std::uint16_t v) { dd.out_load[1] = v; });
        d.set16(b + 5, 3, [&](std::uint16_t v) { dd.bypass_volt[1] = v; });
        d.set16(b + 8, 3, [&](std::uint16_t v) { dd.out_volt[2] = v; });
        d.set16(b + 11, 2, [&](std::uint16_t v) { dd.out_load[2] = v; });
        d.set16(b + 13, 3, [&](std::uint16_t v) { dd.bypass_volt[2] = v; });
    } else {
        dd.out_volt[1] = dd.out_load[1] = dd.bypass_volt[1] = 0;
        dd.out_volt[2] = dd.out_load[2] = dd.bypass_volt[2] = 0;
    }
}

void decode_rs21(DeviceData& dd, const Data& d) {
    if (d.has(0, 5)) {
        std::uint8_t c[5];
        std::memcpy(c, d.p, 5);
        // Bit 2 of the second character overrules bit 3: 0x3C is stored as 0x34. build_flag reads
        // the stored copy, so it then raises neither flag 0x08 nor its message.
        if (c[1] & 0x04) c[1] &= static_cast<std::uint8_t>(~0x08);
        std::memcpy(dd.status_bytes, c, 5);
        dd.status_bytes[5] = 0;
        dd.quelm_bit1 = (c[1] >> 1) & 1;
        dd.quelm_bit0 = c[1] & 1;
        dd.quelm_bit = (c[0] >> 2) & 1;
    }
    d.set16(5, 3, [&](std::uint16_t v) { dd.in_freq = v; });
    d.set16(8, 3, [&](std::uint16_t v) { dd.in_volt[0] = v; });
    // Bit 3 of the first status character gates the reading: when it is clear the frequency is
    // stored as 0, whatever the three characters say. build_flag tests the same bit to raise flag
    // 0x20.
    if (d.has(11, 3)) dd.out_freq = (d.p[0] & 0x08) ? static_cast<std::uint16_t>(d.num(11, 3)) : 0;
    d.set16(14, 3, [&](std::uint16_t v) { dd.out_volt[0] = v; });
    d.set16(17, 2, [&](std::uint16_t v) { dd.out_load[0] = v; });
    d.set16(19, 3, [&](std::uint16_t v) { dd.bypass_freq = v; });
    d.set16(22, 3, [&](std::uint16_t v) { dd.bypass_volt[0] = v; });
    d.set16(25, 4, [&](std::uint16_t v) { dd.batt_volt = v; });
    d.set16(29, 2, [&](std::uint16_t v) { dd.batt_capacity = v; });
    // 0xFFF, the largest value three characters can hold, is widened to 0xFFFF so that it does not
    // pass for a runtime of 4095.
    d.set16(31, 3, [&](std::uint16_t v) { dd.runtime = v == 0xFFF ? 0xFFFF : v; });
    d.set16(34, 2, [&](std::uint16_t v) { dd.temperature = v; });
    decode_rs_phases(dd, d);
}

// Family 30 sends twelve status characters instead of five and they are stored unmasked, so the
// readings start at 12. There is no runtime field here, but the phase block begins at 36 as in
// family 21.
void decode_rs30(DeviceData& dd, const Data& d) {
    if (d.has(0, 12)) std::memcpy(dd.status_bytes, d.p, 12);
    d.set16(12, 3, [&](std::uint16_t v) { dd.in_freq = v; });
    d.set16(15, 3, [&](std::uint16_t v) { dd.in_volt[0] = v; });
    d.set16(18, 3, [&](std::uint16_t v) { dd.out_freq = v; });
    d.set16(21, 3, [&](std::uint16_t v) { dd.out_volt[0] = v; });
    d.set16(24, 2, [&](std::uint16_t v) { dd.out_load[0] = v; });
    d.set16(26, 3, [&](std::uint16_t v) { dd.bypass_freq = v; });
    d.set16(29, 3, [&](std::uint16_t v) { dd.bypass_volt[0] = v; });
    d.set16(32, 2, [&](std::uint16_t v) { dd.raw_49_50[0] = v; });
    d.set16(34, 2, [&](std::uint16_t v) { dd.temperature = v; });
    decode_rs_phases(dd, d);
}

void decode_re(DeviceData& dd, std::uint8_t family, const Data& d) {
    if (family == FAMILY_QUELM) {
        // Set on each family-21 RE answer, even one too short to carry the output currents.
        for (int i = 0; i < 3; ++i) dd.in_curr[i] = NO_READING16;
        d.set16(16, 4, [&](std::uint16_t v) { dd.out_curr[0] = v; });
        d.set16(20, 4, [&](std::uint16_t v) { dd.out_curr[1] = v; });
        d.set16(24, 4, [&](std::uint16_t v) { dd.out_curr[2] = v; });
    } else {
        d.set16(3, 3, [&](std::uint16_t v) { dd.raw_65_67[0] = v; });
        d.set16(6, 3, [&](std::uint16_t v) { dd.raw_65_67[1] = v; });
        d.set16(15, 3, [&](std::uint16_t v) { dd.raw_65_67[2] = v; });
        d.set16(18, 3, [&](std::uint16_t v) { dd.batt_curr = v; });
        d.set16(21, 3, [&](std::uint16_t v) { dd.raw_49_50[1] = v; });
    }
}

void decode_rc(DeviceData& dd, const Data& d) {
    // All or nothing: a shorter answer leaves the stored text as it was. Two characters make one
    // byte, so '4' and '1' become 0x41.
    if (!d.has(0, 2 * DD_QUELM_RC_LEN)) return;
    std::uint8_t out[DD_QUELM_RC_LEN];
    for (std::size_t i = 0; i < DD_QUELM_RC_LEN; ++i)
        out[i] = static_cast<std::uint8_t>(d.num(2 * i, 2));
    std::memcpy(dd.status_text, out, sizeof out);  // the QUELM reading of 428..449
    dd.status_text[451 - 428] = 0;
    dd.status_text[452 - 428] = 0;
}

// ---- Family-21 flag byte and status message.

struct QuelmUnitState {
    // Debounce memory between answers: a value still waiting, the time it has waited since and the
    // value itself, once for the flag byte and once for the alarm set.
    bool flag_pending = false;
    std::time_t flag_since = 0;
    std::uint8_t flag = 0;
    bool alarm_pending = false;
    std::time_t alarm_since = 0;
    std::uint8_t alarm[4] = {};
    // False until msg has been seeded from the record's own flag byte; see prepocet_Quelm_stat.
    bool msg_known = false;
    char msg[STATUS_MSG_LEN] = {};
};
// Indexed by unit slot, so the index must be checked against SM_UNITS before use.
QuelmUnitState g_unit[SM_UNITS];

// Flag byte and message from the status characters; each later rule replaces the text.
std::uint8_t build_flag(const DeviceData& dd, char* msg) {
    // Flag bits add up while the text is overwritten, so the order of the rules is the priority of
    // the messages. With c0 = 0x33 and c1 = c4 = 0x30 the flag is 0x04 | 0x02 | 0x20 = 0x26 and
    // the text is name 6.
    const std::uint8_t c0 = dd.status_bytes[0], c1 = dd.status_bytes[1], c4 = dd.status_bytes[4];
    std::uint8_t flag = 0;
    put_status_name(msg, 0);
    if (c1 & 0x04) put_status_name(msg, 12);
    if (c0 & 0x02) {
        flag |= 0x04;
        if (dd.runtime == NO_READING16) put_status_name(msg, 4);
        else put_runtime_message(msg, dd.runtime);
    }
    if ((c0 & 0x03) == 0x03) {
        flag |= 0x02;
        put_status_name(msg, 5);
    }
    // This rule fires on a clear bit, so status bytes that are still all zero give flag 0x20 and
    // name 6.
    if (!(c0 & 0x08)) {
        flag |= 0x20;
        put_status_name(msg, 6);
    }
    if (c1 & 0x08) {
        flag |= 0x08;
        put_status_name(msg, 8);
    }
    if (c4 & 0x04) {
        flag |= 0x01;
        put_status_name(msg, 1);
    }
    // These two bits change the flag byte but have no text of their own.
    if (c4 & 0x08) flag |= 0x10;
    if (c4 & 0x02) flag |= 0x40;
    return flag;
}

// The message a committed flag byte stands for (the record's state before this process
// committed anything); the line-interactive name is not kept in the flag byte.
void message_from_flag(std::uint8_t flag, std::uint16_t runtime, char* msg) {
    // The tests must keep the order used in build_flag, or the same flag byte would give another
    // text: 0x26 has to end at name 6 here too.
    put_status_name(msg, 0);
    if (flag & 0x04) {
        if (runtime == NO_READING16) put_status_name(msg, 4);
        else put_runtime_message(msg, runtime);
    }
    if (flag & 0x02) put_status_name(msg, 5);
    if (flag & 0x20) put_status_name(msg, 6);
    if (flag & 0x08) put_status_name(msg, 8);
    if (flag & 0x01) put_status_name(msg, 1);
}

// Wraps the four alarm bytes so that debounce_step can take them as one value.
struct AlarmSet {
    std::uint8_t b[4];
};

void time_text(std::time_t now, char out[STATUS_MSG_LEN]) {
    char t[64];
    trv_ctime_text(now, t, sizeof t);
    bytes::text_put(out, STATUS_MSG_LEN, t);
}

// A record whose decoder_busy is set is passed over, so accept_answer neither stamps nor decodes
// it for that answer.
bool defined_serial_unit(const DeviceRecord& r, std::uint8_t family) {
    const UnitConf c = unit_conf_of(r);
    return c.named && c.link_kind == 0 && c.family == family && r.decoder_busy == 0;
}

}  // namespace

int decode_Quelm_answer(DeviceRecord& rec, std::uint8_t family, const std::uint8_t* frame,
                        std::size_t length, QuelmLine& line) {
    // The length test comes first because bytes 0 to 6 are read from here on without further
    // checks.
    if (!frame || length < DATA_START || frame[0] != Q_STX || frame[2] == Q_NAK) return -1;
    if (family != FAMILY_QUELM && family != FAMILY_QUELM_TS) return -1;
    Data d;
    d.p = frame + DATA_START;
    d.declared = get_nibbles(frame + 5, 2);
    // Guards the unsigned subtraction for frames of 7 to 11 bytes. A 20-byte frame carries 8
    // characters; if its length field says 10, avail is 8 while declared stays 10.
    const std::size_t carried =
        length >= DATA_START + FRAME_TAIL ? length - DATA_START - FRAME_TAIL : 0;
    d.avail = std::min<std::size_t>(carried, d.declared);

    const int kind = answer_kind(frame);
    // The answer is decoded by its own letters even when another kind was expected; the difference
    // is recorded in line and, with the monitor on, printed. Unknown letters leave the record's
    // data untouched and return QK_NONE.
    if (kind != line.last_serial_packet) {
        line.last_serial_packet = static_cast<std::uint8_t>(kind);
        if (k_monitor) printfc("\n\rDifferent QUELM packet received! ");
    }
    DeviceData& dd = rec.dd;
    switch (kind) {
        case QK_GI: decode_gi(dd, d, line); break;
        case QK_GN: decode_gn(dd, family, d); break;
        case QK_RS:
            if (family == FAMILY_QUELM) decode_rs21(dd, d);
            else decode_rs30(dd, d);
            break;
        case QK_RE: decode_re(dd, family, d); break;
        case QK_RC: decode_rc(dd, d); break;
        default: break;
    }
    return kind;
}

// Turns the stored status characters into the debounced flag byte, message and alarm flags. The
// unit number selects the debounce state even when rec supplies the record, so both must belong to
// the same unit.
int prepocet_Quelm_stat(int unit, DeviceRecord* rec, std::time_t now) {
    if (unit < 0 || unit >= SM_UNITS) return -1;
    DeviceRecord* r = rec ? rec : SM_DEV[unit];
    if (!r) return -1;
    DeviceData& dd = r->dd;
    QuelmUnitState& st = g_unit[unit];

    char msg[STATUS_MSG_LEN];
    const std::uint8_t flag = build_flag(dd, msg);
    // On the first call after a start or reset, the text is rebuilt from the flag byte already in
    // the record. Without this the publish at the end would show an empty message until a new flag
    // is committed.
    if (!st.msg_known) {
        message_from_flag(r->decoder_flags, dd.runtime, st.msg);
        st.msg_known = true;
    }
    const std::uint8_t committed = r->decoder_flags;
    if (debounce_step(flag, committed, st.flag_pending, st.flag_since, st.flag, now)) {
        r->decoder_flags = flag;
        dd.flag_byte = flag;
        std::memcpy(st.msg, msg, sizeof msg);
        publish_status_message(*r, st.msg);
        // accept_answer has already stored code 0 and the answer's time in the record, so these
        // copies describe the current answer.
        dd.comm_status = rec_load_u8(*r, offsetof(DeviceRecord, comm_code));
        std::memcpy(dd.comm_text, r->comm_code_text, sizeof dd.comm_text);
        dd.data_time = r->last_answer_time;
        std::memcpy(dd.data_time_text, r->last_answer_text, sizeof dd.data_time_text);
        UpravaUPSShutStatus(*r);
        // Fetched after UpravaUPSShutStatus so that the copies include what that call may change.
        // A word of 0x0206 gives alarm_word 0x06, flags 2, 3 and 4 set and flag 7 clear.
        const std::uint16_t w = status_word_of(*r);
        dd.alarm_word = w & 0xFF;
        dd.alarm_flags[2] = (w >> 9) & 1;
        dd.alarm_flags[3] = (w >> 2) & 1;
        dd.alarm_flags[4] = (w >> 1) & 1;
        dd.alarm_flags[7] = w & 1;
    }

    // Alarm set: record bytes 407.0, 408.2, 406.1, 405.2 against flags 470, 471, 475, 476.
    const auto* rb = reinterpret_cast<const std::uint8_t*>(&dd);
    // These four go to alarm_flags 0, 1, 5 and 6; the other indices are filled from the status
    // word above, so the two debounces never write the same flag.
    const AlarmSet fresh{{static_cast<std::uint8_t>(rb[407] & 1),
                          static_cast<std::uint8_t>((rb[408] >> 2) & 1),
                          static_cast<std::uint8_t>((rb[406] >> 1) & 1),
                          static_cast<std::uint8_t>((rb[405] >> 2) & 1)}};
    const AlarmSet have{{dd.alarm_flags[0], dd.alarm_flags[1], dd.alarm_flags[5],
                         dd.alarm_flags[6]}};
    AlarmSet held;
    std::memcpy(held.b, st.alarm, 4);
    if (debounce_step(fresh, have, st.alarm_pending, st.alarm_since, held, now)) {
        dd.alarm_flags[0] = fresh.b[0];
        dd.alarm_flags[1] = fresh.b[1];
        dd.alarm_flags[5] = fresh.b[2];
        dd.alarm_flags[6] = fresh.b[3];
    }
    // Stored back whether or not the set was committed, so that a waiting value survives until the
    // next answer.
    std::memcpy(st.alarm, held.b, 4);

    // A good answer shows the committed message, whatever was written meanwhile.
    publish_status_message(*r, st.msg);
    return 0;
}

// A negative unit clears all slots, and one at or above SM_UNITS is ignored. The next
// prepocet_Quelm_stat call seeds the message again.
void quelm_decode_reset(int unit) {
    if (unit < 0) {
        for (auto& s : g_unit) s = QuelmUnitState{};
    } else if (unit < SM_UNITS) {
        g_unit[unit] = QuelmUnitState{};
    }
}

// Applies one checked frame to all records that match its family and address. ACCEPT_OK does not
// mean that a unit matched: a null frame or an unknown address gives it too.
int accept_answer(const AnswerFrame& a, std::time_t now, QuelmLine& line,
                  DeviceRecord* const* recs, int count) {
    const bool quelm = a.family == FAMILY_QUELM || a.family == FAMILY_QUELM_TS;
    // Tested before the check code, so a QUELM frame with both marks is reported as a NAK. For
    // TORVA the NAK mark is ignored.
    if (quelm && a.nak) return ACCEPT_NAK;
    if (a.bad_check) return ACCEPT_BAD_CHECK;
    if (!a.frame) return ACCEPT_OK;

    char when[STATUS_MSG_LEN];
    time_text(now, when);
    // The loop index also selects the slot in g_unit, so it must stay below SM_UNITS.
    count = std::clamp(count, 0, static_cast<int>(SM_UNITS));
    for (int i = 0; i < count; ++i) {
        DeviceRecord* r = recs ? recs[i] : nullptr;
        if (!r || !defined_serial_unit(*r, a.family)) continue;
        bool match;
        if (a.family == FAMILY_TORVA)
            // The reader decoded the answer first: the polled unit's variant may already be
            // the one this answer gave it, not the one it was polled with.
            match = torva_answer_matches(*r, a.frame, a.length, a.polled_address) ||
                    (i == a.polled_slot && torva_answer_of_address(a.frame, a.length, unit_conf_of(*r).address));
        else
            match = a.length >= 2 && static_cast<std::uint8_t>(a.frame[1] - 0x21) == unit_conf_of(*r).address;
        // A QUELM frame carries its address plus 0x21 in byte 1, so 0x24 matches address 3.
        if (!match) continue;

        RecordWrite w(*r);  // the whole answer lands as one step for the record's readers
        // Time and code 0 are stored before decoding because prepocet_Quelm_stat copies them into
        // the unit's data.
        r->last_answer_time = static_cast<std::uint32_t>(now);
        std::memcpy(r->last_answer_text, when, sizeof when);
        rec_store_u8(*r, offsetof(DeviceRecord, comm_code), 0);
        if (quelm) {
            if (a.length > 3 && a.frame[0] == Q_STX && a.frame[2] != Q_NAK && a.frame[3] != Q_NAK)
                decode_Quelm_answer(*r, a.family, a.frame, a.length, line);
            // Runs after GI, GN, RE and RC answers as well as RS, using the status characters last
            // stored, so the debounce also advances between RS answers.
            if (a.family == FAMILY_QUELM) prepocet_Quelm_stat(i, r, now);
        }
        if (a.family != FAMILY_TORVA && a.family != FAMILY_QUELM) {
            char msg[STATUS_MSG_LEN];
            put_status_name(msg, 0);
            publish_status_message(*r, msg);
        }
    }
    return ACCEPT_OK;
}

int accept_RQ(std::time_t now) {
    // Keeps the reader from writing to buffer, which the frame below points into rather than
    // copies.
    port_lock = 1;
    AnswerFrame a;
    a.frame = buffer;
    a.length = static_cast<std::size_t>(std::clamp(buf_ptr.load(), 0, COLLECT_BUF_SIZE));
    a.family = actual_type.load();
    a.polled_address = actual_address.load();
    if (SM != nullptr) {
        // A slot number out of range leaves polled_slot at its default.
        const std::uint16_t slot = mb_polled_slot(SM->serial_rq);
        if (slot < SM_UNITS) a.polled_slot = slot;
    }
    a.nak = bolo_nak.load() != 0;
    a.bad_check = bolo_badcrc.load() != 0;

    QuelmLine line;
    line.last_serial_packet = last_serial_packet.load();
    line.quelm_error_control = quelm_error_control.load();
    const int r = accept_answer(a, now, line, SM_DEV, SM_UNITS);
    // Clears just the mark that was reported; after a NAK, bolo_badcrc keeps its value.
    if (r == ACCEPT_NAK) bolo_nak = 0;
    if (r == ACCEPT_BAD_CHECK) bolo_badcrc = 0;
    last_serial_packet = line.last_serial_packet;
    quelm_error_control = line.quelm_error_control;
    // Released last, once decoding is over and the new check mode is stored, because the reader
    // may refill buffer from here on.
    port_lock = 0;
    return r;
}

int accept_RQ() { return accept_RQ(trv_now()); }
