// The worker threads and their watchdog (threaded builds). start_threads creates
// them (a failure ends the daemon with 88); stop_threads ends them and waits until
// none runs; CheckThreads is the watchdog, run by the main thread in every cycle.
#pragma once

void start_threads();
void stop_threads();
void CheckThreads();
