// A driver that records, as trace lines starting with '@', every framework
// callback it receives (with the arguments that matter and the IRQL), so
// that tests can check the framework's order. Its hardware key tells it
// where to fail.
#include "../recorder_abi.h"

#include <wdf/wdf.h>
#include <wpp/trace.h>

namespace {

// Registers for the framework's driver, device, interrupt and I/O callbacks and writes a trace
// line from each. DriverEntry starts tracing and names EvtDeviceAdd, which creates the device,
// reads its settings into this context and adds a queue, a device interface and a query interface.
// The later callbacks find the settings through the context: they record first and then return
// what Step decides, so a failing callback still shows in the trace.
struct DEVICE_CONTEXT {
    // The one step that fails, compared with a RecorderStep value.
    ULONG FailAt;
    // Any value but 0 makes EvtQueryStop refuse.
    ULONG RefuseStop;
    // 0 reports no failure, 1 reports one that asks for a restart, and any other value one without
    // a restart.
    ULONG SetFailed;
    WDFINTERRUPT Interrupt;
    // Counted by the query interface's reference callbacks. Holders may call them from different
    // threads, hence the interlocked changes.
    volatile LONG References;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DeviceGetContext)

#define RECORD(...) TraceEvents(TRACE_LEVEL_INFORMATION, 1, "@" __VA_ARGS__)

NTSTATUS Step(WDFDEVICE device, RecorderStep step) {
    // With FailAt set to RecorderD0Entry, for example, EvtD0Entry returns STATUS_UNSUCCESSFUL
    // while the other steps that ask here succeed.
    return DeviceGetContext(device)->FailAt == step ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// A missing or unreadable value counts as 0, so a test writes only the settings it needs.
ULONG ReadSetting(WDFKEY key, PCWSTR name) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG value = 0;
    return NT_SUCCESS(WdfRegistryQueryULong(key, &valueName, &value)) ? value : 0;
}

// ------------------------------------------------------------------ interface
ULONG InterfaceMagic(PVOID) { return RECORDER_MAGIC; }
// The context pointer is the one EvtDeviceAdd put in the interface header, the device's own
// context, so the count is per device.
LONG InterfaceReferences(PVOID context) { return static_cast<DEVICE_CONTEXT*>(context)->References; }
void InterfaceReference(PVOID context) { InterlockedIncrement(&static_cast<DEVICE_CONTEXT*>(context)->References); }
void InterfaceDereference(PVOID context) { InterlockedDecrement(&static_cast<DEVICE_CONTEXT*>(context)->References); }

// ------------------------------------------------------------------ interrupts
BOOLEAN EvtIsr(WDFINTERRUPT interrupt, ULONG messageId) {
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(interrupt, &info);
    // Each interrupt object stands for one message. Another message's interrupt is declined before
    // anything is recorded, so a message leaves a single Isr line.
    if (info.MessageNumber != messageId) return FALSE;
    RECORD("Isr(%u) irql=%u", messageId, KeGetCurrentIrql());
    // Queued after the line is recorded, so Isr(n) precedes the Dpc(n) it causes.
    WdfInterruptQueueDpcForIsr(interrupt);
    return TRUE;
}

void EvtDpc(WDFINTERRUPT interrupt, WDFOBJECT) {
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(interrupt, &info);
    RECORD("Dpc(%u) irql=%u", info.MessageNumber, KeGetCurrentIrql());
}

NTSTATUS EvtInterruptEnable(WDFINTERRUPT interrupt, WDFDEVICE device) {
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(interrupt, &info);
    RECORD("InterruptEnable(%u) irql=%u", info.MessageNumber, KeGetCurrentIrql());
    return Step(device, RecorderInterruptEnable);
}

// Disabling has no failure step: it records and succeeds, as do the other callbacks that take the
// device down.
NTSTATUS EvtInterruptDisable(WDFINTERRUPT interrupt, WDFDEVICE) {
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(interrupt, &info);
    RECORD("InterruptDisable(%u)", info.MessageNumber);
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------ PnP/power
NTSTATUS EvtPrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated) {
    RECORD("PrepareHardware(%u)", WdfCmResourceListGetCount(translated));
    for (ULONG i = 0; i < WdfCmResourceListGetCount(translated); ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = WdfCmResourceListGetDescriptor(translated, i);
        if (d->Type != CmResourceTypeInterrupt) continue;
        WDF_INTERRUPT_CONFIG config;
        WDF_INTERRUPT_CONFIG_INIT(&config, EvtIsr, EvtDpc);
        config.EvtInterruptEnable = EvtInterruptEnable;
        config.EvtInterruptDisable = EvtInterruptDisable;
        // An interrupt created here, and not in EvtDeviceAdd, must be given its descriptors. Both
        // lists are parallel, so the same index names the same resource.
        config.InterruptRaw = WdfCmResourceListGetDescriptor(raw, i);
        config.InterruptTranslated = d;
        // The handle is not kept, since the callbacks receive it as an argument. The framework
        // deletes interrupts made in this callback, so EvtReleaseHardware has nothing to undo.
        NTSTATUS status = WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
        if (!NT_SUCCESS(status)) return status;
    }
    // Asked last, so a chosen failure comes with the interrupts already created.
    return Step(device, RecorderPrepareHardware);
}

NTSTATUS EvtReleaseHardware(WDFDEVICE, WDFCMRESLIST) {
    RECORD("ReleaseHardware");
    return STATUS_SUCCESS;
}

NTSTATUS EvtD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    // The states in this and the other power lines are the framework's enumeration values, printed
    // as numbers.
    RECORD("D0Entry(%d)", previous);
    return Step(device, RecorderD0Entry);
}

NTSTATUS EvtD0EntryPostInterruptsEnabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    RECORD("D0EntryPostInterruptsEnabled(%d)", previous);
    return Step(device, RecorderPostInterruptsEnabled);
}

NTSTATUS EvtD0ExitPreInterruptsDisabled(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
    RECORD("D0ExitPreInterruptsDisabled(%d)", target);
    return STATUS_SUCCESS;
}

NTSTATUS EvtD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
    RECORD("D0Exit(%d)", target);
    return STATUS_SUCCESS;
}

NTSTATUS EvtSelfManagedIoInit(WDFDEVICE device) {
    RECORD("SelfManagedIoInit");
    DEVICE_CONTEXT* context = DeviceGetContext(device);
    // Reporting a failed device is separate from failing this callback: with only SetFailed set,
    // the callback still returns success and the framework acts on the report.
    if (context->SetFailed != 0) {
        WdfDeviceSetFailed(device, context->SetFailed == 1 ? WdfDeviceFailedAttemptRestart : WdfDeviceFailedNoRestart);
    }
    return Step(device, RecorderSelfManagedIoInit);
}

NTSTATUS EvtSelfManagedIoSuspend(WDFDEVICE) {
    RECORD("SelfManagedIoSuspend");
    return STATUS_SUCCESS;
}

NTSTATUS EvtSelfManagedIoRestart(WDFDEVICE) {
    RECORD("SelfManagedIoRestart");
    return STATUS_SUCCESS;
}

void EvtSelfManagedIoFlush(WDFDEVICE) { RECORD("SelfManagedIoFlush"); }
void EvtSelfManagedIoCleanup(WDFDEVICE) { RECORD("SelfManagedIoCleanup"); }
void EvtSurpriseRemoval(WDFDEVICE) { RECORD("SurpriseRemoval"); }

NTSTATUS EvtQueryStop(WDFDEVICE device) {
    RECORD("QueryStop");
    // A failure status here vetoes the stop, so the device keeps running.
    return DeviceGetContext(device)->RefuseStop ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

void EvtDeviceCleanup(WDFOBJECT) { RECORD("DeviceCleanup"); }

// ------------------------------------------------------------------ I/O
void EvtRequestCancel(WDFREQUEST request) {
    RECORD("RequestCancel");
    WdfRequestComplete(request, STATUS_CANCELLED);
}

void EvtIoDeviceControl(WDFQUEUE, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
    if (code == IOCTL_RECORDER_PEND) {
        RECORD("Pend");
        // Marking fails when the request is already cancelled. The cancel routine is then not
        // called, so the request is completed here or it would never end.
        if (!NT_SUCCESS(WdfRequestMarkCancelableEx(request, EvtRequestCancel)))
            WdfRequestComplete(request, STATUS_CANCELLED);
        return;
    }
    if (code != IOCTL_RECORDER_REVERSE) {
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    PVOID in = nullptr;
    PVOID out = nullptr;
    // At least one byte is required, so an empty input fails here and the loop below never sees
    // length 0.
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &in, nullptr);
    // The output must hold as many bytes as came in, as the whole reversed input is returned.
    if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, inputLength, &out, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    // The system buffer is shared: reverse in place.
    auto* bytes = static_cast<UCHAR*>(out);
    // Swaps from both ends to the middle: with 5 bytes, i runs over 0 and 1, swapping 0 with 4 and
    // 1 with 3, and byte 2 stays.
    for (size_t i = 0; i < inputLength / 2; ++i) {
        UCHAR t = bytes[i];
        bytes[i] = bytes[inputLength - 1 - i];
        bytes[inputLength - 1 - i] = t;
    }
    UNREFERENCED_PARAMETER(outputLength);
    // Reports the bytes reversed, not the size of the output buffer, which may be larger.
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, inputLength);
}

// ------------------------------------------------------------------ add device
NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    RECORD("AddDevice");
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    // Clears the structure and sets its size, so it has to come before the callbacks are filled
    // in.
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = EvtPrepareHardware;
    pnp.EvtDeviceReleaseHardware = EvtReleaseHardware;
    pnp.EvtDeviceD0Entry = EvtD0Entry;
    pnp.EvtDeviceD0EntryPostInterruptsEnabled = EvtD0EntryPostInterruptsEnabled;
    pnp.EvtDeviceD0ExitPreInterruptsDisabled = EvtD0ExitPreInterruptsDisabled;
    pnp.EvtDeviceD0Exit = EvtD0Exit;
    pnp.EvtDeviceSelfManagedIoInit = EvtSelfManagedIoInit;
    pnp.EvtDeviceSelfManagedIoSuspend = EvtSelfManagedIoSuspend;
    pnp.EvtDeviceSelfManagedIoRestart = EvtSelfManagedIoRestart;
    pnp.EvtDeviceSelfManagedIoFlush = EvtSelfManagedIoFlush;
    pnp.EvtDeviceSelfManagedIoCleanup = EvtSelfManagedIoCleanup;
    pnp.EvtDeviceSurpriseRemoval = EvtSurpriseRemoval;
    pnp.EvtDeviceQueryStop = EvtQueryStop;
    // Has to precede WdfDeviceCreate, which consumes the init structure.
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = EvtDeviceCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;

    DEVICE_CONTEXT* context = DeviceGetContext(device);
    WDFKEY key;
    // A key that does not open is no error: the context keeps the zeros the framework created it
    // with, and nothing is set to fail.
    if (NT_SUCCESS(WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key))) {
        context->FailAt = ReadSetting(key, RECORDER_FAIL_AT);
        context->RefuseStop = ReadSetting(key, RECORDER_REFUSE_STOP);
        context->SetFailed = ReadSetting(key, RECORDER_SET_FAILED);
        WdfRegistryClose(key);
    }

    WDF_IO_QUEUE_CONFIG queue;
    // Parallel dispatch hands over further requests while earlier ones are pended; a sequential
    // queue would hold them back until the pended one was cancelled.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = EvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) return status;

    status = WdfDeviceCreateDeviceInterface(device, &GUID_RECORDER_DEVICE_INTERFACE, nullptr);
    if (!NT_SUCCESS(status)) return status;

    RECORDER_INTERFACE exposed;
    RtlZeroMemory(&exposed, sizeof(exposed));
    exposed.Header.Size = sizeof(exposed);
    exposed.Header.Version = 1;
    // Points into the device's context, so the interface is usable only as long as the device
    // exists.
    exposed.Header.Context = context;
    exposed.Header.InterfaceReference = InterfaceReference;
    exposed.Header.InterfaceDereference = InterfaceDereference;
    exposed.Magic = InterfaceMagic;
    exposed.References = InterfaceReferences;
    WDF_QUERY_INTERFACE_CONFIG qi;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&qi, &exposed.Header, &GUID_RECORDER_INTERFACE, nullptr);
    status = WdfDeviceAddQueryInterface(device, &qi);
    if (!NT_SUCCESS(status)) return status;

    // Asked once everything is set up, so this failure makes the framework undo a complete device.
    return Step(device, RecorderAddDevice);
}

void EvtDriverCleanup(WDFOBJECT) {
    RECORD("DriverCleanup");
    // Ends tracing, so the line above has to come first and is the driver's last.
    WPP_CLEANUP_NAMED();
}

void EvtDriverUnload(WDFDRIVER) { RECORD("DriverUnload"); }

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    // Tracing has to start before the first RECORD, or the DriverEntry line would be lost.
    WPP_INIT_TRACING_NAMED("Recorder", nullptr, 0, TRUE);
    RECORD("DriverEntry");
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    config.EvtDriverUnload = EvtDriverUnload;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = EvtDriverCleanup;
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, WDF_NO_HANDLE);
    // Without a driver object EvtDriverCleanup is not called, so tracing is ended here.
    if (!NT_SUCCESS(status)) WPP_CLEANUP_NAMED();
    return status;
}
