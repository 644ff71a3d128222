// Threads of a running process as the kernel lists them (/proc/PID/task/*/comm), so
// tests can see the daemon's workers by name. Reads only; never signals anything.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>

namespace e2e {

// Thread ids of process `pid` by thread name.
std::multimap<std::string, pid_t> tasks_of(pid_t pid);

// The id of one thread called `name`, or -1.
pid_t task_of(pid_t pid, const std::string& name);

// How many threads of each name the process has.
std::map<std::string, int> thread_names_of(pid_t pid);

}  // namespace e2e
