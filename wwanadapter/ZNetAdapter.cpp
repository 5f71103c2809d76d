/*
 * Builds a network adapter for each data session MbbCx asks for and takes it down again. Creation
 * runs in a fixed order: the adapter object, its wake pattern memory and wake capabilities, the
 * start of the MBIM client, a device entry, and last the QMAP session and the adapter's start. The
 * adapter context carries the session handle from there to the queue callbacks, which pass it to
 * the QMAP layer. Cleanup may meet an adapter that got only part of the way, so it relies on the
 * context fields set early in creation.
 */
#include "ZNetAdapter.h"

#include "ZNetDevice.h"
#include "ZNetMbbCallbacks.h"
#include "ZNetPool.h"
#include "ZNetTrace.h"

namespace {

// Allocates zeroed non-paged memory with the adapter as its parent, so the framework frees it when
// the adapter goes and no caller has to. *buffer is usable only when the call succeeds.
NTSTATUS ZNetCreateAdapterMemory(NETADAPTER adapter, size_t bytes, PVOID* buffer) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = adapter;
    WDFMEMORY memory;
    const NTSTATUS status = WdfMemoryCreate(&attributes, NonPagedPoolNx, ZNET_TAG_POWER, bytes, &memory, buffer);
    if (NT_SUCCESS(status)) RtlZeroMemory(*buffer, bytes);
    return status;
}

// The table of 32 patterns and their pattern and mask buffers, all with the adapter.
NTSTATUS ZNetCreateWakePatternTable(NETADAPTER adapter, PADAPTER_CONTEXT context) {
    // One allocation holds the table and two more serve each entry, 65 in all. Together they take
    // 1280 + 32 * (128 + 16) = 5888 bytes.
    PVOID table = nullptr;
    NTSTATUS status = ZNetCreateAdapterMemory(adapter, sizeof(ZNET_WAKE_PATTERN) * ZNET_MAX_WAKE_PATTERNS, &table);
    if (!NT_SUCCESS(status)) return status;
    context->WakePatterns = static_cast<PZNET_WAKE_PATTERN>(table);
    for (ULONG i = 0; i < ZNET_MAX_WAKE_PATTERNS; ++i) {
        PVOID pattern = nullptr;
        PVOID mask = nullptr;
        status = ZNetCreateAdapterMemory(adapter, ZNET_WAKE_PATTERN_BYTES, &pattern);
        if (NT_SUCCESS(status)) status = ZNetCreateAdapterMemory(adapter, ZNET_WAKE_MASK_BYTES, &mask);
        // Buffers already made need no undoing here, because they belong to the adapter and go
        // with it.
        if (!NT_SUCCESS(status)) return status;
        context->WakePatterns[i].Pattern = static_cast<PUCHAR>(pattern);
        context->WakePatterns[i].Mask = static_cast<PUCHAR>(mask);
    }
    return STATUS_SUCCESS;
}

// Declares which events may wake the system: media connect and disconnect, bitmap patterns and
// packet filter matches. It runs before NetAdapterStart, by which time an adapter's capabilities
// must be known.
void ZNetSetAdapterWakeCapabilities(NETADAPTER adapter) {
    NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES media;
    NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES_INIT(&media);
    media.MediaConnect = TRUE;
    media.MediaDisconnect = TRUE;
    NetAdapterWakeSetMediaChangeCapabilities(adapter, &media);
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES bitmap;
    NET_ADAPTER_WAKE_BITMAP_CAPABILITIES_INIT(&bitmap);
    bitmap.BitmapPattern = TRUE;
    // The two limits match the memory set aside by ZNetCreateWakePatternTable: 32 entries of 128
    // pattern bytes. The mask has one bit for each pattern byte, so 128 / 8 = 16 bytes hold it.
    // Raise a limit only together with its buffers.
    bitmap.MaximumPatternCount = ZNET_MAX_WAKE_PATTERNS;
    bitmap.MaximumPatternSize = ZNET_WAKE_PATTERN_BYTES;
    NetAdapterWakeSetBitmapCapabilities(adapter, &bitmap);
    NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES filter;
    NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES_INIT(&filter);
    filter.PacketFilterMatch = TRUE;
    NetAdapterWakeSetPacketFilterCapabilities(adapter, &filter);
}

// The first free of the device's adapter entries; STATUS_UNSUCCESSFUL when all are taken.
NTSTATUS ZNetTakeAdapterEntry(PDEVICE_CONTEXT device, NETADAPTER adapter) {
    for (NETADAPTER& entry : device->Adapters) {
        if (entry != nullptr) continue;
        entry = adapter;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// The data-path callbacks go into adapterInit before NetAdapterCreate, which takes its settings
// from there. The cleanup callback is attached at creation, so it also runs for an adapter whose
// later setup fails.
NTSTATUS ZNetCreateAdapterObject(NETADAPTER_INIT* adapterInit, NETADAPTER* adapter) {
    NET_ADAPTER_DATAPATH_CALLBACKS datapath;
    NET_ADAPTER_DATAPATH_CALLBACKS_INIT(&datapath, ZNetEvtAdapterCreateTxQueue, ZNetEvtAdapterCreateRxQueue);
    NetAdapterInitSetDatapathCallbacks(adapterInit, &datapath);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ADAPTER_CONTEXT);
    attributes.EvtCleanupCallback = ZNetEvtAdapterCleanup;
    return NetAdapterCreate(adapterInit, &attributes, adapter);
}

// The adapter's session: registered, its capabilities declared, its events routed.
NTSTATUS ZNetAttachSession(WDFDEVICE device, NETADAPTER adapter, PADAPTER_CONTEXT context) {
    // MbbCx must initialize the adapter before its session id can be asked for, and the id is what
    // the QMAP session is registered under.
    NTSTATUS status = MbbAdapterInitialize(adapter);
    if (!NT_SUCCESS(status)) return status;
    context->SessionId = MbbAdapterGetSessionId(adapter);
    status = QmapRegisterSession(device, adapter, context->SessionId, ZNetWakeOnSessionPacket, &context->Session);
    if (!NT_SUCCESS(status)) return status;
    QmapSetAdapterCapabilities(context->Session);
    QmapSetSessionEventCallback(context->Session, ZNetSessionEventCb);
    // Started last: from here on NetAdapterCx may ask for queues, and the queue callbacks need
    // context->Session to be registered with its capabilities declared.
    return NetAdapterStart(adapter);
}

}  // namespace

// A failure leaves what was done before it; the adapter's cleanup undoes
// its entry and its session when MbbCx deletes the adapter.
NTSTATUS ZNetEvtMbbDeviceCreateAdapter(WDFDEVICE device, NETADAPTER_INIT* adapterInit) {
    PDEVICE_CONTEXT deviceContext = ZNetGetDeviceContext(device);
    NETADAPTER adapter = nullptr;
    NTSTATUS status = ZNetCreateAdapterObject(adapterInit, &adapter);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "adapter not created %!STATUS!", status);
        return status;
    }
    PADAPTER_CONTEXT context = ZNetGetAdapterContext(adapter);
    context->Session = nullptr;
    context->WakePatternCount = 0;
    status = ZNetCreateWakePatternTable(adapter, context);
    if (!NT_SUCCESS(status)) return status;
    ZNetSetAdapterWakeCapabilities(adapter);
    // Set before the adapter takes a device entry, because cleanup searches the entries only when
    // Device is not NULL. An adapter that failed earlier has no entry to give back.
    context->Device = device;
    status = PcieIoStart(deviceContext->MbimClient);
    // Exactly two results count as started. The plain NT_SUCCESS test is not used, so any other
    // status, even an informational one, ends the creation.
    if (status != STATUS_SUCCESS && status != PCIEIO_STATUS_ALL_POSTED) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "MBIM client not started for an adapter %!STATUS!", status);
        return status;
    }
    deviceContext->MbimStarted = TRUE;
    status = ZNetTakeAdapterEntry(deviceContext, adapter);
    // Without a device entry no session is attached, and the trace below then shows session 0 from
    // the zeroed context.
    if (NT_SUCCESS(status)) status = ZNetAttachSession(device, adapter, context);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM,
                "adapter %p for session %u %!STATUS!", static_cast<void*>(adapter), context->SessionId, status);
    return status;
}

void ZNetEvtAdapterCleanup(WDFOBJECT object) {
    PADAPTER_CONTEXT context = ZNetGetAdapterContext(object);
    // Events are unhooked before the session is unregistered, while the handle still names a
    // registered session. Session then becomes NULL, so a queue request arriving later is refused
    // by QmapCreateTxQueue.
    QmapClearSessionEventCallback(context->Session);
    QmapUnregisterSession(context->Session);
    context->Session = nullptr;
    if (context->Device == nullptr) return;
    // SessionId and the entry are separate, so the adapter is looked up by handle. Clearing the
    // entry lets ZNetTakeAdapterEntry hand it to a later adapter.
    for (NETADAPTER& entry : ZNetGetDeviceContext(context->Device)->Adapters)
        if (entry == static_cast<NETADAPTER>(object)) entry = nullptr;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM, "adapter %p of session %u gone", object, context->SessionId);
}

NTSTATUS ZNetEvtAdapterCreateTxQueue(NETADAPTER adapter, NETTXQUEUE_INIT* txQueueInit) {
    const NTSTATUS status = QmapCreateTxQueue(ZNetGetAdapterContext(adapter)->Session, txQueueInit);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "TX queue of adapter %p %!STATUS!",
                static_cast<void*>(adapter), status);
    return status;
}

NTSTATUS ZNetEvtAdapterCreateRxQueue(NETADAPTER adapter, NETRXQUEUE_INIT* rxQueueInit) {
    const NTSTATUS status = QmapCreateRxQueue(ZNetGetAdapterContext(adapter)->Session, rxQueueInit);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "RX queue of adapter %p %!STATUS!",
                static_cast<void*>(adapter), status);
    return status;
}
