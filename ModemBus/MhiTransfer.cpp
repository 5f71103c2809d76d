// Transfer queueing on the channel rings.
#include "MhiTransfer.h"

#include "MhiChannel.h"
#include "MhiEngineHooks.h"
#include "MhiInstance.h"
#include "MhiLowPower.h"
#include "MhiReference.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "MhiTrace.h"

namespace {

// Puts client buffers on the channels' transfer rings as elements the modem can read. Single
// requests go through a common path that enters the channel, takes the slot's spin lock and builds
// the elements; a batch does the same once for all its requests. Each build first admits the
// request, then reserves elements through the channel shadow, records the request in the slot's
// request table, publishes the write pointer and rings the doorbell if allowed. Shadow, request
// table and published pointer must move together, so the builders expect the slot lock to be held
// by their caller.
constexpr ULONG MHI_CHANNEL_DL_DATA = 101;

// Rounds up, so one byte over a full element costs a second one. The length is widened before the
// addition, which therefore cannot wrap in 32 bits. A length of 0 would give 0 elements, but
// admission refuses it first.
ULONG64 MhiElementsFor(ULONG length) { return (static_cast<ULONG64>(length) + MHI_MAX_ELEMENT_BYTES - 1) / MHI_MAX_ELEMENT_BYTES; }

BOOLEAN MhiIsInsideHostWindow(PMHI_INSTANCE instance, ULONG64 address, ULONG length) {
    const ULONG64 base = instance->HostMemBase;
    const ULONG64 size = instance->HostMemSize;
    // Compares by subtraction, since address + length could wrap. The first two tests keep both
    // differences from going below zero. With base 0x1000, size 0x1000 and length 0x800, address
    // 0x1800 is the last accepted: 0x800 <= 0x800.
    return address >= base && length <= size && address - base <= size - length;
}

// Steps every request passes: the request itself, the error state, the
// statistics and waking the device. MHI_STATUS_SUCCESS to go on.
MHI_STATUS MhiAdmitRequest(PMHI_CORE core, ULONG slot, const MHI_TRANSFER_REQUEST* request) {
    PMHI_INSTANCE instance = core->Instance;
    const MHI_CHANNEL_CONFIG& config = instance->ChannelConfig[slot];
    if (config.Direction == MHI_CHANNEL_UNCONFIGURED || request->Context == nullptr || request->Length == 0 ||
        !config.ClientRegistered || !MhiIsInsideHostWindow(instance, request->Address, request->Length)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL,
                    "request %p refused: slot %u open %u context %p address 0x%llx length %u", request, slot,
                    config.ClientRegistered, request->Context, request->Address, request->Length);
        return MHI_STATUS_ERROR;
    }
    // Read once, so the error check and the wake-up decision below judge the same state even if
    // the state thread changes it meanwhile.
    const ULONG mhiState = MhiLoad(&core->MhiState);
    if (mhiState == MHI_STATE_SYS_ERR) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "request %p refused: MHI error state", request);
        return MHI_STATUS_DEVICE_NOT_READY;
    }
    // Counted before the wake-up and the room check, so a request refused by either of those is
    // still in this figure.
    MhiCountStat(&core->ChannelStats[slot].QueuedRequests);
    if (mhiState == MHI_STATE_M2 || mhiState == MHI_STATE_M3 || instance->LowPower) {
        if (!MhiLeaveLowPower(instance)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "request %p refused: the device cannot be woken", request);
            return MHI_STATUS_DEVICE_NOT_READY;
        }
        // New work ends the idle period, so an armed inactivity timer must not run on and expire
        // under it.
        if (MhiInactivityOn(instance) && MhiLoad(&instance->InactivityTimerArmed)) MhiStopInactivityTimer(core);
        // The device wake doorbell is tried only for M2. From M3 the request is still admitted;
        // its elements are queued and the doorbell waits until M0 is reached.
        const BOOLEAN woken = mhiState == MHI_STATE_M2 && MhiWriteChannelDoorbell(core, MHI_DEVICE_WAKE_DOORBELL, 1);
        if (!woken && MhiLoad(&core->RequestedMhiState) == MHI_STATE_M0)
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_CHANNEL, "M0 requested: slot %u waits for it", slot);
    }
    return MHI_STATUS_SUCCESS;
}

void MhiPublishWritePointer(PMHI_CORE core, ULONG slot) {
    // The elements must be in memory before the pointer that covers them: the modem may follow the
    // published pointer without a doorbell, and would otherwise read stale elements.
    _DataSynchronizationBarrier();
    core->ChannelContexts[slot].WritePointer = core->ChannelShadows[slot].WritePointer;
}

ULONG MhiElementControl(PMHI_CORE core, ULONG slot, const MHI_TRANSFER_REQUEST* request, BOOLEAN last, BOOLEAN cut) {
    PMHI_INSTANCE instance = core->Instance;
    const MHI_CHANNEL_CONFIG& config = instance->ChannelConfig[slot];
    const BOOLEAN outbound = config.Direction == MHI_CHANNEL_OUTBOUND;
    ULONG control = static_cast<ULONG>(MHI_ELEMENT_TRANSFER) << MHI_ELEMENT_TYPE_SHIFT;
    // Outbound requests of several elements are chained on every channel, so
    // that the modem answers the request once and the completion's chain
    // check holds.
    if (outbound && !last) control |= MHI_TRE_CHAIN;
    // Inbound elements each ask for their own completion, outbound ones only at the end of the
    // chain. An outbound request of three elements has the chain bit on the first two and IEOT on
    // the third. IEOB replaces IEOT when the request was cut, which happens to inbound requests
    // only.
    if (!outbound || last) control |= cut ? MHI_TRE_IEOB : MHI_TRE_IEOT;
    const BOOLEAN moderated = config.ChannelNumber == MHI_CHANNEL_DL_DATA && instance->InterruptModeration != nullptr &&
                              instance->InterruptModeration[MHI_DOUBLE_LENGTH_EVENT_RING] != 0;
    // BEI keeps the completion event from raising an interrupt. It is left out only if the client
    // asked to be notified and the channel is not moderated; on channel 101 a non-zero moderation
    // value overrides the client's flag.
    if (!(request->Flags & MHI_TRANSFER_FLAG_NOTIFY) || moderated) control |= MHI_TRE_BEI;
    return control;
}

MHI_STATUS MhiLockedQueue(PMHI_TRANSFER_REQUEST request, BOOLEAN rsc) {
    if (request == nullptr || request->Channel == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "queue: no request or no channel handle");
        return MHI_STATUS_ERROR;
    }
    ULONG slot;
    // A successful entry must be paired with MhiLeaveInstance on every path after it; a failed one
    // returns at once without leaving.
    const MHI_STATUS entered = MhiEnterChannel(request->Channel, &slot);
    if (entered != MHI_STATUS_SUCCESS) return entered;
    PMHI_CORE core = &request->Channel->Instance->Core;
    MHI_STATUS status = MHI_STATUS_ERROR;
    // Holds each entry point to its kind of channel: the coalescing channel takes only the RSC
    // operation and the others only the plain one, because the two fill the request table by
    // different indexes.
    if (rsc != (core->Instance->ChannelConfig[slot].ChannelNumber == MHI_RSC_CHANNEL)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "queue: channel %u needs the other queue operation",
                    request->Channel->ChannelNumber);
    } else {
        PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
        KIRQL irql;
        KeAcquireSpinLock(&lock->Lock, &irql);
        status = rsc ? MhiBuildRscTransferElement(core, slot, request) : MhiBuildTransferElements(core, slot, request);
        KeReleaseSpinLock(&lock->Lock, irql);
    }
    MhiLeaveInstance(core->Instance);
    return status;
}

}  // namespace

// Holds one element back from the free count: 5 free allow 4, and 1 free allows none. The test for
// 0 keeps the unsigned subtraction from wrapping to a huge count.
ULONG64 MhiRingReservableCount(ULONG slot, const MHI_RING_CONTEXT* context, ULONG64 n) {
    const ULONG64 free = MhiRingFreeCount(slot, context, n);
    return free == 0 ? 0 : free - 1;
}

namespace {

// Takes back what was queued since `writePointer` (slot lock held): the
// elements were never published, so the modem never saw them.
void MhiUnqueueFrom(PMHI_CORE core, ULONG slot, ULONG64 writePointer) {
    PMHI_RING_CONTEXT shadow = &core->ChannelShadows[slot];
    const ULONG64 n = core->Instance->Layout.TransferRingElements;
    for (ULONG64 p = writePointer; p != shadow->WritePointer; p = MhiNextRingPointer(p, shadow->RingBase, n))
        core->RequestTables[slot][(p - shadow->RingBase) / MHI_ELEMENT_BYTES] = nullptr;
    shadow->WritePointer = writePointer;
    MhiPublishWritePointer(core, slot);
}

// A request's elements; published to the modem element by element unless
// `publish` is FALSE (a batch publishes with its last request).
MHI_STATUS MhiBuildElements(PMHI_CORE core, ULONG slot, PMHI_TRANSFER_REQUEST request, BOOLEAN publish) {
    MHI_STATUS status = MhiAdmitRequest(core, slot, request);
    if (status != MHI_STATUS_SUCCESS) return status;
    PMHI_INSTANCE instance = core->Instance;
    const MHI_CHANNEL_CONFIG& config = instance->ChannelConfig[slot];
    PMHI_RING_CONTEXT shadow = &core->ChannelShadows[slot];
    const ULONG64 n = instance->Layout.TransferRingElements;
    const BOOLEAN outbound = config.Direction == MHI_CHANNEL_OUTBOUND;

    const ULONG64 free = MhiRingReservableCount(slot, shadow, n);
    ULONG64 k = MhiElementsFor(request->Length);
    ULONG64 remaining = request->Length;
    // An inbound hardware channel takes a request only if it fits one element; it is neither split
    // nor cut.
    if (!outbound && config.HardwareChannel && k > 1) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "channel %u: %u bytes need %llu elements", config.ChannelNumber,
                    request->Length, k);
        return MHI_HW_CHAN_XFER_ERROR;
    }
    BOOLEAN cut = FALSE;
    if (free < k) {
        // Outbound data is never shortened, so it needs room for the whole request. An inbound
        // buffer may be used in part as long as one element is free.
        if (free == 0 || outbound) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "slot %u: %llu of %llu elements free", slot, free, k);
            return MHI_STATUS_RING_FULL;
        }
        k = free;
        // If 4 elements are needed and 2 are free, two full elements are queued and the rest of
        // the buffer is left unused. The caller still gets success. The product is below the
        // request's length, because fewer elements than needed are used.
        remaining = free * MHI_MAX_ELEMENT_BYTES;
        cut = TRUE;
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "slot %u: request cut to %llu bytes in %llu elements", slot,
                    remaining, k);
    }
    ULONG64 address = request->Address;
    for (ULONG64 i = 0; i < k; ++i) {
        // Taken before the reservation, which moves the write pointer on; it gives the table index
        // of the element being filled.
        const ULONG64 bus = shadow->WritePointer;
        PMHI_RING_ELEMENT element = MhiRingReserveElement(core, shadow, n);
        if (element == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "slot %u: no element after the room check", slot);
            return MHI_STATUS_RING_FULL;
        }
        const ULONG piece = static_cast<ULONG>(remaining < MHI_MAX_ELEMENT_BYTES ? remaining : MHI_MAX_ELEMENT_BYTES);
        element->Pointer = address;
        element->Status = piece;
        element->Control = MhiElementControl(core, slot, request, i + 1 == k, cut);
        // Every element's entry points to the same request, so any ring position of a split
        // request leads back to it.
        core->RequestTables[slot][(bus - shadow->RingBase) / MHI_ELEMENT_BYTES] = request;
        if (publish) MhiPublishWritePointer(core, slot);
        address += piece;
        remaining -= piece;
    }
    // The elements are on the ring by now; only the doorbell is left to a later request on this
    // channel.
    if (request->Flags & MHI_TRANSFER_FLAG_NO_DOORBELL) return MHI_STATUS_SUCCESS;
    MhiRingChannelIfAllowed(core, slot);
    return MHI_STATUS_SUCCESS;
}

}  // namespace

MHI_STATUS MhiBuildTransferElements(PMHI_CORE core, ULONG slot, PMHI_TRANSFER_REQUEST request) {
    return MhiBuildElements(core, slot, request, TRUE);
}

// Queues one coalescing buffer as a single element. Unlike the plain path, it ignores the
// request's flags and never splits or cuts. The caller holds the slot lock.
MHI_STATUS MhiBuildRscTransferElement(PMHI_CORE core, ULONG slot, PMHI_TRANSFER_REQUEST request) {
    MHI_STATUS status = MhiAdmitRequest(core, slot, request);
    if (status != MHI_STATUS_SUCCESS) return status;
    PMHI_RING_CONTEXT shadow = &core->ChannelShadows[slot];
    const ULONG64 n = core->Instance->Layout.TransferRingElements;
    if (MhiElementsFor(request->Length) > 1) return MHI_HW_CHAN_XFER_ERROR;
    // Address and length share one 64-bit field, so the buffer's last byte must still lie within
    // the address bits. A buffer at 0xFFFFFFFFF000 may be 0x1000 bytes long, but not 0x1001.
    if ((request->Address + request->Length - 1) > MHI_RSC_ADDRESS_MASK) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "coalescing buffer 0x%llx beyond 48 address bits", request->Address);
        return MHI_STATUS_ERROR;
    }
    if (MhiRingReservableCount(slot, shadow, n) == 0) return MHI_STATUS_RING_FULL;
    const ULONG buffer = MhiNextRscBufferIndex(core);
    if (buffer == MHI_RSC_NO_INDEX) return MHI_STATUS_RING_FULL;
    PMHI_RING_ELEMENT element = MhiRingReserveElement(core, shadow, n);
    if (element == nullptr) return MHI_STATUS_RING_FULL;
    element->Pointer = request->Address | (static_cast<ULONG64>(request->Length) << MHI_RSC_LENGTH_SHIFT);
    // The element carries the buffer index here where a plain transfer carries its length.
    element->Status = buffer;
    element->Control = static_cast<ULONG>(MHI_ELEMENT_RSC_TRANSFER) << MHI_ELEMENT_TYPE_SHIFT;
    // Marked only after the element is reserved, so the early returns above have no mark to undo.
    core->RscInUse[buffer] = 1;
    // Indexed by buffer, not by ring position as on the other channels; a lookup on this slot must
    // start from the buffer index.
    core->RequestTables[slot][buffer] = request;
    MhiPublishWritePointer(core, slot);
    MhiRingChannelIfAllowed(core, slot);
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS MhiQueueTransfer(PMHI_TRANSFER_REQUEST request) { return MhiLockedQueue(request, FALSE); }

MHI_STATUS MhiQueueRscTransfer(PMHI_TRANSFER_REQUEST request) { return MhiLockedQueue(request, TRUE); }

// Needs at least two requests, all on one channel, since one slot lock covers the whole batch.
// Every failure comes back as MHI_STATUS_ERROR; the specific status of a failed build appears only
// in the trace.
MHI_STATUS MhiQueueTransfers(PMHI_TRANSFER_REQUEST requests, ULONG count) {
    if (requests == nullptr || count < 2) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "queue of %u requests refused", count);
        return MHI_STATUS_ERROR;
    }
    const MHI_CHANNEL_HANDLE channel = requests[0].Channel;
    for (ULONG i = 1; i < count; ++i) {
        if (requests[i].Channel != channel) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "queue of %u requests refused: request %u on another channel",
                        count, i);
            return MHI_STATUS_ERROR;
        }
    }
    ULONG slot;
    const MHI_STATUS entered = MhiEnterChannel(channel, &slot);
    if (entered != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;
    PMHI_CORE core = &channel->Instance->Core;
    if (core->Instance->ChannelConfig[slot].ChannelNumber == MHI_RSC_CHANNEL) {
        MhiLeaveInstance(core->Instance);
        return MHI_STATUS_ERROR;
    }
    // All or nothing: the batch's elements are published with its last
    // request, so one that fails takes the whole batch back before the modem
    // (which follows the published write pointer in burst mode) sees any.
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    // The point to roll back to. The lock stays held until the batch is complete or taken back, so
    // no other request can land in between.
    const ULONG64 start = core->ChannelShadows[slot].WritePointer;
    MHI_STATUS status = MHI_STATUS_SUCCESS;
    ULONG i = 0;
    for (; i < count && status == MHI_STATUS_SUCCESS; ++i) {
        const BOOLEAN last = i + 1 == count;
        // Written into the caller's own request. In a batch of three, requests 0 and 1 are neither
        // published nor rung; the first publish of request 2 exposes them all.
        if (!last) requests[i].Flags |= MHI_TRANSFER_FLAG_NO_DOORBELL;
        status = MhiBuildElements(core, slot, &requests[i], last);
    }
    if (status != MHI_STATUS_SUCCESS) MhiUnqueueFrom(core, slot, start);
    KeReleaseSpinLock(&lock->Lock, irql);
    MhiLeaveInstance(core->Instance);
    if (status == MHI_STATUS_SUCCESS) return MHI_STATUS_SUCCESS;
    // The loop steps `i` once more after a failure, hence the minus one: if request 2 of 4 fails,
    // `i` is 3 here.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "request %u of %u not queued (%s): none of the batch queued", i - 1,
                count, MhiStatusName(status));
    return MHI_STATUS_ERROR;
}
