// Per-thread execution state the kernel surface checks: the IRQL and the
// number of spin locks held.
#pragma once

#include <nt/ntddk.h>

namespace plat::nt {

// For threads the stand-in runs at a fixed IRQL (the DPC thread).
void SetCurrentIrql(KIRQL irql);
int SpinLocksHeld();
// Forgets the thread's held spin locks (they stay taken, as a leaked lock would).
void ForgetSpinLocks();
// Faults (and repairs the thread's state) when the caller comes back from
// `what` at another IRQL than `expected` or still holding a spin lock.
void CheckReturnState(KIRQL expected, const char* what);
// For calls the kernel allows only up to `highest` (PASSIVE_LEVEL for most
// that may block, page or create): above it the call is a caught fault
// naming `who`, and false, so the caller refuses it.
bool IrqlAtMost(KIRQL highest, const char* who);

}  // namespace plat::nt
