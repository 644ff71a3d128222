// Placeholder of the worker threads until their module replaces this file: no
// workers, nothing to watch. It must never pretend that a worker runs.
#include "trelvane/worker_threads.h"

void start_threads() {}
void stop_threads() {}
void CheckThreads() {}
