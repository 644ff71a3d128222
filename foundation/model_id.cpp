// Decodes a model text into its family code and baud rate.
// Pure text inspection: never touches a file or the shared block.
#include "foundation/model_id.h"

#include <cstring>

#include "foundation/console.h"

ModelInfo FindModel = {"Unknow model", FamilyNone, 2400};

ModelInfo* FindUpsModelTxt(std::string_view text) {
    std::uint8_t family = FamilyNone;
    std::uint16_t baud = 0;
    if (text.size() >= 12) {
        const std::string_view prefix = text.substr(0, 5);
        if (prefix == "TORVA")
            family = FamilyTorva;
        else if (prefix == "QUELM")
            family = text[5] == '3' ? FamilyQuelmSts : FamilyQuelm;
        else if (prefix == "ZORVE" && ProgramKind == PrgQuorvix)
            family = FamilyZorve;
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
    std::memset(FindModel.name, 0, sizeof FindModel.name);
    std::memcpy(FindModel.name, text.data(), n);
    FindModel.family = family;
    FindModel.baud = baud;
    return &FindModel;
}

ModelInfo* FindUpsModelTxt(const char* text) {
    return FindUpsModelTxt(text ? std::string_view(text) : std::string_view());
}
