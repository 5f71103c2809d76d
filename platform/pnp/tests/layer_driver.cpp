/*
 * Serves three framework drivers from one set of callbacks. The template argument of the driver
 * entry fixes the layer, EvtDeviceAdd stores it in the device context, and the callbacks read it
 * back to find their name, settings and mark. Calls go to the one log behind Layers(), which also
 * holds the settings a test writes. A device control enters at a layer's default queue and is
 * either completed with one byte or sent to the next lower driver.
 */
#include "layer_driver.h"

#include <wdf/wdf.h>


namespace {

const char* const kNames[LayerCount] = {"lower", "func", "upper"};

struct LAYER_CONTEXT {
    int layer;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(LAYER_CONTEXT, LayerGetContext)

int LayerOf(WDFDEVICE device) { return LayerGetContext(device)->layer; }
// Refers into the shared log, so failPrepare and handles take effect at the next callback, while
// FinishDevice reads queue, idleMs and failAdd once, as the device is added.
const LayerConfig& ConfigOf(WDFDEVICE device) { return Layers().config[LayerOf(device)]; }

void Record(WDFDEVICE device, const std::string& call) { Layers().Add(std::string(kNames[LayerOf(device)]) + ":" + call); }

// Prints the enum's number: 4 is D3, 5 the final D3 seen at a first start and at removal.
std::string Arg(WDF_POWER_DEVICE_STATE state) { return "(" + std::to_string(state) + ")"; }

NTSTATUS EvtPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    Record(device, "Prepare");
    return ConfigOf(device).failPrepare ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS EvtRelease(WDFDEVICE device, WDFCMRESLIST) {
    Record(device, "Release");
    return STATUS_SUCCESS;
}

NTSTATUS EvtD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    Record(device, "D0Entry" + Arg(previous));
    return STATUS_SUCCESS;
}

NTSTATUS EvtD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    Record(device, "D0Exit" + Arg(target));
    return STATUS_SUCCESS;
}

// Also runs when adding fails after the device was created. The context is still readable here,
// because the framework frees it later.
void EvtCleanup(WDFOBJECT device) { Record(static_cast<WDFDEVICE>(device), "Cleanup"); }

// After a successful send-and-forget the request is no longer this driver's and must not be
// touched. If the send fails, the driver still owns it and has to complete it, or the sender would
// wait forever.
void SendDown(WDFDEVICE device, WDFREQUEST request) {
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    WdfRequestFormatRequestUsingCurrentType(request);
    if (!WdfRequestSend(request, WdfDeviceGetIoTarget(device), &options))
        WdfRequestComplete(request, WdfRequestGetStatus(request));
}

// Needs room for one output byte. Without it the retrieval error completes the request and the
// byte count is 0.
void CompleteWithMark(WDFREQUEST request, char mark) {
    PVOID out = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 1, &out, nullptr);
    if (NT_SUCCESS(status)) *static_cast<char*>(out) = mark;
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? 1 : 0);
}

void EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code) {
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    // Bits 2 to 13 of a control code are its function number, so IOCTL_LAYER_UPPER (0x813) is
    // logged as 2067.
    Record(device, "Ioctl(" + std::to_string((code >> 2) & 0xFFF) + ")");
    const bool function = LayerOf(device) == LayerFunction;
    if (function && code == IOCTL_LAYER_MODE) CompleteWithMark(request, static_cast<char>(WdfRequestGetRequestorMode(request)));
    else if (code == ConfigOf(device).handles || (function && code == IOCTL_LAYER_READ_ACCESS))
        CompleteWithMark(request, kLayerMark[LayerOf(device)]);
    else SendDown(device, request);
}

void EvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t) {
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    Record(device, "Read");
    CompleteWithMark(request, kLayerMark[LayerOf(device)]);
}

NTSTATUS CreateQueue(WDFDEVICE device, int layer) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = EvtIoDeviceControl;
    // A filter's queue without a read handler lets the framework forward reads to the next lower
    // driver; in a function driver the framework fails a request type that has no handler.
    if (layer == LayerFunction) config.EvtIoRead = EvtIoRead;
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

NTSTATUS FinishDevice(WDFDEVICE device, int layer) {
    const LayerConfig& config = Layers().config[layer];
    NTSTATUS status = config.queue ? CreateQueue(device, layer) : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && layer == LayerFunction) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\??\\LayerStack");
        status = WdfDeviceCreateSymbolicLink(device, &link);
    }
    // Idle settings belong to the power policy owner, which by default is the function driver and
    // not a filter.
    if (NT_SUCCESS(status) && config.idleMs != 0) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
        idle.IdleTimeout = config.idleMs;
        status = WdfDeviceAssignS0IdleSettings(device, &idle);
    }
    // The forced failure replaces success only; a real error from the steps above is returned
    // unchanged.
    return NT_SUCCESS(status) && config.failAdd ? STATUS_UNSUCCESSFUL : status;
}

template <int Layer>
NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    // Must come before WdfDeviceCreate, which consumes init.
    if (Layer != LayerFunction) WdfFdoInitSetFilter(init);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = EvtPrepare;
    pnp.EvtDeviceReleaseHardware = EvtRelease;
    pnp.EvtDeviceD0Entry = EvtD0Entry;
    pnp.EvtDeviceD0Exit = EvtD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, LAYER_CONTEXT);
    attributes.EvtCleanupCallback = EvtCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    // Has to precede anything that can trigger a callback: the context starts zeroed, and 0 would
    // read as LayerLower.
    LayerGetContext(device)->layer = Layer;
    Layers().Add(std::string(kNames[Layer]) + ":Add");
    return FinishDevice(device, Layer);
}

template <int Layer>
NTSTATUS LayerDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd<Layer>);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

}  // namespace

LayerLog& Layers() {
    static LayerLog log;
    return log;
}

// The filters are tied to the function driver by service name, so the names listed here must equal
// those registered for the two filters below.
void RegisterLayerDrivers(const std::u16string& hardwareIdMatch) {
    plat::pnp::DriverBinding function;
    function.service = kNames[LayerFunction];
    function.hardwareIdMatch = hardwareIdMatch;
    function.lowerFilters = {kNames[LayerLower]};
    function.upperFilters = {kNames[LayerUpper]};
    function.entry = LayerDriverEntry<LayerFunction>;
    plat::pnp::RegisterDriver(function);
    plat::pnp::RegisterBuiltinDriver(kNames[LayerLower], LayerDriverEntry<LayerLower>, u"");
    plat::pnp::RegisterBuiltinDriver(kNames[LayerUpper], LayerDriverEntry<LayerUpper>, u"");
}
