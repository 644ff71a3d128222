// Loads this program's numbered language texts from its language file and takes
// the status names from them. Never reads past a line, never keeps a line end in
// a text, never parses the tail of an over-long line as a line of its own.
#include "foundation/lang_text.h"

#include <cstdio>
#include <cstring>

#include "foundation/console.h"
#include "foundation/fd_io.h"

char LangText[LangTextCount][LangTextLen + 1];
char sys_mess[SysMessCount][SysMessLen + 1];
char LangVersion[LangVersionLen + 1];

namespace {

void preset(int n) { std::snprintf(LangText[n], sizeof LangText[n], "Text %03d", n); }

void preset_from(int first) {
    for (int n = first; n < LangTextCount; ++n) preset(n);
}

// The table is filled once at start-up, before any thread reads a text.
struct Presetter {
    Presetter() { preset_from(0); }
} g_presetter;

const char* section_line(int kind) {
    switch (kind) {
    case PrgTrelvane: return "[Trelvane]";
    case PrgQuorvix: return "[Quorvix]";
    case PrgMervask: return "[Mervask]";
    default: return nullptr;
    }
}

// One line of the file. Keeps its first characters in buf; over-long lines are
// consumed whole. len counts the whole line without its LF / CR LF; last_quote
// is the position of the line's last '"' (-1 when none), counted over the whole line.
struct Line {
    static constexpr std::size_t Cap = 512;
    char buf[Cap];
    std::size_t kept = 0;   // characters in buf (buf is terminated)
    std::size_t len = 0;    // characters of the whole line
    long last_quote = -1;
    bool cut = false;       // the line was longer than buf
};

bool read_line(std::FILE* f, Line& l) {
    l.kept = 0;
    l.len = 0;
    l.last_quote = -1;
    l.cut = false;
    int c;
    bool any = false;
    bool pending_cr = false;  // a CR that ends the line when LF or the end follows
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (pending_cr) {
            // The CR was inside the line after all.
            if (l.kept < Line::Cap - 1) l.buf[l.kept++] = '\r';
            else l.cut = true;
            ++l.len;
            pending_cr = false;
        }
        if (c == '\r') {
            pending_cr = true;
            continue;
        }
        if (c == '"') l.last_quote = static_cast<long>(l.len);
        if (l.kept < Line::Cap - 1) l.buf[l.kept++] = static_cast<char>(c);
        else l.cut = true;
        ++l.len;
    }
    l.buf[l.kept] = 0;
    return any;
}

// The whole line is exactly p (an embedded NUL or a longer line is not).
bool is_line(const Line& l, const char* p) {
    std::size_t n = std::strlen(p);
    return !l.cut && l.kept == n && std::memcmp(l.buf, p, n) == 0;
}

bool starts_with(const Line& l, const char* p) {
    std::size_t n = std::strlen(p);
    return l.kept >= n && std::memcmp(l.buf, p, n) == 0;
}

// The text of a "StringNNN=" line whose key is klen characters long.
void store_text(int n, const Line& l, std::size_t klen) {
    // The text starts after '=' and the opening quote (not checked).
    std::size_t start = klen + 1;
    if (start > l.len) start = l.len;
    // It ends before the line's last quote when that lies inside the text, else
    // at the line end.
    std::size_t end = l.len;
    if (l.last_quote >= 0 && static_cast<std::size_t>(l.last_quote) >= start)
        end = static_cast<std::size_t>(l.last_quote);
    if (end - start > LangTextLen) end = start + LangTextLen;
    if (end > l.kept) end = l.kept;  // cannot happen with Cap > key + 1 + 100; kept for safety
    if (start > end) start = end;
    std::memcpy(LangText[n], l.buf + start, end - start);
    LangText[n][end - start] = 0;
}

}  // namespace

int AllocText() {
    preset_from(0);
    return 0;
}

void FreeText() {
    preset_from(0);
    std::memset(sys_mess, 0, sizeof sys_mess);
    LangVersion[0] = 0;
}

const char* lang_text(int n) { return (n >= 0 && n < LangTextCount) ? LangText[n] : ""; }

int LoadText(int program_kind, int language) {
    char path[ProgramDirSize + 32];
    const std::string_view dir = program_dir();
    std::snprintf(path, sizeof path, "%.*slang_%02d.ini", static_cast<int>(dir.size()), dir.data(), language);

    std::FILE* f = fdio::open_regular_read(path);
    if (f == nullptr) {
        printfc("\n\rCannot open file %s ", path);
        return 1;
    }
    const int r = LoadTextStream(program_kind, f);
    std::fclose(f);
    return r;
}

int LoadTextStream(int program_kind, std::FILE* f) {
    const char* section = section_line(program_kind);
    static Line line;  // texts are loaded once, from the main thread
    bool found = false;
    LangVersion[0] = 0;
    while (read_line(f, line)) {
        if (starts_with(line, "Version:") && line.len >= 10) {
            const char* v = line.buf + 8;
            if (*v == ' ') ++v;
            std::snprintf(LangVersion, sizeof LangVersion, "%.20s", v);
        }
        if (section && is_line(line, section)) {
            found = true;
            break;
        }
    }
    if (!found) {
        printfc("\n\rCannot found section %s ", section ? section : "?");
        return 2;
    }

    for (int n = 0; n < LangTextCount; ++n) {
        if (!read_line(f, line)) {
            preset_from(n);
            break;
        }
        char key[16];
        int klen = std::snprintf(key, sizeof key, "String%03d=", n);
        if (!starts_with(line, key)) {
            preset_from(n);
            break;
        }
        store_text(n, line, static_cast<std::size_t>(klen));
    }

    std::memset(sys_mess, 0, sizeof sys_mess);
    int first = program_kind == PrgTrelvane ? 80 : program_kind == PrgQuorvix ? 528 : -1;
    if (first >= 0) {
        for (int i = 0; i < SysMessCount; ++i) std::snprintf(sys_mess[i], sizeof sys_mess[i], "%.29s", LangText[first + i]);
    }
    return 0;
}
