// Ring arithmetic on 16-byte elements, the worker-thread queues, the
// event-ring and channel doorbells with their rules, and the receive-
// coalescing buffer table.
#pragma once

#include "MhiCore.h"

enum MHI_RING_STATUS : ULONG {
    MHI_RING_IS_EMPTY = 0,
    MHI_RING_IS_FULL = 1,
    MHI_RING_IS_PARTIAL = 2,
};

// Ring of n elements at `base`: empty when write = read, full when write is
// one element behind read. n = 0 is refused as full.
MHI_RING_STATUS MhiRingStatus(ULONG64 base, ULONG64 writePointer, ULONG64 readPointer, ULONG64 n);
// Free elements: n when empty, 0 when full (logged with the slot).
ULONG64 MhiRingFreeCount(ULONG slot, const MHI_RING_CONTEXT* context, ULONG64 n);
// The element after `pointer`, wrapping from the last element to the base.
ULONG64 MhiNextRingPointer(ULONG64 pointer, ULONG64 base, ULONG64 n);
// Zero-filled host element at the context's write pointer, which then moves
// on one element; NULL (logged) when the ring is full. Only the context given
// (the host shadow) changes.
PMHI_RING_ELEMENT MhiRingReserveElement(PMHI_CORE core, PMHI_RING_CONTEXT context, ULONG64 n);

// Thread queues: the queue's spin lock is held for the whole operation.
BOOLEAN MhiThreadQueuePush(PMHI_THREAD_QUEUE queue, ULONG64 capacity, const MHI_RING_ELEMENT* item);
BOOLEAN MhiThreadQueuePop(PMHI_THREAD_QUEUE queue, ULONG64 capacity, PMHI_RING_ELEMENT item);
void MhiThreadQueueReset(PMHI_THREAD_QUEUE queue);

// Hands every free element of event ring `ring` back to the modem and rings
// its doorbell: 0, or 1 without a core, for a ring out of range, or before
// the doorbell array is known.
ULONG MhiRingEventRingDoorbell(PMHI_CORE core, ULONG ring);
// Whether a channel doorbell may be written now (M0, no M3 requested, channel
// allowed in the EE, running or suspended).
BOOLEAN MhiCanRingChannelDoorbell(PMHI_CORE core, ULONG slot);
// Writes the slot's doorbell when it has work and the burst and batching
// rules allow. Called with the slot's spin lock held.
void MhiRingChannelDoorbell(PMHI_CORE core, ULONG slot);
// Whether the modem takes a channel or command doorbell now: M0, and no M3
// asked for (a doorbell crossing the M3 request would be lost).
BOOLEAN MhiModemTakesDoorbells(PMHI_CORE core);
// Work held back while the modem idles in M1 or M2 (no M3 asked for): the
// device-wake doorbell brings it to M0. FALSE when not woken.
BOOLEAN MhiWakeFromM1OrM2(PMHI_CORE core);
// The slot's doorbell when it may be written now; held back for the modem's
// M1 or M2, the modem is woken and the M0 handler rings it. Slot's spin lock held.
void MhiRingChannelIfAllowed(PMHI_CORE core, ULONG slot);
// Before the host writes M2 or M3 (published already): every channel and
// command doorbell written on a check that still saw M0 and no M3 request has
// reached the modem (each slot's lock and the command ring's taken once).
void MhiWaitForDoorbellWriters(PMHI_CORE core);
// Busy mask not empty or the command ring not empty.
BOOLEAN MhiIsBusy(PMHI_CORE core);
// One 64-bit doorbell store after a full barrier.
void MhiWriteDoorbell(PUCHAR doorbell, ULONG64 value);
// Channel doorbell `doorbell` (a slot, or a special doorbell such as device
// wake); FALSE when the doorbell array is not programmed yet.
BOOLEAN MhiWriteChannelDoorbell(PMHI_CORE core, ULONG doorbell, ULONG64 value);
// The command shadow as one consistent copy, at any IRQL.
MHI_RING_CONTEXT MhiSnapshotCommandRing(PMHI_CORE core);
// A ring context as one consistent copy, taken under the ring's lock (at most DISPATCH_LEVEL).
MHI_RING_CONTEXT MhiSnapshotContext(PMHI_LOCK_ENTRY lock, const MHI_RING_CONTEXT* context);
// The host shadow of the slot's transfer ring, under the channel lock.
MHI_RING_CONTEXT MhiSnapshotRing(PMHI_CORE core, ULONG slot);
// Whether the modem runs `channel` in environment `ee` (2, 3 and 25 in SBL,
// 34 and 35 in the flash programmer, every other channel in mission mode).
BOOLEAN MhiIsChannelServedInExecEnv(ULONG channel, ULONG ee);
// Whether a channel command may be issued for the slot in the current EE.
BOOLEAN MhiIsChannelAllowedInExecEnv(PMHI_CORE core, ULONG slot);

// Whether a transfer event's element pointer names an outstanding element
// (between read and write pointer) of the ring; a pointer that is outside the
// ring or not on an element boundary never does.
BOOLEAN MhiIsEventPointerValid(const MHI_RING_CONTEXT* context, ULONG64 n, ULONG64 pointer);
// Slot of the channel an event names, when the channel is in the channel
// tables and configured; otherwise FALSE (logged as a modem error).
BOOLEAN MhiEventChannelSlot(PMHI_CORE core, const MHI_RING_ELEMENT* event, PULONG slot);
// Event ring serving a hardware channel (100-106): MHI_NO_EVENT_RING when the
// family has none, 0xFFFFFFFF (logged) for any other channel.
ULONG MhiGetHardwareChannelEventRing(PMHI_CORE core, ULONG channel);

// Next free index of the coalescing buffer table, or MHI_RSC_NO_INDEX.
ULONG MhiNextRscBufferIndex(PMHI_CORE core);
BOOLEAN MhiCheckRscBufferIndex(ULONG64 index);

// Rewinds a channel's ring in both copies, the slot's spin lock held: its
// requests are the client's again, the coalescing table of channel 104 is
// cleared, and completions queued before now are dropped as stale.
void MhiRewindChannelLocked(PMHI_CORE core, ULONG slot);

// Per channel: its bit in the busy mask, or MHI_NO_BUSY_BIT.
const UCHAR* MhiGetBusyBitTable();
