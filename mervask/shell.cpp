// The configuration program's shell: the table runner every form goes through,
// the rows and messages the forms share, and the main menu.
// Never writes a file: saving is the exit sequence's job, after the user said so.
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/ini_reader.h"
#include "foundation/lang_text.h"
#include "mervask/forms.h"

namespace mv {

namespace {
// One pair of requests serves nested tables too: run_table clears both before a row runs and
// g_leave again once it has obeyed it. So when a pick in the language list closes that list, the
// form underneath finds g_leave false and stays open.
bool g_leave = false;
// The row position to move to, 0 meaning no request, so a row at position 0 could not be asked
// for.
int g_move_to = 0;
}  // namespace

std::string_view T(int n) { return lang_text(n); }

// Only leaves a note: the running row goes on to its end, and run_table returns after edit_row
// comes back. A caller with work below this call must return by itself.
void leave_table() { g_leave = true; }
void move_arrow(int pos) { g_move_to = pos; }

// The form is built anew on every pass, so labels, hidden rows and values follow what the last
// edit changed, while the menu outside the loop keeps the arrow's place. Whatever `build` refers
// to must live until the table returns. The result is KeyEof when input ended, else 0.
int run_table(tui::Tty& tty, const std::function<void(tui::Form&)>& build, int start_pos) {
    tui::Menu m;
    m.pos = start_pos;
    for (;;) {
        tui::Form f;
        f.prompt_text = 332;
        f.error_text = 333;
        f.text_prompt_text = 332;
        f.yes_text = 316;
        f.no_text = 317;
        build(f);
        tui::Screen sc(tty.out_fd());
        tui::draw_form(sc, f, m);
        sc.flush();
        int k = tui::menu_wait(tty, m);
        if (k == tui::KeyEof) return tui::KeyEof;
        if (k != tui::KeyEnter) continue;
        // Rows are matched by their `pos`, not by their index: the row at position 8 usually sits
        // at f.rows[7].
        for (const tui::FormRow& r : f.rows) {
            if (r.pos != m.pos) continue;
            if (r.kind == tui::Row::Rule || r.kind == tui::Row::Label) break;
            // A row without a predicate counts as enabled; Enter on a disabled one just redraws
            // the form.
            if (r.enabled && !r.enabled()) break;
            g_leave = false;
            g_move_to = 0;
            bool leave = tui::edit_row(tty, f, r);
            if (leave || g_leave) {
                g_leave = false;
                return 0;
            }
            if (g_move_to) m.pos = g_move_to;
            break;
        }
    }
}

tui::FormRow rule_row(int pos) {
    tui::FormRow r;
    r.pos = pos;
    r.kind = tui::Row::Rule;
    return r;
}

// The list form puts a blank before the 0, which lines it up with the two-wide numbers of
// slot_label.
tui::FormRow leave_row(int pos, bool list) {
    tui::FormRow r;
    r.pos = pos;
    r.kind = tui::Row::Leave;
    r.label = list ? " 0 - %s" : "0 - %s";
    r.text_no = 318;
    return r;
}

tui::FormRow value_row(int pos, std::string label, int text_no, std::function<std::string()> show,
                       std::function<void(tui::Tty&)> act) {
    // A toggle of a scratch number: the toolkit shows `show` and runs `after` on Enter.
    static std::uint8_t scratch = 0;
    tui::FormRow r;
    r.pos = pos;
    r.kind = tui::Row::Toggle;
    r.label = std::move(label);
    r.text_no = text_no;
    // The row keeps this address after the function returns, hence the static. All value rows
    // share the byte, so its value means nothing; the real change is made by `act`.
    r.num = &scratch;
    r.show = std::move(show);
    r.after = std::move(act);
    return r;
}

tui::FormRow action_row(int pos, std::string label, int text_no, std::function<void(tui::Tty&)> act) {
    tui::FormRow r;
    r.pos = pos;
    r.kind = tui::Row::Action;
    r.label = std::move(label);
    r.text_no = text_no;
    // The false keeps the table open after the action. An action that wants it closed calls
    // leave_table instead.
    r.action = [act = std::move(act)](tui::Tty& t) {
        act(t);
        return false;
    };
    return r;
}

tui::FormRow clearable_text_row(int pos, std::string label, int text_no, char* field, std::size_t size,
                                std::size_t len) {
    // The row holds a bare pointer to the field, so the field must outlive the form. `size` is the
    // room in the field, `len` the limit given to the line entry.
    return value_row(pos, std::move(label), text_no, [field, size] { return shown(field, size); },
                     [text_no, field, size, len](tui::Tty& t) {
                         tui::Screen sc(t.out_fd());
                         tui::value_screen(sc, T(text_no));
                         tui::value_text(sc, T(text_no), shown(field, size));
                         sc.esc(tui::EscWhite).raw("\n\r      ").safe(T(352));
                         sc.rule(tui::RuleDash).nl().esc(tui::EscShowCursor).flush();
                         std::string line;
                         const tui::Entry how = tui::get_line(t, line, len, T(332));
                         // Comes before the test of `how`, so an abandoned entry hides the cursor
                         // again as well.
                         tui::Screen(t.out_fd()).esc(tui::EscHideCursor).esc(tui::EscWhite).flush();
                         // Without a value the field keeps its old text; only the line kClearLine
                         // empties it, and then all `size` bytes are zeroed.
                         if (how != tui::Entry::Value) return;
                         if (line == kClearLine)
                             std::memset(field, 0, size);
                         else
                             bytes::text_put(field, size, line);
                     });
}

std::string shown(const char* field, std::size_t size) {
    std::string s;
    tui::append_safe(s, bytes::text_view(field, size));
    return s;
}

// Measures what shows on screen, not bytes: 5 visible characters padded to 16 get 11 blanks. A
// text already wider comes back uncut and pushes the following column to the right.
std::string pad(std::string text, std::size_t width) {
    const std::size_t n = tui::visible_len(text);
    if (n < width) text.append(width - n, ' ');
    return text;
}

std::string yes_no(long long v) { return std::string(T(v ? 316 : 317)); }

// A negative row leaves the cursor where it is. The pause holds the caller back, as the next table
// pass would draw over the message.
void rule_message(tui::Tty& tty, int text_no, int row) {
    tui::Screen sc(tty.out_fd());
    if (row >= 0) sc.gotopos(row, 0);
    sc.raw("\a\n").esc(tui::EscWhite).safe(T(text_no)).raw("\n").flush();
    tui::pause_ms(tui::message_pause_ms);
}

void nameless_groups_message(tui::Tty& tty, const std::vector<std::string>& names) {
    tui::Screen sc(tty.out_fd());
    sc.esc(tui::EscClear).gotopos(9, 0).esc(tui::EscWhite).raw("\a").title_block(T(347));
    for (const std::string& n : names) sc.raw("\n\r      ").esc(tui::EscCyan).safe(n + ".ini").esc(tui::EscWhite);
    sc.flush();
    tui::pause_ms(tui::message_pause_ms);
}

namespace {
// The text and its detail lines (separated by '\n'), each on a line of its own.
void message_with(tui::Tty& tty, bool bell, int text_no, std::string_view detail) {
    tui::Screen sc(tty.out_fd());
    sc.raw(bell ? "\a\n" : "\n").esc(tui::EscWhite).safe(T(text_no));
    while (!detail.empty()) {
        // The last piece has no newline, and substr with npos takes all of it. "a\nb" gives two
        // lines; a newline at the very end adds no empty one.
        const std::size_t nl = detail.find('\n');
        sc.raw("\n\r").safe(detail.substr(0, nl));
        detail = nl == std::string_view::npos ? std::string_view() : detail.substr(nl + 1);
    }
    sc.raw("\n").flush();
    tui::pause_ms(tui::message_pause_ms);
}
}  // namespace

void rule_message(tui::Tty& tty, int text_no, const std::string& detail) { message_with(tty, true, text_no, detail); }

void told_message(tui::Tty& tty, int text_no, const std::string& detail) { message_with(tty, false, text_no, detail); }

// False means only that input ended. `empty` is set for every outcome other than a value, and
// `word` is then 0.
bool password_entry(tui::Tty& tty, int title_text, std::uint16_t& word, bool& empty) {
    tui::Screen sc(tty.out_fd());
    sc.esc(tui::EscClear).gotopos(9, 0).esc(tui::EscWhite).title_block(T(title_text)).nl();
    sc.esc(tui::EscShowCursor).flush();
    std::string line;
    tui::Entry how = tui::get_line(tty, line, 120, T(332), false);
    sc.esc(tui::EscHideCursor).esc(tui::EscWhite).flush();
    empty = how != tui::Entry::Value;
    word = empty ? 0 : CalculatePassword(line);
    // The typed text is overwritten once the word is made from it, so this cannot move above
    // CalculatePassword.
    std::fill(line.begin(), line.end(), '\0');
    return how != tui::Entry::Eof;
}

// The word is also what enables this row in its form. An entry without a value sets it to 0, which
// disables the row under the arrow, so the arrow goes to `toggle_pos`: from row 8 to row 7 in the
// network form. `word` is held by reference and must outlive the row.
tui::FormRow password_row(int pos, std::string label, std::uint16_t& word, int toggle_pos) {
    return action_row(pos, std::move(label), 342, [&word, toggle_pos](tui::Tty& t) {
        std::uint16_t w = 0;
        bool empty = false;
        password_entry(t, 342, w, empty);
        word = w;
        if (empty) move_arrow(toggle_pos);
    });
}

// Right-aligned to two places: 3 gives " 3 - " and 12 gives "12 - ".
std::string slot_label(int number) {
    char b[16];
    std::snprintf(b, sizeof b, "%2d - ", number);
    return b;
}

// Gives 0 once the editor was started, else the errno of the pipe, fork or exec that failed. The
// editor's own exit status is not passed on.
int run_editor(tui::Tty& tty, const std::string& path) {
    // The editor gets the terminal as the user left it; a pipe closed by exec tells
    // whether the editor could be started at all.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return errno;
    // After the pipe, so that a failure there returns with the terminal untouched.
    tty.restore(true);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        const char* argv[] = {"vi", path.c_str(), nullptr};
        ::execvp("vi", const_cast<char* const*>(argv));
        // Saved at once, since the write below may change errno.
        int e = errno;
        ssize_t w = ::write(pipefd[1], &e, sizeof e);
        (void)w;
        ::_exit(127);
    }
    ::close(pipefd[1]);
    int err = pid < 0 ? errno : 0;
    if (pid > 0) {
        int e = 0;
        ssize_t n;
        // A successful exec closes the child's write end and the read gives 0 bytes; a failed one
        // delivers its errno. The parent's own write end must be closed by now, or the end of file
        // would never come.
        while ((n = ::read(pipefd[0], &e, sizeof e)) < 0 && errno == EINTR) {
        }
        if (n == sizeof e) err = e;
        int status;
        // Waits until the editor is gone before tty.start takes the terminal back; a signal merely
        // restarts the wait.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pipefd[0]);
    tty.start();
    return err;
}

// Returns both when the user leaves and when input ends; run_table's result is not passed on.
void main_menu(tui::Tty& tty) {
    run_table(tty, [](tui::Form& f) {
        f.top_row = 4;
        f.offset = 10;
        f.head = [](tui::Screen& sc) {
            sc.rule(tui::RuleStar).center(T(0)).center("Mervask v 5.3.0 10/2012");
            sc.rule(tui::RuleWalls).center(T(0)).rule(tui::RuleStar);
        };
        f.rows = {
            action_row(1, "1 - %s", 17, main_param),
            action_row(2, "2 - %s", 127, conn_param),
            action_row(3, "3 - %s", 197, mess_param),
            action_row(4, "4 - %s", 65, shed_param),
            action_row(5, "5 - %s", 161, jobs_param),
            rule_row(6),
            leave_row(7),
        };
    });
}

}  // namespace mv
