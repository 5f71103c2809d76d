/*
 * Runs callbacks on one worker thread once the platform clock's uptime reaches their time. At and
 * After queue steps under mutex_, Run takes the earliest due step and calls it with the lock
 * dropped, and WaitSettled blocks until no due step is waiting or running. The condition variable
 * changed_ carries new steps, finished steps, stopping and clock changes alike, so whoever wakes
 * on it checks its own condition again.
 */
#include <sim/clock_schedule.h>

#include <plat/clock.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace sim {
namespace {

constexpr std::int64_t kHundredNsPerMs = 10000;
constexpr auto kLongestWait = std::chrono::hours(1);  // real time; clock changes wake the thread earlier

}  // namespace

ClockSchedule::ClockSchedule() {
    // The lock orders the wake-up after the thread's deadline check or into its wait, never between.
    clockToken_ = plat::clock::Subscribe([this] {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    });
    thread_ = std::thread([this] { Run(); });
}

ClockSchedule::~ClockSchedule() { Stop(); }

void ClockSchedule::Stop() {
    // Zeroing the token lets Stop run twice, as when the destructor follows an explicit call.
    if (clockToken_ != 0) {
        plat::clock::Unsubscribe(clockToken_);
        clockToken_ = 0;
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        steps_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ClockSchedule::At(std::int64_t uptime, std::function<void()> act) {
    {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        steps_.push_back({uptime, std::move(act)});
    }
    changed_.notify_all();
}

void ClockSchedule::After(std::uint32_t ms, std::function<void()> act) {
    // Uptime counts in 100 ns units, so 5 ms adds 50000. Widening before the multiplication keeps
    // long delays from overflowing 32 bits.
    At(plat::clock::Uptime() + static_cast<std::int64_t>(ms) * kHundredNsPerMs, std::move(act));
}

void ClockSchedule::Clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
}

void ClockSchedule::WaitSettled() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
        const std::int64_t now = plat::clock::Uptime();
        return stop_ || (!acting_ && std::none_of(steps_.begin(), steps_.end(),
                                                  [&](const Step& step) { return step.at <= now; }));
    });
}

void ClockSchedule::Run() {
    pthread_setname_np(pthread_self(), "sim-schedule");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) return;
        const std::int64_t now = plat::clock::Uptime();
        // Among equal times min_element picks the first, so such steps run in the order they were
        // queued.
        auto due = std::min_element(steps_.begin(), steps_.end(),
                                    [](const Step& a, const Step& b) { return a.at < b.at; });
        if (due == steps_.end()) {
            changed_.wait(lock);
            continue;
        }
        if (due->at > now) {
            changed_.wait_for(lock, std::min<std::chrono::nanoseconds>(
                                        kLongestWait,
                                        std::chrono::nanoseconds(plat::clock::ToRealNanoseconds(due->at - now))));
            continue;
        }
        // Moved out before erase destroys the step, and called unlocked so that it may queue
        // further steps itself.
        std::function<void()> act = std::move(due->act);
        steps_.erase(due);
        acting_ = true;
        lock.unlock();
        act();
        lock.lock();
        acting_ = false;
        changed_.notify_all();  // WaitSettled
    }
}

}  // namespace sim
