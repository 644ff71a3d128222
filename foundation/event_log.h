// The daemon's event log (event.log, rotated to event.lo0, mirrored to the system
// log) and its per-unit data logs (data_NN.log, trimmed to their newest lines).
// Paths come from the program's own settings, never back out of the shared block.
#pragma once
#include <atomic>
#include <cstdint>

// Unit and group under evaluation, named in event-log lines (0xFFFF none). Set by
// the engine's main thread, read by whichever thread logs.
extern std::atomic<std::uint16_t> actual_ctrl_dev;
extern std::atomic<std::uint16_t> actual_ctrl_group;

inline constexpr unsigned long EVENT_LOG_LIMIT = 1000000;  // bytes before rotation
inline constexpr const char* EVENT_LOG_NAME = "event.log";
inline constexpr unsigned DATA_LOG_LINE = 83;              // line length + 1 for AddDataToLog1

// 2 no shared block attached, 1 event logging off ([System] EventLog 0), else the
// result of AddStrToLog for event.log.
int Log_event(const char* text, unsigned code);

// Appends one stamped line to the program directory + file_name; rotates when the
// file grew past size_limit; mirrors to the system log when [System] EventLog is 1.
// 1 without a file name, else 0 (a file that cannot be written loses the entry).
int AddStrToLog(const char* file_name, const char* text, unsigned long size_limit, unsigned unit_index,
                unsigned code, unsigned group_index);

// Appends one stamped data line; trims the log to its newest lines when it holds
// more than lines_allowed. 0 written, 1 no file name, 2 log cannot be opened,
// 3 trimmed log cannot be created, 4 rotated copy cannot be read back.
int AddDataToLog1(const char* file_name, const char* text, unsigned lines_kept, unsigned lines_allowed,
                  unsigned line_len_plus1, unsigned unit_index);
