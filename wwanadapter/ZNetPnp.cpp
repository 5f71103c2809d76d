/*
 * Carries the net adapter device through its hardware and D-state callbacks and keeps one MBIM
 * channel client in step with them. The callbacks share flags in the device context: InD0 and
 * MbimStarted say what is running, and CachedDeviceState and MissionModeLost follow the modem.
 * LowPower, set while the device is armed for wake from S0, makes D0 exit and entry leave the
 * channels alone. Modem state changes arrive separately through StateChangeCb, which stops or
 * restarts the same client.
 */
#include "ZNetPnp.h"

#include "MbimIntercept.h"
#include "ZNetPower.h"
#include "ZNetTrace.h"

namespace {

constexpr UCHAR ZNET_MBIM_TX_CHANNEL = 12;
constexpr UCHAR ZNET_MBIM_RX_CHANNEL = 13;
constexpr UCHAR ZNET_MBIM_BUFFERS = 8;
constexpr USHORT ZNET_MBIM_BUFFER_BYTES = 4096;
constexpr UCHAR ZNET_MBIM_TX_TIMEOUT = 5;
constexpr ULONG ZNET_MBIM_VERSION_FRAGMENT = 4096;

// PCIEIO_STATUS_ALL_POSTED counts as started too. Any other status, even one that passes
// NT_SUCCESS, counts as not started.
BOOLEAN ZNetStartedOrAllPosted(NTSTATUS status) { return status == STATUS_SUCCESS || status == PCIEIO_STATUS_ALL_POSTED; }

// Only opens the client; D0 entry or StateChangeCb starts it. CancelTimeout must be in the device
// context before this runs, since both flush time-outs are taken from it.
NTSTATUS ZNetOpenMbimClient(WDFDEVICE device, PDEVICE_CONTEXT context) {
    PCIEIO_CONFIG config = {};
    config.InstanceIndex = -1;
    config.Device = device;
    config.TxTimeout = ZNET_MBIM_TX_TIMEOUT;
    config.RxChannel = ZNET_MBIM_RX_CHANNEL;
    config.RxBufferCount = ZNET_MBIM_BUFFERS;
    config.RxBufferSize = ZNET_MBIM_BUFFER_BYTES;
    config.TxChannel = ZNET_MBIM_TX_CHANNEL;
    config.TxBufferCount = ZNET_MBIM_BUFFERS;
    config.TxBufferSize = ZNET_MBIM_BUFFER_BYTES;
    config.RxCallback = MbimRxCb;
    config.RxContext = device;
    config.StateCallback = StateChangeCb;
    // Both callbacks get the WDFDEVICE handle, not the device context; StateChangeCb looks the
    // context up from it.
    config.StateContext = device;
    RtlStringCbCopyA(config.Name, sizeof(config.Name), "NetAdapter_tx12_rx13");
    config.TxFlushTimeout = context->CancelTimeout;
    config.RxFlushTimeout = context->CancelTimeout;
    return PcieIoOpen(&config, &context->MbimClient);
}

// The fragment limit given to MbbCx, 4096 bytes, equals the client's buffer size, so the largest
// fragment fits one channel buffer. Change the two together.
void ZNetSetMbimParameters(WDFDEVICE device) {
    MBB_DEVICE_MBIM_PARAMETERS parameters;
    MBB_DEVICE_MBIM_PARAMETERS_INIT(&parameters, MbbMbimVersion1_0, ZNET_MBIM_VERSION_FRAGMENT,
                                    MbbMbimExtendedVersion1_0);
    MbbDeviceSetMbimParameters(device, &parameters);
}

// Leaving D0 (unarmed) for `target`: the MBIM client stops from D2 on, the
// data channels are flushed for D3.
void ZNetStopChannels(WDFDEVICE device, PDEVICE_CONTEXT context, WDF_POWER_DEVICE_STATE target) {
    // Cleared before the stop, because StateChangeCb restarts the client only while InD0 is set.
    context->InD0 = FALSE;
    // The comparison relies on the enum order: D1 is 2 and D2 is 3, so a move to D1 leaves the
    // client running, while D3Final (5) stops it. If the stop fails, MbimStarted stays set.
    if (target >= WdfPowerDeviceD2 && context->MbimStarted && PcieIoStop(context->MbimClient) == STATUS_SUCCESS)
        context->MbimStarted = FALSE;
    // A failed flush is traced but not returned, so power-down and release go on regardless.
    const NTSTATUS status = QmapD0Exit(device, target);
    if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "data channels flush %!STATUS!", status);
}

}  // namespace

// Must run before the device is created, since the framework reads these callbacks from the
// WDFDEVICE_INIT. The wake callbacks are registered here as well, so one call covers both sets.
void ZNetSetPnpPowerCallbacks(PWDFDEVICE_INIT deviceInit) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = ZNetEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = ZNetEvtDeviceD0Exit;
    pnp.EvtDevicePrepareHardware = ZNetEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = ZNetEvtDeviceReleaseHardware;
    pnp.EvtDeviceSelfManagedIoInit = ZNetEvtDeviceSelfManagedIoInit;
    pnp.EvtDeviceSelfManagedIoCleanup = ZNetEvtDeviceSelfManagedIoCleanup;
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &pnp);
    ZNetSetPowerPolicyCallbacks(deviceInit);
}

// Each step must succeed before the next is tried, and an error fails the start of the device.
// Nothing is undone here on failure; ZNetEvtDeviceReleaseHardware allows for a client that was
// never opened.
NTSTATUS ZNetEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw, WDFCMRESLIST resourcesTranslated) {
    UNREFERENCED_PARAMETER(resourcesRaw);
    UNREFERENCED_PARAMETER(resourcesTranslated);
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    NTSTATUS status = ZNetOpenMbimClient(device, context);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "MBIM client not opened %!STATUS!", status);
        return status;
    }
    status = ZNetQueryBusInterface(device);
    if (!NT_SUCCESS(status)) return status;
    ZNetSetMbimParameters(device);
    status = QmapInitialize(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "hardware prepared %!STATUS!", status);
    return status;
}

NTSTATUS ZNetEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated) {
    UNREFERENCED_PARAMETER(resourcesTranslated);
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    // Removed while idle armed for wake: the channels ran on and stop now.
    if (context->InD0) ZNetStopChannels(device, context, WdfPowerDeviceD3Final);
    // Comes after the stop above, so a client still running from an armed idle period is stopped
    // before it is closed. The pointer is null when the open never happened.
    if (context->MbimClient != nullptr) PcieIoClose(&context->MbimClient);
    QmapRelease(device);
    ZNetReleaseBusInterface(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "hardware released");
    return STATUS_SUCCESS;
}

// The framework disarms wake after this callback, so LowPower is still set when the device returns
// from an armed idle period. Otherwise the modem's state is read afresh, the data path is brought
// up, and the MBIM client is started last, if it is needed.
NTSTATUS ZNetEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    if (context->LowPower) {  // armed: the channels ran on; disarm follows
        ZNetDebugPrint(DPFLTR_INFO_LEVEL, "ZNET: D0, WakeReason=0x%x, WakePatternId=%u\n",
                       static_cast<USHORT>(context->WakeReason), context->WakePatternId);
        return STATUS_SUCCESS;
    }
    const PCIEIO_DEVICE_STATE current = PcieIoGetDeviceState(context->MbimClient);
    ZNetDebugPrint(DPFLTR_INFO_LEVEL,
                   "ZNET: D0, WakeReason=0x%x, PreviousState %s(0x%x), Cached PCIEIO Device State %s(0x%x), "
                   "Current PCIEIO Device State %s(0x%x).\n",
                   static_cast<USHORT>(context->WakeReason), ZNetPowerStateName(previousState), previousState,
                   PcieIoGetDeviceStateName(context->CachedDeviceState), context->CachedDeviceState,
                   PcieIoGetDeviceStateName(current), current);
    // Replaces the cached value, which is merely assumed to be AMSS at device creation, so that
    // StateChangeCb judges later changes against the real state.
    context->CachedDeviceState = current;
    context->InD0 = TRUE;
    context->MissionModeLost = FALSE;
    NTSTATUS status = QmapD0Entry(device, previousState);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "data path not receiving %!STATUS!", status);
        return status;
    }
    // Mirrors ZNetStopChannels: after D1 (2 < 3) the client was never stopped, so it is not
    // started again, while the first power-up comes from D3Final (5) and goes on. Outside mission
    // mode the entry still succeeds, without the client.
    if (previousState < WdfPowerDeviceD2 || current != PCIEIO_DEVICE_STATE_AMSS) return STATUS_SUCCESS;
    status = PcieIoStart(context->MbimClient);
    if (!ZNetStartedOrAllPosted(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "MBIM client not started %!STATUS!", status);
        // A fixed error is returned because a status refused by the test above could still pass
        // NT_SUCCESS and read as a good entry.
        return STATUS_UNSUCCESSFUL;
    }
    context->MbimStarted = TRUE;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "MBIM client started on channels 12/13");
    return STATUS_SUCCESS;
}

NTSTATUS ZNetEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    if (context->LowPower) {  // armed: the channels run on for the wake
        ZNetDebugPrint(DPFLTR_INFO_LEVEL, "ZNET: D3\n");
        // Makes the power work item clear DataActive, which brings the idle time-out back to Low
        // if it was High.
        ZNetQueuePowerEvent(device, ZNetPowerEventArmedD0Exit);
        return STATUS_SUCCESS;
    }
    ZNetDebugPrint(DPFLTR_INFO_LEVEL,
                   "ZNET: D0Exit, WakeReason=0x%x, TargetState %s(0x%x), Cached PCIEIO Device State %s(0x%x).\n",
                   static_cast<USHORT>(context->WakeReason), ZNetPowerStateName(targetState), targetState,
                   PcieIoGetDeviceStateName(context->CachedDeviceState), context->CachedDeviceState);
    ZNetStopChannels(device, context, targetState);
    return STATUS_SUCCESS;
}

// Handles two transitions. Leaving AMSS stops a running client and records that in
// MissionModeLost; returning to AMSS restarts it, but only if that record is set and the device is
// in D0 and not armed. D0 entry does the starting in the other cases.
void StateChangeCb(PPCIEIO_CLIENT client, PCIEIO_DEVICE_STATE state, PVOID context) {
    PDEVICE_CONTEXT device = ZNetGetDeviceContext(context);
    if (device->CachedDeviceState == PCIEIO_DEVICE_STATE_AMSS && state != PCIEIO_DEVICE_STATE_AMSS) {
        // Once this holds a state other than AMSS, further such notifications skip the branch, so
        // the client is stopped only once.
        device->CachedDeviceState = state;
        if (device->MbimStarted && PcieIoStop(client) == STATUS_SUCCESS) {
            device->MbimStarted = FALSE;
            device->MissionModeLost = TRUE;
        }
    } else if (state == PCIEIO_DEVICE_STATE_AMSS && device->MissionModeLost && device->InD0 && !device->LowPower) {
        // Mission mode is back (after a SYS_ERR) with no D0 entry to come:
        // the client starts here, or no OPEN could ever succeed again.
        device->CachedDeviceState = state;
        device->MissionModeLost = FALSE;
        const NTSTATUS status = PcieIoStart(client);
        if (ZNetStartedOrAllPosted(status)) device->MbimStarted = TRUE;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "mission mode back in D0: MBIM client started %!STATUS!",
                    status);
    }
    ZNetDebugPrint(DPFLTR_ERROR_LEVEL, "ZNet StateChangeCb - PCIEIO DeviceState = %s(0x%x)\n",
                   PcieIoGetDeviceStateName(device->CachedDeviceState), device->CachedDeviceState);
}

// The table must follow the enum order from 0. The cast turns a negative value into a large one,
// so a single bound check covers both ends: 3 gives "WdfPowerDeviceD2", 8 gives the fallback.
PCSTR ZNetPowerStateName(WDF_POWER_DEVICE_STATE state) {
    constexpr PCSTR names[] = {"WdfPowerDeviceInvalid",
                               "WdfPowerDeviceD0",
                               "WdfPowerDeviceD1",
                               "WdfPowerDeviceD2",
                               "WdfPowerDeviceD3",
                               "WdfPowerDeviceD3Final",
                               "WdfPowerDevicePrepareForHibernation",
                               "WdfPowerDeviceMaximum"};
    return static_cast<ULONG>(state) < RTL_NUMBER_OF(names) ? names[state] : "UnKnown Device Power State";
}
