// Device add: the filter device with its context, file objects, power
// capabilities, default queue, device interface and hold interface, and the
// CancelTimeout value of the driver's Parameters key.
#include "CtlPipeDevice.h"
#include "CtlPipeTrace.h"

namespace {

EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT CtlPipeEvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP CtlPipeEvtDeviceSelfManagedIoCleanup;
EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH CtlPipeEvtDeviceSelfManagedIoFlush;
EVT_WDF_DEVICE_SURPRISE_REMOVAL CtlPipeEvtDeviceSurpriseRemoval;
EVT_WDF_FILE_CLEANUP CtlPipeEvtFileCleanup;
EVT_WDF_DEVICE_CONTEXT_CLEANUP CtlPipeEvtDeviceCleanup;

// The self-managed I/O callbacks, like those for surprise removal and file cleanup, do nothing but
// trace. The channels follow the prepare, D0 and release callbacks instead.
NTSTATUS CtlPipeEvtDeviceSelfManagedIoInit(WDFDEVICE device) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CTLPIPE_PNP, "self-managed I/O init %p", device);
    return STATUS_SUCCESS;
}
void CtlPipeEvtDeviceSelfManagedIoCleanup(WDFDEVICE device) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CTLPIPE_PNP, "self-managed I/O cleanup %p", device);
}
void CtlPipeEvtDeviceSelfManagedIoFlush(WDFDEVICE device) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CTLPIPE_PNP, "self-managed I/O flush %p", device);
}
void CtlPipeEvtDeviceSurpriseRemoval(WDFDEVICE device) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_CTLPIPE_PNP, "surprise removal %p", device);
}
void CtlPipeEvtFileCleanup(WDFFILEOBJECT fileObject) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CTLPIPE_IO, "file cleanup %p", fileObject);
}
// Attached to the device object through the attributes in CtlPipeCreateDevice, so it also runs
// when a later step of device add fails and the framework deletes the device.
void CtlPipeEvtDeviceCleanup(WDFOBJECT device) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CTLPIPE_DRIVER, "device cleanup %p", device);
    WdfDeviceSetDeviceInterfaceState(static_cast<WDFDEVICE>(device), &GUID_DEVINTERFACE_CTLPIPE, nullptr, FALSE);
}

// Has to run before CtlPipeCreateDevice: these settings live in the init structure, which
// WdfDeviceCreate consumes.
void CtlPipeSetupDeviceInit(PWDFDEVICE_INIT deviceInit) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = CtlPipeEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = CtlPipeEvtDeviceReleaseHardware;
    pnp.EvtDeviceD0Entry = CtlPipeEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = CtlPipeEvtDeviceD0Exit;
    pnp.EvtDeviceSelfManagedIoInit = CtlPipeEvtDeviceSelfManagedIoInit;
    pnp.EvtDeviceSelfManagedIoCleanup = CtlPipeEvtDeviceSelfManagedIoCleanup;
    pnp.EvtDeviceSelfManagedIoFlush = CtlPipeEvtDeviceSelfManagedIoFlush;
    pnp.EvtDeviceSurpriseRemoval = CtlPipeEvtDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &pnp);
    // Marks the device as a filter, which changes framework defaults: the driver does not become
    // the power policy owner, and request types without a handler or queue here are passed down
    // the stack.
    WdfFdoInitSetFilter(deviceInit);

    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, WDF_NO_EVENT_CALLBACK, WDF_NO_EVENT_CALLBACK, CtlPipeEvtFileCleanup);
    // The framework keeps its own data out of the file object's FsContext fields, which another
    // driver of the stack may be using. The optional flag lets requests in that carry no file
    // object, as a kernel driver may send them.
    files.FileObjectClass =
        static_cast<WDF_FILEOBJECT_CLASS>(WdfFileObjectWdfCannotUseFsContexts | WdfFileObjectCanBeOptional);
    WdfDeviceInitSetFileObjectConfig(deviceInit, &files, WDF_NO_OBJECT_ATTRIBUTES);
}

// Takes the address of the init pointer because WdfDeviceCreate sets it to null on success; after
// that the structure belongs to the framework.
NTSTATUS CtlPipeCreateDevice(PWDFDEVICE_INIT* deviceInit, WDFDEVICE* device) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CTLPIPE_DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = CtlPipeEvtDeviceCleanup;
    return WdfDeviceCreate(deviceInit, &attributes, device);
}

void CtlPipeSetPowerCapabilities(WDFDEVICE device) {
    WDF_DEVICE_POWER_CAPABILITIES power;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&power);
    power.WakeFromD3 = WdfTrue;
    // D3 is the deepest device state from which a wake signal is declared possible, and
    // PowerSystemWorking limits that to a system that is itself running: the device does not claim
    // to wake a sleeping machine.
    power.DeviceWake = PowerDeviceD3;
    power.SystemWake = PowerSystemWorking;
    WdfDeviceSetPowerCapabilities(device, &power);
}

// Must finish before the queue exists, since the queue's handlers use these locks and lists. The
// lists are left empty here; prepare-hardware links the message records into FreeList. Fields not
// set here start at zero, because the framework clears a new context.
void CtlPipeInitDeviceContext(WDFDRIVER driver, WDFDEVICE device) {
    CTLPIPE_DEVICE_CONTEXT* context = CtlPipeGetContext(device);
    context->Device = device;
    context->Hold = 0;
    KeInitializeSpinLock(&context->RegistrationLock);
    KeInitializeSpinLock(&context->MessageLock);
    InitializeListHead(&context->FreeList);
    InitializeListHead(&context->FilledList);
    KeInitializeMutex(&context->ChannelLock, 0);
    ULONG timeout = CTLPIPE_DEFAULT_CANCEL_TIMEOUT;
    // A failure here is no reason to fail device add: timeout then still holds the 5 s default,
    // which is what the trace prints and the context receives.
    const NTSTATUS status = CtlPipeReadCancelTimeout(driver, &timeout);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CTLPIPE_DRIVER, "CancelTimeout not used (%!STATUS!): %lu s", status,
                    timeout);
    // The value is either the default 5 or a registry value of at most 120, so it fits the byte
    // and the mask changes nothing.
    context->FlushTimeout = static_cast<UCHAR>(timeout & 0xFF);
}

NTSTATUS CtlPipeAddHoldInterface(WDFDEVICE device) {
    CTLPIPE_HOLD_INTERFACE hold = {};
    hold.Size = sizeof(hold);
    hold.Version = CTLPIPE_HOLD_INTERFACE_VERSION;
    // The device handle goes out as the interface's context and comes back as the argument of
    // CtlPipeHold and CtlPipeRelease, which look up the device context from it.
    hold.Context = device;
    hold.Hold = CtlPipeHold;
    hold.Release = CtlPipeRelease;
    WDF_QUERY_INTERFACE_CONFIG config;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, reinterpret_cast<PINTERFACE>(&hold), &GUID_CTLPIPE_HOLD_INTERFACE,
                                    WDF_NO_EVENT_CALLBACK);
    // The query is answered by this device and not sent on to the parent's stack. With
    // ImportInterface off, the caller receives the table filled in above and its own buffer
    // contents are not taken as input.
    config.SendQueryToParentStack = FALSE;
    config.ImportInterface = FALSE;
    return WdfDeviceAddQueryInterface(device, &config);
}

}  // namespace

// The order matters: init settings before the device is created, the context before the queue that
// uses it, and the two interfaces by which others reach the device last. A failure after creation
// needs no undoing here, because the framework deletes the device when this callback returns an
// error.
NTSTATUS CtlPipeEvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit) {
    CtlPipeSetupDeviceInit(deviceInit);
    WDFDEVICE device = nullptr;
    NTSTATUS status = CtlPipeCreateDevice(&deviceInit, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CTLPIPE_DRIVER, "WdfDeviceCreate failed %!STATUS!", status);
        return status;
    }
    CtlPipeSetPowerCapabilities(device);
    CtlPipeInitDeviceContext(driver, device);
    status = CtlPipeQueueInitialize(device, &CtlPipeGetContext(device)->Queue);
    if (!NT_SUCCESS(status)) return status;
    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_CTLPIPE, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CTLPIPE_DRIVER, "device interface failed %!STATUS!", status);
        return status;
    }
    status = CtlPipeAddHoldInterface(device);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_CTLPIPE_DRIVER,
                "device %p added: %!STATUS!", device, status);
    return status;
}

// 5 s unless the Parameters key holds a 4-byte CancelTimeout of at most 120.
NTSTATUS CtlPipeReadCancelTimeout(WDFDRIVER driver, PULONG value) {
    // The one failure that leaves no default behind; after this check the caller has a usable
    // value whatever is returned.
    if (value == nullptr) return STATUS_INVALID_PARAMETER;
    *value = CTLPIPE_DEFAULT_CANCEL_TIMEOUT;
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDriverOpenParametersRegistryKey(driver, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) return status;
    DECLARE_CONST_UNICODE_STRING(name, u"CancelTimeout");
    ULONG read = 0;
    ULONG length = 0;
    ULONG type = 0;
    // The buffer holds four bytes, so a longer value makes the query itself fail. A shorter one,
    // say two bytes, is read successfully with length 2 and is turned away by the length check
    // below.
    status = WdfRegistryQueryValue(key, &name, sizeof(read), &read, &length, &type);
    // Closed before the status is looked at, so the failing paths below do not leak the key.
    WdfRegistryClose(key);
    if (NT_SUCCESS(status) && length != sizeof(read)) status = STATUS_INVALID_BUFFER_SIZE;
    if (!NT_SUCCESS(status)) return status;
    // 120 is accepted and 121 is refused, not clamped: the caller then keeps the default of 5.
    // Zero passes as well.
    if (read > CTLPIPE_MAX_CANCEL_TIMEOUT) return STATUS_INVALID_PARAMETER;
    *value = read;
    return STATUS_SUCCESS;
}
