// The transmit path: the advance with its gate on the modem's execution
// environment, the plain aggregation of a TX queue's packets into uplink
// buffers, and the word to the queue that a buffer completed.
#include "QmapTxPath.h"

#include "QmapChannels.h"
#include "QmapFormat.h"
#include "ZNetTrace.h"

namespace {

// What one uplink buffer got.
struct QMAP_TX_FILL {
    ULONG Used;  // bytes
    ULONG Frames;
    ULONG Dropped;  // packets no buffer can carry
};

BOOLEAN QmapTxLayer4ChecksumRequired(const QMAP_TXQUEUE_CONTEXT* context, ULONG index) {
    return context->ChecksumExtension.Enabled &&
           NetExtensionGetPacketChecksum(&context->ChecksumExtension, index)->Layer4 ==
               NetPacketTxChecksumActionRequired;
}

// Up to `count` packets from NextIndex into `buffer`. A packet whose frame
// does not fit what is left waits at NextIndex for the next buffer; one
// that would not fit an empty buffer either, or carries no byte, can never
// be sent and is dropped, else it would hold the queue for good.
QMAP_TX_FILL QmapTxFill(const QMAP_TXQUEUE_CONTEXT* context, PUCHAR buffer, ULONG count) {
    const QMAP_CONTEXT* qmap = context->Session->Qmap;
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    QMAP_TX_FILL fill = {};
    for (ULONG i = 0; i < count; ++i) {
        const ULONG index = packets->NextIndex;
        const NET_PACKET* packet = NetRingGetPacketAtIndex(packets, index);
        if (packet->Ignore || packet->Scratch) {
            QmapTxAdvancePacket(context);
            continue;
        }
        const ULONG64 length = QmapTxPacketLength(context, index);
        const ULONG frameBytes =
            length != 0 && length <= QMAP_UL_BUFFER_BYTES ? QmapUlFrameBytes(qmap, static_cast<ULONG>(length)) : 0;
        if (frameBytes == 0 || frameBytes > QMAP_UL_BUFFER_BYTES) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: a %llu-byte packet fits no uplink buffer, dropped",
                        context->MuxId, static_cast<unsigned long long>(length));
            ++fill.Dropped;
            QmapTxAdvancePacket(context);
            continue;
        }
        if (frameBytes > QMAP_UL_BUFFER_BYTES - fill.Used) break;
        fill.Used += QmapTxAppendFrame(context, index, static_cast<ULONG>(length), buffer + fill.Used);
        ++fill.Frames;
        QmapTxAdvancePacket(context);
    }
    return fill;
}

// Queues a filled buffer for the session and counts it; an empty one goes back.
void QmapTxSubmit(PQMAP_CONTEXT qmap, QMAP_SESSION_HANDLE session, PQMAP_UL_BUFFER buffer, const QMAP_TX_FILL& fill) {
    if (fill.Dropped != 0) InterlockedExchangeAdd64(&session->PacketsFailed, fill.Dropped);
    if (fill.Frames == 0) {
        QmapReleaseUlBuffer(qmap, buffer);
        return;
    }
    if (NT_SUCCESS(QmapSubmitUlBuffer(qmap, buffer, fill.Used, session))) {
        InterlockedExchangeAdd64(&session->PacketsSent, fill.Frames);
        InterlockedExchangeAdd64(&session->BytesSent, fill.Used);
        return;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: uplink buffer of %u frames refused, not resent",
                session->SessionId, fill.Frames);
    InterlockedExchangeAdd64(&session->PacketsFailed, fill.Frames);
}

}  // namespace

ULONG64 QmapTxPacketLength(const QMAP_TXQUEUE_CONTEXT* context, ULONG index) {
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(context->Rings);
    const NET_PACKET* packet = NetRingGetPacketAtIndex(packets, index);
    ULONG64 length = 0;
    for (ULONG k = 0; k < packet->FragmentCount; ++k)
        length += NetRingGetFragmentAtIndex(fragments, NetRingAdvanceIndex(fragments, packet->FragmentIndex, k))
                      ->ValidLength;
    return length;
}

ULONG QmapTxAppendFrame(const QMAP_TXQUEUE_CONTEXT* context, ULONG index, ULONG length, PUCHAR frame) {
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
    return QmapFinishUlFrame(qmap, context->Session, frame, length, context->MuxId,
                             context->ChecksumExtension.Enabled, QmapTxLayer4ChecksumRequired(context, index));
}

void QmapTxAdvancePacket(const QMAP_TXQUEUE_CONTEXT* context) {
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(context->Rings);
    const NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packets->NextIndex);
    fragments->NextIndex = NetRingAdvanceIndex(fragments, fragments->NextIndex, packet->FragmentCount);
    packets->NextIndex = NetRingIncrementIndex(packets, packets->NextIndex);
}

void QmapTxReturnPackets(const QMAP_TXQUEUE_CONTEXT* context) {
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(context->Rings);
    packets->BeginIndex = packets->NextIndex;
    fragments->BeginIndex = fragments->NextIndex;
}

// Packets go back as soon as their buffer is queued (or refused: a refused
// batch is not resent); the buffer's completion only frees it.
NTSTATUS QmapTxAggregate(NETPACKETQUEUE queue) {
    const PQMAP_TXQUEUE_CONTEXT context = QmapGetTxQueueContext(queue);
    const QMAP_SESSION_HANDLE session = context->Session;
    const PQMAP_CONTEXT qmap = session->Qmap;
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    while (packets->NextIndex != packets->EndIndex) {
        const ULONG count = NetRingGetRangeCount(packets, packets->NextIndex, packets->EndIndex);
        PQMAP_UL_BUFFER buffer = nullptr;
        const NTSTATUS status = QmapAcquireUlBuffer(qmap, &buffer);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_QMAP, "session %u: no uplink buffer %!STATUS!, %u packets wait",
                        context->MuxId, status, count);
            return status;
        }
        RtlZeroMemory(buffer->VirtualAddress, QMAP_UL_BUFFER_BYTES);
        QmapTxSubmit(qmap, session, buffer, QmapTxFill(context, buffer->VirtualAddress,
                                                       count < QMAP_UL_MAX_FRAMES ? count : QMAP_UL_MAX_FRAMES));
        QmapTxReturnPackets(context);
    }
    return STATUS_SUCCESS;
}

// Outside mission mode nothing leaves: the packets wait in the ring for an
// advance after the modem is back.
void QmapEvtTxQueueAdvance(NETPACKETQUEUE queue) {
    const PQMAP_CONTEXT qmap = QmapGetTxQueueContext(queue)->Session->Qmap;
    const LONG state = InterlockedCompareExchange(&qmap->MhiState, 0, 0);
    if (state != MHI_EE_AMSS) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_QMAP, "TX advance skipped in MHI state %d", state);
        ZNetDebugPrint(DPFLTR_ERROR_LEVEL, "QMAP: Skip TxQueueAdvance, MHI state =%d\n", state);
        return;
    }
    QmapTxAggregate(queue);
}

// Clearing the armed flag first makes one notification per arming.
void QmapNotifyTxCompletions(QMAP_SESSION_HANDLE session) {
    if (session == nullptr || !session->Registered) return;
    QMAP_TXQUEUE_SLOT& slot = session->TxQueues[0];  // the adapter reports one TX queue
    if (InterlockedCompareExchange(&slot.NotificationArmed, 0, 1) == 1 && slot.Queue != nullptr)
        NetTxQueueNotifyMoreCompletedPacketsAvailable(slot.Queue);
}
