// Wait-for-condition helpers for end-to-end tests: poll with short sleeps up to a
// deadline, never an unbounded wait and never a fixed sleep standing in for a condition.
#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace e2e {

// Polls `pred` every `step` until it holds (true) or `timeout` has passed (false).
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Waits until the file `path` contains `needle`.
bool wait_for_text(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout);

std::string read_file(const std::string& path);  // "" when missing

}  // namespace e2e
