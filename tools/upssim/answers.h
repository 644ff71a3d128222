// The frames a simulated unit sends: TORVA status (103 bytes) and extended (164 bytes)
// answers, QUELM answer, acknowledgement and NAK frames. Builders only; must never do I/O
// or keep state between calls.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tools/upssim/unit.h"

namespace upssim {

using Bytes = std::vector<uint8_t>;

constexpr size_t kTorvaStatusLen = 103;
constexpr size_t kTorvaExtLen = 164;

// first_byte is the poll byte being answered (0xC0 + addr or 0xF0 + addr); clock is the
// unit's clock (bytes 12..17).
Bytes torva_status_answer(const Unit& u, uint8_t first_byte, const std::tm& clock);
Bytes torva_ext_answer(const Unit& u, const std::tm& clock);

// Data areas of the QUELM answers, as nibble characters (and texts for GI).
std::string quelm_gi_data(const Unit& u);
std::string quelm_gn_data(const Unit& u);
std::string quelm_rs_data(const Unit& u);
std::string quelm_re_data(const Unit& u);
std::string quelm_rc_data(const Unit& u);

// STX, 0x21 + addr, 0x20, command, data length, data, check code, ETX. The check code
// uses the unit's mode, except for GI answers, which always carry the byte sum; with the
// unit's badcheck switch on it is off by one.
Bytes quelm_answer(const Unit& u, const char cmd[2], const std::string& data);
// The refusal: byte 2 is 0x15 and the data are empty.
Bytes quelm_nak(const Unit& u, const char cmd[2]);

// The single byte a TORVA unit sends back for a command frame.
constexpr uint8_t kTorvaAck = 0x06;

}  // namespace upssim
