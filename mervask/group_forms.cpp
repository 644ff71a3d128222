// Group editor: the group switches, the ten groups, a group's settings, members and
// events (conditions, member rules, actions) and its event profiles.
// Members stay unit slot numbers here; the writer maps them when units are renumbered.
// Never stores a condition type, member rule or level outside what the daemon reads.
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "mervask/forms.h"
#include "mervask/group_profile.h"

namespace mv {

namespace {

// The name alone decides whether a group slot is in use; no separate flag is kept, so clearing the
// name frees the slot.
bool named(const GroupRecord& g) { return bytes::text_len(g.Name, sizeof g.Name) != 0; }

std::string on_off(long long v) { return std::string(T(v ? 324 : 340)); }

// Takes its behaviour from toggle_row and replaces only the shown value, so both kinds of row
// change the field in the same way.
template <typename N>
tui::FormRow permission_row(int pos, std::string label, int text_no, N* field) {
    tui::FormRow r = toggle_row(pos, std::move(label), text_no, field);
    r.show = [field] { return "[" + on_off(*field) + "]"; };
    return r;
}

// Head of the short forms: rule, framed title, rule.
void short_head(tui::Form& f, int title) {
    // The title is captured by value because the head is drawn after this function has returned.
    f.head = [title](tui::Screen& sc) { sc.rule(tui::RuleStar).center(T(title)).rule(tui::RuleStar); };
}

// Types 1..22 have consecutive texts from 79 on, so type 5 gives text 83; the two level types, 23
// and 24, have texts of their own. A value outside 0..24 shows as "?" and is never used to work
// out a text number.
std::string type_name(unsigned t) {
    if (t == 0) return std::string(T(335));
    if (t <= 22) return std::string(T(78 + static_cast<int>(t)));
    if (t == 23) return std::string(T(303));
    if (t == 24) return std::string(T(304));
    return "?";
}

// One word holds both the kind of member rule and its count: below 100 the word is the count, from
// 100 on the count is the word less 100, and 254 and 255 are rules without a count. So 3 prints
// text 171 with [3], and 103 prints text 172 with [3].
std::string rule_text(unsigned p) {
    if (p == 254) return std::string(T(173));
    if (p == 255) return std::string(T(174));
    char b[128];
    std::snprintf(b, sizeof b, "%s [%u]", std::string(T(p < 100 ? 171 : 172)).c_str(),
                  p < 100 ? p : p - 100);
    return b;
}

// One line per condition for the condition list.
std::string condition_line(const GroupEventRecord& e, int n) {
    unsigned t = GroupEventType(e, n), p = GroupEventPriority(e, n);
    if (t == 0) return std::string(T(335));
    // Only a member rule carries the offset of 100: type 5 with 103 prints [3], while types 23 and
    // up print their level as it stands. 254 and 255 are printed unchanged.
    unsigned count = (t >= 23 || p < 100 || p > 253) ? p : p - 100;
    return type_name(t) + " - [" + std::to_string(count) + "]";
}

// The conditions are separate fields, not an array, so this gives them an index. The pointer leads
// into the caller's event, and a write through it changes that event at once. n must be
// 0..MaxGroupConditions - 1; it is not checked here.
std::uint16_t* type_ptr(GroupEventRecord& e, int n) {
    std::uint16_t* t[MaxGroupConditions] = {&e.Type1, &e.Type2, &e.Type3, &e.Type4, &e.Type5, &e.Type6};
    return t[n];
}
std::uint16_t* priority_ptr(GroupEventRecord& e, int n) {
    std::uint16_t* p[MaxGroupConditions] = {&e.Priority1, &e.Priority2, &e.Priority3,
                                            &e.Priority4, &e.Priority5, &e.Priority6};
    return p[n];
}

// A count 0..8 typed on the value-entry screen; false when nothing was typed.
bool count_entry(tui::Tty& tty, int title, long long current, long long& out) {
    tui::Screen sc(tty.out_fd());
    tui::value_screen(sc, T(title));
    sc.raw(std::to_string(current)).esc(tui::EscWhite).rule(tui::RuleDash).nl().esc(tui::EscShowCursor).flush();
    auto r = tui::get_int(tty, 0, 8, current, T(333), "\r" + std::string(T(332)) + " [0-8]");
    // The cursor is hidden again before the result is looked at, so that both ways out leave the
    // terminal in the same state.
    tui::Screen(tty.out_fd()).esc(tui::EscHideCursor).esc(tui::EscWhite).flush();
    // `out` stays untouched here. The callers pass a variable without a value and may read it only
    // after true.
    if (r.how != tui::Entry::Value) return false;
    out = r.value;
    return true;
}

// Writes `type` only when a type row is chosen; leaving the form keeps the old one. The page
// number lives outside the builder because the rows are built anew before every drawing.
void type_picker(tui::Tty& tty, std::uint16_t& type) {
    int page = 1;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 168;
        f.top_row = 1;
        f.offset = 6;
        // Positions restart on each page: type 12 is position 1 of the second page and type 24 is
        // position 13. Both pages end before the rule at position 14.
        const int first = page == 1 ? 1 : 12, last = page == 1 ? 11 : 24;
        for (int t = first; t <= last; ++t)
            f.rows.push_back(action_row(t - first + 1, slot_label(t) + type_name(t), -1, [&type, t](tui::Tty&) {
                type = static_cast<std::uint16_t>(t);
                leave_table();
            }));
        if (page == 1) {
            f.rows.push_back(rule_row(12));
            f.rows.push_back(action_row(13, "12 - %s", 339, [&](tui::Tty&) {
                page = 2;
                // Without this the arrow would stay on position 13, which is type 24 on the page
                // now shown.
                move_arrow(1);
            }));
        }
        f.rows.push_back(rule_row(14));
        f.rows.push_back(leave_row(15));
    });
}

void rule_picker(tui::Tty& tty, std::uint16_t& p) {
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 170;
        f.top_row = 4;
        f.offset = 9;
        // Gives the count offered as the current value: 3 and 103 both give 3, and the rules
        // without a count give 0. The row actions capture this helper by copy, since it is local
        // to the builder and they run after the builder has returned.
        auto count_of = [&p] { return static_cast<long long>(p < 100 ? p : (p <= 253 ? p - 100 : 0)); };
        f.rows = {
            action_row(1, "1 - %s", 171, [&, count_of](tui::Tty& t) {
                long long c;
                // An entry without a value leaves the rule as it was, but the picker still closes.
                if (count_entry(t, 175, count_of(), c)) p = static_cast<std::uint16_t>(c);
                leave_table();
            }),
            action_row(2, "2 - %s", 172, [&, count_of](tui::Tty& t) {
                long long c;
                // The offset of 100 marks this kind of rule: a typed 3 is stored as 103, so this
                // row stores only 100..108.
                if (count_entry(t, 175, count_of(), c)) p = static_cast<std::uint16_t>(100 + c);
                leave_table();
            }),
            action_row(3, "3 - %s", 173, [&](tui::Tty&) { p = 254, leave_table(); }),
            action_row(4, "4 - %s", 174, [&](tui::Tty&) { p = 255, leave_table(); }),
            rule_row(5),
            leave_row(6),
        };
    });
}

void condition_form(tui::Tty& tty, GroupEventRecord& e, int n) {
    // These references name place n of the event, not the condition that stood there when the form
    // was opened. After a removal they would mean the next condition, which is why the removing
    // row leaves the table at once.
    std::uint16_t& type = *type_ptr(e, n);
    std::uint16_t& prio = *priority_ptr(e, n);
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 164;
        f.top_row = 4;
        f.offset = 9;
        f.rows.push_back(action_row(1, "1 - %s", 2, [&e, n](tui::Tty&) {
            // The conditions behind move up one place.
            for (int i = n; i < MaxGroupConditions - 1; ++i) {
                *type_ptr(e, i) = *type_ptr(e, i + 1);
                *priority_ptr(e, i) = *priority_ptr(e, i + 1);
            }
            // The last place has nothing behind it to copy, so it is cleared; otherwise its
            // condition would stand there twice. For n at the last place the loop does nothing and
            // this clearing is the whole removal. Removing the only condition leaves Type1 at 0,
            // which marks the event as unused.
            e.Type6 = 0;
            e.Priority6 = 0;
            leave_table();
        }));
        f.rows.push_back(value_row(2, "2 - %s:", 164, [&] { return type_name(type); },
                                   [&](tui::Tty& t) {
                                       // Both old values are taken before the picker runs, because
                                       // `type` refers to the very word it changes. Going from
                                       // type 5 to 7 keeps a rule of 103; going from 5 to 23
                                       // resets it to 0, as 103 would be no valid level.
                                       const bool level = type >= 23;
                                       const std::uint16_t before = type;
                                       type_picker(t, type);
                                       // A member rule is no level, nor the other way round;
                                       // a new condition starts from nothing.
                                       if (type != before && (before == 0 || (type >= 23) != level)) prio = 0;
                                   }));
        // The same word is edited in two ways, chosen anew at each drawing: as a plain level 0..8
        // for types 23 and up, else as a member rule through rule_picker. A change of type in row
        // 2 therefore changes row 3 as well.
        if (type >= 23) {
            tui::FormRow level = number_row(3, "3 - %s:", 310, &prio, 0, 8);
            f.rows.push_back(level);
        } else {
            f.rows.push_back(value_row(3, "3 - %s:", 170, [&] { return type ? rule_text(prio) : std::string(); },
                                       [&](tui::Tty& t) {
                                           // With no type chosen Enter does nothing, so an empty
                                           // condition cannot be given a rule.
                                           if (type) rule_picker(t, prio);
                                       }));
        }
        f.rows.push_back(rule_row(4));
        f.rows.push_back(leave_row(5));
    });
}

void condition_list(tui::Tty& tty, GroupEventRecord& e) {
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 167;
        f.top_row = 2;
        f.offset = 7;
        for (int n = 0; n < MaxGroupConditions; ++n)
            f.rows.push_back(action_row(n + 1, std::to_string(n + 1) + " - " + condition_line(e, n), -1,
                                        [&e, n](tui::Tty& t) { condition_form(t, e, n); }));
        f.rows.push_back(rule_row(7));
        f.rows.push_back(leave_row(8));
    });
}

void event_form(tui::Tty& tty, GroupEventRecord& e, int k) {
    // Type1 at 0 means the event is unused. Whatever an earlier use left behind, later conditions
    // and job included, is wiped before the form shows it, and the job starts with logging on and
    // a message.
    if (e.Type1 == 0) {
        std::memset(&e, 0, sizeof e);
        e.Job.Log = 1;
        char msg[16];
        std::snprintf(msg, sizeof msg, "Event %02d", k);
        bytes::text_put(e.Job.Message, sizeof e.Job.Message, msg);
    }
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 160;
        f.top_row = 2;
        f.offset = 7;
        f.rows.push_back(action_row(1, "1 - %s", 167, [&e](tui::Tty& t) { condition_list(t, e); }));
        f.rows.push_back(rule_row(2));
        // Action a stands at position a + 3 and is labelled a + 2, so action 4 is position 7,
        // labelled "6". The repeat interval is offered only for events with an even k.
        for (int a = 0; a < 8; ++a)
            f.rows.push_back(value_row(
                a + 3, std::to_string(a + 2) + " - %s:", action_label(a),
                [&e, a] { return "[" + yes_no(action_enable(e.Job, a)) + "]"; },
                [&e, a, k](tui::Tty& t) {
                    // A group event's Shutdown has no delay of its own.
                    action_form(t, e.Job, std::string(T(160)) + " " + std::to_string(k + 1) + " - " +
                                              std::string(T(action_label(a))),
                                a, k % 2 == 0, a != 4);
                }));
        f.rows.push_back(text_row(11, "10 - %s:", 101, e.Job.Message, sizeof e.Job.Message, 120));
        f.rows.push_back(rule_row(12));
        f.rows.push_back(action_row(13, "11 - %s", 2, [&e](tui::Tty&) {
            // Only the first type is cleared, which is enough for event_list to show the event as
            // unused. The rest stays in the record until event_form opens the event again and
            // wipes it.
            e.Type1 = 0;
            leave_table();
        }));
        f.rows.push_back(rule_row(14));
        f.rows.push_back(leave_row(15));
    });
}

void event_list(tui::Tty& tty, GroupRecord& g) {
    // Kept outside the builder so that it outlasts the redraws; each opening of the list starts
    // again at the first page.
    int page = 0;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 163;
        f.top_row = 4;
        f.offset = 9;
        for (int i = 0; i < 8; ++i) {
            // Page 2, row 3 gives k = 19, shown as number 20. k is captured by value in the row's
            // action, so the action keeps its event.
            const int k = page * 8 + i;
            GroupEventRecord& e = g.Events[k];
            std::string label = slot_label(k + 1);
            if (e.Type1 == 0)
                label += T(335);
            else
                label += std::string(T(164)) + " - " + shown(e.Job.Message, 50);
            f.rows.push_back(action_row(i + 1, label, -1, [&e, k](tui::Tty& t) { event_form(t, e, k); }));
        }
        f.rows.push_back(rule_row(9));
        f.rows.push_back(action_row(10, "65 - %s", 320, [&](tui::Tty&) {
            ++page;
            move_arrow(1);
        }));
        // Applies to the row just added, so it must directly follow that push_back. Dimming the
        // row on the last page is what keeps k below MaxGroupEvents, as the action itself raises
        // `page` without a check.
        f.rows.back().enabled = [&page] { return page < MaxGroupEvents / 8 - 1; };
        f.rows.push_back(rule_row(11));
        f.rows.push_back(leave_row(12));
    });
}

void ups_picker(tui::Tty& tty, std::uint16_t& member) {
    run_table(tty, [&](tui::Form& f) {
        short_head(f, 330);
        f.top_row = 1;
        f.offset = 4;
        for (int s = 0; s < MaxUps; ++s)
            f.rows.push_back(action_row(s + 1, slot_label(s + 1) + ups_line(INI1, s), -1, [&member, s](tui::Tty&) {
                // A member is stored as slot + 1, which leaves 0 free to mean no unit. Choosing a
                // slot without a name closes the picker and keeps the old member.
                if (bytes::text_len(INI1.Ups[s].Name, sizeof INI1.Ups[s].Name) != 0)
                    member = static_cast<std::uint16_t>(s + 1);
                leave_table();
            }));
        f.rows.push_back(rule_row(17));
        f.rows.push_back(action_row(18, "17 - %s", 2, [&member](tui::Tty&) {
            member = 0;
            leave_table();
        }));
        f.rows.push_back(rule_row(19));
        f.rows.push_back(leave_row(20, true));
    });
}

void member_list(tui::Tty& tty, GroupRecord& g) {
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 150;
        f.top_row = 4;
        f.offset = 9;
        for (int m = 0; m < MaxGroupMembers; ++m) {
            unsigned w = GroupMember(g, m);
            std::string label = slot_label(m + 1);
            // The range is tested before the word is used as an index: 3 reads Ups[2], while 0 or
            // a number above MaxUps never reaches the array. A member whose unit has no name is
            // shown like an empty place, though its word is kept.
            if (w >= 1 && w <= MaxUps && bytes::text_len(INI1.Ups[w - 1].Name, 20) != 0)
                label += shown(INI1.Ups[w - 1].Name, sizeof INI1.Ups[w - 1].Name);
            else
                label += T(335);
            f.rows.push_back(action_row(m + 1, label, -1,
                                        [&g, m](tui::Tty& t) { ups_picker(t, *GroupMemberPtr(g, m)); }));
        }
        f.rows.push_back(rule_row(9));
        f.rows.push_back(leave_row(10));
    });
}

// A profile path typed on its screen; false when nothing was typed.
bool profile_path(tui::Tty& tty, int title, std::string& path) {
    tui::Screen sc(tty.out_fd());
    sc.esc(tui::EscClear).gotopos(9, 0).esc(tui::EscWhite).title_block(T(title)).nl();
    sc.raw("\n\r").safe(T(title)).raw(" :").esc(tui::EscCyan).esc(tui::EscShowCursor).flush();
    tui::Entry how = tui::get_line(tty, path, 260, "");
    // Puts the cursor and colour back whatever get_line returned, so a caller may go straight back
    // to its form or show a message.
    tui::Screen(tty.out_fd()).esc(tui::EscHideCursor).esc(tui::EscWhite).flush();
    return how == tui::Entry::Value;
}

void group_param(tui::Tty& tty, int gi) {
    GroupRecord& g = INI1.Groups[gi];
    // Opening an unused slot wipes what a removed group left in it and sets the one default that
    // is not 0. The slot still counts as unused until a name is typed in row 2.
    if (!named(g)) {
        std::memset(&g, 0, sizeof g);
        g.AllowedUPSReboot = 1;
    }
    run_table(tty, [&](tui::Form& f) {
        short_head(f, 162);
        f.top_row = 1;
        f.offset = 4;
        f.rows = {
            action_row(1, "1 - %s", 2, [&](tui::Tty&) {
                // The form stays open after a removal: at the next drawing the empty name dims
                // rows 3 to 16, and only the name row can bring the group back to use. The other
                // settings are left in the record.
                std::memset(g.Name, 0, sizeof g.Name);
                g.AllowedUPSReboot = 0;
            }),
            text_row(2, "2 - %s:", 49, g.Name, sizeof g.Name, 32),
            value_row(3, "3 - %s:", 310,
                      [&]() -> std::string {
                          static const char* levels[] = {"[N]", "[N+1]", "[N+2]", "[N+3]"};
                          return g.RedundancyLevel <= 3 ? levels[g.RedundancyLevel] : "[]";
                      },
                      [&](tui::Tty&) {
                          // Each Enter goes one level up and from 3 back to 0, so the values run
                          // 0, 1, 2, 3, 0.
                          g.RedundancyLevel = static_cast<std::uint8_t>(g.RedundancyLevel == 3 ? 0 : g.RedundancyLevel + 1);
                      }),
            rule_row(4),
            permission_row(5, "4 - %s:", 152, &g.AllowedBatteryShutdown),
            number_row(6, "4.1 - %s:", 153, &g.BatteryRuntimeShutdown, 0, 65535),
            permission_row(7, "5 - %s:", 154, &g.AllowedSystemShutdown),
            number_row(8, "5.1 - %s:", 155, &g.SystemShutdownDelay, 0, 65535),
            permission_row(9, "6 - %s:", 156, &g.AllowedUPSShutdown),
            number_row(10, "6.1 - %s:", 157, &g.UPSShutdownDelay, 0, 65535),
            rule_row(11),
            action_row(12, "7 - %s", 150, [&](tui::Tty& t) { member_list(t, g); }),
            rule_row(13),
            action_row(14, "8 - %s", 163, [&](tui::Tty& t) { event_list(t, g); }),
            action_row(15, "9 - %s", 165, [&](tui::Tty& t) {
                std::string path, fault;
                if (!profile_path(t, 165, path)) return;
                // The loader writes straight into the group's own events. When it fails, its own
                // explanation is preferred and the system's error text serves only if it gave
                // none; the path follows on a second line.
                if (int err = LoadGroupProfile(path, g.Events, &fault); err != 0)
                    rule_message(t, 8, (fault.empty() ? std::string(std::strerror(err)) : fault) + "\n" + path);
            }),
            action_row(16, "10 - %s", 166, [&](tui::Tty& t) {
                std::string path;
                if (!profile_path(t, 166, path)) return;
                if (int err = SaveGroupProfile(path, g.Events); err != 0)
                    rule_message(t, 8, std::string(std::strerror(err)) + "\n" + path);
                else
                    told_message(t, 350, path);
            }),
            rule_row(17),
            leave_row(18),
        };
        auto in_use = [&g] { return named(g); };
        // Row indexes are one below the positions, so 2..15 covers positions 3 to 16. The removing
        // row, the name row and the way out stay usable for a group without a name.
        for (std::size_t i = 2; i < 16; ++i) f.rows[i].enabled = in_use;
        // Must come after the loop, which would otherwise overwrite it. Indexes 5, 7 and 9 are the
        // number rows 4.1, 5.1 and 6.1, each usable only while the permission above it is set.
        f.rows[5].enabled = [&g] { return named(g) && g.AllowedBatteryShutdown; };
        f.rows[7].enabled = [&g] { return named(g) && g.AllowedSystemShutdown; };
        f.rows[9].enabled = [&g] { return named(g) && g.AllowedUPSShutdown; };
    });
}

void group_list(tui::Tty& tty) {
    run_table(tty, [](tui::Form& f) {
        f.title_text = 149;
        f.top_row = 2;
        f.offset = 7;
        // The labels are worked out again at every drawing, so a group named or removed in
        // group_param shows correctly as soon as that form is left.
        for (int gi = 0; gi < MaxGroups; ++gi) {
            const GroupRecord& g = INI1.Groups[gi];
            std::string label = slot_label(gi + 1) + (named(g) ? shown(g.Name, sizeof g.Name) : std::string(T(335)));
            f.rows.push_back(action_row(gi + 1, label, -1, [gi](tui::Tty& t) { group_param(t, gi); }));
        }
        f.rows.push_back(rule_row(11));
        f.rows.push_back(leave_row(12));
    });
}

}  // namespace

// Way into the whole editor. Each form runs its own table inside the action of the one before:
// group_list, group_param, then member_list or event_list, and from there event_form,
// condition_list and condition_form. All of them hold references into INI1, so a change counts at
// once and leaving a form does not undo it.
void paralel_fnc(tui::Tty& tty) {
    SystemSettings& s = INI1.System;
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 47;
        f.top_row = 4;
        f.offset = 9;
        f.rows = {
            toggle_row(1, "1 - %s:", 144, &s.EnabledGroups),
            toggle_row(2, "2 - %s:", 146, &s.DeviceActions),
            toggle_row(3, "3 - %s:", 147, &s.LostCommRaiseAlarm),
            toggle_row(4, "4 - %s:", 148, &s.DisableShutdownForSingleUPS),
            rule_row(5),
            action_row(6, "5 - %s", 149, group_list),
            rule_row(7),
            leave_row(8),
        };
        // Index 5 is the group list at position 6. Switching groups off only bars the way to the
        // list; the groups themselves stay as they are.
        f.rows[5].enabled = [&] { return s.EnabledGroups != 0; };
    });
}

}  // namespace mv
