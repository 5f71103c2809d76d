// Waiting for something the simulated machine brings about when nothing
// signals it: the condition is polled between short sleeps on the platform
// clock, and the limit is platform time too, so a loaded machine that runs
// everything late does not fail a wait the platform would not call late. On
// a stopped clock the poll only yields, and the limit never comes (the test
// harness bounds such a wait).
#pragma once

#include <plat/clock.h>

#include <cstdint>
#include <functional>
#include <thread>

namespace sim {

inline bool PollOnPlatformClock(const std::function<bool()>& condition, std::int64_t limitMs = 30000) {
    constexpr std::int64_t kPoll = 10000;  // 1 platform ms
    const std::int64_t end = plat::clock::Uptime() + limitMs * 10000;
    while (!condition()) {
        if (plat::clock::Uptime() >= end) return false;
        if (plat::clock::Rate() > 0) plat::clock::SleepFor(kPoll);
        else std::this_thread::yield();
    }
    return true;
}

}  // namespace sim
