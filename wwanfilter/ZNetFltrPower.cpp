// The channel client of channels 12/13 from prepare-hardware to
// release-hardware, the bus interface the QMAP side calls through, and the
// start and stop across D0 transitions and the end of mission mode.
#include "ZNetFltrDevice.h"
#include "ZNetFltrTrace.h"

namespace {

// Opens, starts, stops and closes the client of the two MBIM channels as plug and play and power
// events arrive. Prepare-hardware opens and starts it and then binds the bus interface, and
// release-hardware undoes both. In between, a D0 exit to a deep state stops the channels and the
// matching entry starts them again in mission mode; D1 is not deep, so they run on through it. The
// state callback may stop them at another time, so Started, changed under ChannelLock, tells
// whether a stop is still due.
bool IsDeepState(WDF_POWER_DEVICE_STATE state) {
    return state == WdfPowerDeviceD2 || state == WdfPowerDeviceD3 || state == WdfPowerDeviceD3Final ||
           state == WdfPowerDevicePrepareForHibernation;
}

// ChannelLock held for both.
NTSTATUS StartLocked(DEVICE_CONTEXT* context) {
    if (context->Client == nullptr) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = PcieIoStart(context->Client);
    // Set only on success; a failed start leaves the flag as it was.
    if (NT_SUCCESS(status)) InterlockedExchange(&context->Started, 1);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_PNP,
                "channels %u/%u start: %!STATUS!", ZNETFLTR_TX_CHANNEL, ZNETFLTR_RX_CHANNEL, status);
    return status;
}

NTSTATUS StopLocked(DEVICE_CONTEXT* context) {
    if (context->Client == nullptr) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = PcieIoStop(context->Client);
    // Cleared even when the stop failed, so the callers that test Started do not try it a second
    // time.
    InterlockedExchange(&context->Started, 0);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_PNP,
                "channels %u/%u stop: %!STATUS!", ZNETFLTR_TX_CHANNEL, ZNETFLTR_RX_CHANNEL, status);
    return status;
}

PCIEIO_CONFIG ChannelConfig(WDFDEVICE device) {
    PCIEIO_CONFIG config = {};
    config.InstanceIndex = 0;
    config.Device = device;
    config.TxChannel = ZNETFLTR_TX_CHANNEL;
    config.RxChannel = ZNETFLTR_RX_CHANNEL;
    // Both buffer counts follow the size of the descriptor pool, so changing the pool changes the
    // client's buffers with it.
    config.TxBufferCount = ZNET_FLTR_SEND_DESCRIPTORS;
    config.RxBufferCount = ZNET_FLTR_SEND_DESCRIPTORS;
    config.TxBufferSize = ZNET_FLTR_MAX_MESSAGE;
    config.RxBufferSize = ZNET_FLTR_MAX_MESSAGE;
    config.TxTimeout = ZNETFLTR_TIMEOUT;
    config.TxFlushTimeout = ZNETFLTR_TIMEOUT;
    config.RxFlushTimeout = ZNETFLTR_TIMEOUT;
    config.RxCallback = ZNetFltrRxCallback;
    // Both callbacks cast their context back to WDFDEVICE, so the handle has to be passed here and
    // not the DEVICE_CONTEXT.
    config.RxContext = device;
    config.StateCallback = ZNetFltrStateCallback;
    config.StateContext = device;
    // The copy is bounded by the field: a longer name would be cut but still terminated.
    RtlStringCbCopyA(config.Name, sizeof(config.Name), "NetAdapter_tx12_rx13");
    return config;
}

// The bus interface, the instance, its memory window and DMA adapters.
NTSTATUS BindBusInterface(WDFDEVICE device, DEVICE_CONTEXT* context) {
    // A successful query leaves a reference on the bus interface, which release-hardware gives
    // back.
    NTSTATUS status = WdfFdoQueryForInterface(device, &GUID_MHI_BUS_INTERFACE_V6,
                                              reinterpret_cast<PINTERFACE>(&context->BusInterface),
                                              sizeof(context->BusInterface), 6, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_PNP, "bus interface V6: %!STATUS!", status);
        return status;
    }
    const MHI_BUS_INTERFACE_V6& bus = context->BusInterface;
    // The order matters, as the instance from the first call is an argument of the second. The
    // test stops at the first failure, so no window is asked for without an instance.
    if (bus.MhiGetInstance(&context->Instance, &context->InstanceCount) != MHI_STATUS_SUCCESS ||
        bus.MhiGetHostMemWindow(context->Instance, &context->HostMemWindow) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_PNP, "no instance or memory window");
        return STATUS_UNSUCCESSFUL;
    }
    context->Device = device;
    // The read adapter comes before the write adapter here, the reverse of their order in
    // DEVICE_CONTEXT. Both have the same type, so the compiler would not notice a swap.
    if (bus.MhiGetDmaAdapters(context->Instance, &context->DmaAlignment, &context->DmaReserved,
                              &context->ReadDmaAdapter, &context->WriteDmaAdapter) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_PNP, "no DMA adapters");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZNetFltrStartChannels(WDFDEVICE device) {
    DEVICE_CONTEXT* context = ZNetFltrGetContext(device);
    // The wait has no timeout, so callers must be below DISPATCH_LEVEL.
    ZNetFltrLockGuard guard(&context->ChannelLock);
    return StartLocked(context);
}

NTSTATUS ZNetFltrStopChannels(WDFDEVICE device) {
    DEVICE_CONTEXT* context = ZNetFltrGetContext(device);
    ZNetFltrLockGuard guard(&context->ChannelLock);
    return StopLocked(context);
}

void ZNetFltrStateCallback(PPCIEIO_CLIENT client, PCIEIO_DEVICE_STATE newState, PVOID deviceContext) {
    UNREFERENCED_PARAMETER(client);
    WDFDEVICE device = static_cast<WDFDEVICE>(deviceContext);
    DEVICE_CONTEXT* context = ZNetFltrGetContext(device);
    {
        ZNetFltrLockGuard guard(&context->ChannelLock);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_PNP, "device state %s (was %s)",
                    PcieIoGetDeviceStateName(newState), PcieIoGetDeviceStateName(context->CachedState));
        // Only the step out of AMSS goes further. From AMSS to another state the channels are
        // stopped and one notification is queued; a later change to a third state finds the cached
        // state already different and returns. A return to AMSS is not recorded here but at the
        // next D0 entry without hold.
        if (context->CachedState != PCIEIO_DEVICE_STATE_AMSS || newState == PCIEIO_DEVICE_STATE_AMSS) return;
        context->CachedState = newState;
        if (ZNetFltrReadFlag(&context->Started)) StopLocked(context);
    }
    // The lock is released by now, and the registered routine runs later from a work item, so it
    // is not called with ChannelLock held by this thread.
    const NTSTATUS status = ZNetFltrQueueNotifyWorkItem(device, ZNetFltrNotifyDeviceStatusWorkItem);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_PNP, "device-status notification not queued: %!STATUS!", status);
}

NTSTATUS ZNetFltrEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                          WDFCMRESLIST resourcesTranslated) {
    UNREFERENCED_PARAMETER(resourcesRaw);
    UNREFERENCED_PARAMETER(resourcesTranslated);
    DEVICE_CONTEXT* context = ZNetFltrGetContext(device);
    // Done before the client is published, because asynchronous sends are accepted from then on
    // and need a filled list.
    ZNetFltrInitSendDescriptors(context);
    PCIEIO_CONFIG config = ChannelConfig(device);
    PPCIEIO_CLIENT client = nullptr;
    NTSTATUS status = PcieIoOpen(&config, &client);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNETFLTR_PNP, "channel client open failed %!STATUS!", status);
        return status;
    }
    {
        ZNetFltrLockGuard guard(&context->ChannelLock);
        context->Client = client;
        // The starting point for the state callback: unless AMSS is recorded here or at D0 entry,
        // it ignores the loss of mission mode.
        context->CachedState = PcieIoGetDeviceState(client);
        status = StartLocked(context);
    }
    if (!NT_SUCCESS(status)) return status;
    // If this fails, the client stays in the context, where release-hardware looks for it.
    status = BindBusInterface(device, context);
    if (!NT_SUCCESS(status)) return status;
    ZNetFltrQmapInitInterface(device);
    return STATUS_SUCCESS;
}

NTSTATUS ZNetFltrEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated) {
    UNREFERENCED_PARAMETER(resourcesTranslated);
    DEVICE_CONTEXT* context = ZNetFltrGetContext(device);
    // The close waits for the client's worker, whose state callback takes the lock.
    PPCIEIO_CLIENT client = nullptr;
    {
        ZNetFltrLockGuard guard(&context->ChannelLock);
        if (ZNetFltrReadFlag(&context->Started)) StopLocked(context);
        client = context->Client;
    }
    if (client != nullptr) {
        const NTSTATUS status = PcieIoClose(&client);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_PNP, "channel client closed: %!STATUS!", status);
        ZNetFltrLockGuard guard(&context->ChannelLock);
        context->Client = nullptr;
    }
    // Comes before the dereference below, because the QMAP channels are closed through the bus
    // interface.
    ZNetFltrQmapCloseLeftOpen(context);
    // Null if the bus query never succeeded. Clearing it afterwards keeps a second release from
    // giving the same reference back twice.
    if (context->BusInterface.InterfaceDereference != nullptr)
        context->BusInterface.InterfaceDereference(context->BusInterface.Context);
    context->BusInterface.InterfaceDereference = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS ZNetFltrEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
    DEVICE_CONTEXT* context = ZNetFltrGetContext(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_PNP, "D0 entry from %d, hold %ld", previousState,
                ZNetFltrReadFlag(&context->Hold));
    if (ZNetFltrReadFlag(&context->Hold)) return STATUS_SUCCESS;
    ZNetFltrLockGuard guard(&context->ChannelLock);
    // Read afresh, since the state callback does not record a return to AMSS.
    context->CachedState = PcieIoGetDeviceState(context->Client);
    // From D3 in AMSS the channels are started, and a failed start fails the D0 entry. From D3 in
    // another state no start is tried and the entry succeeds. From D1 there is nothing to restart,
    // as the exit left the channels running.
    if (IsDeepState(previousState) && context->CachedState == PCIEIO_DEVICE_STATE_AMSS &&
        !NT_SUCCESS(StartLocked(context)))
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS ZNetFltrEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
    DEVICE_CONTEXT* context = ZNetFltrGetContext(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNETFLTR_PNP, "D0 exit to %d, hold %ld", targetState,
                ZNetFltrReadFlag(&context->Hold));
    if (ZNetFltrReadFlag(&context->Hold) || !IsDeepState(targetState)) return STATUS_SUCCESS;
    ZNetFltrLockGuard guard(&context->ChannelLock);
    // Control STOP or the state callback may have stopped the channels already. A failed stop is
    // traced but does not fail the power-down.
    if (ZNetFltrReadFlag(&context->Started)) StopLocked(context);
    return STATUS_SUCCESS;
}
