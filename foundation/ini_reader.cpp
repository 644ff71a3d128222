// Configuration file reader: parses the INI files line by line into the record
// through the key tables. It never writes a file, never stores a text past its
// field's width, and never reads the tail of an over-long line as a line of its own.
#include "foundation/ini_reader.h"

#include <algorithm>
#include <atomic>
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
// the next one; an unquoted value ends before the line end. A carriage return just
// before the line end (a file with CR-LF line ends) is dropped and `cr` set: no
// stored value relies on that byte, and left in place it spoils a device path.
std::string_view value_of(std::string_view rest, bool& cr) {
    cr = false;
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        std::size_t q = rest.find('"');
        if (q != std::string_view::npos) return rest.substr(0, q);
    }
    std::size_t nl = rest.find('\n');
    if (nl != std::string_view::npos) rest = rest.substr(0, nl);
    if (!rest.empty() && rest.back() == '\r') {
        rest.remove_suffix(1);
        cr = true;
    }
    return rest;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where and how a file's ignored lines are reported.
std::atomic<IniProblemSink> problem_sink{nullptr};

struct Report {
    IniProblemSink sink;  // nullptr: nothing is reported
    const char* path;
    int line = 0;
    int count = 0;

    void operator()(const std::string& message) {
        if (!sink) return;
        if (++count <= IniProblemsPerFile)
            sink(path, line, message.c_str());
        else if (count == IniProblemsPerFile + 1)
            sink(path, line, "further ignored lines of this file are not listed");
    }
};

// A text from the file as it may be shown on a terminal: at most 40 characters of it.
std::string shown(std::string_view t) { return TerminalSafe(t, 40); }

bool blank_only(std::string_view t) {
    for (char c : t)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edit distance of the two names, ignoring case; stops counting above 3.
int distance(std::string_view a, std::string_view b) {
    if (a.size() > 48 || b.size() > 48) return 99;
    int row[50];
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        int diag = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const int up = row[j];
            const int cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
            diag = up;
        }
    }
    return row[b.size()];
}

std::string_view trimmed(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    return t;
}

// A hint for a key that is not in its group: the key it was probably meant to be.
std::string key_hint(int kind, int group, std::string_view key) {
    const std::string_view bare = trimmed(key);
    if (bare != key && IniFindKey(kind, group, bare) >= 0) return " (no blanks around the key: \"" + shown(bare) + "\")";
    const IniKey* best = nullptr;
    int best_d = 3;
    for (int i = 0; const IniKey* k = IniKeyAt(kind, group, i); ++i) {
        const int d = distance(bare, k->name);
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    if (best) return std::string(" (did you mean \"") + best->name + "\"?)";
    return {};
}

std::string section_hint(int kind, std::string_view name) {
    for (int i = 0; i < IniMaxSections; ++i) {
        const std::string_view known = SectionNames[kind][i];
        if (!known.empty() && known.size() == trimmed(name).size() && distance(trimmed(name), known) == 0)
            return " (names are exact, in case and blanks: [" + std::string(known) + "])";
    }
    return {};
}

std::string section_shown(int kind, int section) {
    return std::string("[") + SectionNames[kind][section] + "]";
}

// Handles one line; returns the current section after it. `unused` is set while the
// current section is one whose keys are ignored (already reported at its header).
int parse_line(std::string_view line, int kind, int section, IniRecord& rec, int group_index,
               Report& report, bool& unused) {
    // Text after a NUL byte is not part of the line.
    std::size_t z = line.find('\0');
    if (z != std::string_view::npos) line = line.substr(0, z);
    if (line.empty()) return section;
    char first = line.front();
    if (first == '\n' || first == 7 || first == ';') return section;
    if (first == ' ') {
        if (!blank_only(line)) report("line starts with a blank: ignored");
        return section;
    }

    if (first == '[') {
        std::size_t close = line.find(']');
        if (close == std::string_view::npos) {
            report("section header without ']': line ignored");
            return section;  // not a header: skipped
        }
        const std::string_view name = line.substr(1, close - 1);
        int s = IniFindSection(kind, name);
        unused = true;
        if (s < 0) {
            report("unknown section [" + shown(name) + "]" + section_hint(kind, name) +
                   ": its keys are ignored");
            return kNoSection;
        }
        if (!IniSectionPart(rec, kind, s, group_index)) {
            report("section [" + shown(name) + "] is not read (only Serial_00, Schedule_00..15 and UPS_00..15 are): its keys are ignored");
            return s;
        }
        unused = false;
        return s;
    }

    if (blank_only(line)) return section;
    if (line.substr(0, 3) == kByteOrderMark) {
        report("line starts with a byte-order mark (save the file without one): ignored");
        return section;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        if (!unused || section != kNoSection) report("line without '=': ignored");
        return section;
    }
    if (section == kNoSection) {
        if (!unused) report("key \"" + shown(line.substr(0, eq)) + "\" before the first section: ignored");
        return section;
    }
    if (eq == 0) {
        report("line without a key before '=': ignored");
        return section;
    }
    if (!IniSectionPart(rec, kind, section, group_index)) return section;
    const int group = IniSectionGroup(kind, section);
    int key = IniFindKey(kind, group, line.substr(0, eq));
    if (key < 0) {
        report("unknown key \"" + shown(line.substr(0, eq)) + "\" in " + section_shown(kind, section) +
               key_hint(kind, group, line.substr(0, eq)) + ": ignored");
        return section;
    }
    bool cr = false;
    const std::string_view value = value_of(line.substr(eq + 1), cr);
    const IniKey* k = IniKeyAt(kind, group, key);
    if (k && k->type == IniText) {
        if (value.size() > k->width)
            report(std::string("value of ") + k->name + " in " + section_shown(kind, section) + " has " +
                   std::to_string(value.size()) + " characters: only its first " + std::to_string(k->width) +
                   " are kept");
        else if (cr)
            report(std::string("value of ") + k->name + " in " + section_shown(kind, section) +
                   " ends in a carriage return (a file with CR-LF line ends): it is dropped");
    }
    FillVar(rec, kind, section, key, group_index, value);
    return section;
}

int parse_stream(int kind, std::FILE* f, IniRecord& rec, int group_index, const char* path) {
    if (!f) return 1;
    char buf[IniLineMax + 2];
    int section = kNoSection;
    bool unused = false;
    Report report{problem_sink.load(), path ? path : ""};
    int n;
    while ((n = read_line(f, buf)) >= 0) {
        ++report.line;
        std::string_view line(buf, static_cast<std::size_t>(n));
        // An editor's byte-order mark before the first line would make that line (often
        // the first section header) unknown and lose the whole section.
        if (report.line == 1 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
            report("file starts with a byte-order mark (save the file without one): the mark is skipped");
            line.remove_prefix(kByteOrderMark.size());
        }
        section = parse_line(line, kind, section, rec, group_index, report, unused);
    }
    // A read error (a directory, an I/O fault) means the file was not read whole.
    return std::ferror(f) ? 1 : 0;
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

void IniSetProblemSink(IniProblemSink sink) { problem_sink = sink; }

int EncodeINIFile(int kind, const char* path, IniRecord& rec, int group_index) {
    File file(path);
    if (!file.f) return 1;
    return parse_stream(kind, file.f, rec, group_index, path);
}

int EncodeINIStream(int kind, std::FILE* f, IniRecord& rec, int group_index) {
    return parse_stream(kind, f, rec, group_index, "");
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
