// mervask: loads the configuration, lets the user edit a working copy in menus and
// forms, and writes the files only when the user confirms the save on leaving.
// Exit status: 2, 4 or 5 when it cannot start; 1 after a confirmed save (also when
// the writing failed); 0 otherwise.
#include <cctype>
#include <cstdio>

#include "foundation/console.h"
#include "foundation/ini_reader.h"
#include "foundation/lang_text.h"
#include "mervask/forms.h"
#include "mervask/ini_writer.h"

int main(int argc, char** argv) {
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
    INI1 = INI;

    {
        tui::Tty tty;
        tty.start();
        tui::cut_rows_at_screen_edge(true);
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
            int r = SaveINI(INI, program_dir());
            std::printf("\n\r%s\n\r", lang_text(r != 0 ? 12 : 15));
            std::fflush(stdout);
            sleepp(1);
        } else {
            changed = 0;
        }
    }
    std::printf("\n\r");
    FreeText();
    return changed;
}
