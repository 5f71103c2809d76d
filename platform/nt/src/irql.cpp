/*
 * Keeps the IRQL as one thread-local number, so a raise or lower affects only the calling thread.
 * A raise to a lower level, or a lower to a higher one, goes to Fault and leaves the number as it
 * was. CheckReturnState instead restores the expected level, so one bad routine does not distort
 * the checks that follow it.
 */
#include "irql.h"

#include "diag.h"

namespace {
thread_local KIRQL currentIrql = PASSIVE_LEVEL;
}

namespace plat::nt {

void SetCurrentIrql(KIRQL irql) { currentIrql = irql; }

void CheckReturnState(KIRQL expected, const char* what) {
    if (currentIrql != expected) {
        Fault("%s returned at IRQL %u instead of %u", what, currentIrql, expected);
        currentIrql = expected;
    }
    if (const int held = SpinLocksHeld(); held != 0) {
        Fault("%s returned holding %d spin lock(s)", what, held);
        ForgetSpinLocks();
    }
}

bool IrqlAtMost(KIRQL highest, const char* who) {
    if (currentIrql <= highest) return true;
    Fault("%s at IRQL %u (allowed up to %u)", who, currentIrql, highest);
    return false;
}

}  // namespace plat::nt

KIRQL KeGetCurrentIrql() { return currentIrql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    const KIRQL old = currentIrql;
    // Stored before the range check, so KeRaiseIrqlToDpcLevel returns a set value even when the
    // raise is refused.
    if (oldIrql) *oldIrql = old;
    if (newIrql < old || newIrql > HIGH_LEVEL) {
        plat::nt::Fault("KeRaiseIrql to IRQL %u from %u", newIrql, old);
        return;
    }
    currentIrql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    if (newIrql > currentIrql) {
        plat::nt::Fault("KeLowerIrql to IRQL %u from %u", newIrql, currentIrql);
        return;
    }
    currentIrql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}
