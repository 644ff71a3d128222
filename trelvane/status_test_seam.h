// Entry of the per-second status test, called by the main loop once per cycle with
// the cycle's time. The status test itself lives elsewhere; it runs in the main
// thread only and must never be called from a wait with flag 0.
#pragma once
#include <cstdint>

// Evaluates every configured unit once per new second of `now`; 1 when it started a
// system shutdown in this pass, else 0.
int MainUPSStatusTest(std::uint32_t now);
