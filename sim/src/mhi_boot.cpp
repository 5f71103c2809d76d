#include <sim/mhi_boot.h>

#include <sim/mhi_device.h>

#include <plat/clock.h>

#include "sim_trace.h"

#include <algorithm>
#include <chrono>

namespace sim {
namespace {

using namespace mhi;

constexpr std::int64_t kHundredNsPerMs = 10000;
constexpr std::uint8_t kStateM0 = 2;
constexpr std::chrono::milliseconds kStatePoll{1};  // real time, while waiting for the first M0

}  // namespace

MhiBoot::MhiBoot(MhiDevice& device, const MhiBootBehaviour& behaviour) : device_(device), behaviour_(behaviour) {
    listener_ = device_.AddHostWriteListener(
        [this](std::uint64_t offset, unsigned, std::uint64_t value) { OnHostWrite(offset, value); });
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
        plat::clock::Unsubscribe(clockToken_);
        listener_ = 0;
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
        detail::Trace(TRACE_LEVEL_INFORMATION, "MHI boot: image taken in %s, moving on",
                      ee == kEePbl ? "PBL" : "EDL");
        if (ee == kEePbl)
            ScheduleBoot(now);
        else
            Schedule(kEeFp, behaviour_.fpAfterMs, now);
    }
    changed_.notify_all();
}

std::vector<std::uint8_t> MhiBoot::History() const {
    std::lock_guard lock(mutex_);
    return history_;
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

void MhiBoot::Announce(std::uint8_t ee) {
    history_.push_back(ee);
    device_.SetExecEnv(ee);
    device_.Events().Post(0, ExecEnvEvent(ee));
}

bool MhiBoot::InM0() const {
    return ((device_.Register(kMhiStatus) >> kStateShift) & 0xFF) == kStateM0;
}

void MhiBoot::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) return;
        const std::int64_t now = plat::clock::Uptime();
        if (!booted_ && behaviour_.autoBoot) {
            lock.unlock();
            const bool m0 = InM0();
            lock.lock();
            if (m0 && !booted_) {
                booted_ = true;
                OnFirstM0(now);
            }
        }
        auto due = std::find_if(steps_.begin(), steps_.end(), [&](const Step& step) { return step.at <= now; });
        if (due != steps_.end()) {
            const std::uint8_t ee = due->ee;
            steps_.erase(due);
            Announce(ee);
            continue;
        }
        std::chrono::nanoseconds wait = std::chrono::nanoseconds::max();
        if (!booted_ && behaviour_.autoBoot) wait = kStatePoll;
        for (const Step& step : steps_)
            wait = std::min(wait, std::chrono::nanoseconds(plat::clock::ToRealNanoseconds(std::max<std::int64_t>(step.at - now, 0))));
        if (wait == std::chrono::nanoseconds::max())
            changed_.wait(lock);
        else
            changed_.wait_for(lock, wait);
    }
}

}  // namespace sim
