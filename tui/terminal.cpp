// Terminal modes and key input. The signal path only calls async-signal-safe
// functions (tcsetattr, write, the cleanup hook, raise).
#include "tui/terminal.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/fd_io.h"
#include "tui/screen.h"

namespace tui {

namespace {
// State the signal handler and the exit hook need, set by start().
std::atomic<Tty*> g_current{nullptr};
int g_in_fd = -1, g_out_fd = -1;
termios g_saved;
std::atomic<bool> g_saved_ok{false};
// Starts as true so that restore_raw does nothing until start() has filled in the descriptors and
// settings.
std::atomic<bool> g_restored{true};
void (*g_cleanup)() = nullptr;
std::atomic<bool> g_cleaned{false};
bool g_atexit = false;

constexpr char kLeave[] = "\x1b[0m\x1b[?25h";

void restore_raw() {
    // The exchange lets only the first caller through. The destructor, the exit hook and a signal
    // may all arrive here, and the settings and the escape text are still sent once per start().
    if (g_restored.exchange(true)) return;
    if (g_saved_ok.load()) tcsetattr(g_in_fd, TCSANOW, &g_saved);
    ssize_t r = ::write(g_out_fd, kLeave, sizeof kLeave - 1);
    (void)r;
}

void run_cleanup() {
    if (g_cleanup && !g_cleaned.exchange(true)) g_cleanup();
}

void on_exit_hook() {
    restore_raw();
    run_cleanup();
}

void on_signal(int sig) {
    restore_raw();
    run_cleanup();
    // With the default action back in place, the raised signal ends the process as that signal, so
    // the parent sees the true cause. It is blocked while the handler runs and takes effect when
    // the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

int poll_in(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r;
        // Hang-up and error count as readable, because the read that follows is what turns them
        // into KeyEof.
        return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ? 1 : 0;
    }
}
}  // namespace

Tty* current() { return g_current.load(); }

void Tty::set_cleanup(void (*fn)()) {
    g_cleanup = fn;
    g_cleaned = false;
}

Tty::Tty(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}

Tty::~Tty() {
    if (started_) restore(false);
    if (g_current.load() == this) g_current = nullptr;
}

bool Tty::start() {
    saved_ok_ = tcgetattr(in_, &saved_) == 0;
    g_in_fd = in_;
    g_out_fd = out_;
    // The settings are copied before the flags announce them, and the handlers are installed
    // further down, so on_signal finds complete data.
    if (saved_ok_) g_saved = saved_;
    g_saved_ok = saved_ok_;
    g_restored = false;
    g_current = this;
    started_ = true;
    if (!g_atexit) {
        std::atexit(on_exit_hook);
        g_atexit = true;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    menu_mode();
    Screen sc(out_);
    sc.esc(EscHideCursor).esc(EscBlackBg).esc(EscWhite).flush();
    return saved_ok_;
}

void Tty::restore(bool clear_screen) {
    if (clear_screen) {
        Screen sc(out_);
        sc.esc(EscClear).gotopos(1, 1).flush();
    }
    restore_raw();
    started_ = false;
}

void Tty::menu_mode() {
    if (!saved_ok_) return;
    // Both modes are built from the saved settings and not from the current ones, so switching
    // back and forth leaves nothing behind from the other mode.
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    t.c_lflag |= ISIG;
    t.c_iflag |= ICRNL;
    // With VMIN and VTIME at 0 a read returns at once; the waiting is left to poll_in, which can
    // apply any timeout.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(in_, TCSANOW, &t);
}

void Tty::line_mode(bool echo) {
    if (!saved_ok_) return;
    termios t = saved_;
    t.c_lflag |= ICANON | ISIG;
    if (echo)
        t.c_lflag |= ECHO | ECHOE | ECHOK;
    else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    t.c_iflag |= ICRNL;
    tcsetattr(in_, TCSANOW, &t);
}

int Tty::byte(int timeout_ms) {
    // Bytes already fetched must be served before polling, since poll no longer sees them and
    // would wait although a key is at hand.
    if (head_ < tail_) return buf_[head_++];
    head_ = tail_ = 0;
    int r = poll_in(in_, timeout_ms);
    if (r == 0) return KeyTimeout;
    if (r < 0) return KeyEof;
    for (;;) {
        ssize_t n = ::read(in_, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return KeyTimeout;
        if (n <= 0) {
            // Readable but nothing to read: hang-up or end of input (Ctrl-D in line mode).
            return KeyEof;
        }
        tail_ = static_cast<std::size_t>(n);
        return buf_[head_++];
    }
}

int Tty::key(int timeout_ms) {
    int c = byte(timeout_ms);
    if (c == '\r') return KeyEnter;
    if (c != KeyEsc) return c;
    // The middle byte is not examined, so ESC [ A and ESC O A both give KeyUp. If nothing follows
    // within EscFollowMs, the key was ESC itself.
    int mid = byte(EscFollowMs);
    if (mid < 0) return KeyEsc;
    int fin = byte(EscFollowMs);
    if (fin < 0) return KeyOtherSeq;
    switch (fin) {
        case 'A': return KeyUp;
        case 'B': return KeyDown;
        case 'C': return KeyRight;
        case 'D': return KeyLeft;
        default: return KeyOtherSeq;
    }
}

void Tty::drain() {
    do {
        // Resetting the indexes discards the buffered rest, so each byte(0) fetches up to 256 new
        // bytes. The loop ends on a timeout or at end of input.
        head_ = tail_ = 0;
    } while (byte(0) >= 0);
    head_ = tail_ = 0;
}

bool Tty::write(const void* data, std::size_t n) { return fdio::write_all(out_, data, n); }

bool Tty::write(const char* text) { return write(text, std::strlen(text)); }

}  // namespace tui
