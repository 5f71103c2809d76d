// Creation and cleanup of the net adapter device, and its bus interface.
#include "ZNetDevice.h"

#include "MbimRadioState.h"
#include "ZNetMbbCallbacks.h"
#include "ZNetPnp.h"
#include "ZNetPower.h"
#include "ZNetRegistry.h"
#include "ZNetTrace.h"

namespace {

constexpr ULONG ZNET_MBIM_BUS_INTERFACE_VERSION = 4;

// Sets up the buffers that carry modem messages to MbbCx. The slots are part of the device
// context, so nothing is allocated per message. All 16 start on the free list, and the ready and
// held lists start empty.
NTSTATUS ZNetInitResponseSlots(WDFDEVICE device, PDEVICE_CONTEXT context) {
    WDF_OBJECT_ATTRIBUTES attributes = ZNetOwnedByDevice(device);
    const NTSTATUS status = WdfSpinLockCreate(&attributes, &context->ResponseLock);
    if (!NT_SUCCESS(status)) return status;
    InitializeListHead(&context->FreeResponses);
    InitializeListHead(&context->ReadyResponses);
    InitializeListHead(&context->HeldResponses);
    for (MBIM_RESPONSE_SLOT& slot : context->ResponseSlots) InsertTailList(&context->FreeResponses, &slot.Link);
    return STATUS_SUCCESS;
}

// Runs only after MbbDeviceInitialize has succeeded, since MbbCx must know the device before it
// accepts these capabilities.
void ZNetSetWakeCapabilities(WDFDEVICE device) {
    MBB_DEVICE_WAKE_CAPABILITIES wake;
    MBB_DEVICE_WAKE_CAPABILITIES_INIT(&wake);
    wake.RegisterState = TRUE;
    wake.PacketState = TRUE;
    wake.SmsReceive = TRUE;
    wake.UiccChange = TRUE;
    wake.UssdReceive = TRUE;
    MbbDeviceSetWakeCapabilities(device, &wake);
}

// NetAdapterCx and then MbbCx prepare deviceInit, and the PnP and power callbacks are added to it,
// all before WdfDeviceCreate uses it up. The cleanup callback is given at creation, so it also
// runs when a later step of ZNetCreateDevice fails.
NTSTATUS ZNetCreateDeviceObject(PWDFDEVICE_INIT deviceInit, WDFDEVICE* device) {
    NTSTATUS status = NetDeviceInitConfig(deviceInit);
    if (NT_SUCCESS(status)) status = MbbDeviceInitConfig(deviceInit);
    if (!NT_SUCCESS(status)) return status;
    ZNetSetPnpPowerCallbacks(deviceInit);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = ZNetEvtDeviceCleanup;
    return WdfDeviceCreate(&deviceInit, &attributes, device);
}

NTSTATUS ZNetRegisterWithMbbCx(WDFDEVICE device) {
    MBB_DEVICE_CONFIG config;
    MBB_DEVICE_CONFIG_INIT(&config, ZNetEvtMbbDeviceSendMbimFragment, ZNetEvtMbbDeviceReceiveMbimFragment,
                           ZNetEvtMbbDeviceSendDeviceServiceSessionData, ZNetEvtMbbDeviceCreateAdapter);
    const NTSTATUS status = MbbDeviceInitialize(device, &config);
    if (NT_SUCCESS(status)) ZNetSetWakeCapabilities(device);
    return status;
}

}  // namespace

// Creates the device object first and then what its callbacks depend on. A failure after that
// point returns without undoing anything: objects owned by the device go with it, and
// ZNetEvtDeviceCleanup ends the work thread.
NTSTATUS ZNetCreateDevice(PWDFDEVICE_INIT deviceInit) {
    WDFDEVICE device = nullptr;
    NTSTATUS status = ZNetCreateDeviceObject(deviceInit, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_DRIVER, "device not created %!STATUS!", status);
        return status;
    }
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    ZNetReadCancelTimeout(device);
    // Needed before MbbCx is told of the callbacks, because ZNetEvtMbbDeviceSendMbimFragment
    // queues its work on this thread.
    context->WorkThread = ZNetCreateWorkThread();
    if (context->WorkThread == nullptr) return STATUS_DEVICE_INSUFFICIENT_RESOURCES;
    status = ZNetInitPowerManagement(device);
    // The response lists and their lock must also exist before registration, as the receive
    // callback uses them at once. Each step runs only if the one before it succeeded.
    if (NT_SUCCESS(status)) status = ZNetInitResponseSlots(device, context);
    if (NT_SUCCESS(status)) status = ZNetRegisterWithMbbCx(device);
    if (!NT_SUCCESS(status)) return status;
    // FILE_OCTA_ALIGNMENT asks for transfer buffers on 16-byte boundaries.
    WdfDeviceSetAlignmentRequirement(device, FILE_OCTA_ALIGNMENT);
    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_ZNET, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_DRIVER, "device interface not created %!STATUS!", status);
        return status;
    }
    // Set before the call and kept when registration fails, so cleanup makes one unregister call
    // for each device that got this far. A failure here is only traced and does not stop the
    // device.
    context->RadioEtwCounted = TRUE;
    status = MbimEtwRegister();
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_DRIVER, "radio provider not registered %!STATUS!", status);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_DRIVER, "device %p created, CancelTimeout %u s",
                static_cast<void*>(device), context->CancelTimeout);
    return STATUS_SUCCESS;
}

// May run for a device that was only partly set up. The thread pointer and the flag, both zero in
// a new context, tell which steps were reached.
void ZNetEvtDeviceCleanup(WDFOBJECT object) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(object);
    if (context->WorkThread != nullptr) ZNetDestroyWorkThread(&context->WorkThread);
    if (context->RadioEtwCounted) MbimEtwUnregister();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_DRIVER, "device %p cleaned up", object);
}

NTSTATUS ZNetQueryBusInterface(WDFDEVICE device) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    context->IoTarget = WdfDeviceGetIoTarget(device);
    // Success leaves a reference on the bus interface, held until ZNetReleaseBusInterface drops
    // it. The failure returns further down keep that reference and the filled-in table.
    NTSTATUS status = WdfFdoQueryForInterface(device, &GUID_MHI_BUS_INTERFACE_V4,
                                              reinterpret_cast<PINTERFACE>(&context->BusInterface),
                                              sizeof(context->BusInterface), ZNET_MBIM_BUS_INTERFACE_VERSION, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "no MHI_BUS_INTERFACE_V4 below %!STATUS!", status);
        return status;
    }
    PMHI_BUS_INTERFACE_V4 bus = &context->BusInterface;
    // The instance handle has to come first, since the memory window is asked for by instance.
    if (bus->MhiGetInstance(&context->Instance, &context->InstanceCount) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "the bus driver reports no instance");
        return STATUS_UNSUCCESSFUL;
    }
    if (bus->MhiGetHostMemWindow(context->Instance, &context->HostMemWindow) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "no host memory window");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void ZNetReleaseBusInterface(WDFDEVICE device) {
    PMHI_BUS_INTERFACE_V4 bus = &ZNetGetDeviceContext(device)->BusInterface;
    // The pointer is NULL when no query has filled the table or an earlier release has zeroed it.
    // The call needs bus->Context, so the zeroing must follow it.
    if (bus->InterfaceDereference != nullptr) bus->InterfaceDereference(bus->Context);
    RtlZeroMemory(bus, sizeof(*bus));  // a later release without a new query dereferences nothing
}
