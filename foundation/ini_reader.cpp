// Configuration file reader: parses the INI files line by line into the record
// through the key tables. It never writes a file, never stores a text past its
// field's width, and never reads the tail of an over-long line as a line of its own.
#include "foundation/ini_reader.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/fd_io.h"
#include "foundation/ini_keys.h"
#include "foundation/schedule.h"

IniRecord INI;
IniRecord INI1;

namespace {

constexpr int kNoSection = -1;

// Closes the file on every way out.
struct File {
    std::FILE* f;
    explicit File(const char* path) : f(fdio::open_regular_read(path)) {}
    ~File() {
        if (f) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

// Reads one line: at most IniLineMax characters, newline included. When the line
// is longer, the rest of it up to and including its newline is consumed and
// dropped. Returns the number of characters stored, -1 at end of file.
int read_line(std::FILE* f, char (&buf)[IniLineMax + 2]) {
    int n = 0;
    int c = 0;
    while (n < IniLineMax && (c = std::getc(f)) != EOF) {
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0 && c == EOF) return -1;
    if (n == IniLineMax && buf[n - 1] != '\n') {
        while ((c = std::getc(f)) != EOF && c != '\n') {
        }
    }
    buf[n] = 0;
    return n;
}

// The value after the '=': a leading double quote is dropped and the value ends at
// the next one; an unquoted value ends before the newline (a carriage return before
// it stays part of the value).
std::string_view value_of(std::string_view rest) {
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        std::size_t q = rest.find('"');
        if (q != std::string_view::npos) return rest.substr(0, q);
    }
    std::size_t nl = rest.find('\n');
    return nl == std::string_view::npos ? rest : rest.substr(0, nl);
}

// Handles one line; returns the current section after it.
int parse_line(std::string_view line, int kind, int section, IniRecord& rec, int group_index) {
    // Text after a NUL byte is not part of the line.
    std::size_t z = line.find('\0');
    if (z != std::string_view::npos) line = line.substr(0, z);
    if (line.empty()) return section;
    char first = line.front();
    if (first == '\n' || first == 7 || first == ';' || first == ' ') return section;

    if (first == '[') {
        std::size_t close = line.find(']');
        if (close == std::string_view::npos) return section;  // not a header: skipped
        int s = IniFindSection(kind, line.substr(1, close - 1));
        return s < 0 ? kNoSection : s;
    }

    if (section == kNoSection) return section;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return section;
    if (!IniSectionPart(rec, kind, section, group_index)) return section;
    int key = IniFindKey(kind, IniSectionGroup(kind, section), line.substr(0, eq));
    if (key < 0) return section;
    FillVar(rec, kind, section, key, group_index, value_of(line.substr(eq + 1)));
    return section;
}

int load_file(IniRecord& rec, int kind, std::string_view dir, const char* name, int group = 0) {
    std::string path(dir);
    path += name;
    return EncodeINIFile(kind, path.c_str(), rec, group);
}

}  // namespace

void FillVar(IniRecord& rec, int kind, int section, int key, int group_index,
             std::string_view value) {
    void* part = IniSectionPart(rec, kind, section, group_index);
    const IniKey* k = IniKeyAt(kind, IniSectionGroup(kind, section), key);
    if (!part || !k) return;
    IniStoreField(part, *k, value);

    const std::string_view name = k->name;
    if (kind == IniKindKovmar && part == &rec.WapCfg && name == "Port" && rec.WapCfg.Port == 0)
        rec.WapCfg.Port = 9200;
    if (name == "Shutdown") {
        // Back-to-normal events, device events 2 and 4 and every transfer-switch
        // event carry no Shutdown action.
        if (kind == IniKindJobs && (section % 2 == 1 || section == 2 || section == 4))
            rec.Jobs[section].Shutdown = 0;
        if (kind == IniKindJobsSts) rec.StsJobs[section].Shutdown = 0;
    }
}

int EncodeINIFile(int kind, const char* path, IniRecord& rec, int group_index) {
    File file(path);
    if (!file.f) return 1;
    return EncodeINIStream(kind, file.f, rec, group_index);
}

int EncodeINIStream(int kind, std::FILE* f, IniRecord& rec, int group_index) {
    if (!f) return 1;
    char buf[IniLineMax + 2];
    int section = kNoSection;
    int n;
    while ((n = read_line(f, buf)) >= 0)
        section = parse_line(std::string_view(buf, static_cast<std::size_t>(n)), kind, section,
                             rec, group_index);
    // A read error (a directory, an I/O fault) means the file was not read whole.
    return std::ferror(f) ? 1 : 0;
}

int LoadKovmarINI(IniRecord& rec, std::string_view dir) {
    return load_file(rec, IniKindKovmar, dir, "kovmar.ini");
}
int LoadJobsINI(IniRecord& rec, std::string_view dir) {
    return load_file(rec, IniKindJobs, dir, "jobs.ini");
}
int LoadJobsSTSINI(IniRecord& rec, std::string_view dir) {
    return load_file(rec, IniKindJobsSts, dir, "jobsSTS.ini");
}
int LoadGroupsINI(IniRecord& rec, std::string_view dir) {
    int missing = 0;
    for (int g = 0; g < MaxGroups; ++g) {
        char name[16];
        std::snprintf(name, sizeof name, "group_%02d.ini", g);
        missing += load_file(rec, IniKindGroup, dir, name, g);
    }
    return missing == MaxGroups ? 1 : 0;
}
int LoadSensorINI(IniRecord& rec, std::string_view dir) {
    return load_file(rec, IniKindSensor, dir, "sensor.ini");
}

int LoadINI(std::string_view dir) {
    std::memset(&INI, 0, sizeof INI);
    if (LoadKovmarINI(INI, dir) != 0) return 1;
    LoadJobsINI(INI, dir);
    LoadJobsSTSINI(INI, dir);
    LoadGroupsINI(INI, dir);
    LoadSensorINI(INI, dir);
    DecodeSchedules(INI);
    INI1 = INI;
    return 0;
}

int LoadINI() { return LoadINI(bytes::text_view(ProgramDir, sizeof ProgramDir)); }

std::uint16_t CalculatePassword(std::string_view text) {
    unsigned sum = 0;
    for (char c : text) sum += static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c)));
    return static_cast<std::uint16_t>(sum);
}
