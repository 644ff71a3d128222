// Decodes a model text into its family code and baud rate.
// Pure text inspection: never touches a file or the shared block.
#include "foundation/model_id.h"

#include <cstring>

#include "foundation/console.h"

// Characters 0 to 4 of a model text select the family and character 6 the baud rate; a match needs
// both. The outcome lands in the single FindModel, to which a successful lookup also points, so
// the next call changes what an earlier pointer shows. ModelTextProblem runs the lookup, then
// repeats its tests to word the failure, so a new family or rate must be added in both places.
ModelInfo FindModel = {"Unknow model", FamilyNone, 2400};

ModelInfo* FindUpsModelTxt(std::string_view text) {
    std::uint8_t family = FamilyNone;
    std::uint16_t baud = 0;
    // Guards the fixed indexes 5 and 6 below; a shorter text leaves baud 0 and is rejected.
    if (text.size() >= 12) {
        const std::string_view prefix = text.substr(0, 5);
        if (prefix == "TORVA")
            family = FamilyTorva;
        else if (prefix == "QUELM")
            family = text[5] == '3' ? FamilyQuelmSts : FamilyQuelm;
        else if (prefix == "ZORVE" && ProgramKind == PrgQuorvix)
            family = FamilyZorve;
        // "TORVA-9-1000" has '9' at index 6, giving 9600.
        switch (text[6]) {  // digits: upper case changes nothing
        case '1': baud = 1200; break;
        case '2': baud = 2400; break;
        case '4': baud = 4800; break;
        case '9': baud = 9600; break;
        default: break;
        }
    }
    if (family == FamilyNone || baud == 0) {
        std::memset(FindModel.name, 0, sizeof FindModel.name);
        std::memcpy(FindModel.name, "Unknow model", 12);
        FindModel.family = FamilyNone;
        FindModel.baud = 2400;
        return nullptr;
    }
    std::size_t n = text.size() < ModelNameLen ? text.size() : ModelNameLen;
    // Zeroing all 51 bytes supplies the terminator, since at most 50 are copied.
    std::memset(FindModel.name, 0, sizeof FindModel.name);
    std::memcpy(FindModel.name, text.data(), n);
    FindModel.family = family;
    FindModel.baud = baud;
    return &FindModel;
}

ModelInfo* FindUpsModelTxt(const char* text) {
    return FindUpsModelTxt(text ? std::string_view(text) : std::string_view());
}

std::string ModelTextProblem(std::string_view text) {
    // This lookup overwrites FindModel even when only the explanation is wanted.
    if (FindUpsModelTxt(text)) return {};
    std::string shown;
    // Replacement is one for one, so shown[6] below still matches text[6].
    for (char c : text) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    std::string why = "Type \"" + shown + "\" is not recognised:";
    if (text.size() < 12) {
        return why + " it has " + std::to_string(text.size()) +
               " characters, a model text has at least 12 (e.g. TORVA-9-1000)";
    }
    const std::string_view prefix = text.substr(0, 5);
    const bool zorve = prefix == "ZORVE";
    if (prefix != "TORVA" && prefix != "QUELM" && !(zorve && ProgramKind == PrgQuorvix))
        why += zorve ? " ZORVE models are known to the viewer only;"
                     : " it does not start with TORVA or QUELM (in capitals);";
    switch (text[6]) {
    case '1': case '2': case '4': case '9': break;
    default:
        why += std::string(" its 7th character '") + shown[6] +
               "' is not a rate (1 1200, 2 2400, 4 4800, 9 9600 Bd);";
    }
    // At least one clause was appended by now, each ending in ';', so this drops the last
    // separator.
    why.pop_back();
    return why;
}
