// Interrupt dispatch and the event-ring walk.
#include "MhiEvents.h"

#include "MhiBhi.h"
#include "MhiDriver.h"
#include "MhiEngineHooks.h"
#include "MhiRingOps.h"
#include "MhiRings.h"

namespace {

constexpr ULONG MHI_STATE_THREAD = 0;
constexpr ULONG MHI_NO_THREAD = 0xFFFFFFFF;
constexpr ULONG MHI_NO_CHANNEL = 0xFFFFFFFF;

// Worker thread and doorbell channel of each event-ring role.
struct MHI_ROLE_ROUTE {
    ULONG CompletionThread;
    ULONG DoorbellChannel;
};
constexpr MHI_ROLE_ROUTE MhiRoleRoutes[MHI_EVENT_RING_ROLES] = {
    {1, MHI_NO_CHANNEL}, {2, 100}, {3, 101}, {4, 102}, {5, 103}, {6, 105}, {7, 106},
};

PMHI_CORE MhiCoreFromDispatch(MHI_MSI_DISPATCH* dispatch) {
    return reinterpret_cast<PMHI_CORE>(reinterpret_cast<PUCHAR>(dispatch) - offsetof(MHI_CORE, Dispatch));
}

ULONG MhiRoleOfRing(PMHI_CORE core, ULONG ring) {
    for (ULONG role = MHI_ROLE_CH100; role < MHI_EVENT_RING_ROLES; ++role)
        if (core->Instance->EventRingRoles[role] == ring) return role;
    return MHI_ROLE_PRIMARY;
}

const MHI_ROLE_ROUTE& MhiRouteOfRing(PMHI_CORE core, ULONG ring) { return MhiRoleRoutes[MhiRoleOfRing(core, ring)]; }

// Worker thread for an event of `type` from `ring`, counting the type;
// MHI_NO_THREAD for a type the driver does not know.
ULONG MhiChooseThread(PMHI_CORE core, ULONG ring, UCHAR type) {
    MHI_DIAGNOSTICS& diagnostics = core->Diagnostics;
    switch (type) {
    case MHI_EVENT_STATE_CHANGE:
        MhiCount(&diagnostics.StateChangeEvents);
        return MHI_STATE_THREAD;
    case MHI_EVENT_EXEC_ENV_CHANGE:
        MhiCount(&diagnostics.ExecEnvChangeEvents);
        return MHI_STATE_THREAD;
    case MHI_EVENT_COMMAND_COMPLETION:
        MhiCount(&diagnostics.CommandCompletionEvents);
        return 1;
    case MHI_EVENT_TRANSFER_COMPLETION:
        MhiCount(&diagnostics.TransferCompletionEvents);
        MhiCount(&diagnostics.TransferEventsByRole[MhiRoleOfRing(core, ring)]);
        return MhiRouteOfRing(core, ring).CompletionThread;
    case MHI_EVENT_RSC_COMPLETION:
        MhiCount(&diagnostics.RscCompletionEvents);
        MhiCount(&diagnostics.TransferEventsByRole[MhiRoleOfRing(core, ring)]);
        return MhiRouteOfRing(core, ring).CompletionThread;
    default:
        MhiCount(&diagnostics.UnknownEvents);
        return MHI_NO_THREAD;
    }
}

// The modem's read pointer must name an element of the ring (bounds from the
// host's own shadow, which the modem cannot change).
BOOLEAN MhiIsDeviceReadPointerValid(const MHI_RING_CONTEXT* shadow, ULONG64 readPointer) {
    const ULONG64 base = shadow->RingBase;
    return readPointer >= base && readPointer - base < shadow->RingLength &&
           (readPointer - base) % MHI_ELEMENT_BYTES == 0;
}

// Read under the channel's spin lock (taken inside the event ring's): a RESET
// completion refills the channel's context under it.
BOOLEAN MhiIsChannelInBurstMode(PMHI_CORE core, ULONG slot) {
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    const BOOLEAN burst = MhiContextBurstMode(&core->ChannelContexts[slot]) == MHI_BRSTMODE_ENABLED;
    KeReleaseSpinLock(&lock->Lock, irql);
    return burst;
}

// One element handed back: for a hardware ring whose channel is in burst mode
// the modem picks the write pointer up from the context without a doorbell.
void MhiReturnEventElement(PMHI_CORE core, ULONG ring, ULONG64 writePointer) {
    const ULONG channel = MhiRouteOfRing(core, ring).DoorbellChannel;
    if (ring != 0 && channel != MHI_NO_CHANNEL) {
        const ULONG slot = core->Instance->ChannelMap[channel];
        if (slot < MHI_CHANNEL_SLOTS && MhiIsChannelInBurstMode(core, slot)) return;
    }
    const PUCHAR doorbells = MhiLoad(&core->EventDoorbells);
    if (doorbells == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "event ring %u: doorbells not programmed", ring);
        return;
    }
    MhiCount(&core->EventDoorbellCounts[ring]);
    MhiWriteDoorbell(doorbells + ring * MHI_DOORBELL_STRIDE, writePointer);
}

// Hands the element at the host's read pointer back to the modem.
void MhiConsumeEvent(PMHI_CORE core, ULONG ring) {
    PMHI_RING_CONTEXT shadow = &core->EventShadows[ring];
    const ULONG64 base = shadow->RingBase;
    const ULONG64 n = shadow->RingLength / MHI_ELEMENT_BYTES;
    shadow->ReadPointer = MhiNextRingPointer(shadow->ReadPointer, base, n);
    shadow->WritePointer = MhiNextRingPointer(shadow->WritePointer, base, n);
    _DataSynchronizationBarrier();
    core->EventContexts[ring].WritePointer = shadow->WritePointer;
    KeMemoryBarrier();
    MhiReturnEventElement(core, ring, shadow->WritePointer);
}

// A completion must come on the event ring that serves its channel, or two
// threads would walk one channel. The queued copy carries the channel's reset
// generation in the control word's low half (nothing of the modem's lives
// there). FALSE when the ring is the wrong one; a channel outside the tables
// is left to the worker, which refuses it.
BOOLEAN MhiAdmitCompletion(PMHI_CORE core, ULONG ring, PMHI_RING_ELEMENT event) {
    PMHI_INSTANCE instance = core->Instance;
    const ULONG channel = MhiElementChannel(*event);
    const ULONG slot = MhiChannelSlot(instance, channel);
    if (slot >= MHI_CHANNEL_SLOTS || instance->ChannelConfig[slot].Direction == MHI_CHANNEL_UNCONFIGURED) return TRUE;
    const ULONG expected =
        instance->ChannelConfig[slot].HardwareChannel ? MhiGetHardwareChannelEventRing(core, channel) : 0;
    if (expected != ring) {
        MhiCount(&core->Diagnostics.RefusedEvents);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "modem error: completion of channel %u on event ring %u, its ring is %u",
                    channel, ring, expected);
        return FALSE;
    }
    const ULONG generation = static_cast<ULONG>(MhiLoad(&core->ResetGeneration[slot]));
    event->Control = (event->Control & ~MHI_EVENT_STAMP_MASK) | (generation & MHI_EVENT_STAMP_MASK);
    return TRUE;
}

BOOLEAN MhiIsSysErrEvent(const MHI_RING_ELEMENT& event) {
    return MhiElementType(event) == MHI_EVENT_STATE_CHANGE && MhiEventCode(event) == MHI_STATE_SYS_ERR;
}

// Moves the events between the host's and the modem's read pointers; the
// ring's spin lock is held. An event of a type the driver does not know is
// skipped; one that only a full queue holds back stays in the ring, and the
// queue's thread walks the ring again once it has room.
void MhiMoveEvents(PMHI_CORE core, ULONG ring, ULONG64 deviceReadPointer) {
    PMHI_RING_CONTEXT shadow = &core->EventShadows[ring];
    while (shadow->ReadPointer != deviceReadPointer) {
        MHI_RING_ELEMENT event;
        RtlCopyMemory(&event, MhiHostAddress(core, shadow->ReadPointer, MHI_ELEMENT_BYTES), sizeof(event));
        const UCHAR type = MhiElementType(event);
        const ULONG index = MhiChooseThread(core, ring, type);
        if (index == MHI_NO_THREAD) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "event ring %u: event of unknown type 0x%x at 0x%llx skipped", ring,
                        type, shadow->ReadPointer);
            MhiConsumeEvent(core, ring);
            continue;
        }
        const BOOLEAN completion = type == MHI_EVENT_TRANSFER_COMPLETION || type == MHI_EVENT_RSC_COMPLETION;
        if (completion && !MhiAdmitCompletion(core, ring, &event)) {
            MhiConsumeEvent(core, ring);
            MhiPostStateEvent(core, FALSE, 0, MHI_STATE_SYS_ERR);
            continue;
        }
        PMHI_WORKER_THREAD thread = &core->Threads[index];
        if (!MhiThreadQueuePush(&thread->Queue, thread->Capacity, &event)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_EVENT, "event ring %u: queue of thread %u full, event left in the ring",
                        ring, index);
            InterlockedOr(&thread->StalledRings, static_cast<LONG>(1u << ring));
            KeSetEvent(&thread->WakeEvent, 0, FALSE);
            return;
        }
        if (MhiIsSysErrEvent(event)) MhiStore(&core->SysErrQueued, static_cast<UCHAR>(1));
        KeSetEvent(&thread->WakeEvent, 0, FALSE);
        MhiConsumeEvent(core, ring);
    }
}

// SYSERR in MHISTATUS: handled once, whether an event of the modem's, a
// posting of the driver's or this interrupt reports it.
void MhiNoteSysErr(PMHI_CORE core, ULONG state) {
    const BOOLEAN multi = !core->SingleMsiMode;
    if (state == MHI_STATE_SYS_ERR) {
        // A recovery that failed left the state at 255: a later SYSERR is handled again.
        if (MhiLoad(&core->SysErrActive) || MhiLoad(&core->SysErrQueued))
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_EVENT, "SYSERR while its handling waits or runs");
        else
            MhiPostStateEvent(core, FALSE, 0, MHI_STATE_SYS_ERR);
        return;
    }
    const BOOLEAN toM3 = multi && MhiLoad(&core->RequestedMhiState) == MHI_STATE_M3;
    if (toM3 || MhiLoad(&core->SysErrQueued) || MhiPostStateEvent(core, FALSE, 0, MHI_STATE_SYS_ERR)) {
        MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_SYS_ERR));
        if (multi) MhiRecordExecEnvError(core);
    }
}

// MHISTATUS after every interrupt: the modem's SYS_ERR may share an interrupt
// with events and no event need report it. READY comes with an interrupt of
// its own (the rings are not set up yet) and is taken from one without events.
void MhiCheckStatus(PMHI_CORE core, BOOLEAN eventsMoved) {
    const ULONG status = MhiReadRegister(core, MHI_REG_MHISTATUS);
    const ULONG state = MhiLoad(&core->MhiState);
    if (status == MHI_REG_ALL_ONES) {
        MhiTracePciConfig(core);
        MhiStore(&core->MhiState, static_cast<ULONG>(MHI_STATE_SYS_ERR));
        if (!core->SingleMsiMode) MhiRecordExecEnvError(core);
    } else if (status & MHISTATUS_SYSERR) {
        MhiNoteSysErr(core, state);
    } else if (!eventsMoved && (status & MHISTATUS_READY) && state == MHI_STATE_RESET) {
        core->ReadySeen = TRUE;
        MhiPostStateEvent(core, FALSE, 0, MHI_STATE_READY);
    }
}

}  // namespace

void MhiSelectMsiHandler(PMHI_CORE core, ULONG messageCount) {
    core->SingleMsiMode = messageCount == 1 ? 1 : 0;
    core->Dispatch.MessageCount = messageCount;
    core->Dispatch.Instance = core->Instance;
    core->Dispatch.Handler = core->SingleMsiMode ? MhiMsiSingleVectorHandler : MhiMsiMultiVectorHandler;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&MhiGlobals.MsiDispatch), &core->Dispatch);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_EVENT, "%u MSI message(s): %s-vector dispatch", messageCount,
                core->SingleMsiMode ? "single" : "multi");
}

void MhiWithdrawMsiHandler(PMHI_CORE core) {
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&core->Dispatch.Handler), nullptr);
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&MhiGlobals.MsiDispatch), nullptr,
                                      &core->Dispatch);
}

ULONG MhiEventRingVector(PMHI_CORE core, ULONG ring) {
    return core->SingleMsiMode || ring >= core->Dispatch.MessageCount ? 0 : ring;
}

void MhiMsiMultiVectorHandler(MHI_MSI_DISPATCH* dispatch, ULONG messageNumber) {
    PMHI_CORE core = MhiCoreFromDispatch(dispatch);
    if (messageNumber < MHI_MAX_INTERRUPTS) MhiCount(&core->Diagnostics.Interrupts[messageNumber]);
    const ULONG rings = core->Instance->Layout.EventRings;
    ULONG moved = 0;
    if (messageNumber < rings) moved = MhiProcessEventRing(core, messageNumber);
    // Rings beyond the device's messages signal on message 0.
    if (messageNumber == 0)
        for (ULONG ring = dispatch->MessageCount; ring < rings; ++ring) moved += MhiProcessEventRing(core, ring);
    if (messageNumber == core->Instance->BhiVector)
        MhiBhiInterruptHandler(core);
    else if (messageNumber >= rings)
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_EVENT, "MSI %u serves no event ring", messageNumber);
    MhiCheckStatus(core, moved != 0);
}

void MhiMsiSingleVectorHandler(MHI_MSI_DISPATCH* dispatch, ULONG messageNumber) {
    PMHI_CORE core = MhiCoreFromDispatch(dispatch);
    if (messageNumber < MHI_MAX_INTERRUPTS) MhiCount(&core->Diagnostics.Interrupts[messageNumber]);
    ULONG ringsWithEvents = 0;
    for (ULONG ring = 0; ring < core->Instance->Layout.EventRings; ++ring)
        ringsWithEvents += MhiProcessEventRing(core, ring);
    MhiBhiInterruptHandler(core);  // its STATUS tells a BHI event from a ring's
    MhiCheckStatus(core, ringsWithEvents != 0);
}

ULONG MhiProcessEventRing(PMHI_CORE core, ULONG ring) {
    if (ring >= core->Instance->Layout.EventRings || core->EventShadows == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "no event ring %u", ring);
        return 0;
    }
    PMHI_LOCK_ENTRY lock = &core->EventLocks[ring];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    lock->OldIrql = irql;
    const PMHI_RING_CONTEXT shadow = &core->EventShadows[ring];
    const ULONG64 deviceReadPointer = core->EventContexts[ring].ReadPointer;
    ULONG result = 1;
    if (!MhiIsDeviceReadPointerValid(shadow, deviceReadPointer)) {
        MhiCount(&core->Diagnostics.BadReadPointers);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "modem error: event ring %u read pointer 0x%llx outside 0x%llx+0x%llx",
                    ring, deviceReadPointer, shadow->RingBase, shadow->RingLength);
    } else if (shadow->ReadPointer == deviceReadPointer) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_EVENT, "event ring %u: no new event", ring);
        result = 0;
    } else {
        MhiMoveEvents(core, ring, deviceReadPointer);
    }
    KeReleaseSpinLock(&lock->Lock, lock->OldIrql);
    return result;
}

ULONG MhiPostStateEvent(PMHI_CORE core, UCHAR isExecEnv, ULONG execEnv, ULONG mhiState) {
    MHI_RING_ELEMENT event = {};
    const ULONG type = isExecEnv ? MHI_EVENT_EXEC_ENV_CHANGE : MHI_EVENT_STATE_CHANGE;
    event.Control = type << MHI_ELEMENT_TYPE_SHIFT;
    event.Status = (isExecEnv ? execEnv : mhiState) << MHI_EVENT_CODE_SHIFT;
    PMHI_WORKER_THREAD thread = &core->Threads[MHI_STATE_THREAD];
    if (!MhiThreadQueuePush(&thread->Queue, thread->Capacity, &event)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_EVENT, "state thread queue full: %s %u not posted",
                    isExecEnv ? "EE" : "MHI state", isExecEnv ? execEnv : mhiState);
        // Nothing may report that SYS_ERR again (the failed modem raises no
        // more interrupts): the state thread posts it once it drained its queue.
        if (MhiIsSysErrEvent(event)) {
            MhiStore(&core->SysErrUnposted, static_cast<UCHAR>(1));
            KeSetEvent(&thread->WakeEvent, 0, FALSE);
        }
        return 0;
    }
    if (MhiIsSysErrEvent(event)) MhiStore(&core->SysErrQueued, static_cast<UCHAR>(1));
    KeSetEvent(&thread->WakeEvent, 0, FALSE);
    return 1;
}
