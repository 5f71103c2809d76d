// Spin locks are real: the lock word holds the owner's token, acquirers spin
// with a pause and yield to a preempted owner. Recursion and foreign release
// are caught faults instead of the deadlock or corruption they would cause.
#include "spinlock.h"

#include "diag.h"
#include "irql.h"

#include <thread>

namespace {

// Implements the kernel spin-lock calls over a single atomic word, 0 when free and otherwise the
// owning thread's token. The Ke routines handle NULL checks and IRQL, then pass to AcquireSpinLock
// and ReleaseSpinLock, which detect misuse by comparing the word with Token. The per-thread count
// rises with each successful acquire and falls with each release, so every path that takes a lock
// must update it.
thread_local int spinLocksHeld = 0;
thread_local char ownerTag;  // its address is this thread's token in the lock word

// The address is nonzero and differs between live threads, so it can never be mistaken for a free
// lock.
ULONG_PTR Token() { return reinterpret_cast<ULONG_PTR>(&ownerTag); }

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool TryAcquire(PKSPIN_LOCK l) {
    ULONG_PTR expected = 0;
    return __atomic_compare_exchange_n(l, &expected, Token(), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

bool AtDispatch(PKSPIN_LOCK l, const char* who) {
    if (!l) {
        plat::nt::Fault("%s(NULL)", who);
        return false;
    }
    // An IRQL that is too low is reported, yet the result is still true and the lock operation
    // goes ahead.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) plat::nt::Fault("%s at IRQL %u", who, KeGetCurrentIrql());
    return true;
}

}  // namespace

namespace plat::nt {

int SpinLocksHeld() { return spinLocksHeld; }
// Resets only the count; lock words this thread still owns keep its token.
void ForgetSpinLocks() { spinLocksHeld = 0; }

bool AcquireSpinLock(PKSPIN_LOCK l, const char* who) {
    // Relaxed order is enough: only this thread stores its own token, so it cannot see that value
    // by mistake.
    if (__atomic_load_n(l, __ATOMIC_RELAXED) == Token()) {
        Fault("%s: spin lock %p already held by this thread", who, static_cast<void*>(l));
        return false;
    }
    for (unsigned spins = 0; !TryAcquire(l); ++spins) {
        // Short waits stay on the processor for 64 tries; after that the owner may need this
        // processor to finish.
        if (spins < 64) Pause();
        else std::this_thread::yield();
    }
    ++spinLocksHeld;
    return true;
}

bool HoldsSpinLock(const KSPIN_LOCK* l) { return __atomic_load_n(l, __ATOMIC_RELAXED) == Token(); }

bool ReleaseSpinLock(PKSPIN_LOCK l, const char* who) {
    if (__atomic_load_n(l, __ATOMIC_RELAXED) != Token()) {
        Fault("%s: spin lock %p is not held by this thread", who, static_cast<void*>(l));
        return false;
    }
    --spinLocksHeld;
    // Release order pairs with the acquire in TryAcquire, so the next owner sees all writes made
    // under the lock.
    __atomic_store_n(l, 0, __ATOMIC_RELEASE);
    return true;
}

}  // namespace plat::nt

using plat::nt::AcquireSpinLock;
using plat::nt::ReleaseSpinLock;

void KeInitializeSpinLock(PKSPIN_LOCK l) {
    if (l) __atomic_store_n(l, 0, __ATOMIC_RELAXED);
}

void KeAcquireSpinLock(PKSPIN_LOCK l, PKIRQL oldIrql) {
    if (!l || !oldIrql) {
        plat::nt::Fault("KeAcquireSpinLock with a NULL argument");
        return;
    }
    // Raised before acquiring, so the lock is never held below DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    AcquireSpinLock(l, "KeAcquireSpinLock");
}

void KeReleaseSpinLock(PKSPIN_LOCK l, KIRQL oldIrql) {
    if (l) ReleaseSpinLock(l, "KeReleaseSpinLock");
    KeLowerIrql(oldIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK l) {
    if (AtDispatch(l, "KeAcquireSpinLockAtDpcLevel")) AcquireSpinLock(l, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK l) {
    if (AtDispatch(l, "KeReleaseSpinLockFromDpcLevel")) ReleaseSpinLock(l, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK l) {
    // A lock this thread already holds simply yields FALSE here, without the recursion fault of
    // AcquireSpinLock.
    if (!AtDispatch(l, "KeTryToAcquireSpinLockAtDpcLevel") || !TryAcquire(l)) return FALSE;
    ++spinLocksHeld;
    return TRUE;
}
