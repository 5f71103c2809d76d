// The transmit path's frame filling: packets of a TX queue's rings copied
// as QMAP frames into an uplink buffer. The plain path fills whole batches;
// other senders of the same rings reuse the steps (inline: they run for
// every packet).
#pragma once

#include "QmapFormat.h"
#include "QmapLink.h"

// Whether the stack left the packet's layer-4 checksum to the offload.
inline BOOLEAN QmapTxLayer4ChecksumRequired(const QMAP_TXQUEUE_CONTEXT* context, ULONG index) {
    return context->ChecksumExtension.Enabled &&
           NetExtensionGetPacketChecksum(&context->ChecksumExtension, index)->Layer4 ==
               NetPacketTxChecksumActionRequired;
}

// The IP bytes of the packet at `index` of the packet ring: the sum of its
// fragments' valid lengths.
inline ULONG64 QmapTxPacketLength(const QMAP_TXQUEUE_CONTEXT* context, ULONG index) {
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(context->Rings);
    const NET_PACKET* packet = NetRingGetPacketAtIndex(packets, index);
    ULONG64 length = 0;
    for (ULONG k = 0; k < packet->FragmentCount; ++k)
        length += NetRingGetFragmentAtIndex(fragments, NetRingAdvanceIndex(fragments, packet->FragmentIndex, k))
                      ->ValidLength;
    return length;
}

// Copies the packet at `index` as a frame to `frame` (room for the whole
// frame checked by the caller); the bytes the frame occupies. *offloaded
// grows by one when the modem is asked for the packet's checksum.
inline ULONG QmapTxAppendFrame(const QMAP_TXQUEUE_CONTEXT* context, ULONG index, ULONG length, PUCHAR frame,
                               ULONG* offloaded) {
    const QMAP_CONTEXT* qmap = context->Session->Qmap;
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(context->Rings);
    const NET_PACKET* packet = NetRingGetPacketAtIndex(packets, index);
    PUCHAR to = QmapUlPayload(qmap, frame);
    for (ULONG k = 0; k < packet->FragmentCount; ++k) {
        const ULONG at = NetRingAdvanceIndex(fragments, packet->FragmentIndex, k);
        const NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fragments, at);
        const auto* from = static_cast<const UCHAR*>(
            NetExtensionGetFragmentVirtualAddress(&context->VirtualAddressExtension, at)->VirtualAddress);
        RtlCopyMemory(to, from + fragment->Offset, static_cast<SIZE_T>(fragment->ValidLength));
        to += fragment->ValidLength;
    }
    BOOLEAN asked = FALSE;
    const ULONG bytes = QmapWriteUlFrame(qmap, context->Session, frame, length, context->MuxId,
                                         context->ChecksumExtension.Enabled, QmapTxLayer4ChecksumRequired(context, index),
                                         &asked);
    *offloaded += asked;
    return bytes;
}

// The packet at the packet ring's NextIndex: passed over (Ignore or Scratch
// set) or dropped (no buffer can carry it, or no byte), both moved past;
// else a frame of *frameBytes for its *length IP bytes, left at NextIndex.
enum QMAP_TX_LOOK { QMAP_TX_PASS, QMAP_TX_DROP, QMAP_TX_FRAME };
QMAP_TX_LOOK QmapTxLook(const QMAP_TXQUEUE_CONTEXT* context, ULONG64* length, ULONG* frameBytes);
// Moves both rings' NextIndex past the packet at the packet ring's NextIndex.
inline void QmapTxAdvancePacket(const QMAP_TXQUEUE_CONTEXT* context) {
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(context->Rings);
    const NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packets->NextIndex);
    fragments->NextIndex = NetRingAdvanceIndex(fragments, fragments->NextIndex, packet->FragmentCount);
    packets->NextIndex = NetRingIncrementIndex(packets, packets->NextIndex);
}

// Gives every packet looked at back to NetAdapterCx: BeginIndex to NextIndex in both rings.
inline void QmapTxReturnPackets(const QMAP_TXQUEUE_CONTEXT* context) {
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(context->Rings);
    packets->BeginIndex = packets->NextIndex;
    fragments->BeginIndex = fragments->NextIndex;
}

// Without flow control: batches of at most ten packets, one uplink buffer
// each, until the ring is empty or no buffer is free (that status then).
NTSTATUS QmapTxAggregate(PQMAP_TXQUEUE_CONTEXT context);
