/*
 * Runs loopback rounds on a thread of its own and adds up their results. Run paces the rounds by
 * platform uptime and updates result_ under the mutex after each one; Join waits for the thread
 * and hands back a copy.
 */
#include "traffic.h"

#include "loopback_client.h"

#include <plat/clock.h>

#include <algorithm>

namespace modemhost {
namespace {

constexpr std::int64_t kRoundInterval = 100 * 10000;  // platform time, 100 ns units

}  // namespace

Traffic::Traffic(plat::pnp::Node* busNode, std::uint32_t perSecond, std::uint32_t bytes, std::int64_t until)
    : thread_([=, this] { Run(busNode, perSecond, bytes, until); }) {}

Traffic::~Traffic() { Join(); }

TrafficResult Traffic::Join() {
    // The joinable test lets the destructor call Join again after the owner already has.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return result_;
}

void Traffic::Run(plat::pnp::Node* busNode, std::uint32_t perSecond, std::uint32_t bytes, std::int64_t until) {
    // Ten rounds make a second, so 50 per second gives 5 messages a round, 25 gives 2, and
    // anything below 10 still sends 1.
    const unsigned messages = std::max(1u, perSecond / 10);
    for (std::int64_t next = plat::clock::Uptime(); next < until; next += kRoundInterval) {
        const LoopbackResult round = RunLoopbackClient(busNode, messages, bytes, until);
        {
            std::lock_guard lock(mutex_);
            ++result_.rounds;
            result_.sent += round.sent;
            result_.intact += round.intact;
            const bool intact = round.error.empty() && round.sent == messages && round.intact == round.sent;
            if (intact) ++result_.roundsIntact;
            else ++result_.failures[round.error.empty() ? "data lost or damaged" : round.error];
        }
        const std::int64_t now = plat::clock::Uptime();
        // Sleeps only for what the round left of its 100 ms, and not beyond the end of the run.
        if (next + kRoundInterval > now) plat::clock::SleepFor(std::min(next + kRoundInterval, until) - now);
        else next = now - kRoundInterval;  // a round that ran long: go on from now
    }
}

}  // namespace modemhost
