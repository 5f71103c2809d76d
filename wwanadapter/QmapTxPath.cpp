// The transmit path: the advance with its gate on the modem's execution
// environment, the plain aggregation of a TX queue's packets into uplink
// buffers, and the word to the queue that a buffer completed.
#include "QmapTxPath.h"

#include "QmapChannels.h"
#include "QmapDfc.h"
#include "QmapFormat.h"
#include "ZNetTrace.h"

namespace {

// What one uplink buffer got.
struct QMAP_TX_FILL {
    ULONG Used;  // bytes
    ULONG Frames;
    ULONG Dropped;  // packets no buffer can carry
    ULONG Offloaded;  // frames whose checksum the modem is asked for
};

// Up to `count` packets from NextIndex into `buffer`. A packet whose frame
// does not fit what is left waits at NextIndex for the next buffer; one
// that would not fit an empty buffer either, or carries no byte, can never
// be sent and is dropped, else it would hold the queue for good.
QMAP_TX_FILL QmapTxFill(const QMAP_TXQUEUE_CONTEXT* context, PUCHAR buffer, ULONG count) {
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    QMAP_TX_FILL fill = {};
    for (ULONG i = 0; i < count; ++i) {
        const ULONG index = packets->NextIndex;
        ULONG64 length = 0;
        ULONG frameBytes = 0;
        const QMAP_TX_LOOK look = QmapTxLook(context, &length, &frameBytes);
        if (look != QMAP_TX_FRAME) {
            if (look == QMAP_TX_DROP) ++fill.Dropped;
            continue;
        }
        if (frameBytes > QMAP_UL_BUFFER_BYTES - fill.Used) break;
        fill.Used += QmapTxAppendFrame(context, index, static_cast<ULONG>(length), buffer + fill.Used, &fill.Offloaded);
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
        if (fill.Offloaded != 0) InterlockedExchangeAdd64(&session->PacketsChecksumOffloaded, fill.Offloaded);
        return;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: uplink buffer of %u frames refused, not resent",
                session->SessionId, fill.Frames);
    InterlockedExchangeAdd64(&session->PacketsFailed, fill.Frames);
}

}  // namespace

QMAP_TX_LOOK QmapTxLook(const QMAP_TXQUEUE_CONTEXT* context, ULONG64* length, ULONG* frameBytes) {
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    const ULONG index = packets->NextIndex;
    const NET_PACKET* packet = NetRingGetPacketAtIndex(packets, index);
    if (packet->Ignore || packet->Scratch) {
        QmapTxAdvancePacket(context);
        return QMAP_TX_PASS;
    }
    *length = QmapTxPacketLength(context, index);
    *frameBytes = *length != 0 && *length <= QMAP_UL_BUFFER_BYTES
                      ? QmapUlFrameBytes(context->Session->Qmap, static_cast<ULONG>(*length))
                      : 0;
    if (*frameBytes != 0 && *frameBytes <= QMAP_UL_BUFFER_BYTES) return QMAP_TX_FRAME;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: a %llu-byte packet fits no uplink buffer, dropped",
                context->MuxId, static_cast<unsigned long long>(*length));
    QmapTxAdvancePacket(context);
    return QMAP_TX_DROP;
}

// Packets go back as soon as their buffer is queued (or refused: a refused
// batch is not resent); the buffer's completion only frees it. The buffer is
// not cleared first: each frame writes all of its bytes, pad and checksum
// header included, and the transfer ends with the last frame.
NTSTATUS QmapTxAggregate(PQMAP_TXQUEUE_CONTEXT context) {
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
        QmapTxSubmit(qmap, session, buffer, QmapTxFill(context, buffer->VirtualAddress,
                                                       count < QMAP_UL_MAX_FRAMES ? count : QMAP_UL_MAX_FRAMES));
        QmapTxReturnPackets(context);
    }
    return STATUS_SUCCESS;
}

// Outside mission mode nothing leaves: the packets wait in the ring for an
// advance after the modem is back.
void QmapEvtTxQueueAdvance(NETPACKETQUEUE queue) {
    const PQMAP_TXQUEUE_CONTEXT context = QmapGetTxQueueContext(queue);
    const LONG state = InterlockedCompareExchange(&context->Session->Qmap->MhiState, 0, 0);
    if (state != MHI_EE_AMSS) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_QMAP, "TX advance skipped in MHI state %d", state);
        ZNetDebugPrint(DPFLTR_ERROR_LEVEL, "QMAP: Skip TxQueueAdvance, MHI state =%d\n", state);
        return;
    }
    if (DfcIsComplete(context->Session->Qmap)) QmapTxAggregateDfc(context);
    else QmapTxAggregate(context);
}

// Clearing the armed flag first makes one notification per arming. With flow
// control the queue hears only when it has allowance and a free buffer.
void QmapNotifyTxCompletions(QMAP_SESSION_HANDLE session) {
    if (session == nullptr || !session->Registered) return;
    QMAP_TXQUEUE_SLOT& slot = session->TxQueues[0];  // the adapter reports one TX queue
    if (!slot.NotificationArmed) return;
    const PQMAP_CONTEXT qmap = session->Qmap;
    if (DfcIsComplete(qmap) && (DfcRemaining(session) == 0 || qmap->UplinkFree.Free == 0)) return;
    if (InterlockedCompareExchange(&slot.NotificationArmed, 0, 1) == 1 && slot.Queue != nullptr)
        NetTxQueueNotifyMoreCompletedPacketsAvailable(slot.Queue);
}
