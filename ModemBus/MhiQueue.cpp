// The default I/O queue: device-control requests routed by function code to
// the image-download group, the diagnostic group or the PCI bus driver below.
// Every request is completed (or sent on) before its callback returns.
#include "MhiQueue.h"

#include "MhiBootIoctl.h"
#include "MhiDevice.h"
#include "MhiDiagnostics.h"
#include "MhiTrace.h"

namespace {

void MhiForwardToLowerDriver(WDFDEVICE device, WDFREQUEST request, ULONG ioControlCode) {
    WdfRequestFormatRequestUsingCurrentType(request);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (WdfRequestSend(request, WdfDeviceGetIoTarget(device), &options)) return;
    const NTSTATUS status = WdfRequestGetStatus(request);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "I/O control 0x%x not sent down %!STATUS!", ioControlCode, status);
    WdfRequestComplete(request, status);
}

}  // namespace

NTSTATUS MhiCreateDefaultQueue(WDFDEVICE device) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = MhiEvtIoDeviceControl;
    config.EvtIoRead = MhiEvtIoReadWrite;
    config.EvtIoWrite = MhiEvtIoReadWrite;
    config.EvtIoStop = MhiEvtIoStop;

    // Parallel dispatch, yet one callback at a time: the control requests
    // touch the instance without locks of their own.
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
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    const ULONG function = MHI_IOCTL_FUNCTION(ioControlCode);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "I/O control 0x%x (out %zu, in %zu)", ioControlCode,
                outputBufferLength, inputBufferLength);
    if (function >= MHI_IOCTL_BOOT_FIRST && function <= MHI_IOCTL_BOOT_LAST)
        MhiHandleBootIoctl(device, request, outputBufferLength, inputBufferLength, ioControlCode);
    else if (function >= MHI_IOCTL_DIAG_FIRST && function <= MHI_IOCTL_DIAG_LAST)
        MhiHandleDiagnosticIoctl(queue, request, outputBufferLength, inputBufferLength, ioControlCode);
    else
        MhiForwardToLowerDriver(device, request, ioControlCode);
}

void MhiEvtIoReadWrite(WDFQUEUE queue, WDFREQUEST request, size_t length) {
    UNREFERENCED_PARAMETER(queue);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "read/write of %zu bytes: the control device has none", length);
    WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

// Requests are handled inline (an image download waits at most the BHI's
// 5 s): none is held across a power-down, so there is nothing to acknowledge.
void MhiEvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags) {
    UNREFERENCED_PARAMETER(queue);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "stop: request %p in progress, action flags 0x%x", request,
                actionFlags);
}
