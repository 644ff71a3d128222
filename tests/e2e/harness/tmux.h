// A tmux driver for the interactive programs: one private server socket per test,
// an 80x24 session running the program, keys sent as a user types them, and the
// screen read back with bounded waits for its text (never a fixed sleep).
// It only ever kills its own tmux server (by its own socket).
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class Tmux {
public:
    // A private server (socket name unique to this process and object).
    Tmux();
    ~Tmux();  // kills the session's server and removes its socket file
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Runs `command` (a shell command line) in a new 80x24 session in `cwd`. After the
    // command ends, the pane shows "EXIT=<status>" and the terminal's "stty -a" line
    // and stays open so that the test can read them.
    bool start(const std::string& command, const std::string& cwd, int width = 80, int height = 24);

    // Sends tmux key names ("Up", "Down", "Enter", "Escape", "C-c") or, with literal,
    // the text as typed.
    bool keys(const std::vector<std::string>& names);
    bool key(const std::string& name) { return keys({name}); }
    bool type(const std::string& text);  // literal text, no Enter
    bool line(const std::string& text) { return type(text) && key("Enter"); }

    // The visible screen as text (capture-pane -p), or with colours (-e), or with
    // wrapped lines joined (-J).
    std::string screen(bool colours = false, bool joined = false);
    // Waits until the screen contains `text`; the screen last seen stays in last().
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the screen no longer contains `text`.
    bool wait_gone(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    const std::string& last() const { return last_; }

    // Screen row (0-based) of the first line containing "-->", or -1.
    int arrow_row();
    // The line of the screen that holds `text` (0-based row), or -1.
    int row_of(const std::string& text);

    // After the program ended: its exit status, once "EXIT=" shows (bounded wait).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Pid of the program running in the pane (the pane's shell's child), or -1.
    int pane_pid();

    const std::string& socket() const { return socket_; }
    // The server's socket file once started (removed with the server), else "".
    const std::string& socket_path() const { return socket_path_; }

private:
    int run(const std::vector<std::string>& args, std::string* out = nullptr);
    std::string socket_;
    std::string socket_path_;
    std::string last_;
    bool started_ = false;
};

// "stty -a" of a pane after a program's exit shows these flags as a normal terminal.
bool stty_is_sane(const std::string& screen);

}  // namespace e2e
