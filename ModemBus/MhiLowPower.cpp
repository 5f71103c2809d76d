// Timers, low-power transitions, M0 and M3 requests, D0 resynchronisation
// and link checks.
#include "MhiLowPower.h"

#include "MhiChildren.h"
#include "MhiDevice.h"
#include "MhiDriver.h"
#include "MhiEngineHooks.h"
#include "MhiEvents.h"
#include "MhiExecEnvChange.h"
#include "MhiPciConfig.h"
#include "MhiRecovery.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "src/MhiOS.h"

namespace {

// Byte offsets that MhiWriteBhi adds to the BHI base.
constexpr ULONG MHI_BHI_IMGTXDB = 0x18;
constexpr ULONG MHI_BHI_INTVEC = 0x20;
constexpr ULONG MHI_M0_SPIN_US = 20;
constexpr ULONG MHI_M0_SPINS = 250000;  // 5 s
// A poll every 25 ms within 5000 ms gives MhiEnterM3 at most 200 looks at the state before it
// stops waiting.
constexpr ULONG MHI_M3_POLL_MS = 25;
constexpr ULONG MHI_M3_WAIT_MS = 5000;
constexpr ULONG MHI_IDLE_TIMEOUT_MS = 1;
// System time counts in 100 ns units, so a command submitted 25,000,000 units ago is logged as
// pending for 2500 ms.
constexpr LONGLONG MHI_100NS_PER_MS = 10000;

// Goes from the timer to its parent device and from there to the instance in the device context.
// The result can be null, so both timer functions check it before use.
PMHI_INSTANCE MhiInstanceOfTimer(WDFTIMER timer) {
    WDFDEVICE device = static_cast<WDFDEVICE>(WdfTimerGetParentObject(timer));
    return device != nullptr ? MhiGetDeviceContext(device)->Core : nullptr;
}

// The registered instance under `index`, read without the mutex: the power
// callbacks run between prepare- and release-hardware, which own the entry.
PMHI_INSTANCE MhiFindInstance(ULONG index) {
    // The index is checked before the table is read, and an instance marked TornDown counts as
    // absent, so callers handle one null for all three cases.
    PMHI_INSTANCE instance = index < MHI_MAX_INSTANCES ? MhiGlobals.Instances[index] : nullptr;
    return instance != nullptr && !MhiLoad(&instance->TornDown) ? instance : nullptr;
}

PUCHAR MhiBhiBase(PMHI_INSTANCE instance) {
    return instance->Device != nullptr ? MhiGetDeviceContext(instance->Device)->BhiBase : nullptr;
}

// With no device or no BHI base the write is dropped and the caller is not told.
void MhiWriteBhi(PMHI_INSTANCE instance, ULONG offset, ULONG value) {
    PUCHAR bhi = MhiBhiBase(instance);
    if (bhi == nullptr) return;
    // Earlier memory accesses complete before the register write, so the modem cannot act on the
    // write ahead of them.
    _DataSynchronizationBarrier();
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(bhi + offset), value);
}

// A 32-bit pseudo-random number seeded from the system time (Park-Miller).
ULONG MhiDrawInstanceTag() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // The remainder lies between 0 and 0x7FFFFFFE. Zero has to be replaced because multiplying it
    // would give zero again.
    ULONG64 seed = static_cast<ULONG64>(now.QuadPart) % 0x7FFFFFFF;
    if (seed == 0) seed = 1;
    // The seed is below 2^31 and the factor below 2^16, so the product fits easily in 64 bits.
    const ULONG64 next = (seed * 48271) % 0x7FFFFFFF;
    // The step yields 31 bits at most; the shifted copy spreads them into the upper half and the
    // cast keeps the low 32 bits. Seed 1 gives 48271 (0xBC8F), and the tag becomes 0x791EBC8F.
    return static_cast<ULONG>(next ^ (next << 17));
}

void MhiTraceStates(PMHI_CORE core, PCSTR what, UCHAR level = TRACE_LEVEL_INFORMATION) {
    TraceEvents(level, TRACE_POWER, "%s: MHI state %u requested 0x%x EE %u power state %u busy %u",
                what, MhiLoad(&core->MhiState), MhiLoad(&core->RequestedMhiState), MhiLoad(&core->CurrentExecEnv),
                MhiLoad(&core->DevicePowerState), MhiIsBusy(core));
}

}  // namespace

// Uses the configured period, in milliseconds; MhiStartInactivityTimerFor takes another one for a
// single start.
void MhiStartInactivityTimer(PMHI_CORE core) {
    MhiStartInactivityTimerFor(core, MhiLoad(&core->Instance->InactivityPeriod));
}

void MhiStartInactivityTimerFor(PMHI_CORE core, ULONG64 periodMs) {
    PMHI_INSTANCE instance = core->Instance;
    const ULONG ee = MhiLoad(&core->CurrentExecEnv);
    if (!MhiInactivityOn(instance) || ee != MHI_EE_AMSS || instance->InactivityTimer == nullptr) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "no inactivity timer in %s", MhiExecEnvName(ee));
        return;
    }
    // WdfTimerStart returns TRUE when the timer was already queued. Its due time is then replaced,
    // so each start pushes the expiry back.
    if (WdfTimerStart(instance->InactivityTimer, WDF_REL_TIMEOUT_IN_MS(periodMs)))
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "inactivity timer restarted");
    MhiStore(&instance->InactivityTimerArmed, static_cast<BOOLEAN>(TRUE));
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "inactivity timer due in %llu ms", periodMs);
}

void MhiStopInactivityTimer(PMHI_CORE core) {
    PMHI_INSTANCE instance = core->Instance;
    // A timer that was never created needs no stop, and its armed flag is left as it is.
    if (instance->InactivityTimer == nullptr) return;
    MhiOsStopTimer(instance->InactivityTimer);
    MhiStore(&instance->InactivityTimerArmed, static_cast<BOOLEAN>(FALSE));
}

// Checks on expiry whether the device may idle, and if so hands over to MhiEnterLowPower. That
// call waits on a mutex without limit, so this function must run below DISPATCH_LEVEL. Nothing
// here starts the timer again: after a failed check, another expiry needs a new start.
void MhiEvtInactivityTimer(WDFTIMER timer) {
    PMHI_INSTANCE instance = MhiInstanceOfTimer(timer);
    if (instance == nullptr) return;
    PMHI_CORE core = &instance->Core;
    MhiStore(&instance->InactivityTimerArmed, static_cast<BOOLEAN>(FALSE));
    // Work may have begun, or the modem may have left mission mode, after the timer was started,
    // so both are checked again here.
    if (MhiIsBusy(core) || MhiLoad(&core->CurrentExecEnv) != MHI_EE_AMSS) {
        MhiTraceStates(core, "inactivity timer: busy or not in mission mode");
        return;
    }
    // The modem idling in M1 or M2 on its own is idle too: M3 entry at D0 exit takes it through M0.
    const ULONG state = MhiLoad(&core->MhiState);
    const BOOLEAN active = state == MHI_STATE_M0 || state == MHI_STATE_M1 || state == MHI_STATE_M2;
    if (MhiLoad(&core->DevicePowerState) != PowerDeviceD0 || !active) {
        MhiTraceStates(core, "inactivity timer: not in D0 and M0, M1 or M2");
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "inactivity: letting the device idle");
    MhiEnterLowPower(instance, static_cast<UCHAR>(instance->S0IdleExcludeD3), FALSE);
}

// Logs the commands still pending, then counts one expiry and posts one SYS_ERR event, however
// many slots were waiting. The error is passed on as an event and not handled in the timer
// function.
void MhiEvtCommandWatchdogTimer(WDFTIMER timer) {
    PMHI_INSTANCE instance = MhiInstanceOfTimer(timer);
    if (instance == nullptr) return;
    PMHI_CORE core = &instance->Core;
    MhiStore(&instance->CommandWatchdogArmed, static_cast<BOOLEAN>(FALSE));
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) {
        const MHI_PENDING_COMMAND& pending = core->PendingCommands[slot];
        // Unconfigured slots are skipped before their pending flag is looked at.
        if (instance->ChannelConfig[slot].Direction == MHI_CHANNEL_UNCONFIGURED || !MhiLoad(&pending.Pending))
            continue;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "slot %u: command 0x%x pending for %llu ms", slot,
                    pending.CommandCode,
                    (static_cast<ULONG64>(now.QuadPart) - pending.SubmitTime) / MHI_100NS_PER_MS);
    }
    MhiCount(&core->StateStats.WatchdogExpiries);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "command watchdog expired: SYS_ERR");
    MhiPostStateEvent(core, FALSE, 0, MHI_STATE_SYS_ERR);
}

NTSTATUS MhiAssignS0IdleSettings(PMHI_INSTANCE instance, UCHAR enable, UCHAR excludeD3Cold) {
    PMHI_CORE core = &instance->Core;
    // Counts the request before its outcome is known. A disable goes to the one disable counter
    // whatever `excludeD3Cold` says.
    if (!enable) MhiCount(&core->StateStats.S0IdleDisables);
    else if (excludeD3Cold) MhiCount(&core->StateStats.S0IdleEnablesExcludingD3);
    else MhiCount(&core->StateStats.S0IdleEnables);

    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    idle.DxState = PowerDeviceD3;
    idle.IdleTimeout = MHI_IDLE_TIMEOUT_MS;
    idle.UserControlOfIdleSettings = IdleAllowUserControl;
    idle.Enabled = enable ? WdfTrue : WdfFalse;
    idle.PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    // With this type the framework applies the IdleTimeout given above itself, which makes the 1
    // ms take effect.
    idle.IdleTimeoutType = DriverManagedIdleTimeout;
    // WDF_TRI_STATE uses 0 for WdfFalse, 1 for WdfTrue and 2 for WdfUseDefault, so the byte can be
    // cast directly.
    idle.ExcludeD3Cold = static_cast<WDF_TRI_STATE>(excludeD3Cold);
    NTSTATUS status = WdfDeviceAssignS0IdleSettings(instance->Device, &idle);
    // The framework refuses wake from S0 this way when the device cannot signal wake from the
    // chosen state. Only IdleCaps changes for the second attempt, and its status is the one
    // returned.
    if (status == STATUS_POWER_STATE_INVALID) {
        idle.IdleCaps = IdleCannotWakeFromS0;
        status = WdfDeviceAssignS0IdleSettings(instance->Device, &idle);
    }
    return status;
}

// With S0 idle on and its 1 ms time-out the framework then leaves D0.
void MhiEnterLowPower(PMHI_INSTANCE instance, UCHAR excludeD3Cold, BOOLEAN directed) {
    // The mutex keeps the settings and the flag in step: without it, an enable here could cross a
    // disable in MhiLeaveLowPower.
    if (MhiOsWaitForObject(&instance->LowPowerMutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return;
    const BOOLEAN already = MhiLoad(&instance->LowPower);
    if (already) TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "already in low power");
    if (!already || directed) {
        // A directed power-down replaces whatever an earlier transition assigned (a D3cold exclusion).
        const NTSTATUS status = MhiAssignS0IdleSettings(instance, TRUE, excludeD3Cold);
        if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "S0 idle not enabled %!STATUS!", status);
        // The reference is given up only on the change into low power. Releasing it again for a
        // directed request while already idle would unbalance the count.
        if (!already && (NT_SUCCESS(status) || directed)) {
            KIRQL irql;
            // MhiLeaveLowPower takes the reference without the mutex when it runs above
            // PASSIVE_LEVEL. The flag is therefore tested again under the spin lock, and changes
            // together with the reference.
            KeAcquireSpinLock(&instance->LowPowerLock, &irql);
            if (!instance->LowPower) {
                MhiOsResumeIdle(instance->Device, instance);
                MhiStore(&instance->LowPower, static_cast<BOOLEAN>(TRUE));
            }
            KeReleaseSpinLock(&instance->LowPowerLock, irql);
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "idle: power reference released");
        }
    }
    MhiOsReleaseMutex(&instance->LowPowerMutex);
}

BOOLEAN MhiLeaveLowPower(PMHI_INSTANCE instance) {
    if (instance->Device == nullptr) return FALSE;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // The S0-idle change needs PASSIVE_LEVEL; the reference alone keeps the device in D0.
        MhiLeaveRuntimeIdle(instance);
        return !MhiLoad(&instance->LowPower);
    }
    if (MhiOsWaitForObject(&instance->LowPowerMutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return FALSE;
    // A device that is not in low power needs no change, and the answer is TRUE.
    BOOLEAN left = TRUE;
    if (instance->LowPower) {
        const NTSTATUS status =
            MhiAssignS0IdleSettings(instance, FALSE, static_cast<UCHAR>(instance->S0IdleExcludeD3));
        // A failed assignment is only logged. The reference is taken all the same, since it is
        // what holds the device in D0.
        if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "S0 idle not disabled %!STATUS!", status);
        MhiLeaveRuntimeIdle(instance);
        // The flag after MhiLeaveRuntimeIdle decides the result, not the status of the S0-idle
        // assignment.
        left = !MhiLoad(&instance->LowPower);
        TraceEvents(left ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_POWER, "leaving low power %s",
                    left ? "" : "failed");
    }
    MhiOsReleaseMutex(&instance->LowPowerMutex);
    return left;
}

void MhiRequestM0(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    const ULONG control = MhiReadRegister(core, MHI_REG_MHICTRL);
    // A register on a lost PCI Express link reads all ones. The test comes first because the value
    // is written back below with only its state field changed.
    if (control == MHI_REG_ALL_ONES) {
        MhiHandleLinkLoss(instance);
        return;
    }
    const ULONG tag = MhiDrawInstanceTag();  // M0 may be asked for on several threads at once
    MhiStore(&core->InstanceTag, tag);
    // The tag goes out before MHICTRL, so the modem finds the new one in place when it sees the M0
    // request.
    MhiWriteBhi(instance, MHI_BHI_IMGTXDB, tag);
    MhiCount(&core->StateStats.M0Requests);
    // Recorded before the write: the modem's answer may be handled before the write returns.
    MhiStore(&core->RequestedMhiState, static_cast<ULONG>(MHI_STATE_M0));
    // Other processors must see the recorded request before the register write can bring an answer
    // from the modem.
    KeMemoryBarrier();
    // Only the state field is replaced; the other MHICTRL bits go back as they were read.
    MhiWriteRegister(core, MHI_REG_MHICTRL,
                     (control & ~(MHI_STATE_FIELD_MASK << MHICTRL_STATE_SHIFT)) | (MHI_STATE_M0 << MHICTRL_STATE_SHIFT));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "M0 requested (tag 0x%08x)", tag);
}

void MhiRequestM3(PMHI_CORE core, ULONG control) {
    MhiCount(&core->StateStats.M3Requests);
    // Recorded before the write: the modem's answer may be handled before the write returns.
    MhiStore(&core->RequestedMhiState, static_cast<ULONG>(MHI_STATE_M3));
    MhiWaitForDoorbellWriters(core);
    // `control` may have been read before an M0 request, as in MhiEnterM3. That does no harm to
    // the state, because the old state field is masked out here.
    MhiWriteRegister(core, MHI_REG_MHICTRL,
                     (control & ~(MHI_STATE_FIELD_MASK << MHICTRL_STATE_SHIFT)) | (MHI_STATE_M3 << MHICTRL_STATE_SHIFT));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "M3 requested");
}

// Compares the state the modem reports with the one the host last recorded, and picks a recovery,
// an error event, an M0 request or nothing. Pairs without a branch, such as M0 on both sides, or
// modem M0 against host M3, return 0 with the recorded state unchanged.
ULONG MhiResyncStateAfterD0(ULONG index) {
    PMHI_INSTANCE instance = MhiFindInstance(index);
    if (instance == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_POWER, "D0 resynchronisation: no instance %u", index);
        return 0;
    }
    PMHI_CORE core = &instance->Core;
    PDEVICE_CONTEXT context = MhiGetDeviceContext(instance->Device);
    // Brings the core's copy up to date, since MhiEnterM3 set it to D3 on the way down.
    MhiStore(&core->DevicePowerState, static_cast<ULONG>(context->PowerState));
    const ULONG status = MhiReadRegister(core, MHI_REG_MHISTATUS);
    if (status == MHI_REG_ALL_ONES) {
        MhiHandleLinkLoss(instance);
        return MHI_RESYNC_LINK_LOST;
    }
    const ULONG modem = MhiStateField(status);
    const ULONG host = MhiLoad(&core->MhiState);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "D0 entry: modem MHI state %u, host %u", modem, host);
    // Stays 0 unless one of the two recovery calls fails, so the branches that only post an event
    // or request M0 return 0.
    ULONG recovery = 0;
    if (modem != host) {
        // The modem started over while the host still holds another state. The interrupt vector is
        // written before the recovery begins.
        if (modem == MHI_STATE_RESET || modem == MHI_STATE_READY) {
            MhiWriteBhi(instance, MHI_BHI_INTVEC, context->BhiVector);
            recovery = MhiRecoverDevice(instance, TRUE);
            if (recovery != 0) MhiRecordExecEnvError(core);
        } else if (status & MHISTATUS_SYSERR) {
            // State and EE change only when the event was posted; otherwise the host keeps its old
            // state.
            if (MhiPostStateEvent(core, FALSE, 0, MHI_STATE_SYS_ERR)) {
                MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_SYS_ERR));  // as the interrupt path records it
                MhiRecordExecEnvError(core);
            }
        } else if (modem == MHI_STATE_M3) {
            MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_M3));
            MhiRequestM0(instance);
        }
    } else if (host == MHI_STATE_READY) {
        // An M0 request already outstanding is not repeated.
        if (context->InD0 && MhiLoad(&core->RequestedMhiState) != MHI_STATE_M0) MhiRequestM0(instance);
    } else if (host == MHI_STATE_M3 || host == MHI_STATE_6) {
        MhiRequestM0(instance);
    } else if (host == MHI_STATE_SYS_ERR) {
        MhiPostStateEvent(core, FALSE, 0, MHI_STATE_SYS_ERR);
    } else if (host == MHI_STATE_RESET) {
        MhiWriteBhi(instance, MHI_BHI_INTVEC, context->BhiVector);
        recovery = MhiRecoverDevice(instance, FALSE);
    }
    if (recovery == 0) return 0;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "recovery after D0 entry failed (0x%x)", recovery);
    MhiNotifyExecEnv(instance, MHI_EE_ERROR);
    return MHI_STATUS_ERROR;
}

// Takes the modem through M0 to M3 before power is removed. MhiState is only watched here, except
// after a failed register read; the modem's answers are recorded elsewhere.
ULONG MhiEnterM3(ULONG index) {
    PMHI_INSTANCE instance = MhiFindInstance(index);
    if (instance == nullptr) return 0;
    PMHI_CORE core = &instance->Core;
    const ULONG ee = MhiLoad(&core->CurrentExecEnv);
    if (ee == MHI_EE_EDL || ee == MHI_EE_FP) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "no M3 in %s", MhiExecEnvName(ee));
        return MHI_STATUS_ERROR;
    }
    if (MhiLoad(&core->MhiState) == MHI_STATE_SYS_ERR) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_POWER, "no M3 from the error state");
        return 0;
    }
    // From here on the D0 check in MhiEvtInactivityTimer fails, so an expiry can no longer start
    // an idle transition.
    MhiStore(&core->DevicePowerState, static_cast<ULONG>(PowerDeviceD3));
    if (MhiIsBusy(core)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_POWER, "entering M3 with work outstanding");
    const ULONG control = MhiReadRegister(core, MHI_REG_MHICTRL);
    // The link is gone, so no handshake is possible. The state is set to SYS_ERR and the result is
    // 0, not a refusal.
    if (control == MHI_REG_ALL_ONES) {
        MhiTracePciConfig(core);
        MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_SYS_ERR));
        return 0;
    }
    const ULONG idling = MhiLoad(&core->MhiState);
    if (idling == MHI_STATE_M1 || idling == MHI_STATE_M2) MhiRequestM0(instance);  // M3 is entered from M0 only
    // A requested M0 is as good as a reached one at this point, because the wait below gives it
    // time to arrive.
    if (MhiLoad(&core->MhiState) != MHI_STATE_M0 && MhiLoad(&core->RequestedMhiState) != MHI_STATE_M0) {
        // Being in M3 already is refused as well, but logged only at verbose level.
        MhiTraceStates(core, "M3 refused",
                       MhiLoad(&core->MhiState) == MHI_STATE_M3 ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_INFORMATION);
        return MHI_STATUS_ERROR;
    }
    if (MhiLoad(&core->RequestedMhiState) == MHI_STATE_M0) {
        ULONG spins = 0;
        // The state is tested before the counter. If M0 comes after the last of the 250000 stalls,
        // `spins` stays at 250000 and the trace says it came; on a time-out the final test raises
        // it to 250001.
        while (MhiLoad(&core->MhiState) != MHI_STATE_M0 && spins++ < MHI_M0_SPINS)
            KeStallExecutionProcessor(MHI_M0_SPIN_US);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "pending M0 %s", spins <= MHI_M0_SPINS ? "came" : "never came");
    }
    MhiRequestM3(core, control);
    for (ULONG waited = 0; waited < MHI_M3_WAIT_MS; waited += MHI_M3_POLL_MS) {
        const ULONG state = MhiLoad(&core->MhiState);
        // An error state ends the wait early, as M3 will not follow from it.
        if (state == MHI_STATE_M3 || state == MHI_STATE_SYS_ERR) break;
        MhiOsDelay(MHI_M3_POLL_MS);
    }
    // Read once more so that a change during the last delay still counts.
    const ULONG state = MhiLoad(&core->MhiState);
    TraceEvents(state == MHI_STATE_M3 ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_POWER,
                "M3 %s (MHI state %u)", state == MHI_STATE_M3 ? "reached" : "not reached", state);
    // A modem in error must not be left idling: S0 idle is disabled and the power reference taken
    // again.
    if (state == MHI_STATE_SYS_ERR) MhiLeaveLowPower(instance);
    return 0;
}

BOOLEAN MhiIsLinkDown(PMHI_INSTANCE instance) {
    if (instance->Device == nullptr) return FALSE;
    PDEVICE_CONTEXT context = MhiGetDeviceContext(instance->Device);
    // Zeroed so that a failed read compares and logs as vendor 0 and not as stack contents.
    UCHAR header[MHI_PCI_HEADER_BYTES] = {};
    const ULONG read = MhiReadPciConfig(&context->BusInterface, header, 0, MHI_PCI_HEADER_BYTES);
    const ULONG vendor = MhiConfigWord(header, 0);
    const ULONG device = MhiConfigWord(header, 2);
    // A short read counts as a lost link. A function that no longer answers reads as vendor
    // 0xFFFF, which fails the comparison too.
    const BOOLEAN down = read < MHI_PCI_HEADER_BYTES || vendor != context->VendorId || device != context->DeviceId;
    if (down)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "link down: %u header bytes, vendor 0x%04x device 0x%04x", read,
                    vendor, device);
    return down;
}

void MhiHandleLinkLoss(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    // State and EE are set on every call, even when the loss was announced before.
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_SYS_ERR));
    MhiRecordExecEnvError(core);
    // The exchange lets one of several concurrent callers through. LinkLoss has to be given
    // another value before a later loss is announced.
    if (InterlockedExchange(&core->LinkLoss, MHI_LINK_LOSS_HANDLED) == MHI_LINK_LOSS_HANDLED) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_POWER, "link still lost: announced already");
        return;
    }
    MhiTracePciConfig(core);
    // The error is announced while the children still exist; their removal comes last.
    MhiNotifyExecEnv(instance, MHI_EE_ERROR);
    MhiRemoveChildDevices(instance);
}

BOOLEAN MhiEnsureDeviceAccessible(PDEVICE_CONTEXT deviceContext, PMHI_INSTANCE instance) {
    if (deviceContext->PowerState == PowerDeviceD0) {
        // D0 alone does not prove that the link answers, so a register is read before access is
        // granted.
        if (MhiReadRegister(&instance->Core, MHI_REG_MHISTATUS) != MHI_REG_ALL_ONES) return TRUE;
        MhiHandleLinkLoss(instance);
        return FALSE;
    }
    if (MhiOsWaitForObject(&instance->LowPowerMutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return FALSE;
    // Unlike in MhiLeaveLowPower, this is done whatever the low-power flag says.
    MhiAssignS0IdleSettings(instance, FALSE, static_cast<UCHAR>(instance->S0IdleExcludeD3));
    MhiLeaveRuntimeIdle(instance);  // the framework brings the device back; a later request finds it in D0
    MhiOsReleaseMutex(&instance->LowPowerMutex);
    return FALSE;
}
