// PnP power and power-policy callbacks. The modem-side work of the power
// transitions (state checks, M3, resynchronisation, directed power) belongs
// to the MHI engine; these callbacks keep the device's own bookkeeping.
#include "MhiPower.h"

#include "MhiDevice.h"
#include "MhiTrace.h"

NTSTATUS MhiEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    context->PowerState = PowerDeviceD0;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "D0 entry from %d", previousState);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
    MhiGetDeviceContext(device)->InD0 = TRUE;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "interrupts enabled after D0 entry from %d", previousState);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    MhiStopInstanceTimers(context->Core);
    context->InD0 = FALSE;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "disabling interrupts for %d", targetState);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
    MhiGetDeviceContext(device)->PowerState = targetState;
    if (targetState == WdfPowerDeviceD3Final)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "D0 exit to D3 final");
    else
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "D0 exit to %d", targetState);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceSelfManagedIoInit(WDFDEVICE device) {
    MhiLeaveRuntimeIdle(MhiGetDeviceContext(device)->Core);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceSelfManagedIoSuspend(WDFDEVICE device) {
    MhiStopInstanceTimers(MhiGetDeviceContext(device)->Core);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceSelfManagedIoRestart(WDFDEVICE device) {
    MhiLeaveRuntimeIdle(MhiGetDeviceContext(device)->Core);
    return STATUS_SUCCESS;
}

void MhiEvtDeviceSelfManagedIoCleanup(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "self-managed I/O cleanup");
}

void MhiEvtDeviceSelfManagedIoFlush(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "self-managed I/O flush");
}

// Link loss is found by the engine's register reads, not here.
void MhiEvtDeviceSurpriseRemoval(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_POWER, "surprise removal");
}

// The device is never stopped for resource rebalancing.
NTSTATUS MhiEvtDeviceQueryStop(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "query-stop refused");
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS MhiEvtDeviceArmWakeFromS0(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "arm wake from S0");
    return STATUS_SUCCESS;
}

void MhiEvtDeviceDisarmWakeFromS0(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "disarm wake from S0");
}

void MhiEvtDeviceWakeFromS0Triggered(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "wake from S0 triggered");
}

NTSTATUS MhiEvtDeviceArmWakeFromSx(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "arm wake from Sx");
    return STATUS_SUCCESS;
}

void MhiEvtDeviceDisarmWakeFromSx(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "disarm wake from Sx");
}

void MhiEvtDeviceWakeFromSxTriggered(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "wake from Sx triggered");
}
