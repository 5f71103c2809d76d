// Channel commands, their completion and the client's channel reset.
#include "MhiCommand.h"

#include "MhiChannel.h"
#include "MhiChildren.h"
#include "MhiCompletion.h"
#include "MhiEngineHooks.h"
#include "MhiEvents.h"
#include "MhiExecEnvChange.h"
#include "MhiInstance.h"
#include "MhiLowPower.h"
#include "MhiReference.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

namespace {

constexpr ULONG MHI_M_STATE_POLLS = 25000;
constexpr ULONG MHI_M_STATE_POLL_US = 20;
constexpr ULONG MHI_IN_FLIGHT_POLL_US = 10;

// Started as the doorbell goes out (before: the completion may come at once):
// a command the host holds back is not late.
void MhiStartCommandWatchdog(PMHI_INSTANCE instance) {
    if (instance->CommandTimeoutMs == 0 || instance->CommandWatchdogTimer == nullptr) return;
    MhiStore(&instance->CommandWatchdogArmed, static_cast<BOOLEAN>(TRUE));
    if (WdfTimerStart(instance->CommandWatchdogTimer, WDF_REL_TIMEOUT_IN_MS(instance->CommandTimeoutMs)))
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CHANNEL, "command watchdog restarted");
}

// By the completed command itself: its pending record may be gone (the
// channel was closed while the command was with the modem).
void MhiDisarmCommandWatchdog(PMHI_INSTANCE instance, ULONG slot, UCHAR type) {
    if (instance->CommandTimeoutMs == 0 || !MhiLoad(&instance->CommandWatchdogArmed) ||
        instance->WatchedCommandSlot != slot || instance->WatchedCommandType != type)
        return;
    if (instance->CommandWatchdogTimer != nullptr) MhiOsStopTimer(instance->CommandWatchdogTimer);
    MhiStore(&instance->CommandWatchdogArmed, static_cast<BOOLEAN>(FALSE));
}

void MhiRingChannelDoorbellLocked(PMHI_CORE core, ULONG slot) {
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    MhiRingChannelIfAllowed(core, slot);
    KeReleaseSpinLock(&lock->Lock, irql);
}

void MhiRingHardwareEventRing(PMHI_CORE core, ULONG slot) {
    const MHI_CHANNEL_CONFIG& config = core->Instance->ChannelConfig[slot];
    if (!config.HardwareChannel) return;
    const ULONG ring = MhiGetHardwareChannelEventRing(core, config.ChannelNumber);
    if (MhiRingEventRingDoorbell(core, ring) != 0)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "event ring %u of channel %u not rung", ring, config.ChannelNumber);
}

// The command doorbell when the modem takes doorbells; else held back for
// the M0 handler. CommandRingLock held.
BOOLEAN MhiRingCommandsLocked(PMHI_CORE core) {
    if (!MhiModemTakesDoorbells(core)) {
        core->CommandDoorbellHeld = TRUE;
        return FALSE;
    }
    core->CommandDoorbellHeld = FALSE;
    MhiStartCommandWatchdog(core->Instance);
    MhiWriteDoorbell(MhiLoad(&core->CommandDoorbell), core->CommandShadow->WritePointer);
    return TRUE;
}

// A command held back: a modem the host let idle in M1 or M2 is woken; one
// in M3 with the device staying in D0 is asked for M0. One on its way to M3
// or leaving D0 takes it at the next M0 (the D0 entry asks for it).
void MhiWakeForHeldCommand(PMHI_CORE core) {
    if (MhiWakeFromM1OrM2(core)) return;
    if (MhiLoad(&core->MhiState) == MHI_STATE_M3 && MhiLoad(&core->RequestedMhiState) == MHI_NO_REQUESTED_STATE &&
        MhiLoad(&core->DevicePowerState) == PowerDeviceD0)
        MhiRequestM0(core->Instance);
}

// The element is written and its doorbell checked under one hold of the
// command ring's lock: the M0 handler may ring for it, and the host's M2 or
// M3 write waits for a doorbell checked before it.
ULONG MhiWriteCommand(PMHI_CORE core, ULONG code, ULONG slot) {
    PMHI_INSTANCE instance = core->Instance;
    const ULONG64 n = instance->Layout.TransferRingElements;
    const ULONG type = code == MHI_COMMAND_CLIENT_RESET ? static_cast<ULONG>(MHI_COMMAND_RESET) : code;
    if (MhiInactivityOn(instance) && MhiLoad(&instance->InactivityTimerArmed)) MhiStopInactivityTimer(core);
    KIRQL irql;
    KeAcquireSpinLock(&core->CommandRingLock, &irql);
    PMHI_RING_ELEMENT element = MhiRingReserveElement(core, core->CommandShadow, n);
    BOOLEAN rung = FALSE;
    if (element != nullptr) {
        // The slot is the channel's number (slots 50-59 carry no number of their own).
        element->Control = (type << MHI_ELEMENT_TYPE_SHIFT) | (slot << MHI_ELEMENT_CHANNEL_SHIFT);
        instance->WatchedCommandType = type;  // the watchdog runs from the doorbell on
        instance->WatchedCommandSlot = slot;
        rung = MhiRingCommandsLocked(core);
    }
    KeReleaseSpinLock(&core->CommandRingLock, irql);
    if (element == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "no command element for slot %u", slot);
        return MHI_STATUS_RING_FULL;
    }
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    MhiSetPendingCommand(core, slot, code, static_cast<ULONG64>(now.QuadPart));
    MhiCount(&core->Diagnostics.ChannelCommands);
    if (!rung) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL, "command 0x%x for slot %u held until M0 (MHI state %u)", type,
                    slot, MhiLoad(&core->MhiState));
        MhiWakeForHeldCommand(core);
        return MHI_STATUS_SUCCESS;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CHANNEL, "command 0x%x for slot %u sent", type, slot);
    return MHI_STATUS_SUCCESS;
}

// The channel's ring was rewound: a completion another thread committed
// before the rewind reaches the client first (it fills the same completion
// record), then the record says the requests are the client's again.
void MhiMarkChannelCancelled(PMHI_CORE core, ULONG slot) {
    while (MhiLoad(&core->CompletionsInFlight[slot]) != 0) KeStallExecutionProcessor(MHI_IN_FLIGHT_POLL_US);
    MhiChannelRecordOfSlot(core, slot)->Completion.Status = MHI_STATUS_XFERS_CANCELLED;
}

// The modem does not run the channel now: its requests are the client's
// again at once, so its ring is rewound (the next close and open find it
// empty) and completions still queued for it are dropped.
void MhiHandBackChannel(PMHI_CORE core, ULONG slot) {
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    MhiRewindChannelLocked(core, slot);
    KeReleaseSpinLock(&lock->Lock, irql);
    if (core->Instance->ChannelConfig[slot].Direction == MHI_CHANNEL_OUTBOUND) MhiClearChannelBusy(core, slot);
    MhiMarkChannelCancelled(core, slot);
}

// The client's reset callback, once the channel's record says its requests
// were handed back (MhiMarkChannelCancelled).
void MhiCallResetCallback(PMHI_CORE core, ULONG slot) { MhiCallResetCallback(MhiChannelRecordOfSlot(core, slot)); }

// A client's reset waited for the channel's START or STOP, which completed.
// Not sent, the requests are handed back here: the modem is failing (the
// command ring is full), gone, or no longer runs the channel.
void MhiSendFollowingReset(PMHI_CORE core, ULONG slot) {
    const ULONG sent = MhiSendChannelCommand(core, MHI_COMMAND_CLIENT_RESET, slot, MHI_OS_WAIT_FOREVER);
    if (sent == MHI_STATUS_SUCCESS) return;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "slot %u: the client's RESET not sent (%u): handed back", slot, sent);
    MhiHandBackChannel(core, slot);
    MhiCallResetCallback(core, slot);
}

// A RESET completed: the channel's ring starts again from its base. What the
// modem wrote on the channel's event ring before it completed the RESET is
// queued first, so that the rewind marks it stale.
void MhiRefillChannel(PMHI_CORE core, ULONG slot) {
    const MHI_CHANNEL_CONFIG& config = core->Instance->ChannelConfig[slot];
    if (config.HardwareChannel) MhiProcessEventRing(core, MhiGetHardwareChannelEventRing(core, config.ChannelNumber));
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    PMHI_RING_CONTEXT device = &core->ChannelContexts[slot];
    RtlZeroMemory(device, sizeof(*device));
    MhiFillContext(core, device, MHI_CONTEXT_CHANNEL, slot);
    device->Config = (device->Config & ~MHI_CHSTATE_MASK) | MHI_CHSTATE_ENABLED;
    RtlCopyMemory(&core->ChannelShadows[slot], device, sizeof(*device));
    MhiRewindChannelLocked(core, slot);
    KeReleaseSpinLock(&lock->Lock, irql);
}

// RESET completed (command mutex held, released here).
void MhiCompleteReset(PMHI_CORE core, ULONG slot) {
    const ULONG resetCode = core->PendingCommands[slot].CommandCode;
    MhiRefillChannel(core, slot);
    MhiClearPendingCommand(core, slot);
    if (core->Instance->ChannelConfig[slot].Direction == MHI_CHANNEL_OUTBOUND) MhiClearChannelBusy(core, slot);
    MhiOsReleaseMutex(&core->CommandMutex);
    const ULONG sent = MhiSendChannelCommand(core, MHI_COMMAND_START, slot, MHI_OS_WAIT_FOREVER);
    if (sent != MHI_STATUS_SUCCESS)  // the ring is rewound all the same: the client's requests are back
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "slot %u: START after RESET not sent (%u)", slot, sent);
    MhiMarkChannelCancelled(core, slot);
    if (resetCode == MHI_COMMAND_CLIENT_RESET) MhiCallResetCallback(core, slot);
}

// START completed (command mutex held, released here).
void MhiCompleteStart(PMHI_CORE core, ULONG slot) {
    const BOOLEAN resetAfter = core->PendingCommands[slot].ResetAfter;
    MhiClearPendingCommand(core, slot);
    if (core->Instance->ChannelConfig[slot].ChannelNumber == MHI_RSC_CHANNEL) {
        PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
        KIRQL irql;
        KeAcquireSpinLock(&lock->Lock, &irql);
        core->RscCursor = MHI_RSC_CURSOR_RESTART;  // the queue path moves it under this lock
        KeReleaseSpinLock(&lock->Lock, irql);
    }
    MhiOsReleaseMutex(&core->CommandMutex);
    if (core->Instance->ChannelConfig[slot].HardwareChannel) {
        MhiRingHardwareEventRing(core, slot);
        MhiEnterDoorbellMode(core, slot);
    } else {
        MhiRingChannelDoorbellLocked(core, slot);
    }
    if (resetAfter) MhiSendFollowingReset(core, slot);
}

// A command the modem failed (command mutex held, released here) stays
// pending, except a START it refused because it has left the environment
// that runs the channel: the host handled that environment's announcement
// late (the modem spends moments in its boot loader), and a pending START
// left behind would refuse the channel's next START. A client reset that
// waits for that START follows it.
void MhiCompleteFailedCommand(PMHI_CORE core, ULONG slot, UCHAR type, UCHAR code) {
    const ULONG channel = core->Instance->ChannelConfig[slot].ChannelNumber;
    const BOOLEAN left =
        type == MHI_COMMAND_START && !MhiIsChannelServedInExecEnv(channel, MhiReadRegister(core, MHI_REG_EXECENV));
    const BOOLEAN resetAfter = left && core->PendingCommands[slot].ResetAfter;
    if (left) MhiClearPendingCommand(core, slot);
    MhiOsReleaseMutex(&core->CommandMutex);
    if (left) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL,
                    "START of channel %u refused (code %u): the modem has left the environment that runs it", channel,
                    code);
        if (resetAfter) MhiSendFollowingReset(core, slot);
        return;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "command 0x%x for channel %u failed with code %u", type, channel, code);
}

void MhiAdvanceCommandRing(PMHI_CORE core) {
    if (MhiOsWaitForObject(&core->CommandMutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return;
    PMHI_RING_CONTEXT shadow = core->CommandShadow;
    KIRQL irql;
    KeAcquireSpinLock(&core->CommandRingLock, &irql);
    shadow->ReadPointer = MhiNextRingPointer(shadow->ReadPointer, shadow->RingBase,
                                             core->Instance->Layout.TransferRingElements);
    KeReleaseSpinLock(&core->CommandRingLock, irql);
    MhiRestartInactivityIfIdle(core);
    MhiOsReleaseMutex(&core->CommandMutex);
}

BOOLEAN MhiWaitForMhiState(PMHI_CORE core, ULONG state) {
    for (ULONG poll = 0; poll < MHI_M_STATE_POLLS; ++poll) {
        if (MhiLoad(&core->MhiState) == state) return TRUE;
        KeStallExecutionProcessor(MHI_M_STATE_POLL_US);
    }
    return MhiLoad(&core->MhiState) == state;
}

// Brings the modem to M0 for a reset command; FALSE when it does not get
// there in time. With its power reference released the driver takes it back
// (the device powers up and asks for M0 at D0 entry); holding it in D0 it asks
// for M0 itself. A device leaving D0 without the driver's say (system sleep)
// cannot be woken from here: FALSE at once.
BOOLEAN MhiBringToM0(PMHI_CORE core) {
    PMHI_INSTANCE instance = core->Instance;
    const ULONG state = MhiLoad(&core->MhiState);
    if (state == MHI_STATE_M0) return TRUE;
    const ULONG requested = MhiLoad(&core->RequestedMhiState);
    // In M1 or M2 the command wakes the modem itself (it is held until M0),
    // also while an M0 asked for earlier is outstanding: its answer may have
    // come before the modem idled on, and been ignored.
    const BOOLEAN idle = state == MHI_STATE_M1 || state == MHI_STATE_M2;
    if (requested == MHI_STATE_M0 && !idle) return MhiWaitForMhiState(core, MHI_STATE_M0);
    if (state != MHI_STATE_M3 && requested != MHI_STATE_M3) return TRUE;
    if (state != MHI_STATE_M3 && !MhiWaitForMhiState(core, MHI_STATE_M3)) return FALSE;
    if (MhiLoad(&instance->LowPower)) {
        if (!MhiLeaveLowPower(instance)) return FALSE;
    } else if (MhiLoad(&core->DevicePowerState) == PowerDeviceD0) {
        MhiRequestM0(instance);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "M3 while the device leaves D0: no M0 for the reset");
        return FALSE;
    }
    return MhiWaitForMhiState(core, MHI_STATE_M0);
}

// A reset asked for while a command of the channel is pending: a pending
// RESET will hand the requests back, so the client's callback rides on it; a
// pending START or STOP is followed by the client's RESET when it completes.
// FALSE when nothing is pending. Command mutex held.
BOOLEAN MhiJoinPendingCommandLocked(PMHI_CORE core, ULONG slot) {
    MHI_PENDING_COMMAND& pending = core->PendingCommands[slot];
    const BOOLEAN joined = MhiLoad(&pending.Pending);
    if (joined && (pending.CommandCode == MHI_COMMAND_RESET || pending.CommandCode == MHI_COMMAND_CLIENT_RESET)) {
        pending.CommandCode = MHI_COMMAND_CLIENT_RESET;
    } else if (joined) {
        pending.ResetAfter = 1;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL, "slot %u: reset follows the pending command 0x%x", slot,
                    pending.CommandCode);
    }
    return joined;
}

// The client's RESET joins a pending command or is written, under one hold
// of the command mutex: a command written in between (a START after a
// recovery) is joined, not a reason to refuse the reset.
ULONG MhiJoinOrSendClientReset(PMHI_CORE core, ULONG slot, ULONG waitMs) {
    if (MhiOsWaitForObject(&core->CommandMutex, waitMs) != MHI_STATUS_SUCCESS) return MHI_COMMAND_NOT_SENT;
    const ULONG sent = MhiJoinPendingCommandLocked(core, slot)
                           ? static_cast<ULONG>(MHI_STATUS_SUCCESS)
                           : MhiSendChannelCommand(core, MHI_COMMAND_CLIENT_RESET, slot, waitMs);
    MhiOsReleaseMutex(&core->CommandMutex);
    return sent;
}

void MhiResetHousekeeping(PMHI_CORE core, ULONG slot) {
    PMHI_INSTANCE instance = core->Instance;
    if (!MhiInactivityOn(instance)) return;
    const MHI_CHANNEL_CONFIG& config = instance->ChannelConfig[slot];
    const MHI_RING_CONTEXT shadow = MhiSnapshotRing(core, slot);  // the completion threads move it
    if (config.Direction == MHI_CHANNEL_OUTBOUND && config.ChannelNumber != 102 &&
        shadow.ReadPointer == shadow.WritePointer)
        MhiClearChannelBusy(core, slot);
    MhiRestartInactivityIfIdle(core);
}

// The reset slot, its channel entered.
MHI_STATUS MhiResetEnteredChannel(MHI_CHANNEL_HANDLE channel, ULONG slot, MHI_RESET_COMPLETION_CALLBACK callback,
                                  PVOID context) {
    PMHI_INSTANCE instance = channel->Instance;
    PMHI_CORE core = &instance->Core;
    const MHI_CHANNEL_CONFIG& config = instance->ChannelConfig[slot];
    if (!MhiLoad(&config.ClientRegistered)) {  // before anything of the channel changes
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "reset of closed channel %u refused", config.ChannelNumber);
        return MHI_STATUS_ERROR;
    }
    MhiStore(&channel->ResetCallback, callback);
    MhiStore(&channel->ResetContext, context);
    channel->LastResetContext = context;
    MhiResetHousekeeping(core, slot);
    if (!MhiIsChannelServedInExecEnv(config.ChannelNumber, MhiLoad(&core->CurrentExecEnv))) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL, "channel %u not run by the modem in %s: handed back",
                    config.ChannelNumber, MhiExecEnvName(MhiLoad(&core->CurrentExecEnv)));
        MhiHandBackChannel(core, slot);
        callback(context);
        return MHI_STATUS_SUCCESS;
    }
    const MHI_RING_CONTEXT shadow = MhiSnapshotRing(core, slot);
    if (shadow.ReadPointer == shadow.RingBase && shadow.WritePointer == shadow.RingBase) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL, "channel %u untouched: nothing to reset", config.ChannelNumber);
        if (config.ChannelNumber == MHI_RSC_CHANNEL) MhiHandBackChannel(core, slot);
        callback(context);
        return MHI_STATUS_SUCCESS;
    }
    const ULONG wait = KeGetCurrentIrql() == PASSIVE_LEVEL ? MHI_OS_WAIT_FOREVER : 0;
    if (!MhiBringToM0(core)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "channel %u: the modem did not reach M0", config.ChannelNumber);
        return MHI_STATUS_ERROR;
    }
    if (MhiReadRegister(core, MHI_REG_MHISTATUS) == MHI_REG_ALL_ONES) {
        MhiHandleLinkLoss(instance);
        callback(context);
        return MHI_STATUS_LINK_DOWN;
    }
    const ULONG sent = MhiJoinOrSendClientReset(core, slot, wait);
    if (sent != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "channel %u: RESET not sent (%u)", config.ChannelNumber, sent);
        callback(context);
    }
    return MHI_STATUS_SUCCESS;
}

}  // namespace

void MhiSetPendingCommand(PMHI_CORE core, ULONG slot, ULONG code, ULONG64 submitTime) {
    MHI_PENDING_COMMAND& pending = core->PendingCommands[slot];
    pending.CommandCode = code;
    pending.SubmitTime = submitTime;
    MhiStore(&pending.Pending, static_cast<UCHAR>(1));
}

void MhiClearPendingCommand(PMHI_CORE core, ULONG slot) {
    MHI_PENDING_COMMAND& pending = core->PendingCommands[slot];
    MhiStore(&pending.Pending, static_cast<UCHAR>(0));
    pending.ResetAfter = 0;
    pending.CommandCode = 0;
    pending.SubmitTime = 0;
}

ULONG MhiSendChannelCommand(PMHI_CORE core, ULONG code, ULONG slot, ULONG waitMs) {
    PMHI_INSTANCE instance = core->Instance;
    const ULONG64 n = instance->Layout.TransferRingElements;
    if (slot >= MHI_CHANNEL_SLOTS) return MHI_STATUS_INVALID_CHAN;
    const MHI_RING_CONTEXT commands = MhiSnapshotCommandRing(core);
    if (MhiRingStatus(commands.RingBase, commands.WritePointer, commands.ReadPointer, n) == MHI_RING_IS_FULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "command ring full: SYS_ERR");
        MhiPostStateEvent(core, FALSE, 0, MHI_STATE_SYS_ERR);
        return MHI_STATUS_ERROR;
    }
    if (!MhiIsChannelAllowedInExecEnv(core, slot)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "command 0x%x for slot %u not allowed now", code, slot);
        return MHI_STATUS_INVALID_CHAN;
    }
    if (MhiOsWaitForObject(&core->CommandMutex, waitMs) != MHI_STATUS_SUCCESS) return MHI_COMMAND_NOT_SENT;
    ULONG result;
    if (MhiLoad(&core->PendingCommands[slot].Pending)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "slot %u: command 0x%x pending", slot,
                    core->PendingCommands[slot].CommandCode);
        result = MHI_STATUS_CHAN_CMD_PENDING;
    } else if (code == MHI_COMMAND_START &&
               (core->ChannelContexts[slot].Config & MHI_CHSTATE_MASK) == MHI_CHSTATE_RUNNING) {
        MhiClearPendingCommand(core, slot);
        MhiOsReleaseMutex(&core->CommandMutex);
        MhiRingHardwareEventRing(core, slot);
        MhiRingChannelDoorbellLocked(core, slot);
        return MHI_STATUS_SUCCESS;
    } else {
        result = MhiWriteCommand(core, code, slot);
    }
    MhiOsReleaseMutex(&core->CommandMutex);
    return result;
}

void MhiRingHeldCommands(PMHI_CORE core) {
    KIRQL irql;
    KeAcquireSpinLock(&core->CommandRingLock, &irql);
    if (core->CommandDoorbellHeld) {
        const PMHI_RING_CONTEXT shadow = core->CommandShadow;
        if (shadow->ReadPointer == shadow->WritePointer)
            core->CommandDoorbellHeld = FALSE;  // rewound meanwhile
        else if (MhiRingCommandsLocked(core))
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL, "commands held back sent");
    }
    KeReleaseSpinLock(&core->CommandRingLock, irql);
}

void MhiProcessCommandCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event) {
    PMHI_INSTANCE instance = core->Instance;
    if (MhiOsWaitForObject(&core->CommandMutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return;
    const ULONG64 n = instance->Layout.TransferRingElements;
    if (!MhiIsEventPointerValid(core->CommandShadow, n, event->Pointer)) {
        MhiOsReleaseMutex(&core->CommandMutex);
        MhiCount(&core->Diagnostics.RefusedEvents);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "modem error: command completion names 0x%llx, not an outstanding command",
                    event->Pointer);
        return;
    }
    const MHI_RING_ELEMENT command = *reinterpret_cast<PMHI_RING_ELEMENT>(MhiHostAddress(core, event->Pointer, MHI_ELEMENT_BYTES));
    const ULONG channel = MhiElementChannel(command);
    const UCHAR type = MhiElementType(command);
    const ULONG slot = MhiChannelSlot(instance, channel);
    if (slot >= MHI_CHANNEL_SLOTS) {
        MhiOsReleaseMutex(&core->CommandMutex);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "command element for unknown channel %u", channel);
        MhiAdvanceCommandRing(core);
        return;
    }
    MhiDisarmCommandWatchdog(instance, slot, type);
    if (MhiEventCode(*event) != MHI_CC_SUCCESS) {
        MhiCompleteFailedCommand(core, slot, type, MhiEventCode(*event));
    } else if (type == MHI_COMMAND_RESET) {
        MhiCompleteReset(core, slot);
    } else if (type == MHI_COMMAND_STOP) {
        const BOOLEAN resetAfter = core->PendingCommands[slot].ResetAfter;
        MhiClearPendingCommand(core, slot);
        MhiOsReleaseMutex(&core->CommandMutex);
        if (resetAfter) MhiSendFollowingReset(core, slot);
    } else if (type == MHI_COMMAND_START) {
        MhiCompleteStart(core, slot);
    } else {
        MhiOsReleaseMutex(&core->CommandMutex);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "completion of unknown command 0x%x", type);
    }
    MhiAdvanceCommandRing(core);
}

MHI_STATUS MhiResetChannel(MHI_CHANNEL_HANDLE channel, MHI_RESET_COMPLETION_CALLBACK callback, PVOID context) {
    ULONG slot = MHI_NO_SLOT;
    const MHI_STATUS entered =
        channel == nullptr || callback == nullptr || context == nullptr ? MHI_STATUS_ERROR : MhiEnterChannel(channel, &slot);
    if (entered != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "reset refused: handle %p callback %p context %p", channel,
                    callback, context);
        return entered;
    }
    const MHI_STATUS status = MhiResetEnteredChannel(channel, slot, callback, context);
    MhiLeaveInstance(channel->Instance);
    return status;
}
