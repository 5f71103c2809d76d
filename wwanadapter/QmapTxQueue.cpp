// The session's transmit queue: made for NetAdapterCx in the first free of
// the session's four TX queue slots, with the extensions the transmit path
// reads, and its callbacks other than the advance (QmapTxPath.cpp).
#include "QmapLink.h"

#include "ZNetTrace.h"

namespace {

PQMAP_TXQUEUE_CONTEXT QmapTxQueueContext(NETPACKETQUEUE queue) { return QmapGetTxQueueContext(queue); }

// Asks for version 1 of the named extension and has NetAdapterCx fill in *extension, through which
// the transmit path later reaches the data of one packet or fragment by its ring index.
void QmapQueryTxExtension(NETPACKETQUEUE queue, PCWSTR name, NET_EXTENSION_TYPE type, NET_EXTENSION* extension) {
    NET_EXTENSION_QUERY query;
    NET_EXTENSION_QUERY_INIT(&query, name, 1, type);
    NetTxQueueGetExtension(queue, &query, extension);
}

// A new TX queue re-arms the session's report of its first received data.
void QmapInitTxQueue(NETPACKETQUEUE queue, QMAP_SESSION_HANDLE session, ULONG queueId) {
    // The queue has no slot yet: the framework zeroes a new context, so Slot stays NULL until
    // QmapClaimTxSlot sets it.
    PQMAP_TXQUEUE_CONTEXT context = QmapTxQueueContext(queue);
    context->Adapter = session->Adapter;
    // The session id doubles as the mux id that QmapTxAppendFrame passes on for each frame, so
    // traces that print MuxId name the session.
    context->MuxId = session->SessionId;
    context->Session = session;
    context->Rings = NetTxQueueGetRingCollection(queue);
    context->QueueId = queueId;
    InterlockedExchange(&session->EventArmed, 1);
    QmapQueryTxExtension(queue, NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME, NetExtensionTypeFragment,
                         &context->VirtualAddressExtension);
    // Asked for only when the session offloads TCP or UDP checksums. Otherwise the zeroed
    // extension keeps Enabled at 0, and QmapTxLayer4ChecksumRequired answers FALSE without reading
    // per-packet checksum data.
    if (session->ChecksumTcp || session->ChecksumUdp)
        QmapQueryTxExtension(queue, NET_PACKET_EXTENSION_CHECKSUM_NAME, NetExtensionTypePacket,
                             &context->ChecksumExtension);
}

// Ties the queue and a session slot to each other: the slot names the queue, and the context keeps
// the slot's index and address. With every slot taken the context's Slot stays NULL, which the
// notification, cancel, stop and cleanup callbacks all test for.
NTSTATUS QmapClaimTxSlot(QMAP_SESSION_HANDLE session, NETPACKETQUEUE queue) {
    PQMAP_TXQUEUE_CONTEXT context = QmapTxQueueContext(queue);
    for (ULONG i = 0; i < QMAP_SESSION_QUEUES; ++i) {
        QMAP_TXQUEUE_SLOT& slot = session->TxQueues[i];
        // The exchange from 0 to 1 tests and claims in one step, so two queues created at once
        // cannot both get the slot. Queue is written only by the winner.
        if (InterlockedCompareExchange(&slot.InUse, 1, 0) != 0) continue;
        slot.Queue = queue;
        context->SlotIndex = i;
        context->Slot = &slot;
        return STATUS_SUCCESS;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: no free TX queue slot", session->SessionId);
    return STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS QmapCreateTxQueue(QMAP_SESSION_HANDLE session, NETTXQUEUE_INIT* queueInit) {
    // A live handle points to itself through Self. The NULL test comes first because an adapter's
    // Session is NULL until registration and after cleanup, and the other two tests read through
    // the pointer.
    if (session == nullptr || session->Self != session || !session->Registered) return STATUS_INVALID_PARAMETER_1;
    NET_PACKET_QUEUE_CONFIG config;
    NET_PACKET_QUEUE_CONFIG_INIT(&config, QmapEvtTxQueueAdvance, QmapEvtTxQueueSetNotificationEnabled,
                                 QmapEvtTxQueueCancel);
    config.EvtStart = QmapEvtTxQueueStart;
    config.EvtStop = QmapEvtTxQueueStop;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QMAP_TXQUEUE_CONTEXT);
    attributes.EvtCleanupCallback = QmapEvtTxQueueCleanup;
    // Read before the create call, since both the failure trace and the queue's context need it.
    const ULONG queueId = NetTxQueueInitGetQueueId(queueInit);
    NETPACKETQUEUE queue = nullptr;
    const NTSTATUS status = NetTxQueueCreate(queueInit, &attributes, &config, &queue);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: TX queue %u not created %!STATUS!",
                    session->SessionId, queueId, status);
        return status;
    }
    // The context is filled before a slot is claimed, so a queue found through its slot already
    // has its session and rings.
    QmapInitTxQueue(queue, session, queueId);
    return QmapClaimTxSlot(session, queue);
}

void QmapEvtTxQueueSetNotificationEnabled(NETPACKETQUEUE queue, BOOLEAN notificationEnabled) {
    PQMAP_TXQUEUE_SLOT slot = QmapTxQueueContext(queue)->Slot;
    if (slot != nullptr) InterlockedExchange(&slot->NotificationArmed, notificationEnabled ? 1 : 0);
}

// Packets still in the ring go back unsent.
void QmapEvtTxQueueCancel(NETPACKETQUEUE queue) {
    PQMAP_TXQUEUE_CONTEXT context = QmapTxQueueContext(queue);
    // Disarmed first, so the slot no longer asks for a notification while its packets are handed
    // back.
    if (context->Slot != nullptr) InterlockedExchange(&context->Slot->NotificationArmed, 0);
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(context->Rings);
    if (packets->BeginIndex == packets->EndIndex) return;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "session %u: %u UL packets given back unsent", context->MuxId,
                NetRingGetRangeCount(packets, packets->BeginIndex, packets->EndIndex));
    ZNetDebugPrint(DPFLTR_ERROR_LEVEL, "QMAP: Pending UL packets to be cleaned up, Begin = %d\n",
                   packets->BeginIndex);
    // Moving BeginIndex up to EndIndex returns the whole range. With BeginIndex 5 and EndIndex 9,
    // the four packets 5 to 8 go back. Both rings must move, or the fragments of the returned
    // packets would stay with the driver.
    packets->BeginIndex = packets->EndIndex;
    fragments->BeginIndex = fragments->EndIndex;
}

void QmapEvtTxQueueStart(NETPACKETQUEUE queue) {
    PQMAP_TXQUEUE_CONTEXT context = QmapTxQueueContext(queue);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "session %u TX queue %u (slot %u) started", context->MuxId,
                context->QueueId, context->SlotIndex);
}

void QmapEvtTxQueueStop(NETPACKETQUEUE queue) {
    // Stopping only disarms the notification; the slot stays claimed until the queue object is
    // cleaned up.
    PQMAP_TXQUEUE_SLOT slot = QmapTxQueueContext(queue)->Slot;
    if (slot != nullptr) InterlockedExchange(&slot->NotificationArmed, 0);
}

void QmapEvtTxQueueCleanup(WDFOBJECT object) {
    PQMAP_TXQUEUE_SLOT slot = QmapTxQueueContext(static_cast<NETPACKETQUEUE>(object))->Slot;
    if (slot == nullptr) return;
    // Cleared while the slot is still claimed. After InUse drops to 0 another queue may take the
    // slot, and a later write here would wipe out that queue's handle.
    slot->Queue = nullptr;
    InterlockedExchange(&slot->InUse, 0);
}
