// The default I/O queue. Its requests are refused until the control
// interface serves them.
#include "MhiQueue.h"

#include "MhiDevice.h"
#include "MhiTrace.h"

NTSTATUS MhiCreateDefaultQueue(WDFDEVICE device) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = MhiEvtIoDeviceControl;
    config.EvtIoRead = MhiEvtIoReadWrite;
    config.EvtIoWrite = MhiEvtIoReadWrite;
    config.EvtIoStop = MhiEvtIoStop;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.SynchronizationScope = WdfSynchronizationScopeQueue;

    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    NTSTATUS status = WdfIoQueueCreate(device, &config, &attributes, &context->DefaultQueue);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "default queue failed %!STATUS!", status);
        context->DefaultQueue = nullptr;
    }
    return status;
}

void MhiEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                           ULONG ioControlCode) {
    UNREFERENCED_PARAMETER(queue);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "I/O control 0x%x (out %zu, in %zu) not served", ioControlCode,
                outputBufferLength, inputBufferLength);
    WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

void MhiEvtIoReadWrite(WDFQUEUE queue, WDFREQUEST request, size_t length) {
    UNREFERENCED_PARAMETER(queue);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "read/write of %zu bytes not served", length);
    WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

void MhiEvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags) {
    UNREFERENCED_PARAMETER(queue);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "stop request %p flags 0x%x", request, actionFlags);
}
