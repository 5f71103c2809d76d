// Transfer and receive-coalescing completions.
#include "MhiCompletion.h"

#include "MhiChannel.h"
#include "MhiChildren.h"
#include "MhiCommand.h"
#include "MhiEngineHooks.h"
#include "MhiEvents.h"
#include "MhiExecEnvChange.h"
#include "MhiInstance.h"
#include "MhiReference.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

namespace {

// Turns transfer and coalescing completion events into client callbacks. Both entry points take
// the same path: resolve the slot, drop stale events, triage the completion code, take the event
// under the channel lock, call the client after the lock is released, then update the busy mask
// and inactivity timer. The lock covers the shadow read pointer, and the generation stamp tells
// events of an earlier ring from those of the present one. CompletionsInFlight is raised under the
// lock and lowered only after the callback step, so the two must stay paired on every path.
constexpr ULONG MHI_BUSY_MASK_BITS = 64;

// Counts the completion code: TRUE for the codes of a completed transfer
// (1-4); the others are handled here (doorbell mode, or RESET after an error).
BOOLEAN MhiTriageCompletionCode(PMHI_CORE core, ULONG slot, const MHI_RING_ELEMENT* event) {
    MHI_CHANNEL_STATS& stats = core->ChannelStats[slot];
    const UCHAR code = MhiEventCode(*event);
    MhiCountStat(&stats.TransferEvents);
    switch (code) {
    case MHI_CC_SUCCESS: MhiCountStat(&stats.CompletedSuccess); return TRUE;
    case MHI_CC_EOT: MhiCountStat(&stats.CompletedEndOfTransfer); return TRUE;
    case MHI_CC_OVERFLOW: MhiCountStat(&stats.CompletedOverflow); return TRUE;
    case MHI_CC_EOB: MhiCountStat(&stats.CompletedEndOfBlock); return TRUE;
    // Neither code completes an element: the read pointer stays where it is, and FALSE sends the
    // caller straight to MhiFinishCompletion.
    case MHI_CC_OUT_OF_BUFFER:
    case MHI_CC_DB_MODE:
        MhiCount(code == MHI_CC_OUT_OF_BUFFER ? &core->Diagnostics.OutOfBufferEvents : &core->Diagnostics.DoorbellModeEvents);
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CHANNEL, "slot %u: %s, doorbell mode", slot,
                    code == MHI_CC_OUT_OF_BUFFER ? "out of buffer" : "doorbell mode");
        // Takes the channel spin lock itself, so triage has to run before the caller acquires that
        // lock.
        MhiEnterDoorbellMode(core, slot);
        return FALSE;
    default:
        MhiCountStat(&stats.CompletedOther);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "slot %u: completion code 0x%x, channel reset", slot, code);
        // This waits without limit for the command mutex, so no spin lock may be held here. Any
        // result but success leaves no trace at this point, and the event is dropped either way.
        if (MhiSendChannelCommand(core, MHI_COMMAND_RESET, slot, MHI_OS_WAIT_FOREVER) == MHI_STATUS_SUCCESS)
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL, "slot %u: RESET sent", slot);
        return FALSE;
    }
}

// The XOR leaves the bits that differ and the mask keeps only those of the stamp, so the other
// control bits do not disturb the comparison. Generations that differ only outside the mask
// compare as equal.
BOOLEAN MhiSameGeneration(PMHI_CORE core, ULONG slot, const MHI_RING_ELEMENT* event) {
    const ULONG generation = static_cast<ULONG>(MhiLoad(&core->ResetGeneration[slot]));
    return ((event->Control ^ generation) & MHI_EVENT_STAMP_MASK) == 0;
}

// The modem named an element it was never given: the driver cannot trust the
// ring any more.
void MhiFailOnInvalidTransferEvent(PMHI_CORE core, const MHI_RING_ELEMENT* event) {
    PMHI_INSTANCE instance = core->Instance;
    MhiCount(&core->Diagnostics.RefusedEvents);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "modem error: channel %u event names element 0x%llx outside the ring",
                MhiElementChannel(*event), event->Pointer);
    // The error is announced first, then the children are removed, and the device is failed last.
    MhiNotifyExecEnv(instance, MHI_EE_ERROR);
    MhiRemoveChildDevices(instance);
    // The restart variant asks the framework to try to bring the device back instead of leaving it
    // failed.
    if (instance->Device != nullptr) WdfDeviceSetFailed(instance->Device, WdfDeviceFailedAttemptRestart);
}

// Takes a milder route than MhiFailOnInvalidTransferEvent: a SYS_ERR state event is posted, while
// the children and the WDF device are not touched here.
void MhiModemProtocolError(PMHI_CORE core, ULONG slot, PCSTR what) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "modem error on slot %u: %s", slot, what);
    MhiPostStateEvent(core, FALSE, 0, MHI_STATE_SYS_ERR);
}

// Returns a reference into the ring memory, not a copy. The pointer must already be known to lie
// in the ring, because the translated address is dereferenced unchecked;
// MhiTakeTransferEventLocked validates the event's pointer first for this reason.
const MHI_RING_ELEMENT& MhiElementAt(PMHI_CORE core, ULONG64 pointer) {
    return *reinterpret_cast<PMHI_RING_ELEMENT>(MhiHostAddress(core, pointer, MHI_ELEMENT_BYTES));
}

void MhiCallCompletion(PMHI_CORE core, ULONG slot, PMHI_TRANSFER_REQUEST request, ULONG bytes, ULONG rscTag) {
    PMHI_CHANNEL_RECORD record = MhiChannelRecordOfSlot(core, slot);
    // The info block belongs to the channel record and is filled anew for each completion, so a
    // callback must copy what it wants to keep.
    MHI_COMPLETION_INFO& info = record->Completion;
    info.Kind = MHI_COMPLETION_KIND_TRANSFER;
    info.Address = request->Address;
    info.BytesTransferred = bytes;
    info.Status = MHI_STATUS_SUCCESS;
    info.Context = request->Context;
    info.LineState = 0;
    info.RscTag = rscTag;
    info.CompletionContext = record->CompletionContext;
    request->BytesTransferred = bytes;
    MhiCountStat(&core->ChannelStats[slot].CallbacksMade);
    // The callback pointer is loaded only between MhiEnterClientCall and MhiLeaveClientCall. A
    // successful enter is matched by a leave even when the callback is null.
    if (MhiLoad(&core->Instance->ChannelConfig[slot].ClientRegistered) && MhiEnterClientCall(record)) {
        const MHI_TRANSFER_COMPLETION_CALLBACK callback = MhiLoad(&record->CompletionCallback);
        if (callback != nullptr) callback(&info);
        MhiLeaveClientCall(record);
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL, "slot %u: completion of %u bytes with no client to call", slot,
                bytes);
}

// Walks the ring from its read pointer to the element the event names; the
// new read pointer, or 0 with `problem` set when a chain rule was broken.
// Channel lock held.
ULONG64 MhiWalkToEvent(PMHI_CORE core, ULONG slot, const MHI_RING_ELEMENT* event, const MHI_RING_CONTEXT& ring,
                       PULONG sum, PCSTR* problem) {
    const MHI_CHANNEL_CONFIG& config = core->Instance->ChannelConfig[slot];
    const ULONG64 n = core->Instance->Layout.TransferRingElements;
    ULONG64 readPointer = ring.ReadPointer;
    *sum = 0;
    // Adds up the elements before the named one; the caller adds the event's own length. With
    // chained elements of 1000 and 500 bytes and an event of 200 bytes on the third, the sum is
    // 1500 and the client is told 1700.
    while (readPointer != event->Pointer) {
        const MHI_RING_ELEMENT& element = MhiElementAt(core, readPointer);
        // An element without CHAIN ends its transfer, so walking past it would drop a request that
        // never got its completion.
        if (!(element.Control & MHI_TRE_CHAIN)) {
            *problem = "an element without CHAIN was skipped";
            return 0;
        }
        *sum += element.Status & MHI_EVENT_LENGTH_MASK;
        readPointer = MhiNextRingPointer(readPointer, ring.RingBase, n);
    }
    // An end-of-block event may stop inside a chain, so the chain rules below are not applied and
    // later elements stay outstanding.
    if (MhiEventCode(*event) == MHI_CC_EOB) return readPointer;
    if (config.Direction == MHI_CHANNEL_OUTBOUND) {
        // An outbound event has to name the last element of its chain, or the read pointer would
        // come to rest in the middle of a transfer.
        if (MhiElementAt(core, readPointer).Control & MHI_TRE_CHAIN) {
            *problem = "the event names a chained element";
            return 0;
        }
        return readPointer;
    }
    // Inbound: end on the last element of the chain, within what was queued.
    while (MhiElementAt(core, readPointer).Control & MHI_TRE_CHAIN) {
        const ULONG64 next = MhiNextRingPointer(readPointer, ring.RingBase, n);
        // Elements from the write pointer on are not queued yet. If elements 4, 5 and 6 all carry
        // CHAIN and the write pointer is at 7, an event naming 4 ends on 6. This loop adds nothing
        // to the byte sum.
        if (next == ring.WritePointer) break;
        readPointer = next;
    }
    return readPointer;
}

// A completion whose ring was rewound since it was queued names the ring as
// it was: dropped quietly (slot lock held).
BOOLEAN MhiRewoundSinceQueued(PMHI_CORE core, ULONG slot, const MHI_RING_ELEMENT* event) {
    if (MhiSameGeneration(core, slot, event)) return FALSE;
    MhiCount(&core->Diagnostics.StaleEvents);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CHANNEL, "slot %u: ring rewound under the completion of 0x%llx", slot,
                event->Pointer);
    return TRUE;
}

// The completion takes effect (slot lock held) unless the ring was rewound
// since the event was queued; it then counts as in flight until its callback
// returned, so that a reset callback never overtakes it.
BOOLEAN MhiCommitCompletion(PMHI_CORE core, ULONG slot, const MHI_RING_ELEMENT* event) {
    if (MhiRewoundSinceQueued(core, slot, event)) return FALSE;
    InterlockedIncrement(&core->CompletionsInFlight[slot]);
    return TRUE;
}

// Only MHI_EVENT_TAKEN means that the read pointer moved and the in-flight count was raised; the
// other verdicts leave both alone.
enum MHI_EVENT_VERDICT { MHI_EVENT_TAKEN, MHI_EVENT_STALE, MHI_EVENT_OUTSIDE, MHI_EVENT_BROKEN };

// The event against the ring as it is now (channel lock held: neither a
// client's rewind nor its queueing moves the ring meanwhile). Taken: the
// read pointer moves past the element the completion ends on, the
// completion counts as in flight, `request` and `bytes` are its; else why
// not (`problem` for a broken rule).
MHI_EVENT_VERDICT MhiTakeTransferEventLocked(PMHI_CORE core, ULONG slot, const MHI_RING_ELEMENT* event,
                                             PMHI_TRANSFER_REQUEST* request, PULONG bytes, PCSTR* problem) {
    // Repeats the check made before the lock was held, since a rewind may have come in between. It
    // must precede the pointer test: a stale pointer could otherwise be judged outside the ring
    // and fail the whole device.
    if (MhiRewoundSinceQueued(core, slot, event)) return MHI_EVENT_STALE;
    PMHI_RING_CONTEXT shadow = &core->ChannelShadows[slot];
    // The checks and the walk use this copy; the shadow itself is written only once the event is
    // accepted.
    const MHI_RING_CONTEXT ring = *shadow;
    const ULONG64 n = core->Instance->Layout.TransferRingElements;
    if (!MhiIsEventPointerValid(&ring, n, event->Pointer)) return MHI_EVENT_OUTSIDE;
    const MHI_CHANNEL_CONFIG& config = core->Instance->ChannelConfig[slot];
    // Inbound hardware channels may not skip elements, not even chained ones.
    if (config.Direction == MHI_CHANNEL_INBOUND && config.HardwareChannel && ring.ReadPointer != event->Pointer) {
        *problem = "inbound hardware event not at the read pointer";
        return MHI_EVENT_BROKEN;
    }
    const ULONG elementBytes = MhiElementAt(core, event->Pointer).Status & MHI_EVENT_LENGTH_MASK;
    // Keeps the client from being told of more data than the element holds: for a 2048-byte
    // element, 2048 passes and 2049 is refused.
    if (MhiEventLength(*event) > elementBytes) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "slot %u: completion claims %u bytes of a %u-byte element", slot,
                    MhiEventLength(*event), elementBytes);
        *problem = "a completion longer than its element";
        return MHI_EVENT_BROKEN;
    }
    ULONG sum = 0;
    const ULONG64 last = MhiWalkToEvent(core, slot, event, ring, &sum, problem);
    if (last == 0) return MHI_EVENT_BROKEN;
    // Nothing after this point can fail, so a raised count is returned only with MHI_EVENT_TAKEN,
    // and MhiProcessTransferCompletion lowers it.
    InterlockedIncrement(&core->CompletionsInFlight[slot]);  // as MhiCommitCompletion: the generation holds
    *request = core->RequestTables[slot][(last - ring.RingBase) / MHI_ELEMENT_BYTES];
    *bytes = sum + MhiEventLength(*event);
    // Moves one past the element the completion ended on, wrapping at the end: in a 256-element
    // ring, index 255 is followed by index 0.
    shadow->ReadPointer = MhiNextRingPointer(last, ring.RingBase, n);
    return MHI_EVENT_TAKEN;
}

// A completion queued before its channel's ring was rewound names the ring
// as it was, and one that comes while the host is in its error state belongs
// to work the recovery discards: both are dropped quietly.
BOOLEAN MhiIsStaleCompletion(PMHI_CORE core, ULONG slot, const MHI_RING_ELEMENT* event) {
    const BOOLEAN rewound = !MhiSameGeneration(core, slot, event);
    if (!rewound && MhiLoad(&core->MhiState) != MHI_STATE_SYS_ERR) return FALSE;
    MhiCount(&core->Diagnostics.StaleEvents);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CHANNEL, "slot %u: completion of 0x%llx %s, dropped", slot, event->Pointer,
                rewound ? "from before the ring was rewound" : "in the error state");
    return TRUE;
}

void MhiFinishCompletion(PMHI_CORE core, ULONG slot) {
    // Keeps the reads below from being ordered ahead of the caller's updates to the ring and the
    // in-flight count.
    KeMemoryBarrier();
    PMHI_INSTANCE instance = core->Instance;
    if (!MhiInactivityOn(instance)) return;
    const MHI_RING_CONTEXT ring = MhiSnapshotRing(core, slot);
    // An outbound slot stops being busy only when its ring is empty, that is, when both pointers
    // meet. Inbound slots keep their bit here.
    if (instance->ChannelConfig[slot].Direction == MHI_CHANNEL_OUTBOUND && ring.ReadPointer == ring.WritePointer)
        MhiClearChannelBusy(core, slot);
    MhiRestartInactivityIfIdle(core);
}

}  // namespace

void MhiClearChannelBusy(PMHI_CORE core, ULONG slot) {
    const UCHAR bit = core->BusyBits != nullptr ? core->BusyBits[slot] : MHI_NO_BUSY_BIT;
    if (bit == MHI_NO_BUSY_BIT) return;
    // The mask is shared by slots that different worker threads serve, so the bit is cleared
    // atomically. The modulo keeps the shift below 64; bit 5 clears only 0x20.
    __atomic_fetch_and(&core->BusyMask, ~static_cast<LONG64>(1ull << (bit % MHI_BUSY_MASK_BITS)), __ATOMIC_SEQ_CST);
}

void MhiRestartInactivityIfIdle(PMHI_CORE core) {
    PMHI_INSTANCE instance = core->Instance;
    if (MhiInactivityOn(instance) && MhiLoad(&core->CurrentExecEnv) == MHI_EE_AMSS && !instance->LowPower &&
        !MhiIsBusy(core))
        MhiStartInactivityTimer(core);
}

void MhiEnterDoorbellMode(PMHI_CORE core, ULONG slot) {
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    // The flag is set even if the doorbell cannot be rung now. Both steps happen under the channel
    // lock, which the caller must not hold.
    MhiStore(&core->DoorbellMode[slot], static_cast<UCHAR>(1));
    if (MhiCanRingChannelDoorbell(core, slot)) MhiRingChannelDoorbell(core, slot);
    KeReleaseSpinLock(&lock->Lock, irql);
}

void MhiProcessTransferCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event) {
    ULONG slot;
    // Staleness is tested before triage, so an error code left over from a rewound ring does not
    // trigger another RESET.
    if (!MhiEventChannelSlot(core, event, &slot) || MhiIsStaleCompletion(core, slot, event)) return;
    if (!MhiTriageCompletionCode(core, slot, event)) {
        MhiFinishCompletion(core, slot);
        return;
    }
    PMHI_TRANSFER_REQUEST request = nullptr;
    ULONG bytes = 0;
    PCSTR problem = nullptr;
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    const MHI_EVENT_VERDICT verdict = MhiTakeTransferEventLocked(core, slot, event, &request, &bytes, &problem);
    // The lock is released before the verdict is acted on, because client callbacks and device
    // removal must not run under a spin lock.
    KeReleaseSpinLock(&lock->Lock, irql);
    switch (verdict) {
    case MHI_EVENT_STALE:
        return;
    case MHI_EVENT_OUTSIDE:
        MhiFailOnInvalidTransferEvent(core, event);
        return;
    case MHI_EVENT_BROKEN:
        MhiModemProtocolError(core, slot, problem);
        MhiFinishCompletion(core, slot);
        return;
    case MHI_EVENT_TAKEN:
        break;
    }
    // A missing request is only logged: the read pointer has already moved, and the count below
    // still has to be lowered.
    if (request == nullptr)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "slot %u: element 0x%llx has no request", slot, event->Pointer);
    else if (request->Flags & MHI_TRANSFER_FLAG_NOTIFY)
        MhiCallCompletion(core, slot, request, bytes, 0);
    // Reached for each taken event, with or without a callback. Lowering it before the callback
    // would let a reset callback overtake the completion.
    InterlockedDecrement(&core->CompletionsInFlight[slot]);
    MhiFinishCompletion(core, slot);
}

void MhiProcessRscCompletion(PMHI_CORE core, const MHI_RING_ELEMENT* event) {
    ULONG slot;
    if (!MhiEventChannelSlot(core, event, &slot) || MhiIsStaleCompletion(core, slot, event)) return;
    if (!MhiTriageCompletionCode(core, slot, event)) {
        MhiFinishCompletion(core, slot);
        return;
    }
    // For coalescing events the pointer field holds a buffer index, not a ring address.
    const ULONG64 buffer = event->Pointer;
    // The index check must come before the RscInUse lookup that uses it. A repeated event for a
    // buffer already completed is refused here, since its flag was cleared.
    if (core->Instance->ChannelConfig[slot].ChannelNumber != MHI_RSC_CHANNEL || !MhiCheckRscBufferIndex(buffer) ||
        !core->RscInUse[buffer]) {
        MhiCount(&core->Diagnostics.RefusedEvents);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "modem error: coalescing event for slot %u buffer %llu dropped", slot,
                    buffer);
        return;
    }
    PMHI_TRANSFER_REQUEST request = core->RequestTables[slot][buffer];  // read again once committed
    if (request != nullptr && MhiEventLength(*event) > request->Length) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "slot %u: coalescing completion claims %u bytes of a %u-byte buffer",
                    slot, MhiEventLength(*event), request->Length);
        MhiModemProtocolError(core, slot, "a completion longer than its buffer");
        return;
    }
    const ULONG64 n = core->Instance->Layout.TransferRingElements;
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    const BOOLEAN committed = MhiCommitCompletion(core, slot, event);
    if (committed) {
        request = core->RequestTables[slot][buffer];
        PMHI_RING_CONTEXT shadow = &core->ChannelShadows[slot];
        // Buffers are named by index, so each event frees one ring element whichever buffer it
        // names: buffer 7 may move the read pointer from element 3 to 4. The test keeps the read
        // pointer from passing the write pointer on an empty ring.
        if (shadow->ReadPointer != shadow->WritePointer)
            shadow->ReadPointer = MhiNextRingPointer(shadow->ReadPointer, shadow->RingBase, n);
        core->RscInUse[buffer] = 0;
    }
    KeReleaseSpinLock(&lock->Lock, irql);
    // Without a commit the in-flight count was not raised, so the decrement below must be skipped.
    if (!committed) return;
    // The tag is cut from the status word: 0x02050400 shifted right by 16 gives 0x0205, and the
    // mask leaves tag 5.
    if (request != nullptr && (request->Flags & MHI_TRANSFER_FLAG_NOTIFY))
        MhiCallCompletion(core, slot, request, MhiEventLength(*event),
                          (event->Status >> MHI_RSC_TAG_SHIFT) & MHI_RSC_TAG_MASK);
    InterlockedDecrement(&core->CompletionsInFlight[slot]);
    MhiFinishCompletion(core, slot);
}
