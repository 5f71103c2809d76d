// A short poll before a thread blocks. Where the real machine never sleeps
// (a processor draining its DPC queue, a device's engine) or wakes a waiter
// within a few microseconds, a stand-in thread that polls briefly catches
// work handed over back to back without a futex round trip on either side.
// The poll is bounded by a count of processor pauses, not by time, and
// adapts per thread: a poll that ends empty halves the thread's next one, a
// poll that catches its work restores it, so a thread whose work comes far
// apart soon blocks at once again. Past the poll the thread blocks as before.
#pragma once

namespace plat {

// Pauses polled before blocking: some tens of microseconds at most.
inline constexpr unsigned kSpinPolls = 1000;
inline constexpr unsigned kLeastSpinPolls = 16;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls `ready` up to the calling thread's current count of pauses; true as
// soon as it holds.
template <class Ready>
bool SpinUntil(Ready&& ready) {
    static thread_local unsigned polls = kSpinPolls;
    for (unsigned i = 0; i < polls; ++i) {
        if (ready()) {
            polls = kSpinPolls;
            return true;
        }
        CpuRelax();
    }
    if (polls > kLeastSpinPolls) polls /= 2;
    return ready();
}

}  // namespace plat
