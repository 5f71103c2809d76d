/*
 * Implements the two driver-visible locks and the WDF calls that reach them. The exported
 * functions turn a handle into an object and pass the call on, so the ownership and IRQL rules
 * live in the class methods. A wait lock is an event that one successful wait consumes, plus a
 * record of the owning thread. A spin lock raises the IRQL before taking the lock word and lowers
 * it after giving the word back.
 */
#include "locks.h"

#include "../../nt/src/spinlock.h"

namespace fx {

NTSTATUS WaitLock::Acquire(PLONGLONG timeout) {
    // No timeout means waiting forever and a nonzero one may block, so both need PASSIVE_LEVEL; a
    // timeout of 0 only polls and may run higher.
    if (timeout == nullptr || *timeout != 0) {
        if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
            Fault("WdfWaitLockAcquire: waiting at IRQL %u", KeGetCurrentIrql());
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    // The holder would otherwise wait for an event that only its own Release sets.
    if (owner_ == KeGetCurrentThread()) {
        Fault("WdfWaitLockAcquire: the lock is not recursive");
        return STATUS_INVALID_DEVICE_STATE;
    }
    LARGE_INTEGER t;
    if (timeout) t.QuadPart = *timeout;
    NTSTATUS status = KeWaitForSingleObject(&free_, Executive, KernelMode, FALSE, timeout ? &t : nullptr);
    if (status == STATUS_SUCCESS) owner_ = KeGetCurrentThread();
    return status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

void WaitLock::Release() {
    if (owner_ != KeGetCurrentThread()) {
        Fault("WdfWaitLockRelease: released by a thread that does not hold it");
        return;
    }
    // Cleared before the event is set: a woken waiter may store itself at once, and a later clear
    // would erase the new owner.
    owner_ = nullptr;
    KeSetEvent(&free_, 0, FALSE);
}

bool SpinLock::AcquireAt(KIRQL irql, const char* who, KIRQL* previous) {
    *previous = KeGetCurrentIrql();
    // An IRQL already at or above the target stays, so *previous equals the current level and
    // nothing is lowered later.
    if (*previous < irql) KeRaiseIrql(irql, previous);
    if (plat::nt::AcquireSpinLock(&lock_, who)) return true;
    if (*previous < KeGetCurrentIrql()) KeLowerIrql(*previous);
    return false;
}

void SpinLock::ReleaseTo(KIRQL previous, const char* who) {
    // The IRQL drops only after the word is released, or the thread could be preempted while still
    // holding the lock.
    if (plat::nt::ReleaseSpinLock(&lock_, who) && previous < KeGetCurrentIrql()) KeLowerIrql(previous);
}

void SpinLock::Acquire() {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        Fault("WdfSpinLockAcquire at IRQL %u", KeGetCurrentIrql());
        return;
    }
    KIRQL previous;
    // saved_ is written only once the lock is held; until then it is the current holder's.
    if (AcquireAt(PassiveOnly() ? PASSIVE_LEVEL : DISPATCH_LEVEL, "WdfSpinLockAcquire", &previous)) saved_ = previous;
}

// saved_ belongs to the holder: another thread's release faults before reading it.
void SpinLock::Release() {
    if (!plat::nt::HoldsSpinLock(&lock_)) {
        Fault("WdfSpinLockRelease: the lock is not held by this thread");
        return;
    }
    ReleaseTo(saved_, "WdfSpinLockRelease");
}

}  // namespace fx

NTSTATUS PlatWdfWaitLockCreate(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES lockAttributes, WDFWAITLOCK* lock) {
    if (lock == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    auto* l = fx::Create<fx::WaitLock>(lockAttributes, fx::CallerDriver(caller), &status, "WdfWaitLockCreate");
    if (l == nullptr) return status;
    *lock = l->HandleAs<WDFWAITLOCK>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK lock, PLONGLONG timeout) {
    auto* l = fx::Get<fx::WaitLock>(lock, "WdfWaitLockAcquire");
    return l ? l->Acquire(timeout) : STATUS_INVALID_HANDLE;
}

void WdfWaitLockRelease(WDFWAITLOCK lock) {
    if (auto* l = fx::Get<fx::WaitLock>(lock, "WdfWaitLockRelease")) l->Release();
}

NTSTATUS PlatWdfSpinLockCreate(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES spinLockAttributes, WDFSPINLOCK* spinLock) {
    if (spinLock == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    auto* l = fx::Create<fx::SpinLock>(spinLockAttributes, fx::CallerDriver(caller), &status, "WdfSpinLockCreate");
    if (l == nullptr) return status;
    *spinLock = l->HandleAs<WDFSPINLOCK>();
    return STATUS_SUCCESS;
}

void WdfSpinLockAcquire(WDFSPINLOCK spinLock) {
    if (auto* l = fx::Get<fx::SpinLock>(spinLock, "WdfSpinLockAcquire")) l->Acquire();
}

void WdfSpinLockRelease(WDFSPINLOCK spinLock) {
    if (auto* l = fx::Get<fx::SpinLock>(spinLock, "WdfSpinLockRelease")) l->Release();
}
