// Temporary program directory for one end-to-end test: the real binary is linked in,
// the configuration and language files are written from strings, and the whole
// directory is removed at the end. It never touches anything outside its own directory.
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace e2e {

// Directory of the built programs (build/bin of this tree).
std::string bin_dir();
// Root of the source tree.
std::string source_dir();

class ProgDir {
public:
    // Creates a fresh directory under $TMPDIR (or /tmp) named after tag.
    explicit ProgDir(std::string_view tag = "trv");
    ~ProgDir();  // removed unless TRV_E2E_KEEP is set in the environment
    ProgDir(const ProgDir&) = delete;
    ProgDir& operator=(const ProgDir&) = delete;

    // The directory with a trailing '/', as the programs see their program directory.
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + std::string(name); }

    // Links build/bin/<program> into the directory; returns the path to start it by.
    std::string install(std::string_view program) const;

    void write(std::string_view name, std::string_view content, unsigned mode = 0644) const;
    std::string read(std::string_view name) const;  // "" when missing
    bool exists(std::string_view name) const;
    void remove(std::string_view name) const;

    void write_kovmar(std::string_view content) const { write("kovmar.ini", content); }
    void write_lang(std::string_view content, int number = 0) const;

private:
    std::string path_;
};

// A kovmar.ini with the keys most tests need: language 0, event-log file only (no system
// log), the given port as UDP port and shared-memory key, and the foreground switch.
// `extra` is appended verbatim (further sections).
std::string basic_kovmar(int port, bool nodemon = true, std::string_view extra = {});

// A language file whose section `section` holds String000 .. String<count-1>; the texts
// in `texts` replace the placeholders "Text NNN".
std::string make_lang(const std::map<int, std::string>& texts, int count = 200,
                      std::string_view section = "Trelvane");

// The project's own English language file (lang/lang_00.ini of the source tree).
std::string project_lang();
// Text n of section `section` in a language file's content ("" when it has none).
std::string lang_entry(std::string_view file, std::string_view section, int n);

}  // namespace e2e
