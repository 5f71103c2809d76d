// State-change and EE-change events on the state thread, and the handler of
// each MHI state. Handlers never wait: each runs to completion before the
// next event is taken.
#include "MhiStateMachine.h"

#include "MhiChildren.h"
#include "MhiCommand.h"
#include "MhiDevice.h"
#include "MhiEngineHooks.h"
#include "MhiEvents.h"
#include "MhiExecEnvChange.h"
#include "MhiLowPower.h"
#include "MhiRecovery.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "MhiWorker.h"

#include <initializer_list>

namespace {

constexpr ULONG MHI_STATE_HANDLERS = 7;  // RESET to 6
constexpr ULONG MHI_NOT_ACCEPTED = 0xFFFFFFFF;

BOOLEAN MhiInterruptsOnInD0(PMHI_INSTANCE instance) {
    return instance->Device != nullptr && MhiGetDeviceContext(instance->Device)->InD0;
}

BOOLEAN MhiMayStartInactivityTimer(PMHI_INSTANCE instance) {
    return MhiInactivityOn(instance) && !MhiLoad(&instance->LowPower) &&
           MhiLoad(&instance->Core.CurrentExecEnv) == MHI_EE_AMSS;
}

// The old host state when it is one of `accepted`; MHI_NOT_ACCEPTED otherwise (logged).
ULONG MhiAccept(PMHI_CORE core, ULONG event, std::initializer_list<ULONG> accepted) {
    const ULONG state = MhiLoad(&core->MhiState);
    for (ULONG allowed : accepted)
        if (state == allowed) return state;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_EVENT, "MHI state %u event ignored in host state %u", event, state);
    return MHI_NOT_ACCEPTED;
}

// The modem reached `state`: the request for it is answered. A request for
// another state made meanwhile stays (an M3 asked for after the M0 keeps the
// doorbells shut until the modem is there).
BOOLEAN MhiAnswerRequest(PMHI_CORE core, ULONG state) {
    ULONG requested = state;
    if (__atomic_compare_exchange_n(&core->RequestedMhiState, &requested, MHI_NO_REQUESTED_STATE, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return TRUE;
    if (requested != MHI_NO_REQUESTED_STATE)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "MHI state %u reached, state %u requested since", state,
                    requested);
    return FALSE;
}

void MhiWriteRequestedState(PMHI_CORE core, ULONG control, ULONG state) {
    MhiWriteRegister(core, MHI_REG_MHICTRL,
                     (control & ~(MHI_STATE_FIELD_MASK << MHICTRL_STATE_SHIFT)) | (state << MHICTRL_STATE_SHIFT));
}

void MhiStateResetHandler(PMHI_INSTANCE instance) {
    MhiStore(&instance->Core.MhiState, static_cast<ULONG>(MHI_STATE_RESET));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "MHI state RESET");
}

void MhiStateReadyHandler(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    if (MhiAccept(core, MHI_STATE_READY, {MHI_STATE_RESET}) == MHI_NOT_ACCEPTED) return;
    const ULONG config = MhiReadRegister(core, MHI_REG_MHICFG);
    if (config == MHI_REG_ALL_ONES) {
        MhiTracePciConfig(core);
        return;
    }
    const ULONG channels = config & MHICFG_NCH_MASK;
    if (channels > MHI_CHANNEL_SLOTS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "modem error: %u channels, the host serves %u: READY refused", channels,
                    MHI_CHANNEL_SLOTS);
        return;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_EVENT, "MHICFG NCH %u NHWCH %u NER %u NHWER %u", channels,
                (config >> MHICFG_NHWCH_SHIFT) & 0xFF, (config >> MHICFG_NER_SHIFT) & 0xFF,
                (config >> MHICFG_NHWER_SHIFT) & 0xFF);
    MhiWriteRegister(core, MHI_REG_MHICFG,
                     (config & 0xFFFF) | (instance->Layout.EventRings << MHICFG_NER_SHIFT) |
                         (instance->Layout.HardwareEventRings << MHICFG_NHWER_SHIFT));
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_READY));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "MHI state READY");
    const ULONG programmed = MhiProgramRegisters(core);
    if (programmed != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "register programming failed (0x%x): no M0", programmed);
        return;
    }
    if (MhiRingEventRingDoorbell(core, 0) != 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "primary event ring doorbell failed");
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index)
        if (MhiThreadInMask(core, index))
            InterlockedCompareExchange(&core->Threads[index].State, MHI_THREAD_IDLE, MHI_THREAD_NOT_RUNNING);
    if (MhiInterruptsOnInD0(instance)) MhiRequestM0(instance);
    KeSetEvent(&core->ReadyEvent, 0, FALSE);
}

// The hardware channels' event rings, in the order 100, 101/104, 102, 103, 105, 106.
void MhiRingHardwareEventRings(PMHI_INSTANCE instance) {
    for (ULONG role = MHI_ROLE_CH100; role < MHI_EVENT_RING_ROLES; ++role) {
        const ULONG ring = instance->EventRingRoles[role];
        if (ring == MHI_NO_EVENT_RING) continue;
        if (MhiRingEventRingDoorbell(&instance->Core, ring) != 0)
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "event ring %u doorbell failed", ring);
    }
}

// Work queued while the modem was not in M0 goes out now.
void MhiRingPendingDoorbells(PMHI_CORE core) {
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) {
        if (core->Instance->ChannelConfig[slot].Direction == MHI_CHANNEL_UNCONFIGURED) continue;
        const MHI_RING_CONTEXT& shadow = core->ChannelShadows[slot];
        PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
        KIRQL irql;
        KeAcquireSpinLock(&lock->Lock, &irql);
        lock->OldIrql = irql;
        if (shadow.ReadPointer != shadow.WritePointer && MhiCanRingChannelDoorbell(core, slot))
            MhiRingChannelDoorbell(core, slot);
        KeReleaseSpinLock(&lock->Lock, lock->OldIrql);
    }
}

// An M0 or M1 event the modem posted before it went on to M2 or M3 (woken
// from M1 by a doorbell and idle again, or the host's M2 write or M3 request
// came after): the modem is not in that state any more. Taking doorbells for
// an M0 would lose them; an M1 would take the host back from M2 (and write
// M2 over an M3). The modem's next M0 or M1 is reported again.
BOOLEAN MhiIsStaleEvent(ULONG status, ULONG event) {
    const ULONG modem = MhiStateField(status);
    if ((status & MHISTATUS_SYSERR) || (modem != MHI_STATE_M2 && modem != MHI_STATE_M3)) return FALSE;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "M%u event from before the modem's M%u: ignored",
                event - MHI_STATE_M0, modem - MHI_STATE_M0);
    return TRUE;
}

void MhiStateM0Handler(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    const ULONG previous =
        MhiAccept(core, MHI_STATE_M0, {MHI_STATE_READY, MHI_STATE_M1, MHI_STATE_M2, MHI_STATE_M3, MHI_STATE_6});
    if (previous == MHI_NOT_ACCEPTED) return;
    const ULONG status = MhiReadRegister(core, MHI_REG_MHISTATUS);
    if (status == MHI_REG_ALL_ONES) {
        MhiHandleLinkLoss(instance);
        return;
    }
    if (MhiIsStaleEvent(status, MHI_STATE_M0)) return;
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_M0));
    const BOOLEAN requested = MhiAnswerRequest(core, MHI_STATE_M0);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "MHI state M0 (from %u, %s)", previous,
                requested ? "requested" : "unrequested");
    if (previous == MHI_STATE_READY) {
        const ULONG ee = MhiReadRegister(core, MHI_REG_EXECENV);
        if (ee == MHI_REG_ALL_ONES) {
            MhiHandleLinkLoss(instance);
            return;
        }
        if (ee == MHI_EE_AMSS) {
            MhiRingHardwareEventRings(instance);
            if (!MhiLoad(&instance->LowPower) && MhiInactivityOn(instance)) MhiStartInactivityTimer(core);
        }
    } else if (previous == MHI_STATE_M3 && MhiMayStartInactivityTimer(instance)) {
        MhiStartInactivityTimer(core);
    }
    MhiRingHeldCommands(core);
    MhiRingPendingDoorbells(core);
}

void MhiStateM1Handler(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    const ULONG previous = MhiAccept(core, MHI_STATE_M1, {MHI_STATE_M0, MHI_STATE_M2});
    if (previous == MHI_NOT_ACCEPTED) return;
    const ULONG status = MhiReadRegister(core, MHI_REG_MHISTATUS);
    if (status == MHI_REG_ALL_ONES) {
        MhiHandleLinkLoss(instance);
        return;
    }
    if (MhiIsStaleEvent(status, MHI_STATE_M1)) return;
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_M1));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "MHI state M1 (from %u)", previous);
    if (previous == MHI_STATE_M2) {
        if (MhiInactivityOn(instance) && MhiLoad(&instance->InactivityTimerArmed)) MhiStopInactivityTimer(core);
        return;
    }
    const ULONG control = MhiReadRegister(core, MHI_REG_MHICTRL);
    if (control == MHI_REG_ALL_ONES) {
        MhiTracePciConfig(core);
        return;
    }
    MhiCount(&core->StateStats.M2Writes);
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_M2));
    MhiWaitForDoorbellWriters(core);
    MhiWriteRequestedState(core, control, MHI_STATE_M2);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "MHI state M2 (host moved on from M1)");
    if (MhiIsBusy(core)) {
        MhiWriteChannelDoorbell(core, MHI_DEVICE_WAKE_DOORBELL, 1);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "work outstanding: device wake");
    } else if (MhiMayStartInactivityTimer(instance)) {
        MhiStartInactivityTimer(core);
    }
}

void MhiStateM2Handler(PMHI_INSTANCE instance) {
    const ULONG state = MhiLoad(&instance->Core.MhiState);
    TraceEvents(state == MHI_STATE_M2 || state == MHI_STATE_M1 ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_WARNING, TRACE_EVENT,
                "modem reports M2 in host state %u", state);
}

void MhiStateM3Handler(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    const ULONG previous = MhiAccept(core, MHI_STATE_M3, {MHI_STATE_M0, MHI_STATE_M1, MHI_STATE_6});
    if (previous == MHI_NOT_ACCEPTED) return;
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_M3));
    const BOOLEAN requested = MhiAnswerRequest(core, MHI_STATE_M3);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "MHI state M3 (from %u, %s)", previous,
                requested ? "requested" : "unrequested");
    if (previous != MHI_STATE_M0) return;
    const BOOLEAN inD0 = MhiLoad(&core->DevicePowerState) == PowerDeviceD0;
    if (MhiIsBusy(core)) {
        if (inD0) MhiRequestM0(instance);
        else TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "M3 with work outstanding, leaving D0");
    } else if (inD0 && MhiMayStartInactivityTimer(instance)) {
        MhiStartInactivityTimerFor(core, MHI_M3_INACTIVITY_MS);
    }
}

void MhiState6Handler(PMHI_INSTANCE instance) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "modem reports state 6 in host state %u",
                MhiLoad(&instance->Core.MhiState));
}

using PFN_MHI_STATE_HANDLER = void (*)(PMHI_INSTANCE instance);
constexpr PFN_MHI_STATE_HANDLER MhiStateHandlers[MHI_STATE_HANDLERS] = {
    MhiStateResetHandler, MhiStateReadyHandler, MhiStateM0Handler, MhiStateM1Handler,
    MhiStateM2Handler,    MhiStateM3Handler,    MhiState6Handler,
};

// 255 is announced before any recovery step (once per loss: a link loss the
// state thread announced already stands for it). A flash programmer whose
// PCI identity changed is not recovered: the device is failed and restarted.
// The environment is the one recorded when 255 first replaced it, whoever
// recorded 255 (the interrupt path may have, reading MHISTATUS).
void MhiSysErrEvent(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    MhiRecordExecEnvError(core);
    const ULONG previousEe = MhiLoad(&core->ExecEnvBeforeError);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "SYS_ERR in %s, MHI state %u", MhiExecEnvName(previousEe),
                MhiLoad(&core->MhiState));
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_SYS_ERR));  // completions from now on are not the clients'
    // One 255 for a SYS_ERR and a link loss seen together; the SYS_ERR's rules decide.
    const LONG link = InterlockedCompareExchange(&core->LinkLoss, MHI_LINK_LOSS_HANDLED, MHI_LINK_LOSS_SEEN);
    if (link != MHI_LINK_LOSS_HANDLED) MhiNotifyExecEnv(instance, MHI_EE_ERROR);
    if (previousEe == MHI_EE_FP && MhiIsLinkDown(instance)) {
        InterlockedExchange(&core->LinkLoss, MHI_LINK_LOSS_HANDLED);
        MhiRemoveChildDevices(instance);
        if (instance->Device != nullptr) WdfDeviceSetFailed(instance->Device, WdfDeviceFailedAttemptRestart);
        return;
    }
    MhiHandleSysErr(instance);
}

void MhiHandleStateChange(PMHI_INSTANCE instance, ULONG state) {
    if (state == MHI_STATE_SYS_ERR) {
        MhiStore(&instance->Core.SysErrActive, static_cast<BOOLEAN>(TRUE));
        MhiStore(&instance->Core.SysErrQueued, static_cast<UCHAR>(0));  // a SYSERR read from now on is this one
        MhiStore(&instance->Core.SysErrUnposted, static_cast<UCHAR>(0));
        MhiSysErrEvent(instance);
        MhiStore(&instance->Core.SysErrActive, static_cast<BOOLEAN>(FALSE));
    } else if (state < MHI_STATE_HANDLERS) {
        MhiCount(&instance->Core.StateStats.StateHandlers[state]);
        MhiStateHandlers[state](instance);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "modem error: state change to unknown state %u dropped", state);
    }
}

}  // namespace

void MhiProcessStateEvents(PMHI_CORE core, PMHI_WORKER_THREAD thread) {
    MHI_RING_ELEMENT item;
    for (;;) {
        if (MhiLoad(&core->LinkLoss) == MHI_LINK_LOSS_SEEN) MhiHandleLinkLoss(core->Instance);
        if (MhiThreadState(thread) != MHI_THREAD_BUSY) break;
        if (!MhiThreadQueuePop(&thread->Queue, thread->Capacity, &item)) {
            // The queue has room now for a SYS_ERR that found it full.
            if (!__atomic_exchange_n(&core->SysErrUnposted, 0, __ATOMIC_SEQ_CST) ||
                !MhiPostStateEvent(core, FALSE, 0, MHI_STATE_SYS_ERR))
                break;
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "SYS_ERR posted late: the queue was full");
            continue;
        }
        InterlockedIncrement64(&thread->ItemsHandled);
        MhiCount(&core->Diagnostics.StateHandlerCalls);
        if (MhiElementType(item) == MHI_EVENT_EXEC_ENV_CHANGE)
            MhiProcessExecEnvChange(core->Instance, MhiEventCode(item));
        else
            MhiHandleStateChange(core->Instance, MhiEventCode(item));
    }
}

void MhiHandleSysErr(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    MhiStore(&core->SysErrActive, static_cast<BOOLEAN>(TRUE));
    if (!MhiLeaveLowPower(instance)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "SYS_ERR: still in low power");
    MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_SYS_ERR));
    MhiCount(&core->StateStats.SysErrs);
    const ULONG result = MhiRecoverDevice(instance, TRUE);
    TraceEvents(result == 0 ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_EVENT, "SYS_ERR recovery %s (0x%x)",
                result == 0 ? "handed the modem to READY" : "failed", result);
    MhiStore(&core->SysErrActive, static_cast<BOOLEAN>(FALSE));
}
