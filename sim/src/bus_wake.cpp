#include <sim/bus_wake.h>

#include <sim/platform_wait.h>

namespace sim {
namespace {

constexpr std::int64_t kStepMs = 10'000;
constexpr unsigned kSteps = 60;  // past the bus driver's inactivity and idle time-out

}  // namespace

bool IdleBusAndSignalWake(plat::pnp::Node* bus) {
    const auto asleep = [bus] { return plat::pnp::PowerState(bus) != PowerDeviceD0 && plat::pnp::WakeArmed(bus); };
    for (unsigned step = 0; step < kSteps && !asleep(); ++step) {
        plat::clock::AdvanceMs(kStepMs);
        PollOnPlatformClock(asleep, 20);  // the timers' work reaches the PnP thread
    }
    if (!PollOnPlatformClock(asleep)) return false;
    plat::pnp::SignalWake(bus);
    return true;
}

}  // namespace sim
