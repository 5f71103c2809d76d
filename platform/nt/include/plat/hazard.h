// Lock-free readers of what changes rarely (the DMA translation table, the
// register mappings, the device models behind them). A reader publishes the
// pointer it is using in a slot of its own thread; a writer that takes
// something out of use waits until no other thread's slot holds it before
// freeing or reusing it. Readers write only their own slots and never wait.
#pragma once

#include <atomic>

namespace plat::hazard {

namespace detail {
// True once writers make every thread's stores visible themselves
// (membarrier): readers then need no fence of their own.
extern bool asymmetric;
inline void ReaderFence() {
    if (asymmetric)
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}
}  // namespace detail

// Publishes pointers for this thread while it lives. Guards nest (a model
// call inside a register access may reach the DMA table) up to a small depth.
class Guard {
public:
    Guard();
    ~Guard() { Release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Loads `source`, published: the pointer stays protected until the guard
    // protects something else or goes.
    template <typename T>
    T* Protect(const std::atomic<T*>& source) {
        T* p = source.load(std::memory_order_acquire);
        for (;;) {
            Set(p);
            T* again = source.load(std::memory_order_acquire);
            if (again == p) return p;
            p = again;
        }
    }
    // Publishes a pointer reached through one already protected. A writer
    // that clears what leads to it and then waits is ordered against the
    // caller's next load.
    void Set(const void* p) {
        slot_->store(p, std::memory_order_relaxed);
        detail::ReaderFence();
    }

private:
    void Release();

    std::atomic<const void*>* slot_;
    unsigned* depth_;  // of this thread's guards
};

// Returns once no other thread's guard holds `p` (the caller's own guards do
// not count: a device model may release its own register space).
void WaitUnprotected(const void* p);

}  // namespace plat::hazard
