// File helpers shared by the foundation tests (linked into each test program).
// They only read: a test's own files are made and removed by the test.
#pragma once
#include <filesystem>
#include <string>

// The whole content of a file, "" when it cannot be read.
std::string slurp(const std::filesystem::path& p);
