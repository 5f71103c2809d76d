// CPU time of the process's threads, grouped by the name each thread gave
// itself, so that a benchmark can say where the time of one operation went.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

enum class ThreadGroup {
    Client,  // the benchmark's own thread
    Driver,  // kernel system threads ("nt-system": the drivers' worker threads)
    Dpc,     // the DPC threads ("nt-dpc")
    Modem,   // the simulated modem's threads ("mhi-...")
    Other,
    Count,
};

// The CPU time of every live thread at one moment.
class ThreadCpu {
public:
    static ThreadCpu Sample();

    // CPU time by group between `earlier` and this sample: threads that
    // started meanwhile count whole, threads that ended are lost.
    std::array<std::uint64_t, static_cast<std::size_t>(ThreadGroup::Count)> Since(const ThreadCpu& earlier) const;

private:
    struct Thread {
        pid_t tid;
        ThreadGroup group;
        std::uint64_t ns;
    };
    std::vector<Thread> threads_;
};

}  // namespace bench
