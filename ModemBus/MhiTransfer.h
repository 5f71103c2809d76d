// Transfer queueing: client requests become 16-byte transfer ring elements
// (receive-coalescing elements on channel 104), published to the modem and
// handed over by the channel doorbell.
#pragma once

#include "MhiCore.h"

constexpr ULONG MHI_MAX_ELEMENT_BYTES = 0xFFFF;
constexpr ULONG64 MHI_RSC_ADDRESS_MASK = 0xFFFFFFFFFFFFull;  // the element keeps 48 address bits
constexpr ULONG MHI_RSC_LENGTH_SHIFT = 48;

// Slots of the bus interface; 2 once the channel's instance is going.
MHI_STATUS MhiQueueTransfer(PMHI_TRANSFER_REQUEST request);
// All requests on one channel, at least two; a doorbell only after the last.
// All or nothing: when one fails none of the batch stays queued (1).
MHI_STATUS MhiQueueTransfers(PMHI_TRANSFER_REQUEST requests, ULONG count);
MHI_STATUS MhiQueueRscTransfer(PMHI_TRANSFER_REQUEST request);

// Called with the slot's spin lock held. 0; 1 bad request or closed channel;
// 3 no room; 7 error state or the device cannot be woken; 11 an inbound
// hardware request needing more than one element. An inbound request larger
// than the free room is queued cut to the elements that fit (it completes
// with fewer bytes); an outbound one is refused with 3, since a message sent
// in part is a corrupt message.
MHI_STATUS MhiBuildTransferElements(PMHI_CORE core, ULONG slot, PMHI_TRANSFER_REQUEST request);
MHI_STATUS MhiBuildRscTransferElement(PMHI_CORE core, ULONG slot, PMHI_TRANSFER_REQUEST request);

// Elements that can still be reserved on a ring: one element always stays
// free to tell a full ring from an empty one.
ULONG64 MhiRingReservableCount(ULONG slot, const MHI_RING_CONTEXT* context, ULONG64 n);
