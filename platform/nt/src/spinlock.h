// Spin-lock words shared with the framework's locks (WDFSPINLOCK, the
// interrupt lock): held locks are counted per thread, and recursion or a
// foreign release is a caught fault naming `who`. The caller raises the
// IRQL; acquiring spins until the lock is free.
#pragma once

#include <nt/ntddk.h>

namespace plat::nt {

// False (nothing changed) after a fault.
bool AcquireSpinLock(PKSPIN_LOCK lock, const char* who);
bool ReleaseSpinLock(PKSPIN_LOCK lock, const char* who);
bool HoldsSpinLock(const KSPIN_LOCK* lock);  // by the calling thread

}  // namespace plat::nt
