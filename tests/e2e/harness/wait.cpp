// Polling waits with deadlines (see wait.h).
#include "tests/e2e/harness/wait.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

// Tests the condition before the clock, so it runs at least once even with a zero timeout, and
// again after the last sleep. The text wait uses this loop and rereads the whole file each round;
// a missing file counts as empty text.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for_text(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_until([&] { return read_file(path).find(needle) != std::string::npos; }, timeout);
}

}  // namespace e2e
