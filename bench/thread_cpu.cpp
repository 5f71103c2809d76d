/*
 * Measures the CPU time that each thread of the process has used and sums the growth between two
 * readings by thread group. Sample walks /proc/self/task, puts each thread in a group by its id or
 * name and stores its clock reading. Since is called on the later sample with the earlier one,
 * matches threads by id and adds up the differences in nanoseconds.
 */
#include "thread_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bench {
namespace {

// The CPU-time clock of another thread of this process, by its id.
clockid_t ThreadClock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

// On Linux the main thread's id equals the process id, so it is recognised before its name is
// looked at. The names are compared as prefixes, so a numbered suffix or the newline that fgets
// keeps does not matter.
ThreadGroup GroupOf(pid_t tid, const char* name) {
    if (tid == getpid()) return ThreadGroup::Client;
    if (std::strncmp(name, "nt-system", 9) == 0) return ThreadGroup::Driver;
    if (std::strncmp(name, "nt-dpc", 6) == 0) return ThreadGroup::Dpc;
    if (std::strncmp(name, "mhi-", 4) == 0) return ThreadGroup::Modem;
    return ThreadGroup::Other;
}

}  // namespace

ThreadCpu ThreadCpu::Sample() {
    ThreadCpu sample;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return sample;
    while (const dirent* entry = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        // atoi gives 0 for the entries "." and "..", which are no threads.
        if (tid <= 0) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
        char name[32] = {};
        // A name that cannot be read stays empty, so the thread's time still counts, under Other
        // unless it is the main thread.
        if (FILE* comm = std::fopen(path, "r")) {
            if (std::fgets(name, sizeof name, comm) == nullptr) name[0] = 0;
            std::fclose(comm);
        }
        timespec cpu{};
        if (clock_gettime(ThreadClock(tid), &cpu) != 0) continue;  // the thread ended meanwhile
        sample.threads_.push_back({tid, GroupOf(tid, name),
                                   static_cast<std::uint64_t>(cpu.tv_sec) * 1'000'000'000u +
                                       static_cast<std::uint64_t>(cpu.tv_nsec)});
    }
    closedir(tasks);
    return sample;
}

std::array<std::uint64_t, static_cast<std::size_t>(ThreadGroup::Count)> ThreadCpu::Since(
    const ThreadCpu& earlier) const {
    std::array<std::uint64_t, static_cast<std::size_t>(ThreadGroup::Count)> ns{};
    for (const Thread& now : threads_) {
        std::uint64_t before = 0;
        // An id can be reused by a new thread. An earlier 700 ns and 900 ns now add 200, but an
        // earlier 700 and 50 now must be another thread, so before stays 0 and all 50 count.
        for (const Thread& then : earlier.threads_)
            if (then.tid == now.tid && then.ns <= now.ns) before = then.ns;
        ns[static_cast<std::size_t>(now.group)] += now.ns - before;
    }
    return ns;
}

}  // namespace bench
