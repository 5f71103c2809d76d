// The diagnostic I/O controls that act on the modem: the emergency-download
// trigger, the SoC reset, posted state events, M-state requests, the
// low-power pair, channel commands and doorbells.
#include "MhiDiagnostics.h"

#include "MhiCommand.h"
#include "MhiEvents.h"
#include "MhiExecEnvChange.h"
#include "MhiLowPower.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "src/MhiOS.h"

namespace {

// Carries out the diagnostic controls that act on the modem or its power state instead of
// reporting on it. The dispatcher has already checked the link and parsed any number text; a
// handler acts through the register, ring or power helpers and returns the status with which the
// dispatcher completes the request. The emergency-download trigger and the low-power pair complete
// the request themselves, since they still have work to do afterwards. The low-power pair shares
// the instance's LowPower flag, which records whether the power reference has been let go.
constexpr ULONG MHI_SOC_RESET_REQUEST = 1u << 0;
constexpr ULONG64 MHI_EDL_TRIGGER_VALUE = 0xEDEDEDED;

// The slot of the request's channel text; MHI_NO_SLOT (traced) when the family lacks it.
ULONG MhiDiagRequestSlot(PMHI_DIAG_REQUEST r) {
    // Doorbells and per-channel arrays are indexed by slot, not by channel number, so callers must
    // compare the result with MHI_CHANNEL_SLOTS before using it.
    const ULONG slot = MhiChannelSlot(r->Instance, r->Number);
    if (slot >= MHI_CHANNEL_SLOTS)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "I/O control 0x%x: no channel %u in this modem", r->IoControlCode,
                    r->Number);
    return slot;
}

}  // namespace

NTSTATUS MhiDiagTriggerEdl(PMHI_DIAG_REQUEST r) {
    // The doorbell is written only after the device proves accessible. Either failure returns with
    // the request still open, and the dispatcher completes it with the returned status.
    if (!MhiEnsureDeviceAccessible(r->Context, r->Instance) ||
        !MhiWriteChannelDoorbell(r->Core, MHI_EDL_TRIGGER_DOORBELL, MHI_EDL_TRIGGER_VALUE)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "emergency-download trigger: device not accessible");
        return STATUS_UNSUCCESSFUL;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "emergency download triggered");
    // Sets Completed, so the dispatcher leaves the request alone. From here r->Request must not be
    // used, but r itself stays valid because it lives on the dispatcher's stack.
    MhiDiagComplete(r, STATUS_SUCCESS);
    MhiHoldExecEnvAnnouncements(r->Instance);
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagSocReset(PMHI_DIAG_REQUEST r) {
    if (!MhiEnsureDeviceAccessible(r->Context, r->Instance)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "SoC reset: device not accessible");
        return STATUS_UNSUCCESSFUL;
    }
    // Read first so that the other bits are written back as they were: a value of 0x10 goes out as
    // 0x11. All ones is no register content and must not be written back.
    const ULONG value = MhiDiagReadRegister(r->Instance, MHI_REG_SOC_RESET);
    if (value == MHI_REG_ALL_ONES) return STATUS_UNSUCCESSFUL;
    MhiWriteRegister(r->Core, MHI_REG_SOC_RESET, value | MHI_SOC_RESET_REQUEST);
    // Stored without waiting for the modem to confirm, so MhiDiagGetStatus reports RESET until
    // another state is stored.
    MhiStore(&r->Core->MhiState, static_cast<ULONG>(MHI_STATE_RESET));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "SoC reset requested");
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagPostSysErr(PMHI_DIAG_REQUEST r) {
    // A failed post is only traced and the request still succeeds, unlike in MhiDiagPostReady.
    if (!MhiPostStateEvent(r->Core, FALSE, 0, MHI_STATE_SYS_ERR))
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "SYS_ERR not posted");
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagPostReady(PMHI_DIAG_REQUEST r) {
    return MhiPostStateEvent(r->Core, FALSE, 0, MHI_STATE_READY) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS MhiDiagSetM3(PMHI_DIAG_REQUEST r) {
    const ULONG control = MhiDiagReadRegister(r->Instance, MHI_REG_MHICTRL);
    if (control == MHI_REG_ALL_ONES) return STATUS_UNSUCCESSFUL;
    // Success tells the caller that M3 was requested; nothing here waits for the modem to reach
    // it.
    MhiRequestM3(r->Core, control);
    return STATUS_SUCCESS;
}

// Under the low-power mutex (S0-idle changes need PASSIVE_LEVEL); the request
// completes before the mutex is released, so a second request sees the flag.
NTSTATUS MhiDiagEnterLowPower(PMHI_DIAG_REQUEST r) {
    PMHI_INSTANCE instance = r->Instance;
    // Two codes share this handler: the plain one excludes D3cold (1), the other allows it (0).
    const UCHAR excludeD3Cold = r->IoControlCode == IOCTL_MHI_ENTER_LOW_POWER ? 1 : 0;
    if (MhiOsWaitForObject(&instance->LowPowerMutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // Stays in place when the flag is already set, so a repeated request fails and the power
    // reference is not released twice.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (MhiLoad(&instance->LowPower)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "enter low power: already in low power");
    } else {
        // Done before the spin lock is taken, because holding it raises the IRQL to
        // DISPATCH_LEVEL.
        status = MhiAssignS0IdleSettings(instance, TRUE, excludeD3Cold);
        if (NT_SUCCESS(status)) {
            KIRQL irql;
            // The reference and the flag change under one lock, so code holding that lock never
            // sees one changed without the other.
            KeAcquireSpinLock(&instance->LowPowerLock, &irql);
            MhiOsResumeIdle(instance->Device, instance);
            MhiStore(&instance->LowPower, static_cast<BOOLEAN>(TRUE));
            KeReleaseSpinLock(&instance->LowPowerLock, irql);
            status = STATUS_SUCCESS;
        } else {
            // The power reference stays: the device is not let idle without S0 idle.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "enter low power: S0 idle not enabled %!STATUS!", status);
        }
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "enter low power (D3cold %s): %!STATUS!",
                excludeD3Cold ? "excluded" : "allowed", status);
    MhiDiagComplete(r, status);
    MhiOsReleaseMutex(&instance->LowPowerMutex);
    return status;
}

NTSTATUS MhiDiagExitLowPower(PMHI_DIAG_REQUEST r) {
    PMHI_INSTANCE instance = r->Instance;
    if (MhiOsWaitForObject(&instance->LowPowerMutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Without a preceding enter there is no released reference to take back, so the request is
    // refused.
    if (!MhiLoad(&instance->LowPower)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "exit low power: not in low power");
    } else {
        const NTSTATUS idle = MhiAssignS0IdleSettings(instance, FALSE, TRUE);
        // Only traced: the result depends on taking the power reference below.
        if (!NT_SUCCESS(idle)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "exit low power: S0 idle not disabled %!STATUS!", idle);
        KIRQL irql;
        KeAcquireSpinLock(&instance->LowPowerLock, &irql);
        // Called at DISPATCH_LEVEL, where the thread must not block. On failure the flag stays
        // TRUE, so the exit can be requested again.
        if (MhiOsStopIdle(instance->Device, FALSE, instance) == MHI_STATUS_SUCCESS) {
            MhiStore(&instance->LowPower, static_cast<BOOLEAN>(FALSE));
            status = STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&instance->LowPowerLock, irql);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "exit low power: %!STATUS!", status);
    MhiDiagComplete(r, status);
    MhiOsReleaseMutex(&instance->LowPowerMutex);
    return status;
}

NTSTATUS MhiDiagResetChannel(PMHI_DIAG_REQUEST r) {
    const ULONG slot = MhiDiagRequestSlot(r);
    if (slot >= MHI_CHANNEL_SLOTS) return STATUS_INVALID_PARAMETER;
    const ULONG sent = MhiSendChannelCommand(r->Core, MHI_COMMAND_RESET, slot, MHI_OS_WAIT_FOREVER);
    if (sent != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "channel %u: RESET not sent (%u)", r->Number, sent);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagRingChannelDoorbell(PMHI_DIAG_REQUEST r) {
    PMHI_CORE core = r->Core;
    const ULONG slot = MhiDiagRequestSlot(r);
    if (slot >= MHI_CHANNEL_SLOTS) return STATUS_INVALID_PARAMETER;
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    // The write pointer is read and sent under the slot's lock, so no other holder can advance it
    // in between and have its newer doorbell followed by this older value.
    KeAcquireSpinLock(&lock->Lock, &irql);
    const BOOLEAN written = MhiWriteChannelDoorbell(core, slot, core->ChannelShadows[slot].WritePointer);
    if (written) MhiCountStat(&core->ChannelStats[slot].DoorbellWrites);
    KeReleaseSpinLock(&lock->Lock, irql);
    return written ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS MhiDiagRingEventDoorbell(PMHI_DIAG_REQUEST r) {
    PMHI_CORE core = r->Core;
    const ULONG ring = r->Number;
    // Event rings are indexed by their number directly: with 4 rings, 0 to 3 pass and 4 is
    // refused. Text without digits fails here too.
    if (ring >= r->Instance->Layout.EventRings) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "event doorbell: ring %u of %u", ring,
                    r->Instance->Layout.EventRings);
        return STATUS_INVALID_PARAMETER;
    }
    // Loaded once, so the null test and the write below use the same pointer.
    const PUCHAR doorbells = MhiLoad(&core->EventDoorbells);
    if (doorbells == nullptr) return STATUS_INVALID_DEVICE_STATE;
    PMHI_LOCK_ENTRY lock = &core->EventLocks[ring];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    // Saved in the shared entry only once the lock is held; a processor still waiting for the lock
    // cannot overwrite the holder's value.
    lock->OldIrql = irql;
    MhiCount(&core->EventDoorbellCounts[ring]);
    MhiWriteDoorbell(doorbells + ring * MHI_DOORBELL_STRIDE, core->EventContexts[ring].WritePointer);
    KeReleaseSpinLock(&lock->Lock, lock->OldIrql);
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagRequestM0(PMHI_DIAG_REQUEST r) {
    MhiRequestM0(r->Instance);
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagDeviceWake(PMHI_DIAG_REQUEST r) {
    // Serves the set and the clear code: set writes 1, clear writes 0.
    const ULONG64 value = r->IoControlCode == IOCTL_MHI_DEVICE_WAKE_SET ? 1 : 0;
    return MhiWriteChannelDoorbell(r->Core, MHI_DEVICE_WAKE_DOORBELL, value) ? STATUS_SUCCESS
                                                                             : STATUS_INVALID_DEVICE_STATE;
}
