// quorvix: the console viewer. Start-up order, options and exit statuses; the terminal
// and the shared block are given back on every way out (signals included).
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/ini_reader.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "quorvix/viewer.h"

namespace {

// Parses the options, loads settings and language texts, attaches the shared block, opens the port
// and runs the menu until the operator leaves. Each step leans on earlier ones: the language
// number comes from the INI data, and later messages come from the loaded texts. Options go into S
// before the INI file is read, so the INI remote settings are merged in afterwards. On failure,
// fail() prints first and only then does main free the texts, because the message still lives in
// them.
void release_block() { clear_SM(); }

int fail(int code, const char* text) {
    std::printf("\n\r%s \n\r", text);
    std::fflush(stdout);
    return code;
}

// Leading decimal digits (saturating); -1 when there are none.
long digits_of(const char* s) {
    long v = -1;
    // Once v passes (LONG_MAX - 9) / 10, the next digit pins it at LONG_MAX and it stays there, so
    // a long argument cannot overflow. "12x" gives 12 and "x" gives -1.
    for (; *s >= '0' && *s <= '9'; ++s) v = (v < 0 ? 0 : v) > (LONG_MAX - 9) / 10 ? LONG_MAX : (v < 0 ? 0 : v) * 10 + (*s - '0');
    return v;
}

// The program directory as an absolute path, for a header field other programs read.
void publish_directory() {
    char abs[PATH_MAX];
    // When realpath cannot resolve the directory, ProgramDir is published as it stands.
    const char* dir = realpath(ProgramDir, abs) ? abs : ProgramDir;
    std::string d = dir;
    if (d.empty() || d.back() != '/') d += '/';
    if (d.size() > SH_PROGRAM_DIR_MAX) return;  // would not fit whole: leave the field alone
    bytes::text_put(SM->program_dir, sizeof SM->program_dir, d);
}

void print_usage(const char* argv0) {
    const char* name = program_name(argv0, "quorvix");
    std::printf(
        "Usage: %s [-debug|-debugmax|-log|-logmax] [-vN] [ADDRESS [DEVICE]]\n"
        "Console viewer of the UPS supervision daemon. It reads kovmar.ini and lang_NN.ini from\n"
        "the directory it is started from, and shows a unit of the daemon on this host (from its\n"
        "shared block) or a unit of a daemon at ADDRESS (over UDP).\n"
        "  -debug       traces on the terminal\n"
        "  -debugmax    every trace on the terminal\n"
        "  -log         as -debug, and the traces also go to debugv.log\n"
        "  -logmax      as -debugmax, and the traces also go to debugv.log\n"
        "  -vN          select the local unit of section [UPS_NN], N from 0 to 15\n"
        "  ADDRESS      a remote daemon's host name or address (at most 19 characters)\n"
        "  DEVICE       the unit's number at that daemon (default 1)\n"
        "  -h, --help   this text\n"
        "Other arguments beginning with - are ignored. Exit status: 0 the main menu was left,\n"
        "1 no memory for the unit's record, 2 configuration file, 4 text memory, 5 language\n"
        "file, 6 shared memory, 8 no UDP socket.\n",
        name);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qv;
    // Before anything is loaded or attached: help needs no configuration.
    if (asks_for_help(argc, argv)) {
        print_usage(argc > 0 ? argv[0] : nullptr);
        return 0;
    }
    ProgramKind = PrgQuorvix;
    getprgdir(argv[0], ProgramDir);

    bool have_address = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-debug") == 0 || std::strcmp(a, "-log") == 0) {
            k_monitor = k_monitor1 = 2;
            bDebug = 1;
            if (a[1] == 'l') bDebugLog = 1;
            std::printf(a[1] == 'l' ? "\n\rDebug log mode! \n\r" : "\n\rDebug mode! \n\r");
        } else if (std::strcmp(a, "-debugmax") == 0 || std::strcmp(a, "-logmax") == 0) {
            k_monitor = k_monitor1 = 10;
            bDebug = 1;
            if (a[1] == 'l') bDebugLog = 1;
            std::printf(a[1] == 'l' ? "\n\rDebug log mode MAX! \n\r" : "\n\rDebug mode MAX! \n\r");
        } else if (a[0] == '-' && a[1] == 'v') {
            long n = digits_of(a + 2);
            if (n < 0) n = 0;
            if (n <= 15) S.sel = static_cast<std::uint16_t>(n);
            std::printf("\n\rDirect show device number %lu status! \n\r", static_cast<unsigned long>(n));
        } else if (a[0] == '-') {
            // other options are ignored
        } else if (!have_address) {
            bytes::text_put(S.address, sizeof S.address, std::string_view(a).substr(0, AddressLen));
            S.device = 1;
            S.sel = SelRemote;
            have_address = true;
        } else {
            long n = digits_of(a);
            S.device = static_cast<std::uint16_t>(n < 0 ? 0 : (n > 65535 ? 0 : n));
        }
    }
    if (LoadINI() != 0) return fail(2, "Cannot load initialization file!");
    if (AllocText() != 0) return fail(4, "Low memory for strings!");
    if (LoadText(PrgQuorvix, INI.System.Language) != 0) {
        FreeText();
        return fail(5, "Cannot load language strings file!");
    }
    int sm = alloc_SM(0660);
    if (sm != SM_OK) {
        int r = fail(6, T(sm == SM_ERR_PARTS ? 460 : 6));
        FreeText();
        return r;
    }
    tui::Tty::set_cleanup(release_block);  // also run by exit() and by a stop signal
    std::atexit([] { clear_SM(); });

    check_heartbeat(5);
    bool alive = daemon_alive(5);
    std::printf("\n\rTrelvane %s : %s \n\r", T(10), T(alive ? 8 : 9));
    system_info();
    // A running daemon's published directory is its own: never overwritten.
    if (!alive) publish_directory();
    if (open_port() != 0) {
        int r = fail(8, T(463));
        FreeText();
        clear_SM();
        return r;
    }
    if (S.sel != SelRemote) {
        std::string_view ra = bytes::text_view(INI.Network.RemoteIPAddress, sizeof INI.Network.RemoteIPAddress);
        bytes::text_put(S.address, sizeof S.address, ra.substr(0, AddressLen));
        S.device = INI.Network.RemoteDevice ? INI.Network.RemoteDevice : 1;
        if (INI.Network.RemoteAutoStart && S.sel == SelNone && S.address[0]) S.sel = SelRemote;
    }
    if (S.sel == SelRemote) prepare_remote(0);
    S.oem_functions = (INI.System.OEMMode & 1) != 0;
    std::fflush(stdout);

    {
        tui::Tty tty;
        tty.start();
        main_menu(tty);
        tty.restore(true);
    }
    std::printf("\n\r");
    std::fflush(stdout);
    close_port();
    clear_SM();
    FreeText();
    return 0;
}
