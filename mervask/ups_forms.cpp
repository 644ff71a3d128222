// UPS list, UPS form and connection form: the 16 unit slots of the working copy.
// Group members, schedules and sensors keep naming slots here; the writer maps them
// to the renumbered sections on save, so a deletion never lowers a member number.
// Never stores more than a field holds (the serial number is 16 characters).
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/model_id.h"
#include "mervask/forms.h"

namespace mv {

namespace {

constexpr long long kMaxUpsOffDelay = 32767;

bool taken(const UpsRecord& u) { return bytes::text_len(u.Name, sizeof u.Name) != 0; }

#define FIELD(f) shown(f, sizeof(f))

bool model_known(const UpsRecord& u) {
    return FindUpsModelTxt(bytes::text_view(u.Type, sizeof u.Type)) != nullptr;
}

// Link kinds the connection form cycles through; the others enter the cycle at 0.
int next_kind(int kind) {
    switch (kind) {
    case 0: return 3;
    case 3: return 2;
    case 2: return 5;
    default: return 0;
    }
}

std::string kind_text(int kind) {
    switch (kind) {
    case 0: return std::string(T(131));
    case 2: return "SNMP";
    case 3: return "TCP/IP";
    case 5: return "SNMP - RFC1628";
    default: return std::string(T(242));
    }
}

std::string link_text(const UpsRecord& u) {
    char b[96];
    switch (u.Connection) {
    case 0:
        std::snprintf(b, sizeof b, "%s - %s - %02u", std::string(T(131)).c_str(),
                      FIELD(u.Port).c_str(), u.Address);
        return b;
    case 2:
    case 3:
        std::snprintf(b, sizeof b, "%s - %s - %u", u.Connection == 2 ? "SNMP" : "TCP/IP",
                      FIELD(u.IPAddress).c_str(), u.Device);
        return b;
    case 5:
        std::snprintf(b, sizeof b, "SNMP(1628) - %s - %u", FIELD(u.Port).c_str(), u.Device);
        return b;
    default: return std::string(T(242));
    }
}

bool in_a_group(int slot) {
    for (const GroupRecord& g : INI1.Groups) {
        if (bytes::text_len(g.Name, sizeof g.Name) == 0) continue;
        for (int m = 0; m < MaxGroupMembers; ++m)
            if (GroupMember(g, m) == slot + 1) return true;
    }
    return false;
}

// Whether a schedule or a sensor names the slot: the save makes them point at no unit
// once the unit is gone.
bool referred_to(int slot) {
    for (const ScheduleRecord& s : INI1.Schedules)
        if (s.Action != 0 && s.UpsIndex == slot) return true;
    for (const SensorRecord& s : INI1.Sensors)
        if (bytes::text_len(s.Name, sizeof s.Name) != 0 && s.IndexUPS == slot) return true;
    return false;
}

// A new unit starts from a never-used slot: nothing of a deleted unit stays.
void new_ups(UpsRecord& u) {
    std::memset(&u, 0, sizeof u);
    std::memcpy(u.Port, INI1.Serial.Device,
                sizeof u.Port < sizeof INI1.Serial.Device ? sizeof u.Port : sizeof INI1.Serial.Device);
    bytes::text_put(u.IPAddress, sizeof u.IPAddress, "127.0.0.1");
    u.Device = 1;
    u.Message = 1;
    u.MessageRate = 60;
    u.SystemShutdown = 1;
    u.SystemShutDelayAllow = 1;
    u.SystemShutdownDelay = 5;
    u.SystemShutdownLead = 5;
    u.UPSShutdownDelay = 5;
    u.UPSReboot = 1;
}

// Name entry: a name takes the slot (a free one with the new-unit values), '*'
// frees it unless a named group lists it.
void name_entry(tui::Tty& tty, int slot) {
    UpsRecord& u = INI1.Ups[slot];
    tui::Screen sc(tty.out_fd());
    tui::value_screen(sc, T(68));
    sc.raw(taken(u) ? FIELD(u.Name) : std::string(T(335))).esc(tui::EscWhite);
    sc.raw("\n\r").safe(T(336)).raw("\n\r").safe(T(337));
    sc.rule(tui::RuleDash).nl().esc(tui::EscShowCursor).flush();
    std::string line;
    tui::Entry how = tui::get_line(tty, line, 120, T(332));
    tui::Screen(tty.out_fd()).esc(tui::EscHideCursor).esc(tui::EscWhite).flush();
    if (how != tui::Entry::Value) return;
    if (line[0] == '*') {
        if (!taken(u)) return;
        if (in_a_group(slot)) {
            rule_message(tty, 246, 18);
            return;
        }
        std::memset(u.Name, 0, sizeof u.Name);
        if (referred_to(slot)) rule_message(tty, 351, 18);
        leave_table();
        return;
    }
    if (!taken(u)) new_ups(u);
    bytes::text_put(u.Name, sizeof u.Name, line);
}

// Model text entry: asked again until the text is recognised; an empty line or
// ESC leaves with the old text.
void model_entry(tui::Tty& tty, UpsRecord& u) {
    for (;;) {
        tui::Screen sc(tty.out_fd());
        tui::value_screen(sc, T(50));
        sc.raw(model_known(u) ? FIELD(u.Type) : std::string(T(249))).esc(tui::EscWhite);
        sc.rule(tui::RuleDash).nl().esc(tui::EscShowCursor).flush();
        std::string line;
        tui::Entry how = tui::get_line(tty, line, sizeof u.Type, T(332));
        tui::Screen(tty.out_fd()).esc(tui::EscHideCursor).esc(tui::EscWhite).flush();
        if (how != tui::Entry::Value) return;
        if (FindUpsModelTxt(line) != nullptr) {
            bytes::text_put(u.Type, sizeof u.Type, line);
            return;
        }
        rule_message(tty, 249, 18);
    }
}

// The lead of the runtime rule must leave the UPS-off delay time to run: a lead
// raised to the delay is rounded up to whole minutes, or it would still fall short.
void lead_check(tui::Tty& tty, UpsRecord& u) {
    if (static_cast<unsigned long>(u.SystemShutdownLead) * 60 >= u.UPSShutdownDelay) return;
    rule_message(tty, 258);
    u.SystemShutdownLead = static_cast<std::uint16_t>((u.UPSShutdownDelay + 59u) / 60u);
}

// Switches one of the two system-shutdown rules; SystemShutdown stays set exactly
// while a rule is on, and what a rule shows is what it does.
void flip_rule(UpsRecord& u, std::uint8_t& allow, std::uint8_t& other) {
    const bool on = u.SystemShutdown && allow;
    const bool other_on = u.SystemShutdown && other;
    allow = on ? 0 : 1;
    if (!other_on) other = 0;
    u.SystemShutdown = (allow || other_on) ? 1 : 0;
}

void connection_form(tui::Tty& tty, int slot) {
    UpsRecord& u = INI1.Ups[slot];
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 130;
        f.top_row = 2;
        f.offset = 7;
        const int k = u.Connection;
        const bool serial = k != 2 && k != 3 && k != 5;  // 1, 4 and others follow kind 0
        const bool net = !serial;
        f.rows = {
            value_row(1, "1 - %s:", 130, [&] { return "[" + kind_text(u.Connection) + "]"; },
                      [&](tui::Tty&) { u.Connection = static_cast<std::uint16_t>(next_kind(u.Connection)); }),
            rule_row(2),
            text_row(3, "1.2 - %s:", 187, u.Port, sizeof u.Port, 24),
            number_row(4, "1.3 - %s:", 133, &u.Address, 0, 255),
            rule_row(5),
            value_row(6, "2.1 - %s:", 135,
                      [&] { return u.Connection == 5 ? FIELD(u.Port) : FIELD(u.IPAddress); },
                      [&](tui::Tty& t) {
                          tui::Screen sc(t.out_fd());
                          tui::value_screen(sc, T(135));
                          const bool agent = u.Connection == 5;
                          sc.raw(agent ? FIELD(u.Port) : FIELD(u.IPAddress)).esc(tui::EscWhite);
                          sc.rule(tui::RuleDash).nl().esc(tui::EscShowCursor).flush();
                          if (agent) {
                              tui::get_str(t, u.Port, sizeof u.Port, 24, T(332));
                              bytes::text_put(u.IPAddress, sizeof u.IPAddress, "127.0.0.1");
                          } else {
                              tui::get_str(t, u.IPAddress, sizeof u.IPAddress, 20, T(332));
                          }
                          tui::Screen(t.out_fd()).esc(tui::EscHideCursor).flush();
                      }),
            number_row(7, "2.2 - %s:", 136, &u.Device, 1, 65535),
            toggle_row(8, "2.3 - %s:", 38, &u.Password),
            password_row(9, "2.3.1 - %s", u.Password, 8),
            rule_row(10),
            leave_row(11),
        };
        f.rows[2].enabled = f.rows[3].enabled = [serial] { return serial; };
        f.rows[3].show = [&] {
            char b[8];
            std::snprintf(b, sizeof b, "%02u", u.Address);
            return std::string(b);
        };
        f.rows[5].enabled = f.rows[6].enabled = [net] { return net; };
        f.rows[7].enabled = [k] { return k == 3; };
        f.rows[8].enabled = [&, k] { return k == 3 && u.Password != 0; };
    });
}

void ups_param(tui::Tty& tty, int slot) {
    UpsRecord& u = INI1.Ups[slot];
    auto battery_on = [&] { return u.SystemShutdown && u.SystemShutDelayAllow; };
    auto lead_on = [&] { return u.SystemShutdown && u.SystemShutLeadAllow; };
    auto on_off = [](bool on) { return std::string(T(on ? 324 : 340)); };
    run_table(tty, [&](tui::Form& f) {
        f.title_text = 127;
        f.top_row = 2;
        f.offset = 7;
        auto name_row = value_row(1, "1 - %s:", 68,
                                  [&] { return taken(u) ? FIELD(u.Name) : std::string(T(335)); },
                                  [&, slot](tui::Tty& t) { name_entry(t, slot); });
        if (!taken(u)) {
            f.rows = {name_row, rule_row(2), leave_row(3)};
            return;
        }
        f.rows = {
            name_row,
            value_row(2, "2 - %s:", 50,
                      [&] { return model_known(u) ? FIELD(u.Type) : std::string(T(249)); },
                      [&](tui::Tty& t) { model_entry(t, u); }),
            text_row(3, "3 - %s:", 129, u.Serial, sizeof u.Serial, sizeof u.Serial + 4),
            action_row(4, "4 - %s", 130, [&, slot](tui::Tty& t) { connection_form(t, slot); }),
            rule_row(5),
            // One predicate decides what a rule shows and whether its value row is offered.
            value_row(6, "5 - %s:", 72, [&] { return on_off(battery_on()); },
                      [&](tui::Tty&) { flip_rule(u, u.SystemShutDelayAllow, u.SystemShutLeadAllow); }),
            number_row(7, "5.1 - %s:", 137, &u.SystemShutdownDelay, 0, 65535),
            rule_row(8),
            value_row(9, "6 - %s:", 72, [&] { return on_off(lead_on()); },
                      [&](tui::Tty&) { flip_rule(u, u.SystemShutLeadAllow, u.SystemShutDelayAllow); }),
            number_row(10, "6.1 - %s:", 138, &u.SystemShutdownLead, 0, 65535),
            rule_row(11),
            value_row(12, "7 - %s:", 139, [&] { return on_off(u.UPSShutdown != 0); },
                      [&](tui::Tty&) { u.UPSShutdown = u.UPSShutdown ? 0 : 1; }),
            // The daemon takes no longer UPS-off delay than this.
            number_row(13, "7.1 - %s:", 141, &u.UPSShutdownDelay, 0, kMaxUpsOffDelay),
            rule_row(14),
            leave_row(15),
        };
        f.rows[6].enabled = battery_on;
        f.rows[9].enabled = lead_on;
        f.rows[12].enabled = [&] { return u.UPSShutdown != 0; };
        f.rows[9].after = [&](tui::Tty& t) {
            if (u.UPSShutdown) lead_check(t, u);
        };
        f.rows[12].after = [&](tui::Tty& t) {
            if (lead_on()) lead_check(t, u);
        };
    });
}

}  // namespace

std::string ups_line(const IniRecord& rec, int slot) {
    const UpsRecord& u = rec.Ups[slot];
    if (!taken(u)) return std::string(T(335));
    std::string model = FindUpsModelTxt(bytes::text_view(u.Type, sizeof u.Type)) != nullptr
                            ? FIELD(u.Type)
                            : std::string(T(249));
    // The screens cut the line at their edge, wherever it starts.
    return pad(FIELD(u.Name), 16) + " " + pad(model, 18) + " " + link_text(u);
}

void conn_param(tui::Tty& tty) {
    run_table(tty, [](tui::Form& f) {
        f.top_row = 0;
        f.offset = 3;
        f.head = [](tui::Screen& sc) {
            sc.rule(tui::RuleStarHere).center(T(43)).rule(tui::RuleStar);
        };
        for (int s = 0; s < MaxUps; ++s) {
            std::string label = slot_label(s + 1);
            tui::append_safe(label, ups_line(INI1, s));
            f.rows.push_back(action_row(s + 1, label, -1, [s](tui::Tty& t) { ups_param(t, s); }));
        }
        f.rows.push_back(rule_row(17));
        // Groups need two units; counted again at every drawing, so a deletion can take
        // the row away.
        int used = 0;
        for (const UpsRecord& u : INI1.Ups) used += taken(u) ? 1 : 0;
        f.rows.push_back(action_row(18, "17 - %s", 47, paralel_fnc));
        f.rows.back().enabled = [used] { return used >= 2; };
        f.rows.push_back(rule_row(19));
        f.rows.push_back(leave_row(20, true));
    });
}

}  // namespace mv
