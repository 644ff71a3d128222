// Placeholder of the actions until their module replaces this file: only the Log
// action is carried out (the event's message, without macro expansion, as an
// event-log line); every other kind is traced as not available and does nothing.
// It must never pretend that a command, message, SMS, call or shutdown happened.
#include <cstdio>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/console.h"
#include "foundation/event_log.h"
#include "foundation/ini_record.h"
#include "foundation/lang_text.h"
#include "foundation/model_id.h"
#include "foundation/shared_block.h"
#include "trelvane/device_setup.h"
#include "trelvane/engine_seams.h"
#include "trelvane/status_test.h"

namespace {

constexpr const char* kKindWord[ActionKindCount] = {"Log",      "Command", "Local", "Broadcast", "Shutdown",
                                                    "Email",    "Sms",     "Call",  "Fax",       "Voice"};
constexpr std::size_t kMessageCap = 500;

// Letter of event 0's log line by the unit's link kind.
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

// The event's own message text, or its default text.
std::string_view unit_text(int d, int e) {
    const JobRecord& job = DevSetup[d].family == FamilyQuelmSts ? INI.StsJobs[e] : INI.Jobs[e];
    std::string_view m = bytes::text_view(job.Message, sizeof job.Message);
    if (!m.empty()) return m;
    return lang_text(UpsEvents[d][e].text);
}

int LogMessage(unsigned code, const char* text) {
    if (!SM || SM->event_log == 0) return 1;
    Log_event(text, code);
    return 0;
}

}  // namespace

void RunAction(int e, int k) {
    if (k < 0 || k >= ActionKindCount) return;
    const unsigned d = actual_ctrl_dev.load();
    const unsigned g = actual_ctrl_group.load();
    const bool unit_ctx = d < static_cast<unsigned>(MaxUps) && e >= 0 && e < DeviceEventCount;
    const bool group_ctx = !unit_ctx && g < static_cast<unsigned>(MaxGroups) && e >= 0 && e < MaxGroupEvents;
    if (!unit_ctx && !group_ctx) return;

    char name[40];
    if (unit_ctx)
        std::snprintf(name, sizeof name, "%s", DevSetup[d].name);
    else
        bytes::text_get(name, sizeof name, INI.Groups[g].Name, sizeof INI.Groups[g].Name);

    if (k != ActLog) {
        printfc("\nN:%s E:%u A:%u - %s not available in this build\n", name, static_cast<unsigned>(e),
                static_cast<unsigned>(k), kKindWord[k]);
        return;
    }

    char msg[kMessageCap];
    if (unit_ctx) {
        const std::string_view t = unit_text(static_cast<int>(d), e);
        int n = std::snprintf(msg, sizeof msg, "%.*s", static_cast<int>(t.size()), t.data());
        if (e == 0 && n >= 0 && static_cast<std::size_t>(n) < sizeof msg) {
            if (const char c = link_letter(static_cast<int>(d)))
                std::snprintf(msg + n, sizeof msg - static_cast<std::size_t>(n), " [%c]", c);
        }
    } else {
        const JobRecord& job = INI.Groups[g].Events[e].Job;
        const std::string_view m = bytes::text_view(job.Message, sizeof job.Message);
        if (!m.empty())
            std::snprintf(msg, sizeof msg, "%.*s", static_cast<int>(m.size()), m.data());
        else
            std::snprintf(msg, sizeof msg, "Group event %02d", e);
    }
    LogMessage(static_cast<unsigned>(e), msg);
    printfc("\nN:%s E:%u A:%u - %s->%s\n", name, static_cast<unsigned>(e), static_cast<unsigned>(k), kKindWord[k], msg);
}
