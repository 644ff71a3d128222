// Temporary program directory for end-to-end tests (see prog_dir.h). Removes only the
// directory it created.
#include "tests/e2e/harness/prog_dir.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace e2e {

// Gives a test its own program directory and the text of the files that go into it. A ProgDir
// creates the directory, links binaries from bin_dir into it, writes and reads files there, and
// deletes it on destruction. basic_kovmar and make_lang only build strings, which the caller
// passes to write_kovmar and write_lang. lang_entry goes the other way and picks one text out of a
// language file's content.
std::string bin_dir() {
#ifdef TRV_BIN_DIR
    return TRV_BIN_DIR;
#else
    return "build/bin";
#endif
}

std::string source_dir() {
#ifdef TRV_SOURCE_DIR
    return TRV_SOURCE_DIR;
#else
    return ".";
#endif
}

ProgDir::ProgDir(std::string_view tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(tag) + "_XXXXXX";
    // mkdtemp replaces the X characters in place, so templ holds the real directory name
    // afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = templ + "/";
}

ProgDir::~ProgDir() {
    if (std::getenv("TRV_E2E_KEEP")) {
        std::fprintf(stderr, "[e2e] kept program directory %s\n", path_.c_str());
        return;
    }
    std::error_code ec;
    // The error code overload keeps the destructor from throwing. Symbolic links are removed
    // without being followed, so the installed binaries themselves stay.
    std::filesystem::remove_all(path_, ec);
}

std::string ProgDir::install(std::string_view program) const {
    std::string target = bin_dir() + "/" + std::string(program);
    std::string link = file(program);
    std::error_code ec;
    // An existing link would make create_symlink fail, so removing it first lets the same program
    // be installed again. The next call overwrites ec, so only its own result is checked.
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(target, link, ec);
    if (ec) throw std::runtime_error("cannot link " + target + ": " + ec.message());
    return link;
}

void ProgDir::write(std::string_view name, std::string_view content, unsigned mode) const {
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so the check below also catches errors that appear only when the
    // data reaches the disk.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + p);
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

std::string ProgDir::read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool ProgDir::exists(std::string_view name) const { return ::access(file(name).c_str(), F_OK) == 0; }

void ProgDir::remove(std::string_view name) const {
    std::error_code ec;
    std::filesystem::remove(file(name), ec);
}

void ProgDir::write_lang(std::string_view content, int number) const {
    char name[32];
    std::snprintf(name, sizeof name, "lang_%02d.ini", number);
    write(name, content);
}

// extra follows the [Network] keys directly, so keys placed before its first section header become
// part of [Network].
std::string basic_kovmar(int port, bool nodemon, std::string_view extra) {
    std::ostringstream s;
    s << "[System]\n"
      << "Name=e2e\n"
      << "Language=0\n"
      << "EventLog=2\n"
      << "Nodemon=" << (nodemon ? 1 : 0) << "\n"
      << "[Network]\n"
      << "Port=" << port << "\n"
      << "Server=0\n"
      << "CheckRate=5\n"
      << extra;
    return s.str();
}

std::string make_lang(const std::map<int, std::string>& texts, int count, std::string_view section) {
    std::ostringstream s;
    s << "English\n[" << section << "]\n";
    char key[32];
    // Only numbers below count are written; entries of texts outside that range are dropped.
    // Without a replacement, n = 7 gives String007="Text 007".
    for (int n = 0; n < count; ++n) {
        std::snprintf(key, sizeof key, n < 1000 ? "String%03d" : "String%04d", n);
        auto it = texts.find(n);
        char ph[16];
        std::snprintf(ph, sizeof ph, "Text %03d", n);
        s << key << "=\"" << (it != texts.end() ? it->second : std::string(ph)) << "\"\n";
    }
    return s.str();
}

std::string project_lang() {
    std::ifstream in(source_dir() + "/lang/lang_00.ini", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string lang_entry(std::string_view file, std::string_view section, int n) {
    std::istringstream in{std::string(file)};
    std::string line, head = "[" + std::string(section) + "]";
    char key[32];
    std::snprintf(key, sizeof key, n < 1000 ? "String%03d=" : "String%04d=", n);
    bool in_section = false;
    while (std::getline(in, line)) {
        // Files with CRLF line ends leave a '\r' here, which would make the comparison with the
        // section header fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            in_section = line == head;
            continue;
        }
        if (!in_section || line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(std::strlen(key));
        if (!v.empty() && v[0] == '"') v.erase(0, 1);
        // Cutting at the last quote keeps quotes inside the text and drops whatever follows the
        // closing one.
        auto q = v.rfind('"');
        if (q != std::string::npos) v.erase(q);
        return v;
    }
    return {};
}

}  // namespace e2e
