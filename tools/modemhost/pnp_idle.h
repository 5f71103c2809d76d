// Waits for the PnP manager to be idle, up to a platform deadline: a device
// that keeps asking to be re-enumerated never lets it be, and the run must
// still end on time. A wait that ran out goes on in the background until the
// machine is shut down; the waiters are joined then.
#pragma once

#include <nt/wdm.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace modemhost {

class PnpIdle {
public:
    PnpIdle() = default;
    ~PnpIdle();  // joins the waiters: call after the machine is shut down
    PnpIdle(const PnpIdle&) = delete;
    PnpIdle& operator=(const PnpIdle&) = delete;

    // True once the manager was idle; false at `deadline` (platform uptime).
    bool WaitUntil(std::int64_t deadline);

private:
    struct Waiter {
        KEVENT idle;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace modemhost
