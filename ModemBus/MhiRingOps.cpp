// Ring arithmetic, thread queues, doorbells and the coalescing buffer table.
#include "MhiRingOps.h"

#include "MhiEngineHooks.h"
#include "MhiInstance.h"
#include "MhiRings.h"
#include "MhiTrace.h"

#include <array>
#include <initializer_list>

namespace {

// Moves the pointers of the rings shared with the modem and decides when a doorbell tells the
// modem about them. Ring pointers are bus addresses, and a ring is full with one element still
// open, so equal pointers mean empty. A queued transfer goes through MhiRingChannelIfAllowed,
// which checks link state, execution environment and channel state before MhiRingChannelDoorbell
// writes the shadow's write pointer; a refusal tries to wake the modem instead. The snapshot
// helpers take the ring's lock themselves, while the reserve, doorbell and rewind helpers for
// channels leave locking to their caller.
constexpr ULONG MHI_RSC_DOORBELL_BATCH = 8;  // channel 104 rings only with this many buffers queued
constexpr ULONG MHI_BUSY_MASK_BITS = 64;

// Packs the listed slots into consecutive bit numbers so that they fit the 64-bit BusyMask: slot 0
// gets bit 0, slot 10 bit 4, slot 105 bit 29. The order of the list sets the bit numbers. The
// table is first filled with MHI_NO_BUSY_BIT because 0 is a real bit number.
constexpr std::array<UCHAR, MHI_CHANNEL_SLOTS> BuildBusyBitTable() {
    constexpr UCHAR outbound[] = {0,  2,  4,  6,  10, 12, 14, 16, 18, 20, 22, 26, 28, 32, 34,
                                  36, 42, 44, 46, 48, 60, 62, 64, 66, 92, 94, 96, 98, 100, 105};
    std::array<UCHAR, MHI_CHANNEL_SLOTS> table{};
    for (UCHAR& bit : table) bit = MHI_NO_BUSY_BIT;
    for (UCHAR bit = 0; bit < sizeof(outbound); ++bit) table[outbound[bit]] = bit;
    return table;
}
constexpr std::array<UCHAR, MHI_CHANNEL_SLOTS> MhiBusyBitTable = BuildBusyBitTable();

// Example: base 0x1000 and pointer 0x1030 give index 3. A pointer below the base would wrap to a
// huge index, so a pointer of unknown origin needs a check first, as in MhiIsEventPointerValid.
ULONG64 MhiElementIndex(ULONG64 pointer, ULONG64 base) { return (pointer - base) / MHI_ELEMENT_BYTES; }

// Subtracting the pointers counts elements, not bytes. With capacity 4, the item at index 3 is
// followed by Begin. Push and pop must be given the same capacity, or they would wrap at different
// places.
PMHI_RING_ELEMENT MhiQueueNext(const MHI_THREAD_QUEUE* queue, PMHI_RING_ELEMENT item, ULONG64 capacity) {
    const ULONG64 index = static_cast<ULONG64>(item - queue->Begin) + 1;
    return index == capacity ? queue->Begin : item + 1;
}

BOOLEAN MhiIsBurstModeOn(PMHI_CORE core, ULONG slot) {
    return MhiContextBurstMode(&core->ChannelContexts[slot]) == MHI_BRSTMODE_ENABLED;
}

void MhiMarkChannelBusy(PMHI_CORE core, ULONG slot) {
    const UCHAR bit = core->BusyBits != nullptr ? core->BusyBits[slot] : MHI_NO_BUSY_BIT;
    if (bit == MHI_NO_BUSY_BIT) return;
    // Slots share the one mask and may be marked from different processors at once, so the OR is
    // atomic. A plain read and write could lose another slot's bit.
    __atomic_fetch_or(&core->BusyMask, static_cast<LONG64>(1ull << (bit % MHI_BUSY_MASK_BITS)), __ATOMIC_SEQ_CST);
}

// The environment that runs the channel: SBL's and the flash programmer's
// own channels, and mission mode for every other.
ULONG MhiChannelExecEnv(ULONG channel) {
    // A channel belongs to one environment, and MhiIsChannelServedInExecEnv compares for equality.
    // A channel not listed here is therefore refused while the modem runs SBL or the flash
    // programmer.
    switch (channel) {
    case 2: case 3: case 25:
        return MHI_EE_SBL;
    case 34: case 35:
        return MHI_EE_FP;
    default:
        return MHI_EE_AMSS;
    }
}

}  // namespace

// With n = 8, write index 7 and read index 0 are full, since (7 + 1) % 8 == 0. Without that open
// element, a full ring would look the same as an empty one. Zero elements count as full, which
// makes callers queue nothing and keeps the modulo from dividing by zero.
MHI_RING_STATUS MhiRingStatus(ULONG64 base, ULONG64 writePointer, ULONG64 readPointer, ULONG64 n) {
    if (n == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RING, "ring at 0x%llx with no elements", base);
        return MHI_RING_IS_FULL;
    }
    const ULONG64 w = MhiElementIndex(writePointer, base);
    const ULONG64 r = MhiElementIndex(readPointer, base);
    if (w == r) return MHI_RING_IS_EMPTY;
    return (w + 1) % n == r ? MHI_RING_IS_FULL : MHI_RING_IS_PARTIAL;
}

// An empty ring reports n and a partial one includes the element that stays open, so the result is
// not the number of elements that can still be reserved. MhiRingReserveElement makes its own full
// check.
ULONG64 MhiRingFreeCount(ULONG slot, const MHI_RING_CONTEXT* context, ULONG64 n) {
    const ULONG64 base = context->RingBase;
    switch (MhiRingStatus(base, context->WritePointer, context->ReadPointer, n)) {
    case MHI_RING_IS_EMPTY:
        return n;
    case MHI_RING_IS_FULL:
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_RING, "ring of slot %u full", slot);
        return 0;
    default: {
        const ULONG64 r = MhiElementIndex(context->ReadPointer, base);
        const ULONG64 w = MhiElementIndex(context->WritePointer, base);
        // n is added before w is subtracted so that the unsigned value can't wrap. With n = 8, r =
        // 2 and w = 5 the result is 5, which means 3 are queued.
        return (r + n - w) % n;
    }
    }
}

// With base 0x1000 and n = 8 the last element is at 0x1070; the next address, 0x1080, is the end
// and becomes 0x1000.
ULONG64 MhiNextRingPointer(ULONG64 pointer, ULONG64 base, ULONG64 n) {
    const ULONG64 next = pointer + MHI_ELEMENT_BYTES;
    return next >= base + n * MHI_ELEMENT_BYTES ? base : next;
}

// Returns the host address of the element at the write pointer and moves the pointer on at once.
// The caller has to fill the element before a doorbell publishes it, and must keep others off the
// same context, since no lock is taken here. NULL leaves the ring unchanged.
PMHI_RING_ELEMENT MhiRingReserveElement(PMHI_CORE core, PMHI_RING_CONTEXT context, ULONG64 n) {
    const ULONG64 base = context->RingBase;
    const ULONG64 writePointer = context->WritePointer;
    if (MhiRingStatus(base, writePointer, context->ReadPointer, n) == MHI_RING_IS_FULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_RING, "ring at 0x%llx full: no element reserved", base);
        return nullptr;
    }
    auto* element = reinterpret_cast<PMHI_RING_ELEMENT>(MhiHostAddress(core, writePointer, MHI_ELEMENT_BYTES));
    if (element == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RING, "write pointer 0x%llx outside the control buffer", writePointer);
        return nullptr;
    }
    // The element may still hold what was written on the previous lap; clearing it keeps old
    // control and status bits from mixing with the fields the caller sets.
    RtlZeroMemory(element, sizeof(*element));
    context->WritePointer = MhiNextRingPointer(writePointer, base, n);
    return element;
}

BOOLEAN MhiThreadQueuePush(PMHI_THREAD_QUEUE queue, ULONG64 capacity, const MHI_RING_ELEMENT* item) {
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    // Stored once the lock is held, so a waiting processor can't overwrite the holder's value. The
    // release reads it before the lock is let go.
    queue->OldIrql = irql;
    BOOLEAN stored = FALSE;
    if (queue->Storage == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RING, "queue %p has no storage", queue);
    } else if (MhiQueueNext(queue, queue->Write, capacity) == queue->Read) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_RING, "queue %p full: begin %p write %p read %p", queue, queue->Begin,
                    queue->Write, queue->Read);
    } else {
        *queue->Write = *item;
        queue->Write = MhiQueueNext(queue, queue->Write, capacity);
        stored = TRUE;
    }
    KeReleaseSpinLock(&queue->Lock, queue->OldIrql);
    return stored;
}

BOOLEAN MhiThreadQueuePop(PMHI_THREAD_QUEUE queue, ULONG64 capacity, PMHI_RING_ELEMENT item) {
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    queue->OldIrql = irql;
    BOOLEAN taken = FALSE;
    // When the queue is empty or has no storage, the caller's item is left untouched, so it is
    // valid only after TRUE.
    if (queue->Storage != nullptr && queue->Read != queue->Write) {
        *item = *queue->Read;
        queue->Read = MhiQueueNext(queue, queue->Read, capacity);
        taken = TRUE;
    }
    KeReleaseSpinLock(&queue->Lock, queue->OldIrql);
    return taken;
}

void MhiThreadQueueReset(PMHI_THREAD_QUEUE queue) {
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    // Storage has to be set before this call, since the three pointers are derived from it. Items
    // still queued are dropped without being looked at.
    queue->Begin = queue->Storage;
    queue->Read = queue->Write = queue->Begin;
    KeReleaseSpinLock(&queue->Lock, irql);
}

// Gives the modem all the room the host has freed by setting the write pointer one element behind
// the read pointer. Returns 0 when the doorbell was written and 1 when it was not.
ULONG MhiRingEventRingDoorbell(PMHI_CORE core, ULONG ring) {
    if (core == nullptr || core->Instance == nullptr || ring >= core->Instance->Layout.EventRings) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RING, "no event ring %u to ring", ring);
        return 1;
    }
    PMHI_RING_CONTEXT shadow = &core->EventShadows[ring];
    PMHI_RING_CONTEXT device = &core->EventContexts[ring];
    const ULONG64 base = shadow->RingBase;
    const ULONG64 n = shadow->RingLength / MHI_ELEMENT_BYTES;

    PMHI_LOCK_ENTRY lock = &core->EventLocks[ring];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    lock->OldIrql = irql;
    // A full ring already has its write pointer just behind the read pointer, so nothing has to
    // move. The test also covers a ring of zero length, where n - 1 below would wrap.
    if (MhiRingStatus(base, shadow->WritePointer, shadow->ReadPointer, n) != MHI_RING_IS_FULL) {
        const ULONG64 readPointer = shadow->ReadPointer;
        // With base 0x1000 and n = 8, a read pointer at 0x1000 gives 0x1070, and one at 0x1020
        // gives 0x1010.
        const ULONG64 writePointer =
            readPointer == base ? base + (n - 1) * MHI_ELEMENT_BYTES : readPointer - MHI_ELEMENT_BYTES;
        shadow->WritePointer = writePointer;
        // Earlier writes must be complete before the modem can see the new write pointer in the
        // device context.
        _DataSynchronizationBarrier();
        device->WritePointer = writePointer;
    }
    const ULONG64 published = device->WritePointer;
    KeReleaseSpinLock(&lock->Lock, lock->OldIrql);
    KeMemoryBarrier();

    const PUCHAR doorbells = MhiLoad(&core->EventDoorbells);
    // The context was updated above even when this fails; just the doorbell is missing.
    if (doorbells == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RING, "event ring %u: doorbells not programmed", ring);
        return 1;
    }
    MhiCount(&core->EventDoorbellCounts[ring]);
    MhiWriteDoorbell(doorbells + ring * MHI_DOORBELL_STRIDE, published);
    return 0;
}

// A requested M3 stops doorbells at once, even while the modem still reports M0.
BOOLEAN MhiModemTakesDoorbells(PMHI_CORE core) {
    return MhiLoad(&core->RequestedMhiState) != MHI_STATE_M3 && MhiLoad(&core->MhiState) == MHI_STATE_M0;
}

BOOLEAN MhiCanRingChannelDoorbell(PMHI_CORE core, ULONG slot) {
    const ULONG mhiState = MhiLoad(&core->MhiState);
    BOOLEAN allowed =
        slot < MHI_CHANNEL_SLOTS && MhiModemTakesDoorbells(core) && MhiIsChannelAllowedInExecEnv(core, slot);
    // The slot has passed its range check by now, so indexing the contexts is valid. A channel
    // that is merely enabled gets no doorbell; it must be running or suspended.
    if (allowed) {
        const ULONG chstate = core->ChannelContexts[slot].Config & MHI_CHSTATE_MASK;
        allowed = chstate == MHI_CHSTATE_RUNNING || chstate == MHI_CHSTATE_SUSPENDED;
    }
    if (!allowed)
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_RING, "no doorbell for slot %u in MHI state %u", slot, mhiState);
    return allowed;
}

// Doesn't check whether the modem takes doorbells; MhiRingChannelIfAllowed does that first. It
// reads the shadow without taking the channel lock. It may end in MhiIsBusy, which takes
// CommandRingLock, so a caller holding that spin lock would deadlock.
void MhiRingChannelDoorbell(PMHI_CORE core, ULONG slot) {
    if (slot >= MHI_CHANNEL_SLOTS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RING, "no channel slot %u", slot);
        return;
    }
    PMHI_INSTANCE instance = core->Instance;
    const MHI_CHANNEL_CONFIG& config = instance->ChannelConfig[slot];
    PMHI_RING_CONTEXT shadow = &core->ChannelShadows[slot];
    const ULONG64 n = instance->Layout.TransferRingElements;

    KeMemoryBarrier();
    if (shadow->WritePointer == shadow->ReadPointer) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_RING, "slot %u: nothing queued, no doorbell", slot);
        KeMemoryBarrier();
        return;
    }
    if (config.Direction == MHI_CHANNEL_OUTBOUND && config.ChannelNumber != 102) {
        // Marked before the doorbell is written, so MhiIsBusy already reports the work when the
        // modem starts on it.
        MhiMarkChannelBusy(core, slot);
        if (MhiInactivityOn(instance) && MhiLoad(&instance->InactivityTimerArmed)) MhiStopInactivityTimer(core);
    }
    const BOOLEAN burst = config.HardwareChannel && MhiIsBurstModeOn(core, slot);
    // In burst mode one doorbell is written while DoorbellMode is nonzero, and the flag is then
    // cleared. Later calls leave the ring to the modem until the flag is nonzero again.
    if (burst && MhiLoad(&core->DoorbellMode[slot]) == 0) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_RING, "slot %u in burst mode: doorbell left to the modem", slot);
    } else {
        MhiCountStat(&core->ChannelStats[slot].DoorbellWrites);
        const ULONG64 queued = n - MhiRingFreeCount(slot, shadow, n);
        const PUCHAR doorbells = MhiLoad(&core->ChannelDoorbells);
        // Example with n = 64 and read index 10: write index 15 means 59 free and 5 queued, so the
        // doorbell waits; write index 18 means 8 queued and it rings. Deferred buffers aren't
        // lost, because the next doorbell carries the current write pointer and covers them too.
        if (config.ChannelNumber == MHI_RSC_CHANNEL && queued < MHI_RSC_DOORBELL_BATCH) {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_RING, "channel 104: %llu buffers queued, doorbell deferred", queued);
        } else if (doorbells == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_RING, "slot %u: doorbells not programmed", slot);
        } else {
            MhiWriteDoorbell(doorbells + slot * MHI_DOORBELL_STRIDE, shadow->WritePointer);
            if (burst) MhiStore(&core->DoorbellMode[slot], static_cast<UCHAR>(0));
        }
    }
    // MhiIsBusy stands last because it may take the command ring's lock; the cheaper tests rule
    // out most of the work before it.
    if (config.Direction == MHI_CHANNEL_INBOUND && MhiInactivityOn(instance) && !MhiLoad(&instance->LowPower) &&
        MhiLoad(&core->CurrentExecEnv) == MHI_EE_AMSS && !MhiIsBusy(core))
        MhiStartInactivityTimer(core);
    KeMemoryBarrier();
}

BOOLEAN MhiIsBusy(PMHI_CORE core) {
    // The mask needs no lock and is tried first. Commands don't appear in it, so their ring is
    // compared as well, unless it does not exist yet.
    if (__atomic_load_n(&core->BusyMask, __ATOMIC_SEQ_CST) != 0) return TRUE;
    if (core->CommandShadow == nullptr) return FALSE;
    const MHI_RING_CONTEXT commands = MhiSnapshotCommandRing(core);
    return commands.ReadPointer != commands.WritePointer;
}

MHI_RING_CONTEXT MhiSnapshotCommandRing(PMHI_CORE core) {
    KIRQL irql;
    KeAcquireSpinLock(&core->CommandRingLock, &irql);
    // Copying under the lock gives read and write pointers that belong together. CommandShadow
    // must not be NULL here, which MhiIsBusy tests beforehand.
    const MHI_RING_CONTEXT snapshot = *core->CommandShadow;
    KeReleaseSpinLock(&core->CommandRingLock, irql);
    return snapshot;
}

void MhiWriteDoorbell(PUCHAR doorbell, ULONG64 value) {
    // Ring elements and contexts in memory must be complete before the register write. Otherwise
    // the modem could react to the doorbell and fetch an element that is still old.
    _DataSynchronizationBarrier();
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(doorbell), value);
}

// A refused doorbell isn't recorded here. The queued elements stay in the ring, and a later
// doorbell covers them with its write pointer.
void MhiRingChannelIfAllowed(PMHI_CORE core, ULONG slot) {
    if (MhiCanRingChannelDoorbell(core, slot)) {
        MhiRingChannelDoorbell(core, slot);
        return;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_RING, "slot %u: doorbell deferred", slot);
    MhiWakeFromM1OrM2(core);
}

BOOLEAN MhiWakeFromM1OrM2(PMHI_CORE core) {
    const ULONG state = MhiLoad(&core->MhiState);
    // A modem on its way to M3 is not woken, since that would work against the requested suspend.
    // FALSE means that no wake was written.
    if ((state != MHI_STATE_M1 && state != MHI_STATE_M2) || MhiLoad(&core->RequestedMhiState) == MHI_STATE_M3)
        return FALSE;
    return MhiWriteChannelDoorbell(core, MHI_DEVICE_WAKE_DOORBELL, 1);
}

// Taking and dropping each lock waits for whoever held it at that moment. Whatever stops new
// doorbells has to be set before the call, because a writer that takes a lock after it was passed
// is not waited for. The caller must hold none of these locks.
void MhiWaitForDoorbellWriters(PMHI_CORE core) {
    KIRQL irql;
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) {
        PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
        KeAcquireSpinLock(&lock->Lock, &irql);
        KeReleaseSpinLock(&lock->Lock, irql);
    }
    KeAcquireSpinLock(&core->CommandRingLock, &irql);
    KeReleaseSpinLock(&core->CommandRingLock, irql);
}

// `doorbell` indexes the channel doorbell array directly, not through a channel slot check, so it
// also reaches the special registers: the wake doorbell 127 lies at byte offset 1016.
BOOLEAN MhiWriteChannelDoorbell(PMHI_CORE core, ULONG doorbell, ULONG64 value) {
    const PUCHAR doorbells = MhiLoad(&core->ChannelDoorbells);
    if (doorbells == nullptr) return FALSE;
    MhiWriteDoorbell(doorbells + doorbell * MHI_DOORBELL_STRIDE, value);
    return TRUE;
}

// `lock` must be the one that guards `context`, and the caller must not hold it already;
// MhiSnapshotRing pairs the two for a channel slot.
MHI_RING_CONTEXT MhiSnapshotContext(PMHI_LOCK_ENTRY lock, const MHI_RING_CONTEXT* context) {
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    const MHI_RING_CONTEXT snapshot = *context;
    KeReleaseSpinLock(&lock->Lock, irql);
    return snapshot;
}

MHI_RING_CONTEXT MhiSnapshotRing(PMHI_CORE core, ULONG slot) {
    return MhiSnapshotContext(&core->ChannelLocks[slot], &core->ChannelShadows[slot]);
}

BOOLEAN MhiIsChannelServedInExecEnv(ULONG channel, ULONG ee) { return MhiChannelExecEnv(channel) == ee; }

BOOLEAN MhiIsChannelAllowedInExecEnv(PMHI_CORE core, ULONG slot) {
    PMHI_INSTANCE instance = core->Instance;
    const ULONG ee = MhiLoad(&core->CurrentExecEnv);
    // Nothing reaches the modem for a channel once teardown began (a late state event).
    BOOLEAN allowed = slot < MHI_CHANNEL_SLOTS && instance->ChannelConfig[slot].Direction != MHI_CHANNEL_UNCONFIGURED &&
                      !MhiLoad(&core->PendingCommands[slot].Pending) && !MhiLoad(&instance->TornDown);
    // Runs only after the slot check has passed, because it indexes the channel table.
    if (allowed) allowed = MhiIsChannelServedInExecEnv(instance->ChannelConfig[slot].ChannelNumber, ee);
    if (!allowed && slot < MHI_CHANNEL_SLOTS)
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_RING, "slot %u not allowed: pending %u MHI state %u EE %u", slot,
                    MhiLoad(&core->PendingCommands[slot].Pending),
                    MhiLoad(&core->MhiState), ee);
    return allowed;
}

BOOLEAN MhiIsEventPointerValid(const MHI_RING_CONTEXT* context, ULONG64 n, ULONG64 pointer) {
    const ULONG64 base = context->RingBase;
    // The comparison with the base comes before the subtraction, which would wrap for a lower
    // pointer. An address between two elements is refused too.
    if (n == 0 || pointer < base || (pointer - base) % MHI_ELEMENT_BYTES != 0 || MhiElementIndex(pointer, base) >= n)
        return FALSE;
    const ULONG64 g = MhiElementIndex(context->ReadPointer, base);
    const ULONG64 w = MhiElementIndex(context->WritePointer, base);
    const ULONG64 d = MhiElementIndex(pointer, base);
    // Valid elements run from the read pointer up to, but not including, the write pointer,
    // possibly across the ring's end. With n = 8, read 6 and write 2, indices 6, 7, 0 and 1 pass
    // and 2 to 5 fail. Equal pointers leave nothing valid.
    if (g < w) return g <= d && d < w;
    if (w < g) return d >= g || d < w;
    return FALSE;
}

BOOLEAN MhiEventChannelSlot(PMHI_CORE core, const MHI_RING_ELEMENT* event, PULONG slot) {
    PMHI_INSTANCE instance = core->Instance;
    const ULONG channel = MhiElementChannel(*event);
    const ULONG mapped = channel < MHI_CHANNEL_SLOTS && instance->ChannelMap != nullptr ? instance->ChannelMap[channel]
                                                                                         : MHI_NO_SLOT;
    // The channel number comes from the modem, so it is checked before use as an index. A missing
    // map or a number beyond the table becomes MHI_NO_SLOT and is refused here. On FALSE the
    // caller's slot is not written.
    if (mapped >= MHI_CHANNEL_SLOTS || instance->ChannelConfig[mapped].Direction == MHI_CHANNEL_UNCONFIGURED) {
        MhiCount(&core->Diagnostics.RefusedEvents);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RING, "modem error: event type 0x%x names channel %u outside the channel tables",
                    MhiElementType(*event), channel);
        return FALSE;
    }
    *slot = mapped;
    return TRUE;
}

// Channels 101 and 104 share one ring role. For a channel without a role the result is 0xFFFFFFFF,
// which must be checked before it is used as a ring index.
ULONG MhiGetHardwareChannelEventRing(PMHI_CORE core, ULONG channel) {
    const ULONG* roles = core->Instance->EventRingRoles;
    switch (channel) {
    case 100: return roles[MHI_ROLE_CH100];
    case 101: case MHI_RSC_CHANNEL: return roles[MHI_ROLE_CH101_104];
    case 102: return roles[MHI_ROLE_CH102];
    case 103: return roles[MHI_ROLE_CH103];
    case 105: return roles[MHI_ROLE_CH105];
    case 106: return roles[MHI_ROLE_CH106];
    default:
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_RING, "channel %u has no event ring of its own", channel);
        return 0xFFFFFFFF;
    }
}

// Searches for a free slot starting after the one handed out last. The slot found isn't marked in
// RscInUse here; that is left to the caller. Running out is stored in the cursor, and
// MhiRewindChannelLocked sets it back to the restart value.
ULONG MhiNextRscBufferIndex(PMHI_CORE core) {
    ULONG k = core->RscCursor;
    if (k == MHI_RSC_BUFFER_SLOTS - 1 || k == MHI_RSC_CURSOR_RESTART) {
        k = 0;
    } else if (k < MHI_RSC_BUFFER_SLOTS - 1) {
        ++k;
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_RING, "coalescing buffer table exhausted (cursor %u)", k);
        return MHI_RSC_NO_INDEX;
    }
    ULONG wraps = 0;
    while (core->RscInUse[k]) {
        if (k < MHI_RSC_BUFFER_SLOTS - 1) {
            ++k;
            continue;
        }
        k = 0;
        // The search may start in the middle, so the first wrap ends a partial lap and the second
        // a full one. Starting at 5, it looks at 5 to the end, then at 0 to the end, and then
        // gives up.
        if (++wraps == 2) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_RING, "every coalescing buffer slot in use");
            core->RscCursor = MHI_RSC_NO_INDEX;
            return MHI_RSC_NO_INDEX;
        }
    }
    core->RscCursor = k;
    return k;
}

// The index is taken as 64 bits so that a large value is refused and not cut down to a small one
// that would pass.
BOOLEAN MhiCheckRscBufferIndex(ULONG64 index) {
    if (index < MHI_RSC_BUFFER_SLOTS) return TRUE;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_RING, "modem error: coalescing buffer index %llu", index);
    return FALSE;
}

const UCHAR* MhiGetBusyBitTable() { return MhiBusyBitTable.data(); }

// Empties a channel's ring in both context copies, so MhiRingChannelDoorbell finds nothing queued.
// It takes no lock itself. The request table is cleared without completing anything, so the caller
// must have collected the requests first.
void MhiRewindChannelLocked(PMHI_CORE core, ULONG slot) {
    for (PMHI_RING_CONTEXT context : {&core->ChannelContexts[slot], &core->ChannelShadows[slot]})
        context->ReadPointer = context->WritePointer = context->RingBase;
    const BOOLEAN rsc = core->Instance->ChannelConfig[slot].ChannelNumber == MHI_RSC_CHANNEL;
    // The coalescing channel's table has one entry per buffer slot, the others one per ring
    // element, so the size to clear differs.
    const ULONG entries = rsc ? MHI_RSC_BUFFER_SLOTS : core->Instance->Layout.TransferRingElements;
    RtlZeroMemory(core->RequestTables[slot], entries * sizeof(PMHI_TRANSFER_REQUEST));
    if (rsc) {
        core->RscCursor = MHI_RSC_CURSOR_RESTART;
        RtlZeroMemory(core->RscInUse, sizeof(core->RscInUse));
    }
    // A generation read before the rewind no longer matches afterwards, which shows its holder
    // that the ring has been reset.
    InterlockedIncrement(&core->ResetGeneration[slot]);
}
