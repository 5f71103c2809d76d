// The session's receive queues: made for NetAdapterCx in the first free of
// the session's four RX queue slots, with the extensions the receive path
// fills; their callbacks (the advance lends the waiting frames to the
// stack), the adapter's receive scaling settings, and the routine that
// takes lent buffers back.
#include "QmapLink.h"

#include "QmapFormat.h"
#include "ZNetAdapter.h"
#include "ZNetTrace.h"

namespace {

// Both bounds come from the session's own arrays; the temporaries sit in unevaluated operands, so
// no session is built. The setters below check against these bounds, so they follow a resized
// array. The hash in the receive path has its own constant of ten key words and reads key words 0
// to 9, so RssKey must not become shorter than that.
constexpr ULONG QMAP_RSS_TABLE_ENTRIES = RTL_NUMBER_OF(QMAP_SESSION{}.RssTable);
constexpr ULONG QMAP_RSS_KEY_WORDS = RTL_NUMBER_OF(QMAP_SESSION{}.RssKey);

PQMAP_RXQUEUE_CONTEXT QmapRxQueueContext(NETPACKETQUEUE queue) { return QmapGetRxQueueContext(queue); }

// The lock of the queue's slot, reached through the device: it outlives the session.
PKSPIN_LOCK QmapQueueLock(PQMAP_RXQUEUE_CONTEXT context) {
    return QmapRxSlotLock(QmapGetContext(ZNetGetAdapterContext(context->Adapter)->Device), context->MuxId,
                          context->SlotIndex);
}

void QmapQueryRxExtension(NETPACKETQUEUE queue, PCWSTR name, NET_EXTENSION_TYPE type, NET_EXTENSION* extension) {
    NET_EXTENSION_QUERY query;
    // The 1 is the version of the extension asked for; the type says whether it hangs on fragments
    // or on packets, and must suit the name.
    NET_EXTENSION_QUERY_INIT(&query, name, 1, type);
    NetRxQueueGetExtension(queue, &query, extension);
}

void QmapInitRxQueue(NETPACKETQUEUE queue, QMAP_SESSION_HANDLE session, ULONG queueId) {
    PQMAP_RXQUEUE_CONTEXT context = QmapRxQueueContext(queue);
    context->Adapter = session->Adapter;
    // The mux id is copied so that the slot's lock can be worked out at cleanup without reading
    // the session.
    context->MuxId = session->SessionId;
    context->Session = session;
    context->Rings = NetRxQueueGetRingCollection(queue);
    context->QueueId = queueId;
    context->FirstAdvance = TRUE;
    QmapQueryRxExtension(queue, NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME, NetExtensionTypeFragment,
                         &context->VirtualAddressExtension);
    QmapQueryRxExtension(queue, NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME, NetExtensionTypeFragment,
                         &context->ReturnContextExtension);
    // The checksum extension is looked up only for a session that checks TCP or UDP. Otherwise it
    // stays zeroed, as the framework hands out contexts, and the advance finds Enabled clear and
    // writes no checksum verdict.
    if (session->ChecksumTcp || session->ChecksumUdp)
        QmapQueryRxExtension(queue, NET_PACKET_EXTENSION_CHECKSUM_NAME, NetExtensionTypePacket,
                             &context->ChecksumExtension);
}

// The first free of the session's RX queue slots, claimed for `queue`.
NTSTATUS QmapClaimRxSlot(QMAP_SESSION_HANDLE session, NETPACKETQUEUE queue) {
    PQMAP_RXQUEUE_CONTEXT context = QmapRxQueueContext(queue);
    // Slots are taken in order of freedom, not by queue id. If slot 0 was released and slots 1 to
    // 3 are held, a new queue with id 2 lands in slot 0; code that picks a slot must therefore use
    // SlotIndex, not QueueId.
    for (ULONG i = 0; i < QMAP_SESSION_QUEUES; ++i) {
        QMAP_RXQUEUE_SLOT& slot = session->RxQueues[i];
        // The exchange both tests and claims, so two queues being made at once can't take the same
        // slot. A result other than 0 means that another queue holds it.
        if (InterlockedCompareExchange(&slot.InUse, 1, 0) != 0) continue;
        slot.Queue = queue;
        context->SlotIndex = i;
        // Slot is set only for a claimed slot. A queue that found none keeps it null, which the
        // advance, notification, stop and cleanup callbacks test before they do anything.
        context->Slot = &slot;
        return STATUS_SUCCESS;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: no free RX queue slot", session->SessionId);
    return STATUS_UNSUCCESSFUL;
}

QMAP_SESSION_HANDLE QmapAdapterSession(NETADAPTER adapter) {
    QMAP_SESSION_HANDLE session = ZNetGetAdapterContext(adapter)->Session;
    // Self holds the session's own address while the session is live, so the comparison comes
    // before Registered is believed. The receive scaling callbacks take the null result as nothing
    // to do and still report success where they return a status.
    return session != nullptr && session->Self == session && session->Registered ? session : nullptr;
}

}  // namespace

NTSTATUS QmapCreateRxQueue(QMAP_SESSION_HANDLE session, NETRXQUEUE_INIT* queueInit) {
    if (session == nullptr || session->Self != session || !session->Registered) return STATUS_INVALID_PARAMETER_1;
    NET_PACKET_QUEUE_CONFIG config;
    NET_PACKET_QUEUE_CONFIG_INIT(&config, QmapEvtRxQueueAdvance, QmapEvtRxQueueSetNotificationEnabled,
                                 QmapEvtRxQueueCancel);
    config.EvtStart = QmapEvtRxQueueStart;
    config.EvtStop = QmapEvtRxQueueStop;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QMAP_RXQUEUE_CONTEXT);
    // The cleanup callback is what gives the slot back when the queue object goes away.
    attributes.EvtCleanupCallback = QmapEvtRxQueueCleanup;
    const ULONG queueId = NetRxQueueInitGetQueueId(queueInit);
    NETPACKETQUEUE queue = nullptr;
    const NTSTATUS status = NetRxQueueCreate(queueInit, &attributes, &config, &queue);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: RX queue %u not created %!STATUS!",
                    session->SessionId, queueId, status);
        return status;
    }
    // The context is filled before the claim, which reads it and adds the slot to it.
    QmapInitRxQueue(queue, session, queueId);
    return QmapClaimRxSlot(session, queue);
}

namespace {

// The next frame waiting for the slot: from the private list, refilled
// with the whole pending list under the lock when it runs dry.
QMAP_RX_PACKET* QmapNextRxPacket(PQMAP_RXQUEUE_CONTEXT context, PQMAP_RXQUEUE_SLOT slot) {
    // The lock is taken once for a batch, not once for each frame. With five frames pending and
    // the private list empty, the first call moves all five and the next four calls don't touch
    // the lock. Frames that arrive meanwhile join the pending list and come after the batch, so
    // arrival order is kept.
    if (IsListEmpty(&slot->PrivateList)) {
        PKSPIN_LOCK lock = QmapRxSlotLock(context->Session->Qmap, context->MuxId, context->SlotIndex);
        KIRQL irql;
        KeAcquireSpinLock(lock, &irql);
        QmapMoveRxList(&slot->PendingList, &slot->PrivateList);
        KeReleaseSpinLock(lock, irql);
        if (IsListEmpty(&slot->PrivateList)) return nullptr;
    }
    return CONTAINING_RECORD(RemoveHeadList(&slot->PrivateList), QMAP_RX_PACKET, Link);
}

// The format's verdict on the frame's transport checksum, for all three layers.
void QmapSetRxChecksum(PQMAP_RXQUEUE_CONTEXT context, ULONG index, const QMAP_RX_PACKET* record) {
    QMAP_SESSION_HANDLE session = context->Session;
    const QMAP_CONTEXT* qmap = session->Qmap;
    // Starts at 0 so that a format without a checksum routine gives the same answer as a frame
    // that wasn't confirmed.
    UCHAR valid = 0;
    if (qmap->DownlinkChecksum != nullptr) qmap->DownlinkChecksum(session, record->Frame, &valid);
    NET_PACKET_CHECKSUM* checksum = NetExtensionGetPacketChecksum(&context->ChecksumExtension, index);
    // Anything but a confirmed checksum is reported as not checked, never as invalid, which leaves
    // the stack to verify the packet itself.
    const UCHAR evaluation = valid == 1 ? NetPacketRxChecksumEvaluationValid : NetPacketRxChecksumEvaluationNotChecked;
    checksum->Layer2 = evaluation;
    checksum->Layer3 = evaluation;
    checksum->Layer4 = evaluation;
    if (valid == 1) InterlockedIncrement64(&session->ChecksumsValidated);
}

}  // namespace

// Each frame goes to the stack in place: one fragment at the frame's
// packet, whose return context is the frame's record.
void QmapEvtRxQueueAdvance(NETPACKETQUEUE queue) {
    PQMAP_RXQUEUE_CONTEXT context = QmapRxQueueContext(queue);
    PQMAP_RXQUEUE_SLOT slot = context->Slot;
    if (slot == nullptr) return;
    NET_RING* packets = NetRingCollectionGetPacketRing(context->Rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(context->Rings);
    const ULONG header = context->Session->Qmap->DownlinkHeaderSize;
    // Each frame uses one element of both rings, so the loop ends when either has none left for
    // the driver. Frames not yet taken stay in the slot's lists for a later advance.
    while (fragments->BeginIndex != fragments->EndIndex && packets->BeginIndex != packets->EndIndex) {
        QMAP_RX_PACKET* record = QmapNextRxPacket(context, slot);
        if (record == nullptr) break;
        const ULONG fragmentIndex = fragments->BeginIndex;
        NET_FRAGMENT* fragment = NetRingGetFragmentAtIndex(fragments, fragmentIndex);
        NetExtensionGetFragmentVirtualAddress(&context->VirtualAddressExtension, fragmentIndex)->VirtualAddress =
            record->Frame;
        // The record comes back through QmapEvtAdapterReturnRxBuffer. Until then it holds one
        // count of its buffer's Outstanding, which keeps the buffer from being queued again under
        // the stack's eyes.
        NetExtensionGetFragmentReturnContext(&context->ReturnContextExtension, fragmentIndex)->Handle =
            reinterpret_cast<NET_FRAGMENT_RETURN_CONTEXT_HANDLE>(record);
        // The address is the start of the frame, header included, so the offset skips the header.
        // With an 8-byte header and an IpLength of 1400, the stack would read bytes 8 to 1407 of
        // the frame.
        fragment->Offset = header;
        fragment->Capacity = QMAP_RX_FRAGMENT_BYTES;
        fragment->ValidLength = record->IpLength;
        NET_PACKET* packet = NetRingGetPacketAtIndex(packets, packets->BeginIndex);
        packet->FragmentIndex = fragmentIndex;
        packet->FragmentCount = 1;
        // Ring elements are used again, so the layout and the ignore flag are reset rather than
        // left from an earlier packet.
        packet->Layout = {};
        packet->Ignore = 0;
        if (context->ChecksumExtension.Enabled) QmapSetRxChecksum(context, packets->BeginIndex, record);
        // Moving BeginIndex on gives the element to the framework, so it follows the last write to
        // the packet and the fragment. The increment wraps to 0 at the end of the ring.
        packets->BeginIndex = NetRingIncrementIndex(packets, packets->BeginIndex);
        fragments->BeginIndex = NetRingIncrementIndex(fragments, fragmentIndex);
        // The receive path counted the frame when it published it. The move to the private list
        // leaves the count alone, so it covers the frames in both lists.
        InterlockedDecrement(&slot->PendingCount);
        ++slot->IndicatedPackets;
    }
    // The first data this queue indicates reports the session's first data since its TX queue was made.
    if (!context->FirstAdvance || fragments->BeginIndex == 0) return;
    context->FirstAdvance = FALSE;
    QMAP_SESSION_HANDLE session = context->Session;
    PQMAP_SESSION_EVENT_CALLBACK event = session->EventRoutine;
    // The old value 1 goes to a single caller, so of several queues with first data only one calls
    // the event routine.
    if (InterlockedCompareExchange(&session->EventArmed, 0, 1) == 1 && event != nullptr)
        event(session->Device, session->Adapter, 1, context->QueueId);
}


void QmapEvtRxQueueSetNotificationEnabled(NETPACKETQUEUE queue, BOOLEAN notificationEnabled) {
    PQMAP_RXQUEUE_SLOT slot = QmapRxQueueContext(queue)->Slot;
    if (slot == nullptr) return;
    if (slot->PendingCount != 0)
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_QMAP, "RX notification %u with %d frames pending",
                    notificationEnabled, slot->PendingCount);
    // The receive path swaps the 1 for 0 when it notifies, so each arming yields at most one
    // notification, however many frames follow.
    InterlockedExchange(&slot->NotificationArmed, notificationEnabled ? 1 : 0);
}

// Every slot the driver holds goes back empty; frames still in the slot's lists stay there.
void QmapEvtRxQueueCancel(NETPACKETQUEUE queue) {
    const NET_RING_COLLECTION* rings = QmapRxQueueContext(queue)->Rings;
    NET_RING* packets = NetRingCollectionGetPacketRing(rings);
    NET_RING* fragments = NetRingCollectionGetFragmentRing(rings);
    while (fragments->BeginIndex != fragments->EndIndex) {
        // Ignore tells the framework to skip the packet, whose other fields were not filled for
        // this pass.
        NetRingGetPacketAtIndex(packets, packets->BeginIndex)->Ignore = 1;
        packets->BeginIndex = NetRingIncrementIndex(packets, packets->BeginIndex);
        fragments->BeginIndex = NetRingIncrementIndex(fragments, fragments->BeginIndex);
    }
}

// Nothing to set up here: the slot was claimed when the queue was made, and notifications are
// armed by their own callback.
void QmapEvtRxQueueStart(NETPACKETQUEUE queue) {
    PQMAP_RXQUEUE_CONTEXT context = QmapRxQueueContext(queue);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "session %u RX queue %u (slot %u) started", context->MuxId,
                context->QueueId, context->SlotIndex);
}

void QmapEvtRxQueueStop(NETPACKETQUEUE queue) {
    PQMAP_RXQUEUE_SLOT slot = QmapRxQueueContext(queue)->Slot;
    // Only the notification is switched off. Whether frames are still accepted depends on the
    // session's RxOpen, so they may go on gathering in the pending list.
    if (slot != nullptr) InterlockedExchange(&slot->NotificationArmed, 0);
}

void QmapEvtRxQueueCleanup(WDFOBJECT object) {
    PQMAP_RXQUEUE_CONTEXT context = QmapRxQueueContext(static_cast<NETPACKETQUEUE>(object));
    PQMAP_RXQUEUE_SLOT slot = context->Slot;
    if (slot == nullptr) return;  // the queue never got a slot
    PKSPIN_LOCK lock = QmapQueueLock(context);
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);  // the receive path notifies the queue under the lock
    // The receive path reads Queue and notifies under this same lock, so once it is released no
    // notification can still be using the handle.
    slot->Queue = nullptr;
    KeReleaseSpinLock(lock, irql);
    slot->IndicatedPackets = 0;
    // Released last: were the slot free earlier, a new queue could claim it and then have its
    // handle or its packet count wiped by the lines above.
    InterlockedExchange(&slot->InUse, 0);
}

// A frame the stack had back: its record is free, and its buffer is queued
// again with the last of its frames.
void QmapEvtAdapterReturnRxBuffer(NETADAPTER adapter, NET_FRAGMENT_RETURN_CONTEXT_HANDLE returnContext) {
    auto* record = reinterpret_cast<QMAP_RX_PACKET*>(returnContext);
    // A null handle or a second return of the same record stops here. Releasing twice would lower
    // Outstanding once too often, and the buffer could be queued while other frames in it are
    // still lent.
    if (record == nullptr || !record->InUse) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "adapter %p returned %p, which it does not hold",
                    static_cast<void*>(adapter), returnContext);
        return;
    }
    // Cleared before the release, which may queue the buffer again; a new completion could then
    // fill this record, and a later clear would undo its InUse. For a buffer of three frames
    // Outstanding is 3 once the walk is over, and the third return brings it to 0.
    record->InUse = 0;
    QmapReleaseDlBuffer(record->Buffer->Qmap, record->Buffer);
}

void QmapSetReceiveScalingCapabilities(QMAP_SESSION_HANDLE session) {
    NET_ADAPTER_RECEIVE_SCALING_CAPABILITIES scaling;
    NET_ADAPTER_RECEIVE_SCALING_CAPABILITIES_INIT(
        &scaling, QMAP_SESSION_QUEUES, QmapEvtReceiveScalingEnable, QmapEvtReceiveScalingDisable,
        QmapEvtReceiveScalingSetHashSecretKey, QmapEvtReceiveScalingSetIndirectionEntries);
    // The size offered is that of the session's own table, so the indices the stack sends are
    // meant to fit it.
    scaling.IndirectionTableSize = QMAP_RSS_TABLE_ENTRIES;
    scaling.ReceiveScalingHashTypes = NetAdapterReceiveScalingHashTypeToeplitz;
    scaling.ReceiveScalingProtocolTypes = static_cast<NET_ADAPTER_RECEIVE_SCALING_PROTOCOL_TYPE>(0x3F);
    NetAdapterSetReceiveScalingCapabilities(session->Adapter, &scaling);
}

NTSTATUS QmapEvtReceiveScalingEnable(NETADAPTER adapter, NET_ADAPTER_RECEIVE_SCALING_HASH_TYPE hashType,
                                     NET_ADAPTER_RECEIVE_SCALING_PROTOCOL_TYPE protocolType) {
    UNREFERENCED_PARAMETER(hashType);
    UNREFERENCED_PARAMETER(protocolType);
    // The receive path reads the flag without a lock for each frame. While it is 0, every frame of
    // the session goes to slot 0; once it is 1, the hash picks a table entry.
    if (QMAP_SESSION_HANDLE session = QmapAdapterSession(adapter)) InterlockedExchange(&session->RssEnabled, 1);
    return STATUS_SUCCESS;
}

void QmapEvtReceiveScalingDisable(NETADAPTER adapter) {
    // The key and the table are left as they are, so a later enable goes on with them unless they
    // are set anew.
    if (QMAP_SESSION_HANDLE session = QmapAdapterSession(adapter)) InterlockedExchange(&session->RssEnabled, 0);
}

// The key as big-endian words; more than the ten words the hash reads are not kept.
NTSTATUS QmapEvtReceiveScalingSetHashSecretKey(NETADAPTER adapter,
                                               const NET_ADAPTER_RECEIVE_SCALING_HASH_SECRET_KEY* hashSecretKey) {
    QMAP_SESSION_HANDLE session = QmapAdapterSession(adapter);
    if (session == nullptr) return STATUS_SUCCESS;
    // Whole words only: 40 bytes give ten words, and 42 bytes give ten as well. A shorter key
    // replaces just the leading words and leaves the rest as they were.
    const SIZE_T words = hashSecretKey->Length / sizeof(ULONG);
    if (words > QMAP_RSS_KEY_WORDS)
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "session %u: hash key of %Iu bytes cut to %u",
                    session->SessionId, hashSecretKey->Length, QMAP_RSS_KEY_WORDS * 4);
    for (SIZE_T i = 0; i < words && i < QMAP_RSS_KEY_WORDS; ++i) {
        const UCHAR* bytes = hashSecretKey->Key + i * sizeof(ULONG);
        // The bytes 01 02 03 04 become 0x01020304. The hash walks its input from the top bit down
        // and reads packet fields in the same byte order, so key and input must agree on it.
        session->RssKey[i] = (ULONG{bytes[0]} << 24) | (ULONG{bytes[1]} << 16) | (ULONG{bytes[2]} << 8) | bytes[3];
    }
    return STATUS_SUCCESS;
}

// Each entry names a table index and the RX queue whose slot it selects; an
// index outside the table is refused in that entry's status.
NTSTATUS QmapEvtReceiveScalingSetIndirectionEntries(NETADAPTER adapter,
                                                    NET_ADAPTER_RECEIVE_SCALING_INDIRECTION_ENTRIES* entries) {
    QMAP_SESSION_HANDLE session = QmapAdapterSession(adapter);
    if (session == nullptr) return STATUS_SUCCESS;
    for (SIZE_T i = 0; i < entries->Length && i < QMAP_RSS_TABLE_ENTRIES; ++i) {
        // Taken by reference, so that the status reaches the caller's entry.
        NET_ADAPTER_RECEIVE_SCALING_INDIRECTION_ENTRY& entry = entries->Entries[i];
        if (entry.Index >= QMAP_RSS_TABLE_ENTRIES) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: indirection index %u refused",
                        session->SessionId, entry.Index);
            entry.Status = STATUS_INVALID_PARAMETER;
            // One refused entry doesn't stop the others; the call still succeeds, and the caller
            // learns of the refusal from the entry's status.
            continue;
        }
        // The table holds slot indices because the receive path indexes the session's RxQueues
        // with the value. An entry that names the queue with id 2, sitting in slot 0, stores 0.
        session->RssTable[entry.Index] = QmapRxQueueContext(entry.PacketQueue)->SlotIndex;
        entry.Status = STATUS_SUCCESS;
    }
    session->RssEntryCount = static_cast<ULONG>(entries->Length);
    return STATUS_SUCCESS;
}
