// TORVA answer decoding: 103-byte status and 164-byte extended answers into the unit's
// DeviceData, the poll variant for the next poll, and the debounce that lets changed
// alarm and status bytes reach the record only after [System] DelayOfAlarm seconds.
// Never reads an answer past the length it is given; never writes a text past its field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "foundation/shared_block.h"

inline constexpr int TORVA_STATUS_ANSWER = 103;
inline constexpr int TORVA_EXT_ANSWER = 164;
inline constexpr std::uint8_t TORVA_STATUS_ID = 0x67;  // byte 1 of a status answer
inline constexpr std::uint8_t TORVA_EXT_START = 0xB0;  // byte 0 of an extended answer
inline constexpr std::uint8_t TORVA_EXT_ID = 0xA4;     // byte 1 of an extended answer

// Results of the decoders.
inline constexpr int TD_OK = 0;
inline constexpr int TD_SHORT = 1;      // shorter than its layout (or no bytes): nothing written
inline constexpr int TD_NO_RECORD = 2;  // unit index outside 0..15, or no record for it
inline constexpr int TD_NOT_ANSWER = 3; // header bytes of neither answer (torva_decode_answer)

// Decode one answer of unit `unit` (0..15) into `rec`, or into the unit's record in the
// shared block when `rec` is null. `now` is the time the debounce measures against.
// Measurements are written on every answer; alarm and status bytes only at a commit.
int prepocet_TORVA_stat(int unit, const std::uint8_t* answer, std::size_t length,
                        DeviceRecord* rec, std::time_t now);
int prepocet_TORVA_stat_ext(int unit, const std::uint8_t* answer, std::size_t length,
                            DeviceRecord* rec, std::time_t now);
// Chooses the decoder by the header bytes: status answer (byte 0 from 0xC0, byte 1
// 0x67: every address of variants 0 and 1) or extended answer (0xB0 0xA4).
int torva_decode_answer(int unit, const std::uint8_t* frame, std::size_t length,
                        DeviceRecord* rec, std::time_t now);

// The hand-over handler for set_torva_answer_handler: decodes into SM_DEV[unit] with
// the process clock (real_time) as now.
void torva_answer_sink(int unit, const std::uint8_t* frame, int length);

// Poll variant from the model code and answer byte 100: 0 poll 0xC0 + address,
// 1 poll 0xF0 + address, 2 the extended poll.
std::uint8_t torva_poll_variant(std::uint16_t code, std::uint8_t byte100);

// Whether a TORVA answer belongs to the unit by its poll variant: variant 0 takes
// byte 0 = 0xC0 + address, variant 1 byte 0 = 0xF0 + address; variant 2 only an
// extended answer, and only when its address is the one last polled (the extended
// poll carries no address, so any other unit's answer is not its own).
bool torva_answer_matches(const DeviceRecord& rec, const std::uint8_t* frame,
                          std::size_t length, std::uint8_t polled_address);
// Whether a TORVA answer can be the answer of the unit at `address` to any poll: a status
// answer whose byte 0 is 0xC0 + address or 0xF0 + address, or an extended answer (which
// carries no address). The acceptance uses it for the polled unit, whose variant the
// decoder may already have re-derived from this very answer; every other unit is matched
// by its own variant.
bool torva_answer_of_address(const std::uint8_t* frame, std::size_t length, std::uint8_t address);

// Forgets the debounce state (pending change, committed message) of one unit, or of
// every unit with -1. Device set-up and tests.
void torva_decode_reset(int unit);

// ---- Status names and messages shared with the QUELM decoding.
inline constexpr std::size_t STATUS_MSG_LEN = 30;  // DeviceData 66 and agent part 845
// Status name i (0..19) of the loaded language, at most 29 characters.
std::string_view decoder_status_name(int i);
// Writes status name i into a 30-character message field (bounded).
void put_status_name(char* field, int i);
// "%s %s %u %s": name 4, name 2, runtime, name 3, cut to the 30-character field.
void put_runtime_message(char* field, unsigned runtime);
// Writes the message into the agent part (845) and DeviceData 66.
void publish_status_message(DeviceRecord& rec, const char* msg30);
