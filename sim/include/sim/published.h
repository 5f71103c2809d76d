// A value replaced rarely and read on every access (a device's listeners, its
// interrupt sink): readers load the current one without a lock, and every
// value once published lives as long as its owner, so a reader may go on
// using the one it loaded while a newer one is published.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace sim {

template <typename T>
class Published {
public:
    Published() { Keep(std::make_unique<T>()); }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& Get() const { return *current_.load(std::memory_order_acquire); }

    // Publishes what change() makes of a copy of the current value; the
    // changes are made one at a time. Returns what change() returns.
    template <typename Change>
    auto Update(Change&& change) {
        std::lock_guard lock(mutex_);
        auto next = std::make_unique<T>(*current_.load(std::memory_order_relaxed));
        if constexpr (std::is_void_v<decltype(change(*next))>) {
            change(*next);
            Keep(std::move(next));
        } else {
            auto result = change(*next);
            Keep(std::move(next));
            return result;
        }
    }

private:
    void Keep(std::unique_ptr<T> value) {
        current_.store(value.get(), std::memory_order_release);
        kept_.push_back(std::move(value));
    }

    std::mutex mutex_;
    std::atomic<const T*> current_{nullptr};
    std::vector<std::unique_ptr<T>> kept_;
};

}  // namespace sim
