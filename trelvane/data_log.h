// Data-log sampling: one fixed-width line of nine readings per tested unit every
// [System] DataLogRate seconds, appended to data_NN.log and trimmed to its newest lines.
// Main thread; the time is handed in. Never widens a line, never trims on every line.
#pragma once
#include <cstdint>

// The measurement text of unit d's line: nine values, each right-aligned in four
// columns, separated by blanks (44 characters). A value without a reading (0xFFFF) or
// too wide for its columns is written as 0 or 9999.
struct DataLogValues {
    std::uint16_t v[9];
};
void FormatDataLine(const DataLogValues& values, char (&out)[64]);

// The sample of unit d (0..15) at `now` when it is due; 1 when a line was written.
int DataLogSample(int d, std::int64_t now);

// Lines kept after a trim and lines allowed before one, from DataLogMin, DataLogMax and
// DataLogRate (hours x 3600 / rate). No limit (DataLogMax 0): allowed is the largest
// count; a limit not above the kept lines keeps half of it; a trim always keeps at least
// the line just written.
struct DataLogLimits {
    unsigned kept;
    unsigned allowed;
};
DataLogLimits DataLogLineLimits(std::uint16_t rate, std::uint16_t min_hours, std::uint16_t max_hours);
