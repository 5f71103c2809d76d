// Directed power-down and power-up requested by the power framework.
#include "MhiPoFx.h"

#include "MhiLowPower.h"
#include "MhiTrace.h"

namespace {

// Callers have tested DirectedPowerAvailable before they come here; the stored pointer is called
// without a check of its own.
void MhiCompleteDirectedPowerDown(PDEVICE_CONTEXT context) {
    const auto complete = reinterpret_cast<PFN_PO_FX_COMPLETE_DIRECTED_POWER_DOWN>(context->PoFxCompleteDirectedPowerDown);
    complete(static_cast<POHANDLE>(context->PoFxHandle));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "directed power-down completed");
}

// One component with one idle state, no component callbacks: the device
// takes part in directed power management only.
NTSTATUS MhiPoFxRegister(WDFDEVICE device, PDEVICE_CONTEXT context) {
    PDEVICE_OBJECT pdo = WdfDeviceWdmGetPhysicalDevice(device);
    if (pdo == nullptr) return STATUS_INVALID_DEVICE_STATE;
    PO_FX_COMPONENT_IDLE_STATE idleState = {0, 0, PO_FX_UNKNOWN_POWER};
    PO_FX_DEVICE_V3 record = {};
    record.Version = PO_FX_VERSION_V3;
    record.DirectedPowerUpCallback = MhiPoFxDirectedPowerUp;
    record.DirectedPowerDownCallback = MhiPoFxDirectedPowerDown;
    record.DirectedFxTimeoutInSeconds = PO_FX_DIRECTED_FX_DEFAULT_IDLE_TIMEOUT;
    // Both directed callbacks get this handle back and find the device context through it.
    record.DeviceContext = device;
    record.ComponentCount = 1;
    record.Components[0].DeepestWakeableIdleState = 0;
    record.Components[0].IdleStateCount = 1;
    record.Components[0].IdleStates = &idleState;
    POHANDLE handle = nullptr;
    NTSTATUS status = PoFxRegisterDevice(pdo, &record, &handle);
    // Nothing is stored on failure, so the next D0 entry tries to register again.
    if (!NT_SUCCESS(status)) return status;
    // The handle is stored before power management starts, because the callbacks can arrive from
    // then on and use it.
    context->PoFxHandle = handle;
    context->PoFxRegistered = TRUE;
    PoFxStartDevicePowerManagement(handle);
    return STATUS_SUCCESS;
}

}  // namespace

void MhiPoFxOnD0Entry(WDFDEVICE device, PDEVICE_CONTEXT context) {
    if (!context->DirectedPowerAvailable) return;
    if (!context->PoFxRegistered) {
        const NTSTATUS status = MhiPoFxRegister(device, context);
        TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_POWER,
                    "power framework registration %!STATUS!", status);
    }
    // Set by MhiPoFxDirectedPowerUp when it found the device outside D0. It is cleared before the
    // report, so one request is reported once.
    if (context->ReportPoweredOnAtD0 && context->PoFxRegistered) {
        context->ReportPoweredOnAtD0 = FALSE;
        PoFxReportDevicePoweredOn(static_cast<POHANDLE>(context->PoFxHandle));
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "directed power-up: powered on");
    }
}

void MhiPoFxOnD0Exit(PDEVICE_CONTEXT context) {
    if (!context->DirectedPowerAvailable || !context->DirectedPowerDownPending) return;
    // Cleared before the completion, so a later D0 exit does not complete the same request again.
    context->DirectedPowerDownPending = FALSE;
    MhiCompleteDirectedPowerDown(context);
}

void MhiPoFxUnregister(PDEVICE_CONTEXT context) {
    // A second call finds the flag cleared and does nothing.
    if (!context->PoFxRegistered) return;
    PoFxUnregisterDevice(static_cast<POHANDLE>(context->PoFxHandle));
    context->PoFxRegistered = FALSE;
    context->PoFxHandle = nullptr;
}

// In D0 the device is let idle at once (1 ms time-out); D0 exit completes
// the request. Outside D0 it completes here.
void MhiPoFxDirectedPowerDown(PVOID deviceContext, ULONG flags) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(static_cast<WDFDEVICE>(deviceContext));
    // PowerDeviceD0 has the value 1, so subtracting 1 prints the usual D0 to D3.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "directed power-down (flags 0x%x) in D%u", flags,
                context->PowerState - 1);
    if (!context->DirectedPowerAvailable) return;
    PMHI_INSTANCE instance = context->Core;
    // With no D0 exit to come, or no instance to idle, nothing else would complete the request.
    if (context->PowerState != PowerDeviceD0 || instance == nullptr) {
        MhiCompleteDirectedPowerDown(context);
        return;
    }
    MhiStopInstanceTimers(instance);
    // Set before the reference is released: D0 exit may run right after that, and without the flag
    // it would leave the request uncompleted.
    context->DirectedPowerDownPending = TRUE;
    // FALSE permits D3cold. TRUE marks the call as directed, so the settings are assigned even if
    // the device is in low power already.
    MhiEnterLowPower(instance, FALSE, TRUE);
}

// Outside D0 the power reference brings the device back, and D0 entry
// reports it powered on.
void MhiPoFxDirectedPowerUp(PVOID deviceContext, ULONG flags) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(static_cast<WDFDEVICE>(deviceContext));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "directed power-up (flags 0x%x) in D%u", flags,
                context->PowerState - 1);
    if (!context->DirectedPowerAvailable) return;
    // No D0 entry will follow for a device already in D0, so it is reported here.
    if (context->PowerState == PowerDeviceD0) {
        PoFxReportDevicePoweredOn(static_cast<POHANDLE>(context->PoFxHandle));
        return;
    }
    // Set before the reference is taken, since the D0 entry it brings about looks at this flag.
    context->ReportPoweredOnAtD0 = TRUE;
    MhiLeaveRuntimeIdle(context->Core);
}
