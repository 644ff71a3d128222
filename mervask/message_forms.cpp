// Messages menu, SMS recipients, and the dial-up modem, GSM modem and WAP forms.
// Never stores an SMS number or SMS centre the daemon's encoder would refuse.
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/sms_number.h"
#include "mervask/forms.h"

namespace mv {

namespace {

// Entry of an SMS number into `field` by the daemon's rule, asked again with the
// rule when it is broken; an empty line keeps the number, a single "-" clears it.
void phone_entry(tui::Tty& tty, int title, char* field, std::size_t size) {
    for (;;) {
        tui::Screen sc(tty.out_fd());
        tui::value_screen(sc, T(title));
        sc.raw(shown(field, size)).esc(tui::EscWhite).raw("\n\r      ").safe(T(352));
        sc.rule(tui::RuleDash).nl().esc(tui::EscShowCursor).flush();
        std::string line;
        tui::Entry how = tui::get_line(tty, line, size, T(332));
        tui::Screen(tty.out_fd()).esc(tui::EscHideCursor).esc(tui::EscWhite).flush();
        if (how != tui::Entry::Value) return;
        if (line == kClearLine) {
            std::memset(field, 0, size);
            return;
        }
        if (PhoneNumberOk(line)) {
            bytes::text_put(field, size, line);
            return;
        }
        rule_message(tty, 353);
    }
}

// The row keeps the bare pointer `field` for both showing and editing, so the field must outlive
// the form; a member of the global INI1 does.
tui::FormRow phone_row(int pos, std::string label, int text_no, char* field, std::size_t size) {
    return value_row(pos, std::move(label), text_no, [field, size] { return shown(field, size); },
                     [title = text_no, field, size](tui::Tty& t) { phone_entry(t, title, field, size); });
}

void sms_recipients(tui::Tty& tty) {
    run_table(tty, [](tui::Form& f) {
        f.title_text = 58;
        f.top_row = 2;
        f.offset = 7;
        for (int i = 0; i < MaxSms; ++i) {
            // The row's action below keeps this reference after the loop turn has ended. That
            // works because it refers to a slot of the global INI1, not to a local copy.
            SmsRecipient& r = INI1.Sms[i];
            std::string label = slot_label(i + 1);
            if (bytes::text_len(r.Name, sizeof r.Name) == 0)
                label += T(335);
            else
                label += std::string(T(49)) + ":  " + pad(shown(r.Name, sizeof r.Name), 20) + " " +
                         std::string(T(59)) + ":  " + shown(r.TelNumber, sizeof r.TelNumber);
            f.rows.push_back(action_row(i + 1, label, -1, [&r](tui::Tty& t) {
                tui::Screen sc(t.out_fd());
                tui::value_screen(sc, T(49));
                sc.raw(shown(r.Name, sizeof r.Name)).esc(tui::EscWhite);
                sc.raw("\n\r  ").safe(T(336)).raw("\n\r  ").safe(T(343)).raw("\n\r");
                sc.rule(tui::RuleDash).nl().esc(tui::EscShowCursor).flush();
                tui::get_str(t, r.Name, sizeof r.Name, 32, T(332));
                tui::Screen(t.out_fd()).esc(tui::EscHideCursor).esc(tui::EscWhite).flush();
                // A slot counts as free when its name is empty, so wiping the name is what makes
                // the list show text 335 for it. The return skips the number entry.
                if (r.Name[0] == '*') {
                    std::memset(r.Name, 0, sizeof r.Name);
                    return;
                }
                // A free slot gets no number: it would only be a change nobody sees.
                if (r.Name[0] != 0) phone_entry(t, 59, r.TelNumber, sizeof r.TelNumber);
            }));
        }
        // The slot rows take positions 1 to MaxSms, and these two fixed positions must stay above
        // them: an eleventh slot would share position 11 with the rule.
        f.rows.push_back(rule_row(11));
        f.rows.push_back(leave_row(12, true));
    });
}

void modem_param(tui::Tty& tty) {
    ModemConfigRecord& m = INI1.ModemCfg;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 190;
        f.top_row = 0;
        f.offset = 7;
        f.rows = {
            toggle_row(1, "1 - %s:", 191, &m.Allowed),
            text_row(2, "2 - %s:", 187, m.Port, sizeof m.Port, sizeof m.Port),
            text_row(3, "3 - [1] %s:", 192, m.Number1, sizeof m.Number1, sizeof m.Number1),
            clearable_text_row(4, "4 - [2] %s:", 193, m.Number2, sizeof m.Number2, sizeof m.Number2),
            number_row(5, "5 - %s:", 194, &m.Repeat, 0, 99),
            number_row(6, "6 - %s:", 195, &m.Delay, 0, 99),
            toggle_row(7, "7 - %s:", 196, &m.IncommingAllowed),
            rule_row(8),
            leave_row(9),
        };
        for (int i = 1; i <= 6; ++i) f.rows[i].enabled = [&] { return m.Allowed != 0; };
    });
}

void gsm_modem_param(tui::Tty& tty) {
    SMSConfigRecord& s = INI1.SmsCfg;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 184;
        f.top_row = 0;
        f.offset = 7;
        f.rows = {
            toggle_row(1, "1 - %s:", 186, &s.Allowed),
            text_row(2, "2 - %s:", 187, s.Port, sizeof s.Port, sizeof s.Port),
            phone_row(3, "3 - %s:", 188, s.SMSCentre, sizeof s.SMSCentre),
            value_row(4, "4 - %s:", 189, [&] { return std::string(s.Type ? "[1 - Falcom]" : "[0 - Siemens]"); },
                      [&](tui::Tty&) { s.Type = s.Type ? 0 : 1; }),
            rule_row(5),
            leave_row(6),
        };
        // Covers the port, the centre number and the type at positions 2 to 4. The predicate reads
        // s.Allowed when asked, so switching the toggle in rows[0] takes effect without leaving
        // the form.
        for (int i = 1; i <= 3; ++i) f.rows[i].enabled = [&] { return s.Allowed != 0; };
    });
}

void wap_param(tui::Tty& tty) {
    WapConfigRecord& w = INI1.WapCfg;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 204;
        f.top_row = 0;
        f.offset = 9;
        f.rows = {toggle_row(1, "1 - %s:", 205, &w.Allowed), rule_row(2), leave_row(3)};
    });
}

}  // namespace

bool PhoneNumberOk(std::string_view n) {
    SmsNumber number{};
    return sms_number_parse(n.data(), n.size(), &number) == SMS_NUMBER_OK;
}

void mess_param(tui::Tty& tty) {
    run_table(tty, [](tui::Form& f) {
        f.title_text = 197;
        f.top_row = 4;
        f.offset = 9;
        // The rule occupies position 2, so from there on the printed number is one less than the
        // position: "2 - " stands at position 3.
        f.rows = {
            action_row(1, "1 - %s", 58, sms_recipients),
            rule_row(2),
            action_row(3, "2 - %s", 60, modem_param),
            action_row(4, "3 - %s", 57, gsm_modem_param),
            action_row(5, "4 - %s", 62, wap_param),
            rule_row(6),
            leave_row(7),
        };
    });
}

}  // namespace mv
