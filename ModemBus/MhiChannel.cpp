// Channel open and close.
#include "MhiChannel.h"

#include "MhiCommand.h"
#include "MhiDriver.h"
#include "MhiReference.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

namespace {

// Opens and closes modem channels for clients, with one shared path each for ordinary channels and
// for the RSC channel. MhiOpen maps the channel number to a slot, stores the client's callbacks in
// that slot's record and returns the record as the handle. MhiClose goes the other way: it makes
// sure the modem is done with the ring, marks the slot free and then forgets the client. Both
// change ClientRegistered and OpenChannels under the global mutex. An open takes a reference on
// the instance record, and the close that finds the channel open gives it back.
struct MHI_OPEN_ARGS {
    // Receives the handle; written only when the open succeeds.
    MHI_CHANNEL_HANDLE* Channel;
    ULONG ChannelNumber;
    MHI_INSTANCE_HANDLE Instance;
    MHI_TRANSFER_COMPLETION_CALLBACK Completion;
    PVOID CompletionContext;
    // Required, unlike Completion: MhiOpen refuses a null reset callback but lets a null
    // completion callback pass.
    MHI_RESET_COMPLETION_CALLBACK Reset;
    PVOID ResetContext;
};

// Opens `args` on the ordinary channels (rsc FALSE) or on channel 104 (rsc TRUE).
MHI_STATUS MhiOpen(const MHI_OPEN_ARGS& args, BOOLEAN rsc) {
    if (args.Channel == nullptr || args.Instance == nullptr || args.Reset == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "open of channel %u: missing handle, instance or reset callback",
                    args.ChannelNumber);
        return MHI_STATUS_ERROR;
    }
    // The range check keeps the ChannelMap index valid. The second test refuses both mismatches:
    // channel 104 with rsc FALSE gives true against false, and channel 5 with rsc TRUE gives false
    // against true.
    if (args.ChannelNumber >= MHI_CHANNEL_SLOTS || (args.ChannelNumber == MHI_RSC_CHANNEL) != static_cast<bool>(rsc)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "channel %u cannot be opened with this operation",
                    args.ChannelNumber);
        return MHI_STATUS_ERROR;
    }
    // Held from here to the end, so testing and setting ClientRegistered form one step and two
    // opens of the same channel cannot both succeed.
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;
    PMHI_INSTANCE instance = args.Instance;
    MHI_STATUS status = MhiEnterInstance(instance);
    if (status != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "open of channel %u: instance %p not registered",
                    args.ChannelNumber, instance);
    } else {
        const ULONG slot = instance->ChannelMap[args.ChannelNumber];
        PMHI_CORE core = &instance->Core;
        // The bound is tested first because `slot` indexes ChannelConfig right after; a channel
        // that the device lacks can be mapped to a value outside the table.
        if (slot >= MHI_CHANNEL_SLOTS || instance->ChannelConfig[slot].Direction == MHI_CHANNEL_UNCONFIGURED) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "channel %u not supported by device 0x%04X",
                        args.ChannelNumber, instance->DeviceId);
            status = MHI_STATUS_ERROR;
        } else if (instance->ChannelConfig[slot].ClientRegistered) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "channel %u already open", args.ChannelNumber);
            status = MHI_STATUS_ERROR;
        } else {
            PMHI_CHANNEL_RECORD record = MhiChannelRecordOfSlot(core, slot);
            record->CompletionCallback = args.Completion;
            record->CompletionContext = args.CompletionContext;
            // The context is kept twice, in the record and in its embedded Completion;
            // MhiForgetClient clears both.
            record->Completion.CompletionContext = args.CompletionContext;
            MhiStore(&record->ResetCallback, args.Reset);
            MhiStore(&record->ResetContext, args.ResetContext);
            if (rsc) core->RscCursor = MHI_RSC_CURSOR_RESTART;
            MhiReferenceInstanceRecord(instance);  // the handle keeps the record until it is closed
            // The callbacks and contexts are in place before the record is marked open and client
            // calls are let through, so a call cannot meet a half-filled record.
            MhiStore(&record->Open, static_cast<LONG>(1));
            MhiOpenClientCalls(record);
            // From here on a second open is refused, and MhiClose accepts the handle on a live
            // instance.
            MhiStore(&instance->ChannelConfig[slot].ClientRegistered, static_cast<UCHAR>(1));
            ++instance->OpenChannels;
            *args.Channel = record;
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL, "channel %u open", args.ChannelNumber);
        }
        MhiLeaveInstance(instance);
    }
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    return status;
}

// The ring may be rewound only while the modem cannot be using it: nothing
// outstanding, and either the channel is not running or its pointers are
// already at the base (the modem keeps its own read position while running).
// A modem gone from the link (its registers read all ones) uses nothing any
// more: the elements it never took are abandoned and the ring is rewound.
BOOLEAN MhiRewindRing(PMHI_CORE core, ULONG slot) {
    const BOOLEAN gone = MhiReadRegister(core, MHI_REG_MHISTATUS) == MHI_REG_ALL_ONES;
    PMHI_RING_CONTEXT shadow = &core->ChannelShadows[slot];
    PMHI_RING_CONTEXT device = &core->ChannelContexts[slot];
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    const ULONG64 base = shadow->RingBase;
    const ULONG64 readPointer = shadow->ReadPointer;
    const ULONG64 writePointer = shadow->WritePointer;
    // The state comes from the context shared with the modem, while the pointers above come from
    // the driver's shadow copy.
    const ULONG chstate = device->Config & MHI_CHSTATE_MASK;
    const BOOLEAN running = !gone && (chstate == MHI_CHSTATE_RUNNING || chstate == MHI_CHSTATE_SUSPENDED);
    BOOLEAN closable = TRUE;
    // Only a running channel blocks the close. With read pointer 0x1010 and write pointer 0x1030
    // it returns FALSE, while a stopped channel or a vanished modem with the same pointers is
    // rewound and may close.
    if (readPointer != writePointer && running) {
        closable = FALSE;
    } else if (!running) {
        MhiRewindChannelLocked(core, slot);
    } else if (readPointer != base) {
        // Empty but advanced, for example base 0x1000 with both pointers at 0x1040: the close goes
        // ahead, and the next client continues at 0x1040, where the modem expects it.
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "slot %u running: ring left at 0x%llx for the modem", slot,
                    readPointer);
    }
    KeReleaseSpinLock(&lock->Lock, irql);
    return closable;
}

// The client is forgotten: no call reaches it once this returns.
void MhiForgetClient(PMHI_CHANNEL_RECORD channel) {
    // Must come first: once client calls are run down, clearing the callbacks and contexts cannot
    // pull them from under a call in progress.
    MhiRunDownClientCalls(channel);
    MhiStore(&channel->CompletionCallback, static_cast<MHI_TRANSFER_COMPLETION_CALLBACK>(nullptr));
    MhiStore(&channel->CompletionContext, static_cast<PVOID>(nullptr));
    channel->Completion.CompletionContext = nullptr;
    MhiStore(&channel->ResetCallback, static_cast<MHI_RESET_COMPLETION_CALLBACK>(nullptr));
    MhiStore(&channel->ResetContext, static_cast<PVOID>(nullptr));
    channel->LastResetContext = nullptr;
}

// A live instance keeps the modem's view of the ring: close is refused while
// the modem may still use it. A going instance only forgets the client.
MHI_STATUS MhiClose(MHI_CHANNEL_HANDLE channel, BOOLEAN rsc) {
    if (channel == nullptr || channel->Instance == nullptr ||
        (channel->ChannelNumber == MHI_RSC_CHANNEL) != static_cast<bool>(rsc)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "close: handle %p refused by this operation", channel);
        return MHI_STATUS_ERROR;
    }
    PMHI_INSTANCE instance = channel->Instance;
    const ULONG number = channel->ChannelNumber;
    ULONG slot = MHI_NO_SLOT;
    const MHI_STATUS entered = MhiEnterChannel(channel, &slot);
    if (entered == MHI_STATUS_ERROR) return MHI_STATUS_ERROR;
    // The entry has three outcomes: an error ends the close, success means a live instance, and
    // any other status means an instance that is going. In the last case nothing was entered, so
    // the ring is not touched and MhiLeaveInstance must not be called.
    const BOOLEAN live = entered == MHI_STATUS_SUCCESS;
    if (MhiOsWaitForObject(&MhiGlobals.Mutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) {
        if (live) MhiLeaveInstance(instance);
        return MHI_STATUS_ERROR;
    }
    if (live) {
        PMHI_CORE core = &instance->Core;
        // Tested under the mutex, so of two closes of a live channel the second is refused here.
        if (!MhiLoad(&instance->ChannelConfig[slot].ClientRegistered)) {
            MhiOsReleaseMutex(&MhiGlobals.Mutex);
            MhiLeaveInstance(instance);
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "close of channel %u refused: not open", number);
            return MHI_STATUS_ERROR;
        }
        if (!MhiRewindRing(core, slot)) {
            MhiOsReleaseMutex(&MhiGlobals.Mutex);
            MhiLeaveInstance(instance);
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL,
                        "close of channel %u refused: elements outstanding; reset the channel first", number);
            return MHI_STATUS_ERROR;
        }
        // Under the command mutex: the completion thread reads the pending command under it.
        if (MhiOsWaitForObject(&core->CommandMutex, MHI_OS_WAIT_FOREVER) == MHI_STATUS_SUCCESS) {
            // The command mutex is taken inside the global mutex; code that needs both must keep
            // this order or risk a deadlock.
            MhiClearPendingCommand(core, slot);
            MhiOsReleaseMutex(&core->CommandMutex);
        }
        MhiStore(&instance->ChannelConfig[slot].ClientRegistered, static_cast<UCHAR>(0));
        if (rsc) {
            // Returns the RSC state to its starting point, so the next open inherits no cursor
            // position and no entries marked in use.
            core->RscCursor = MHI_RSC_CURSOR_RESTART;
            RtlZeroMemory(core->RscInUse, sizeof(core->RscInUse));
        }
    }
    // The exchange lets one close alone see the channel as open, so the channel count and the
    // record reference drop once even if a handle is closed again on a going instance.
    const BOOLEAN wasOpen = InterlockedExchange(&channel->Open, 0) != 0;
    // The test against 0 keeps the count from going below zero.
    if (wasOpen && instance->OpenChannels != 0) --instance->OpenChannels;
    MhiOsReleaseMutex(&MhiGlobals.Mutex);
    if (live) MhiLeaveInstance(instance);
    MhiForgetClient(channel);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL, "channel %u closed%s", number,
                live ? "" : " (its instance is going)");
    // Gives back the reference taken in MhiOpen. It has to be the last step, since neither
    // `channel` nor `instance` may be used afterwards.
    if (wasOpen) MhiReleaseInstanceRecord(instance);  // may free the channel record
    return MHI_STATUS_SUCCESS;
}

}  // namespace

BOOLEAN MhiIsInstanceRegisteredLocked(MHI_INSTANCE_HANDLE instance) {
    // The caller holds the global mutex. TornDown is read before the table is searched, so the
    // pointer must still refer to an instance record in memory.
    if (instance == nullptr || MhiLoad(&instance->TornDown)) return FALSE;
    for (PMHI_INSTANCE registered : MhiGlobals.Instances)
        if (registered == instance) return TRUE;
    return FALSE;
}

PMHI_CHANNEL_RECORD MhiChannelRecordOfSlot(PMHI_CORE core, ULONG slot) {
    // The RSC channel's record lives outside the ChannelRecords array, so code must come through
    // here instead of indexing the array. The slot is not checked and must be below
    // MHI_CHANNEL_SLOTS.
    if (core->Instance->ChannelConfig[slot].ChannelNumber == MHI_RSC_CHANNEL) return core->RscRecord;
    return &core->ChannelRecords[slot];
}

// Validates a handle by a round trip: its channel number gives a slot, the slot gives a record,
// and that record must be the handle itself. `*slot` is written only when TRUE is returned.
BOOLEAN MhiChannelSlotOfHandle(MHI_CHANNEL_HANDLE channel, PULONG slot) {
    PMHI_INSTANCE instance = channel != nullptr ? channel->Instance : nullptr;
    if (instance == nullptr || instance->ChannelMap == nullptr || channel->ChannelNumber >= MHI_CHANNEL_SLOTS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "channel handle %p names no channel", channel);
        return FALSE;
    }
    PMHI_CORE core = &instance->Core;
    const ULONG mapped = instance->ChannelMap[channel->ChannelNumber];
    if (mapped >= MHI_CHANNEL_SLOTS || instance->ChannelConfig[mapped].Direction == MHI_CHANNEL_UNCONFIGURED ||
        MhiChannelRecordOfSlot(core, mapped) != channel) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "channel handle %p (channel %u) is not a channel record", channel,
                    channel->ChannelNumber);
        return FALSE;
    }
    *slot = mapped;
    return TRUE;
}

MHI_STATUS MhiOpenChannel(MHI_CHANNEL_HANDLE* channel, ULONG channelNumber, MHI_INSTANCE_HANDLE instance,
                          MHI_TRANSFER_COMPLETION_CALLBACK completion, PVOID completionContext,
                          MHI_RESET_COMPLETION_CALLBACK reset, PVOID resetContext) {
    // The braces fill MHI_OPEN_ARGS by position. Both contexts are PVOID, so swapping those two
    // would compile and hand each callback the other's context.
    return MhiOpen({channel, channelNumber, instance, completion, completionContext, reset, resetContext}, FALSE);
}

MHI_STATUS MhiOpenRscChannel(MHI_CHANNEL_HANDLE* channel, ULONG channelNumber, MHI_INSTANCE_HANDLE instance,
                             MHI_TRANSFER_COMPLETION_CALLBACK completion, PVOID completionContext,
                             MHI_RESET_COMPLETION_CALLBACK reset, PVOID resetContext) {
    return MhiOpen({channel, channelNumber, instance, completion, completionContext, reset, resetContext}, TRUE);
}

// Refuses the RSC channel's handle, just as MhiCloseRscChannel refuses all others, so a handle
// must be closed by the counterpart of the call that opened it.
MHI_STATUS MhiCloseChannel(MHI_CHANNEL_HANDLE channel) { return MhiClose(channel, FALSE); }

MHI_STATUS MhiCloseRscChannel(MHI_CHANNEL_HANDLE channel) { return MhiClose(channel, TRUE); }
