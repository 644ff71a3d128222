// Table forms: one routine draws and edits every form of the programs.
#include "tui/form.h"

#include <cstring>
#include <type_traits>

#include "foundation/lang_text.h"

namespace tui {

std::function<std::string_view(int)> text_of = [](int n) { return std::string_view(lang_text(n)); };

long long Num::get() const {
    return std::visit(
        [](auto q) -> long long {
            if constexpr (std::is_same_v<decltype(q), std::monostate>)
                return 0;
            else
                return q ? static_cast<long long>(*q) : 0;
        },
        p);
}

void Num::set(long long v) const {
    std::visit(
        [v](auto q) {
            if constexpr (!std::is_same_v<decltype(q), std::monostate>) {
                if (q) *q = static_cast<std::remove_pointer_t<decltype(q)>>(v);
            }
        },
        p);
}

namespace {
std::string_view text_or(int n, const std::string& fallback) {
    return n >= 0 ? text_of(n) : std::string_view(fallback);
}
bool row_choosable(const FormRow& r) {
    if (r.kind == Row::Rule || r.kind == Row::Label) return false;
    return !r.enabled || r.enabled();
}
std::string form_title(const Form& f) { return std::string(text_or(f.title_text, f.title)); }
}  // namespace

std::string row_label(const FormRow& r) {
    std::string out = r.label;
    if (r.text_no >= 0) {
        auto at = out.find("%s");
        std::string t;
        append_safe(t, text_of(r.text_no));
        if (at != std::string::npos)
            out.replace(at, 2, t);
        else
            out += t;
    }
    return out;
}

std::string row_value(const Form& f, const FormRow& r) {
    std::string v;
    if (r.show) {
        append_safe(v, r.show());
        return v;
    }
    switch (r.kind) {
        case Row::Text:
            if (r.secret || !r.text) return v;
            append_safe(v, std::string_view(r.text, strnlen(r.text, r.text_size)));
            break;
        case Row::Number: v = std::to_string(r.num.get()); break;
        case Row::Toggle:
            v = std::string(r.num.get() ? text_or(f.yes_text, f.yes) : text_or(f.no_text, f.no));
            break;
        default: break;
    }
    return v;
}

void draw_form(Screen& sc, const Form& f, Menu& m) {
    m.offset = f.offset;
    m.positions.clear();
    for (const auto& r : f.rows)
        if (row_choosable(r)) m.positions.push_back(r.pos);
    m.settle();
    sc.esc(EscClear).esc(EscWhite).gotopos(f.top_row, 0);
    if (f.head)
        f.head(sc);
    else
        sc.title_block(form_title(f));
    for (const auto& r : f.rows) {
        if (r.kind == Row::Rule) {
            sc.gotopos(r.pos, 1, f.offset).raw(std::string(RuleWidth, '-'));
            continue;
        }
        bool on = !r.enabled || r.enabled();
        sc.gotopos(r.pos, r.col, f.offset).esc(on ? EscWhite : EscDim);
        // A row ends at column 80: a longer one would wrap onto the row below.
        const std::size_t first = static_cast<std::size_t>(r.col < 1 ? 1 : (r.col > 80 ? 80 : r.col));
        const std::string label = cut_to_columns(row_label(r), 81 - first);
        sc.raw(label);
        if (on && r.kind != Row::Action && r.kind != Row::Leave && r.kind != Row::Label) {
            std::string v = row_value(f, r);
            if (!v.empty()) {
                std::size_t col = first + visible_len(label);
                if (col < static_cast<std::size_t>(f.value_col))
                    sc.raw(std::string(f.value_col - col, ' '));
                else
                    sc.raw(" ");
                std::size_t room = 80 - std::min<std::size_t>(79, std::max<std::size_t>(col + 1, f.value_col));
                sc.esc(EscCyan).raw(cut_to_columns(v, room)).esc(EscWhite);
            }
        }
        sc.esc(EscWhite);
    }
    if (f.extra) f.extra(sc);
    draw_arrow(sc, m);
}

bool edit_row(Tty& tty, const Form& f, const FormRow& r) {
    Screen sc(tty.out_fd());
    std::string title;
    append_safe(title, r.text_no >= 0 ? text_of(r.text_no) : std::string_view(r.label));
    switch (r.kind) {
        case Row::Leave: return true;
        case Row::Action: return r.action ? r.action(tty) : false;
        case Row::Toggle:
            r.num.set(r.num.get() ? 0 : 1);
            break;
        case Row::Text: {
            value_screen(sc, title);
            if (!r.secret) value_text(sc, title, row_value(f, r));
            sc.esc(EscWhite).rule(RuleDash).nl().esc(EscShowCursor).flush();
            Entry how = get_str(tty, r.text, r.text_size, r.len ? r.len : r.text_size + 2,
                                text_or(f.text_prompt_text, f.prompt), !r.secret);
            sc.esc(EscHideCursor).esc(EscWhite).flush();
            if (how != Entry::Value) return false;
            break;
        }
        case Row::Number: {
            value_screen(sc, title);
            sc.raw(row_value(f, r)).esc(EscWhite).rule(RuleDash).nl().esc(EscShowCursor).flush();
            long long lo = r.shown_min || r.shown_max ? r.shown_min : r.min;
            long long hi = r.shown_min || r.shown_max ? r.shown_max : r.max;
            std::string prompt = "\r" + std::string(text_or(f.prompt_text, f.prompt)) + " [" +
                                 std::to_string(lo) + "-" + std::to_string(hi) + "]";
            auto res = get_int(tty, r.min, r.max, r.num.get(), text_or(f.error_text, f.error), prompt);
            if (res.how == Entry::Value) r.num.set(res.value);
            sc.esc(EscHideCursor).esc(EscWhite).flush();
            if (res.how != Entry::Value) return false;
            break;
        }
        default: return false;
    }
    if (r.after) r.after(tty);
    return false;
}

int run_form(Tty& tty, Form& f) {
    Menu m;
    m.pos = f.start_pos;
    for (;;) {
        Screen sc(tty.out_fd());
        draw_form(sc, f, m);
        sc.flush();
        int k = menu_wait(tty, m);
        if (k == KeyEof) return KeyEof;
        if (k != KeyEnter) continue;
        for (const auto& r : f.rows) {
            if (r.pos != m.pos || !row_choosable(r)) continue;
            if (edit_row(tty, f, r)) return 0;
            break;
        }
    }
}

}  // namespace tui
