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

// A kernel spin lock: raises to DISPATCH_LEVEL while held and counts as a
// held spin lock of the thread, so a second acquire on the same thread, a
// release by another thread or a callback returning with it held is a
// caught fault. An interrupt configured with this lock takes it at its own
// IRQL. A user-mode driver's spin lock leaves the IRQL alone (its code runs
// at PASSIVE_LEVEL).
class SpinLock : public Object {
public:
    static constexpr Kind kKind = Kind::SpinLock;
    SpinLock() : Object(kKind) {}
    void Acquire();
    void Release();
    // Raises to `irql` and takes the lock: true and the previous IRQL. After
    // a fault (the thread holds it already) false, the IRQL unchanged.
    bool AcquireAt(KIRQL irql, const char* who, KIRQL* previous);
    // Releases and returns to `previous`; nothing after a fault (not the holder).
    void ReleaseTo(KIRQL previous, const char* who);
    const KSPIN_LOCK* Word() const { return &lock_; }

private:
    KSPIN_LOCK lock_ = 0;
    KIRQL saved_ = PASSIVE_LEVEL;  // the holder's previous IRQL
};

}  // namespace fx
