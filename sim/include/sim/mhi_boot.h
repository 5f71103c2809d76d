// The modem's boot through its execution environments: once the host has
// the modem in M0 for the first time after power-on or a reboot, it moves
// from the primary boot loader (EXECENV 0) to the secondary boot loader and
// on to mission mode, each step after a configurable delay on the platform
// clock and announced by an EE-change event on event ring 0 (EXECENV
// follows). A held modem instead stays in the primary boot loader, or goes
// to emergency download, until its boot loader takes an image (ImageTaken,
// fed by MhiBhi): from PBL it boots on to SBL and mission mode, from EDL it
// moves to the flash programmer. The host's emergency-download trigger
// (doorbell 91 written with 0xEDEDEDED) sends it to emergency download and
// then to the flash programmer; tests send it to any environment, a valid
// one or not. Entering PBL again reboots the modem (the EE event first).
// After an MHI reset, at the first M0 the modem announces the environment it
// returns to: the one it was in, or the one the knob names (a flash
// programmer that falls back to emergency download); the boot loaders (PBL,
// EDL) announce nothing.
#pragma once

#include <sim/clock_schedule.h>
#include <sim/mhi_device.h>
#include <sim/modem_description.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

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
constexpr std::uint64_t kEdlTriggerValue = 0xEDEDEDED;
}  // namespace mhi

class MhiBoot {
public:
    MhiBoot(MhiDevice& device, const MhiBootBehaviour& behaviour = {});
    ~MhiBoot();  // Stop
    MhiBoot(const MhiBoot&) = delete;
    MhiBoot& operator=(const MhiBoot&) = delete;

    // The modem enters `ee` now: EXECENV and an EE-change event (any value,
    // a meaningless one included). Pending boot steps are dropped. PBL
    // reboots the modem once the event is written.
    void Enter(std::uint8_t executionEnvironment);
    // The boot loader running in `ee` took an image: pending steps are dropped
    // and the modem moves on (PBL: SBL then mission mode; EDL: the flash
    // programmer). Any other environment takes no image: nothing happens.
    void ImageTaken(std::uint8_t executionEnvironment);
    // Where the modem goes after its next MHI resets instead of staying (nullopt: it stays).
    void SetEnvironmentAfterReset(std::optional<std::uint8_t> executionEnvironment);
    // Every environment announced so far, in order.
    std::vector<std::uint8_t> History() const;
    // Returns once no boot step is due at the current platform time (the
    // boot's thread has announced what the clock reached).
    void WaitSettled();
    void Stop();  // idempotent

private:
    void OnHostWrite(std::uint64_t offset, std::uint64_t value);
    void OnChange(const DeviceChange& change);
    void OnM0AfterReady();  // mutex_ held
    void OnFirstM0(std::int64_t now);  // mutex_ held
    void ScheduleBoot(std::int64_t from);  // SBL, then mission mode; mutex_ held
    void Schedule(std::uint8_t ee, std::uint32_t afterMs, std::int64_t from);
    void Announce(std::uint8_t ee);  // mutex_ held

    MhiDevice& device_;
    const MhiBootBehaviour behaviour_;
    std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> history_;
    std::optional<std::uint8_t> afterReset_;
    bool booted_ = false;  // the first M0 since power-on or the last reboot was seen
    int listener_ = 0;
    int changeListener_ = 0;
    ClockSchedule steps_;  // last: its thread goes first
};

}  // namespace sim
