// Where the event engine hands work on: one entry point per event kind the
// worker threads deliver, and the power
// supervision's inactivity timer and link-loss report. The state machine,
// completion and power code give these their full bodies; until then each
// traces what it got, refuses what names something outside the tables, and
// gives back the ring space the event releases.
#pragma once

#include "MhiCore.h"

// State thread (worker thread 0, MhiStateMachine): pops and handles items
// while the thread's State is busy; state changes (0x20, with the driver's
// own postings) and execution-environment changes (0x40).
void MhiProcessStateEvents(PMHI_CORE core, PMHI_WORKER_THREAD thread);
// Command completion (0x21, MhiCommand), worker thread 1.
void MhiProcessCommandCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event);
// Transfer (0x22) and receive-coalescing (0x28) completions (MhiCompletion),
// on the worker thread of their event ring.
void MhiProcessTransferCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event);
void MhiProcessRscCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event);

// Logs the PCI configuration header after an all-ones register read.
void MhiTracePciConfig(PMHI_CORE core);
// Inactivity timer of the power supervision (MhiLowPower): started for
// InactivityPeriod, stopped without waiting for a running callback.
void MhiStartInactivityTimer(PMHI_CORE core);
void MhiStopInactivityTimer(PMHI_CORE core);
