// The loopback traffic a modem's configuration asks for (TrafficPerSecond):
// a client of the bus interface sends rounds of messages through channels
// 0/1 every 100 ms of platform time while the main program follows the
// modem. A round that fails (the modem not in mission mode, the device gone
// or recovering, messages lost) is counted, and the next round tries again.
#pragma once

#include <plat/pnp.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace modemhost {

struct TrafficResult {
    unsigned rounds = 0;
    unsigned roundsIntact = 0;
    unsigned sent = 0;
    unsigned intact = 0;
    std::map<std::string, unsigned> failures;  // by what went wrong
};

class Traffic {
public:
    // Runs from now until platform uptime `until`.
    Traffic(plat::pnp::Node* busNode, std::uint32_t perSecond, std::uint32_t bytes, std::int64_t until);
    ~Traffic();  // Join
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    // Waits for the last round to end; then the result is final.
    TrafficResult Join();

private:
    void Run(plat::pnp::Node* busNode, std::uint32_t perSecond, std::uint32_t bytes, std::int64_t until);

    std::mutex mutex_;
    TrafficResult result_;
    std::thread thread_;
};

}  // namespace modemhost
