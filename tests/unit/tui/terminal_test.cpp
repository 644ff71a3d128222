// The terminal comes back as it was: after restore, after exit(), and after each
// of SIGINT, SIGTERM and SIGHUP (with the program's clean-up run first).
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>

#include <csignal>
#include <cstdlib>

#include "tui/terminal.h"

using namespace tui;

namespace {
int g_note_fd = -1;
void note_cleanup() {
    ssize_t r = write(g_note_fd, "C", 1);
    (void)r;
}

struct Pty {
    int master = -1, slave = -1;
    Pty() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw 1;
    }
    ~Pty() {
        close(master);
        close(slave);
    }
    tcflag_t lflag() const {
        termios t{};
        tcgetattr(slave, &t);
        return t.c_lflag;
    }
};

// Child: takes the terminal, reports "R", then ends the way `how` says.
// Parent: the terminal's modes afterwards, and what the child reported.
std::string run_child(Pty& pty, int how, tcflag_t* lflag_after) {
    int note[2];
    if (pipe(note) != 0) throw 2;
    pid_t pid = fork();
    if (pid == 0) {
        close(note[0]);
        g_note_fd = note[1];
        Tty tty(pty.slave, pty.slave);
        Tty::set_cleanup(note_cleanup);
        tty.start();
        termios t{};
        tcgetattr(pty.slave, &t);
        if (!(t.c_lflag & ECHO) && !(t.c_lflag & ICANON)) {
            ssize_t r = write(note[1], "R", 1);
            (void)r;
        }
        if (how == 0) std::exit(3);  // exit() without restore
        for (;;) pause();
    }
    close(note[1]);
    char c;
    std::string got;
    while (got.find('R') == std::string::npos && read(note[0], &c, 1) == 1) got += c;
    if (how != 0) kill(pid, how);
    int st = 0;
    waitpid(pid, &st, 0);
    while (read(note[0], &c, 1) == 1) got += c;
    close(note[0]);
    *lflag_after = pty.lflag();
    if (how != 0) {
        EXPECT_TRUE(WIFSIGNALED(st)) << "signal " << how;
        if (WIFSIGNALED(st)) EXPECT_EQ(WTERMSIG(st), how);
    }
    return got;
}
}  // namespace

TEST(TuiTerminal, MenuModeAndRestoreInProcess) {
    Pty pty;
    tcflag_t before = pty.lflag();
    {
        Tty tty(pty.slave, pty.slave);
        EXPECT_TRUE(tty.start());
        termios t{};
        tcgetattr(pty.slave, &t);
        EXPECT_FALSE(t.c_lflag & (ECHO | ICANON));
        EXPECT_TRUE(t.c_lflag & ISIG);
        EXPECT_TRUE(t.c_iflag & ICRNL);  // Enter still arrives as LF
        tty.line_mode(false);
        tcgetattr(pty.slave, &t);
        EXPECT_TRUE(t.c_lflag & ICANON);
        EXPECT_FALSE(t.c_lflag & ECHO);
    }  // the destructor restores
    EXPECT_EQ(pty.lflag(), before);
}

TEST(TuiTerminal, RestoredOnExitAndOnEachStopSignal) {
    for (int how : {0, SIGINT, SIGTERM, SIGHUP}) {
        Pty pty;
        tcflag_t before = pty.lflag();
        tcflag_t after = 0;
        std::string got = run_child(pty, how, &after);
        EXPECT_EQ(got, "RC") << "way out " << how;
        EXPECT_EQ(after, before) << "way out " << how;
    }
}
