// Per-thread execution state the kernel surface checks: the IRQL and the
// number of spin locks held.
#pragma once

#include <nt/ntddk.h>

namespace plat::nt {

// For threads the stand-in runs at a fixed IRQL (the DPC thread).
void SetCurrentIrql(KIRQL irql);
int SpinLocksHeld();
// Faults (and repairs) when the caller comes back from `what` at another
// IRQL than `expected` or still holding a spin lock.
void CheckReturnState(KIRQL expected, const char* what);

}  // namespace plat::nt
