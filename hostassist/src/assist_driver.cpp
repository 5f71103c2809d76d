// The host-assist driver and its device: the QMUX transport for the lifetime
// of the hardware; with WlanEnable set, the machinery started at every D0
// entry from D3 or deeper and stopped at every D0 exit to D3 or deeper,
// unless the device idles armed for wake.
#include "assist_device.h"

namespace {

const GUID kControlGuid = {0xAFCB9E8B, 0x375B, 0x457C, {0x91, 0x9C, 0x89, 0xBA, 0xAA, 0xE2, 0xD2, 0xF0}};
const GUID kDeviceInterface = {0x2CF26307, 0x2835, 0x4538, {0x9B, 0xBC, 0x93, 0xD9, 0x28, 0xCA, 0x75, 0x18}};
// In milliseconds. With the idle timeout type chosen below it serves as a hint to the system.
constexpr ULONG kIdleTimeoutMs = 10;

// Decides for both directions whether a transition touches the machinery. D0, D1, D2 and the
// invalid state give false, so a trip to D2 and back neither stops nor starts it.
bool DeeperThanD2(WDF_POWER_DEVICE_STATE state) {
    return state == WdfPowerDeviceD3 || state == WdfPowerDeviceD3Final || state == WdfPowerDevicePrepareForHibernation ||
           state == WdfPowerDeviceMaximum;
}

// The status of AssistStart is returned to the framework, so a failed start fails the D0 entry.
NTSTATUS AssistEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    DEVICE_CONTEXT* ctx = AssistGetContext(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "D0 entry from %s%s", AssistPowerStateName(previous),
                ctx->Armed ? " (armed: machinery kept)" : "");
    // The exit skipped its stop on the same flag, so a start here would be a second one on running
    // machinery. Entry and exit must therefore see the same value of Armed.
    if (ctx->Armed) return STATUS_SUCCESS;
    if (ctx->WlanEnable != 0 && DeeperThanD2(previous)) return AssistStart(device);
    return STATUS_SUCCESS;
}

// The result of AssistStop is not passed on: the power-down goes ahead whatever it returns.
NTSTATUS AssistEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    DEVICE_CONTEXT* ctx = AssistGetContext(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "D0 exit to %s%s", AssistPowerStateName(target),
                ctx->Armed ? " (armed: machinery kept)" : "");
    if (ctx->Armed) return STATUS_SUCCESS;
    if (ctx->WlanEnable != 0 && DeeperThanD2(target)) AssistStop(device);
    return STATUS_SUCCESS;
}

// The framework calls this before the first D0 entry, so the transport is registered by the time
// AssistStart can run. The resource lists are not used.
NTSTATUS AssistEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    qmux_xport_register(device);
    return STATUS_SUCCESS;
}

// A device removed while it idled armed skipped the D0 exit that would have
// stopped the machinery: stop it here, before the transport (and the QMI
// stack's locks) go from under its clients.
NTSTATUS AssistEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    // Running alone decides here, not Armed or WlanEnable, so machinery that a D0 exit has already
    // stopped is not stopped again.
    if (AssistGetContext(device)->State.Running) {
        TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "machinery still running at release: stopping it");
        AssistStop(device);
    }
    qmux_xport_unregister();
    return STATUS_SUCCESS;
}

NTSTATUS AssistEvtDeviceQueryRemove(WDFDEVICE) { return STATUS_SUCCESS; }

// The framework calls this before the device leaves D0, so the D0 exit that follows already finds
// the flag set and keeps the machinery.
NTSTATUS AssistEvtDeviceArmWakeFromS0(WDFDEVICE device) {
    AssistGetContext(device)->Armed = 1;
    return STATUS_SUCCESS;
}

void AssistEvtDeviceDisarmWakeFromS0(WDFDEVICE device) { AssistGetContext(device)->Armed = 0; }

// Cleanup also runs for a device whose creation failed before the lock was initialised. The
// framework hands out context memory zeroed, so WorkerLockReady is 0 then and the lock is left
// alone.
void AssistEvtDeviceContextCleanup(WDFOBJECT device) {
    DEVICE_CONTEXT* ctx = AssistGetContext(device);
    if (ctx->WorkerLockReady) DeleteCriticalSection(&ctx->WorkerLock);
}

// Wake from Sx and idle with wake from S0; a device that cannot wake from
// S0 idles unarmed. Failures are traced only.
void AssistAssignPowerPolicy(WDFDEVICE device) {
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
    // PowerDeviceMaximum names no fixed state: the framework takes the lowest one from which the
    // bus driver reports that the device can wake.
    wake.DxState = PowerDeviceMaximum;
    wake.UserControlOfWakeSettings = WakeAllowUserControl;
    wake.Enabled = WdfTrue;
    NTSTATUS status = WdfDeviceAssignSxWakeSettings(device, &wake);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceDevice, "Sx wake settings: %!STATUS!", status);
        // Without Sx wake settings the idle settings below are not assigned either.
        return;
    }
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    idle.DxState = PowerDeviceMaximum;
    idle.IdleTimeout = kIdleTimeoutMs;
    idle.UserControlOfIdleSettings = IdleAllowUserControl;
    idle.Enabled = WdfTrue;
    idle.PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    idle.IdleTimeoutType = SystemManagedIdleTimeoutWithHint;
    idle.ExcludeD3Cold = WdfUseDefault;
    status = WdfDeviceAssignS0IdleSettings(device, &idle);
    if (status == STATUS_POWER_STATE_INVALID) {
        // Only the capability changes for the second attempt. Without wake from S0 the arm
        // callback is not called for idling, so Armed stays 0 and an idle period in D3 stops the
        // machinery.
        idle.IdleCaps = IdleCannotWakeFromS0;
        status = WdfDeviceAssignS0IdleSettings(device, &idle);
    }
    if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_WARNING, kTraceDevice, "S0 idle settings: %!STATUS!", status);
}

// WlanEnable's low byte from the driver key; 0 when it cannot be read.
void AssistReadWlanEnable(WDFDEVICE device) {
    DEVICE_CONTEXT* ctx = AssistGetContext(device);
    // Set first, so that a failure of either the open or the query leaves the machinery disabled.
    ctx->WlanEnable = 0;
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (NT_SUCCESS(status)) {
        DECLARE_CONST_UNICODE_STRING(name, u"WlanEnable");
        ULONG value = 0;
        status = WdfRegistryQueryULong(key, &name, &value);
        // Only the low byte counts: 0x101 gives 1 and enables, while 0x100 gives 0 and does not.
        if (NT_SUCCESS(status)) ctx->WlanEnable = static_cast<UCHAR>(value & 0xFF);
        // The key is closed whether or not the query succeeded; status still holds the query's
        // result for the trace below.
        WdfRegistryClose(key);
    }
    if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_WARNING, kTraceDevice, "WlanEnable not read: %!STATUS!", status);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "WlanEnable %u", ctx->WlanEnable);
}

NTSTATUS AssistCreateDevice(PWDFDEVICE_INIT init) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    // Set before the device exists, so the lock is deleted with the device on whatever path it
    // goes.
    attributes.EvtCleanupCallback = AssistEvtDeviceContextCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (status == STATUS_SUCCESS) status = WdfDeviceCreateDeviceInterface(device, &kDeviceInterface, nullptr);
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceDevice, "device creation failed: %!STATUS!", status);
        return STATUS_UNSUCCESSFUL;
    }
    DEVICE_CONTEXT* ctx = AssistGetContext(device);
    // This has to precede the field and lock setup below. Zeroing later would clear
    // WorkerLockReady, and the cleanup would then leave the lock undeleted.
    RtlZeroMemory(ctx, sizeof *ctx);
    ctx->Device = device;
    // Zero would mean kReinitRunning and let an error callback queue a re-init before a start has
    // happened.
    ctx->State.ReinitState = kReinitStopped;
    InitializeCriticalSection(&ctx->WorkerLock);
    ctx->WorkerLockReady = 1;
    AssistAssignPowerPolicy(device);
    // The value is read at device creation, not at each D0 entry, so a change in the registry does
    // not act on the next power transition.
    AssistReadWlanEnable(device);
    return STATUS_SUCCESS;
}

// Both callback tables must go into init before AssistCreateDevice, because WdfDeviceCreate
// consumes it.
NTSTATUS AssistEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = AssistEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = AssistEvtDeviceD0Exit;
    pnp.EvtDevicePrepareHardware = AssistEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = AssistEvtDeviceReleaseHardware;
    pnp.EvtDeviceQueryRemove = AssistEvtDeviceQueryRemove;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = AssistEvtDeviceArmWakeFromS0;
    policy.EvtDeviceDisarmWakeFromS0 = AssistEvtDeviceDisarmWakeFromS0;
    WdfDeviceInitSetPowerPolicyEventCallbacks(init, &policy);
    return AssistCreateDevice(init);
}

void AssistEvtDriverCleanup(WDFOBJECT) { WPP_CLEANUP_NAMED(); }

}  // namespace

ASSIST_STATE* AssistGetState(WDFDEVICE device) { return &AssistGetContext(device)->State; }

// The table follows the enumeration from 0, so its order must not change: index 4 is D3. The cast
// to unsigned turns a negative value into a large one, which the range test catches. The strings
// are static and not to be freed.
const char* AssistPowerStateName(WDF_POWER_DEVICE_STATE state) {
    static const char* const names[] = {
        "WdfPowerDeviceInvalid", "WdfPowerDeviceD0",    "WdfPowerDeviceD1",
        "WdfPowerDeviceD2",      "WdfPowerDeviceD3",    "WdfPowerDeviceD3Final",
        "WdfPowerDevicePrepareForHibernation",          "WdfPowerDeviceMaximum",
    };
    const auto index = static_cast<unsigned>(state);
    return index < sizeof names / sizeof names[0] ? names[index] : "UnKnown Device Power State";
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    // Tracing starts before the driver object is created, so that a failure of WdfDriverCreate can
    // be traced.
    WPP_INIT_TRACING_NAMED("hostassist", &kControlGuid, 1, TRUE);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, AssistEvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = AssistEvtDriverCleanup;
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceDevice, "WdfDriverCreate failed: %!STATUS!", status);
        // No driver object came into being whose cleanup callback would end the tracing, so it is
        // ended here, after the last trace.
        WPP_CLEANUP_NAMED();
    }
    return status;
}
