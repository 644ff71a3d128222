// Language texts: the numbered screen, log and message texts of this program,
// loaded from ProgramDir + "lang_NN.ini", and the status names taken from them.
// Never reads past a line of the file, never stores more than a text's width.
#pragma once
#include <cstddef>
#include <cstdio>

inline constexpr int LangTextCount = 1100;  // texts 0 .. 1099
inline constexpr std::size_t LangTextLen = 100;  // characters kept per text
inline constexpr int SysMessCount = 20;
inline constexpr std::size_t SysMessLen = 29;
inline constexpr std::size_t LangVersionLen = 20;

// Text n (always terminated). Reads "Text %03d" until loaded. Read-only while
// the program runs; index only with 0..1099 (use lang_text for a computed number).
extern char LangText[LangTextCount][LangTextLen + 1];
// Status names 0..19 (first 29 characters of texts 80..99 in the daemon,
// 528..547 in the viewer; empty in the configuration program).
extern char sys_mess[SysMessCount][SysMessLen + 1];
// Version text of the file's "Version:" line ("" when none).
extern char LangVersion[LangVersionLen + 1];

// Presets every text to "Text %03d". 0; 1 when the table cannot be had.
int AllocText();
// Loads the section of program kind (PrgTrelvane [Trelvane], PrgQuorvix
// [Quorvix], PrgMervask [Mervask]) from ProgramDir + "lang_%02d.ini".
// 0 loaded; 1 the file cannot be opened; 2 the section line is missing.
int LoadText(int program_kind, int language);
// The same from an open file (or a memory stream) positioned at its start; the
// caller closes it. 0 loaded; 2 the section line is missing.
int LoadTextStream(int program_kind, std::FILE* f);
// Releases the texts: every text reads "Text %03d" again, status names empty.
void FreeText();

// Text n, or "" for a number outside 0..1099.
const char* lang_text(int n);
