// The line-state service on channels 18 and 19.
#include "MhiLineState.h"

#include "MhiBusInterface.h"
#include "MhiChannel.h"
#include "MhiDevice.h"
#include "MhiReference.h"
#include "MhiRingOps.h"
#include "MhiTrace.h"
#include "MhiTransfer.h"
#include "src/MhiOS.h"

#include <initializer_list>

namespace {

// Carries serial line bits between host and modem as 20-byte messages, on one channel for each
// direction. Buffers are attached first, the channels are opened at mission-mode entry, and only
// then does MhiSetModemSignals accept bits. Completions come back to the Tx and Rx callbacks,
// which find the core and the slot from the request, update the indexes and the target channel's
// notice under the line-state mutex, and call the client after releasing it. The modem's messages
// land in posted receive buffers, which are queued again once handled.
constexpr ULONG MHI_LINE_STATE_PAYLOAD = 4;
// Other bits a caller passes are masked off before the message is sent.
constexpr ULONG MHI_LINE_STATE_HOST_BITS = MHI_LINE_STATE_DTR | MHI_LINE_STATE_RTS;

PMHI_LINE_STATE MhiLineStateOf(PMHI_CORE core) { return core->LineState; }

// Waits at most 50 ms. On FALSE the mutex is not held, so the caller must leave the indexes alone
// and must not release it.
BOOLEAN MhiLockLineState(PMHI_CORE core) {
    return MhiOsWaitForObject(&core->LineStateMutex, MHI_LINE_STATE_LOCK_MS) == MHI_STATUS_SUCCESS;
}

// Both addresses name the same buffer: the driver reads and writes through the host address, while
// the request carries the bus address. Slot 3 has its message at offset 3 * 20 = 60 in both, and
// 1024 slots take 20480 bytes. The request's channel is filled in later by MhiBindSide.
void MhiPrepareSide(MHI_LINE_STATE_SIDE* side, PUCHAR host, ULONG64 bus) {
    for (ULONG i = 0; i < MHI_LINE_STATE_SLOTS; ++i) {
        MHI_LINE_STATE_SLOT& slot = side->Slots[i];
        slot.Message = reinterpret_cast<PMHI_LINE_STATE_MESSAGE>(host + i * sizeof(MHI_LINE_STATE_MESSAGE));
        slot.Request.Address = bus + i * sizeof(MHI_LINE_STATE_MESSAGE);
        slot.Request.Length = sizeof(MHI_LINE_STATE_MESSAGE);
        slot.Request.Flags = MHI_TRANSFER_FLAG_NOTIFY;
    }
}

// Runs after both channels are open, because the handles do not exist when the slots are built.
// MhiCoreOfCompletion needs the handle to get from a request back to its core.
void MhiBindSide(MHI_LINE_STATE_SIDE* side, MHI_CHANNEL_HANDLE channel) {
    for (MHI_LINE_STATE_SLOT& slot : side->Slots) slot.Request.Channel = channel;
}

// The slot a completed request belongs to, or MHI_LINE_STATE_SLOTS.
ULONG MhiSlotOfRequest(const MHI_LINE_STATE_SIDE* side, PVOID request) {
    const auto base = reinterpret_cast<ULONG_PTR>(&side->Slots[0].Request);
    const auto at = reinterpret_cast<ULONG_PTR>(request);
    // Only an address exactly at the start of a slot's request passes: one slot size above the
    // base gives index 1, one byte above it gives a remainder and is refused.
    if (at < base || (at - base) % sizeof(MHI_LINE_STATE_SLOT) != 0) return MHI_LINE_STATE_SLOTS;
    const ULONG_PTR index = (at - base) / sizeof(MHI_LINE_STATE_SLOT);
    return index < MHI_LINE_STATE_SLOTS ? static_cast<ULONG>(index) : MHI_LINE_STATE_SLOTS;
}

// The core a line-state completion belongs to; the request's channel names it.
PMHI_CORE MhiCoreOfCompletion(PMHI_COMPLETION_INFO completion) {
    // Each request is queued with its own address as context, so the completion's context leads
    // back to the request.
    auto* request = completion != nullptr ? static_cast<PMHI_TRANSFER_REQUEST>(completion->Context) : nullptr;
    if (request == nullptr || request->Channel == nullptr || request->Channel->Instance == nullptr) return nullptr;
    PMHI_CORE core = &request->Channel->Instance->Core;
    // Once the slots have been freed, a completion finds no line state and its callback returns
    // without doing anything.
    return core->LineState != nullptr ? core : nullptr;
}

// The slot of a configured channel, or MHI_CHANNEL_SLOTS.
ULONG MhiConfiguredSlot(PMHI_INSTANCE instance, ULONG channel) {
    // The number may come straight from a modem message, where a byte can hold up to 255, so it is
    // checked before it indexes the map.
    if (channel >= MHI_CHANNEL_SLOTS) return MHI_CHANNEL_SLOTS;
    const ULONG slot = instance->ChannelMap[channel];
    if (slot >= MHI_CHANNEL_SLOTS || instance->ChannelConfig[slot].Direction == MHI_CHANNEL_UNCONFIGURED)
        return MHI_CHANNEL_SLOTS;
    return slot;
}

// Fills the target slot's notice (line-state mutex held).
void MhiFillNotice(PMHI_CORE core, ULONG slot, ULONG channel) {
    PMHI_LINE_STATE state = MhiLineStateOf(core);
    PMHI_CHANNEL_RECORD record = MhiChannelRecordOfSlot(core, slot);
    MHI_COMPLETION_INFO& notice = state->Notices[slot];
    notice = {};
    notice.Kind = MHI_COMPLETION_KIND_LINE_STATE;
    // Notices are indexed by slot but the modem's bits by channel number. A send completion leaves
    // the bits unchanged, so its notice repeats the last state received, or 0 when there was none.
    notice.LineState = state->ModemBits[channel];
    notice.Context = record->CompletionContext;
    notice.CompletionContext = record->CompletionContext;
    notice.Status = MHI_STATUS_SUCCESS;
}

// Calls the target channel's client, when it has one (no lock held).
void MhiDeliverNotice(PMHI_CORE core, ULONG slot) {
    PMHI_CHANNEL_RECORD record = MhiChannelRecordOfSlot(core, slot);
    // A refused entry returns without a leave; an accepted one must reach MhiLeaveClientCall, even
    // when no callback is set.
    if (!MhiLoad(&core->Instance->ChannelConfig[slot].ClientRegistered) || !MhiEnterClientCall(record)) return;
    const MHI_TRANSFER_COMPLETION_CALLBACK callback = MhiLoad(&record->CompletionCallback);
    // The client gets a pointer to the shared entry, not a copy, and the next notice for the same
    // channel overwrites it.
    if (callback != nullptr) callback(&MhiLineStateOf(core)->Notices[slot]);
    MhiLeaveClientCall(record);
}

// Only logs. The completion is still handled by the slot its request belongs to, not by the
// expected one.
void MhiCheckIndex(PCSTR side, ULONG slot, ULONG expected) {
    if (slot != expected)
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "line state: %s slot %u completed, %u expected", side, slot,
                    expected);
}

// Nothing of the channel's ring is outstanding.
BOOLEAN MhiIsChannelIdle(MHI_CHANNEL_HANDLE channel) {
    ULONG slot;
    // A handle that resolves to no slot counts as not idle, so the caller does not rewind indexes
    // for it.
    if (!MhiChannelSlotOfHandle(channel, &slot)) return FALSE;
    const MHI_RING_CONTEXT ring = MhiSnapshotRing(&channel->Instance->Core, slot);
    return ring.ReadPointer == ring.WritePointer;
}

// Posts receive buffers from slot 0 on; 0, or 1 when one is refused.
ULONG MhiPostReceiveBuffers(PMHI_CORE core) {
    PMHI_LINE_STATE state = MhiLineStateOf(core);
    // One ring element stays free: 256 elements leave room for 255 buffers, while 2048 would leave
    // 2047 and be capped at 1014.
    const ULONG64 room = core->Instance->Layout.TransferRingElements - 1;
    const ULONG count = room < MHI_LINE_STATE_RECEIVE_POSTED ? static_cast<ULONG>(room) : MHI_LINE_STATE_RECEIVE_POSTED;
    // Set before the first buffer is queued, because the receive completion counts its indexes
    // modulo this value. The caller holds the line-state mutex throughout.
    state->ReceivePosted = count;
    for (ULONG i = 0; i < count; ++i) {
        MHI_TRANSFER_REQUEST& request = state->Receive.Slots[i].Request;
        request.Context = &request;
        const MHI_STATUS status = MhiQueueTransfer(&request);
        if (status != MHI_STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "line state: receive buffer %u of %u not posted: %s", i, count,
                        MhiStatusName(status));
            return 1;
        }
        // With 255 buffers the last step gives (254 + 1) % 255 = 0, so the write index meets the
        // read index again when all are posted.
        state->Receive.WriteIndex = (i + 1) % count;
    }
    return 0;
}

// The line bits of an entered channel.
MHI_STATUS MhiSendModemSignals(MHI_CHANNEL_HANDLE channel, ULONG bits) {
    PMHI_CORE core = &channel->Instance->Core;
    PMHI_LINE_STATE state = MhiLineStateOf(core);
    // Up is read without the mutex; it is set only after the slots are bound to their channels.
    if (state == nullptr || !MhiLoad(&state->Up)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "line bits 0x%x for channel %u: line-state service not up", bits,
                    channel->ChannelNumber);
        return MHI_STATUS_DEVICE_NOT_READY;
    }
    if (!MhiLockLineState(core)) return MHI_STATUS_ERROR;
    MHI_LINE_STATE_SIDE& send = state->Send;
    const ULONG w = send.WriteIndex;
    // One slot stays unused so that equal indexes can only mean empty. With ReadIndex 0 and w 1023
    // the next index is 0, so the side is full at 1023 messages.
    if ((w + 1) % MHI_LINE_STATE_SLOTS == send.ReadIndex) {
        MhiOsReleaseMutex(&core->LineStateMutex);
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "line bits for channel %u: no free slot", channel->ChannelNumber);
        return MHI_STATUS_ERROR;
    }
    // Advancing the index under the mutex claims slot w, so another sender takes the next slot and
    // this one can be queued after the mutex is released.
    send.WriteIndex = (w + 1) % MHI_LINE_STATE_SLOTS;
    MHI_LINE_STATE_SLOT& slot = send.Slots[w];
    slot.Request.Context = &slot.Request;
    slot.TargetChannel = channel->ChannelNumber;
    *slot.Message = {};
    slot.Message->Magic = MHI_LINE_STATE_MAGIC;
    slot.Message->Id = MHI_LINE_STATE_HOST;
    slot.Message->Channel = static_cast<UCHAR>(channel->ChannelNumber & 0xFF);
    slot.Message->Size = MHI_LINE_STATE_PAYLOAD;
    slot.Message->Bits = bits & MHI_LINE_STATE_HOST_BITS;
    MhiOsReleaseMutex(&core->LineStateMutex);
    const MHI_STATUS queued = MhiQueueTransfer(&slot.Request);
    if (queued == MHI_STATUS_SUCCESS) return MHI_STATUS_SUCCESS;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "line bits for channel %u not sent: %s", channel->ChannelNumber,
                MhiStatusName(queued));
    // Give the slot back when no later message took the one after it.
    if (MhiLockLineState(core)) {
        // If slot 5 failed and the index is still 6, it goes back to 5. If another sender has
        // moved it to 7, slot 5 stays taken, since stepping back would hand out slot 6 while it is
        // in use.
        if (send.WriteIndex == (w + 1) % MHI_LINE_STATE_SLOTS) {
            send.WriteIndex = w;
            slot.Request.Context = nullptr;
        }
        MhiOsReleaseMutex(&core->LineStateMutex);
    }
    return MHI_STATUS_ERROR;
}

}  // namespace

MHI_STATUS MhiAttachLineStateBuffers(PMHI_CORE core, PUCHAR sendHost, ULONG64 sendBus, PUCHAR receiveHost,
                                     ULONG64 receiveBus) {
    if (sendHost == nullptr || receiveHost == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "line state: message buffers missing");
        return MHI_STATUS_ERROR;
    }
    // Slots from an earlier preparation are released first, closing their channels; missing
    // buffers were refused above, before touching them.
    MhiFreeLineStateSlots(core);
    auto* state = static_cast<PMHI_LINE_STATE>(MhiOsAllocatePool(sizeof(MHI_LINE_STATE)));
    if (state == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "line state: slot allocation failed");
        return MHI_STATUS_ALLOC_ERROR;
    }
    // The zeroes matter: null channel handles make MhiOpenLineStateChannels open them, and Up at 0
    // refuses line bits until then.
    MhiOsZeroMemory(state, sizeof(*state));
    MhiPrepareSide(&state->Send, sendHost, sendBus);
    MhiPrepareSide(&state->Receive, receiveHost, receiveBus);
    // Stored only when both sides are complete, so nobody reaches half-built slots through the
    // core.
    core->LineState = state;
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS MhiPrepareLineStateSlots(PMHI_INSTANCE instance, PDEVICE_CONTEXT deviceContext) {
    const MHI_COMMON_BUFFER& send = deviceContext->LineStatePoolA;
    const MHI_COMMON_BUFFER& receive = deviceContext->LineStatePoolB;
    // Both pools are checked before use, because the slot addresses are computed without any
    // further bounds check.
    if (send.Length < MHI_LINE_STATE_POOL_BYTES || receive.Length < MHI_LINE_STATE_POOL_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "line state: pools of %u and %u bytes", send.Length, receive.Length);
        return MHI_STATUS_ERROR;
    }
    return MhiAttachLineStateBuffers(&instance->Core, static_cast<PUCHAR>(send.VirtualAddress),
                                     static_cast<ULONG64>(send.LogicalAddress.QuadPart),
                                     static_cast<PUCHAR>(receive.VirtualAddress),
                                     static_cast<ULONG64>(receive.LogicalAddress.QuadPart));
}

void MhiFreeLineStateSlots(PMHI_CORE core) {
    if (core->LineState == nullptr) return;
    // The service's own channels let go of the instance record like a client's.
    for (MHI_CHANNEL_HANDLE channel : {core->LineState->OutChannel, core->LineState->InChannel})
        if (channel != nullptr) MhiCloseChannel(channel);
    // The channels are closed before this, as their queued requests lie inside the block being
    // freed.
    MhiOsFreePool(core->LineState);
    // Makes a repeated call return at once.
    core->LineState = nullptr;
}

ULONG MhiOpenLineStateChannels(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    PMHI_LINE_STATE state = MhiLineStateOf(core);
    if (state == nullptr) return 1;
    // Once the service is up the handles and slot bindings are kept, and only the buffers are
    // looked at again.
    if (!MhiLoad(&state->Up)) {
        // A handle left from an attempt that failed later on is reused rather than opened a second
        // time.
        if (state->OutChannel == nullptr &&
            MhiOpenChannel(&state->OutChannel, MHI_CHANNEL_LINE_STATE_OUT, instance, MhiLineStateTxComplete, nullptr,
                           MhiLineStateResetDone, nullptr) != MHI_STATUS_SUCCESS)
            return 1;
        if (state->InChannel == nullptr &&
            MhiOpenChannel(&state->InChannel, MHI_CHANNEL_LINE_STATE_IN, instance, MhiLineStateRxComplete, nullptr,
                           MhiLineStateResetDone, nullptr) != MHI_STATUS_SUCCESS)
            return 1;
        MhiBindSide(&state->Send, state->OutChannel);
        MhiBindSide(&state->Receive, state->InChannel);
    }
    if (!MhiLockLineState(core)) return 1;
    // A later mission-mode entry without a recovery in between finds its
    // buffers still with the modem: only a rewound ring starts again.
    if (MhiIsChannelIdle(state->OutChannel)) state->Send.ReadIndex = state->Send.WriteIndex = 0;
    // Stays 0 when the buffers are still with the modem, so that case also ends with the service
    // up.
    ULONG posted = 0;
    if (MhiIsChannelIdle(state->InChannel)) {
        // Posting starts from slot 0, so both indexes must start there too.
        state->Receive.ReadIndex = state->Receive.WriteIndex = 0;
        posted = MhiPostReceiveBuffers(core);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL, "line state: receive buffers still posted");
    }
    MhiOsReleaseMutex(&core->LineStateMutex);
    if (posted != 0) return 1;
    // Set last, so no line bits are accepted before the receive buffers are posted.
    MhiStore(&state->Up, static_cast<UCHAR>(1));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CHANNEL, "line state up: %u receive buffers", state->ReceivePosted);
    return 0;
}

MHI_STATUS MhiSetModemSignals(MHI_CHANNEL_HANDLE channel, ULONG bits) {
    ULONG slot;
    const MHI_STATUS entered = MhiEnterChannel(channel, &slot);
    // A failed entry takes nothing that needs releasing; a successful one is paired with
    // MhiLeaveInstance below, whatever the send returns.
    if (entered != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "line bits 0x%x: no channel", bits);
        return entered == MHI_STATUS_DEV_NOT_FOUND ? MHI_STATUS_DEVICE_NOT_READY : MHI_STATUS_ERROR;
    }
    const MHI_STATUS status = MhiSendModemSignals(channel, bits);
    MhiLeaveInstance(channel->Instance);
    return status;
}

void MhiLineStateTxComplete(PMHI_COMPLETION_INFO completion) {
    PMHI_CORE core = MhiCoreOfCompletion(completion);
    if (core == nullptr) return;
    PMHI_LINE_STATE state = MhiLineStateOf(core);
    if (!MhiLockLineState(core)) return;
    MHI_LINE_STATE_SIDE& send = state->Send;
    const ULONG index = MhiSlotOfRequest(&send, completion->Context);
    // Nothing has been changed yet, so a request outside the send slots leaves the indexes as they
    // were.
    if (index == MHI_LINE_STATE_SLOTS) {
        MhiOsReleaseMutex(&core->LineStateMutex);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "line state: completion of a foreign request %p", completion->Context);
        return;
    }
    MhiCheckIndex("send", index, send.ReadIndex);
    MHI_LINE_STATE_SLOT& slot = send.Slots[index];
    const ULONG channel = slot.TargetChannel;
    const ULONG target = MhiConfiguredSlot(core->Instance, channel);
    // The notice is filled while the mutex is held, but the client is called after the release, so
    // its callback does not run under the lock.
    if (target != MHI_CHANNEL_SLOTS) MhiFillNotice(core, target, channel);
    slot.Request.Context = nullptr;
    *slot.Message = {};
    // Frees one slot for senders; it comes after the slot is cleared, and the mutex keeps a sender
    // from filling it in between.
    send.ReadIndex = (send.ReadIndex + 1) % MHI_LINE_STATE_SLOTS;
    MhiOsReleaseMutex(&core->LineStateMutex);
    if (target != MHI_CHANNEL_SLOTS) MhiDeliverNotice(core, target);
}

void MhiLineStateRxComplete(PMHI_COMPLETION_INFO completion) {
    PMHI_CORE core = MhiCoreOfCompletion(completion);
    if (core == nullptr) return;
    PMHI_LINE_STATE state = MhiLineStateOf(core);
    if (!MhiLockLineState(core)) return;
    MHI_LINE_STATE_SIDE& receive = state->Receive;
    const ULONG index = MhiSlotOfRequest(&receive, completion->Context);
    // A posted count of 0 is refused as well, since the index steps below divide by it.
    if (index == MHI_LINE_STATE_SLOTS || state->ReceivePosted == 0) {
        MhiOsReleaseMutex(&core->LineStateMutex);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "line state: completion of a foreign request %p", completion->Context);
        return;
    }
    MhiCheckIndex("receive", index, receive.ReadIndex);
    MHI_LINE_STATE_SLOT& slot = receive.Slots[index];
    // Copied out because the buffer is cleared here and later goes back to the modem, while the
    // message is still needed.
    const MHI_LINE_STATE_MESSAGE message = *slot.Message;
    // A mismatch is only logged; the channel and bits are used all the same.
    if (message.Magic != MHI_LINE_STATE_MAGIC || message.Id != MHI_LINE_STATE_MODEM || message.Size != MHI_LINE_STATE_PAYLOAD)
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "line state: modem message magic 0x%x id 0x%x size %u taken as is",
                    message.Magic, message.Id, message.Size);
    *slot.Message = {};
    receive.ReadIndex = (receive.ReadIndex + 1) % state->ReceivePosted;
    // Both indexes move together, since one buffer was consumed and the same one is given back:
    // with 255 posted, 254 steps to 0.
    receive.WriteIndex = (receive.WriteIndex + 1) % state->ReceivePosted;
    const ULONG target = MhiConfiguredSlot(core->Instance, message.Channel);
    if (target != MHI_CHANNEL_SLOTS) {
        // A valid target means the channel number passed the range check in MhiConfiguredSlot, so
        // it can index the array.
        state->ModemBits[message.Channel] = message.Bits;
        MhiFillNotice(core, target, message.Channel);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "line state: modem lines for channel %u dropped", message.Channel);
    }
    MhiOsReleaseMutex(&core->LineStateMutex);
    if (target != MHI_CHANNEL_SLOTS) MhiDeliverNotice(core, target);
    // Queued again only after the message was copied and the client called. Unlike the send side,
    // the request keeps its context, so it can be reused unchanged. A refusal is logged and not
    // retried here.
    const MHI_STATUS requeued = MhiQueueTransfer(&slot.Request);
    if (requeued != MHI_STATUS_SUCCESS)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "line state: receive buffer %u not posted again: %s", index,
                    MhiStatusName(requeued));
}

// Both channels are opened with this callback, and it has nothing to do: MhiOpenLineStateChannels
// rewinds the indexes itself when it finds a ring idle.
void MhiLineStateResetDone(PVOID context) { UNREFERENCED_PARAMETER(context); }
