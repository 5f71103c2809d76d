#include <sim/mhi_boot.h>

#include <plat/clock.h>

#include "sim_trace.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace sim {
namespace {

using namespace mhi;

constexpr std::int64_t kHundredNsPerMs = 10000;
constexpr auto kLongestWait = std::chrono::hours(1);  // real time; clock changes wake the thread earlier

}  // namespace

// Callbacks from the device's threads check it before touching the boot; Stop clears it.
struct MhiBoot::Lifeline {
    std::mutex mutex;
    bool alive = true;
};

MhiBoot::MhiBoot(MhiDevice& device, const MhiBootBehaviour& behaviour)
    : device_(device), behaviour_(behaviour), lifeline_(std::make_shared<Lifeline>()) {
    std::shared_ptr<Lifeline> lifeline = lifeline_;
    listener_ = device_.AddHostWriteListener([this, lifeline](std::uint64_t offset, unsigned, std::uint64_t value) {
        std::lock_guard alive(lifeline->mutex);
        if (lifeline->alive) OnHostWrite(offset, value);
    });
    changeListener_ = device_.AddChangeListener([this, lifeline](const DeviceChange& change) {
        std::lock_guard alive(lifeline->mutex);
        if (lifeline->alive) OnChange(change);
    });
    // The lock orders the wake-up after the thread's deadline check or into its wait, never between.
    clockToken_ = plat::clock::Subscribe([this] {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    });
    thread_ = std::thread([this] { Run(); });
}

MhiBoot::~MhiBoot() { Stop(); }

void MhiBoot::Stop() {
    if (listener_ != 0) {
        device_.RemoveHostWriteListener(listener_);
        device_.RemoveChangeListener(changeListener_);
        plat::clock::Unsubscribe(clockToken_);
        listener_ = 0;
        std::lock_guard alive(lifeline_->mutex);
        lifeline_->alive = false;
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MhiBoot::Enter(std::uint8_t ee) {
    std::lock_guard lock(mutex_);
    steps_.clear();
    booted_ = true;
    Announce(ee);
}

void MhiBoot::ImageTaken(std::uint8_t ee) {
    if (ee != kEePbl && ee != kEeEdl) return;
    {
        std::lock_guard lock(mutex_);
        steps_.clear();
        booted_ = true;
        const std::int64_t now = plat::clock::Uptime();
        detail::Trace(TRACE_LEVEL_INFORMATION, "MHI boot: image taken in %s, moving on", ExecEnvName(ee));
        if (ee == kEePbl)
            ScheduleBoot(now);
        else
            Schedule(kEeFp, behaviour_.fpAfterMs, now);
    }
    changed_.notify_all();
}

void MhiBoot::SetEnvironmentAfterReset(std::optional<std::uint8_t> ee) {
    std::lock_guard lock(mutex_);
    afterReset_ = ee;
}

std::vector<std::uint8_t> MhiBoot::History() const {
    std::lock_guard lock(mutex_);
    return history_;
}

void MhiBoot::WaitSettled() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
        const std::int64_t now = plat::clock::Uptime();
        return stop_ || std::none_of(steps_.begin(), steps_.end(), [&](const Step& step) { return step.at <= now; });
    });
}

void MhiBoot::OnHostWrite(std::uint64_t offset, std::uint64_t value) {
    const std::uint64_t doorbell = device_.Register(kChDbOff) + kEdlTriggerDoorbell * 8;
    if ((offset & ~7ull) != doorbell || value != kEdlTriggerValue) return;
    {
        std::lock_guard lock(mutex_);
        steps_.clear();
        const std::int64_t now = plat::clock::Uptime();
        Schedule(kEeEdl, behaviour_.edlAfterMs, now);
        if (behaviour_.fpAfterMs != 0)
            Schedule(kEeFp, behaviour_.edlAfterMs + behaviour_.fpAfterMs, now);
    }
    changed_.notify_all();
}

// A reboot starts the boot over; an MHI reset drops the steps under way (the
// modem returns to its environment at the next M0).
void MhiBoot::OnChange(const DeviceChange& change) {
    {
        std::lock_guard lock(mutex_);
        switch (change.kind) {
        case DeviceChange::Kind::Reboot:
            steps_.clear();
            booted_ = false;
            break;
        case DeviceChange::Kind::Reset:
            steps_.clear();
            break;
        case DeviceChange::Kind::StateEntered:
            // From RESET: a bare device that a test moved by hand.
            if (change.state == kStateM0 && (change.previous == kStateReady || change.previous == kStateReset))
                OnM0AfterReady();
            break;
        }
    }
    changed_.notify_all();
}

void MhiBoot::OnM0AfterReady() {
    const std::int64_t now = plat::clock::Uptime();
    const auto ee = static_cast<std::uint8_t>(device_.ExecEnv());
    if (!booted_) {
        booted_ = true;
        if (!behaviour_.autoBoot) return;
        if (ee == kEePbl) OnFirstM0(now);
        else Announce(ee);  // left running by an earlier host
        return;
    }
    if (afterReset_ && *afterReset_ != ee) {
        detail::Trace(TRACE_LEVEL_INFORMATION, "MHI boot: back from the reset in %s, not %s", ExecEnvName(*afterReset_),
                      ExecEnvName(ee));
        Announce(*afterReset_);
        return;
    }
    if (ee == kEePbl || ee == kEeEdl) return;  // the boot loaders announce nothing
    Announce(ee);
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
    steps_.push_back({from + static_cast<std::int64_t>(afterMs) * kHundredNsPerMs, ee});
}

// PBL again is a reboot: the modem tells the host first, then starts over.
void MhiBoot::Announce(std::uint8_t ee) {
    history_.push_back(ee);
    device_.SetExecEnv(ee);
    if (ee != kEePbl) {
        device_.Events().Post(0, ExecEnvEvent(ee));
        return;
    }
    MhiDevice* device = &device_;
    device_.Events().PostThen(0, ExecEnvEvent(ee), [device] { device->Reboot(); });
}

void MhiBoot::Run() {
    pthread_setname_np(pthread_self(), "mhi-boot");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) return;
        const std::int64_t now = plat::clock::Uptime();
        auto due = std::find_if(steps_.begin(), steps_.end(), [&](const Step& step) { return step.at <= now; });
        if (due != steps_.end()) {
            const std::uint8_t ee = due->ee;
            steps_.erase(due);
            Announce(ee);
            changed_.notify_all();  // WaitSettled
            continue;
        }
        if (steps_.empty()) {
            changed_.wait(lock);
            continue;
        }
        std::int64_t next = steps_.front().at;
        for (const Step& step : steps_) next = std::min(next, step.at);
        changed_.wait_for(lock, std::min<std::chrono::nanoseconds>(
                                    kLongestWait, std::chrono::nanoseconds(plat::clock::ToRealNanoseconds(next - now))));
    }
}

}  // namespace sim
