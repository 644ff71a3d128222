// What the daemon found wrong in its configuration at start (ignored lines, units
// whose model text is not recognised, a private shared block, a serial line that
// cannot be opened), collected while it starts and shown once, on the terminal and in
// the debug log, before it detaches. It never stops the start: the daemon runs on
// without what a problem names.
#pragma once
#include <string>
#include <vector>

// Adds one problem (one line of text, no line end).
void StartupProblem(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The configuration reader's report of an ignored line, as a problem "path:line: text".
void StartupReaderProblem(const char* path, int line, const char* message);
// The problems collected so far.
const std::vector<std::string>& StartupProblems();
void StartupProblemsClear();
// Prints every collected problem on standard output (control characters escaped) and
// writes the same lines to the debug log when it is on; then forgets them.
void StartupProblemsShow();
