// Start-up problems: collected in order, shown once before the daemon detaches.
// Texts from files reach the terminal only with their control characters escaped.
#include "trelvane/startup_report.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/console.h"

namespace {

std::vector<std::string> problems;

}  // namespace

void StartupProblem(const char* fmt, ...) {
    char buf[768];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    problems.push_back(TerminalSafe(buf));
}

void StartupReaderProblem(const char* path, int line, const char* message) {
    StartupProblem("%s:%d: %s", path && path[0] ? path : "(configuration)", line, message);
}

const std::vector<std::string>& StartupProblems() { return problems; }
void StartupProblemsClear() { problems.clear(); }

void StartupProblemsShow() {
    if (problems.empty()) return;
    const char* head = "\nConfiguration problems (the daemon runs on without what they name):\n";
    std::fputs(head, stdout);
    debuglogc("%s", head);
    for (const std::string& p : problems) {
        std::printf("  %s\n", p.c_str());
        debuglogc("  %s\n", p.c_str());
    }
    std::fflush(stdout);
    problems.clear();
}
