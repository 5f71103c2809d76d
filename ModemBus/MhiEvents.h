// From an MSI message to the worker threads: the single- and multi-vector
// interrupt handlers, the event-ring walk that moves each new event into the
// queue of its worker thread and hands the element back to the modem, and
// the posting of the driver's own state events.
#pragma once

#include "MhiCore.h"

// Records the mode (one MSI message for everything, or one per event ring),
// selects the handler and publishes the core's dispatch record driver-wide.
// Called before the event contexts are filled: their MSI vectors follow it.
void MhiSelectMsiHandler(PMHI_CORE core, ULONG messageCount);
// The MSI message event ring `ring` raises: its own number while the
// device has a message for it, else message 0, whose handler then walks it too.
ULONG MhiEventRingVector(PMHI_CORE core, ULONG ring);
// Clears the core's handler and unpublishes its dispatch record if it is the published one.
void MhiWithdrawMsiHandler(PMHI_CORE core);

// DPC level. The single-vector handler walks every event ring.
void MhiMsiMultiVectorHandler(MHI_MSI_DISPATCH* dispatch, ULONG messageNumber);
void MhiMsiSingleVectorHandler(MHI_MSI_DISPATCH* dispatch, ULONG messageNumber);

// Walks event ring `ring`: 0 when the ring is out of range or had no new
// event; 1 when events were moved or the walk stopped on a problem (an event
// of unknown type, a full thread queue, a read pointer the modem put outside
// the ring), which leaves the element in the ring for the next interrupt.
ULONG MhiProcessEventRing(PMHI_CORE core, ULONG ring);

// Feeds a state change (isExecEnv 0, mhiState) or an EE change (execEnv) to
// the state thread as if the modem had sent it: 1 queued, 0 queue full.
ULONG MhiPostStateEvent(PMHI_CORE core, UCHAR isExecEnv, ULONG execEnv, ULONG mhiState);
