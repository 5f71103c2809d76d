// The coexistence driver and its device: creation with the power policy and
// the EnableDisability setting, and D0 entry and exit, which start and end
// the interface notifications, the lookups and the worker.
#include "coex_device.h"

#include <cstdlib>

namespace {

// Identifies this driver's trace provider; DriverEntry hands it to WPP when tracing starts.
const GUID kControlGuid = {0xDE73EDD6, 0xB527, 0x46E0, {0x86, 0x53, 0x59, 0x9D, 0xDB, 0x79, 0xB7, 0x6A}};
// Only a hint: the idle settings use SystemManagedIdleTimeoutWithHint, so the system may choose a
// different time.
constexpr ULONG kIdleTimeoutMs = 10;

// D0 entry and exit share this test so that they pair up: what an exit to D3 tears down, the entry
// from D3 builds again. D1 and D2 give false, so a short dip into them leaves everything running.
// WdfPowerDeviceMaximum counts as deep.
bool DeeperThanD2(WDF_POWER_DEVICE_STATE state) {
    return state == WdfPowerDeviceD3 || state == WdfPowerDeviceD3Final || state == WdfPowerDevicePrepareForHibernation ||
           state == WdfPowerDeviceMaximum;
}

// Both link buffers or neither.
void AllocateLinks(nrcoex_mgr_context_type* ctx) {
    auto* type1 = static_cast<PWSTR>(std::calloc(kCoexLinkChars, sizeof(WCHAR)));
    auto* type2 = static_cast<PWSTR>(std::calloc(kCoexLinkChars, sizeof(WCHAR)));
    if (type1 == nullptr || type2 == nullptr) {
        // One of the two may have been allocated; free accepts NULL for the other.
        std::free(type1);
        std::free(type2);
        type1 = type2 = nullptr;
        TraceEvents(TRACE_LEVEL_ERROR, kTraceDevice, "no link buffers");
    }
    // Allocation stays outside the lock, and both pointers change inside it, so a lookup on a
    // notification thread sees the old pair or the new one.
    EnterCriticalSection(&ctx->LinkLock);
    ctx->Type1Link = type1;
    ctx->Type2Link = type2;
    LeaveCriticalSection(&ctx->LinkLock);
}

// Sets the pointers to NULL under the same lock the lookup copies under, so a late lookup finds
// NULL and skips its copy instead of writing to freed memory.
void FreeLinks(nrcoex_mgr_context_type* ctx) {
    EnterCriticalSection(&ctx->LinkLock);
    std::free(ctx->Type1Link);
    std::free(ctx->Type2Link);
    ctx->Type1Link = ctx->Type2Link = nullptr;
    LeaveCriticalSection(&ctx->LinkLock);
}

// Returns nothing: on failure ctx->Worker keeps its NULL, and a caller that cares tests the field,
// as CoexCreateDevice does.
void CreateWorker(nrcoex_mgr_context_type* ctx) {
    WORKER_THREAD* worker = WorkerThreadCreate();
    if (worker == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceDevice, "no worker (%u)", GetLastError());
        return;
    }
    EnterCriticalSection(&ctx->WorkerLock);
    ctx->Worker = worker;
    LeaveCriticalSection(&ctx->WorkerLock);
}

// Always reports success, even with no worker or no Wi-Fi interface, because a later arrival
// notification can still start the work.
NTSTATUS CoexEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    nrcoex_mgr_context_type* ctx = CoexGetContext(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "D0 entry from %s%s", CoexPowerStateName(previous),
                ctx->Armed ? " (armed: nothing to do)" : "");
    // While armed, the matching D0 exit tore nothing down, so building again here would register
    // notifications twice and lose the link buffers.
    if (ctx->Armed || !DeeperThanD2(previous)) return STATUS_SUCCESS;
    EnterCriticalSection(&ctx->WorkerLock);
    const bool haveWorker = ctx->Worker != nullptr;
    LeaveCriticalSection(&ctx->WorkerLock);
    // The first entry finds the worker made by CoexCreateDevice; an entry after a teardown finds
    // NULL and needs a new one. It must exist before the notifications, whose callbacks queue jobs
    // on it.
    if (!haveWorker) CreateWorker(ctx);
    // Registered before the lookups, so an interface that arrives in between is reported rather
    // than missed. A callback that runs before AllocateLinks finds no buffer to copy into, and the
    // lookups below then fill it.
    CoexRegisterNotifications(ctx);
    AllocateLinks(ctx);
    CoexLookupWifiInterface(ctx, kCoexWifiType1Interface);
    CoexLookupWifiInterface(ctx, kCoexWifiType2Interface);
    // An arrival callback may queue the same job as well. That does no harm, since CoexStartJob
    // skips a registered transport and clients that are already open.
    if (ctx->Type1Present || ctx->Type2Present) CoexQueueJob(ctx, CoexStartJob);
    else TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "no Wi-Fi interface yet: waiting for one");
    return STATUS_SUCCESS;
}

// Signals the D0 exit once the stop job has run.
void CoexStopJobAndSignal(PVOID context, ULONG_PTR done, ULONG_PTR) {
    CoexStopJob(context, 0, 0);
    // Comes last because CoexStopWorker closes the event and ends the worker as soon as its wait
    // returns.
    SetEvent(reinterpret_cast<HANDLE>(done));
}

// The stop job runs on the worker after what it is doing, then the worker
// ends; no callback can queue on it from the moment it is taken away.
void CoexStopWorker(nrcoex_mgr_context_type* ctx) {
    // The lock is released before the wait below: a job still running on the worker may call
    // CoexQueueJob, which takes the same lock, and would otherwise never finish.
    EnterCriticalSection(&ctx->WorkerLock);
    WORKER_THREAD* worker = ctx->Worker;
    ctx->Worker = nullptr;
    LeaveCriticalSection(&ctx->WorkerLock);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Queues directly on the local pointer, since CoexQueueJob reads ctx->Worker, which is NULL by
    // now.
    if (worker != nullptr && done != nullptr &&
        WorkerThreadQueueJob(worker, CoexStopJobAndSignal, ctx, reinterpret_cast<ULONG_PTR>(done), 0)) {
        // No time limit, so the D0 exit lasts as long as the job in progress; a start job may be
        // waiting for a modem service.
        WaitForSingleObject(done, INFINITE);
    } else {
        // Without a worker, an event or a queued job, the clients and the transport are still
        // released, on this thread.
        CoexStopJob(ctx, 0, 0);
    }
    if (done != nullptr) CloseHandle(done);
    if (worker != nullptr) {
        // Takes the address of the local copy, as the context no longer holds the worker. A
        // non-zero result is traced and the teardown goes on.
        const DWORD stopped = WorkerThreadStop(&worker);
        if (stopped != 0) TraceEvents(TRACE_LEVEL_ERROR, kTraceDevice, "worker stop: %#x", stopped);
    }
}

// Notifications, the pending request, the clients and transport (the stop
// job), the worker and the links.
void CoexTeardown(nrcoex_mgr_context_type* ctx) {
    CoexUnregisterNotifications(ctx);
    CoexCancelAsyncIoctl(ctx);
    CoexStopWorker(ctx);
    FreeLinks(ctx);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "stopped: worker ended");
}

NTSTATUS CoexEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    nrcoex_mgr_context_type* ctx = CoexGetContext(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "D0 exit to %s%s", CoexPowerStateName(target),
                ctx->Armed ? " (armed: nothing to do)" : "");
    // An armed device keeps its notifications, worker and clients through the low-power state, and
    // CoexEvtDeviceD0Entry skips its work in the same case.
    if (ctx->Armed || !DeeperThanD2(target)) return STATUS_SUCCESS;
    CoexTeardown(ctx);
    return STATUS_SUCCESS;
}

// A device removed while it idled armed skipped the D0 exit that would have
// stopped everything: its notifications must not outlive the driver.
NTSTATUS CoexEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    nrcoex_mgr_context_type* ctx = CoexGetContext(device);
    // A normal D0 exit leaves all three NULL, so the teardown does not run twice. Testing
    // Type1Link is enough, because AllocateLinks gives both links or neither.
    if (ctx->Type1Notification != nullptr || ctx->Type2Notification != nullptr || ctx->Type1Link != nullptr) {
        TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "still running at release: stopping");
        CoexTeardown(ctx);
    }
    return STATUS_SUCCESS;
}

// The framework calls this before the D0 exit and the disarm callback after the next D0 entry, so
// both power callbacks of one armed idle period see Armed as 1.
NTSTATUS CoexEvtDeviceArmWakeFromS0(WDFDEVICE device) {
    CoexGetContext(device)->Armed = 1;
    return STATUS_SUCCESS;
}

void CoexEvtDeviceDisarmWakeFromS0(WDFDEVICE device) { CoexGetContext(device)->Armed = 0; }

void CoexEvtDeviceContextCleanup(WDFOBJECT device) {
    nrcoex_mgr_context_type* ctx = CoexGetContext(device);
    // Stopped before the locks are deleted, because a job on the worker may still take them.
    if (ctx->Worker != nullptr) WorkerThreadStop(&ctx->Worker);  // created but never in D0
    // The flag is set once all three locks are initialized, so it stands for all of them. In a
    // zeroed context it is 0 and there is nothing to delete.
    if (!ctx->WorkerLockReady) return;
    DeleteCriticalSection(&ctx->WorkerLock);
    DeleteCriticalSection(&ctx->LinkLock);
    DeleteCriticalSection(&ctx->ClientLock);
}

// Wake from Sx and idle with wake from S0 (unarmed on a device that cannot
// wake from S0); a failure fails the add.
NTSTATUS CoexAssignPowerPolicy(WDFDEVICE device) {
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
    // PowerDeviceMaximum leaves the choice of the low-power state to the framework, which takes it
    // from the capabilities the bus driver reports.
    wake.DxState = PowerDeviceMaximum;
    wake.UserControlOfWakeSettings = WakeAllowUserControl;
    wake.Enabled = WdfTrue;
    NTSTATUS status = WdfDeviceAssignSxWakeSettings(device, &wake);
    if (!NT_SUCCESS(status)) return status;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    idle.DxState = PowerDeviceMaximum;
    idle.IdleTimeout = kIdleTimeoutMs;
    idle.IdleTimeoutType = SystemManagedIdleTimeoutWithHint;
    status = WdfDeviceAssignS0IdleSettings(device, &idle);
    // The framework returns this status when the device cannot wake itself from S0. Only IdleCaps
    // changes for the second try, so the timeout and its type stay. The arm callback is then not
    // used, and an idle exit to D3 does the full teardown.
    if (status == STATUS_POWER_STATE_INVALID) {
        idle.IdleCaps = IdleCannotWakeFromS0;
        status = WdfDeviceAssignS0IdleSettings(device, &idle);
    }
    return status;
}

// Once the device exists, a failure simply returns: the framework deletes a device whose add
// failed, and CoexEvtDeviceContextCleanup then ends the worker and deletes the locks.
NTSTATUS CoexCreateDevice(PWDFDEVICE_INIT init) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, nrcoex_mgr_context_type);
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    // Serializes framework callbacks only. Configuration Manager, QMI and worker threads run
    // outside it, which is why the context has locks of its own.
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    attributes.EvtCleanupCallback = CoexEvtDeviceContextCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceDevice, "WdfDeviceCreate: %!STATUS!", status);
        return status;
    }
    nrcoex_mgr_context_type* ctx = CoexGetContext(device);
    RtlZeroMemory(ctx, sizeof *ctx);
    ctx->Device = device;
    InitializeCriticalSection(&ctx->WorkerLock);
    InitializeCriticalSection(&ctx->LinkLock);
    InitializeCriticalSection(&ctx->ClientLock);
    // Set only after all three initializations, since the cleanup callback trusts it before
    // deleting them.
    ctx->WorkerLockReady = 1;
    status = CoexAssignPowerPolicy(device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceDevice, "power policy: %!STATUS!", status);
        return status;
    }
    ULONG disability = 0;
    // With no path and no subkey the value is read from the device's own registry key. A value
    // that is missing or unreadable counts as 0.
    if (NT_SUCCESS(CoexRegistryQueryULong(device, nullptr, nullptr, u"EnableDisability", &disability)) &&
        disability != 0) {
        WDF_DEVICE_STATE state;
        WDF_DEVICE_STATE_INIT(&state);
        // The INIT call leaves the other states at their defaults, so this is the only one that
        // changes.
        state.NotDisableable = WdfFalse;
        WdfDeviceSetDeviceState(device, &state);
        TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "EnableDisability %u: the user may disable the device",
                    disability);
    }
    status = CoexCreateTargetLock(ctx);
    if (!NT_SUCCESS(status)) return status;
    CreateWorker(ctx);
    // CreateWorker reports a failure only by leaving the field NULL.
    if (ctx->Worker == nullptr) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// Both callback sets must be in the init structure before CoexCreateDevice, because
// WdfDeviceCreate consumes it.
NTSTATUS CoexEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = CoexEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = CoexEvtDeviceD0Exit;
    pnp.EvtDeviceReleaseHardware = CoexEvtDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = CoexEvtDeviceArmWakeFromS0;
    policy.EvtDeviceDisarmWakeFromS0 = CoexEvtDeviceDisarmWakeFromS0;
    WdfDeviceInitSetPowerPolicyEventCallbacks(init, &policy);
    return CoexCreateDevice(init);
}

void CoexEvtDriverCleanup(WDFOBJECT) { WPP_CLEANUP_NAMED(); }

}  // namespace

// The lock is held across the queueing, so CoexStopWorker cannot take the worker away between
// reading the pointer and using it. The routine gets ctx and two zeros; a job that needs
// arguments, like the signalling stop job, is queued directly.
BOOL CoexQueueJob(nrcoex_mgr_context_type* ctx, PFN_WORKER_ROUTINE routine) {
    EnterCriticalSection(&ctx->WorkerLock);
    const BOOL queued = WorkerThreadQueueJob(ctx->Worker, routine, ctx, 0, 0);
    LeaveCriticalSection(&ctx->WorkerLock);
    return queued;
}

// A NULL keyPath selects the device's own key, and a NULL subkey reads straight from the key that
// was opened. Any failure comes back as STATUS_UNSUCCESSFUL, so a caller cannot tell a missing key
// from a missing value and should apply its own default.
NTSTATUS CoexRegistryQueryULong(WDFDEVICE device, PCWSTR keyPath, PCWSTR subkey, PCWSTR valueName, PULONG value) {
    WDFKEY key = nullptr;
    NTSTATUS status;
    if (keyPath == nullptr) {
        status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    } else {
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, keyPath);
        status = WdfRegistryOpenKey(nullptr, &path, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    }
    if (NT_SUCCESS(status) && subkey != nullptr) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, subkey);
        WDFKEY child = nullptr;
        status = WdfRegistryOpenKey(key, &name, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &child);
        // The parent is closed whether or not the child opened. After a failed open, key becomes
        // NULL and the failed status skips the query and the second close.
        WdfRegistryClose(key);
        key = child;
    }
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        status = WdfRegistryQueryULong(key, &name, value);
        WdfRegistryClose(key);
    }
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Returns string literals for the traces; nothing is to be freed, and values without a case share
// the default text.
const char* CoexPowerStateName(WDF_POWER_DEVICE_STATE state) {
    switch (state) {
    case WdfPowerDeviceD0: return "D0";
    case WdfPowerDeviceD1: return "D1";
    case WdfPowerDeviceD2: return "D2";
    case WdfPowerDeviceD3: return "D3";
    case WdfPowerDeviceD3Final: return "D3Final";
    case WdfPowerDevicePrepareForHibernation: return "hibernation";
    default: return "another state";
    }
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    // Comes first so that a failure of WdfDriverCreate can be traced.
    WPP_INIT_TRACING_NAMED("radiocoord", &kControlGuid, 1, TRUE);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, CoexEvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = CoexEvtDriverCleanup;
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceDevice, "WdfDriverCreate failed: %!STATUS!", status);
        // The cleanup callback belongs to the driver object, which was not created, so tracing has
        // to end here.
        WPP_CLEANUP_NAMED();
    }
    return status;
}
