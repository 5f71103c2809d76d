/*
 * Moves the modem through its execution environments on timers. Host writes, device state changes
 * and taken images act as triggers that schedule steps in steps_; a step ends in Announce, which
 * updates the environment and posts the event to the host. A trigger that changes course clears
 * the pending steps first, so an old plan cannot run into a new one. mutex_ covers booted_,
 * afterReset_, history_ and the announcements.
 */
#include <sim/mhi_boot.h>

#include <plat/clock.h>

#include "sim_trace.h"


namespace sim {
namespace {

using namespace mhi;

// Step times are uptimes in 100 ns units: 25 ms is 250000.
constexpr std::int64_t kHundredNsPerMs = 10000;

}  // namespace

MhiBoot::MhiBoot(MhiDevice& device, const MhiBootBehaviour& behaviour) : device_(device), behaviour_(behaviour) {
    listener_ = device_.AddHostWriteListener(Lifeline::Guard(
        lifeline_, [this](std::uint64_t offset, unsigned, std::uint64_t value) { OnHostWrite(offset, value); }));
    changeListener_ = device_.AddChangeListener([this, lifeline = lifeline_](const DeviceChange& change) {
        if (change.kind == DeviceChange::Kind::ExecEnv) return;  // the boot's own doing (Announce holds the lock)
        // The lambda holds its own copy of lifeline_, so alive can be checked without touching
        // this.
        std::lock_guard alive(lifeline->mutex);
        if (lifeline->alive) OnChange(change);
    });
}

MhiBoot::~MhiBoot() { Stop(); }

// Listeners go first, so that they schedule no new step once steps_ stops; listener_ stands for
// both.
void MhiBoot::Stop() {
    if (listener_ != 0) {
        device_.RemoveHostWriteListener(listener_);
        device_.RemoveChangeListener(changeListener_);
        listener_ = 0;
        lifeline_->End();
    }
    steps_.Stop();
}

void MhiBoot::Enter(std::uint8_t ee) {
    std::lock_guard lock(mutex_);
    steps_.Clear();
    // The next M0 then counts as a return, not a first boot. For PBL, the reboot that Announce
    // sets off clears this again.
    booted_ = true;
    Announce(ee);
}

void MhiBoot::ImageTaken(std::uint8_t ee) {
    if (ee != kEePbl && ee != kEeEdl) return;
    {
        std::lock_guard lock(mutex_);
        steps_.Clear();
        booted_ = true;
        const std::int64_t now = plat::clock::Uptime();
        detail::Trace(TRACE_LEVEL_INFORMATION, "MHI boot: image taken in %s, moving on", ExecEnvName(ee));
        if (ee == kEePbl)
            ScheduleBoot(now);
        else
            Schedule(kEeFp, behaviour_.fpAfterMs, now);
    }
}

void MhiBoot::SetEnvironmentAfterReset(std::optional<std::uint8_t> ee) {
    std::lock_guard lock(mutex_);
    afterReset_ = ee;
}

std::vector<std::uint8_t> MhiBoot::History() const {
    std::lock_guard lock(mutex_);
    return history_;
}

void MhiBoot::WaitSettled() { steps_.WaitSettled(); }

void MhiBoot::OnHostWrite(std::uint64_t offset, std::uint64_t value) {
    const std::uint64_t doorbell = device_.Register(kChDbOff) + kEdlTriggerDoorbell * 8;
    // The mask lets a write to either half of the 8-byte doorbell match.
    if ((offset & ~7ull) != doorbell || value != kEdlTriggerValue) return;
    std::lock_guard lock(mutex_);
    steps_.Clear();
    const std::int64_t now = plat::clock::Uptime();
    Schedule(kEeEdl, behaviour_.edlAfterMs, now);
    // Both delays count from now: 100 and 50 ms give EDL at 100, FP at 150. Zero leaves the modem
    // in EDL until an image comes.
    if (behaviour_.fpAfterMs != 0) Schedule(kEeFp, behaviour_.edlAfterMs + behaviour_.fpAfterMs, now);
}

// A reboot starts the boot over; a SYS_ERR or an MHI reset drops the steps
// under way (the modem returns to its environment at the next M0).
void MhiBoot::OnChange(const DeviceChange& change) {
    std::lock_guard lock(mutex_);
    switch (change.kind) {
    case DeviceChange::Kind::Reboot:
        steps_.Clear();
        booted_ = false;
        break;
    case DeviceChange::Kind::Reset:
        // booted_ stays set, so the next M0 takes the return path instead of booting.
        steps_.Clear();
        break;
    case DeviceChange::Kind::ExecEnv:
        break;
    case DeviceChange::Kind::StateEntered:
        if (change.state == kStateSysErr) steps_.Clear();
        // From RESET: a bare device that a test moved by hand.
        if (change.state == kStateM0 && (change.previous == kStateReady || change.previous == kStateReset))
            OnM0AfterReady();
        break;
    }
}

void MhiBoot::OnM0AfterReady() {
    const std::int64_t now = plat::clock::Uptime();
    const auto ee = static_cast<std::uint8_t>(device_.ExecEnv());
    if (!booted_) {
        // Set even without autoBoot, so a later M0 is handled as a return from a reset.
        booted_ = true;
        if (!behaviour_.autoBoot) return;
        if (ee == kEePbl) OnFirstM0(now);
        else Announce(ee);  // left running by an earlier host
        return;
    }
    if (afterReset_ && *afterReset_ != ee) {
        detail::Trace(TRACE_LEVEL_INFORMATION, "MHI boot: back from the reset in %s, not %s", ExecEnvName(*afterReset_),
                      ExecEnvName(ee));
        // afterReset_ stays set for later returns, and no AMSS step is scheduled here, even for
        // SBL.
        Announce(*afterReset_);
        return;
    }
    if (ee == kEePbl || ee == kEeEdl) return;  // the boot loaders announce nothing
    Announce(ee);
    // A reset drops the pending AMSS step, so it is timed afresh from this M0.
    if (ee == kEeSbl && behaviour_.autoBoot) Schedule(kEeAmss, behaviour_.amssAfterMs, now);
}

void MhiBoot::OnFirstM0(std::int64_t now) {
    switch (behaviour_.hold) {
    case BootHold::None:
        ScheduleBoot(now);
        break;
    case BootHold::Pbl:  // waits for an image where it is
        detail::Trace(TRACE_LEVEL_INFORMATION, "MHI boot: held in PBL until an image comes");
        break;
    case BootHold::Edl:
        detail::Trace(TRACE_LEVEL_INFORMATION, "MHI boot: going to EDL, held there until an image comes");
        Schedule(kEeEdl, behaviour_.edlAfterMs, now);
        break;
    }
}

void MhiBoot::ScheduleBoot(std::int64_t from) {
    Schedule(kEeSbl, behaviour_.sblAfterMs, from);
    Schedule(kEeAmss, behaviour_.sblAfterMs + behaviour_.amssAfterMs, from);
}

void MhiBoot::Schedule(std::uint8_t ee, std::uint32_t afterMs, std::int64_t from) {
    // Callers hold mutex_ and the step takes it, so At must not run the step inline. The delay is
    // widened first: in 32 bits the product would overflow above 429496 ms.
    steps_.At(from + static_cast<std::int64_t>(afterMs) * kHundredNsPerMs, [this, ee] {
        std::lock_guard lock(mutex_);
        Announce(ee);
    });
}

// PBL again is a reboot: the modem tells the host first, then starts over.
void MhiBoot::Announce(std::uint8_t ee) {
    history_.push_back(ee);
    device_.SetExecEnv(ee);
    if (ee != kEePbl) {
        device_.Events().Post(0, ExecEnvEvent(ee));
        return;
    }
    // The callback captures only the device, so it does not depend on the boot still existing when
    // it runs.
    MhiDevice* device = &device_;
    device_.Events().PostThen(0, ExecEnvEvent(ee), [device] { device->Reboot(); });
}

}  // namespace sim
