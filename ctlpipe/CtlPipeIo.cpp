// The message pipe: the default queue's reads, writes and I/O controls, and
// the receive callback that fills the 16-record ring in arrival order.
#include "CtlPipeDevice.h"
#include "CtlPipeTrace.h"

#include <cstring>

namespace {

EVT_WDF_IO_QUEUE_IO_READ CtlPipeEvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE CtlPipeEvtIoWrite;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL CtlPipeEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP CtlPipeEvtIoStop;
EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE CtlPipeEvtIoCanceledOnQueue;
EVT_WDF_OBJECT_CONTEXT_DESTROY CtlPipeEvtQueueDestroy;

CTLPIPE_DEVICE_CONTEXT* QueueContext(WDFQUEUE queue) { return CtlPipeGetContext(WdfIoQueueGetDevice(queue)); }

// Each flag is read atomically, but the three are no common snapshot: a stop may follow right
// after a true result. Callers use it to turn work away early and must still cope with the
// channels stopping under them.
bool PipeRuns(CTLPIPE_DEVICE_CONTEXT* context) {
    return CtlPipeReadFlag(&context->Registered) && CtlPipeReadFlag(&context->Opened) &&
           CtlPipeReadFlag(&context->Started);
}

// Does not wait for data: it takes the oldest record from FilledList, copies it out and puts the
// record back on FreeList. It asks for Registered and not for PipeRuns, so messages that arrived
// before the channels stopped can still be read while the registration lasts.
void CtlPipeEvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length) {
    CTLPIPE_DEVICE_CONTEXT* context = QueueContext(queue);
    if (!CtlPipeReadFlag(&context->Registered)) {
        WdfRequestCompleteWithInformation(request, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    PVOID buffer = nullptr;
    size_t room = 0;
    // The buffer is fetched before a record is taken, so a request with an unusable buffer does
    // not cost a message.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 1, &buffer, &room);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(request, status, 0);
        return;
    }
    // Once unlinked, the record is on neither list and belongs to this call, so the copy below
    // needs no lock even with other reads running in parallel.
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&context->FilledList, &context->MessageLock);
    if (entry == nullptr) {
        // An empty ring fails the read at once and nothing is left pending. The driver above is
        // expected to wait for its DataAvailable event or to query before it reads.
        WdfRequestCompleteWithInformation(request, STATUS_DEVICE_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    CTLPIPE_MESSAGE* message = CONTAINING_RECORD(entry, CTLPIPE_MESSAGE, Entry);
    // A shorter buffer gets the start of the message; the rest is dropped.
    const size_t copied = room < message->Length ? room : message->Length;
    // With room for 8 bytes and a 12-byte message, 8 are copied and the request succeeds with 8 as
    // its length; the other 4 cannot be fetched by a second read.
    std::memcpy(buffer, message->Data, copied);
    if (copied < message->Length)
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CTLPIPE_IO, "read of %zu bytes cut a %u-byte message", length,
                    message->Length);
    // The record goes back after the copy; earlier, the receive callback could take it and
    // overwrite the data still being read.
    ExInterlockedInsertTailList(&context->FreeList, &message->Entry, &context->MessageLock);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, copied);
}

// Sends one request as one message. It may wait for ChannelLock through the restart below, so it
// has to run at passive level, which the queue's attributes ensure.
void CtlPipeEvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length) {
    CTLPIPE_DEVICE_CONTEXT* context = QueueContext(queue);
    if (!PipeRuns(context)) {
        WdfRequestCompleteWithInformation(request, STATUS_DEVICE_NOT_READY, 0);
        return;
    }
    PVOID buffer = nullptr;
    size_t size = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &buffer, &size))) {
        WdfRequestCompleteWithInformation(request, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    // A cut QMI message would reach the modem as another message.
    if (size > CTLPIPE_MAX_MESSAGE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CTLPIPE_IO, "%zu-byte write exceeds %lu bytes", size,
                    CTLPIPE_MAX_MESSAGE);
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
    }
    // The narrowing to USHORT relies on the size check above: without it a 65,537-byte request
    // would be sent as 1 byte.
    const NTSTATUS status = PcieIoWrite(context->Client, buffer, static_cast<USHORT>(size));
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CTLPIPE_IO, "no transmit buffer free: restarting the channels");
        // The restart frees the buffers for later writes and does not repeat this one: the request
        // still completes with STATUS_INSUFFICIENT_RESOURCES, and the driver above has to send the
        // message again if it is to arrive.
        CtlPipeRestartChannels(context->Device);
    } else if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CTLPIPE_IO, "write of %zu bytes: %!STATUS!", length, status);
    }
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? size : 0);
}

// Registration before completion: DeviceReady is set before the driver
// above can send anything else.
NTSTATUS RegisterEvents(CTLPIPE_DEVICE_CONTEXT* context, WDFREQUEST request) {
    // The payload is kernel object pointers: only a kernel-mode caller may register.
    if (WdfRequestGetRequestorMode(request) != KernelMode) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CTLPIPE_IO, "registration from user mode refused");
        return STATUS_ACCESS_DENIED;
    }
    PVOID buffer = nullptr;
    size_t size = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 0, &buffer, &size);
    if (!NT_SUCCESS(status)) return status;
    CTLPIPE_EVENTS events = {};
    if (size < sizeof(events)) return STATUS_INVALID_PARAMETER;
    // The checks below run on this local copy and the same copy is stored, so the context receives
    // exactly the pointers that were tested. A refused registration leaves an existing one as it
    // was.
    std::memcpy(&events, buffer, sizeof(events));
    if (events.DataAvailable == nullptr || events.DeviceReady == nullptr || events.DeviceNotReady == nullptr)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&context->RegistrationLock, &irql);
    // The pointers and the flag change together under the lock, so a callback that finds
    // Registered set there also finds the events that belong to it.
    context->Events = events;
    InterlockedExchange(&context->Registered, 1);
    KeReleaseSpinLock(&context->RegistrationLock, irql);
    // Called after the lock is released, because it takes the same spin lock, which cannot be
    // acquired twice. It sets DeviceReady if the channels already run; if not, the registration
    // succeeds all the same and the state callback signals after a successful start.
    CtlPipeSignalReady(context);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CTLPIPE_IO, "driver above registered");
    return STATUS_SUCCESS;
}

// Taking the lock waits for a callback that is just setting an event. The old pointers stay in
// Events, but the code that sets them tests Registered under this lock first.
void UnregisterEvents(CTLPIPE_DEVICE_CONTEXT* context) {
    KIRQL irql;
    KeAcquireSpinLock(&context->RegistrationLock, &irql);
    InterlockedExchange(&context->Registered, 0);
    KeReleaseSpinLock(&context->RegistrationLock, irql);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CTLPIPE_IO, "driver above unregistered");
}

// The answer holds for the moment of the call: with parallel dispatch another read may take the
// message before the caller does.
bool MessageWaits(CTLPIPE_DEVICE_CONTEXT* context) {
    KIRQL irql;
    KeAcquireSpinLock(&context->MessageLock, &irql);
    const bool waits = !IsListEmpty(&context->FilledList);
    KeReleaseSpinLock(&context->MessageLock, irql);
    return waits;
}

void CtlPipeEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                               ULONG code) {
    UNREFERENCED_PARAMETER(outputLength);
    UNREFERENCED_PARAMETER(inputLength);
    CTLPIPE_DEVICE_CONTEXT* context = QueueContext(queue);
    switch (code) {
    case IOCTL_CTLPIPE_REGISTER_EVENTS: {
        const NTSTATUS status = RegisterEvents(context, request);
        WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? sizeof(CTLPIPE_EVENTS) : 0);
        return;
    }
    case IOCTL_CTLPIPE_UNREGISTER_EVENTS:
        UnregisterEvents(context);
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
        return;
    case IOCTL_CTLPIPE_QUERY_MESSAGE:
        // The length says whether a message waits, not how long it is: CTLPIPE_MAX_MESSAGE or 0. A
        // buffer of that size holds any record of the ring, so the read that follows is not cut.
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, MessageWaits(context) ? CTLPIPE_MAX_MESSAGE : 0);
        return;
    default:
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CTLPIPE_IO, "control 0x%lx refused", code);
        // An unknown code is completed with an error here, not forwarded to the driver below.
        WdfRequestCompleteWithInformation(request, STATUS_UNSUCCESSFUL, 0);
    }
}

// The read, write and control handlers complete their request before they return, so there is no
// parked request that would have to be given back here.
void CtlPipeEvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CTLPIPE_IO, "queue %p stop, request %p, flags 0x%lx", queue, request,
                actionFlags);
}

// With this callback the framework hands the request to the driver, so it must be completed here
// or its sender would wait for it without end.
void CtlPipeEvtIoCanceledOnQueue(WDFQUEUE queue, WDFREQUEST request) {
    UNREFERENCED_PARAMETER(queue);
    WdfRequestComplete(request, STATUS_CANCELLED);
}

void CtlPipeEvtQueueDestroy(WDFOBJECT queue) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CTLPIPE_IO, "queue %p destroyed", queue);
}

}  // namespace

NTSTATUS CtlPipeQueueInitialize(WDFDEVICE device, WDFQUEUE* queue) {
    WDF_IO_QUEUE_CONFIG config;
    // Parallel dispatch lets several handlers run at once, which is why the message lists and the
    // registration have their locks.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    // Requests are delivered in low-power states too, so the handlers test the context's flags
    // instead of relying on the framework to hold requests back.
    config.PowerManaged = WdfFalse;
    // The framework completes empty reads and writes itself; the handlers do not see them.
    config.AllowZeroLengthRequests = FALSE;
    config.EvtIoRead = CtlPipeEvtIoRead;
    config.EvtIoWrite = CtlPipeEvtIoWrite;
    config.EvtIoDeviceControl = CtlPipeEvtIoDeviceControl;
    config.EvtIoStop = CtlPipeEvtIoStop;
    config.EvtIoCanceledOnQueue = CtlPipeEvtIoCanceledOnQueue;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The write path's restart waits for a mutex, which is not allowed at dispatch level, so the
    // handlers have to be called at passive level.
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.ParentObject = device;
    attributes.EvtDestroyCallback = CtlPipeEvtQueueDestroy;
    const NTSTATUS status = WdfIoQueueCreate(device, &config, &attributes, queue);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CTLPIPE_DRIVER, "queue creation failed %!STATUS!", status);
    return status;
}

// Fills the ring that CtlPipeEvtIoRead empties. When no record is free the new message is dropped
// and the unread ones stay, so what the reader gets is in order but may have a gap after the
// sixteenth.
void CtlPipeRxCallback(PPCIEIO_CLIENT client, PVOID buffer, USHORT length, PVOID device) {
    UNREFERENCED_PARAMETER(client);
    CTLPIPE_DEVICE_CONTEXT* context = CtlPipeGetContext(static_cast<WDFDEVICE>(device));
    if (!PipeRuns(context)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CTLPIPE_IO, "%u-byte message dropped: pipe not running", length);
        return;
    }
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&context->FreeList, &context->MessageLock);
    if (entry == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CTLPIPE_IO, "%u-byte message dropped: %lu unread", length,
                    CTLPIPE_MESSAGE_COUNT);
        return;
    }
    CTLPIPE_MESSAGE* message = CONTAINING_RECORD(entry, CTLPIPE_MESSAGE, Entry);
    // Length is cut to the size of Data before the copy, so a longer message loses its end and
    // does not run into the next record.
    message->Length = length < CTLPIPE_MAX_MESSAGE ? length : static_cast<USHORT>(CTLPIPE_MAX_MESSAGE);
    std::memcpy(message->Data, buffer, message->Length);
    // Queued before the event is set: a reader woken by DataAvailable has to find the message
    // already in FilledList.
    ExInterlockedInsertTailList(&context->FilledList, &message->Entry, &context->MessageLock);
    KIRQL irql;
    KeAcquireSpinLock(&context->RegistrationLock, &irql);
    // Registered is tested again because an unregistration may have come since PipeRuns. In that
    // case the message stays in the ring and no event is touched.
    if (CtlPipeReadFlag(&context->Registered) && context->Events.DataAvailable != nullptr)
        KeSetEvent(context->Events.DataAvailable, 1, FALSE);
    KeReleaseSpinLock(&context->RegistrationLock, irql);
}
