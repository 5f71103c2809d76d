// The QMUX control device programs open, served by the function driver over
// the message pipe: each of the modem's services (from its control service's
// version list) is a service of the device whose client ids the modem's
// control service gives and takes back, whose requests go down the pipe
// QMUX-framed, and whose answers and indications the pipe's reader hands in.
// While the pipe is not ready the services are down (their clients see the
// service exit and, once it returns, open anew).
#pragma once

#include <sim/qmux_device.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace qmuxfn {

// What the front needs of the driver.
class Pipe {
public:
    virtual ~Pipe() = default;
    // One QMUX-framed message down the pipe.
    virtual NTSTATUS Write(std::span<const std::uint8_t> frame) = 0;
    // A control-service request (message id, TLVs) and its whole answer frame.
    virtual NTSTATUS Control(std::uint16_t messageId, std::span<const std::uint8_t> tlvs,
                             std::vector<std::uint8_t>& answer) = 0;
};

struct FrontCounters {
    std::atomic<unsigned> clientIds{0};  // given by the modem
    std::atomic<unsigned> requests{0};   // programs' requests sent down
    std::atomic<unsigned> delivered{0};  // answers and indications handed to programs
};

class Front {
public:
    Front(Pipe& pipe, FrontCounters& counters);
    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;

    NTSTATUS RegistrationStatus() const { return device_.RegistrationStatus(); }
    // The pipe is ready: these services (id, version) are up.
    void Up(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& services);
    // The pipe is not ready: every service exits.
    void Down();
    // An SDU the modem sent a client; false when no program holds that client.
    bool Deliver(std::uint8_t service, std::uint8_t clientId, std::vector<std::uint8_t> sdu);

    class Proxy;

private:
    Pipe& pipe_;
    FrontCounters& counters_;
    std::mutex mutex_;  // the proxies, between Up and Down
    std::map<std::uint8_t, std::shared_ptr<Proxy>> proxies_;
    sim::QmuxDevice device_;  // last: it goes first, while the proxies it calls remain
};

// The version answer's service list (TLV 0x01: count, then service, major,
// minor per entry) as (service, version), the control service left out.
std::vector<std::pair<std::uint8_t, std::uint32_t>> ParseServiceList(std::span<const std::uint8_t> answer);

}  // namespace qmuxfn
