// Test helper for the serial side: hands line bytes to the collector as the serial reader
// does, sets up the surroundings the polling engine runs in, and fills the status names
// the decoders build their messages from. Never touches a real line or the real clock.
#pragma once
#include <cstdint>
#include <cstdio>

#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "serial_pty.h"
#include "sharecom/answer_sink.h"
#include "sharecom/frames.h"
#include "sharecom/quelm_decode.h"
#include "sharecom/serial_engine.h"
#include "sharecom/serial_line.h"
#include "sharecom/serial_mailbox.h"
#include "sharecom/torva_decode.h"

namespace serial_test {

// Writes `stream` on the master of `pty` in chunks of `chunk` bytes; after each chunk every
// byte is read from the open line (s_read) and handed to the collector. The number of bytes
// handed over: short when a byte did not arrive within `ms`.
inline std::size_t feed_collector(const Pty& pty, const Bytes& stream, std::size_t chunk = 4096, int ms = 2000) {
    std::size_t done = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        pty.write_all(Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
        for (std::size_t k = 0; k < n; ++k) {
            if (!readable(port, ms)) return done;
            const int b = s_read();
            if (b < 0) return done;
            commbyte = static_cast<std::uint8_t>(b);
            spracuj_port();
            ++done;
        }
    }
    return done;
}

// The engine's surroundings: collector and decoders at their start, the TORVA decoder
// installed, `clock` as the engine's clock (at `start`, also as real_time), a non-blocking
// line, DelayOfAlarm 0 and the language texts loaded. end() puts everything back.
struct EngineEnv {
    SercomClock old_clock = nullptr;

    // 0 ready; else the language texts could not be loaded.
    int begin(SercomClock clock, std::time_t start) {
        frames_reset();
        torva_decode_reset(-1);
        quelm_decode_reset(-1);
        set_torva_answer_handler(torva_answer_sink);
        real_time = static_cast<std::uint32_t>(start);
        old_clock = sercom_set_clock(clock);
        sercom_set_single_thread(false);
        sercom_set_nocomm(false);
        serial_set_nonblocking(true);
        serial_set_engine_start(&init_sercom);
        serial_rq_set_wake(&sercom_wake);
        INI.System.DelayOfAlarm = 0;
        std::snprintf(ProgramDir, sizeof ProgramDir, "%s/lang/", TRV_SOURCE_DIR);
        if (AllocText() != 0) return 1;
        return LoadText(PrgTrelvane, 0) == 0 ? 0 : 2;
    }
    void end() {
        close_serial_port();
        serial_dev = 0;
        serial_error = 0;
        serial_set_nonblocking(false);
        serial_set_engine_start(nullptr);
        serial_rq_set_wake(nullptr);
        sercom_set_clock(old_clock);
        sercom_set_network(nullptr);
        set_torva_answer_handler(nullptr);
        FreeText();
    }
};

// The status names the decoders use, in English, every other one empty.
inline void set_status_names() {
    static const struct {
        int i;
        const char* text;
    } names[] = {{0, "On Line"},   {1, "Overload"},           {2, "remaining"}, {3, "min"},
                 {4, "AC fail"},   {5, "AC fail, battery low"}, {6, "Standby"}, {8, "On bypass"},
                 {9, "Battery low"}, {11, "Communication lost"}, {12, "Line interactive"}};
    for (auto& m : sys_mess) m[0] = 0;
    for (const auto& n : names) std::snprintf(sys_mess[n.i], sizeof sys_mess[n.i], "%s", n.text);
}

}  // namespace serial_test
