// Device set-up and close: FillShared copies the configured units into the shared
// block and opens the serial line and the UDP sockets, then opens the gate the
// workers wait on; CloseComm is its counterpart in every stop. Runs in the main
// thread, once each; never re-reads the configuration.
#pragma once
#include <atomic>
#include <cstdint>

// The workers do nothing before this is 1 (set as the last step of FillShared).
extern std::atomic<std::uint8_t> FilledShared;

void FillShared();
void CloseComm();
