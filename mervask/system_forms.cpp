// System, language and network forms: [System] identity, language, event and data
// log settings, and the [Network] agent and HTML settings with the password word.
// Never keeps a typed password, only its word; never reads past the name table.
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "mervask/forms.h"

namespace mv {

namespace {

// Upper bound for typing either age, and the value order_data_log falls back to; it fits the
// 16-bit fields.
constexpr int kDataLogLimit = 30000;

// Keeps the hours kept below the cut-back age. A value of 0 was never set and is
// left alone; a correction never leaves either value outside 1..30000.
void order_data_log(tui::Tty& tty, bool min_changed) {
    SystemSettings& s = INI1.System;
    if (s.DataLogMin == 0 || s.DataLogMax == 0 || s.DataLogMin < s.DataLogMax) return;
    rule_message(tty, 287);
    // The value just edited gives way and the other stays. With 400 as the upper age, typing 500
    // for the lower one stores 399. With 500 as the lower age, typing 300 for the upper one stores
    // 501. An upper age of 1 leaves no room below it, so it is raised instead.
    if (min_changed && s.DataLogMax >= 2) {
        s.DataLogMin = static_cast<std::uint16_t>(s.DataLogMax - 1);
    } else if (s.DataLogMin < kDataLogLimit) {
        s.DataLogMax = static_cast<std::uint16_t>(s.DataLogMin + 1);
    } else {
        // The lower age is already at the limit and nothing fits above it, so the pair becomes
        // 29999 and 30000.
        s.DataLogMin = kDataLogLimit - 1;
        s.DataLogMax = kDataLogLimit;
    }
}

// The list ends at the first empty name, so the row at position i + 1 always stands for language
// number i.
void language_picker(tui::Tty& tty, const std::string (&names)[32]) {
    int n = 0;
    while (n < 32 && !names[n].empty()) ++n;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 4;
        f.top_row = 3;
        f.offset = 8;
        for (int i = 0; i < n; ++i)
            f.rows.push_back(action_row(i + 1, names[i], -1, [i](tui::Tty&) {
                // Closes only this list; the system form below is built again and shows the new
                // language's name.
                INI1.System.Language = static_cast<std::uint8_t>(i);
                leave_table();
            }));
        f.rows.push_back(rule_row(n + 1));
        f.rows.push_back(leave_row(n + 2));
    });
}

void network_param(tui::Tty& tty) {
    NetworkSettings& n = INI1.Network;
    SystemSettings& s = INI1.System;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 30;
        f.top_row = 2;
        f.offset = 7;
        f.rows = {
            number_row(1, "1 - %s:", 34, &n.CheckRate, 1, 255),
            toggle_row(2, "2 - %s:", 35, &n.Server),
            number_row(3, "3 - %s:", 33, &n.Port, 1000, 65535),
            toggle_row(4, "4 - %s:", 37, &s.IgnoreRemoteUPSCommands),
            toggle_row(5, "5 - %s:", 41, &n.HTTP),
            clearable_text_row(6, "6 - %s:", 42, n.HTTPPath, sizeof n.HTTPPath, 256),
            toggle_row(7, "7 - %s:", 38, &s.PasswordProtection),
            password_row(8, "7.1 - %s", s.PasswordProtection, 7),
            rule_row(9),
            leave_row(10),
        };
        // Index 7 is the row at position 8. A word of 0 means no protection, and then there is no
        // password to enter.
        f.rows[7].enabled = [&] { return s.PasswordProtection != 0; };
    });
}

}  // namespace

// The file name is joined straight onto `dir`, which must therefore end in a slash: "/x/" gives
// "/x/lang_07.ini" for number 7. The index is the language number, and a file that cannot be
// opened or is empty leaves its name empty.
void language_names(std::string_view dir, std::string (&names)[32]) {
    for (int i = 0; i < 32; ++i) {
        names[i].clear();
        char path[512];
        std::snprintf(path, sizeof path, "%.*slang_%02d.ini", static_cast<int>(dir.size()),
                      dir.data(), i);
        std::FILE* f = std::fopen(path, "re");
        if (!f) continue;
        char line[32];
        // Takes at most 31 characters of the first line. A 40-character line arrives without its
        // newline and is cut to 30, while 30 characters followed by a newline are kept whole. A
        // short line that ends with the file is not cut.
        if (std::fgets(line, sizeof line, f)) {
            std::size_t len = std::strlen(line);
            bool ended = len && line[len - 1] == '\n';
            while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
            if (!ended && len > 30) len = 30;  // a longer first line is cut
            std::string name;
            tui::append_safe(name, std::string_view(line, len));
            names[i] = name;
        }
        std::fclose(f);
    }
}

void main_param(tui::Tty& tty) {
    SystemSettings& s = INI1.System;
    // Read once, before the table runs, so redrawing opens no files. The rows refer to this array,
    // which lives until run_table returns. A language number of 32 or more shows as blank.
    std::string names[32];
    language_names(program_dir(), names);
    auto log_on = [&] { return s.DataLog != 0; };
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 16;
        f.top_row = 0;
        f.offset = 6;
        f.rows = {
            text_row(1, "1 - %s:", 18, s.Name, sizeof s.Name, 32),
            text_row(2, "2 - %s:", 19, s.Location, sizeof s.Location, 32),
            text_row(3, "3 - %s:", 20, s.Contact, sizeof s.Contact, 32),
            rule_row(4),
            value_row(5, "4 - %s:", 21,
                      [&] { return s.Language < 32 ? names[s.Language] : std::string(); },
                      [&](tui::Tty& t) { language_picker(t, names); }),
            rule_row(6),
            toggle_row(7, "5 - %s:", 23, &s.EventLog),
            toggle_row(8, "6 - %s:", 24, &s.DataLog),
            number_row(9, "6.1 - %s:", 25, &s.DataLogRate, 1, 1000),
            number_row(10, "6.2 - %s:", 26, &s.DataLogMin, 1, kDataLogLimit),
            number_row(11, "6.3 - %s:", 27, &s.DataLogMax, 1, kDataLogLimit),
            rule_row(12),
            action_row(13, "7 - %s", 30, network_param),
            rule_row(14),
            leave_row(15),
        };
        // Indexes, not positions: these are rows 6.1 to 6.3, offered only while the data log is
        // on.
        for (int i : {8, 9, 10}) f.rows[i].enabled = log_on;
        f.rows[9].shown_min = f.rows[10].shown_min = 1;
        f.rows[9].shown_max = f.rows[10].shown_max = 3000;
        // The flag tells order_data_log which of the two ages was edited, and so which one to
        // correct.
        f.rows[9].after = [](tui::Tty& t) { order_data_log(t, true); };
        f.rows[10].after = [](tui::Tty& t) { order_data_log(t, false); };
    });
}

}  // namespace mv
