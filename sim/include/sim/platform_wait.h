// Waiting for something the simulated machine brings about when nothing
// signals it: the platform's poll, whose limit is platform time, so a loaded
// machine that runs everything late does not fail a wait the platform would
// not call late.
#pragma once

#include <plat/clock.h>

#include <cstdint>
#include <functional>

namespace sim {

inline bool PollOnPlatformClock(const std::function<bool()>& condition, std::int64_t limitMs = 30000) {
    return plat::clock::PollUntil(condition, limitMs);
}

}  // namespace sim
