// Threads of a running process by name (see tasks.h).
#include "tests/e2e/harness/tasks.h"

#include <dirent.h>

#include <fstream>

namespace e2e {

// Lists a process's threads by reading each comm file under its /proc task directory into a
// multimap, since several threads may share a name. The single lookup and the per-name count each
// take a fresh listing, and a process that is gone gives an empty one.
std::multimap<std::string, pid_t> tasks_of(pid_t pid) {
    std::multimap<std::string, pid_t> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(base + "/" + e->d_name + "/comm");
        std::string n;
        // A thread that ended after readdir yields no line and is left out.
        if (std::getline(in, n)) out.emplace(n, static_cast<pid_t>(std::stol(e->d_name)));
    }
    closedir(d);
    return out;
}

pid_t task_of(pid_t pid, const std::string& name) {
    auto t = tasks_of(pid);
    auto it = t.find(name);
    return it == t.end() ? -1 : it->second;
}

std::map<std::string, int> thread_names_of(pid_t pid) {
    std::map<std::string, int> names;
    for (const auto& [name, tid] : tasks_of(pid)) ++names[name];
    return names;
}

}  // namespace e2e
