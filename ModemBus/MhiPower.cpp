// PnP power and power-policy callbacks: thin hand-overs to the MHI engine
// around the device's D0 transitions. Down: timers stopped and M3 before
// interrupts go, the state recorded after; up: the state checked and the
// power framework told before interrupts come, the MHI state resynchronised after.
#include "MhiPower.h"

#include "MhiDevice.h"
#include "MhiDriver.h"
#include "MhiEngineHooks.h"
#include "MhiLowPower.h"
#include "MhiPoFx.h"
#include "MhiReference.h"
#include "MhiRings.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

namespace {

// The registry slot is read without RegistryLock and no reference is taken. An index at or beyond
// MHI_MAX_INSTANCES, or an empty slot, gives null, which callers have to check.
PMHI_INSTANCE MhiRegisteredInstance(PDEVICE_CONTEXT context) {
    const ULONG index = context->InstanceIndex;
    return index < MHI_MAX_INSTANCES ? MhiGlobals.Instances[index] : nullptr;
}

// Only logged: the resynchronisation after interrupts acts on it.
void MhiCheckModemState(PDEVICE_CONTEXT context) {
    PMHI_INSTANCE instance = MhiRegisteredInstance(context);
    if (instance == nullptr) return;
    PMHI_CORE core = &instance->Core;
    const ULONG status = MhiReadRegister(core, MHI_REG_MHISTATUS);
    // A PCI read returns all ones when the device no longer answers. Decoded, that would give a
    // meaningless state, so the configuration space is traced and the comparison skipped.
    if (status == MHI_REG_ALL_ONES) {
        MhiTracePciConfig(core);
        return;
    }
    const ULONG modem = (status >> MHISTATUS_STATE_SHIFT) & MHI_STATE_FIELD_MASK;
    const ULONG host = MhiLoad(&core->MhiState);
    if (modem != host) TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "modem in MHI state %u, host %u", modem, host);
}

// Shared by the self-managed I/O suspend and the D0 exit. WDF calls both on a power-down, so this
// runs twice and the second call may find M3 already entered. A result other than 0 is only
// traced: the power-down goes on whether or not the modem reached M3.
void MhiEnterM3BeforeD0Exit(PDEVICE_CONTEXT context, PCSTR where) {
    MhiStopInstanceTimers(context->Core);
    const ULONG result = MhiEnterM3(context->InstanceIndex);
    if (result != 0) TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "%s: M3 not entered (%u)", where, result);
}

}  // namespace

// Runs before interrupts are enabled. A state mismatch or a lost link does not fail the power-up,
// since the return is success in either case.
NTSTATUS MhiEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    MhiCheckModemState(context);
    context->PowerState = PowerDeviceD0;
    MhiPoFxOnD0Entry(device, context);
    // The raw WDF value is printed here: coming from D3 shows as 4, while the D0 exit message
    // prints the same state as D3.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "D0 entry from %d", previousState);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    // Set before the resynchronisation and cleared only after the M3 attempt on the way down, so
    // InD0 is TRUE during both.
    context->InD0 = TRUE;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "interrupts enabled after D0 entry from %d", previousState);
    const ULONG result = MhiResyncStateAfterD0(context->InstanceIndex);
    // Only logged: a failure status returned from here would make the framework treat the power-up
    // itself as failed.
    if (result != 0) TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "MHI resynchronisation failed (0x%x)", result);
    return STATUS_SUCCESS;
}

// The framework calls this while interrupts are still connected, so the modem can still signal the
// host during the M3 attempt.
NTSTATUS MhiEvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    MhiEnterM3BeforeD0Exit(context, "D0 exit");
    context->InD0 = FALSE;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "disabling interrupts for %d", targetState);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    // WDF numbers D0 to D3 as 1 to 4, just as DEVICE_POWER_STATE does, so this matches the
    // PowerDeviceD0 stored at D0 entry. D3Final has its own value, 5.
    context->PowerState = targetState;
    // D3Final needs its own message: the subtraction below turns 4 into D3, but would turn 5 into
    // D4.
    if (targetState == WdfPowerDeviceD3Final)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "D0 exit to D3 final");
    else
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "D0 exit to D%d", targetState - 1);
    // Last, so that a directed power-down waiting for this exit is completed only once the new
    // state is recorded.
    MhiPoFxOnD0Exit(context);
    return STATUS_SUCCESS;
}

// The framework calls this once, after the first D0 entry. Later returns to D0 go through the
// restart callback, which therefore does the same.
NTSTATUS MhiEvtDeviceSelfManagedIoInit(WDFDEVICE device) {
    MhiLeaveRuntimeIdle(MhiGetDeviceContext(device)->Core);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceSelfManagedIoSuspend(WDFDEVICE device) {
    MhiEnterM3BeforeD0Exit(MhiGetDeviceContext(device), "self-managed I/O suspend");
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceSelfManagedIoRestart(WDFDEVICE device) {
    MhiLeaveRuntimeIdle(MhiGetDeviceContext(device)->Core);
    return STATUS_SUCCESS;
}

void MhiEvtDeviceSelfManagedIoCleanup(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "self-managed I/O cleanup");
}

void MhiEvtDeviceSelfManagedIoFlush(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "self-managed I/O flush");
}

// Link loss is found by the engine's register reads, not here; the clients
// of the bus interface are refused from now on.
void MhiEvtDeviceSurpriseRemoval(WDFDEVICE device) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_POWER, "surprise removal");
    // Marks without waiting for calls in progress. A null pointer or an instance already marked is
    // accepted and does nothing.
    MhiMarkInstanceGoing(MhiGetDeviceContext(device)->Core);
}

// The device is never stopped for resource rebalancing.
NTSTATUS MhiEvtDeviceQueryStop(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "query-stop refused");
    return STATUS_UNSUCCESSFUL;
}

// No arming of the device's own is done; returning success lets the framework carry on with its
// wake request.
NTSTATUS MhiEvtDeviceArmWakeFromS0(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "arm wake from S0");
    return STATUS_SUCCESS;
}

void MhiEvtDeviceDisarmWakeFromS0(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "disarm wake from S0");
}

void MhiEvtDeviceWakeFromS0Triggered(WDFDEVICE device) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "wake from S0 triggered");
    // The children are told from here; a failure is traced and the wake itself goes on.
    if (MhiOsIndicateChildWakeStatus(MhiGetDeviceContext(device)->Core) != MHI_STATUS_SUCCESS)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "wake status not reported to every child");
}

NTSTATUS MhiEvtDeviceArmWakeFromSx(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "arm wake from Sx");
    return STATUS_SUCCESS;
}

void MhiEvtDeviceDisarmWakeFromSx(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "disarm wake from Sx");
}

// Unlike the S0 case, the children are not told of the wake here.
void MhiEvtDeviceWakeFromSxTriggered(WDFDEVICE device) {
    UNREFERENCED_PARAMETER(device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "wake from Sx triggered");
}
