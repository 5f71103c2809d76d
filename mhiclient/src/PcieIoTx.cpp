// Transmit half: a fixed pool of buffers, synchronous, timed and
// asynchronous sends, flush and cancel.
#include "PcieIoInternal.h"

namespace {

// Takes a free buffer for a send; NULL when every buffer is in flight.
PPCIEIO_TX_BUFFER PcieIoTxTakeFree(PPCIEIO_TX_CHANNEL tx, PVOID data, USHORT length,
                                   PCIEIO_TX_COMPLETION_CALLBACK routine, PVOID context, PULONG sequence) {
    KIRQL irql;
    // The lock covers the whole preparation, so a flush or completion never sees a half-filled
    // buffer. The copy does not check the size; PcieIoTxCheckSend has to run first.
    KeAcquireSpinLock(&tx->Lock, &irql);
    PPCIEIO_TX_BUFFER buffer = nullptr;
    if (!IsListEmpty(&tx->FreeList)) {
        buffer = CONTAINING_RECORD(RemoveHeadList(&tx->FreeList), PCIEIO_TX_BUFFER, ListEntry);
        RtlCopyMemory(buffer->VirtualAddress, data, length);
        // Length holds the number of bytes reported by the completion, not the size of the
        // request, so it starts at 0.
        buffer->Length = 0;
        PcieIoNextRequest(buffer, tx->ChannelHandle, length);
        buffer->CompletionRoutine = routine;
        buffer->CompletionContext = context;
        buffer->WaitState = PcieIoWaitWaiting;
        buffer->State = PcieIoBufferPosted;
        *sequence = buffer->Sequence;
        // This is a notification event and stays set after the buffer's previous send. Without the
        // clear, the new writer would wake at once.
        KeClearEvent(&buffer->CompletionEvent);
        InsertTailList(&tx->PendingList, &buffer->ListEntry);
    }
    KeReleaseSpinLock(&tx->Lock, irql);
    return buffer;
}

// The caller must hold tx->Lock. Only a Posted buffer is on PendingList; a Done one is on no list,
// so unlinking it would corrupt whatever its stale links point to.
void PcieIoTxReturnLocked(PPCIEIO_TX_CHANNEL tx, PPCIEIO_TX_BUFFER buffer) {
    if (buffer->State == PcieIoBufferPosted) RemoveEntryList(&buffer->ListEntry);
    buffer->State = PcieIoBufferFree;
    buffer->CompletionRoutine = nullptr;
    buffer->CompletionContext = nullptr;
    InsertTailList(&tx->FreeList, &buffer->ListEntry);
}

// Hands the buffer to the bus driver; a refusal gives it back at once.
NTSTATUS PcieIoTxQueue(PPCIEIO_TX_CHANNEL tx, PPCIEIO_TX_BUFFER buffer) {
    // Called without the lock, since the completion, which takes the same lock, may run before
    // this returns.
    const MHI_STATUS status = tx->Client->BusInterface.MhiQueueTransfer(buffer->Request);
    if (status == MHI_STATUS_SUCCESS) return STATUS_SUCCESS;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: channel %u refused buffer %u: %s", tx->Client->Name, tx->Channel,
                buffer->Index, PcieIoMhiStatusToString(status));
    KIRQL irql;
    KeAcquireSpinLock(&tx->Lock, &irql);
    // This clears the completion routine without calling it, so a refused asynchronous send is
    // reported by the return value alone.
    PcieIoTxReturnLocked(tx, buffer);
    KeReleaseSpinLock(&tx->Lock, irql);
    return STATUS_REQUEST_CANCELED;
}

// Shared entry check of the synchronous and asynchronous sends. A length equal to the buffer size
// passes and one byte more is refused. Empty messages are refused as well, because a completed
// Length of 0 later stands for a failed transfer.
NTSTATUS PcieIoTxCheckSend(PPCIEIO_CLIENT client, PVOID data, USHORT length) {
    if (client == nullptr || data == nullptr || length == 0) return STATUS_INVALID_PARAMETER;
    if (!PcieIoIsStarted(client)) return STATUS_REQUEST_NOT_ACCEPTED;
    // A cut message would reach the modem as a different, valid-looking one.
    if (length > client->Tx.BufferSize) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: %u-byte message exceeds the %u-byte buffers", client->Name,
                    length, client->Tx.BufferSize);
        return STATUS_INVALID_BUFFER_SIZE;
    }
    return STATUS_SUCCESS;
}

// The writer stopped waiting: it returns the buffer itself when the
// completion already came, otherwise leaves it to the completion or a flush.
void PcieIoTxAbandon(PPCIEIO_TX_CHANNEL tx, PPCIEIO_TX_BUFFER buffer, ULONG sequence) {
    KIRQL irql;
    KeAcquireSpinLock(&tx->Lock, &irql);
    // A different sequence means a flush took the buffer back and another send now uses it, so it
    // must not be touched. With the same sequence, a Free state means a flush already returned it
    // and nothing is left to do.
    if (buffer->Sequence == sequence) {
        if (buffer->State == PcieIoBufferDone)
            PcieIoTxReturnLocked(tx, buffer);
        else if (buffer->State == PcieIoBufferPosted)
            buffer->WaitState = PcieIoWaitAbandoned;
    }
    KeReleaseSpinLock(&tx->Lock, irql);
}

// The completion event fired: the writer returns its buffer and learns the outcome.
NTSTATUS PcieIoTxCollect(PPCIEIO_TX_CHANNEL tx, PPCIEIO_TX_BUFFER buffer, ULONG sequence) {
    // This result stands when a flush, not a completion, set the event: the buffer is then no
    // longer Done under this sequence.
    NTSTATUS status = STATUS_REQUEST_ABORTED;
    KIRQL irql;
    KeAcquireSpinLock(&tx->Lock, &irql);
    if (buffer->Sequence == sequence && buffer->State == PcieIoBufferDone) {
        // PcieIoTxComplete stores 0 for a failed transfer, so the length doubles as the outcome.
        status = buffer->Length != 0 ? STATUS_SUCCESS : STATUS_REQUEST_NOT_ACCEPTED;
        PcieIoTxReturnLocked(tx, buffer);
    }
    KeReleaseSpinLock(&tx->Lock, irql);
    return status;
}

}  // namespace

// Expects DmaAdapter to be set and BufferCount to be zero on entry. Unlike the receive side, it
// needs the full pool: if the third buffer fails, the call fails with BufferCount at 2, and
// PcieIoTxCleanup frees those two.
NTSTATUS PcieIoTxInit(PPCIEIO_CLIENT client, PPCIEIO_CONFIG config) {
    PPCIEIO_TX_CHANNEL tx = &client->Tx;
    tx->Client = client;
    tx->Channel = config->TxChannel;
    tx->BufferSize = config->TxBufferSize;
    tx->SendTimeout = config->TxTimeout;
    KeInitializeEvent(&tx->FlushEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&tx->Lock);
    InitializeListHead(&tx->FreeList);
    InitializeListHead(&tx->PendingList);
    tx->Buffers = static_cast<PPCIEIO_TX_BUFFER>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(PCIEIO_TX_BUFFER) * config->TxBufferCount, PCIEIO_TAG_TX));
    if (tx->Buffers == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
    for (UCHAR i = 0; i < config->TxBufferCount; ++i) {
        PPCIEIO_TX_BUFFER buffer = &tx->Buffers[i];
        buffer->VirtualAddress =
            PcieIoAllocateCommonBuffer(tx->DmaAdapter, tx->BufferSize, PCIEIO_TAG_TX, &buffer->LogicalAddress);
        if (buffer->VirtualAddress == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: TX common buffer %u failed", client->Name, i + 1);
            return STATUS_UNSUCCESSFUL;
        }
        ++tx->BufferCount;
        buffer->Index = i + 1u;
        buffer->Owner = tx;
        KeInitializeEvent(&buffer->CompletionEvent, NotificationEvent, FALSE);
        InsertTailList(&tx->FreeList, &buffer->ListEntry);
    }
    return STATUS_SUCCESS;
}

// The null test comes first because the default timeout is read from the client; the other
// arguments are checked in PcieIoWriteWithTimeout.
NTSTATUS PcieIoWrite(PPCIEIO_CLIENT client, PVOID buffer, USHORT length) {
    if (client == nullptr) return STATUS_INVALID_PARAMETER;
    return PcieIoWriteWithTimeout(client, buffer, length, client->Tx.SendTimeout);
}

// Copies the message into a pool buffer, queues it and blocks until completion, client stop or
// timeout, so it must be called at an IRQL where waiting is allowed. NT_SUCCESS accepts
// STATUS_TIMEOUT, so callers have to test for that value explicitly.
NTSTATUS PcieIoWriteWithTimeout(PPCIEIO_CLIENT client, PVOID data, USHORT length, UCHAR timeoutSeconds) {
    NTSTATUS status = PcieIoTxCheckSend(client, data, length);
    if (!NT_SUCCESS(status)) return status;
    PPCIEIO_TX_CHANNEL tx = &client->Tx;
    ULONG sequence = 0;
    // The null routine marks the send as synchronous: the completion then wakes the writer, who
    // has to give the buffer back.
    PPCIEIO_TX_BUFFER buffer = PcieIoTxTakeFree(tx, data, length, nullptr, nullptr, &sequence);
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = PcieIoTxQueue(tx, buffer);
    if (!NT_SUCCESS(status)) return status;

    // The completion is listed first, so a send that finished is reported as such even if the
    // client is stopping at the same moment.
    PVOID objects[] = {&buffer->CompletionEvent, &client->StopEvent};
    KWAIT_BLOCK waitBlocks[THREAD_WAIT_OBJECTS];
    LARGE_INTEGER timeout;
    status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                      PcieIoSeconds(&timeout, timeoutSeconds, FALSE), waitBlocks);
    if (status == STATUS_WAIT_0) return PcieIoTxCollect(tx, buffer, sequence);
    // Needed before both returns below, or a buffer whose completion came just after the wait
    // ended would stay Done and never reach FreeList. The bus keeps the request, so a message
    // reported as timed out may still be sent.
    PcieIoTxAbandon(tx, buffer, sequence);
    if (status == STATUS_WAIT_0 + 1) return STATUS_REQUEST_ABORTED;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_PCIEIO, "%s: send on channel %u timed out after %u s", client->Name,
                tx->Channel, timeoutSeconds);
    return STATUS_TIMEOUT;
}

// Returns once the message is queued. The data has been copied by then, so the caller may reuse
// its memory. The routine is called later by the completion or a cancel, and may even run before
// this function returns.
NTSTATUS PcieIoWriteAsync(PPCIEIO_CLIENT client, PVOID data, USHORT length, PCIEIO_TX_COMPLETION_CALLBACK routine,
                          PVOID context) {
    // A null routine would mark the send as synchronous, with no writer there to return the
    // buffer.
    if (routine == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = PcieIoTxCheckSend(client, data, length);
    if (!NT_SUCCESS(status)) return status;
    ULONG sequence = 0;
    PPCIEIO_TX_BUFFER buffer = PcieIoTxTakeFree(&client->Tx, data, length, routine, context, &sequence);
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    return PcieIoTxQueue(&client->Tx, buffer);
}

// Ends one send in one of three ways: an asynchronous buffer is freed and its routine called, an
// abandoned one is just freed, and one with a waiting writer becomes Done and is left to that
// writer.
void PcieIoTxComplete(PMHI_COMPLETION_INFO completion) {
    if (completion == nullptr || completion->Kind != MHI_COMPLETION_KIND_TRANSFER) return;
    auto* tx = static_cast<PPCIEIO_TX_CHANNEL>(completion->CompletionContext);
    auto* buffer = PcieIoBufferOfTag<PCIEIO_TX_BUFFER>(tx, completion->Context);
    if (buffer == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "TX completion naming no buffer (%p) ignored", completion->Context);
        return;
    }
    PCIEIO_TX_COMPLETION_CALLBACK routine = nullptr;
    PVOID context = nullptr;
    BOOLEAN wakeWriter = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&tx->Lock, &irql);
    if (buffer->State != PcieIoBufferPosted || buffer->Sequence != PcieIoTagSequence(completion->Context)) {
        // An earlier send of the buffer, taken back by a flush that gave up
        // waiting: it is not the send in flight now.
        KeReleaseSpinLock(&tx->Lock, irql);
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PCIEIO, "%s: stale completion of TX buffer %u ignored", tx->Client->Name,
                    buffer->Index);
        return;
    }
    buffer->Length = completion->Status == MHI_STATUS_SUCCESS ? static_cast<USHORT>(completion->BytesTransferred) : 0;
    if (buffer->CompletionRoutine != nullptr) {
        // Saved in locals because PcieIoTxReturnLocked clears both fields, and the routine runs
        // only after the lock is released.
        routine = buffer->CompletionRoutine;
        context = buffer->CompletionContext;
        PcieIoTxReturnLocked(tx, buffer);
    } else if (buffer->WaitState == PcieIoWaitAbandoned) {
        PcieIoTxReturnLocked(tx, buffer);
    } else {
        // From here the buffer is on no list; the writer returns it through PcieIoTxCollect or
        // PcieIoTxAbandon.
        RemoveEntryList(&buffer->ListEntry);
        buffer->State = PcieIoBufferDone;
        buffer->WaitState = PcieIoWaitCompleted;
        wakeWriter = TRUE;
    }
    // Read under the lock: a freed buffer can be taken by another send at once, which resets
    // Length to 0.
    const USHORT length = buffer->Length;
    // Signalled before the lock is released, so the buffer cannot pass to another send in between
    // and have that send's writer woken by mistake.
    if (wakeWriter) KeSetEvent(&buffer->CompletionEvent, 0, FALSE);
    KeReleaseSpinLock(&tx->Lock, irql);
    // The buffer is already free and the lock released, so the routine may start another send.
    if (routine != nullptr) routine(tx->Client, context, length != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

// Ends the pending sends one at a time, releasing the lock after each so that a completion routine
// never runs under it. Nothing is asked of the bus; late completions are sorted out by state and
// sequence.
void PcieIoTxCancelPending(PPCIEIO_TX_CHANNEL tx) {
    if (tx == nullptr) return;
    for (;;) {
        PCIEIO_TX_COMPLETION_CALLBACK routine = nullptr;
        PVOID context = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&tx->Lock, &irql);
        if (IsListEmpty(&tx->PendingList)) {
            KeReleaseSpinLock(&tx->Lock, irql);
            break;
        }
        // The head is only looked at, not removed, because PcieIoTxReturnLocked unlinks a Posted
        // buffer itself; removing it here too would unlink it twice.
        auto* buffer = CONTAINING_RECORD(tx->PendingList.Flink, PCIEIO_TX_BUFFER, ListEntry);
        routine = buffer->CompletionRoutine;
        context = buffer->CompletionContext;
        if (routine == nullptr && buffer->WaitState == PcieIoWaitWaiting) {
            // The writer still waits: it wakes and finds the buffer no longer its own.
            buffer->WaitState = PcieIoWaitCancelled;
            KeSetEvent(&buffer->CompletionEvent, 0, FALSE);
        }
        PcieIoTxReturnLocked(tx, buffer);
        KeReleaseSpinLock(&tx->Lock, irql);
        if (routine != nullptr) routine(tx->Client, context, STATUS_CANCELLED);
    }
    KeSetEvent(&tx->FlushEvent, 0, FALSE);
}

// The bus hands back every request queued before the callback, whichever
// reset the callback answers (a late one, one a later reset was merged
// into, one the bus answered itself at a link loss or a removal).
void PcieIoTxResetComplete(PVOID context) {
    PcieIoTxCancelPending(static_cast<PPCIEIO_TX_CHANNEL>(context));
}

NTSTATUS PcieIoTxFlush(PPCIEIO_TX_CHANNEL tx) { return PcieIoFlushHalf(tx, PcieIoTxResetComplete, PcieIoTxCancelPending); }

// The completion events live inside the Buffers array, so writers must have left their waits, and
// the bus its requests, before this runs.
void PcieIoTxCleanup(PPCIEIO_TX_CHANNEL tx) {
    if (tx->Buffers == nullptr) return;
    for (UCHAR i = 0; i < tx->BufferCount; ++i)
        PcieIoFreeCommonBuffer(tx->DmaAdapter, tx->BufferSize, tx->Buffers[i].VirtualAddress, tx->Buffers[i].LogicalAddress,
                               PCIEIO_TAG_TX);
    ExFreePoolWithTag(tx->Buffers, PCIEIO_TAG_TX);
    tx->Buffers = nullptr;
    tx->BufferCount = 0;
}
