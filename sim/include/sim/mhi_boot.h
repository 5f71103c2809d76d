// The modem's boot through its execution environments: once the host has
// the modem in M0 for the first time it moves from the primary boot loader
// (EXECENV 0) to the secondary boot loader and on to mission mode, each step
// after a configurable delay on the platform clock and announced by an
// EE-change event on event ring 0 (EXECENV follows). A held modem instead
// stays in the primary boot loader, or goes to emergency download, until its
// boot loader takes an image (ImageTaken, fed by MhiBhi): from PBL it boots
// on to SBL and mission mode, from EDL it moves to the flash programmer.
// The host's emergency-download trigger (doorbell 91 written with
// 0xEDEDEDED) sends it to emergency download and then to the flash
// programmer; tests send it to any environment, a valid one or not.
#pragma once

#include <sim/modem_description.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class MhiDevice;

struct MhiBootBehaviour {
    bool autoBoot = true;               // act at the first M0 (boot on, or hold); false: only Enter,
                                        // the trigger and images move the modem
    std::uint32_t sblAfterMs = 20;      // after the first M0, or after an image taken in PBL
    std::uint32_t amssAfterMs = 50;     // after SBL
    std::uint32_t edlAfterMs = 10;      // after the trigger doorbell, or after the first M0 (EDL hold)
    std::uint32_t fpAfterMs = 50;       // after EDL (0: stays in EDL), or after an image taken in EDL (0: at once)
    BootHold hold = BootHold::None;     // where the first M0 leaves the modem waiting for an image
};

namespace mhi {
constexpr unsigned kEdlTriggerDoorbell = 91;
constexpr std::uint64_t kEdlTriggerValue = 0xEDEDEDED;
constexpr std::uint8_t kEePbl = 0, kEeSbl = 1, kEeAmss = 2, kEeRddm = 3, kEeEdl = 6, kEeFp = 7;
}  // namespace mhi

class MhiBoot {
public:
    MhiBoot(MhiDevice& device, const MhiBootBehaviour& behaviour = {});
    ~MhiBoot();  // Stop
    MhiBoot(const MhiBoot&) = delete;
    MhiBoot& operator=(const MhiBoot&) = delete;

    // The modem enters `ee` now: EXECENV and an EE-change event (any value,
    // a meaningless one included). Pending boot steps are dropped.
    void Enter(std::uint8_t executionEnvironment);
    // The boot loader running in `ee` took an image: pending steps are dropped
    // and the modem moves on (PBL: SBL then mission mode; EDL: the flash
    // programmer). Any other environment takes no image: nothing happens.
    void ImageTaken(std::uint8_t executionEnvironment);
    // Every environment announced so far, in order.
    std::vector<std::uint8_t> History() const;
    void Stop();  // idempotent

private:
    struct Step {
        std::int64_t at;  // platform uptime
        std::uint8_t ee;
    };
    void Run();
    void OnHostWrite(std::uint64_t offset, std::uint64_t value);
    void OnFirstM0(std::int64_t now);  // mutex_ held
    void ScheduleBoot(std::int64_t from);  // SBL, then mission mode; mutex_ held
    void Schedule(std::uint8_t ee, std::uint32_t afterMs, std::int64_t from);  // mutex_ held
    void Announce(std::uint8_t ee);  // mutex_ held
    bool InM0() const;

    MhiDevice& device_;
    const MhiBootBehaviour behaviour_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Step> steps_;
    std::vector<std::uint8_t> history_;
    bool booted_ = false;  // the first M0 was seen
    bool stop_ = false;
    int listener_ = 0;
    int clockToken_ = 0;
    std::thread thread_;
};

}  // namespace sim
