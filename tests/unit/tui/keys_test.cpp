// Key reading: arrows in both encodings, sequences split over reads, Enter as LF
// or CR, a lone ESC, end of input; and the menu loop's arrow moves.
#include <gtest/gtest.h>

#include <thread>

#include "tui/menu.h"
#include "tui/terminal.h"
#include "io_helper.h"

using namespace tui;

TEST(TuiKeys, SequencesAndPlainKeys) {
    struct Case { std::string bytes; std::vector<int> keys; } cases[] = {
        {"\x1b[B\x1bOB\x1b[A\x1bOA", {KeyDown, KeyDown, KeyUp, KeyUp}},
        {"\x1b[C\x1b[D\x1b[Z", {KeyRight, KeyLeft, KeyOtherSeq}},
        {"\r\n", {KeyEnter, KeyEnter}},
        {"1x", {'1', 'x'}},
    };
    for (const auto& c : cases) {
        TuiPipes io;
        Tty tty(io.in[0], io.out[1]);
        io.keys(c.bytes);
        for (int want : c.keys) EXPECT_EQ(tty.key(1000), want) << "in " << c.bytes.size() << " bytes";
        EXPECT_EQ(tty.key(0), KeyTimeout);
    }
}

TEST(TuiKeys, ArrowSplitOverReadsIsStillOneKey) {
    TuiPipes io;
    Tty tty(io.in[0], io.out[1]);
    std::thread feeder([&] {
        io.keys("\x1b");
        usleep(15000);
        io.keys("[");
        usleep(15000);
        io.keys("B");
    });
    EXPECT_EQ(tty.key(2000), KeyDown);
    feeder.join();
    EXPECT_EQ(tty.key(0), KeyTimeout);
}

TEST(TuiKeys, LoneEscAndEndOfInput) {
    TuiPipes io;
    Tty tty(io.in[0], io.out[1]);
    io.keys("\x1b");
    EXPECT_EQ(tty.key(1000), KeyEsc);  // nothing follows within the wait
    io.end_input();
    EXPECT_EQ(tty.key(1000), KeyEof);
    EXPECT_EQ(tty.key(1000), KeyEof);  // and stays so, without waiting
}

TEST(TuiMenu, ArrowMovesOverChoosableRowsWithoutWrapping) {
    TuiPipes io;
    Tty tty(io.in[0], io.out[1]);
    Menu m;
    m.offset = 10;
    m.positions = {1, 3, 5, 10};
    m.pos = 1;
    // Up at the top, Down three times, a Down beyond the last, stray keys, Enter.
    io.keys("\x1b[A\x1b[B\x1bOB\x1b[Bx5\x1b[B\r");
    EXPECT_EQ(menu_wait(tty, m), KeyEnter);
    EXPECT_EQ(m.pos, 10);
    std::string scr = io.screen();
    // Each move blanks the old arrow and draws the new one; no redraw of the screen.
    EXPECT_NE(scr.find("\x1b[11;03H   \x1b[13;03H-->"), std::string::npos);
    EXPECT_NE(scr.find("\x1b[15;03H   \x1b[20;03H-->"), std::string::npos);
    EXPECT_EQ(scr.find("\x1b[2J"), std::string::npos);
    io.keys("\x1b[A\x1b[A\r");
    EXPECT_EQ(menu_wait(tty, m), KeyEnter);
    EXPECT_EQ(m.pos, 3);
    EXPECT_EQ(menu_wait(tty, m, 10), KeyTimeout);
    io.end_input();
    EXPECT_EQ(menu_wait(tty, m), KeyEof);
}

TEST(TuiMenu, SettleMovesOffARowThatBecameDisabled) {
    Menu m;
    m.positions = {1, 3, 8};
    m.pos = 5;
    m.settle();
    EXPECT_EQ(m.pos, 8);
    m.pos = 9;
    m.settle();
    EXPECT_EQ(m.pos, 8);
}
