// Waiting out DPCs the framework queued (timers, interrupts, idle detection)
// before the objects they name go away.
#pragma once

#include <nt/ntddk.h>

namespace fx {

// Returns once every DPC queued so far has run. On the DPC thread itself
// (deleting from a callback) nothing else can be running, so it returns at once.
inline void FlushDpcs() {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) KeFlushQueuedDpcs();
}

}  // namespace fx
