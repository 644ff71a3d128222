// Shared pieces of the configuration program's end-to-end tests: a program
// directory with mervask linked in and the project's language file, the tmux
// session it runs in, moving the arrow as a user does, and the saved files read back
// through the real configuration reader.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "foundation/ini_reader.h"
#include "foundation/ini_record.h"
#include "tests/e2e/harness/prog_dir.h"
#include "tests/e2e/harness/tmux.h"
#include "tests/e2e/harness/wait.h"

namespace e2e {

// Text n of the program's own section of the shipped language file.
inline std::string mtext(int n) { return lang_entry(project_lang(), "Mervask", n); }

// A text only the main menu shows.
inline constexpr const char* kMainMenu = "Mervask v 5.3.0";

// The minimal configuration: language 0 and a serial port.
inline constexpr const char* kMinimalKovmar = "[System]\nLanguage=0\n[Serial_00]\nDevice=\"/dev/ttyS0\"\n";

struct MervaskRun {
    std::unique_ptr<ProgDir> own;
    const ProgDir& dir;
    Tmux tm;
    std::string exe;

    MervaskRun() : own(std::make_unique<ProgDir>("mervask")), dir(*own) { setup(); }
    // In another test's directory (a daemon's), with the language file given there.
    explicit MervaskRun(const ProgDir& d) : dir(d) { exe = dir.install("mervask"); }

    void setup() {
        exe = dir.install("mervask");
        dir.write_lang(project_lang());
        dir.write_kovmar(kMinimalKovmar);
    }

    // Starts the program and waits for its main menu.
    bool start() { return tm.start(exe, dir.path()) && tm.wait_for(mtext(318)) && tm.wait_for("-->"); }

    // Moves the arrow with Down/Up to the row showing `text`; false when the row is not
    // on the screen or the arrow cannot reach it.
    bool select(const std::string& text) {
        using namespace std::chrono_literals;
        for (int i = 0; i < 40; ++i) {
            int row = tm.row_of(text);
            int at = tm.arrow_row();
            if (row < 0 || at < 0) {
                if (!tm.wait_for(text, 5s) || !tm.wait_for("-->", 5s)) return false;
                continue;
            }
            if (at == row) return true;
            tm.key(at < row ? "Down" : "Up");
            if (!wait_until([&] { return tm.arrow_row() != at; }, 3s)) return false;
        }
        return false;
    }
    // Selects the row and presses Enter; then waits for `next` on the screen.
    bool choose(const std::string& text, const std::string& next) {
        using namespace std::chrono_literals;
        return select(text) && tm.key("Enter") && tm.wait_for(next, 10s);
    }
    // Down from the row showing `from` puts the arrow on the row showing `to`.
    bool down_lands_on(const std::string& from, const std::string& to) {
        using namespace std::chrono_literals;
        return select(from) && tm.key("Down") &&
               wait_until([&] { return arrow_line().find(to) != std::string::npos; }, 5s);
    }
    // The label of the row the arrow is on.
    std::string arrow_line() {
        std::string s = tm.screen();
        std::size_t at = s.find("-->");
        if (at == std::string::npos) return {};
        std::size_t end = s.find('\n', at);
        return s.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    }
    // Types a value on an entry screen (waits for the prompt first).
    bool enter_value(const std::string& value) {
        using namespace std::chrono_literals;
        return tm.wait_for(mtext(332), 10s) && tm.line(value);
    }
    // Enter on `row`, types `value` on its entry screen, and waits for the form again
    // (after a refused value, once its message has gone).
    bool edit(const std::string& row, const std::string& value) {
        using namespace std::chrono_literals;
        if (!select(row) || !tm.key("Enter") || !enter_value(value)) return false;
        return wait_until([&] { return arrow_line().find(row) != std::string::npos; }, 10s);
    }
    // The same where the entry is answered with the message `message` first.
    bool edit_told(const std::string& row, const std::string& value, const std::string& message) {
        using namespace std::chrono_literals;
        if (!select(row) || !tm.key("Enter") || !enter_value(value) || !tm.wait_for(message, 10s)) return false;
        return wait_until([&] { return arrow_line().find(row) != std::string::npos; }, 10s);
    }
    // Enter on `row` (a toggle or a choice), then waits for the form again.
    bool press(const std::string& row) {
        using namespace std::chrono_literals;
        const std::string before = tm.screen();
        if (!select(row) || !tm.key("Enter")) return false;
        return wait_until([&] { return tm.screen() != before && arrow_line().find(row) != std::string::npos; }, 10s);
    }
    // Leaves the main menu; with a save question answers it; returns the exit status.
    int leave(const char* answer = nullptr) {
        using namespace std::chrono_literals;
        if (!choose("0 - " + mtext(318), "")) return -100;
        if (answer) {
            if (!tm.wait_for(mtext(11), 10s)) return -101;
            tm.line(answer);
        }
        auto rc = tm.wait_exit(20s);
        return rc ? *rc : -102;
    }
    // Goes back one form with its leave row.
    bool back(const std::string& next) { return choose("0 - " + mtext(318), next); }
};

// The saved configuration as the real reader loads it.
inline std::unique_ptr<IniRecord> load_saved(const ProgDir& dir) {
    EXPECT_EQ(LoadINI(dir.path()), 0);
    return std::make_unique<IniRecord>(INI);
}

inline long mtime_ns(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
}

}  // namespace e2e
