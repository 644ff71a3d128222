// Fuzz target: arbitrary byte streams, interleaved with engine actions (sends, releases,
// raw requests, check-mode changes), fed byte by byte to the serial byte collector.
// It must never index outside its buffer, whatever arrives on the line.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/shared_block.h"
#include "sharecom/answer_sink.h"
#include "sharecom/frames.h"

namespace {

SharedHeader block_header;
DeviceRecord recs[SM_UNITS];
volatile std::uint32_t sink_sum;

// A decoder may read the whole collector buffer behind the frame.
void reader(int unit, const std::uint8_t* frame, int length) {
    if (unit < 0 || unit >= SM_UNITS || length <= 0 || length > COLLECT_BUF_SIZE) std::abort();
    std::uint32_t s = 0;
    for (int i = 0; i < COLLECT_BUF_SIZE; ++i) s += frame[i];
    sink_sum = s;
}

constexpr std::uint8_t kEscape = 0xFE;

void check_invariants() {
    const int n = buf_ptr.load();
    if (n < 0 || n > COLLECT_BUF_SIZE) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::memset(&block_header, 0, sizeof block_header);
    std::memset(recs, 0, sizeof recs);
    SM = &block_header;
    for (int i = 0; i < SM_UNITS; ++i) SM_DEV[i] = &recs[i];
    frames_reset();
    set_torva_answer_handler(&reader);

    // The first bytes configure four units: family, address, poll variant, link kind.
    static const std::uint8_t families[] = {14, 21, 30, 255};
    std::size_t at = 0;
    for (int u = 0; u < 4 && at + 2 <= size; ++u, at += 2) {
        DeviceRecord& r = recs[u];
        bytes::text_put(r.name, sizeof r.name, "U");
        r.family = families[data[at] & 3];
        r.torva_variant = static_cast<std::uint8_t>((data[at] >> 2) & 3);
        r.link_kind = (data[at] & 0x80) ? 1 : 0;
        r.address = data[at + 1];
    }
    block_header.serial_rq.polled_slot = 0;

    for (; at < size; ++at) {
        std::uint8_t b = data[at];
        if (b == kEscape && at + 1 < size) {
            const std::uint8_t cmd = data[++at];
            if (cmd != kEscape) {
                const int unit = (cmd >> 4) & 0x0F;
                switch (cmd & 0x0F) {
                    case 0: {  // the engine sends a poll to a unit
                        block_header.serial_rq.polled_slot = static_cast<std::uint16_t>(unit);
                        actual_type = recs[unit].family;
                        actual_address = recs[unit].address;
                        await_answer();
                        const std::uint8_t poll[] = {static_cast<std::uint8_t>(0xC0 + recs[unit].address)};
                        posli_paket(recs[unit].family, poll, 1);
                        break;
                    }
                    case 1: port_lock = 0; break;  // the engine took the frame
                    case 2: raw_request_begin(families[unit & 3], static_cast<std::uint8_t>(unit << 4)); break;
                    case 3: raw_request_begin(14, (unit & 1) ? 0xCC : 0xE0); break;
                    case 4: raw_request_end(); break;
                    case 5: quelm_error_control = static_cast<std::uint8_t>(unit); break;
                    case 6: last_serial_packet = static_cast<std::uint8_t>(unit % 6); break;
                    case 7: block_header.serial_rq.polled_slot = static_cast<std::uint16_t>(unit + (cmd & 0x80 ? 16 : 0)); break;
                    case 8: zapisuj = 0; cakaj_data = 0; break;  // a time-out outcome
                    case 9: await_answer(); break;  // the next request marked, not yet sent
                    default: break;
                }
                check_invariants();
                continue;
            }
        }
        commbyte = b;
        spracuj_port();
        check_invariants();
    }

    // Whatever frame is held must have a consistent check result and stay in bounds.
    const int n = buf_ptr.load();
    if (n > 0) (void)test_crc(int_dev_type, buffer, n);

    set_torva_answer_handler(nullptr);
    raw_request_end();
    SM = nullptr;
    for (int i = 0; i < SM_UNITS; ++i) SM_DEV[i] = nullptr;
    return 0;
}
