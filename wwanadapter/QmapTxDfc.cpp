// The flow-controlled side of the transmit path: batches spend the session's
// remaining allowance; while it is short, packets wait for a grant or, with
// many ACK-size packets going out, those leave at once and the larger ones
// wait in the device's cache (dropped only when it is full). The once-a-second
// count of ACK-size packets decides between the two.
#include "QmapChannels.h"
#include "QmapDfc.h"
#include "QmapFormat.h"
#include "QmapTxPath.h"
#include "ZNetTrace.h"

NTSTATUS QmapCreateTxStatsTimer(PQMAP_CONTEXT qmap);

namespace {

constexpr ULONG64 QMAP_ACK_PAYLOAD = 64;        // the batch path counts these as ACKs
constexpr ULONG64 QMAP_CACHE_ACK_PAYLOAD = 65;  // the cache paths send these at once
constexpr LONGLONG QMAP_SECOND = -10'000'000LL;

NET_RING* QmapPackets(const QMAP_TXQUEUE_CONTEXT* context) { return NetRingCollectionGetPacketRing(context->Rings); }

// What one uplink buffer got.
struct QMAP_TX_BATCH {
    ULONG Used;
    ULONG Frames;
    ULONG Offloaded;  // frames whose checksum the modem is asked for
    ULONG Acks;       // ACK-size frames, counted once per batch
};

// Counts `count` ACK-size packets sent and starts the statistics timer when it is not running.
void QmapCountAcks(DFC_CONTEXT& dfc, ULONG count) {
    if (count == 0) return;
    InterlockedExchangeAdd(&dfc.AckCount, static_cast<LONG>(count));
    if (!dfc.TimerRunning && InterlockedCompareExchange(&dfc.TimerRunning, 1, 0) == 0)
        WdfTimerStart(dfc.StatsTimer, QMAP_SECOND);
}

// Queues what a batch used and counts it; refused, its frames are counted failed.
BOOLEAN QmapTxSubmitBatch(PQMAP_CONTEXT qmap, QMAP_SESSION_HANDLE session, PQMAP_UL_BUFFER buffer,
                          const QMAP_TX_BATCH& batch) {
    if (batch.Frames == 0) {
        QmapReleaseUlBuffer(qmap, buffer);
        return FALSE;
    }
    if (!NT_SUCCESS(QmapSubmitUlBuffer(qmap, buffer, batch.Used, session))) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: uplink buffer of %u frames refused, not resent",
                    session->SessionId, batch.Frames);
        InterlockedExchangeAdd64(&session->PacketsFailed, batch.Frames);
        return FALSE;
    }
    InterlockedExchangeAdd64(&session->PacketsSent, batch.Frames);
    InterlockedExchangeAdd64(&session->BytesSent, batch.Used);
    if (batch.Offloaded != 0) InterlockedExchangeAdd64(&session->PacketsChecksumOffloaded, batch.Offloaded);
    return TRUE;
}

// The packet's IP bytes up to the first sum above 65: whether it is an ACK for the cache paths.
BOOLEAN QmapIsCacheAck(const QMAP_TXQUEUE_CONTEXT* context, ULONG index) {
    const NET_PACKET* packet = NetRingGetPacketAtIndex(QmapPackets(context), index);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(context->Rings);
    ULONG64 length = 0;
    for (ULONG k = 0; k < packet->FragmentCount && length <= QMAP_CACHE_ACK_PAYLOAD; ++k)
        length += NetRingGetFragmentAtIndex(fragments, NetRingAdvanceIndex(fragments, packet->FragmentIndex, k))
                      ->ValidLength;
    return length <= QMAP_CACHE_ACK_PAYLOAD;
}

// Appends the ACK at NextIndex to the batch (its Scratch bit set) and moves past it.
void QmapTxAppendAck(PQMAP_TXQUEUE_CONTEXT context, PUCHAR buffer, QMAP_TX_BATCH& batch) {
    NET_RING* packets = QmapPackets(context);
    const ULONG index = packets->NextIndex;
    const ULONG length = static_cast<ULONG>(QmapTxPacketLength(context, index));
    NetRingGetPacketAtIndex(packets, index)->Scratch = 1;
    batch.Used += QmapTxAppendFrame(context, index, length, buffer + batch.Used, &batch.Offloaded);
    ++batch.Frames;
    QmapCountAcks(context->Session->Qmap->Dfc, 1);
    QmapTxAdvancePacket(context);
}

// A frame of more than 1536 bytes fits no node: dropped and counted.
void QmapCacheFrame(PQMAP_TXQUEUE_CONTEXT context) {
    PQMAP_CONTEXT qmap = context->Session->Qmap;
    DFC_CONTEXT& dfc = qmap->Dfc;
    const ULONG index = QmapPackets(context)->NextIndex;
    const ULONG64 length = QmapTxPacketLength(context, index);
    const ULONG bytes = length <= QMAP_UL_CACHE_FRAME_BYTES ? QmapUlFrameBytes(qmap, static_cast<ULONG>(length)) : 0;
    if (bytes == 0 || bytes > QMAP_UL_CACHE_FRAME_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: a %llu-byte packet fits no cache node, dropped",
                    context->MuxId, static_cast<unsigned long long>(length));
        InterlockedIncrement64(&dfc.OversizeDrops);
        InterlockedIncrement64(&context->Session->PacketsFailed);
        return;
    }
    dfc.CacheWrite = dfc.CacheWrite->Next;
    ULONG offloaded = 0;  // a cached frame's offload is not counted
    QmapTxAppendFrame(context, index, static_cast<ULONG>(length), dfc.CacheWrite->Frame, &offloaded);
    const LONG cached = InterlockedIncrement(&dfc.CachedCount);
    if (cached > dfc.CachePeak) InterlockedExchange(&dfc.CachePeak, cached);
}

// Cache full: the ACK-size packets go out, the larger ones looked at are dropped.
NTSTATUS DfcTxAckOnly(PQMAP_TXQUEUE_CONTEXT context) {
    QMAP_SESSION_HANDLE session = context->Session;
    PQMAP_CONTEXT qmap = session->Qmap;
    PQMAP_UL_BUFFER buffer = nullptr;
    const NTSTATUS status = QmapAcquireUlBuffer(qmap, &buffer);
    if (!NT_SUCCESS(status)) return status;
    NET_RING* packets = QmapPackets(context);
    QMAP_TX_BATCH batch = {};
    ULONG dropped = 0;
    while (packets->NextIndex != packets->EndIndex && batch.Frames < QMAP_UL_MAX_FRAMES) {
        const NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packets->NextIndex);
        if (packet->Ignore || packet->Scratch || !QmapIsCacheAck(context, packets->NextIndex)) {
            if (!packet->Ignore && !packet->Scratch) ++dropped;
            QmapTxAdvancePacket(context);
            continue;
        }
        QmapTxAppendAck(context, buffer->VirtualAddress, batch);
    }
    QmapTxSubmitBatch(qmap, session, buffer, batch);
    InterlockedExchangeAdd64(&session->PacketsFailed, dropped);
    InterlockedExchangeAdd64(&qmap->Dfc.CacheDrops, dropped);
    QmapTxReturnPackets(context);
    ZNetDebugPrint(DPFLTR_ERROR_LEVEL, "QMAP: dropped packets: %d, acks sent: %d cache size = %d\n", dropped,
                   batch.Frames, qmap->DfcCacheSize);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "uplink cache: full, peak %d frame(s), %lld dropped",
                qmap->Dfc.CachePeak, qmap->Dfc.CacheDrops + qmap->Dfc.OversizeDrops);
    return STATUS_SUCCESS;
}

// Allowance short, ACK rate high: ACKs out at once, the larger packets into
// the cache (cache lock held).
void DfcCacheTxPackets(PQMAP_TXQUEUE_CONTEXT context) {
    QMAP_SESSION_HANDLE session = context->Session;
    PQMAP_CONTEXT qmap = session->Qmap;
    DFC_CONTEXT& dfc = qmap->Dfc;
    if (dfc.CachedCount == 0) {
        dfc.CacheWrite = dfc.CacheFirst;
        dfc.CacheRead = dfc.CacheFirst->Next;
    }
    PQMAP_UL_BUFFER buffer = nullptr;
    const NTSTATUS status = QmapAcquireUlBuffer(qmap, &buffer);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_QMAP, "session %u: no uplink buffer for ACKs %!STATUS!",
                    context->MuxId, status);
        return;
    }
    NET_RING* packets = QmapPackets(context);
    QMAP_TX_BATCH batch = {};
    while (static_cast<ULONG>(dfc.CachedCount) < qmap->DfcCacheSize && packets->NextIndex != packets->EndIndex &&
           batch.Frames < QMAP_UL_MAX_FRAMES) {
        const NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packets->NextIndex);
        if (packet->Ignore || packet->Scratch) {
            QmapTxAdvancePacket(context);
            continue;
        }
        if (QmapIsCacheAck(context, packets->NextIndex)) {
            QmapTxAppendAck(context, buffer->VirtualAddress, batch);
            continue;
        }
        QmapCacheFrame(context);
        QmapTxAdvancePacket(context);
    }
    QmapTxSubmitBatch(qmap, session, buffer, batch);  // ACKs do not spend the allowance
    if (static_cast<ULONG>(dfc.CachedCount) >= qmap->DfcCacheSize) DfcTxAckOnly(context);
    QmapTxReturnPackets(context);
}

// Packets wait for allowance and nothing is in flight whose completion would ask: ask now.
void QmapTxQueryWhenStalled(const QMAP_TXQUEUE_CONTEXT* context) {
    QMAP_SESSION_HANDLE session = context->Session;
    const NET_RING* packets = QmapPackets(context);
    if (packets->NextIndex == packets->EndIndex || session->Flow.QueryPending ||
        InterlockedCompareExchange64(&session->Flow.BytesInFlight, 0, 0) != 0)
        return;
    const NTSTATUS status = DfcSendQuery(session);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: stalled, query not sent %!STATUS!",
                    session->SessionId, status);
}

// One batch of at most ten packets within `remaining`; FALSE when a packet waits for more allowance.
BOOLEAN QmapTxFillDfc(PQMAP_TXQUEUE_CONTEXT context, PUCHAR buffer, ULONG count, LONG64 remaining,
                      QMAP_TX_BATCH& batch, ULONG& dropped) {
    PQMAP_CONTEXT qmap = context->Session->Qmap;
    NET_RING* packets = QmapPackets(context);
    for (ULONG i = 0; i < count; ++i) {
        const ULONG index = packets->NextIndex;
        ULONG64 length = 0;
        ULONG bytes = 0;
        const QMAP_TX_LOOK look = QmapTxLook(context, &length, &bytes);
        if (look != QMAP_TX_FRAME) {
            if (look == QMAP_TX_DROP) ++dropped;
            continue;
        }
        if (bytes > QMAP_UL_BUFFER_BYTES - batch.Used) return TRUE;
        if (batch.Used + bytes > static_cast<ULONG64>(remaining)) {
            InterlockedIncrement64(&qmap->Dfc.FlowBlocked);
            return FALSE;
        }
        if (length <= QMAP_ACK_PAYLOAD) ++batch.Acks;
        batch.Used += QmapTxAppendFrame(context, index, static_cast<ULONG>(length), buffer + batch.Used,
                                        &batch.Offloaded);
        ++batch.Frames;
        QmapTxAdvancePacket(context);
    }
    return TRUE;
}

}  // namespace

// Sends cached frames while the caller's session has allowance; the transfer
// is accounted to session slot 0, whichever session cached the frames (cache lock held).
void DfcFlushCache(PQMAP_CONTEXT qmap, QMAP_SESSION_HANDLE session) {
    DFC_CONTEXT& dfc = qmap->Dfc;
    QMAP_SESSION_HANDLE slot0 = &qmap->Sessions[0];
    while (dfc.CachedCount > 0 && DfcRemaining(session) > 0) {
        PQMAP_UL_BUFFER buffer = nullptr;
        const NTSTATUS status = QmapAcquireUlBuffer(qmap, &buffer);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_QMAP, "no uplink buffer for the cache %!STATUS!", status);
            return;
        }
        LONG64 remaining = DfcRemaining(session);
        QMAP_TX_BATCH batch = {};
        const ULONG cached = static_cast<ULONG>(dfc.CachedCount);
        const ULONG count = cached < QMAP_UL_MAX_FRAMES ? cached : QMAP_UL_MAX_FRAMES;
        for (ULONG i = 0; i < count; ++i) {
            QMAP_UL_CACHE_ENTRY* node = dfc.CacheRead;
            const ULONG size = qmap->UplinkHeaderSize + QmapGet16(node->Frame + 2);
            if (size > remaining) {
                remaining = 0;
                break;
            }
            RtlCopyMemory(buffer->VirtualAddress + batch.Used, node->Frame, size);
            RtlZeroMemory(node->Frame, sizeof(node->Frame));
            batch.Used += size;
            ++batch.Frames;
            remaining -= size;
            InterlockedDecrement(&dfc.CachedCount);
            dfc.CacheRead = node->Next;
        }
        if (batch.Frames != 0 && QmapTxSubmitBatch(qmap, slot0, buffer, batch)) DfcConsume(session, batch.Used);
        else if (batch.Frames == 0) QmapReleaseUlBuffer(qmap, buffer);
        if (remaining == 0 && dfc.CachedCount > 0) DfcConsume(session, ~ULONG64{0});  // the next frame needs more: 0 left
    }
    if (dfc.CachedCount != 0 || dfc.CacheRead == nullptr) return;
    dfc.CacheRead = dfc.CacheWrite = nullptr;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "uplink cache: emptied, peak %d frame(s), %lld dropped",
                dfc.CachePeak, dfc.CacheDrops + dfc.OversizeDrops);
}

NTSTATUS QmapTxAggregateDfc(PQMAP_TXQUEUE_CONTEXT context) {
    QMAP_SESSION_HANDLE session = context->Session;
    PQMAP_CONTEXT qmap = session->Qmap;
    DFC_CONTEXT& dfc = qmap->Dfc;
    KIRQL irql;
    KeAcquireSpinLock(&dfc.CacheLock, &irql);
    if (dfc.CachedCount > 0) DfcFlushCache(qmap, session);
    const BOOLEAN blocked = DfcRemaining(session) < DFC_MIN_SEND_BYTES || dfc.CachedCount > 0;
    if (blocked && dfc.AckRateHigh) DfcCacheTxPackets(context);
    KeReleaseSpinLock(&dfc.CacheLock, irql);
    if (blocked) {
        InterlockedIncrement64(&dfc.FlowBlocked);
        QmapTxQueryWhenStalled(context);
        return STATUS_SUCCESS;
    }
    // Each batch is checked against what is left; what was spent comes off
    // Remaining under the flow lock once, at the end. A grant or end marker
    // meanwhile that leaves less is taken at the next batch.
    NET_RING* packets = QmapPackets(context);
    LONG64 remaining = DfcRemaining(session);
    ULONG64 spent = 0;
    ULONG acks = 0;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN allowed = TRUE;
    while (allowed && packets->NextIndex != packets->EndIndex) {
        const LONG64 shared = session->Flow.Remaining;
        if (shared < remaining) remaining = shared;
        const ULONG count = NetRingGetRangeCount(packets, packets->NextIndex, packets->EndIndex);
        PQMAP_UL_BUFFER buffer = nullptr;
        status = QmapAcquireUlBuffer(qmap, &buffer);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_QMAP, "session %u: no uplink buffer %!STATUS!", context->MuxId,
                        status);
            break;
        }
        QMAP_TX_BATCH batch = {};
        ULONG dropped = 0;
        allowed = QmapTxFillDfc(context, buffer->VirtualAddress, count < QMAP_UL_MAX_FRAMES ? count : QMAP_UL_MAX_FRAMES,
                                remaining, batch, dropped);
        acks += batch.Acks;
        if (dropped != 0) InterlockedExchangeAdd64(&session->PacketsFailed, dropped);
        if (QmapTxSubmitBatch(qmap, session, buffer, batch)) {
            remaining -= batch.Used;
            spent += batch.Used;
        }
        QmapTxReturnPackets(context);
    }
    if (spent != 0) DfcConsume(session, spent);
    QmapCountAcks(dfc, acks);
    if (!allowed) QmapTxQueryWhenStalled(context);
    return status;
}

NTSTATUS QmapCreateTxStatsTimer(PQMAP_CONTEXT qmap) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT_PERIODIC(&config, QmapEvtTxStatsTimer, 1000);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = qmap->Device;
    return WdfTimerCreate(&config, &attributes, &qmap->Dfc.StatsTimer);
}

// Once a second while running: the last second's ACK count sets or clears the
// high-rate flag; a second without ACKs stops the timer.
void QmapEvtTxStatsTimer(WDFTIMER timer) {
    PQMAP_CONTEXT qmap = QmapGetContext(static_cast<WDFDEVICE>(WdfTimerGetParentObject(timer)));
    DFC_CONTEXT& dfc = qmap->Dfc;
    const ULONG count = static_cast<ULONG>(InterlockedExchange(&dfc.AckCount, 0));
    InterlockedExchange(&dfc.AckRateHigh, count >= qmap->AckThreshold ? 1 : 0);
    if (count == 0) {
        WdfTimerStop(timer, FALSE);
        InterlockedExchange(&dfc.TimerRunning, 0);
    }
}
