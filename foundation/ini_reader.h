// Configuration file reader: fills INI from kovmar.ini, jobs.ini, jobsSTS.ini,
// group_00..09.ini and sensor.ini in the program directory.
// It never writes a file, and never stores a text past its field's width.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "foundation/ini_record.h"

// Longest line the reader takes, newline included; the rest of a longer line is
// skipped (it is never read as a line of its own).
constexpr int IniLineMax = 298;

// Loads every configuration file from dir (ending in '/') into INI, then copies INI
// into INI1. 0 loaded; 1 kovmar.ini cannot be opened (nothing else is loaded).
// The other files are optional: a missing one leaves its part zero.
int LoadINI(std::string_view dir);
// The same from the program directory (ProgramDir).
int LoadINI();

// The steps of LoadINI, each into rec: 0 loaded, 1 the file cannot be opened.
int LoadKovmarINI(IniRecord& rec, std::string_view dir);
int LoadJobsINI(IniRecord& rec, std::string_view dir);
int LoadJobsSTSINI(IniRecord& rec, std::string_view dir);
int LoadGroupsINI(IniRecord& rec, std::string_view dir);  // group_00.ini .. group_09.ini
int LoadSensorINI(IniRecord& rec, std::string_view dir);

// Parses one file of the given kind (IniKind*) into rec; group files go to group
// `group_index`. 1 when the file cannot be opened or read, else 0 (read whole).
int EncodeINIFile(int kind, const char* path, IniRecord& rec, int group_index = 0);
// The same from an open file (or a memory stream); the caller closes it. 1 when
// it cannot be read to its end, else 0.
int EncodeINIStream(int kind, std::FILE* f, IniRecord& rec, int group_index = 0);

// Where the reader reports each line it ignores because it names nothing it knows
// (an unknown section or key, a key outside any section, a line without '='): the
// file's path, its line number (from 1) and one line of text, already free of
// control characters. Blank lines and comments are never reported; at most
// IniProblemsPerFile lines per file are, then one line saying that more were left out.
// None is installed by default (the viewer and the configuration program stay quiet).
using IniProblemSink = void (*)(const char* path, int line, const char* message);
void IniSetProblemSink(IniProblemSink sink);
constexpr int IniProblemsPerFile = 20;

// Stores one value into the field the key tables give for (kind, section, key),
// with the reader's defaults and limits. Ignores keys the record has no place for.
void FillVar(IniRecord& rec, int kind, int section, int key, int group_index,
             std::string_view value);

// 16-bit sum of the text's characters taken as signed bytes ("abc" gives 294).
std::uint16_t CalculatePassword(std::string_view text);
