// The transmit path's frame filling: packets of a TX queue's rings copied
// as QMAP frames into an uplink buffer. The plain path fills whole batches;
// other senders of the same rings reuse the steps.
#pragma once

#include "QmapLink.h"

// The IP bytes of the packet at `index` of the packet ring: the sum of its
// fragments' valid lengths.
ULONG64 QmapTxPacketLength(const QMAP_TXQUEUE_CONTEXT* context, ULONG index);
// Copies the packet at `index` as a frame to `frame` (room for the whole
// frame checked by the caller); the bytes the frame occupies.
ULONG QmapTxAppendFrame(const QMAP_TXQUEUE_CONTEXT* context, ULONG index, ULONG length, PUCHAR frame);
// Moves both rings' NextIndex past the packet at the packet ring's NextIndex.
void QmapTxAdvancePacket(const QMAP_TXQUEUE_CONTEXT* context);
// Gives every packet looked at back to NetAdapterCx: BeginIndex to NextIndex in both rings.
void QmapTxReturnPackets(const QMAP_TXQUEUE_CONTEXT* context);

// Without flow control: batches of at most ten packets, one uplink buffer
// each, until the ring is empty or no buffer is free (that status then).
NTSTATUS QmapTxAggregate(NETPACKETQUEUE queue);
