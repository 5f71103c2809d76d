// Actions the simulated world schedules on the platform clock (a boot step,
// a fault): carried out in time order on a thread of the schedule's own,
// without its lock held; clock changes (a new rate, a jump) wake it, so a
// stopped clock that a test moves gets exactly what became due.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class ClockSchedule {
public:
    ClockSchedule();
    ~ClockSchedule();  // Stop
    ClockSchedule(const ClockSchedule&) = delete;
    ClockSchedule& operator=(const ClockSchedule&) = delete;

    void At(std::int64_t uptime, std::function<void()> act);  // platform uptime, 100 ns units
    void After(std::uint32_t ms, std::function<void()> act);  // platform ms from now
    void Clear();                                              // drops what is not carried out yet
    // Returns once nothing is due at the current platform time and no action runs.
    void WaitSettled();
    void Stop();  // idempotent; what is left is dropped

private:
    struct Step {
        std::int64_t at;
        std::function<void()> act;
    };
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Step> steps_;
    bool acting_ = false;
    bool stop_ = false;
    int clockToken_ = 0;
    std::thread thread_;
};

// What a model's callbacks from other threads check before they touch it:
// Stop clears it under the lock, so no callback runs into a stopped model.
// Recursive: a callback may cause another on its thread.
struct Lifeline {
    std::recursive_mutex mutex;
    bool alive = true;

    template <typename Callback>
    static auto Guard(std::shared_ptr<Lifeline> lifeline, Callback callback) {
        return [lifeline = std::move(lifeline), callback = std::move(callback)](const auto&... arguments) {
            std::lock_guard lock(lifeline->mutex);
            if (lifeline->alive) callback(arguments...);
        };
    }
    void End() {
        std::lock_guard lock(mutex);
        alive = false;
    }
};

}  // namespace sim
