// Model identification: the model family code and the serial baud rate of a unit
// from its configured model text ([UPS_NN] Type).
// Never reads a model text beyond its given length; never fails on bad input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Model family codes.
inline constexpr std::uint8_t FamilyTorva = 14;     // binary poll protocol
inline constexpr std::uint8_t FamilyZorve = 15;     // known to the viewer only
inline constexpr std::uint8_t FamilyQuelm = 21;     // framed ASCII protocol
inline constexpr std::uint8_t FamilyQuelmSts = 30;  // QUELM transfer switch
inline constexpr std::uint8_t FamilyNone = 255;

inline constexpr std::size_t ModelNameLen = 50;

struct ModelInfo {
    char name[ModelNameLen + 1];  // the text's first 50 characters, or "Unknow model"; terminated
    std::uint8_t family;
    std::uint16_t baud;           // 1200, 2400, 4800 or 9600
};

// Result of the last identification; every call overwrites it.
extern ModelInfo FindModel;

// Identifies the model text: &FindModel when identified, else nullptr; both fill
// FindModel (unidentified: "Unknow model", family 255, baud 2400). "ZORVE" texts
// are identified only in the viewer (ProgramKind PrgQuorvix).
ModelInfo* FindUpsModelTxt(std::string_view text);
ModelInfo* FindUpsModelTxt(const char* text);  // null reads as empty

// Why a model text is not identified, as one line for the user ("" when it is): its
// length, its family letters or its rate character, each that is wrong. Control
// characters of the text are shown as '?'.
std::string ModelTextProblem(std::string_view text);
