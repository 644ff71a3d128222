// The configuration file vocabulary: every section and key of the five file kinds,
// tied to its field of IniRecord. The reader and the writers share these tables, so
// a key's position here is also its place in a written file. Never reorder them.
#pragma once
#include <cstdint>
#include <string_view>

#include "foundation/ini_record.h"

// File kinds.
constexpr int IniKindKovmar = 0;   // kovmar.ini
constexpr int IniKindJobs = 1;     // jobs.ini
constexpr int IniKindGroup = 2;    // group_NN.ini
constexpr int IniKindSensor = 3;   // sensor.ini
constexpr int IniKindJobsSts = 4;  // jobsSTS.ini

constexpr int IniFileKinds = 5;
constexpr int IniMaxSections = 120;  // section slots per file kind
constexpr int IniKeyGroups = 16;     // key groups per file kind
constexpr int IniMaxKeys = 37;       // keys per key group
constexpr int IniNameLen = 49;       // longest section or key name

// Field kinds of a key.
constexpr std::uint8_t IniText = 1;    // text of `width` characters
constexpr std::uint8_t IniU8 = 2;      // unsigned 8-bit number
constexpr std::uint8_t IniU16 = 3;     // unsigned 16-bit number
constexpr std::uint8_t IniEnable = 4;  // 16-bit word holding the low 8 bits of the value

struct IniKey {
    const char* name;
    std::uint8_t type;     // IniText, IniU8, IniU16, IniEnable
    std::uint16_t offset;  // byte offset of the field in its section's part
    std::uint16_t width;   // text: N characters; numbers: field size in bytes
};

struct IniKeyGroup {
    const IniKey* keys;  // in key-index order
    int count;           // at most IniMaxKeys
};

// SectionNames[kind][index]: "" marks an unused slot.
extern const char (&SectionNames)[IniFileKinds][IniMaxSections][IniNameLen + 1];
// LineNames[kind][group]: the keys of each key group (count 0 = unused group).
extern const IniKeyGroup LineNames[IniFileKinds][IniKeyGroups];

// Index of the section with exactly this name in the file kind, or -1.
int IniFindSection(int kind, std::string_view name);
// Key group of a section, or -1 when (kind, section) names no section.
int IniSectionGroup(int kind, int section);
// Key index of the key with exactly this name in the key group, or -1.
int IniFindKey(int kind, int group, std::string_view name);
// The key (kind, group, index), or nullptr when there is none.
const IniKey* IniKeyAt(int kind, int group, int index);

// The part of the record that section `section` of file kind `kind` fills (for
// group files, of group `group_index`), or nullptr when the record has no place for
// it (Serial_01..07, Schedule_16..19, UPS_16..31, a group index outside 0..9).
void* IniSectionPart(IniRecord& rec, int kind, int section, int group_index);
const void* IniSectionPart(const IniRecord& rec, int kind, int section, int group_index);

// Reading a field through its key: the text bounded by its width, or the number.
std::string_view IniFieldText(const void* part, const IniKey& key);
unsigned IniFieldNumber(const void* part, const IniKey& key);

// The leading decimal number of a value (leading blanks and a sign allowed, no
// digits give 0), exact modulo 2^32 however long the digit string is; the caller
// cuts it to the field's width.
std::uint32_t IniParseNumber(std::string_view value);

// Stores a value text into the field: a text keeps its first `width` characters and
// zero-fills the rest; a number is cut to the field width; an enable word keeps the
// low 8 bits. Applies no file-specific default (the reader does).
void IniStoreField(void* part, const IniKey& key, std::string_view value);
