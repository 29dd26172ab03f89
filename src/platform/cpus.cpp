// The thread budget of the engines.
#include "platform/cpus.h"

#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#else
#include <unistd.h>
#endif

namespace kelb {

int available_cpus()
{
#if defined(_WIN32)
    // The process's affinity mask covers the CPUs of its processor group, at
    // most 64, which is as far as one process's threads are spread anyway.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int n = 0;
        for (; process != 0; process &= process - 1)
            ++n;
        return n;
    }
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
#elif defined(_SC_NPROCESSORS_ONLN)
    // macOS and the BSDs have no affinity mask a process can read: the
    // CPUs online are the budget.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0)
        return online > 4096 ? 4096 : static_cast<int>(online);
#endif
    unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? static_cast<int>(hw) : 1;
}

} // namespace kelb
