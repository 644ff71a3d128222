// The configuration program's menus and forms. Every form edits the working copy
// INI1 only; INI and the files change only when the user confirms the save.
// Forms are tables of rows run by one routine (run_table); never a hand-written
// key loop per form.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ini_record.h"
#include "tui/form.h"

namespace mv {

// Language text n of the program (never null; "" outside the table).
std::string_view T(int n);

// Runs a form whose rows are built anew before every drawing, so that values, dim
// rows and labels always follow the working copy. 0 when left, tui::KeyEof when
// input ended.
int run_table(tui::Tty& tty, const std::function<void(tui::Form&)>& build, int start_pos = 1);
// Asked from inside a row's action: leave the running table after this row, or put
// the arrow on another position.
void leave_table();
void move_arrow(int pos);

// Rows every form uses.
tui::FormRow rule_row(int pos);
tui::FormRow leave_row(int pos, bool list = false);  // "0 - " + text 318
// A row that shows a value and runs `act` on Enter (pickers, entries with checks).
tui::FormRow value_row(int pos, std::string label, int text_no, std::function<std::string()> show,
                       std::function<void(tui::Tty&)> act);
// A row that runs `act` on Enter and shows no value.
tui::FormRow action_row(int pos, std::string label, int text_no, std::function<void(tui::Tty&)> act);
// A fixed text field of the record as a screen may show it (bounded, control
// characters as blanks).
std::string shown(const char* field, std::size_t size);

// The text filled with blanks to `width` columns (a UTF-8 letter is one column);
// a longer text is not cut.
std::string pad(std::string text, std::size_t width);

// Yes or no text of a value (texts 316 / 317).
std::string yes_no(long long v);

inline tui::FormRow text_row(int pos, std::string label, int text_no, char* field, std::size_t size,
                      std::size_t len) {
    tui::FormRow r;
    r.pos = pos;
    r.kind = tui::Row::Text;
    r.label = std::move(label);
    r.text_no = text_no;
    r.text = field;
    r.text_size = size;
    r.len = len;
    return r;
}

// A text row whose value may be empty: a single "-" clears it, as its entry screen
// says (an empty line keeps the value, as everywhere).
tui::FormRow clearable_text_row(int pos, std::string label, int text_no, char* field, std::size_t size,
                                std::size_t len);
// The line that clears a clearable text.
inline constexpr std::string_view kClearLine = "-";

template <typename N>
tui::FormRow number_row(int pos, std::string label, int text_no, N* field, long long min,
                        long long max) {
    tui::FormRow r;
    r.pos = pos;
    r.kind = tui::Row::Number;
    r.label = std::move(label);
    r.text_no = text_no;
    r.num = field;
    r.min = min;
    r.max = max;
    return r;
}

template <typename N>
tui::FormRow toggle_row(int pos, std::string label, int text_no, N* field) {
    tui::FormRow r;
    r.pos = pos;
    r.kind = tui::Row::Toggle;
    r.label = std::move(label);
    r.text_no = text_no;
    r.num = field;
    // A loaded value other than 0 or 1 is shown as set; Enter clears it.
    r.show = [field] { return yes_no(*field); };
    return r;
}


// Told at the start: the groups that were given the names of their files.
void nameless_groups_message(tui::Tty& tty, const std::vector<std::string>& names);

// The message form of a rule check: bell, the text, a pause.
void rule_message(tui::Tty& tty, int text_no, int row = -1);
// The same with lines (separated by '\n') that say what exactly (a reason, a path).
void rule_message(tui::Tty& tty, int text_no, const std::string& detail);
// An outcome told without the bell (a file saved), with the same pause.
void told_message(tui::Tty& tty, int text_no, const std::string& detail = {});
// Password entry screen (no echo): the word of the typed text, or 0 for an empty line.
// false when input ended.
bool password_entry(tui::Tty& tty, int title_text, std::uint16_t& word, bool& empty);

// The row that asks for a password and stores its word in `word`; an empty line
// switches the password off and puts the arrow back on `toggle_pos`.
tui::FormRow password_row(int pos, std::string label, std::uint16_t& word, int toggle_pos);

// Slot number as lists print it.
std::string slot_label(int number);

// The forms, by the main menu's rows.
void main_menu(tui::Tty& tty);
void main_param(tui::Tty& tty);   // system, language and network forms
void conn_param(tui::Tty& tty);   // UPS list and UPS forms
void jobs_param(tui::Tty& tty);   // events menu and job forms
void mess_param(tui::Tty& tty);   // messages menu: SMS recipients, modem, GSM modem, WAP
void shed_param(tui::Tty& tty);   // schedule list and forms

// An SMS number by the daemon's rule: digits with an optional leading '+', blanks
// and dashes between them, at most 20 digits.
bool PhoneNumberOk(std::string_view number);

// The UPS line of a slot (UPS list, pickers).
std::string ups_line(const IniRecord& rec, int slot);
// The per-action form of action index a (0..7) of a job: enable, delay (when
// `delay`), repeat interval (Command, Local and Broadcast, when `interval`), command line.
void action_form(tui::Tty& tty, JobRecord& j, const std::string& title, int a, bool interval,
                 bool delay);
int action_label(int a);                            // row label text of action index a
std::uint16_t& action_enable(JobRecord& j, int a);  // its enable word
// The group editor, its event forms and the profile screens.
void paralel_fnc(tui::Tty& tty);
// Resets a device event's job to its defaults.
void JobToDefault(JobRecord& job, int event);
// Runs the shutdown script editor on path: the terminal is handed over and taken
// back. 0 run; else the error number (no editor).
int run_editor(tui::Tty& tty, const std::string& path);

// Names of the language files lang_00..31.ini in dir (first line, at most 30 chars).
void language_names(std::string_view dir, std::string (&names)[32]);

}  // namespace mv
