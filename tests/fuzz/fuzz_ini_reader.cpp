// Fuzz target: arbitrary bytes as a configuration file of each kind, or as a
// language file, read through the readers' stream entries from memory. They must
// never write outside a field, leave a text unterminated-and-dirty, break the
// Shutdown-enable rule, or keep a line end inside a language text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/ini_keys.h"
#include "foundation/ini_reader.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"

namespace {

IniRecord rec;

void check(bool ok) {
    if (!ok) std::abort();
}

// Every text field of the kind's parts: zero from its first NUL to its end.
// Every enable word: at most 255.
void check_record(int kind, int group_index) {
    for (int s = 0; s < IniMaxSections; ++s) {
        const int g = IniSectionGroup(kind, s);
        if (g < 0) continue;
        const void* part = IniSectionPart(static_cast<const IniRecord&>(rec), kind, s, group_index);
        if (!part) continue;
        const IniKeyGroup& keys = LineNames[kind][g];
        for (int k = 0; k < keys.count; ++k) {
            const IniKey& key = keys.keys[k];
            if (key.type == IniText) {
                const char* f = static_cast<const char*>(part) + key.offset;
                for (std::size_t i = IniFieldText(part, key).size(); i < key.width; ++i) check(f[i] == 0);
            } else if (key.type == IniEnable) {
                check(IniFieldNumber(part, key) <= 255);
            }
        }
    }
    for (int nn = 0; nn < MaxJobs; ++nn) {
        if (nn % 2 == 1 || nn == 2 || nn == 4) check(rec.Jobs[nn].Shutdown == 0);
        check(rec.StsJobs[nn].Shutdown == 0);
    }
}

void check_texts() {
    for (int n = 0; n < LangTextCount; ++n) {
        const void* z = std::memchr(LangText[n], 0, LangTextLen + 1);
        check(z != nullptr);
        const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(z) - LangText[n]);
        check(std::memchr(LangText[n], '\n', len) == nullptr);
    }
    for (int i = 0; i < SysMessCount; ++i) check(std::memchr(sys_mess[i], 0, SysMessLen + 1) != nullptr);
    check(std::memchr(LangVersion, 0, LangVersionLen + 1) != nullptr);
}

}  // namespace

// Byte 0 chooses the reader: 0..4 a configuration file kind, 5..7 the language
// file of program kind 1..3. Byte 1 chooses a section line put in front (so that
// keys are reached quickly) and, for group files, the group index (10 and 11 are
// outside the record). The rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int mode = data[0] % 8;
    const int hint = data[1];
    std::string file;
    if (mode < IniFileKinds) {
        const char* name = SectionNames[mode][hint % IniMaxSections];
        if (name[0] && (hint & 0x80) == 0) file = std::string("[") + name + "]\n";
    } else {
        static const char* const sections[] = {"[Trelvane]\n", "[Quorvix]\n", "[Mervask]\n"};
        if (hint & 1) file = sections[mode - IniFileKinds];
    }
    file.append(reinterpret_cast<const char*>(data + 2), size - 2);
    if (file.empty()) return 0;

    std::FILE* f = fmemopen(file.data(), file.size(), "r");
    if (!f) return 0;
    if (mode < IniFileKinds) {
        std::memset(&rec, 0, sizeof rec);
        const int group_index = (hint >> 3) % 12;
        check(EncodeINIStream(mode, f, rec, group_index) == 0);
        check_record(mode, group_index);
    } else {
        AllocText();
        const int r = LoadTextStream(mode - IniFileKinds + 1, f);
        check(r == 0 || r == 2);
        check_texts();
    }
    std::fclose(f);
    return 0;
}
