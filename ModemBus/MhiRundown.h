// A rundown reference, as the kernel keeps one for objects other threads may
// be inside: holders acquire it while it is open; once it is run down every
// acquisition fails, and the run-down waits until the holders have left.
#pragma once

#include <nt/ntddk.h>

struct MHI_RUNDOWN {
    volatile LONG64 Value;  // bit 0: run down; above it, twice the holders
    KEVENT Drained;         // notification event: the last holder left after the run-down
};
using PMHI_RUNDOWN = MHI_RUNDOWN*;

// Open, no holder. Only while nobody can be acquiring it.
inline void MhiRundownInitialize(PMHI_RUNDOWN rundown) {
    KeInitializeEvent(&rundown->Drained, NotificationEvent, FALSE);
    __atomic_store_n(&rundown->Value, 0, __ATOMIC_RELEASE);
}

// Opens it again after a run-down. Holders still inside (a run-down that
// could not wait) keep counting and leave without signalling.
inline void MhiRundownReopen(PMHI_RUNDOWN rundown) {
    __atomic_and_fetch(&rundown->Value, ~static_cast<LONG64>(1), __ATOMIC_ACQ_REL);
    KeClearEvent(&rundown->Drained);
}

// Any IRQL. FALSE once the reference is run down.
inline BOOLEAN MhiRundownAcquire(PMHI_RUNDOWN rundown) {
    LONG64 value = __atomic_load_n(&rundown->Value, __ATOMIC_ACQUIRE);
    while (!(value & 1))
        if (__atomic_compare_exchange_n(&rundown->Value, &value, value + 2, TRUE, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return TRUE;
    return FALSE;
}

inline void MhiRundownRelease(PMHI_RUNDOWN rundown) {
    if (__atomic_sub_fetch(&rundown->Value, 2, __ATOMIC_ACQ_REL) == 1) KeSetEvent(&rundown->Drained, 0, FALSE);
}

inline BOOLEAN MhiRundownIsDown(const MHI_RUNDOWN* rundown) {
    return (__atomic_load_n(&rundown->Value, __ATOMIC_ACQUIRE) & 1) != 0;
}

// Refuses every later acquisition without waiting (any IRQL). TRUE while
// holders are still inside.
inline BOOLEAN MhiRundownMark(PMHI_RUNDOWN rundown) {
    return (__atomic_or_fetch(&rundown->Value, 1, __ATOMIC_ACQ_REL) >> 1) != 0;
}

// Marks it and waits for the holders (PASSIVE_LEVEL; never from a holder).
inline void MhiRundownWait(PMHI_RUNDOWN rundown) {
    if (MhiRundownMark(rundown)) KeWaitForSingleObject(&rundown->Drained, Executive, KernelMode, FALSE, nullptr);
}
