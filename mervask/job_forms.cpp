// Events menu and job forms: the actions of device events 0 to 21, their defaults,
// and the shutdown script editor. The jobs of the sensor events and of transfer
// switches have no form and are written back as loaded.
// Never offers a setting the reader drops at the next load.
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "mervask/forms.h"

namespace mv {

namespace {

constexpr int kLastDeviceEvent = 21;

struct ActionKeys {
    int label;
    std::uint16_t JobRecord::*enable;
    std::uint16_t JobRecord::*delay;
    std::uint16_t JobRecord::*interval;  // null: no repeat
};

// The eight actions the forms edit, by action index; Fax and Voice have no row.
const ActionKeys kActions[8] = {
    {106, &JobRecord::Log, &JobRecord::LogDelay, nullptr},
    {107, &JobRecord::Execute, &JobRecord::ExecuteDelay, &JobRecord::ExecuteInterval},
    {108, &JobRecord::LocalMessage, &JobRecord::LocalMessageDelay, &JobRecord::LocalMessageInterval},
    {109, &JobRecord::NetMessage, &JobRecord::NetMessageDelay, &JobRecord::NetMessageInterval},
    {110, &JobRecord::Shutdown, &JobRecord::ShutdownDelay, nullptr},
    {111, &JobRecord::Email, &JobRecord::EmailDelay, nullptr},
    {112, &JobRecord::SMS, &JobRecord::SMSDelay, nullptr},
    {113, &JobRecord::Call, &JobRecord::CallDelay, nullptr},
};

// The reader keeps a Shutdown action only for alarm events other than 2 and 4.
bool shutdown_offered(int e) { return e % 2 == 0 && e != 2 && e != 4; }

std::string event_name(int e) {
    std::string s;
    tui::append_safe(s, T(79 + e));
    return s;
}

// A box of two choices (yes / no); true when the first was chosen.
bool yes_no_box(tui::Tty& tty, int title, const std::function<void(tui::Form&)>& more = {}) {
    bool yes = false;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = title;
        f.top_row = 7;
        f.offset = 12;
        f.rows = {action_row(1, "1 - %s", 316, [&](tui::Tty&) { yes = true, leave_table(); }),
                  action_row(2, "2 - %s", 317, [](tui::Tty&) { leave_table(); })};
        if (more) more(f);
    });
    return yes;
}

void values_to_default(int first, int last) {
    for (int e = first; e <= last; ++e) JobToDefault(INI1.Jobs[e], e);
}

void job_param(tui::Tty& tty, int e) {
    JobRecord& j = INI1.Jobs[e];
    run_table(tty, [&](tui::Form& f) {
        f.title = event_name(e);
        f.top_row = 2;
        f.offset = 7;
        for (int a = 0; a < 8; ++a) {
            const ActionKeys& k = kActions[a];
            f.rows.push_back(value_row(a + 1, std::to_string(a + 1) + " - %s:", k.label,
                                       [&j, k] { return "[" + yes_no(j.*k.enable) + "]"; },
                                       [e, a, &j](tui::Tty& t) {
                                           action_form(t, j, event_name(e) + " - " + std::string(T(kActions[a].label)), a,
                                                       e % 2 == 0, true);
                                       }));
        }
        f.rows[4].enabled = [e] { return shutdown_offered(e); };
        f.rows.push_back(text_row(9, "9 - %s:", 101, j.Message, sizeof j.Message, 120));
        f.rows.push_back(rule_row(10));
        f.rows.push_back(action_row(11, "10 - %s", 116, [e](tui::Tty& t) {
            if (yes_no_box(t, 284)) values_to_default(e, e);
        }));
        f.rows.push_back(rule_row(12));
        f.rows.push_back(leave_row(13));
    });
}

// One letter per action, green when it runs, dark red when not.
std::string summary(const JobRecord& j) {
    static const char letters[] = "LEOBSEMC";
    std::string s = "[";
    for (int a = 0; a < 8; ++a) {
        s += tui::esc(j.*kActions[a].enable ? tui::EscGreen : tui::EscDarkRed);
        s += letters[a];
    }
    s += tui::esc(tui::EscWhite);
    s += "]";
    return s;
}

void event_list(tui::Tty& tty, int first, int last) {
    const int n = last - first + 1;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 338;
        f.top_row = 2;
        f.offset = 7;
        for (int i = 0; i < n; ++i) {
            const int e = first + i;
            std::string label = slot_label(i + 1) + event_name(e) + "     " + summary(INI1.Jobs[e]);
            f.rows.push_back(action_row(i + 1, label, -1, [e](tui::Tty& t) { job_param(t, e); }));
        }
        f.rows.push_back(rule_row(n + 1));
        f.rows.push_back(leave_row(n + 2, true));
    });
}

void shutdown_script(tui::Tty& tty) {
    bool edit = yes_no_box(tty, 73, [](tui::Form& f) {
        f.rows.push_back(rule_row(3));
        tui::FormRow note;
        note.pos = 4;
        note.kind = tui::Row::Label;
        note.label = "%s";
        note.text_no = 74;
        f.rows.push_back(note);
    });
    if (!edit) return;
    // The daemon runs the script from the program directory: edit that one.
    if (run_editor(tty, std::string(program_dir()) + "ups_shut.scr") != 0) {
        tui::Screen sc(tty.out_fd());
        sc.esc(tui::EscClear).gotopos(9, 0).esc(tui::EscWhite).title_block(T(345)).nl().flush();
        tty.drain();
        tty.key(-1);
    }
}

}  // namespace

int action_label(int a) { return kActions[a].label; }
std::uint16_t& action_enable(JobRecord& j, int a) { return j.*kActions[a].enable; }

void action_form(tui::Tty& tty, JobRecord& j, const std::string& title, int a, bool interval,
                 bool delay) {
    const ActionKeys& k = kActions[a];
    run_table(tty, [&](tui::Form& f) {
        f.title = title;
        f.top_row = 4;
        f.offset = 11;
        int pos = 1;
        f.rows.push_back(toggle_row(pos++, "1 - %s:", k.label, &(j.*k.enable)));
        if (delay) f.rows.push_back(number_row(pos++, "2 - %s:", 103, &(j.*k.delay), 0, 9999));
        // Back-to-normal events run an action once: they have no repeat interval.
        if (k.interval && interval)
            f.rows.push_back(number_row(pos++, "3 - %s:", 104, &(j.*k.interval), 0, 9999));
        if (a == 1) f.rows.push_back(text_row(pos++, "4 - %s:", 105, j.File, sizeof j.File, 260));
        f.rows.push_back(rule_row(pos++));
        f.rows.push_back(leave_row(pos));
    });
}

void JobToDefault(JobRecord& job, int e) {
    std::memset(&job, 0, sizeof job);
    job.Log = 1;
    job.LocalMessage = 1;
    job.LocalMessageInterval = e % 2 == 0 ? 60 : 0;
    bytes::text_put(job.Message, sizeof job.Message, T(e == 2 ? 341 : 79 + e));
}

void jobs_param(tui::Tty& tty) {
    SystemSettings& s = INI1.System;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 77;
        f.top_row = 2;
        f.offset = 7;
        f.rows = {
            toggle_row(1, "1 - %s:", 78, &s.DisableJobs),
            rule_row(2),
            action_row(3, "2 - %s", 338, [](tui::Tty& t) { event_list(t, 0, 9); }),
            action_row(4, "3 - %s", 339, [](tui::Tty& t) { event_list(t, 10, kLastDeviceEvent); }),
            rule_row(5),
            action_row(6, "4 - %s", 117, [](tui::Tty& t) {
                if (yes_no_box(t, 117)) values_to_default(0, kLastDeviceEvent);
            }),
            rule_row(7),
            action_row(8, "5 - %s", 73, shutdown_script),
            rule_row(9),
            action_row(10, "6 - %s", 318, [](tui::Tty&) { leave_table(); }),
        };
    });
}

}  // namespace mv
