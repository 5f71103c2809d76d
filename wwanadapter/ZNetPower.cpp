/*
 * Manages how long the device may sit idle and what happens when it arms for wake. User-presence
 * changes, session events and armed D0 exits become power events on a spin-locked list; a work
 * item takes them off, updates UserPresent and DataActive, and moves the idle time-out between Low
 * and High. Arming and disarming run apart from that: they set and clear LowPower, which the D0
 * callbacks read, and see to the MBIM responses waiting at that moment. ZNetInitPowerManagement
 * must finish before an event is queued, as it creates the list, its lock and the work item.
 */
#include "ZNetPower.h"

#include "QmapDfc.h"
#include "ZNetAdapter.h"
#include "ZNetPool.h"
#include "ZNetRegistry.h"
#include "ZNetTrace.h"
#include "ZNetWake.h"

namespace {

constexpr ULONGLONG ZNET_POFX_DEVICE_FLAGS = 0x10;
constexpr LONGLONG ZNET_DRAIN_TIMEOUT = -80'000'000;  // 8 s, relative

// Queued by the user-presence setting, the data path and an armed D0 exit;
// consumed (and deleted) by the power work item.
struct ZNET_POWER_EVENT {
    LIST_ENTRY Link;
    ULONG Type;
    // Kept in the event so that whoever takes it off the list can free it; the event itself lies
    // inside this object.
    WDFMEMORY Memory;  // this event's own memory object
};
using PZNET_POWER_EVENT = ZNET_POWER_EVENT*;
// 16 bytes of list links, 4 of type, 4 of padding and an 8-byte handle: this holds only with
// 64-bit pointers.
static_assert(sizeof(ZNET_POWER_EVENT) == 32);

// Declares that the device can signal wake from D3, but only while the system is in S0, its
// working state. Capabilities not set here keep the defaults of the INIT function.
void ZNetSetPowerCapabilities(WDFDEVICE device) {
    WDF_DEVICE_POWER_CAPABILITIES caps;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&caps);
    caps.WakeFromD3 = WdfTrue;
    caps.DeviceWake = PowerDeviceD3;
    caps.SystemWake = PowerSystemWorking;
    WdfDeviceSetPowerCapabilities(device, &caps);
}

NTSTATUS ZNetAssignPowerFrameworkSettings(WDFDEVICE device) {
    WDF_POWER_FRAMEWORK_SETTINGS settings;
    WDF_POWER_FRAMEWORK_SETTINGS_INIT(&settings);
    settings.PoFxDeviceFlags = ZNET_POFX_DEVICE_FLAGS;
    return WdfDeviceWdmAssignPowerFrameworkSettings(device, &settings);
}

// The same S0 idle settings every time but for the time-out.
NTSTATUS ZNetAssignIdleTimeout(WDFDEVICE device, ULONG timeout) {
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    // Names no fixed state: the framework takes the idle state from the device's wake
    // capabilities.
    idle.DxState = PowerDeviceMaximum;
    idle.IdleTimeout = timeout;
    idle.UserControlOfIdleSettings = IdleAllowUserControl;
    idle.Enabled = WdfUseDefault;
    idle.PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    idle.ExcludeD3Cold = WdfUseDefault;
    // The system decides when the device has been idle long enough and takes IdleTimeout as a
    // hint, so the device need not power down after exactly that many milliseconds.
    idle.IdleTimeoutType = SystemManagedIdleTimeoutWithHint;
    const NTSTATUS status = WdfDeviceAssignS0IdleSettings(device, &idle);
    // Recorded only on success, so the context keeps the last accepted value. If a switch from
    // 1000 to 2000 fails, it stays 1000 and the next event with user and data both active tries
    // again.
    if (NT_SUCCESS(status)) ZNetGetDeviceContext(device)->IdleTimeout = timeout;
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_ZNET_PNP,
                "S0 idle time-out %u ms %!STATUS!", timeout, status);
    return status;
}

// The results can be ignored because the reader stores the default before it touches the registry:
// a missing or out-of-range value leaves 1000 ms for Low and 2000 ms for High.
void ZNetReadIdleTimeouts(PDEVICE_CONTEXT context) {
    ZNetReadRegistryULong(u"IdleTimeoutLow", &context->IdleTimeoutLow, ZNET_IDLE_TIMEOUT_MIN, ZNET_IDLE_TIMEOUT_MAX,
                          ZNET_IDLE_TIMEOUT_LOW_DEFAULT);
    ZNetReadRegistryULong(u"IdleTimeoutHigh", &context->IdleTimeoutHigh, ZNET_IDLE_TIMEOUT_MIN, ZNET_IDLE_TIMEOUT_MAX,
                          ZNET_IDLE_TIMEOUT_HIGH_DEFAULT);
}

// The parent must be the device, because ZNetEvtPowerWorkItem casts the work item's parent back to
// a WDFDEVICE.
NTSTATUS ZNetCreatePowerWorkItem(WDFDEVICE device, PDEVICE_CONTEXT context) {
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, ZNetEvtPowerWorkItem);
    config.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes = ZNetOwnedByDevice(device);
    return WdfWorkItemCreate(&config, &attributes, &context->PowerWorkItem);
}

// Caller holds the power lock.
void ZNetSetSessionsPowerState(PDEVICE_CONTEXT context, LONG state) {
    // Empty slots are skipped, and an adapter without a session is only traced, so the remaining
    // sessions still get the new state.
    for (NETADAPTER adapter : context->Adapters) {
        if (adapter == nullptr) continue;
        const QMAP_SESSION_HANDLE session = ZNetGetAdapterContext(adapter)->Session;
        if (session != nullptr) QmapSetSessionPowerState(session, state);
        else TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_PNP, "adapter %p has no session", static_cast<void*>(adapter));
    }
}

// Folds an event into two flags. "Not present" and "inactive" both clear UserPresent; DataActive
// is set by session activity and cleared only by an armed D0 exit, so it stays set through pauses
// in the traffic. An unknown type changes neither.
void ZNetApplyPowerEvent(PDEVICE_CONTEXT context, ULONG type) {
    switch (type) {
    case ZNetPowerEventUserPresent: context->UserPresent = 1; break;
    case ZNetPowerEventUserNotPresent:
    case ZNetPowerEventUserInactive: context->UserPresent = 0; break;
    case ZNetPowerEventDataActive: context->DataActive = 1; break;
    case ZNetPowerEventArmedD0Exit: context->DataActive = 0; break;
    default: TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "unknown power event %u", type); break;
    }
}

// One switch at most per event: High while the user is present and data
// flows, Low otherwise.
void ZNetSwitchIdleTimeout(WDFDEVICE device, PDEVICE_CONTEXT context) {
    const BOOLEAN busy = context->UserPresent == 1 && context->DataActive == 1;
    // The current value tells which way a switch may go, so the framework is not called when
    // nothing changes. With the defaults, present and active moves 1000 to 2000, and losing either
    // flag moves 2000 back to 1000. A value equal to neither setting is left alone.
    if (context->IdleTimeout == context->IdleTimeoutLow) {
        if (busy) ZNetAssignIdleTimeout(device, context->IdleTimeoutHigh);
    } else if (context->IdleTimeout == context->IdleTimeoutHigh) {
        if (!busy) ZNetAssignIdleTimeout(device, context->IdleTimeoutLow);
    }
}

// The interlocked removal returns null on an empty list, which ends the loop. Each event is
// unlinked before its memory is deleted, since the links lie in that memory.
void ZNetFreePowerEvents(PDEVICE_CONTEXT context) {
    for (PLIST_ENTRY link; (link = ExInterlockedRemoveHeadList(&context->PowerEvents, &context->PowerEventLock)) != nullptr;)
        WdfObjectDelete(CONTAINING_RECORD(link, ZNET_POWER_EVENT, Link)->Memory);
}

}  // namespace

// Sets up all the power state of a new device. The order matters at two points: the time-outs are
// read before the first idle assignment, and the work item comes last, after the list and lock it
// uses. Most failures end the setup with their status; a refused idle setting does not.
NTSTATUS ZNetInitPowerManagement(WDFDEVICE device) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    ZNetSetPowerCapabilities(device);
    context->UserPresent = 0;
    context->DataActive = 0;
    NTSTATUS status = ZNetAssignPowerFrameworkSettings(device);
    if (!NT_SUCCESS(status)) return status;
    ZNetReadIdleTimeouts(context);
    ZNetAssignIdleTimeout(device, context->IdleTimeoutLow);
    // Set even if the assignment failed, because ZNetSwitchIdleTimeout acts only when this equals
    // Low or High.
    context->IdleTimeout = context->IdleTimeoutLow;
    status = ZNetInitWakeRecord(device);
    if (!NT_SUCCESS(status)) return status;
    context->WakeReason = ZNET_WAKE_REASON_NONE;
    // An assumption until the first unarmed D0 entry reads the modem's real state.
    context->CachedDeviceState = PCIEIO_DEVICE_STATE_AMSS;
    context->LowPower = 0;
    context->WakePacketLength = 0;
    context->WakeSavedLength = 0;
    context->WakePatternId = 0;
    context->WakeAdapter = nullptr;
    // A synchronization event resets itself once a wait is satisfied, so one signal releases one
    // wait.
    KeInitializeEvent(&context->ResponsesDrained, SynchronizationEvent, FALSE);
    context->WaitingForDrain = 0;
    WDF_OBJECT_ATTRIBUTES attributes = ZNetOwnedByDevice(device);
    status = WdfWaitLockCreate(&attributes, &context->PowerLock);
    if (!NT_SUCCESS(status)) return status;
    InitializeListHead(&context->PowerEvents);
    KeInitializeSpinLock(&context->PowerEventLock);
    return ZNetCreatePowerWorkItem(device, context);
}

void ZNetSetPowerPolicyCallbacks(PWDFDEVICE_INIT deviceInit) {
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = ZNetEvtDeviceArmWakeFromS0;
    policy.EvtDeviceDisarmWakeFromS0 = ZNetEvtDeviceDisarmWakeFromS0;
    policy.EvtDeviceWakeFromS0Triggered = ZNetEvtDeviceWakeFromS0Triggered;
    policy.EvtDeviceArmWakeFromSx = ZNetEvtDeviceArmWakeFromSx;
    policy.EvtDeviceDisarmWakeFromSx = ZNetEvtDeviceDisarmWakeFromSx;
    WdfDeviceInitSetPowerPolicyEventCallbacks(deviceInit, &policy);
    // Previewing wake sources belongs to NetAdapterCx, not to WDF, so it is registered through a
    // structure and call of its own.
    NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS net;
    NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS_INIT(&net);
    net.EvtDevicePreviewWakeSource = ZNetEvtDevicePreviewWakeSource;
    NetDeviceInitSetPowerPolicyEventCallbacks(deviceInit, &net);
}

void ZNetQueuePowerEvent(WDFDEVICE device, ZNET_POWER_EVENT_TYPE type) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    // The memory is nonpaged because the list links are touched under a spin lock. Without
    // attributes its parent is the driver object, so it would outlive the device unless the work
    // item or the cleanup deletes it.
    const NTSTATUS status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, ZNET_TAG_POWER,
                                            sizeof(ZNET_POWER_EVENT), &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "power event %u lost %!STATUS!", type, status);
        return;
    }
    auto* event = static_cast<PZNET_POWER_EVENT>(buffer);
    event->Type = type;
    event->Memory = memory;
    ExInterlockedInsertTailList(&context->PowerEvents, &event->Link, &context->PowerEventLock);
    // Enqueued after the insertion, so the run this call causes finds the event on the list.
    WdfWorkItemEnqueue(context->PowerWorkItem);
}

void ZNetEvtPowerWorkItem(WDFWORKITEM workItem) {
    auto device = static_cast<WDFDEVICE>(WdfWorkItemGetParentObject(workItem));
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    // Empties the whole list rather than taking one entry, because several enqueues before the
    // item runs lead to a single run.
    for (PLIST_ENTRY link; (link = ExInterlockedRemoveHeadList(&context->PowerEvents, &context->PowerEventLock)) != nullptr;) {
        auto* event = CONTAINING_RECORD(link, ZNET_POWER_EVENT, Link);
        ZNetApplyPowerEvent(context, event->Type);
        ZNetSwitchIdleTimeout(device, context);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP,
                    "power event %u: user present %u, data active %u, idle time-out %u ms", event->Type,
                    context->UserPresent, context->DataActive, context->IdleTimeout);
        // Deleted last, since the trace above still reads the event's type.
        WdfObjectDelete(event->Memory);
    }
}

// Turns the system's user-presence value into a power event and leaves the rest to the work item.
// Each path returns success; unexpected settings or data are traced and dropped.
NTSTATUS ZNetPowerSettingCb(LPCGUID setting, PVOID value, ULONG valueLength, PVOID context) {
    auto device = static_cast<WDFDEVICE>(context);
    if (setting == nullptr || !RtlEqualMemory(setting, &GUID_GLOBAL_USER_PRESENCE, sizeof(GUID))) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_PNP, "power setting other than user presence ignored");
        return STATUS_SUCCESS;
    }
    if (value == nullptr || valueLength < sizeof(ULONG)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "user presence of %u bytes ignored", valueLength);
        return STATUS_SUCCESS;
    }
    ULONG state;
    // Copied rather than read through a cast pointer, so nothing is assumed about the buffer's
    // alignment.
    RtlCopyMemory(&state, value, sizeof(state));
    ZNetDebugPrint(DPFLTR_INFO_LEVEL, "ZNET: userState=%u\n", state);
    // The system's values 0, 1 and 2 match the first three event types, so the number is cast
    // directly: 2 becomes ZNetPowerEventUserInactive. The bound matters, as a 3 would otherwise
    // pass for ZNetPowerEventDataActive.
    if (state <= ZNetPowerEventUserInactive) ZNetQueuePowerEvent(device, static_cast<ZNET_POWER_EVENT_TYPE>(state));
    else TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_PNP, "user presence %u ignored", state);
    return STATUS_SUCCESS;
}

// Each session event counts as data activity, whatever its number or queue; those are only traced.
void ZNetSessionEventCb(WDFDEVICE device, NETADAPTER adapter, ULONG event, ULONG queueId) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_PNP, "adapter %p: session event %u on queue %u",
                static_cast<void*>(adapter), event, queueId);
    ZNetQueuePowerEvent(device, ZNetPowerEventDataActive);
}

// A failed registration does not stop the device: UserPresent then stays 0 from initialization,
// and the idle time-out stays Low.
NTSTATUS ZNetEvtDeviceSelfManagedIoInit(WDFDEVICE device) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    const NTSTATUS status =
        PoRegisterPowerSettingCallback(WdfDeviceWdmGetDeviceObject(device), &GUID_GLOBAL_USER_PRESENCE,
                                       ZNetPowerSettingCb, device, &context->UserPresenceRegistration);
    if (!NT_SUCCESS(status)) {
        context->UserPresenceRegistration = nullptr;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "user presence not registered %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

void ZNetEvtDeviceSelfManagedIoCleanup(WDFDEVICE device) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    // Unregistering comes before the flush, so the setting callback adds no events behind it. The
    // handle is null when registration failed.
    if (context->UserPresenceRegistration != nullptr) {
        const NTSTATUS status = PoUnregisterPowerSettingCallback(context->UserPresenceRegistration);
        if (!NT_SUCCESS(status))
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "user presence not unregistered %!STATUS!", status);
        context->UserPresenceRegistration = nullptr;
    }
    // Events still queued go with the device, not with the driver.
    WdfWorkItemFlush(context->PowerWorkItem);
    // Runs after the flush, when the work item is no longer working through the list.
    ZNetFreePowerEvents(context);
}

// Prepares for low power in S0: the data path enters powersave, then LowPower, the sessions and
// the wake patterns are set under the power lock. LowPower must be set before the D0 exit that
// follows, which otherwise stops the channels. Arming then finishes at once if no response is
// ready, or waits up to 8 s for MbbCx to fetch them.
NTSTATUS ZNetEvtDeviceArmWakeFromS0(WDFDEVICE device) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    QmapEnterPowersave(device);
    WdfWaitLockAcquire(context->PowerLock, nullptr);
    context->LowPower = 1;
    ZNetSetSessionsPowerState(context, 1);
    ZNetCollectWakePatterns(device);
    WdfWaitLockRelease(context->PowerLock);

    WdfSpinLockAcquire(context->ResponseLock);
    const BOOLEAN pending = !IsListEmpty(&context->ReadyResponses);
    if (pending) {
        // Drops a signal left from earlier, which would end the wait at once. The list check, this
        // reset and the flag share one hold of the response lock, so the list cannot change
        // between them for code that takes the lock.
        KeClearEvent(&context->ResponsesDrained);
        context->WaitingForDrain = 1;
    }
    WdfSpinLockRelease(context->ResponseLock);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "armed for wake from S0%s",
                pending ? ", waiting for MbbCx to fetch its responses" : "");
    if (!pending) return STATUS_SUCCESS;

    LARGE_INTEGER timeout;
    timeout.QuadPart = ZNET_DRAIN_TIMEOUT;
    if (KeWaitForSingleObject(&context->ResponsesDrained, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS)
        return STATUS_SUCCESS;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "MbbCx left its responses unfetched for 8 s: device failed");
    WdfDeviceSetFailed(device, WdfDeviceFailedNoRestart);
    // Arming has failed, so a D0 exit after this must take the unarmed path and stop the channels.
    context->LowPower = 0;
    return STATUS_UNSUCCESSFUL;
}

void ZNetEvtDeviceDisarmWakeFromS0(WDFDEVICE device) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    ULONG released = 0;
    WdfWaitLockAcquire(context->PowerLock, nullptr);
    // The spin lock is taken inside the wait lock and not the other way round, because a wait lock
    // cannot be waited for at the raised IRQL of a spin lock.
    WdfSpinLockAcquire(context->ResponseLock);
    while (!IsListEmpty(&context->HeldResponses)) {
        // Taken from the head and added at the tail, so held messages keep their order and follow
        // those already ready.
        InsertTailList(&context->ReadyResponses, RemoveHeadList(&context->HeldResponses));
        ++released;
    }
    WdfSpinLockRelease(context->ResponseLock);
    ZNetClearWakePatterns(device);
    context->LowPower = 0;
    ZNetSetSessionsPowerState(context, 0);
    WdfWaitLockRelease(context->PowerLock);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "disarmed: %u held messages released", released);
    // MbbCx fetches one message per notification, so three released messages need three calls.
    // They are made after both locks are released and LowPower is cleared.
    for (ULONG i = 0; i < released; ++i) MbbDeviceResponseAvailable(device);
    ZNetReportWakeReason(device);
    QmapExitPowersave(device);
}

void ZNetEvtDeviceWakeFromS0Triggered(WDFDEVICE device) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "device %p: wake from S0 triggered", static_cast<void*>(device));
}

// Only traces. LowPower is left alone, so with it clear a D0 exit for system sleep takes the path
// that stops the channels.
NTSTATUS ZNetEvtDeviceArmWakeFromSx(WDFDEVICE device) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "device %p: armed for wake from Sx", static_cast<void*>(device));
    return STATUS_SUCCESS;
}

void ZNetEvtDeviceDisarmWakeFromSx(WDFDEVICE device) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "device %p: disarmed for wake from Sx", static_cast<void*>(device));
}

NTSTATUS ZNetEvtDevicePreviewWakeSource(WDFDEVICE device, NETWAKESOURCE wakeSource) {
    UNREFERENCED_PARAMETER(device);
    // Bitmap patterns are the only wake source accepted; the parameters read below exist only for
    // that type. Accepting one stores nothing here.
    if (NetWakeSourceGetType(wakeSource) != NetWakeSourceTypeBitmapPattern) return STATUS_NOT_SUPPORTED;
    NET_WAKE_SOURCE_BITMAP_PARAMETERS bitmap;
    NET_WAKE_SOURCE_BITMAP_PARAMETERS_INIT(&bitmap);
    NetWakeSourceGetBitmapParameters(wakeSource, &bitmap);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "adapter %p: wake pattern %u of %u bytes, mask of %u bytes",
                static_cast<void*>(NetWakeSourceGetAdapter(wakeSource)), bitmap.Id,
                static_cast<ULONG>(bitmap.PatternSize), static_cast<ULONG>(bitmap.MaskSize));
    return STATUS_SUCCESS;
}
