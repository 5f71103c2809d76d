// The channel client of channels 14/15 from prepare-hardware to
// release-hardware, its start and stop across D0 transitions and the modem's
// execution environments, the registration's ready and not-ready events,
// and the hold interface.
#include "CtlPipeDevice.h"
#include "CtlPipeTrace.h"

namespace {

// Holds ChannelLock for a scope and releases it on each way out, early returns included. The wait
// has no time-out, so a thread that takes it must run below dispatch level and must not hold a
// spin lock.
class ChannelLockGuard {
public:
    explicit ChannelLockGuard(CTLPIPE_DEVICE_CONTEXT* context) : context_(context) {
        KeWaitForSingleObject(&context_->ChannelLock, Executive, KernelMode, FALSE, nullptr);
    }
    ~ChannelLockGuard() { KeReleaseMutex(&context_->ChannelLock, FALSE); }
    // A copy would release the mutex a second time in its destructor.
    ChannelLockGuard(const ChannelLockGuard&) = delete;
    ChannelLockGuard& operator=(const ChannelLockGuard&) = delete;

private:
    CTLPIPE_DEVICE_CONTEXT* context_;
};

// D1 does not count as deep. D0 entry and D0 exit use the same test, so the states that stop the
// channels on the way down are those that start them on the way up.
bool IsDeepState(WDF_POWER_DEVICE_STATE state) {
    return state == WdfPowerDeviceD2 || state == WdfPowerDeviceD3 || state == WdfPowerDeviceD3Final ||
           state == WdfPowerDevicePrepareForHibernation;
}

// ChannelLock held for both.
NTSTATUS StartLocked(CTLPIPE_DEVICE_CONTEXT* context) {
    // There is no client before prepare-hardware has opened one and after release-hardware has
    // closed it.
    if (context->Client == nullptr) return STATUS_INVALID_PARAMETER;
    const PCIEIO_DEVICE_STATE state = PcieIoGetDeviceState(context->Client);
    // Prepare-hardware presets CachedState to mission mode. If the modem is not there yet and that
    // value stayed, a later announcement of mission mode would look like no change to
    // CtlPipeStateCallback, and the channels would not start.
    if (state != PCIEIO_DEVICE_STATE_AMSS) {
        // Remembered, so that the announcement of mission mode starts the channels.
        context->CachedState = state;
        return STATUS_DEVICE_NOT_READY;
    }
    const NTSTATUS status = PcieIoStart(context->Client);
    // Set after the client has started, since this flag is what lets writes and received messages
    // through PipeRuns.
    if (NT_SUCCESS(status)) InterlockedExchange(&context->Started, 1);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_CTLPIPE_PNP,
                "channels %u/%u start: %!STATUS!", CTLPIPE_TX_CHANNEL, CTLPIPE_RX_CHANNEL, status);
    return status;
}

NTSTATUS StopLocked(CTLPIPE_DEVICE_CONTEXT* context) {
    // Cleared before the client stops, so that new writes are already turned away while the
    // channels go down. It stays cleared even if the stop fails.
    InterlockedExchange(&context->Started, 0);
    if (context->Client == nullptr) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = PcieIoStop(context->Client);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_CTLPIPE_PNP,
                "channels %u/%u stop: %!STATUS!", CTLPIPE_TX_CHANNEL, CTLPIPE_RX_CHANNEL, status);
    return status;
}

// Mission mode ended: the registration is dropped and the driver above told once.
void SignalNotReady(CTLPIPE_DEVICE_CONTEXT* context) {
    KIRQL irql;
    KeAcquireSpinLock(&context->RegistrationLock, &irql);
    // The exchange returns the old value, so a second call finds 0 and sets nothing. With the flag
    // gone, reads and writes fail until the driver above registers its events again.
    if (InterlockedExchange(&context->Registered, 0) != 0 && context->Events.DeviceNotReady != nullptr)
        KeSetEvent(context->Events.DeviceNotReady, 1, FALSE);
    KeReleaseSpinLock(&context->RegistrationLock, irql);
}

CTLPIPE_DEVICE_CONTEXT* HoldContext(PVOID context) {
    return context != nullptr ? CtlPipeGetContext(static_cast<WDFDEVICE>(context)) : nullptr;
}

}  // namespace

NTSTATUS CtlPipeStartChannels(WDFDEVICE device) {
    CTLPIPE_DEVICE_CONTEXT* context = CtlPipeGetContext(device);
    ChannelLockGuard guard(context);
    return StartLocked(context);
}

NTSTATUS CtlPipeStopChannels(WDFDEVICE device) {
    CTLPIPE_DEVICE_CONTEXT* context = CtlPipeGetContext(device);
    ChannelLockGuard guard(context);
    return StopLocked(context);
}

// A write found every transmit buffer pending: the stop takes them back.
NTSTATUS CtlPipeRestartChannels(WDFDEVICE device) {
    CTLPIPE_DEVICE_CONTEXT* context = CtlPipeGetContext(device);
    // One guard covers both steps, so neither a state change nor a D0 transition can come between
    // the stop and the start. The result of the stop is not looked at: the start is tried in any
    // case and its status is returned.
    ChannelLockGuard guard(context);
    StopLocked(context);
    return StartLocked(context);
}

// Registration and channel start can come in either order, and both paths end here. Whichever
// comes second finds all three flags set and sets the event; the first finds one missing and does
// nothing.
void CtlPipeSignalReady(CTLPIPE_DEVICE_CONTEXT* context) {
    KIRQL irql;
    KeAcquireSpinLock(&context->RegistrationLock, &irql);
    if (context->Events.DeviceReady != nullptr && CtlPipeReadFlag(&context->Registered) &&
        CtlPipeReadFlag(&context->Opened) && CtlPipeReadFlag(&context->Started))
        KeSetEvent(context->Events.DeviceReady, 1, FALSE);
    KeReleaseSpinLock(&context->RegistrationLock, irql);
}

// Acts on entering or leaving mission mode alone. A change between two other states matches
// neither branch and leaves even CachedState as it was, since what counts is whether the cached
// value is mission mode.
void CtlPipeStateCallback(PPCIEIO_CLIENT client, PCIEIO_DEVICE_STATE newState, PVOID device) {
    UNREFERENCED_PARAMETER(client);
    CTLPIPE_DEVICE_CONTEXT* context = CtlPipeGetContext(static_cast<WDFDEVICE>(device));
    bool ready = false;
    {
        ChannelLockGuard guard(context);
        const bool wasMission = context->CachedState == PCIEIO_DEVICE_STATE_AMSS;
        const bool isMission = newState == PCIEIO_DEVICE_STATE_AMSS;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CTLPIPE_PNP, "device state %s (was %s)",
                    PcieIoGetDeviceStateName(newState), PcieIoGetDeviceStateName(context->CachedState));
        if (wasMission && !isMission) {
            context->CachedState = newState;
            if (CtlPipeReadFlag(&context->Started)) StopLocked(context);
            // Called whether or not the channels were running, because a driver may have
            // registered while they were stopped and must learn that its registration is gone.
            SignalNotReady(context);
        } else if (!wasMission && isMission) {
            // Stored before the start, because StartLocked reads the state anew and overwrites
            // CachedState if the modem has already left mission mode. The other order would hide
            // that and block the next start.
            context->CachedState = PCIEIO_DEVICE_STATE_AMSS;
            ready = NT_SUCCESS(StartLocked(context));
        }
    }
    // Signalled after the guard's scope has ended, so a driver woken by the event does not run
    // into a ChannelLock still held here.
    if (ready) CtlPipeSignalReady(context);
}

// Builds the ring and opens the channel client but does not start the channels; D0 entry or the
// state callback does that.
NTSTATUS CtlPipeEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                         WDFCMRESLIST resourcesTranslated) {
    UNREFERENCED_PARAMETER(resourcesRaw);
    UNREFERENCED_PARAMETER(resourcesTranslated);
    CTLPIPE_DEVICE_CONTEXT* context = CtlPipeGetContext(device);
    // The ring starts empty: messages of an earlier start are dropped.
    InitializeListHead(&context->FreeList);
    InitializeListHead(&context->FilledList);
    for (CTLPIPE_MESSAGE& message : context->Messages) {
        message.Length = 0;
        InsertTailList(&context->FreeList, &message.Entry);
    }

    PCIEIO_CONFIG config = {};
    config.InstanceIndex = 0;
    config.Device = device;
    config.TxChannel = CTLPIPE_TX_CHANNEL;
    config.RxChannel = CTLPIPE_RX_CHANNEL;
    config.TxBufferCount = CTLPIPE_MESSAGE_COUNT;
    config.RxBufferCount = CTLPIPE_MESSAGE_COUNT;
    // The client's buffers are as large as a ring record, so a message that fills a receive buffer
    // still fits its record.
    config.TxBufferSize = CTLPIPE_MAX_MESSAGE;
    config.RxBufferSize = CTLPIPE_MAX_MESSAGE;
    config.TxTimeout = CTLPIPE_TX_TIMEOUT;
    // Both flush time-outs come from the CancelTimeout setting read at device add, while the
    // transmit time-out above is fixed at 5.
    config.TxFlushTimeout = context->FlushTimeout;
    config.RxFlushTimeout = context->FlushTimeout;
    config.RxCallback = CtlPipeRxCallback;
    // The device handle is the context of both callbacks; each turns it back into the device
    // context.
    config.RxContext = device;
    config.StateCallback = CtlPipeStateCallback;
    config.StateContext = device;
    RtlStringCbCopyA(config.Name, sizeof(config.Name), "CtlPipe_tx14_rx15");
    PPCIEIO_CLIENT client = nullptr;
    const NTSTATUS status = PcieIoOpen(&config, &client);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CTLPIPE_PNP, "channel client open failed %!STATUS!", status);
        return status;
    }
    {
        ChannelLockGuard guard(context);
        context->Client = client;
        // Assumes mission mode, so that leaving it later is seen as a change. If the assumption is
        // wrong, the first start attempt corrects it in StartLocked.
        context->CachedState = PCIEIO_DEVICE_STATE_AMSS;
    }
    // Set after Client is stored, so a caller that gets through PipeRuns has a client to write to.
    InterlockedExchange(&context->Opened, 1);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CTLPIPE_PNP, "channel client open, flush time-out %u s",
                context->FlushTimeout);
    return STATUS_SUCCESS;
}

// Undoes prepare-hardware in steps: first the flags that turn new work away, then the close, then
// the pointer.
NTSTATUS CtlPipeEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated) {
    UNREFERENCED_PARAMETER(resourcesTranslated);
    CTLPIPE_DEVICE_CONTEXT* context = CtlPipeGetContext(device);
    InterlockedExchange(&context->Opened, 0);
    // The close waits for the client's worker, whose state callback takes the lock.
    PPCIEIO_CLIENT client = nullptr;
    {
        ChannelLockGuard guard(context);
        InterlockedExchange(&context->Started, 0);
        client = context->Client;
    }
    // Closes through a local copy and without ChannelLock. If the lock were held, a state callback
    // waiting for it could not return, and the close waiting for that callback would not end.
    const NTSTATUS status = client != nullptr ? PcieIoClose(&client) : STATUS_SUCCESS;
    {
        ChannelLockGuard guard(context);
        context->Client = nullptr;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CTLPIPE_PNP, "channel client closed: %!STATUS!", status);
    // A failed close is traced and not returned: the client pointer is dropped either way, and the
    // device's removal goes on.
    return STATUS_SUCCESS;
}

NTSTATUS CtlPipeEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
    CTLPIPE_DEVICE_CONTEXT* context = CtlPipeGetContext(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CTLPIPE_PNP, "D0 entry from %d, hold %ld", previousState,
                CtlPipeReadFlag(&context->Hold));
    // Coming back from D3 with no hold starts the channels; coming back from D1 does not, because
    // the exit to D1 left them running.
    if (!CtlPipeReadFlag(&context->Hold) && IsDeepState(previousState)) {
        const NTSTATUS status = CtlPipeStartChannels(device);
        // The modem may simply not be in mission mode yet, so a failed start does not fail the
        // power-up, which would make the framework give up the device. The state callback starts
        // the channels later.
        if (!NT_SUCCESS(status))
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_CTLPIPE_PNP, "channels stay stopped: %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CtlPipeEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
    CTLPIPE_DEVICE_CONTEXT* context = CtlPipeGetContext(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CTLPIPE_PNP, "D0 exit to %d, hold %ld", targetState,
                CtlPipeReadFlag(&context->Hold));
    // With the hold set, the channels are left alone on the way down, as they are on the way up. A
    // failing stop does not keep the device from leaving D0.
    if (!CtlPipeReadFlag(&context->Hold) && IsDeepState(targetState)) CtlPipeStopChannels(device);
    return STATUS_SUCCESS;
}

NTSTATUS CtlPipeHold(PVOID context) {
    CTLPIPE_DEVICE_CONTEXT* pipe = HoldContext(context);
    if (pipe == nullptr) return STATUS_UNSUCCESSFUL;
    // The hold is a flag and not a count: after two calls of CtlPipeHold a single CtlPipeRelease
    // ends it. It takes effect at the next D0 transition and does not itself start or stop the
    // channels.
    InterlockedExchange(&pipe->Hold, 1);
    return STATUS_SUCCESS;
}

void CtlPipeRelease(PVOID context) {
    // A null context is ignored, as there is no status by which to report it.
    if (CTLPIPE_DEVICE_CONTEXT* pipe = HoldContext(context)) InterlockedExchange(&pipe->Hold, 0);
}
