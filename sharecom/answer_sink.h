// The hook through which the byte collector hands a checked TORVA answer to the TORVA
// decoder. The collector never decodes, and the decoder never looks at the line.
// Must never be called while the unit's decoder-busy byte is clear (zapis_status sets it).
#pragma once
#include <cstdint>

// Called by zapis_status, in the serial reader thread, for every unit that a TORVA
// status answer (103 bytes, byte 1 = 0x67) or extended answer (164 bytes, 0xB0 0xA4)
// with a right sum matched. `frame` points at the collector buffer, which holds
// COLLECT_BUF_SIZE bytes: the answer's `length` bytes followed by zeros, so a decoder
// may copy its first 106 bytes. `unit` is 0..15.
using TorvaAnswerHandler = void (*)(int unit, const std::uint8_t* frame, int length);

// The handler installed at start is the TORVA decoder (torva_answer_sink of
// sharecom/torva_decode.h), so a program needs no set-up. Tests install recorders here;
// nullptr removes every handler: answers are then matched and marked valid but not
// decoded. Returns the handler that was installed before.
TorvaAnswerHandler set_torva_answer_handler(TorvaAnswerHandler handler);
