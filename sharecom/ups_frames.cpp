// Frames of the UPS-off and UPS-command requests for each model family, and the
// no-restart rule. Pure builders: they never touch the mailbox or the shared block,
// and never write past UPS_FRAME_MAX.
#include <cstring>

#include "sharecom/frames.h"
#include "sharecom/ups_requests.h"

namespace {

constexpr std::uint8_t kZorve = 15;

// Values above UPS_FRAME_CAP are lowered to it, not rejected, so an oversized delay still yields a
// frame.
std::uint16_t cap(std::uint16_t v) { return v > UPS_FRAME_CAP ? UPS_FRAME_CAP : v; }

// Builds a five-byte frame with the value low byte first; the last byte is the sum of the first
// four, modulo 256. Address 1, code 0x06, value 300 gives B1 06 2C 01 E4.
void torva(UpsFrame& f, std::uint8_t address, std::uint8_t code, std::uint16_t value) {
    f.bytes[0] = static_cast<std::uint8_t>(0xB0 + address);
    f.bytes[1] = code;
    f.bytes[2] = static_cast<std::uint8_t>(value & 0xFF);
    f.bytes[3] = static_cast<std::uint8_t>(value >> 8);
    f.bytes[4] = static_cast<std::uint8_t>(f.bytes[0] + f.bytes[1] + f.bytes[2] + f.bytes[3]);
    f.len = 5;
}

// STX, 0x20, address + 0x21, the text, then the check code (current check mode) and ETX.
// The caller appends nibbles to `text` through `tail` / `tail_len`.
void quelm(UpsFrame& f, std::uint8_t address, const char* text, const std::uint8_t* tail, int tail_len) {
    // No length is checked here, so UPS_FRAME_MAX has to hold the longest use: "CR08" with eight
    // nibbles takes 3 + 4 + 8 + 4 + 1 = 20 bytes.
    int n = 0;
    f.bytes[n++] = STX;
    f.bytes[n++] = 0x20;
    f.bytes[n++] = static_cast<std::uint8_t>(address + 0x21);
    const std::size_t tl = std::strlen(text);
    std::memcpy(f.bytes + n, text, tl);
    n += static_cast<int>(tl);
    if (tail_len > 0) {
        std::memcpy(f.bytes + n, tail, static_cast<std::size_t>(tail_len));
        n += tail_len;
    }
    vytvor_crc(FRAME_QUELM_ANY, f.bytes, n);
    n += 4;
    f.bytes[n++] = ETX;
    f.len = n;
}

// Two nibble characters of m (0x30 + nibble), most significant first.
void nib2(std::uint8_t* out, unsigned m) {
    // Nibbles above 9 do not become letters: 0x3C gives 0x33 0x3C, the characters "3<".
    out[0] = static_cast<std::uint8_t>(0x30 + ((m >> 4) & 0x0F));
    out[1] = static_cast<std::uint8_t>(0x30 + (m & 0x0F));
}

// QUELM family-21 command texts, by command code 3..12.
const char* const kQuelmCommand[13] = {nullptr, nullptr, nullptr, "TG00", "TB03005", "TP00", "CD00",
                                       "CA011", "CA010", "CB01E", "CB01D", "CB01B", "CB01I"};

}  // namespace

// ups_command_frame accepts FRAME_QUELM but not FRAME_QUELM_TS, so a TS family needs this mapping
// before a command frame can be built.
std::uint8_t ups_mailbox_family(std::uint8_t family) {
    return family == FRAME_QUELM_TS ? FRAME_QUELM : family;
}

std::uint16_t ups_restart_rule(std::uint8_t family, std::uint8_t flag_byte, const char* fw_ident,
                               std::uint16_t restart) {
    const bool cannot_restart = (flag_byte & 0x04) != 0;
    if (!cannot_restart) return restart;
    if (family == FRAME_TORVA) return UPS_NO_RESTART;
    if (family == FRAME_QUELM || family == FRAME_QUELM_TS) {
        // Only the first six characters count, so longer identifiers with this prefix keep their
        // restart too; a null one counts as no match.
        const bool qdf108 = fw_ident != nullptr && std::strncmp(fw_ident, "QDF108", 6) == 0;
        return qdf108 ? restart : UPS_NO_RESTART;
    }
    return restart;
}

// Returns how many entries of `out` were filled, 0 for a family without an off frame. The
// no-restart marker is tested before any capping, which could otherwise alter it.
int ups_off_frames(std::uint8_t family, std::uint8_t address, std::uint16_t delay, std::uint16_t restart,
                   UpsFrame out[2]) {
    const bool with_restart = restart != UPS_NO_RESTART;
    if (family == FRAME_TORVA) {
        if (!with_restart) {
            torva(out[0], address, 0x06, cap(delay));
            return 1;
        }
        // The restart frame comes first and the off frame second; callers have to keep this order
        // when sending.
        torva(out[0], address, 0x02, cap(restart));
        torva(out[1], address, 0x01, cap(delay));
        return 2;
    }
    if (family == FRAME_QUELM || family == FRAME_QUELM_TS) {
        std::uint8_t tail[8];
        put_nibbles(tail, cap(delay), 4);
        if (!with_restart) {
            quelm(out[0], address, "CS04", tail, 4);
        } else {
            put_nibbles(tail + 4, cap(restart), 4);
            quelm(out[0], address, "CR08", tail, 8);
        }
        return 1;
    }
    if (family == kZorve) {
        // The delay is divided by 60 rounding down, with 1 as the minimum: 59 gives 1, 150 gives
        // 2.
        unsigned m = delay / 60u;
        if (m < 1) m = 1;
        int n = 0;
        if (with_restart) {
            unsigned r = restart;
            // The restart value is not divided, and is raised to stay above m: delay 300 gives m =
            // 5, so a restart of 3 becomes 6.
            if (r <= m) r = m + 1;
            if (r > UPS_FRAME_CAP) r = UPS_FRAME_CAP;
            UpsFrame& f = out[n++];
            f.bytes[0] = STX;
            f.bytes[1] = '0';
            f.bytes[2] = 'V';
            put_nibbles(f.bytes + 3, r, 4);
            f.bytes[7] = ETX;
            f.len = 8;
        }
        // nib2 keeps only the low eight bits; without this limit a delay of 15360 (m = 256) would
        // be sent as 00.
        if (m > 0xF0) m = 0xF0;
        UpsFrame& f = out[n++];
        f.bytes[0] = STX;
        f.bytes[1] = '0';
        f.bytes[2] = 'B';
        f.bytes[3] = '1';
        f.bytes[4] = '0';
        f.bytes[5] = '0';
        nib2(f.bytes + 6, m);
        f.bytes[8] = ETX;
        f.len = 9;
        return n;
    }
    return 0;
}

// Returns 1 with `out` filled, or 0 with `out` untouched when the family has no such command.
int ups_command_frame(std::uint8_t family, std::uint8_t address, std::uint16_t command, UpsFrame& out) {
    if (family == FRAME_TORVA) {
        std::uint8_t code = 0;
        switch (command) {
            case 4: code = 0x04; break;
            case 6: code = 0x05; break;
            case 11: code = 0x03; break;
            default: return 0;
        }
        torva(out, address, code, 0);
        return 1;
    }
    // The range test also protects the table lookup: entries 0 to 2 are null and quelm calls
    // strlen on the text.
    if (family == FRAME_QUELM && command >= 3 && command <= 12) {
        quelm(out, address, kQuelmCommand[command], nullptr, 0);
        return 1;
    }
    return 0;
}
