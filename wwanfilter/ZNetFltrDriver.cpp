// Driver entry, device add and the default queue, which completes every
// device control that reaches the filter.
#include "ZNetFltrDevice.h"
#include "ZNetFltrTrace.h"

// Brings the filter into the device stack and takes it out again. DriverEntry creates the
// framework driver with a context holding a single device pointer. Device add points it at the new
// device's context, prepares the locks, then publishes the device interface, the default queue and
// the MBIM interface. Hardware and power callbacks are registered here but do their work in the
// power module. Teardown withdraws the QMAP registration and the device pointer with the device,
// and ends tracing with the driver.
WDFDRIVER ZNetFltrDriver = nullptr;

namespace {

EVT_WDF_DRIVER_CONTEXT_CLEANUP ZNetFltrEvtDriverCleanup;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT ZNetFltrEvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP ZNetFltrEvtDeviceSelfManagedIoCleanup;
EVT_WDF_DEVICE_CONTEXT_CLEANUP ZNetFltrEvtDeviceCleanup;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ZNetFltrEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP ZNetFltrEvtIoStop;

void ZNetFltrEvtDriverCleanup(WDFOBJECT driver) {
    UNREFERENCED_PARAMETER(driver);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_DRIVER, "driver cleanup");
    ZNetFltrDriver = nullptr;
    // Has to come last, because nothing may be traced once WPP is cleaned up.
    WPP_CLEANUP_NAMED();
}

NTSTATUS ZNetFltrEvtDeviceSelfManagedIoInit(WDFDEVICE device) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNETFLTR_PNP, "self-managed I/O init %p", device);
    return STATUS_SUCCESS;
}

void ZNetFltrEvtDeviceSelfManagedIoCleanup(WDFDEVICE device) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNETFLTR_PNP, "self-managed I/O cleanup %p", device);
}

// A driver above that never closed the QMAP interface leaves its
// registration behind: it must not outlive the context it points to.
void ZNetFltrEvtDeviceCleanup(WDFOBJECT object) {
    WDFDEVICE device = static_cast<WDFDEVICE>(object);
    DEVICE_CONTEXT* context = ZNetFltrGetContext(device);
    ZNetFltrQmapUnregisterEeCallback(context);
    ZNET_FLTR_DRV_CTXT* driver = ZNetFltrGetDriverContext(WdfDeviceGetDriver(device));
    // The pointer names the device added last. After A and then B are added it holds B, so the
    // cleanup of A leaves it alone and the cleanup of B clears it.
    if (driver->DeviceContext == context) driver->DeviceContext = nullptr;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_DRIVER, "device cleanup %p", device);
}

void ZNetFltrEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                                ULONG code) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNETFLTR_DRIVER, "queue %p: control 0x%lx (in %zu, out %zu) completed",
                queue, code, inputLength, outputLength);
    // Zero as the information says that no output bytes were written, whatever length the caller
    // offered. The request ends here and does not reach the driver below.
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}

void ZNetFltrEvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNETFLTR_DRIVER, "queue %p stop, request %p, flags 0x%lx", queue, request,
                actionFlags);
}

// Must run before WdfDeviceCreate, which consumes the init structure that stores these callbacks.
void ZNetFltrRegisterCallbacks(PWDFDEVICE_INIT deviceInit) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = ZNetFltrEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = ZNetFltrEvtDeviceReleaseHardware;
    pnp.EvtDeviceD0Entry = ZNetFltrEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = ZNetFltrEvtDeviceD0Exit;
    pnp.EvtDeviceSelfManagedIoInit = ZNetFltrEvtDeviceSelfManagedIoInit;
    pnp.EvtDeviceSelfManagedIoCleanup = ZNetFltrEvtDeviceSelfManagedIoCleanup;
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &pnp);
}

NTSTATUS ZNetFltrCreateDefaultQueue(WDFDEVICE device) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.AllowZeroLengthRequests = FALSE;
    config.EvtIoDeviceControl = ZNetFltrEvtIoDeviceControl;
    config.EvtIoStop = ZNetFltrEvtIoStop;
    WDFQUEUE queue = nullptr;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
}

}  // namespace

NTSTATUS ZNetFltrEvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit) {
    // As a filter, the device lets request types without a handler in the default queue pass down
    // the stack instead of failing.
    WdfFdoInitSetFilter(deviceInit);
    ZNetFltrRegisterCallbacks(deviceInit);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = ZNetFltrEvtDeviceCleanup;
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&deviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_DRIVER, "WdfDeviceCreate failed %!STATUS!", status);
        return status;
    }
    DEVICE_CONTEXT* context = ZNetFltrGetContext(device);
    context->Device = device;
    // The locks have to be ready before an interface or a power callback can reach the context.
    // The send list stays empty until prepare-hardware fills it.
    KeInitializeMutex(&context->ChannelLock, 0);
    KeInitializeMutex(&context->QmapLock, 0);
    KeInitializeSpinLock(&context->SendLock);
    InitializeListHead(&context->FreeSendList);
    // Set before the remaining steps are known to succeed. If one fails, the framework deletes the
    // device and its cleanup callback takes the pointer back.
    ZNetFltrGetDriverContext(driver)->DeviceContext = context;

    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_ZNET_FLTR, nullptr);
    // A step runs only if the one before it succeeded, so the first failure is the status traced
    // and returned.
    if (NT_SUCCESS(status)) status = ZNetFltrCreateDefaultQueue(device);
    if (NT_SUCCESS(status)) status = ZNetFltrAddMbimInterface(device);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_DRIVER,
                "device %p added: %!STATUS!", device, status);
    return status;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WPP_INIT_TRACING_NAMED("wwanfilter", ZNetFltrTraceControlGuids, RTL_NUMBER_OF(ZNetFltrTraceControlGuids), TRUE);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_DRIVER, "built %s %s", __DATE__, __TIME__);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ZNET_FLTR_DRV_CTXT);
    attributes.EvtCleanupCallback = ZNetFltrEvtDriverCleanup;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ZNetFltrEvtDriverDeviceAdd);
    const NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, &ZNetFltrDriver);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_DRIVER, "WdfDriverCreate failed %!STATUS!", status);
        // Without a driver object there is no cleanup callback to end tracing, so it is ended
        // here.
        WPP_CLEANUP_NAMED();
    }
    return status;
}
