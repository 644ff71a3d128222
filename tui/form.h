// Forms as data: a form is a table of rows (position, label with its text number,
// the field it edits, the accepted range, the rule that makes it choosable), drawn
// and edited by one routine. The configuration program's many forms are tables.
// Never writes a field beyond its size or a number outside its range.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tui/entry.h"
#include "tui/menu.h"

namespace tui {

// Where the forms take their numbered texts from (the language texts by default).
extern std::function<std::string_view(int)> text_of;

// A number field of any width the records use.
struct Num {
    std::variant<std::monostate, std::uint8_t*, std::uint16_t*, std::uint32_t*, std::int16_t*,
                 std::int32_t*, int*>
        p;
    Num() = default;
    template <class T>
    Num(T* ptr) : p(ptr) {}  // NOLINT: a row names its field directly
    long long get() const;
    void set(long long v) const;
    explicit operator bool() const { return p.index() != 0; }
};

enum class Row {
    Rule,    // a rule of type 0 across the row; never chosen
    Label,   // text only; never chosen
    Text,    // text entry into a fixed field
    Number,  // number entry with a range
    Toggle,  // Enter flips the number between 0 and 1 (shown as yes/no)
    Action,  // Enter runs `action`
    Leave,   // Enter leaves the form
};

struct FormRow {
    int pos = 0;
    Row kind = Row::Label;
    // Printed at column `col`; the first "%s" is replaced by text `text_no` (if >= 0).
    std::string label;
    int col = 7;
    int text_no = -1;
    // Text: the field and its size in bytes; len is the entry length (keeps len - 2).
    char* text = nullptr;
    std::size_t text_size = 0;
    std::size_t len = 0;
    bool secret = false;  // entry without echo; the value is never shown
    // Number / Toggle.
    Num num;
    long long min = 0, max = 0;              // accepted range
    long long shown_min = 0, shown_max = 0;  // range printed in the prompt (both 0: as accepted)
    // The arrow rule: false makes the row dim, without value, and skipped by the arrow.
    std::function<bool()> enabled;
    // The value as shown (overrides the field), e.g. a name looked up from a number.
    std::function<std::string()> show;
    // Action rows: true leaves the form.
    std::function<bool(Tty&)> action;
    // After the field changed (order checks between fields, ...).
    std::function<void(Tty&)> after;
};

struct Form {
    std::string title;       // or title_text >= 0
    int title_text = -1;
    int top_row = 2;         // row of the title block's first rule
    int offset = 8;          // screen row of position p is p + offset
    int value_col = 46;      // column where values start
    int start_pos = 1;
    std::vector<FormRow> rows;
    // Texts of the entries: number prompt (shown as "<prompt> [min-max]"), the
    // out-of-range error, the text entry prompt, yes and no.
    int prompt_text = -1, error_text = -1, text_prompt_text = -1, yes_text = -1, no_text = -1;
    std::string prompt = "Value", error = "Value out of range", yes = "Yes", no = "No";
    // Drawn after the rows (extra lines of a form).
    std::function<void(Screen&)> extra;
    // Drawn in place of the title block, from top_row (a list's short head, a banner).
    std::function<void(Screen&)> head;
};

// Draws the form with the arrow at m.pos (m.offset and m.positions are set from the form).
void draw_form(Screen& sc, const Form& f, Menu& m);
// Runs the form until a Leave row (or an Action returning true) is chosen: 0; KeyEof
// when input ended. The form is redrawn after every action.
int run_form(Tty& tty, Form& f);
// Edits one row as Enter on it would (exposed for forms that draw themselves).
// true when the form should be left.
bool edit_row(Tty& tty, const Form& f, const FormRow& r);

// The label with its text put in.
std::string row_label(const FormRow& r);
// The value of a row as shown.
std::string row_value(const Form& f, const FormRow& r);

}  // namespace tui
