// File helpers shared by the foundation tests; they only read.
#include "files_helper.h"

#include <fstream>
#include <sstream>

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
