// Answer acceptance (stamping the answering unit) and QUELM answer decoding: GI, GN, RS,
// RE and RC of families 21 and 30, the family-21 flag byte and status message with their
// debounce, and the check mode taken from GI. Decodes only the data an answer carries:
// never its check characters, never bytes past its end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "foundation/shared_block.h"

inline constexpr std::uint8_t FAMILY_TORVA = 14;
inline constexpr std::uint8_t FAMILY_QUELM = 21;
inline constexpr std::uint8_t FAMILY_QUELM_TS = 30;  // transfer switch

// Answer kinds (bytes 3..4 of a QUELM answer); 0 = none of them.
inline constexpr int QK_NONE = 0, QK_GI = 1, QK_GN = 2, QK_RS = 3, QK_RE = 4, QK_RC = 5;

// Results of accept_RQ / accept_answer.
inline constexpr int ACCEPT_OK = 0;
inline constexpr int ACCEPT_NAK = 2;
inline constexpr int ACCEPT_BAD_CHECK = 3;

// The two process-wide QUELM values an answer may change.
struct QuelmLine {
    std::uint8_t last_serial_packet = 0;   // kind of the last QUELM request or answer
    std::uint8_t quelm_error_control = 0;  // 0 byte sum, else CRC-16; set by every GI
};

// Decodes a checked QUELM answer frame (STX .. ETX, `length` bytes) of a unit of
// `family` (21 or 30) into `rec`. A field is decoded only when the frame carries it
// whole within its data area (bytes 7 .. length-6, at most the declared data length).
// Returns the answer kind (QK_*), or -1 when the frame is no QUELM answer.
int decode_Quelm_answer(DeviceRecord& rec, std::uint8_t family, const std::uint8_t* frame,
                        std::size_t length, QuelmLine& line);

// Family 21: builds the flag byte and the status message from the status characters
// (416, 417, 420) and runs their debounce; publishes the committed message. `rec` null
// means the unit's record in the shared block. 0 done, -1 no record.
int prepocet_Quelm_stat(int unit, DeviceRecord* rec, std::time_t now);

// Forgets the debounce state of one unit, or of every unit with -1.
void quelm_decode_reset(int unit);

// One arrived answer as the engine sees it.
struct AnswerFrame {
    const std::uint8_t* frame = nullptr;
    std::size_t length = 0;
    std::uint8_t family = 255;         // family of the request sent (actual_type)
    std::uint8_t polled_address = 0;   // address of the unit last addressed
    int polled_slot = -1;              // index (into the records) of the polled unit, -1 unknown
    bool nak = false;                  // the collector saw a refusal
    bool bad_check = false;            // the collector saw a wrong check code
};

// Acceptance on explicit inputs: the result, and for a good answer every matching
// record of `recs` (count entries, null ones skipped) is stamped and, for QUELM
// families, decoded. A good answer of a family without a status message of its own
// (not 14 or 21) shows status name 0.
int accept_answer(const AnswerFrame& a, std::time_t now, QuelmLine& line,
                  DeviceRecord* const* recs, int count);

// The engine's call once the collector has ended a frame: works on the collector's
// frame and flags, the records of the shared block and the QUELM line globals; holds
// the frame meanwhile and releases it. 0 accepted, 2 NAK, 3 bad check.
// The status message of a good answer is written here and by the TORVA decoder (the
// committed one for families 14 and 21, status name 0 for the others): the engine
// writes none on a good answer, or it would hide a unit's state.
int accept_RQ(std::time_t now);
// The same with the process clock (real_time) as now.
int accept_RQ();
