// A first-in first-out queue in one circular buffer that grows when full and
// never shrinks, so that a queue in steady use allocates nothing (the thread
// pool's callbacks; the simulated modem's per-ring events, per-channel
// inbound messages, a QMUX client's answers and reads).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace plat {

template <typename T>
class RingQueue {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    T& front() { return slots_[head_]; }

    void push_back(T item) {
        if (count_ == slots_.size()) Grow();
        slots_[(head_ + count_) % slots_.size()] = std::move(item);
        ++count_;
    }
    // The item leaves; its slot keeps what moving it out left behind.
    T take_front() {
        T item = std::move(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return item;
    }
    void pop_front() { take_front(); }
    // Calls `f` with each item, oldest first.
    template <typename F>
    void for_each(F f) const {
        for (std::size_t i = 0; i < count_; ++i) f(slots_[(head_ + i) % slots_.size()]);
    }
    void clear() {
        while (!empty()) pop_front();
    }
    // Removes the items from position `from` on that `pred` holds for,
    // keeping the others in order; the count removed.
    template <typename Pred>
    std::size_t remove_if(Pred pred, std::size_t from = 0) {
        std::size_t kept = from;
        const std::size_t n = count_;
        for (std::size_t i = from; i < n; ++i) {
            T& item = slots_[(head_ + i) % slots_.size()];
            if (pred(item)) continue;
            if (kept != i) slots_[(head_ + kept) % slots_.size()] = std::move(item);
            ++kept;
        }
        for (std::size_t i = kept; i < n; ++i) slots_[(head_ + i) % slots_.size()] = T{};
        count_ = kept;
        return n - kept;
    }

private:
    void Grow() {
        std::vector<T> bigger(slots_.empty() ? 16 : 2 * slots_.size());
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace plat
