// Receive half: buffers kept posted on the receive channel and a delivery
// thread that hands each message to the client in arrival order.
#include "PcieIoInternal.h"

namespace {

void PcieIoRxThread(PVOID context);

// Moves every buffer of DoneList to the client, then to FreeList.
void PcieIoRxDeliver(PPCIEIO_RX_CHANNEL rx) {
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&rx->Lock, &irql);
        if (IsListEmpty(&rx->DoneList)) {
            KeReleaseSpinLock(&rx->Lock, irql);
            break;
        }
        // Between here and the return to FreeList the buffer is on no list and keeps its Done
        // state, so a stray completion for it fails the state check in PcieIoRxComplete.
        auto* buffer = CONTAINING_RECORD(RemoveHeadList(&rx->DoneList), PCIEIO_RX_BUFFER, ListEntry);
        KeReleaseSpinLock(&rx->Lock, irql);
        // The callback runs without the lock, so completions can go on filling DoneList meanwhile.
        // It gets the receive buffer itself, which is posted again later, so the client must copy
        // whatever it needs after returning. When the client is stopped the message is dropped,
        // but the buffer is still recycled.
        if (PcieIoIsStarted(rx->Client) && rx->RxCallback != nullptr)
            rx->RxCallback(rx->Client, buffer->VirtualAddress, buffer->Length, rx->RxContext);
        KeAcquireSpinLock(&rx->Lock, &irql);
        buffer->State = PcieIoBufferFree;
        InsertTailList(&rx->FreeList, &buffer->ListEntry);
        KeReleaseSpinLock(&rx->Lock, irql);
    }
    // The freed buffers are posted by the thread's next refill pass, not here.
    KeSetEvent(&rx->RefillEvent, 0, FALSE);
}

// Serves three events until told to stop. Delivery and the refills signalled by RefillEvent both
// run on this one thread, so client callbacks never overlap each other.
void PcieIoRxThread(PVOID context) {
    auto* rx = static_cast<PPCIEIO_RX_CHANNEL>(context);
    auto* waitBlocks = static_cast<PKWAIT_BLOCK>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KWAIT_BLOCK) * THREAD_WAIT_OBJECTS, PCIEIO_TAG_RX));
    if (waitBlocks == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: no wait blocks for the receive thread", rx->Client->Name);
        return;
    }
    // The order fixes the wait results tested below: index 0 is data, 1 is refill, 2 is stop. If
    // several are already signalled, the lowest index is served first, so waiting messages go out
    // before a stop is seen.
    PVOID objects[] = {&rx->DataEvent, &rx->RefillEvent, &rx->StopEvent};
    for (;;) {
        const NTSTATUS wait =
            KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, waitBlocks);
        if (wait == STATUS_WAIT_0) {
            PcieIoRxDeliver(rx);
        } else if (wait == STATUS_WAIT_0 + 1) {
            // The wait has already consumed the event, so a refill signalled while the client is
            // stopped is lost and has to be signalled again after the start.
            if (PcieIoIsStarted(rx->Client)) PcieIoRxReplenish(rx);
        } else {
            break;
        }
    }
    ExFreePoolWithTag(waitBlocks, PCIEIO_TAG_RX);
}

}  // namespace

// Expects DmaAdapter to be set and BufferCount to be zero on entry, since both are used here
// without being initialised. On failure nothing is freed; what was allocated stays recorded for
// PcieIoRxCleanup.
NTSTATUS PcieIoRxInit(PPCIEIO_CLIENT client, PPCIEIO_CONFIG config) {
    PPCIEIO_RX_CHANNEL rx = &client->Rx;
    rx->Client = client;
    rx->Channel = config->RxChannel;
    rx->BufferSize = config->RxBufferSize;
    rx->RxCallback = config->RxCallback;
    rx->RxContext = config->RxContext;
    KeInitializeEvent(&rx->FlushEvent, NotificationEvent, FALSE);
    // The three thread events reset when a wait takes them, so several signals can merge into one.
    // That loses nothing, because one delivery pass empties DoneList and one refill pass goes on
    // until FreeList is empty or the bus refuses.
    KeInitializeEvent(&rx->DataEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&rx->RefillEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&rx->StopEvent, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&rx->Lock);
    InitializeListHead(&rx->FreeList);
    InitializeListHead(&rx->PendingList);
    InitializeListHead(&rx->DoneList);
    rx->Buffers = static_cast<PPCIEIO_RX_BUFFER>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(PCIEIO_RX_BUFFER) * config->RxBufferCount, PCIEIO_TAG_RX));
    if (rx->Buffers == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
    for (UCHAR i = 0; i < config->RxBufferCount; ++i) {
        PPCIEIO_RX_BUFFER buffer = &rx->Buffers[i];
        buffer->VirtualAddress =
            PcieIoAllocateCommonBuffer(rx->DmaAdapter, rx->BufferSize, PCIEIO_TAG_RX, &buffer->LogicalAddress);
        // A shortage only shrinks the pool: if 16 buffers are asked for and the allocation fails
        // at i = 5, BufferCount stays 5 and the channel runs with Buffers[0] to Buffers[4].
        if (buffer->VirtualAddress == nullptr) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_PCIEIO, "%s: only %u of %u RX buffers", client->Name, i,
                        config->RxBufferCount);
            break;
        }
        ++rx->BufferCount;
        buffer->Index = i + 1u;
        buffer->Owner = rx;
        InsertTailList(&rx->FreeList, &buffer->ListEntry);
    }
    BOOLEAN created = FALSE;
    const NTSTATUS status = PcieIoStartThread(PcieIoRxThread, rx, &rx->Thread, &created);
    if (!NT_SUCCESS(status)) KeSetEvent(&rx->StopEvent, 0, FALSE);  // a thread without a reference ends itself
    return status;
}

// Posts free buffers one by one until none is left or the bus refuses one. With three free
// buffers, three are posted and the fourth pass returns STATUS_SUCCESS; a second call while those
// are still pending posts nothing and returns PCIEIO_STATUS_ALL_POSTED.
NTSTATUS PcieIoRxReplenish(PPCIEIO_RX_CHANNEL rx) {
    if (rx == nullptr) return STATUS_INVALID_PARAMETER;
    for (ULONG posted = 0;; ++posted) {
        KIRQL irql;
        KeAcquireSpinLock(&rx->Lock, &irql);
        if (IsListEmpty(&rx->FreeList)) {
            const BOOLEAN nonePending = IsListEmpty(&rx->PendingList);
            KeReleaseSpinLock(&rx->Lock, irql);
            return posted != 0 || nonePending ? STATUS_SUCCESS : PCIEIO_STATUS_ALL_POSTED;
        }
        auto* buffer = CONTAINING_RECORD(RemoveHeadList(&rx->FreeList), PCIEIO_RX_BUFFER, ListEntry);
        buffer->Length = 0;
        PMHI_TRANSFER_REQUEST request = PcieIoNextRequest(buffer, rx->ChannelHandle, rx->BufferSize);
        // Remembers which posting this is, because the buffer may change hands once the lock is
        // released.
        const ULONG sequence = buffer->Sequence;
        // The buffer must be Posted and on PendingList before the bus sees the request. The
        // completion may arrive before MhiQueueTransfer returns, and would otherwise be ignored as
        // stale.
        buffer->State = PcieIoBufferPosted;
        InsertTailList(&rx->PendingList, &buffer->ListEntry);
        KeReleaseSpinLock(&rx->Lock, irql);
        const MHI_STATUS status = rx->Client->BusInterface.MhiQueueTransfer(request);
        if (status != MHI_STATUS_SUCCESS) {
            KeAcquireSpinLock(&rx->Lock, &irql);
            // While the lock was free, a cancel may have taken the buffer back, and another refill
            // may even have posted it again under a new sequence. Only a buffer still in this same
            // posting is unlinked; otherwise it belongs to someone else.
            if (buffer->State == PcieIoBufferPosted && buffer->Sequence == sequence) {
                RemoveEntryList(&buffer->ListEntry);
                buffer->State = PcieIoBufferFree;
                InsertTailList(&rx->FreeList, &buffer->ListEntry);
            }
            KeReleaseSpinLock(&rx->Lock, irql);
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: channel %u refused RX buffer %u: %s", rx->Client->Name,
                        rx->Channel, buffer->Index, PcieIoMhiStatusToString(status));
            return STATUS_REQUEST_NOT_ACCEPTED;
        }
    }
}

// Finds the buffer from the tag in Context, while CompletionContext carries the channel. A success
// goes to DoneList for delivery and a failure straight back to FreeList, and the matching event
// wakes the thread.
void PcieIoRxComplete(PMHI_COMPLETION_INFO completion) {
    if (completion == nullptr || completion->Kind != MHI_COMPLETION_KIND_TRANSFER) return;
    auto* rx = static_cast<PPCIEIO_RX_CHANNEL>(completion->CompletionContext);
    auto* buffer = PcieIoBufferOfTag<PCIEIO_RX_BUFFER>(rx, completion->Context);
    if (buffer == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "RX completion naming no buffer (%p) ignored", completion->Context);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&rx->Lock, &irql);
    // Both tests are needed: the state catches a buffer that was taken back, the sequence one that
    // was taken back and posted again since.
    if (buffer->State != PcieIoBufferPosted || buffer->Sequence != PcieIoTagSequence(completion->Context)) {
        KeReleaseSpinLock(&rx->Lock, irql);
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PCIEIO, "%s: stale completion of RX buffer %u ignored", rx->Client->Name,
                    buffer->Index);
        return;
    }
    RemoveEntryList(&buffer->ListEntry);
    // Success is judged by the status alone, so a successful transfer of zero bytes is still
    // delivered, with Length 0.
    const BOOLEAN received = completion->Status == MHI_STATUS_SUCCESS;
    if (received) {
        buffer->Length = static_cast<USHORT>(completion->BytesTransferred);
        buffer->State = PcieIoBufferDone;
        InsertTailList(&rx->DoneList, &buffer->ListEntry);
    } else {
        buffer->Length = 0;
        buffer->State = PcieIoBufferFree;
        InsertTailList(&rx->FreeList, &buffer->ListEntry);
    }
    KeReleaseSpinLock(&rx->Lock, irql);
    // An error completion still frees a buffer: the thread must post it again.
    KeSetEvent(received ? &rx->DataEvent : &rx->RefillEvent, 0, FALSE);
}

// Takes back the buffers by bookkeeping alone, without calling the bus; a completion that still
// arrives for one of them is then rejected as stale. Buffers on DoneList are left for delivery.
void PcieIoRxCancelPending(PPCIEIO_RX_CHANNEL rx) {
    if (rx == nullptr) return;
    KIRQL irql;
    KeAcquireSpinLock(&rx->Lock, &irql);
    while (!IsListEmpty(&rx->PendingList)) {
        auto* buffer = CONTAINING_RECORD(RemoveHeadList(&rx->PendingList), PCIEIO_RX_BUFFER, ListEntry);
        buffer->State = PcieIoBufferFree;
        InsertTailList(&rx->FreeList, &buffer->ListEntry);
    }
    KeReleaseSpinLock(&rx->Lock, irql);
    // Set even when nothing was pending, so that a waiter on the flush is released in that case
    // too.
    KeSetEvent(&rx->FlushEvent, 0, FALSE);
}

// Every request queued before the callback is back (see PcieIoTxResetComplete);
// a started client posts its buffers again.
void PcieIoRxResetComplete(PVOID context) {
    auto* rx = static_cast<PPCIEIO_RX_CHANNEL>(context);
    PcieIoRxCancelPending(rx);
    if (rx != nullptr && PcieIoIsStarted(rx->Client)) KeSetEvent(&rx->RefillEvent, 0, FALSE);
}

NTSTATUS PcieIoRxFlush(PPCIEIO_RX_CHANNEL rx) { return PcieIoFlushHalf(rx, PcieIoRxResetComplete, PcieIoRxCancelPending); }

// Stops and joins the thread first, because it reads the buffers freed below. PendingList is not
// looked at, so the bus must have given up its requests before this call.
void PcieIoRxCleanup(PPCIEIO_RX_CHANNEL rx) {
    if (rx->Thread != nullptr) {
        KeSetEvent(&rx->StopEvent, 0, FALSE);
        PcieIoJoinThread(&rx->Thread);
    }
    if (rx->Buffers == nullptr) return;
    // BufferCount, not the configured count, bounds the loop: entries past it never got a common
    // buffer.
    for (UCHAR i = 0; i < rx->BufferCount; ++i)
        PcieIoFreeCommonBuffer(rx->DmaAdapter, rx->BufferSize, rx->Buffers[i].VirtualAddress, rx->Buffers[i].LogicalAddress,
                               PCIEIO_TAG_RX);
    ExFreePoolWithTag(rx->Buffers, PCIEIO_TAG_RX);
    rx->Buffers = nullptr;
    rx->BufferCount = 0;
}
