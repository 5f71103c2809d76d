// WDFWAITLOCK and WDFSPINLOCK.
#pragma once

#include "object.h"

#include <atomic>
#include <mutex>

namespace fx {

// A synchronization event: waits run on the platform clock.
class WaitLock : public Object {
public:
    static constexpr Kind kKind = Kind::WaitLock;
    WaitLock() : Object(kKind) { KeInitializeEvent(&free_, SynchronizationEvent, TRUE); }
    NTSTATUS Acquire(PLONGLONG timeout);
    void Release();

private:
    KEVENT free_;
    std::atomic<PKTHREAD> owner_{nullptr};
};

// Raises to DISPATCH_LEVEL (or keeps a higher IRQL) while held. An
// interrupt configured with this lock takes it at its own IRQL.
class SpinLock : public Object {
public:
    static constexpr Kind kKind = Kind::SpinLock;
    SpinLock() : Object(kKind) {}
    void Acquire();
    void Release();
    // Raises to `irql` and takes the lock; returns the previous IRQL.
    KIRQL AcquireAt(KIRQL irql);
    void ReleaseTo(KIRQL previous);

private:
    std::mutex lock_;
    KIRQL saved_ = PASSIVE_LEVEL;
};

}  // namespace fx
