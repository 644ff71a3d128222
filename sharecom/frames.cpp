// Serial frames, check codes, the send routine and the byte collector.
// The collector only recognises, checks and hands over frames; it never decodes them and
// never writes outside `buffer` (every index is bounded, an over-long frame is dropped).
#include "sharecom/frames.h"

#include <cstddef>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"
#include "foundation/unit_conf.h"
#include "sharecom/answer_sink.h"
#include "sharecom/serial_line.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/torva_decode.h"

std::uint8_t buffer[COLLECT_BUF_SIZE];
std::atomic<int> buf_ptr{0};
std::atomic<int> zapisuj{0};
std::atomic<int> port_lock{0};
std::atomic<int> cakaj_data{0};
std::atomic<int> bolo_nak{0};
std::atomic<int> bolo_badcrc{0};
std::uint8_t LAST_DATA[6];
std::uint8_t int_dev_type = FRAME_NONE;
std::atomic<std::uint8_t> actual_type{FRAME_NONE};
std::atomic<std::uint8_t> actual_address{0};
std::atomic<std::uint8_t> last_serial_packet{0};
std::atomic<std::uint8_t> quelm_error_control{0};
std::uint8_t bufff[SEND_BUF_SIZE];
std::uint8_t commbyte;

namespace {

std::atomic<bool> raw_active{false};
std::atomic<std::uint8_t> raw_family{FRAME_NONE};
std::atomic<std::uint8_t> raw_first{0};

// Bumped by every send; the reader starts afresh on the first byte it sees after one, so a
// send in the middle of a byte's handling cannot leave a half-reset collector behind.
std::atomic<unsigned> send_seq{0};
unsigned seen_seq = 0;  // reader thread only
std::atomic<std::uint8_t> sent_first{0};  // first byte of the last request (its kind)

int length = 0;  // expected TORVA frame length, taken at the frame's start (reader only)
int frame_awaited = 0;  // `cakaj_data` when the frame being collected began (reader only)

std::atomic<int> await_seq{0};

// The TORVA decoder unless a test or a program installs another handler.
std::atomic<TorvaAnswerHandler> torva_handler{&torva_answer_sink};

bool raw_torva_long(std::uint8_t first) { return first == 0xCC || first == 0xE0; }

std::uint16_t byte_sum(const std::uint8_t* p, int from, int to) {  // [from, to)
    std::uint16_t s = 0;
    for (int i = from; i < to; ++i) s = static_cast<std::uint16_t>(s + p[i]);
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Raw request in flight

void raw_request_begin(std::uint8_t family, std::uint8_t first_byte) {
    raw_family = family;
    raw_first = first_byte;
    raw_active = true;
}
void raw_request_end() { raw_active = false; }
bool raw_request_active() { return raw_active.load(); }
std::uint8_t raw_request_family() { return raw_family.load(); }
std::uint8_t raw_request_first_byte() { return raw_first.load(); }

// ---------------------------------------------------------------------------
// Check codes

std::uint16_t quelm_crc16(const std::uint8_t* data, int n, std::uint16_t start) {
    std::uint16_t crc = start;
    for (int i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ data[i]);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

void put_nibbles(std::uint8_t* out, unsigned value, int count) {
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(0x30 + ((value >> (4 * (count - 1 - i))) & 0x0F));
}

unsigned get_nibbles(const std::uint8_t* in, int count) {
    unsigned v = 0;
    for (int i = 0; i < count; ++i) v = v * 16 + static_cast<unsigned>(static_cast<std::uint8_t>(in[i] - 0x30));
    return v;
}

std::uint16_t calc_CRC(std::uint8_t kind, const std::uint8_t* frame, int len) {
    if (len <= 0 || frame == nullptr) return 0;
    if (kind == FRAME_TORVA) return byte_sum(frame, 0, len == 101 ? 100 : len);
    if (kind != FRAME_QUELM && kind != FRAME_QUELM_TS && kind != FRAME_QUELM_ANY) return 0;
    std::uint8_t mode = quelm_error_control.load();
    // A GI exchange is always summed: the unit's check mode is what GI reports.
    if (kind != FRAME_QUELM_ANY && last_serial_packet.load() == QP_GI && !raw_request_active()) mode = 0;
    if (len < 2) return mode ? quelm_crc16(frame, 0) : 0;
    return mode ? quelm_crc16(frame + 1, len - 1) : byte_sum(frame, 1, len);
}

void vytvor_crc(std::uint8_t kind, std::uint8_t* frame, int pos) {
    if (kind != FRAME_QUELM && kind != FRAME_QUELM_TS && kind != FRAME_QUELM_ANY) return;
    if (frame == nullptr || pos < 0) return;
    put_nibbles(frame + pos, calc_CRC(kind, frame, pos), 4);
}

int test_crc(std::uint8_t kind, const std::uint8_t* frame, int n) {
    if (raw_request_active()) return 0;
    std::uint16_t got, want;
    if (kind == FRAME_TORVA) {
        if (n < 3) return 1;
        got = bytes::le16(frame, static_cast<std::size_t>(n - 2));
        want = calc_CRC(kind, frame, n - 2);
    } else if (kind == FRAME_QUELM || kind == FRAME_QUELM_TS) {
        // Too short to hold STX, address, status, command, length, check and ETX.
        if (n < QUELM_MIN_FRAME) {
            printfc("\n\rBAD CRC: frame of %d bytes is too short  ", n);
            return 1;
        }
        got = static_cast<std::uint16_t>(get_nibbles(frame + n - 5, 4));
        want = calc_CRC(kind, frame, n - 5);
    } else {
        return 0;
    }
    if (got == want) return 0;
    printfc("\n\rBAD CRC: Suma: %u[%XH]  CRC_Word: %u[%XH]  ", got, got, want, want);
    return 1;
}

// ---------------------------------------------------------------------------
// Sending

void await_answer() {
    int v = await_seq.fetch_add(1) + 1;
    if (v <= 0) {  // wrapped: stay clear of 0, which means "nothing awaited"
        await_seq = 1;
        v = 1;
    }
    cakaj_data = v;
}

int posli_paket(std::uint8_t, const std::uint8_t* bytes, int len) {
    detail_monitor(0, MonFlush);
    if (k_monitor > 4) printfc(" OutS- ");
    // A new request: nothing collected or held so far belongs to its answer. A frame left
    // held (one that failed its check after its request had timed out) would otherwise
    // make the collector ignore the whole answer to this request.
    sent_first = (len > 0 && bytes != nullptr) ? bytes[0] : 0;
    send_seq.fetch_add(1);
    buf_ptr = 0;
    buffer[0] = 0;
    zapisuj = 0;
    bolo_nak = 0;
    bolo_badcrc = 0;
    port_lock = 0;
    s_flush(ComPort - 1);
    int n = len < 0 ? 0 : (len > SEND_BUF_SIZE ? SEND_BUF_SIZE : len);
    if (n > 0 && bytes != nullptr) std::memmove(bufff, bytes, static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) detail_monitor(bufff[i], MonSent);
    if (n > 0) s_write_block(bufff, n);
    if (k_monitor > 4) printfc(" -OutE ");
    return 0;
}

// ---------------------------------------------------------------------------
// Collector

int header(std::uint8_t kind, std::uint8_t byte, int* expected) {
    std::memmove(LAST_DATA, LAST_DATA + 1, 5);
    LAST_DATA[5] = byte;
    const std::uint8_t prev = LAST_DATA[4];
    if (kind == FRAME_TORVA) {
        if (raw_request_active() && !raw_torva_long(raw_request_first_byte())) {
            if (expected) *expected = 0;
            return 1;
        }
        if (prev >= 0xC0 && byte == 0x67) {
            if (expected) *expected = TORVA_STATUS_LEN;
            return 1;
        }
        if (prev == 0xB0 && byte == 0xA4) {
            if (expected) *expected = TORVA_EXT_LEN;
            return 1;
        }
        return 0;
    }
    if (kind == FRAME_QUELM || kind == FRAME_QUELM_TS)
        return (buf_ptr.load() == 0 && byte > 0x20 && prev == STX) ? 1 : 0;
    return 0;
}

int koniec(std::uint8_t kind, int expected) {
    const int n = buf_ptr.load();
    if (kind == FRAME_TORVA) {
        if (raw_request_active()) expected = raw_torva_long(raw_request_first_byte()) ? TORVA_STATUS_LEN : 1;
        return (expected > 0 && n >= expected) ? 1 : 0;
    }
    if (kind == FRAME_QUELM || kind == FRAME_QUELM_TS) return (n > 0 && buffer[n - 1] == ETX) ? 1 : 0;
    return 0;
}

int prislo_nak(std::uint8_t kind) {
    if (kind != FRAME_QUELM && kind != FRAME_QUELM_TS) return 0;
    return (buf_ptr.load() >= 3 && buffer[2] == NAK) ? 1 : 0;
}

namespace {

void trace_last(const char* what) {
    printfc(what, int_dev_type, LAST_DATA[0], LAST_DATA[1], LAST_DATA[2], LAST_DATA[3], LAST_DATA[4],
            LAST_DATA[5], buf_ptr.load());
}

// Forget the frame being collected and look for the next start.
void resync() {
    zapisuj = 0;
    buf_ptr = 0;
    length = 0;
    std::memset(LAST_DATA, 0, sizeof LAST_DATA);
}

}  // namespace

void spracuj_port() {
    const std::uint8_t byte = commbyte;
    detail_monitor(byte, MonRecv);
    if (SM == nullptr) return;

    const unsigned seq = send_seq.load();
    if (seq != seen_seq) {
        seen_seq = seq;
        zapisuj = 0;
        buf_ptr = 0;
        length = 0;
    }

    const std::uint16_t unit = mb_polled_slot(SM->serial_rq);
    if (unit >= SM_UNITS || SM_DEV[unit] == nullptr) return;
    const bool raw = raw_request_active();
    int_dev_type = raw ? raw_request_family() : unit_conf(unit).family;

    if (actual_type.load() == FRAME_NONE || port_lock.load()) return;

    int expected = 0;
    if (header(int_dev_type, byte, &expected) && !zapisuj.load()) {
        if (k_monitor > 4)
            trace_last("\n\rHeader detected: Type:%i LAST_DATA:%X,%X,%X,%X,%X,%X  buf_ptr:%i  \n\r");
        std::memset(buffer, 0, sizeof buffer);
        buffer[0] = LAST_DATA[4];
        buf_ptr = 1;
        length = expected;
        frame_awaited = cakaj_data.load();
        zapisuj = 1;
    }
    if (!zapisuj.load()) return;

    int n = buf_ptr.load();
    if (n >= COLLECT_BUF_SIZE) {  // cannot happen: a full buffer is dropped below
        resync();
        return;
    }
    buffer[n++] = byte;
    buf_ptr = n;

    if (!koniec(int_dev_type, length)) {
        if (n >= COLLECT_BUF_SIZE) {
            if (k_monitor > 1 || k_errorlog) printfc("\n\rFrame longer than %d bytes dropped  ", COLLECT_BUF_SIZE);
            resync();
        }
        return;
    }

    length = 0;
    if (k_monitor > 4) trace_last("\n\rEnd detected: Type:%i LAST_DATA:%X,%X,%X,%X,%X,%X  buf_ptr:%i  \n\r");
    port_lock = 1;
    zapisuj = 0;
    std::memset(LAST_DATA, 0, sizeof LAST_DATA);

    // A refusal counts only from a frame whose check is right: nothing in a frame that
    // failed its check can be trusted, its byte 2 included.
    const bool quelm = int_dev_type == FRAME_QUELM || int_dev_type == FRAME_QUELM_TS;
    const bool good = test_crc(int_dev_type, buffer, n) == 0;
    bolo_nak = (good && quelm && n >= QUELM_MIN_FRAME && prislo_nak(int_dev_type)) ? 1 : 0;

    bool answered = true;
    if (good) {
        bolo_badcrc = 0;
        answered = spracuj_data() != 0;
    } else {
        if (k_monitor > 2) beep();
        bolo_badcrc = 1;
    }
    if (!answered) {
        // Not the polled unit's answer: keep waiting for it.
        bolo_nak = 0;
        buf_ptr = 0;
        return;
    }
    // The frame answers the request that was awaited when it began, and only that one:
    // if the engine sent another request or gave up meanwhile, the frame is dropped and
    // nothing of it is reported.
    int awaited = frame_awaited;
    if (!cakaj_data.compare_exchange_strong(awaited, 0)) {
        bolo_nak = 0;
        bolo_badcrc = 0;
        port_lock = 0;
    }
}

int collector_bytes_due() {
    if (cakaj_data.load() == 0 || port_lock.load() || SM == nullptr) return 0;
    const bool raw = raw_request_active();
    const std::uint8_t kind = raw ? raw_request_family() : actual_type.load();
    const bool collecting = zapisuj.load() != 0;
    const int n = collecting ? buf_ptr.load() : 0;
    if (kind == FRAME_TORVA) {
        int total;
        if (raw) total = raw_torva_long(raw_request_first_byte()) ? TORVA_STATUS_LEN : 1;
        else if (collecting && length > 0) total = length;
        else total = sent_first.load() == 0xB0 ? TORVA_EXT_LEN : TORVA_STATUS_LEN;  // the poll sent
        if (collecting) return total > n ? total - n : 1;
        // Not begun: its first byte may be here already (the one before the header byte).
        const bool first_seen = LAST_DATA[5] >= 0xC0 || LAST_DATA[5] == 0xB0;
        return first_seen && total > 1 ? total - 1 : total;
    }
    if (kind == FRAME_QUELM || kind == FRAME_QUELM_TS) {
        // STX, address, status, two command characters, two length characters, the data,
        // four check characters and ETX.
        if (collecting && n >= 7) {
            const int hi = buffer[5] - 0x30, lo = buffer[6] - 0x30;
            if (hi >= 0 && hi < 16 && lo >= 0 && lo < 16) {
                const int total = QUELM_MIN_FRAME + hi * 16 + lo;
                if (total > n) return total - n;
            }
            return 1;
        }
        if (collecting) return QUELM_MIN_FRAME - n;
        return LAST_DATA[5] == STX ? QUELM_MIN_FRAME - 1 : QUELM_MIN_FRAME;
    }
    return 1;
}

int spracuj_data() {
    if (raw_request_active()) return 1;  // the engine copies it into the mailbox

    const std::uint8_t type = actual_type.load();
    const std::uint8_t addr_polled = actual_address.load();
    const int n = buf_ptr.load();
    const bool torva = int_dev_type == FRAME_TORVA;
    int matched = 0;
    for (int i = 0; i < SM_UNITS; ++i) {
        DeviceRecord* r = SM_DEV[i];
        const UnitConf c = unit_conf(i);
        if (r == nullptr || !c.named) continue;
        if (c.family != type || c.link_kind != 0) continue;
        if (torva) {
            // By the unit's poll variant; the extended poll carries no address, so only the
            // polled unit takes an extended answer (the acceptance uses the same rule).
            if (!torva_answer_matches(*r, buffer, static_cast<std::size_t>(n), addr_polled)) continue;
        } else {
            const auto answering = static_cast<std::uint8_t>(buffer[1] - 0x21);
            if (c.address != answering && answering != 0xFF) continue;
        }
        ++matched;
        rec_store_u8(*r, offsetof(DeviceRecord, data_valid), 1);
        if (torva && n >= 2 && (buffer[0] >= 0xC0 || buffer[0] == 0xB0)) zapis_status(int_dev_type, i);
    }
    if (matched == 0 && (k_monitor > 1 || k_errorlog))
        printfc("Error - unknow or incompatible device or address");
    port_lock = 0;
    return matched > 0 ? 1 : 0;
}

void zapis_status(std::uint8_t kind, int unit) {
    if (unit < 0 || unit >= SM_UNITS || SM_DEV[unit] == nullptr) return;
    DeviceRecord* r = SM_DEV[unit];
    // Whole stores: reply copies of other threads read the record meanwhile.
    if (rec_load_u8(*r, offsetof(DeviceRecord, decoder_busy))) return;
    rec_store_u8(*r, offsetof(DeviceRecord, decoder_busy), 1);
    if (kind == FRAME_TORVA) {
        const int n = buf_ptr.load();
        const bool status = buffer[0] >= 0xC0 && buffer[1] == 0x67 && n == TORVA_STATUS_LEN;
        const bool ext = buffer[0] == 0xB0 && buffer[1] == 0xA4 && n == TORVA_EXT_LEN;
        if (status || ext) {
            if (TorvaAnswerHandler h = torva_handler.load()) h(unit, buffer, n);
            else if (k_monitor > 1) printfc("\n\rNo TORVA decoder installed  ");
        }
    }
    rec_store_u8(*r, offsetof(DeviceRecord, decoder_busy), 0);
}

TorvaAnswerHandler set_torva_answer_handler(TorvaAnswerHandler handler) { return torva_handler.exchange(handler); }

void frames_reset() {
    std::memset(buffer, 0, sizeof buffer);
    std::memset(LAST_DATA, 0, sizeof LAST_DATA);
    std::memset(bufff, 0, sizeof bufff);
    buf_ptr = 0;
    zapisuj = 0;
    port_lock = 0;
    cakaj_data = 0;
    bolo_nak = 0;
    bolo_badcrc = 0;
    int_dev_type = FRAME_NONE;
    actual_type = FRAME_NONE;
    actual_address = 0;
    last_serial_packet = 0;
    quelm_error_control = 0;
    raw_active = false;
    raw_family = FRAME_NONE;
    raw_first = 0;
    length = 0;
    frame_awaited = 0;
    seen_seq = send_seq.load();
}
