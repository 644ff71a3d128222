// Actions and messages: RunAction carries out one action of an event in the main thread
// (event log, command line, message scripts, shutdown request, SMS, alarm call); the
// message of an event is built and its macros expanded here. A command line only runs
// the file it checked, with every substituted value quoted; failures are traced.
#include "trelvane/actions.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/model_id.h"
#include "foundation/msg_scripts.h"
#include "foundation/record_copy.h"
#include "foundation/shared_block.h"
#include "foundation/status_word.h"
#include "trelvane/channel_timers.h"
#include "trelvane/device_setup.h"
#include "trelvane/engine_calls.h"
#include "trelvane/gsm.h"
#include "trelvane/modem.h"
#include "trelvane/main_loop.h"
#include "trelvane/status_test.h"

namespace {

constexpr const char* kKindWord[ActionKindCount] = {"Log",   "Command", "Local", "Broadcast", "Shutdown",
                                                    "Email", "Sms",     "Call",  "Fax",       "Voice"};

bool unit_index(std::uint16_t d) { return d < static_cast<unsigned>(MaxUps); }
bool group_index(std::uint16_t g) { return g < static_cast<unsigned>(MaxGroups); }

// The job of event e in a context: jobsSTS.ini for a transfer switch, jobs.ini for other
// units, the group event's own job in a group. Null when e is outside the context's range.
const JobRecord* job_of(int e, std::uint16_t unit, std::uint16_t group) {
    if (unit_index(unit)) {
        if (e < 0 || e >= DeviceEventCount) return nullptr;
        return DevSetup[unit].family == FamilyQuelmSts ? &INI.StsJobs[e] : &INI.Jobs[e];
    }
    if (group_index(group)) {
        if (e < 0 || e >= MaxGroupEvents) return nullptr;
        return &INI.Groups[group].Events[e].Job;
    }
    return nullptr;
}

MacroContext context(const char* name, std::uint16_t unit) {
    MacroContext c;
    c.name = name ? name : "System";
    c.unit = unit_index(unit) ? unit : NO_CONTEXT;
    c.sensors = __atomic_load_n(&StatusSensor, __ATOMIC_RELAXED);  // the WAP thread reads it too
    return c;
}

// Letter of event 0's log line by the unit's link kind: S serial or modem; for the
// network kinds R (fewer than 4 errors), P (255: refused password), N otherwise.
char link_letter(int d) {
    const unsigned kind = DevSetup[d].link_kind;
    if (kind == 0 || kind == 1) return 'S';
    if (kind >= 2 && kind <= 5) {
        const unsigned errors = SM_DEV[d] ? SM_DEV[d]->error_count : 255u;
        if (errors < 4) return 'R';
        if (errors == 255) return 'P';
        return 'N';
    }
    return 0;
}

// The message file first, so a script never runs with the text of an earlier message.
int script_message(const char* script, const char* text) {
    if (text && *text && PrepareMsgFile(text) != 0) {
        printfc("\n\rCannot write the message file for %s.scr - script not run ", script);
        return 1;
    }
    const int st = start_script(script, "");
    if (st != 0) printfc("\n\rScript %s.scr returned %d ", script, st);
    return st;
}

}  // namespace

int PrepareMessage(char* buf, std::size_t cap, const char* context_name, int e, int with_name,
                   std::uint16_t unit, std::uint16_t group) {
    if (!buf || cap == 0) return 1;
    std::memset(buf, 0, cap);
    const char* name = context_name ? context_name : "System";
    std::size_t len = 0;
    if (with_name) {
        const int n = std::snprintf(buf, cap, "%s: ", name);
        len = n < 0 ? 0 : (static_cast<std::size_t>(n) < cap ? static_cast<std::size_t>(n) : cap - 1);
    }

    // The text: the event's own Message, or its default.
    char fallback[24];
    std::string_view text;
    if (const JobRecord* job = job_of(e, unit, group)) text = bytes::text_view(job->Message, sizeof job->Message);
    if (text.empty()) {
        if (unit_index(unit) && e >= 0 && e < DeviceEventCount) {
            text = lang_text(UpsEvents[unit][e].text);
        } else if (!unit_index(unit) && group_index(group)) {
            std::snprintf(fallback, sizeof fallback, "Group event %02d", e);
            text = fallback;
        }
    }
    // The Message field has no terminator when full: expand from a terminated copy.
    char src[LangTextLen + sizeof(JobRecord::Message) + 1];
    const std::size_t n = text.size() < sizeof src - 1 ? text.size() : sizeof src - 1;
    if (n) std::memcpy(src, text.data(), n);
    src[n] = 0;
    return ExpandMacros(src, buf, cap, len, context(name, unit), MACRO_PLAIN);
}

int PrepareMessageExpand(char* buf, std::size_t cap, const char* context_name, std::uint16_t unit) {
    if (!buf || cap == 0) return 1;
    std::string src(buf, strnlen(buf, cap));
    std::memset(buf, 0, cap);
    return ExpandMacros(src.c_str(), buf, cap, 0, context(context_name, unit), MACRO_SHELL);
}

int ExecuteFile(int e, const char* name) {
    const std::uint16_t unit = actual_ctrl_dev.load();
    const std::uint16_t group = unit_index(unit) ? NO_CONTEXT : actual_ctrl_group.load();
    const JobRecord* job = job_of(e, unit, group);
    const std::string_view file = job ? bytes::text_view(job->File, sizeof job->File) : std::string_view();

    // The program is the part before the first blank, taken as written (no macro in it).
    const std::size_t blank = file.find(' ');
    const std::string program(file.substr(0, blank));
    char rest[MESSAGE_BUF] = {};
    if (blank != std::string_view::npos) {
        const std::string_view args = file.substr(blank);
        std::memcpy(rest, args.data(), args.size() < sizeof rest - 1 ? args.size() : sizeof rest - 1);
    }
    const int cut = PrepareMessageExpand(rest, sizeof rest, name, unit);

    // The shell runs exactly the file that was checked: quoted, and a relative path
    // anchored at the working directory instead of being looked up in PATH.
    std::string line;
    shell_quote(line, program.find('/') == std::string::npos ? "./" + program : program);
    line += rest;

    int result = EXEC_NOTHING;
    if (cut) {
        printfc("\n\rCommand line of event %d too long after expansion - not run ", e);
    } else if (!program.empty() && file_exist(program.c_str()) != 0) {
        const int st = run_command(line.c_str());
        result = st == 0 ? EXEC_RAN : EXEC_FAILED;
        if (st != 0) printfc("\n\rCommand of event %d returned status %d: %s ", e, st, line.c_str());
    }
    if (bDebug) {
        printfc("\nExecute -> %s:   File: %s   Command line: %s", name ? name : "", program.c_str(), line.c_str());
        printfc("  Result: %d\n", result);
    }
    return result;
}

int LogMessage(unsigned code, const char* text) {
    if (INI.System.EventLog == 0) return 1;
    return Log_event(text ? text : "", code);
}

int LocalMessage(const char* text) { return script_message("ups_loc", text); }
int BroadMessage(const char* text) { return script_message("ups_mess", text); }
int EmailMessage(const char* text) { return script_message("ups_eml", text); }
int SmsMessage(const char* text) { return GsmSmsAction(text); }

int ModemPostAlarm(int d) {
    // A consistent copy of the unit's record as the Call fires; the modem worker keeps it
    // with the alarm it takes.
    static DeviceRecord rec;  // main thread only
    if (d < 0 || d >= MaxUps || !unit_record_copy(d, rec)) return 1;
    modem_post_alarm(d, rec);
    return 0;
}

int FaxMessage(const char*) { return 0; }
int VoiceMessage(const char*) { return 0; }

void RequestShutdownAction(int e, std::uint16_t unit, std::uint16_t group) {
    PomShutdownNow = 1;
    PomShutdownFrom = static_cast<std::uint8_t>(e);
    PomTimeToShutdown = 0;
    if (unit_index(unit)) {
        PomShutdownFromDevice = unit;
        if (DevSetup[unit].ups_off_delay != -1) SetUpsOffRequest(unit, 1);
    } else {
        PomShutdownFromGroup = group;
    }
}

void RunAction(int e, int k) {
    if (k < 0 || k >= ActionKindCount) return;
    const std::uint16_t d = actual_ctrl_dev.load();
    const std::uint16_t g = actual_ctrl_group.load();
    const bool unit_ctx = unit_index(d) && e >= 0 && e < DeviceEventCount;
    const bool group_ctx = !unit_index(d) && group_index(g) && e >= 0 && e < MaxGroupEvents;
    if (!unit_ctx && !group_ctx) return;
    const std::uint16_t unit = unit_ctx ? d : NO_CONTEXT;
    const std::uint16_t group = group_ctx ? g : NO_CONTEXT;

    // 1. Context name.
    char name[40];
    if (unit_ctx)
        std::snprintf(name, sizeof name, "%s", DevSetup[d].name);
    else
        bytes::text_get(name, sizeof name, INI.Groups[g].Name, sizeof INI.Groups[g].Name);

    // 2. A Shutdown action asks for the shutdown at once (the message below reads only the
    // published time, so the request may come first).
    if (k == ActShutdown) RequestShutdownAction(e, unit, group);

    // 3. Trace head.
    char head[96];
    if (unit_ctx)
        std::snprintf(head, sizeof head, "\nN:%s S:%X E:%u A:%u - ", name,
                      SM_DEV[d] ? static_cast<unsigned>(status_word_of(*SM_DEV[d])) : 0u, static_cast<unsigned>(e),
                      static_cast<unsigned>(k));
    else
        std::snprintf(head, sizeof head, "\nN:%s E:%u A:%u - ", name, static_cast<unsigned>(e),
                      static_cast<unsigned>(k));

    // 4. The message with the name in front.
    char msg[MESSAGE_BUF];
    PrepareMessage(msg, sizeof msg, name, e, 1, unit, group);

    // 5. By kind.
    switch (k) {
        case ActLog: {
            char line[MESSAGE_BUF];
            PrepareMessage(line, sizeof line, name, e, 0, unit, group);
            if (unit_ctx && e == 0) {
                if (const char c = link_letter(d)) {
                    const std::size_t n = std::strlen(line);
                    std::snprintf(line + n, sizeof line - n, " [%c]", c);
                }
            }
            LogMessage(static_cast<unsigned>(e), line);
            break;
        }
        case ActCommand: ExecuteFile(e, name); break;
        case ActLocal: LocalMessage(msg); break;
        case ActBroadcast: BroadMessage(msg); break;
        case ActEmail: EmailMessage(msg); break;
        case ActShutdown: break;  // asked for in step 2
        case ActSms: SmsMessage(msg); break;
        case ActCall:
            if (unit_ctx) ModemPostAlarm(d);
            break;
        case ActFax: FaxMessage(msg); break;
        case ActVoice: VoiceMessage(msg); break;
        default: break;
    }

    // 6. Trace.
    printfc("%s%s->%s\n", head, kKindWord[k], msg);
}
