// MHI reset and recovery power-up.
#include "MhiRecovery.h"

#include "MhiChannel.h"
#include "MhiCommand.h"
#include "MhiDevice.h"
#include "MhiEngineHooks.h"
#include "MhiEvents.h"
#include "MhiReference.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "MhiWorker.h"
#include "src/MhiOS.h"

namespace {

constexpr ULONG MHI_POLL_MS = 25;
constexpr ULONG MHI_RESET_WAIT_MS = 10000;           // the reset at instance creation
constexpr ULONG MHI_READY_BEFORE_RECOVERY_MS = 5000;
constexpr ULONG MHI_RECOVERY_RESET_WAIT_MS = 20000;
constexpr ULONG MHI_READY_AFTER_RECOVERY_MS = 2000;
constexpr ULONG MHI_PAUSE_WAIT_MS = 5000;  // for a worker thread to leave its batch

ULONG MhiLinkLost(PMHI_CORE core, PCSTR where) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "link lost during %s", where);
    MhiTracePciConfig(core);
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_SYS_ERR));
    return MHI_RECOVERY_LINK_LOST;
}

ULONG MhiRecoveryFailed(PMHI_INSTANCE instance, PCSTR why, BOOLEAN dump) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "recovery failed: %s", why);
    if (dump) MhiTraceRegisters(instance);
    MhiStore(&instance->Core.MhiState, static_cast<ULONG>(MHI_STATE_SYS_ERR));
    return MHI_STATUS_ERROR;
}

// Which channels the recorded EE owns: 2, 3 and 25 in the secondary boot
// loader, 34 and 35 in the flash programmer, every other one in mission
// mode and after an error.
BOOLEAN MhiIsRewoundInExecEnv(ULONG channel, ULONG ee) {
    const BOOLEAN sbl = channel == 2 || channel == 3 || channel == 25;
    const BOOLEAN fp = channel == 34 || channel == 35;
    switch (ee) {
    case MHI_EE_SBL: return sbl;
    case MHI_EE_FP: return fp;
    case MHI_EE_AMSS:
    case MHI_EE_ERROR: return !sbl && !fp;
    default: return FALSE;
    }
}

void MhiRewindContext(PMHI_RING_CONTEXT device, PMHI_RING_CONTEXT shadow) {
    shadow->ReadPointer = shadow->WritePointer = shadow->RingBase;
    device->ReadPointer = device->WritePointer = device->RingBase;
}

// Under the spin lock the ring's pointers are published under: the DPC and
// the doorbell paths may still be walking the ring.
void MhiRewindContextLocked(PKSPIN_LOCK lock, PMHI_RING_CONTEXT device, PMHI_RING_CONTEXT shadow) {
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    MhiRewindContext(device, shadow);
    KeReleaseSpinLock(lock, irql);
}

// Rewinds the channels `selected` picks and clears their pending commands;
// with `disable` their CHSTATE goes back to 0 as well.
void MhiRewindChannels(PMHI_CORE core, BOOLEAN (*selected)(ULONG channel, ULONG ee), BOOLEAN disable) {
    PMHI_INSTANCE instance = core->Instance;
    const ULONG ee = MhiLoad(&core->CurrentExecEnv);
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) {
        const MHI_CHANNEL_CONFIG& config = instance->ChannelConfig[slot];
        if (config.Direction == MHI_CHANNEL_UNCONFIGURED || !selected(config.ChannelNumber, ee)) continue;
        KIRQL irql;
        KeAcquireSpinLock(&core->ChannelLocks[slot].Lock, &irql);
        if (disable) {
            core->ChannelContexts[slot].Config &= ~MHI_CHSTATE_MASK;
            core->ChannelShadows[slot].Config &= ~MHI_CHSTATE_MASK;
        }
        MhiRewindChannelLocked(core, slot);
        KeReleaseSpinLock(&core->ChannelLocks[slot].Lock, irql);
        MhiClearPendingCommand(core, slot);
    }
}

BOOLEAN MhiEveryChannel(ULONG, ULONG) { return TRUE; }

// The queues are emptied whatever channel their events were for, so every
// channel's ring is rewound, not only those of the recorded environment. The
// event rings go first: a DPC finds nothing more to queue once they are back
// at their base.
void MhiRewindEngine(PMHI_CORE core) {
    for (ULONG ring = 0; ring < core->Instance->Layout.EventRings; ++ring)
        MhiRewindContextLocked(&core->EventLocks[ring].Lock, &core->EventContexts[ring], &core->EventShadows[ring]);
    MhiRewindContextLocked(&core->CommandRingLock, core->CommandContext, core->CommandShadow);
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index)
        if (MhiThreadInMask(core, index)) MhiThreadQueueReset(&core->Threads[index].Queue);
    MhiStore(&core->SysErrQueued, static_cast<UCHAR>(0));
    MhiRewindChannels(core, MhiEveryChannel, TRUE);
    __atomic_store_n(&core->BusyMask, 0, __ATOMIC_SEQ_CST);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "every ring rewound");
}

// The channels whose client reset is still pending (or waits for a pending
// START or STOP), taken off their pending command: the reset will never
// complete. Command mutex held, so a completion of the same command cannot
// call the client back as well.
struct MHI_TAKEN_RESETS {
    BOOLEAN Slots[MHI_CHANNEL_SLOTS];
};

void MhiTakePendingClientResetsLocked(PMHI_CORE core, MHI_TAKEN_RESETS* taken) {
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) {
        taken->Slots[slot] = FALSE;
        MHI_PENDING_COMMAND& pending = core->PendingCommands[slot];
        if (!MhiLoad(&pending.Pending)) continue;
        PMHI_CHANNEL_RECORD record = MhiChannelRecordOfSlot(core, slot);
        const BOOLEAN clientReset = pending.CommandCode == MHI_COMMAND_CLIENT_RESET || pending.ResetAfter;
        if (!clientReset || record == nullptr || MhiLoad(&record->ResetCallback) == nullptr) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "slot %u: command 0x%x pending at recovery", slot,
                        pending.CommandCode);
            continue;
        }
        MhiClearPendingCommand(core, slot);
        taken->Slots[slot] = TRUE;
    }
}

// Their clients get their requests back.
void MhiCancelTakenResets(PMHI_CORE core, const MHI_TAKEN_RESETS* taken) {
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) {
        if (!taken->Slots[slot]) continue;
        PMHI_CHANNEL_RECORD record = MhiChannelRecordOfSlot(core, slot);
        record->Completion.Status = MHI_STATUS_XFERS_CANCELLED;  // STATUS_CANCELLED
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "slot %u: client reset cancelled", slot);
        MhiCallResetCallback(record);
    }
}

// A recovery that fails before the rings are rewound: the modem will not
// complete the pending resets either.
void MhiCancelPendingClientResets(PMHI_CORE core) {
    if (MhiOsWaitForObject(&core->CommandMutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return;
    MHI_TAKEN_RESETS taken;
    MhiTakePendingClientResetsLocked(core, &taken);
    MhiOsReleaseMutex(&core->CommandMutex);
    MhiCancelTakenResets(core, &taken);
}

// With the worker threads paused no completion is half handled; under the
// command mutex no client's command slips in between. A pending client reset
// is taken before the rewind clears the pending commands, and its client is
// called back once its ring is rewound and the workers run again.
BOOLEAN MhiRewindPausedEngine(PMHI_CORE core, PMHI_WORKER_THREAD caller) {
    if (!MhiPauseWorkerThreads(core, caller, MHI_PAUSE_WAIT_MS)) return FALSE;
    MHI_TAKEN_RESETS taken = {};
    if (MhiOsWaitForObject(&core->CommandMutex, MHI_OS_WAIT_FOREVER) == MHI_STATUS_SUCCESS) {
        MhiTakePendingClientResetsLocked(core, &taken);
        MhiRewindEngine(core);
        MhiOsReleaseMutex(&core->CommandMutex);
    } else {
        MhiRewindEngine(core);
    }
    MhiResumeWorkerThreads(core);
    MhiCancelTakenResets(core, &taken);
    return TRUE;
}

// Polls MHISTATUS every 25 ms for READY, at most `limitMs`: 0 READY, 1
// time-out, 2 SYSERR seen (when `stopOnSysErr`), MHI_RECOVERY_LINK_LOST.
ULONG MhiWaitForReady(PMHI_CORE core, ULONG limitMs, BOOLEAN stopOnSysErr) {
    for (ULONG waited = 0;; waited += MHI_POLL_MS) {
        const ULONG status = MhiReadRegister(core, MHI_REG_MHISTATUS);
        if (status == MHI_REG_ALL_ONES) return MHI_RECOVERY_LINK_LOST;
        if (status & MHISTATUS_READY) return 0;
        if (stopOnSysErr && (status & MHISTATUS_SYSERR)) return 2;
        if (waited >= limitMs) return 1;
        MhiOsDelay(MHI_POLL_MS);
    }
}

// Sets MHICTRL RESET and waits up to `limitMs` for the modem to clear it:
// 0 cleared, 1 time-out or a stopping caller, MHI_RECOVERY_LINK_LOST.
ULONG MhiResetAndWait(PMHI_INSTANCE instance, ULONG limitMs, PMHI_WORKER_THREAD caller) {
    PMHI_CORE core = &instance->Core;
    ULONG control = MhiReadRegister(core, MHI_REG_MHICTRL);
    if (control == MHI_REG_ALL_ONES) return MhiLinkLost(core, "reset");
    MhiWriteRegister(core, MHI_REG_MHICTRL, control | MHICTRL_RESET);
    for (ULONG waited = 0;;) {
        MhiOsDelay(MHI_POLL_MS);
        waited += MHI_POLL_MS;
        if (caller != nullptr && MhiThreadState(caller) == MHI_THREAD_STOP_REQUESTED) return 1;
        control = MhiReadRegister(core, MHI_REG_MHICTRL);
        if (control == MHI_REG_ALL_ONES) return MhiLinkLost(core, "reset");
        if (!(control & MHICTRL_RESET)) return 0;
        if (waited >= limitMs) return 1;
    }
}

}  // namespace

void MhiTraceRegisters(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE,
                "MHIVER 0x%08x MHICFG 0x%08x MHISTATUS 0x%08x MHICTRL 0x%08x MHIERROR 0x%08x EXECENV 0x%08x",
                MhiReadRegister(core, MHI_REG_MHIVER), MhiReadRegister(core, MHI_REG_MHICFG),
                MhiReadRegister(core, MHI_REG_MHISTATUS), MhiReadRegister(core, MHI_REG_MHICTRL),
                MhiReadRegister(core, MHI_REG_MHIERROR), MhiReadRegister(core, MHI_REG_EXECENV));
}

ULONG MhiResetDevice(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    MhiCount(&core->StateStats.Resets);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "MHI reset");
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_RESET));
    const ULONG result = MhiResetAndWait(instance, MHI_RESET_WAIT_MS, nullptr);
    if (result == 1) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "MHI reset not acknowledged within %u ms", MHI_RESET_WAIT_MS);
        MhiTraceRegisters(instance);
    }
    if (result != 0) return result;
    MhiRewindChannels(core, MhiIsRewoundInExecEnv, FALSE);
    return 0;
}

ULONG MhiRecoverDevice(PMHI_INSTANCE instance, BOOLEAN withReset) {
    PMHI_CORE core = &instance->Core;
    const ULONG state = MhiLoad(&core->MhiState);
    if (state == MHI_STATE_M2 || state == MHI_STATE_6) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_INSTANCE, "no recovery from MHI state %u", state);
        return MHI_STATUS_ERROR;
    }
    if (state == MHI_STATE_M0) MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_RESET));

    const ULONG status = MhiReadRegister(core, MHI_REG_MHISTATUS);
    if (status == MHI_REG_ALL_ONES) return MhiLinkLost(core, "recovery");
    if (MhiReadRegister(core, MHI_REG_EXECENV) != MHI_EE_EDL && MhiStateField(status) == MHI_STATE_RESET) {
        const ULONG ready = MhiWaitForReady(core, MHI_READY_BEFORE_RECOVERY_MS, FALSE);
        if (ready == MHI_RECOVERY_LINK_LOST) return MhiLinkLost(core, "recovery");
        if (ready != 0) return MhiRecoveryFailed(instance, "no READY before the recovery", TRUE);
    }

    MhiCount(&core->StateStats.Recoveries);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "recovery power-up%s", withReset ? " with reset" : "");
    PMHI_WORKER_THREAD caller = MhiCurrentWorkerThread(core);

    if (withReset) {
        const ULONG powerState = MhiLoad(&core->DevicePowerState);
        if (powerState < PowerDeviceD0 || powerState > PowerDeviceD3) {
            // The reset goes out first: the modem is reset whatever the host does next.
            MhiCancelPendingClientResets(core);
            const ULONG control = MhiReadRegister(core, MHI_REG_MHICTRL);
            if (control == MHI_REG_ALL_ONES) return MhiLinkLost(core, "recovery");
            MhiWriteRegister(core, MHI_REG_MHICTRL, control | MHICTRL_RESET);
            return MhiRecoveryFailed(instance, "bus device power state unknown", FALSE);
        }
        const ULONG reset = MhiResetAndWait(instance, MHI_RECOVERY_RESET_WAIT_MS, caller);
        if (reset != 0) MhiCancelPendingClientResets(core);
        if (reset == MHI_RECOVERY_LINK_LOST) return reset;
        if (reset != 0) return MhiRecoveryFailed(instance, "MHI reset not acknowledged", TRUE);
    }

    if (!MhiRewindPausedEngine(core, caller)) {
        MhiCancelPendingClientResets(core);
        return MhiRecoveryFailed(instance, "a worker thread did not pause", FALSE);
    }

    // Emergency download is announced at once; the modem's READY is still
    // taken, so that the rings carry its next environment (the flash
    // programmer once an image is in). A READY that comes later reaches the
    // host through the modem's own interrupt.
    const BOOLEAN edl = MhiReadRegister(core, MHI_REG_EXECENV) == MHI_EE_EDL;
    if (edl) {
        MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_RESET));
        if (!MhiPostStateEvent(core, TRUE, MHI_EE_EDL, 0)) return MhiRecoveryFailed(instance, "EE 6 not posted", FALSE);
    }
    switch (MhiWaitForReady(core, MHI_READY_AFTER_RECOVERY_MS, TRUE)) {
    case 0:
        break;
    case 1:
        if (edl) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "emergency download: READY left to the modem's interrupt");
            return 0;
        }
        return MhiRecoveryFailed(instance, "no READY after the reset", TRUE);
    case MHI_RECOVERY_LINK_LOST:
        return MhiLinkLost(core, "recovery");
    default:  // SYSERR while waiting
        MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_SYS_ERR));
        MhiPostStateEvent(core, FALSE, 0, MHI_STATE_SYS_ERR);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "recovery failed: SYSERR while waiting for READY");
        return MHI_STATUS_ERROR;
    }

    const ULONG config = MhiReadRegister(core, MHI_REG_MHICFG);
    if (config == MHI_REG_ALL_ONES) return MhiLinkLost(core, "recovery");
    if ((config & MHICFG_NCH_MASK) < instance->Layout.ChannelSlots)
        return MhiRecoveryFailed(instance, "the modem offers fewer channels than the host serves", FALSE);
    MhiWriteRegister(core, MHI_REG_MHICFG,
                     (config & 0xFFFF) | (instance->Layout.EventRings << MHICFG_NER_SHIFT) |
                         (instance->Layout.HardwareEventRings << MHICFG_NHWER_SHIFT));
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_RESET));
    if (!MhiPostStateEvent(core, FALSE, 0, MHI_STATE_READY))
        return MhiRecoveryFailed(instance, "READY not posted", FALSE);
    return 0;
}
