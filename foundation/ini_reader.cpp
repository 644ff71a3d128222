// Configuration file reader: parses the INI files line by line into INI.
// It never writes a file, and never stores a text past its field's width.
#include "foundation/ini_reader.h"

IniRecord INI;
IniRecord INI1;

int LoadINI(std::string_view) { return 1; }

std::uint16_t CalculatePassword(std::string_view text) {
    unsigned sum = 0;
    for (char c : text) sum += static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c)));
    return static_cast<std::uint16_t>(sum);
}
