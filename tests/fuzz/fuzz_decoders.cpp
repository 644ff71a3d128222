// Feeds arbitrary answer bytes of any length to every answer decoder and to the answer
// acceptance: nothing may crash or touch memory outside the answer or the records.
// Each run starts from the same state, so a finding replays exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "sharecom/quelm_decode.h"
#include "sharecom/torva_decode.h"

namespace {

DeviceRecord g_rec[SM_UNITS];

void setup(const std::uint8_t* data, std::size_t size) {
    std::memset(g_rec, 0, sizeof g_rec);
    torva_decode_reset(-1);
    quelm_decode_reset(-1);
    // Status names of full width, so every message must be cut to its field.
    for (int i = 0; i < SysMessCount; ++i)
        std::snprintf(sys_mess[i], sizeof sys_mess[i], "%02d-abcdefghijklmnopqrstuvwxyz", i);
    const std::uint8_t sel = size > 0 ? data[0] : 0;
    INI.System.DelayOfAlarm = sel & 3;
    for (int i = 0; i < SM_UNITS; ++i) {
        DeviceRecord& r = g_rec[i];
        bytes::text_put(r.name, sizeof r.name, "U");
        r.family = i < 6 ? FAMILY_TORVA : (i < 12 ? FAMILY_QUELM : FAMILY_QUELM_TS);
        r.address = static_cast<std::uint8_t>(size > 1 ? (data[1] + i) & 15 : i);
        r.torva_variant = static_cast<std::uint8_t>(i % 3);
    }
}

// Runs every entry on one buffer of exactly `n` bytes.
void run_all(const std::uint8_t* p, std::size_t n, std::time_t now) {
    for (int u = 0; u < 3; ++u) {
        prepocet_TORVA_stat(u, p, n, &g_rec[u], now);
        prepocet_TORVA_stat_ext(u, p, n, &g_rec[u], now);
        torva_decode_answer(u, p, n, &g_rec[u], now + 1);
        torva_answer_matches(g_rec[u], p, n, static_cast<std::uint8_t>(u));
    }
    QuelmLine line;
    decode_Quelm_answer(g_rec[6], FAMILY_QUELM, p, n, line);
    prepocet_Quelm_stat(6, &g_rec[6], now);
    decode_Quelm_answer(g_rec[12], FAMILY_QUELM_TS, p, n, line);

    DeviceRecord* recs[SM_UNITS];
    for (int i = 0; i < SM_UNITS; ++i) recs[i] = &g_rec[i];
    for (std::uint8_t family : {FAMILY_TORVA, FAMILY_QUELM, FAMILY_QUELM_TS}) {
        AnswerFrame a;
        a.frame = p;
        a.length = n;
        a.family = family;
        a.polled_address = n > 1 ? static_cast<std::uint8_t>(p[1] & 15) : 0;
        a.polled_slot = n > 2 ? (p[2] & 31) - 8 : -1;  // also outside the records
        accept_answer(a, now + 2, line, recs, SM_UNITS);
        accept_answer(a, now + 10, line, recs, SM_UNITS);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setup(data, size);
    const std::time_t now = 1000 + (size > 2 ? data[2] : 0);

    // The bytes as they came, in a buffer of their own exact size.
    std::vector<std::uint8_t> raw(data, data + size);
    run_all(raw.data(), raw.size(), now);

    // The same bytes behind each frame start, so the decoders' bodies are reached.
    const std::uint8_t starts[][2] = {{0xC3, 0x67}, {0xF5, 0x67}, {0xB0, 0xA4}, {0x02, 0x22}};
    for (const auto& s : starts) {
        std::vector<std::uint8_t> f(size + 2);
        f[0] = s[0];
        f[1] = s[1];
        if (size) std::memcpy(f.data() + 2, data, size);
        if (s[0] == 0x02 && f.size() > 2) f[2] = 0x20;  // not a refusal
        run_all(f.data(), f.size(), now);
        // A second pass later in time, so debounced changes are committed too.
        run_all(f.data(), f.size(), now + 100);
    }
    return 0;
}
