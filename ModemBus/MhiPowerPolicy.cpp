// Power-policy settings of the bus device: S0 idle, Sx wake and D3cold.
#include "MhiDevice.h"
#include "MhiTrace.h"

namespace {

// 60000 ms is one minute without activity before the device may leave D0.
constexpr ULONG MHI_IDLE_TIMEOUT_MS = 60000;

// Both assignments are attempted, and a failure of either is only traced. The caller gets no
// status, so the device still starts, without the setting that was refused.
void MhiAssignIdleAndWake(WDFDEVICE device) {
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    idle.DxState = PowerDeviceD3;
    idle.IdleTimeout = MHI_IDLE_TIMEOUT_MS;
    idle.UserControlOfIdleSettings = IdleAllowUserControl;
    idle.Enabled = WdfTrue;
    // With this type WDF runs the idle timer itself and does not register the device with the
    // power framework, which leaves that registration to MhiPoFx.
    idle.IdleTimeoutType = DriverManagedIdleTimeout;
    // Lets an idle device go on from D3hot to D3cold; the SetD3ColdSupport call in
    // MhiAssignPowerPolicySettings enables the same on the bus driver's side.
    idle.ExcludeD3Cold = WdfFalse;
    NTSTATUS status = WdfDeviceAssignS0IdleSettings(device, &idle);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "S0 idle settings failed %!STATUS!", status);

    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
    wake.UserControlOfWakeSettings = WakeAllowUserControl;
    wake.Enabled = WdfTrue;
    wake.ArmForWakeIfChildrenAreArmedForWake = FALSE;
    // The framework will not pass a wake of this device on to its children by itself.
    wake.IndicateChildWakeOnParentWake = FALSE;
    status = WdfDeviceAssignSxWakeSettings(device, &wake);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "Sx wake settings failed %!STATUS!", status);
}

}  // namespace

// Fails when the D3cold interface is missing or incomplete. Otherwise the status returned is that
// of the last query, GetBusDriverD3ColdSupport; the results of the two queries before it are only
// traced.
NTSTATUS MhiAssignPowerPolicySettings(WDFDEVICE device, PDEVICE_CONTEXT context) {
    MhiAssignIdleAndWake(device);

    D3COLD_SUPPORT_INTERFACE& d3cold = context->D3ColdInterface;
    NTSTATUS status = WdfFdoQueryForInterface(device, &GUID_D3COLD_SUPPORT_INTERFACE,
                                              reinterpret_cast<INTERFACE*>(&d3cold), sizeof(d3cold), 1, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "D3cold interface query failed %!STATUS!", status);
        return status;
    }
    // These four entries are called below without further checks, so a null in one of them ends
    // the setup here.
    if (d3cold.SetD3ColdSupport == nullptr || d3cold.GetD3ColdCapability == nullptr ||
        d3cold.GetIdleWakeInfo == nullptr || d3cold.GetBusDriverD3ColdSupport == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "D3cold interface incomplete");
        return STATUS_NOT_SUPPORTED;
    }

    d3cold.SetD3ColdSupport(d3cold.Context, TRUE);
    BOOLEAN supported = FALSE;
    status = d3cold.GetD3ColdCapability(d3cold.Context, &supported);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "D3cold capability %u %!STATUS!", supported, status);
    // PowerDeviceUnspecified is 0 and D0 is 1, hence the subtraction in the trace: D3, value 4,
    // prints as D3. A query that leaves the variable untouched prints D-1.
    DEVICE_POWER_STATE deepest = PowerDeviceUnspecified;
    status = d3cold.GetIdleWakeInfo(d3cold.Context, PowerSystemWorking, &deepest);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "deepest wakeable state in S0: D%d %!STATUS!", deepest - 1,
                status);
    // Preset again, so that a failed S4 query cannot show the S0 answer.
    deepest = PowerDeviceUnspecified;
    status = d3cold.GetIdleWakeInfo(d3cold.Context, PowerSystemHibernate, &deepest);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "deepest wakeable state in S4: D%d %!STATUS!", deepest - 1,
                status);
    supported = FALSE;
    status = d3cold.GetBusDriverD3ColdSupport(d3cold.Context, &supported);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "bus driver D3cold support %u %!STATUS!", supported, status);
    return status;
}
