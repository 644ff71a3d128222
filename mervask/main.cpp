// mervask: loads the configuration, lets the user edit a working copy in menus and
// forms, and writes the files only when the user confirms the save on leaving.
// Exit status: 2, 4 or 5 when it cannot start; 1 after a confirmed save (also when
// the writing failed); 0 otherwise.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/console.h"
#include "foundation/ini_reader.h"
#include "foundation/lang_text.h"
#include "mervask/forms.h"
#include "mervask/ini_writer.h"

namespace {

void print_usage(const char* argv0) {
    const char* name = program_name(argv0, "mervask");
    std::printf(
        "Usage: %s\n"
        "Configuration program of the UPS supervision daemon: menus and forms over kovmar.ini,\n"
        "jobs.ini, jobsSTS.ini, group_NN.ini and sensor.ini of the directory it is started from\n"
        "(it needs lang_NN.ini there too). The files are written only when the save is\n"
        "confirmed on leaving the main menu. It has no other options and writes no debug log.\n"
        "  -h, --help   this text\n"
        "Other arguments are ignored. Exit status: 0 nothing changed or the save declined,\n"
        "1 the save confirmed (also when writing failed), 2 configuration file, 4 text memory,\n"
        "5 language file.\n",
        name);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is loaded: help needs no configuration.
    if (asks_for_help(argc, argv)) {
        print_usage(argc > 0 ? argv[0] : nullptr);
        return 0;
    }
    ProgramKind = PrgMervask;
    getprgdir(argc > 0 ? argv[0] : "", ProgramDir, sizeof ProgramDir);
    if (LoadINI() != 0) {
        std::printf("\n\rCannot load initialization file !");
        return 2;
    }
    if (AllocText() != 0) {
        std::printf("\n\rLow memory for strings !");
        return 4;
    }
    if (LoadText(PrgMervask, INI.System.Language) != 0) {
        std::printf("\n\rCannot load language strings file !");
        FreeText();
        return 5;
    }
    // Named in both copies: keeping such a group is no change of the user's.
    const std::vector<std::string> named = NameNamelessGroups(INI);
    INI1 = INI;

    {
        tui::Tty tty;
        tty.start();
        tui::cut_rows_at_screen_edge(true);
        if (!named.empty()) mv::nameless_groups_message(tty, named);
        mv::main_menu(tty);
        tty.restore(true);
    }
    int changed = INI == INI1 ? 0 : 1;
    if (changed) {
        std::printf("\n\r%s %s : ", lang_text(11), yesnostr(lang_text(316), lang_text(317)));
        std::fflush(stdout);
        int answer = test_key();
        int yes = std::toupper(static_cast<unsigned char>(lang_text(316)[0]));
        if (answer != 0 && answer == yes) {
            INI = INI1;
            const std::string dir(program_dir());
            SaveReport report;
            const int r = SaveINI(INI, dir, &report);
            if (r == 0) {
                std::printf("\n\r%s %s", lang_text(15), tui::safe_text(dir).c_str());
            } else if (report.replaced == 0) {
                std::printf("\n\r%s (%s)", lang_text(12), std::strerror(r));
            } else {
                std::printf("\n\r%s", lang_text(349));
                for (const auto& [path, err] : report.not_replaced)
                    std::printf("\n\r  %s: %s", tui::safe_text(path).c_str(), std::strerror(err));
            }
            for (const auto& [path, err] : report.not_removed)
                std::printf("\n\r%s\n\r  %s: %s", lang_text(348), tui::safe_text(path).c_str(),
                            std::strerror(err));
            std::printf("\n\r");
            std::fflush(stdout);
            sleepp(report.not_removed.empty() && report.not_replaced.empty() ? 1 : 3);
        } else {
            changed = 0;
        }
    }
    std::printf("\n\r");
    FreeText();
    return changed;
}
