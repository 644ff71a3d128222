// Configuration file reader: fills INI from kovmar.ini, jobs.ini, jobsSTS.ini,
// group_00..09.ini and sensor.ini in the program directory.
// It never writes a file, and never stores a text past its field's width.
#pragma once
#include <cstdint>
#include <string_view>

#include "foundation/ini_record.h"

// Loads every configuration file from dir (with a trailing '/') into INI.
// 0 loaded; 1 kovmar.ini cannot be opened.
int LoadINI(std::string_view dir);

// 16-bit sum of the text's characters taken as signed bytes.
std::uint16_t CalculatePassword(std::string_view text);
