// The terminal of an interactive program: termios set-up (menu mode, line mode,
// hidden line mode for passwords) and its restore on every way out (return, exit(),
// SIGINT, SIGTERM, SIGHUP), and key reading with read(2) on the input descriptor.
// Never spins: every wait is a poll() on the descriptor. Never runs stty or a shell.
#pragma once
#include <termios.h>

#include <cstddef>
#include <cstdint>

namespace tui {

// Keys as read(). Plain bytes are returned as themselves (0..255).
enum Key : int {
    KeyTimeout = -1,  // nothing arrived within the wait
    KeyEof = -2,      // the terminal hung up or input ended
    KeyEnter = '\n',  // LF, and CR (a terminal without ICRNL)
    KeyEsc = 27,      // ESC on its own
    KeyUp = 0x101,
    KeyDown = 0x102,
    KeyRight = 0x103,
    KeyLeft = 0x104,
    KeyOtherSeq = 0x1ff,  // an escape sequence we do not act on
};

// How long the rest of an escape sequence may lag behind its ESC (split reads).
inline constexpr int EscFollowMs = 60;

class Tty {
public:
    // in/out default to the process's terminal; tests pass a pty or pipe.
    explicit Tty(int in_fd = 0, int out_fd = 1);
    ~Tty();  // restores the terminal
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;

    // Saves the terminal's settings and puts it in menu mode (no echo, no line
    // editing, reads return at once; ISIG and ICRNL stay), hides the cursor,
    // white on black. Installs the signal handlers and an exit hook so that the
    // settings come back whatever ends the program. false when in_fd is no terminal
    // (the caller decides; the key reader still works on a pipe).
    bool start();
    // Restores the saved settings and shows the cursor; clears the screen when asked.
    void restore(bool clear_screen = true);
    bool is_tty() const { return saved_ok_; }

    void menu_mode();            // -echo -icanon min 0 time 0
    void line_mode(bool echo);   // icanon, echo as asked (false for passwords)

    // Next key, waiting at most timeout_ms (-1: no limit). An ESC is followed by
    // up to two more bytes, each awaited up to EscFollowMs, so a sequence split over
    // reads is still one key: ESC x A up, ESC x B down, C right, D left (x is any byte).
    int key(int timeout_ms);
    // One byte, waiting at most timeout_ms: 0..255, KeyTimeout or KeyEof.
    int byte(int timeout_ms);
    // Drops every byte already waiting (typed ahead).
    void drain();

    int in_fd() const { return in_; }
    int out_fd() const { return out_; }
    bool write(const void* data, std::size_t n);
    bool write(const char* text);

    // Called once from the signal handler and from exit after the terminal is
    // restored (the viewer releases its shared block here). Must be async-signal-safe.
    static void set_cleanup(void (*fn)());

private:
    int in_, out_;
    termios saved_{};
    bool saved_ok_ = false;
    bool started_ = false;
    unsigned char buf_[256];
    std::size_t head_ = 0, tail_ = 0;
};

// The terminal of the running program (the one start() was called on), or null.
Tty* current();

}  // namespace tui
