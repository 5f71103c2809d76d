// The receive path: a downlink buffer split into its frames, each lent in
// place to the RX queue its session and the receive-scaling hash choose,
// and the buffer queued again once the last of them is back.
#include "QmapChannels.h"
#include "QmapFormat.h"
#include "ZNetTrace.h"

namespace {

constexpr ULONG QMAP_IPV4_HEADER = 20;
constexpr ULONG QMAP_IPV6_HEADER = 40;
constexpr ULONG QMAP_PORTS_BYTES = 4;
constexpr ULONG QMAP_RSS_KEY_WORDS = 10;

ULONG QmapGet32(const UCHAR* p) {
    return (ULONG{p[0]} << 24) | (ULONG{p[1]} << 16) | (ULONG{p[2]} << 8) | p[3];
}

// Where the addresses and the ports of a TCP or UDP packet lie, each read
// within the packet's `length` bytes; FALSE for anything else.
BOOLEAN QmapFlowFields(const UCHAR* packet, ULONG length, const UCHAR** addresses, ULONG* addressBytes,
                       const UCHAR** ports) {
    if (length == 0) return FALSE;
    switch (packet[0] >> 4) {
    case 4: {
        const ULONG header = (packet[0] & 0x0F) * 4u;
        if (length < QMAP_IPV4_HEADER || header < QMAP_IPV4_HEADER || header + QMAP_PORTS_BYTES > length) return FALSE;
        if (packet[9] != QMAP_IPPROTO_TCP && packet[9] != QMAP_IPPROTO_UDP) return FALSE;
        *addresses = packet + 12;
        *addressBytes = 8;
        *ports = packet + header;
        return TRUE;
    }
    case 6:
        if (length < QMAP_IPV6_HEADER + QMAP_PORTS_BYTES) return FALSE;
        if (packet[6] != QMAP_IPPROTO_TCP && packet[6] != QMAP_IPPROTO_UDP) return FALSE;
        *addresses = packet + 8;
        *addressBytes = 32;
        *ports = packet + QMAP_IPV6_HEADER;
        return TRUE;
    default:
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_QMAP, "downlink packet of IP version %u not hashed", packet[0] >> 4);
        return FALSE;
    }
}

// The slot of the frame's session and the RX queue it goes to: queue 0 in
// low power (the first frame there calls the wake routine), else by hash.
ULONG QmapChooseRxSlot(PQMAP_CONTEXT qmap, QMAP_SESSION_HANDLE session, PUCHAR packet, ULONG length,
                                    ULONG* flows) {
    if (session->PowerState != 0) {
        PQMAP_SESSION_WAKE_CALLBACK wake = session->WakeRoutine;
        if (InterlockedCompareExchange(&session->WakeArmed, 0, 1) == 1 && wake != nullptr)
            wake(session->Device, session->Adapter, packet, length);
        return 0;
    }
    if (!session->RssEnabled) return 0;
    return session->RssTable[QmapRssHash(qmap, packet, length, session, flows)] % QMAP_SESSION_QUEUES;
}

// Hands record `packet` to RX queue slot `index` of its session: FALSE
// when the session is gone or leaving (it closes its slots under their locks).
BOOLEAN QmapPublishRxPacket(PQMAP_CONTEXT qmap, QMAP_SESSION_HANDLE session, ULONG index, QMAP_RX_PACKET* packet) {
    PQMAP_RXQUEUE_SLOT slot = &session->RxQueues[index];
    KIRQL irql;
    KeAcquireSpinLock(QmapRxSlotLock(qmap, packet->MuxId, index), &irql);
    const BOOLEAN open = session->RxOpen != 0;
    if (open) {
        InsertTailList(&slot->PendingList, &packet->Link);
        InterlockedIncrement(&slot->PendingCount);
        if (InterlockedExchange(&slot->NotificationArmed, 0) == 1 && slot->Queue != nullptr)
            NetRxQueueNotifyMoreReceivedPacketsAvailable(slot->Queue);
    }
    KeReleaseSpinLock(QmapRxSlotLock(qmap, packet->MuxId, index), irql);
    return open;
}

// A frame that ends the buffer's processing: counted, and the rest dropped.
void QmapDropRestOfBuffer(PQMAP_CONTEXT qmap, PQMAP_DL_BUFFER buffer, QMAP_RX_PACKET* packet, const char* line) {
    ZNetDebugPrint(DPFLTR_ERROR_LEVEL, line);
    InterlockedIncrement64(&qmap->DroppedFrames);
    buffer->Complete = 1;
    QmapReturnDroppedRxPacket(qmap, packet);
}

}  // namespace

ULONG QmapToeplitzHash(const ULONG key[QMAP_RSS_KEY_WORDS], const ULONG* input, ULONG words) {
    ULONG hash = 0;
    for (ULONG k = 0; k < words && k + 1 < QMAP_RSS_KEY_WORDS; ++k) {
        for (ULONG j = 0; j < 32; ++j) {
            if ((input[k] & (0x80000000u >> j)) == 0) continue;
            hash ^= j == 0 ? key[k] : (key[k] << j) | (key[k + 1] >> (32 - j));
        }
    }
    return hash;
}

ULONG QmapRssHash(PQMAP_CONTEXT qmap, const UCHAR* packet, ULONG length, QMAP_SESSION_HANDLE session, ULONG* flows) {
    const UCHAR* addresses = nullptr;
    const UCHAR* ports = nullptr;
    ULONG addressBytes = 0;
    if (!QmapFlowFields(packet, length, &addresses, &addressBytes, &ports)) return 0;
    const ULONG portsWord = QmapGet32(ports);
    for (ULONG i = 0; i < *flows; ++i) {
        const QMAP_RSS_FLOW& flow = qmap->RssFlows[i];
        if (flow.Ports == portsWord && RtlEqualMemory(flow.Addresses, addresses, addressBytes)) return flow.Hash & 3;
    }
    ULONG input[9];
    const ULONG words = addressBytes / 4;
    for (ULONG i = 0; i < words; ++i) input[i] = QmapGet32(addresses + i * 4);
    input[words] = portsWord;
    const ULONG hash = QmapToeplitzHash(session->RssKey, input, words + 1);
    if (*flows < QMAP_RSS_FLOWS) {
        QMAP_RSS_FLOW& flow = qmap->RssFlows[(*flows)++];
        flow.Hash = hash;
        flow.Ports = portsWord;
        RtlCopyMemory(flow.Addresses, addresses, addressBytes);
    }
    return hash & 3;
}

// The completion's hold on the buffer (one count of Outstanding from the
// start to the end of the walk) keeps a D0 entry or a return from queueing
// it while frames are still being read from it.
void QmapDeaggregate(PQMAP_CONTEXT qmap, ULONG received, PQMAP_DL_BUFFER buffer) {
    InterlockedIncrement16(&buffer->Outstanding);
    buffer->Complete = 0;
    PUCHAR p = buffer->VirtualAddress;
    ULONG flows = 0;
    ULONG frames = 0;
    for (ULONG i = 0;; ++i) {
        QMAP_DL_FRAME frame;
        QMAP_RX_PACKET* packet = i < QMAP_DL_MAX_FRAMES ? &buffer->Packets[i] : nullptr;
        if (packet != nullptr) InterlockedIncrement16(&buffer->Outstanding);
        if (packet == nullptr || received == 0 || !QmapTestDlFrame(qmap, p, received, i, &frame)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "buffer %u: frame %u of %u bytes left is invalid",
                        buffer->Index, i, received);
            if (packet != nullptr) {
                QmapDropRestOfBuffer(qmap, buffer, packet, "ZNET: Error, Invalid QMAP frame\n");
            } else {
                ZNetDebugPrint(DPFLTR_ERROR_LEVEL, "ZNET: Error, Invalid QMAP frame\n");
                InterlockedIncrement64(&qmap->DroppedFrames);
                buffer->Complete = 1;
            }
            break;
        }
        packet->Frame = p;
        packet->IpLength = frame.IpLength;
        packet->InUse = 1;
        packet->MuxId = frame.MuxId;
        QMAP_SESSION_HANDLE session = &qmap->Sessions[frame.MuxId];
        const ULONG slot = QmapChooseRxSlot(qmap, session, p + qmap->DownlinkHeaderSize, frame.IpLength, &flows);
        const BOOLEAN last = frame.Total == received;
        if (last) buffer->Complete = 1;  // before the frame is published
        if (!QmapPublishRxPacket(qmap, session, slot, packet)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "buffer %u: frame %u for mux id %u, no session",
                        buffer->Index, i, frame.MuxId);
            QmapDropRestOfBuffer(qmap, buffer, packet, "ZNET: Error, Unexpected QMAP frame. No client registered\n");
            break;
        }
        InterlockedIncrement64(&session->FramesReceived);
        InterlockedExchangeAdd64(&session->BytesReceived, frame.IpLength);
        ++frames;
        if (last) break;
        received -= frame.Total;
        p += frame.Total;
    }
    InterlockedExchangeAdd64(&qmap->ReceivedFrames, frames);
    QmapReleaseDlBuffer(qmap, buffer);
}

void QmapReturnDroppedRxPacket(PQMAP_CONTEXT qmap, QMAP_RX_PACKET* packet) {
    packet->InUse = 0;
    QmapReleaseDlBuffer(qmap, packet->Buffer);
}

void QmapReleaseDlBuffer(PQMAP_CONTEXT qmap, PQMAP_DL_BUFFER buffer) {
    if (InterlockedDecrement16(&buffer->Outstanding) != 0 || !buffer->Complete) return;
    buffer->Complete = 0;
    if (!qmap->Receiving) return;  // flushed: the next D0 entry posts it
    const NTSTATUS status = QmapSubmitDlBuffer(qmap, buffer, QMAP_DL_BUFFER_BYTES);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "buffer %u not queued again %!STATUS!", buffer->Index, status);
}

void QmapMoveRxList(PLIST_ENTRY from, PLIST_ENTRY to) {
    if (from->Flink == nullptr || IsListEmpty(from)) return;  // a slot never registered has no list yet
    PLIST_ENTRY first = from->Flink;
    PLIST_ENTRY last = from->Blink;
    first->Blink = to->Blink;
    to->Blink->Flink = first;
    last->Flink = to;
    to->Blink = last;
    InitializeListHead(from);
}

ULONG QmapDropRxSlot(PQMAP_CONTEXT qmap, QMAP_SESSION_HANDLE session, ULONG index) {
    QMAP_RXQUEUE_SLOT& slot = session->RxQueues[index];
    LIST_ENTRY dropped;
    InitializeListHead(&dropped);
    PKSPIN_LOCK lock = QmapRxSlotLock(qmap, session->SessionId, index);
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    QmapMoveRxList(&slot.PendingList, &dropped);
    QmapMoveRxList(&slot.PrivateList, &dropped);
    InterlockedExchange(&slot.PendingCount, 0);
    KeReleaseSpinLock(lock, irql);
    ULONG count = 0;
    for (; !IsListEmpty(&dropped); ++count)
        QmapReturnDroppedRxPacket(qmap, CONTAINING_RECORD(RemoveHeadList(&dropped), QMAP_RX_PACKET, Link));
    return count;
}
