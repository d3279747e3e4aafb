// Holds the whole process to a few processors, for side-by-side rows at a
// few threads: each session's threads otherwise land where the system puts
// them, and on a shared machine whose processors differ in speed from one
// spell to the next, where one contender's pool happened to land decided
// a 3-thread ratio by 20 % and more either way.
#pragma once

#include <cstdint>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace tervix::bench {

// The first `count` of the processors the process may run on, for every
// thread it has and will start; 0 gives all of them back. False when the
// system refuses.
#ifdef _WIN32
inline bool HoldToProcessors(int count) {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
    DWORD_PTR mask = system;
    if (count > 0) {
        mask = 0;
        for (int bit = 0, held = 0; bit < 64 && held < count; ++bit) {
            const DWORD_PTR one = DWORD_PTR{1} << bit;
            if ((system & one) != 0) {
                mask |= one;
                ++held;
            }
        }
    }
    return SetProcessAffinityMask(GetCurrentProcess(), mask) != 0;
}
#else
inline bool HoldToProcessors(int count) {
    static cpu_set_t all = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        return set;
    }();
    cpu_set_t set = all;
    if (count > 0) {
        CPU_ZERO(&set);
        for (int cpu = 0, held = 0; cpu < CPU_SETSIZE && held < count; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &set);
                ++held;
            }
        }
    }
    // Linux sets a thread's processors, and new threads take their
    // creator's: every thread there is, then.
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool ok = true;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const pid_t tid = static_cast<pid_t>(std::atoi(task->d_name));
        ok = sched_setaffinity(tid, sizeof set, &set) == 0 && ok;
    }
    closedir(tasks);
    return ok;
}
#endif

}  // namespace tervix::bench
