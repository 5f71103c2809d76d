// The data channels: buffers and transfer records, open and close, the
// submissions, the completion and reset routines, the flushes, and the
// restart when mission mode returns without a D3 cycle.
#include "QmapChannels.h"

#include "QmapDfc.h"
#include "QmapFormat.h"
#include "ZNetDevice.h"
#include "ZNetTrace.h"

namespace {

// Index of a channel in FlushEvents and Resetting. It is not the channel's row in QMAP_CHANNELS:
// uplink data is row 0 there but has the value 1 here.
enum QMAP_FLUSH_EVENT { QMAP_FLUSH_DL_DATA, QMAP_FLUSH_UL_DATA, QMAP_FLUSH_DL_COMMAND, QMAP_FLUSH_UL_COMMAND };
// Kernel timeouts count in units of 100 ns.
constexpr LONGLONG QMAP_HUNDRED_NS_PER_SECOND = 10'000'000;

// ------------------------------------------------------------ free lists

void QmapPoolInit(QMAP_BUFFER_POOL* pool, ULONG count) {
    KeInitializeSpinLock(&pool->Lock);
    for (ULONG i = 0; i < count; ++i) pool->Stack[i] = static_cast<USHORT>(count - 1 - i);  // 0 is taken first
    // With a count of 4 the stack reads 3, 2, 1, 0 and Free is 4, so the first pop takes entry 3,
    // which holds index 0.
    InterlockedExchange(&pool->Free, static_cast<LONG>(count));
}

// Takes the index that was pushed last. On an empty list it returns FALSE and leaves *index
// untouched.
BOOLEAN QmapPoolPop(QMAP_BUFFER_POOL* pool, USHORT* index) {
    KIRQL irql;
    KeAcquireSpinLock(&pool->Lock, &irql);
    const LONG depth = pool->Free;
    if (depth > 0) {
        *index = pool->Stack[depth - 1];
        InterlockedExchange(&pool->Free, depth - 1);
    }
    KeReleaseSpinLock(&pool->Lock, irql);
    return depth > 0;
}

// Has no check for a full list or a repeated index. Callers must first win the record's change to
// QMAP_TRANSFER_FREE; a second push of one index would hand the same buffer to two senders.
void QmapPoolPush(QMAP_BUFFER_POOL* pool, USHORT index) {
    KIRQL irql;
    KeAcquireSpinLock(&pool->Lock, &irql);
    pool->Stack[pool->Free] = index;
    InterlockedExchange(&pool->Free, pool->Free + 1);
    KeReleaseSpinLock(&pool->Lock, irql);
}

// Each change of owner goes through this compare-and-exchange, so when a completion, a reset and a
// flush meet on one record, one of them wins and the others back off. Uplink records go FREE,
// TAKEN, BUSY and back to FREE; downlink records go from FREE straight to BUSY.
BOOLEAN QmapClaim(PQMAP_TRANSFER record, LONG from, LONG to) {
    return InterlockedCompareExchange(&record->State, to, from) == from;
}

// ------------------------------------------------------------ buffers

BOOLEAN QmapInsideWindow(const QMAP_CONTEXT* qmap, ULONG64 address, ULONG length) {
    // Compares by subtraction, so that address + length cannot overflow. With base 0x1000 and size
    // 0x1000, a buffer of 0x200 bytes at 0x1F00 has offset 0xF00, above the limit 0xE00, and is
    // refused. The earlier conditions keep both subtractions from going below zero.
    const MHI_HOST_MEM_WINDOW& window = qmap->HostMemWindow;
    return address >= window.Base && length <= window.Size && address - window.Base <= window.Size - length;
}

// A cached common buffer of `adapter` that the modem can reach; NULL otherwise.
PVOID QmapAllocateCommonBuffer(const QMAP_CONTEXT* qmap, PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS* bus) {
    PVOID va = adapter->DmaOperations->AllocateCommonBuffer(adapter, length, bus, TRUE);
    if (va == nullptr) return nullptr;
    if (QmapInsideWindow(qmap, static_cast<ULONG64>(bus->QuadPart), length)) return va;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "common buffer at 0x%llx is outside the host memory window",
                static_cast<ULONG64>(bus->QuadPart));
    // The caller sees only NULL and cannot free this memory, so it must be released here.
    adapter->DmaOperations->FreeCommonBuffer(adapter, length, *bus, va, TRUE);
    return nullptr;
}

// The adapter, length and cache setting must be those of the allocation. A NULL address is
// skipped, which lets the cleanup paths run over partly allocated sets.
void QmapFreeCommonBuffer(PDMA_ADAPTER adapter, ULONG length, ULONG64 bus, PVOID va) {
    if (va == nullptr) return;
    PHYSICAL_ADDRESS address;
    address.QuadPart = static_cast<LONGLONG>(bus);
    adapter->DmaOperations->FreeCommonBuffer(adapter, length, address, va, TRUE);
}

// Frees the first `count` buffers, so that a failed allocation can undo just what it did. Clearing
// the address makes a second call do nothing.
void QmapFreeDlBuffers(PQMAP_CONTEXT qmap, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        QMAP_DL_BUFFER& buffer = qmap->DownlinkBuffers[i];
        QmapFreeCommonBuffer(qmap->DownlinkDmaAdapter, QMAP_DL_BUFFER_BYTES, buffer.BusAddress, buffer.VirtualAddress);
        buffer.VirtualAddress = nullptr;
    }
}

void QmapFreeUlBuffers(PQMAP_CONTEXT qmap, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        QMAP_UL_BUFFER& buffer = qmap->UplinkBuffers[i];
        QmapFreeCommonBuffer(qmap->UplinkDmaAdapter, QMAP_UL_BUFFER_BYTES, buffer.BusAddress, buffer.VirtualAddress);
        buffer.VirtualAddress = nullptr;
    }
}

// ------------------------------------------------------------ records

void QmapFillRequest(PQMAP_TRANSFER record, PQMAP_CONTEXT qmap, MHI_CHANNEL_HANDLE channel, ULONG64 address,
                     ULONG length, PVOID buffer, USHORT index) {
    record->Qmap = qmap;
    record->Buffer = buffer;
    record->Index = index;
    record->Request.Channel = channel;
    record->Request.Address = address;
    record->Request.Length = length;
    record->Request.Flags = MHI_TRANSFER_FLAG_NOTIFY;
    record->Request.BytesTransferred = 0;
    // The way back from a completion: the bus returns this pointer, and the callbacks recover the
    // record, its buffer and the context from it.
    record->Request.Context = record;
}

// Takes back an uplink record the bus will not complete; its bytes leave the session's flight.
// Nobody takes the record again before its index is back on the free list.
void QmapTakeBackUlRecord(PQMAP_TRANSFER record, QMAP_BUFFER_POOL* pool) {
    // Completions and refused submissions come through here too. Losing the claim means that
    // somebody else has already returned the bytes and the index, and doing it twice would corrupt
    // both counts.
    if (!QmapClaim(record, QMAP_TRANSFER_BUSY, QMAP_TRANSFER_FREE)) return;
    QMAP_SESSION_HANDLE session = record->Session;
    const ULONG bytes = record->ByteCount;
    record->Session = nullptr;
    record->ByteCount = 0;
    // Undoes what QmapSend added: a 1500-byte buffer raised the session's count by 1500 and lowers
    // it by 1500 here. Commands carry a byte count of 0 and leave it alone.
    if (session != nullptr && bytes != 0) InterlockedExchangeAdd64(&session->Flow.BytesInFlight, -LONG64{bytes});
    // Comes last, since the next sender may own the record as soon as its index is on the list.
    QmapPoolPush(pool, record->Index);
}

void QmapTakeBackUlRecords(PQMAP_TRANSFER records, ULONG count, QMAP_BUFFER_POOL* pool) {
    for (ULONG i = 0; i < count; ++i) QmapTakeBackUlRecord(&records[i], pool);
}

// Receive buffers have no free list. A record in state FREE is enough for the posting loops to
// find it again, so only the count of posted buffers is corrected.
void QmapTakeBackDlRecords(PQMAP_TRANSFER records, ULONG count, volatile LONG* posted) {
    for (ULONG i = 0; i < count; ++i)
        if (QmapClaim(&records[i], QMAP_TRANSFER_BUSY, QMAP_TRANSFER_FREE)) InterlockedDecrement(posted);
}

// Frames waiting for RX queues are dropped with the flush (the data path is
// down, so no advance reads the private list); each counts as returned, so
// that its buffer is posted again once the stack has the rest back.
void QmapDropPendingRxFrames(PQMAP_CONTEXT qmap) {
    for (QMAP_SESSION& session : qmap->Sessions) {
        if (!session.Registered) continue;
        for (ULONG i = 0; i < QMAP_SESSION_QUEUES; ++i) QmapDropRxSlot(qmap, &session, i);
    }
}

PQMAP_CONTEXT QmapOfDevice(PVOID device) { return QmapGetContext(static_cast<WDFDEVICE>(device)); }

// ------------------------------------------------------------ completions

PQMAP_TRANSFER QmapCompletedRecord(PMHI_COMPLETION_INFO info) {
    // Returns the record with its ownership already moved to the caller. A transfer that a reset
    // or a timed-out flush has taken back fails the claim and is reported instead of being handled
    // a second time.
    if (info == nullptr || info->Kind != MHI_COMPLETION_KIND_TRANSFER) return nullptr;  // line state: not used here
    auto* record = static_cast<PQMAP_TRANSFER>(info->Context);
    if (record != nullptr && QmapClaim(record, QMAP_TRANSFER_BUSY, QMAP_TRANSFER_FREE)) return record;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "completion of %p, which is not queued", info->Context);
    return nullptr;
}

void QmapUlDataCompleteCb(PMHI_COMPLETION_INFO info) {
    auto* record = info != nullptr && info->Kind == MHI_COMPLETION_KIND_TRANSFER
                       ? static_cast<PQMAP_TRANSFER>(info->Context)
                       : nullptr;
    if (record == nullptr) return;
    // Read before the record is taken back, because that clears Session and lets another sender
    // reuse the record.
    QMAP_SESSION_HANDLE session = record->Session;
    PQMAP_CONTEXT qmap = record->Qmap;
    // Only gives the late completion its trace line; the claim inside QmapTakeBackUlRecord is what
    // decides ownership.
    if (record->State != QMAP_TRANSFER_BUSY) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "uplink buffer %u completed while not queued", record->Index);
        return;
    }
    QmapTakeBackUlRecord(record, &qmap->UplinkFree);
    if (session == nullptr) return;
    // Runs after the bytes have left the flight and the buffer is on the free list, so that a
    // sender woken by the notification can find room.
    DfcQueryIfLow(session);
    QmapNotifyTxCompletions(session);
}

void QmapDlDataCompleteCb(PMHI_COMPLETION_INFO info) {
    PQMAP_TRANSFER record = QmapCompletedRecord(info);
    if (record == nullptr) return;
    PQMAP_CONTEXT qmap = record->Qmap;
    auto* buffer = static_cast<PQMAP_DL_BUFFER>(record->Buffer);
    // Reaching 0 means that the modem has no buffer left to write into until one is posted again.
    if (InterlockedDecrement(&qmap->DownlinkPosted) == 0) {
        InterlockedIncrement64(&qmap->DownlinkStarved);
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "every downlink buffer is with the host");
    }
    ULONG received = info->BytesTransferred;
    if (received > QMAP_DL_BUFFER_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "buffer %u: %u bytes claimed of %u, dropped", buffer->Index,
                    received, QMAP_DL_BUFFER_BYTES);
        received = 0;  // an invalid frame: nothing of it is read
    }
    // Called even for a length of 0, so that the buffer of a dropped transfer takes the same way
    // as the others.
    QmapDeaggregate(qmap, received, buffer);
}

// Commands need no notification of a session and no flow-control query; the record and its buffer
// just become free again.
void QmapUlCommandCompleteCb(PMHI_COMPLETION_INFO info) {
    auto* record = info != nullptr && info->Kind == MHI_COMPLETION_KIND_TRANSFER
                       ? static_cast<PQMAP_TRANSFER>(info->Context)
                       : nullptr;
    if (record != nullptr) QmapTakeBackUlRecord(record, &record->Qmap->UplinkCommandFree);
}

// Flow control handles the command; the buffer goes back at once, whatever it held.
void QmapDlCommandCompleteCb(PMHI_COMPLETION_INFO info) {
    PQMAP_TRANSFER record = QmapCompletedRecord(info);
    if (record == nullptr) return;
    PQMAP_CONTEXT qmap = record->Qmap;
    auto* buffer = static_cast<PQMAP_DL_BUFFER>(record->Buffer);
    InterlockedDecrement(&qmap->DownlinkCommandPosted);
    const ULONG bytes = info->BytesTransferred;
    // The buffer is queued again right after this call, so the handler has to finish with its
    // contents before it returns.
    if (bytes <= QMAP_COMMAND_BYTES) DfcHandleCommand(qmap, buffer, bytes);
    else TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "QMAP command of %u bytes claimed, ignored", bytes);
    buffer->Complete = 0;
    // While receiving is off the buffer stays unqueued with its record FREE, the state in which
    // QmapPostDlCommandBuffers picks it up.
    if (!qmap->Receiving) return;
    const NTSTATUS status = QmapSubmitDlCommandBuffer(qmap, buffer, QMAP_COMMAND_BYTES);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "command buffer %u not queued again %!STATUS!", buffer->Index,
                    status);
}

// ------------------------------------------------------------ resets

void QmapUlDataTakeBack(PQMAP_CONTEXT qmap) {
    QmapTakeBackUlRecords(qmap->UplinkTransfers, QMAP_UL_BUFFERS, &qmap->UplinkFree);
}
void QmapDlDataTakeBack(PQMAP_CONTEXT qmap) {
    QmapTakeBackDlRecords(qmap->DownlinkTransfers, QMAP_DL_BUFFERS, &qmap->DownlinkPosted);
}
void QmapUlCommandTakeBack(PQMAP_CONTEXT qmap) {
    QmapTakeBackUlRecords(qmap->UplinkCommandTransfers, QMAP_COMMAND_BUFFERS, &qmap->UplinkCommandFree);
}
void QmapDlCommandTakeBack(PQMAP_CONTEXT qmap) {
    QmapTakeBackDlRecords(qmap->DownlinkCommandTransfers, QMAP_COMMAND_BUFFERS, &qmap->DownlinkCommandPosted);
}

// Routines given to MhiResetChannel by the flush.
void QmapUlDataResetDone(PVOID device) {
    PQMAP_CONTEXT qmap = QmapOfDevice(device);
    QmapUlDataTakeBack(qmap);
    // The event is set last in each of these four routines, because the waiting flush goes on as
    // soon as it is signalled and relies on the records being back.
    KeSetEvent(&qmap->FlushEvents[QMAP_FLUSH_UL_DATA], 0, FALSE);
}
void QmapDlDataResetDone(PVOID device) {
    PQMAP_CONTEXT qmap = QmapOfDevice(device);
    QmapDlDataTakeBack(qmap);
    // Only the downlink data channel has frames waiting for RX queues, so the other three routines
    // have no such step.
    QmapDropPendingRxFrames(qmap);
    KeSetEvent(&qmap->FlushEvents[QMAP_FLUSH_DL_DATA], 0, FALSE);
}
void QmapUlCommandResetDone(PVOID device) {
    PQMAP_CONTEXT qmap = QmapOfDevice(device);
    QmapUlCommandTakeBack(qmap);
    KeSetEvent(&qmap->FlushEvents[QMAP_FLUSH_UL_COMMAND], 0, FALSE);
}
void QmapDlCommandResetDone(PVOID device) {
    PQMAP_CONTEXT qmap = QmapOfDevice(device);
    QmapDlCommandTakeBack(qmap);
    KeSetEvent(&qmap->FlushEvents[QMAP_FLUSH_DL_COMMAND], 0, FALSE);
}

// Routines given at open, for a reset the bus driver makes on its own:
// submissions of the channel are refused while they run.
template <void (*TakeBack)(PQMAP_CONTEXT), ULONG Flag>
void QmapOpenTimeReset(PVOID device) {
    // Unlike the routines for a flush, this one sets no event, since nobody waits for a reset that
    // the bus driver began. The flag turns away receive submissions and new uplink buffers while
    // the records are collected.
    PQMAP_CONTEXT qmap = QmapOfDevice(device);
    InterlockedExchange(&qmap->Resetting[Flag], 1);
    TakeBack(qmap);
    InterlockedExchange(&qmap->Resetting[Flag], 0);
}

// Describes a channel so that open, close and flush can share one loop each. Reset goes to the bus
// at open, ResetDone with each flush; Handle selects the context field that holds the open
// channel.
struct QMAP_CHANNEL_SETUP {
    ULONG Number;
    MHI_CHANNEL_HANDLE QMAP_CONTEXT::*Handle;
    MHI_TRANSFER_COMPLETION_CALLBACK Completion;
    MHI_RESET_COMPLETION_CALLBACK Reset;
    MHI_RESET_COMPLETION_CALLBACK ResetDone;
    QMAP_FLUSH_EVENT Event;
};
// The order matters: the data pair comes first and the command pair second, because opening
// without commands takes the first two rows and the command flush starts at row 2.
const QMAP_CHANNEL_SETUP QMAP_CHANNELS[] = {
    {QMAP_CHANNEL_UL_DATA, &QMAP_CONTEXT::UplinkChannel, QmapUlDataCompleteCb,
     QmapOpenTimeReset<QmapUlDataTakeBack, QMAP_FLUSH_UL_DATA>, QmapUlDataResetDone, QMAP_FLUSH_UL_DATA},
    {QMAP_CHANNEL_DL_DATA, &QMAP_CONTEXT::DownlinkChannel, QmapDlDataCompleteCb,
     QmapOpenTimeReset<QmapDlDataTakeBack, QMAP_FLUSH_DL_DATA>, QmapDlDataResetDone, QMAP_FLUSH_DL_DATA},
    {QMAP_CHANNEL_UL_COMMAND, &QMAP_CONTEXT::UplinkCommandChannel, QmapUlCommandCompleteCb,
     QmapOpenTimeReset<QmapUlCommandTakeBack, QMAP_FLUSH_UL_COMMAND>, QmapUlCommandResetDone, QMAP_FLUSH_UL_COMMAND},
    {QMAP_CHANNEL_DL_COMMAND, &QMAP_CONTEXT::DownlinkCommandChannel, QmapDlCommandCompleteCb,
     QmapOpenTimeReset<QmapDlCommandTakeBack, QMAP_FLUSH_DL_COMMAND>, QmapDlCommandResetDone, QMAP_FLUSH_DL_COMMAND},
};
// Serves as the length of a pair, as the row where the command pair begins and as the size of the
// event array in the flush. A wait without its own wait blocks, as used there, allows three
// objects at most.
constexpr ULONG QMAP_DATA_PAIR = 2;

// Resets `count` channels from `first` of the table and waits for them together.
NTSTATUS QmapFlushChannels(PQMAP_CONTEXT qmap, const QMAP_CHANNEL_SETUP* first, ULONG count) {
    // In seconds, and shortened below when a reset could not be started.
    LONGLONG seconds = qmap->CancelTimeout;
    PVOID events[QMAP_DATA_PAIR];
    for (ULONG i = 0; i < count; ++i) {
        const QMAP_CHANNEL_SETUP& setup = first[i];
        events[i] = &qmap->FlushEvents[setup.Event];
        KeClearEvent(&qmap->FlushEvents[setup.Event]);  // a late answer of an earlier flush does not count
        const MHI_CHANNEL_HANDLE handle = qmap->*setup.Handle;
        // A channel that was never opened counts as a failed reset, so its records are still taken
        // back after the short wait.
        const MHI_STATUS reset = handle != nullptr ? qmap->Bus.MhiResetChannel(handle, setup.ResetDone, qmap->Device)
                                                   : MHI_STATUS_ERROR;
        if (reset != MHI_STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "channel %u not reset: %s", setup.Number,
                        MhiStatusName(reset));
            // No callback will signal this channel, so the wait for both is bound to time out; one
            // second still gives the other channel a chance to answer.
            seconds = 1;
        }
    }
    LARGE_INTEGER timeout;
    // A negative value is relative to now: 5 seconds become -50,000,000 units.
    timeout.QuadPart = -seconds * QMAP_HUNDRED_NS_PER_SECOND;
    NTSTATUS status = KeWaitForMultipleObjects(count, events, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr);
    if (status == STATUS_TIMEOUT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "channels %u/%u: no reset within %lld s, records taken back",
                    first[0].Number, first[count - 1].Number, seconds);
        // Does the work of the missing callbacks. A channel that did answer goes through it again
        // without harm to its counts, because records already FREE fail the claim.
        for (ULONG i = 0; i < count; ++i) first[i].ResetDone(qmap->Device);
        // With the records back the flush has reached its goal, so callers do not see the timeout
        // as an error.
        status = STATUS_SUCCESS;
    } else if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "flush wait %!STATUS!", status);
    }
    // Leaves no signal behind, including those just set by the direct calls above.
    for (ULONG i = 0; i < count; ++i) KeClearEvent(static_cast<PKEVENT>(events[i]));
    return status;
}

// Only hands over the request. On failure the record is still BUSY and the caller has to undo its
// own state and counts.
NTSTATUS QmapQueue(PQMAP_CONTEXT qmap, PQMAP_TRANSFER record) {
    const MHI_STATUS status = qmap->Bus.MhiQueueTransfer(&record->Request);
    if (status == MHI_STATUS_SUCCESS) return STATUS_SUCCESS;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "buffer %u not queued: %s", record->Index, MhiStatusName(status));
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS QmapSubmitReceive(PQMAP_CONTEXT qmap, PQMAP_DL_BUFFER buffer, ULONG length, ULONG flag, volatile LONG* posted,
                           LONG bound, PQMAP_TRANSFER records, MHI_CHANNEL_HANDLE channel) {
    if (qmap->Resetting[flag]) return STATUS_PORT_DISCONNECTED;
    // Reserves a place before the record is touched, and each failure below gives it back. With a
    // bound of 4, a fifth caller raises the count to 5, sees it above the bound and lowers it
    // again.
    if (InterlockedIncrement(posted) > bound) {
        InterlockedDecrement(posted);
        return STATUS_NO_MEMORY;
    }
    PQMAP_TRANSFER record = &records[buffer->Index];
    // Fails when this buffer is already with the bus, which would otherwise be given the same
    // memory twice.
    if (!QmapClaim(record, QMAP_TRANSFER_FREE, QMAP_TRANSFER_BUSY)) {
        InterlockedDecrement(posted);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "buffer %u is queued already", buffer->Index);
        return STATUS_DEVICE_BUSY;
    }
    // Filled only after the claim, because until then the record may belong to a transfer in
    // progress.
    QmapFillRequest(record, qmap, channel, buffer->BusAddress, length, buffer, buffer->Index);
    const NTSTATUS status = QmapQueue(qmap, record);
    if (!NT_SUCCESS(status)) {
        // A refused transfer gets no completion, so the state and the count are restored here.
        InterlockedExchange(&record->State, QMAP_TRANSFER_FREE);
        InterlockedDecrement(posted);
    }
    return status;
}

// Shared by data and commands. The result is a buffer in state TAKEN, which the caller must either
// submit or give back. STATUS_NO_MEMORY means that the list is empty and is the one result counted
// in UplinkRefusals.
NTSTATUS QmapTake(PQMAP_CONTEXT qmap, ULONG flag, QMAP_BUFFER_POOL* pool, PQMAP_TRANSFER records,
                  PQMAP_UL_BUFFER buffers, PQMAP_UL_BUFFER* buffer) {
    if (qmap->Resetting[flag]) return STATUS_UNSUCCESSFUL;
    USHORT index = 0;
    if (!QmapPoolPop(pool, &index)) {
        InterlockedIncrement64(&qmap->UplinkRefusals);
        return STATUS_NO_MEMORY;
    }
    if (!QmapClaim(&records[index], QMAP_TRANSFER_FREE, QMAP_TRANSFER_TAKEN)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "free buffer %u is held", index);
        return STATUS_UNSUCCESSFUL;
    }
    *buffer = &buffers[index];
    return STATUS_SUCCESS;
}

// For a buffer that was taken but not sent. The claim from TAKEN refuses a buffer that is already
// queued or was given back before, so its index cannot enter the list twice; NULL is ignored.
void QmapGiveBack(QMAP_BUFFER_POOL* pool, PQMAP_TRANSFER records, PQMAP_UL_BUFFER buffer) {
    if (buffer == nullptr) return;
    if (!QmapClaim(&records[buffer->Index], QMAP_TRANSFER_TAKEN, QMAP_TRANSFER_FREE)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "buffer %u given back by a sender that did not take it",
                    buffer->Index);
        return;
    }
    QmapPoolPush(pool, buffer->Index);
}

// Queues a taken buffer; refused, it goes back to the free list.
NTSTATUS QmapSend(PQMAP_CONTEXT qmap, QMAP_BUFFER_POOL* pool, PQMAP_TRANSFER records, MHI_CHANNEL_HANDLE channel,
                  PQMAP_UL_BUFFER buffer, ULONG length, QMAP_SESSION_HANDLE session, BOOLEAN inFlight) {
    PQMAP_TRANSFER record = &records[buffer->Index];
    // From here on the sender no longer owns the buffer, whether queueing succeeds or not, and
    // must not give it back itself.
    if (!QmapClaim(record, QMAP_TRANSFER_TAKEN, QMAP_TRANSFER_BUSY)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "buffer %u submitted by a sender that did not take it",
                    buffer->Index);
        return STATUS_UNSUCCESSFUL;
    }
    QmapFillRequest(record, qmap, channel, buffer->BusAddress, length, buffer, buffer->Index);
    record->Session = session;
    record->ByteCount = inFlight ? length : 0;
    // Added before queueing, because the completion may run before the bus call returns and would
    // otherwise subtract bytes that were not yet counted.
    if (inFlight && session != nullptr) InterlockedExchangeAdd64(&session->Flow.BytesInFlight, length);
    const NTSTATUS status = QmapQueue(qmap, record);
    // Returns the index and, for data, the bytes added above.
    if (!NT_SUCCESS(status)) QmapTakeBackUlRecord(record, pool);
    return status;
}

}  // namespace

// Fills both lists without looking at the records, so it fits only while no uplink buffer is taken
// or queued; otherwise an index in use would be offered again.
void QmapInitBufferPools(PQMAP_CONTEXT qmap) {
    QmapPoolInit(&qmap->UplinkFree, QMAP_UL_BUFFERS);
    QmapPoolInit(&qmap->UplinkCommandFree, QMAP_COMMAND_BUFFERS);
}

NTSTATUS QmapAllocateDlBuffers(PQMAP_CONTEXT qmap) {
    for (ULONG i = 0; i < QMAP_DL_BUFFERS; ++i) {
        QMAP_DL_BUFFER& buffer = qmap->DownlinkBuffers[i];
        PHYSICAL_ADDRESS bus = {};
        buffer.VirtualAddress = static_cast<PUCHAR>(
            QmapAllocateCommonBuffer(qmap, qmap->DownlinkDmaAdapter, QMAP_DL_BUFFER_BYTES, &bus));
        if (buffer.VirtualAddress == nullptr) {
            // A failure at buffer 3 frees buffers 0 to 2; the failing one has no memory to free.
            QmapFreeDlBuffers(qmap, i);
            return STATUS_NO_MEMORY;
        }
        buffer.Qmap = qmap;
        buffer.BusAddress = static_cast<ULONG64>(bus.QuadPart);
        buffer.Index = static_cast<USHORT>(i);
        buffer.Outstanding = 0;
        buffer.Complete = 0;
        for (QMAP_RX_PACKET& packet : buffer.Packets) {
            // Lets a packet handed to the stack lead back to the buffer that holds its data.
            packet.Buffer = &buffer;
            packet.InUse = 0;
        }
    }
    return STATUS_SUCCESS;
}

// Ends with all buffers allocated or, after a failure, with those of this call freed again. Index
// ties each buffer to the transfer record of the same number.
NTSTATUS QmapAllocateUlBuffers(PQMAP_CONTEXT qmap) {
    for (ULONG i = 0; i < QMAP_UL_BUFFERS; ++i) {
        QMAP_UL_BUFFER& buffer = qmap->UplinkBuffers[i];
        PHYSICAL_ADDRESS bus = {};
        buffer.VirtualAddress = static_cast<PUCHAR>(
            QmapAllocateCommonBuffer(qmap, qmap->UplinkDmaAdapter, QMAP_UL_BUFFER_BYTES, &bus));
        if (buffer.VirtualAddress == nullptr) {
            QmapFreeUlBuffers(qmap, i);
            return STATUS_NO_MEMORY;
        }
        buffer.BusAddress = static_cast<ULONG64>(bus.QuadPart);
        buffer.Index = static_cast<USHORT>(i);
    }
    return STATUS_SUCCESS;
}

// Does not look at record states, so the channels must be flushed first: a buffer still queued
// would be freed while the modem can write to it or read from it.
void QmapFreeDataBuffers(PQMAP_CONTEXT qmap) {
    QmapFreeDlBuffers(qmap, QMAP_DL_BUFFERS);
    QmapFreeUlBuffers(qmap, QMAP_UL_BUFFERS);
}

NTSTATUS QmapAllocateCommandBuffers(PQMAP_CONTEXT qmap) {
    qmap->UplinkCommandBlock = QmapAllocateCommonBuffer(qmap, qmap->UplinkDmaAdapter, QMAP_COMMAND_BLOCK_BYTES,
                                                        &qmap->UplinkCommandBlockAddress);
    qmap->DownlinkCommandBlock = QmapAllocateCommonBuffer(qmap, qmap->DownlinkDmaAdapter, QMAP_COMMAND_BLOCK_BYTES,
                                                          &qmap->DownlinkCommandBlockAddress);
    // Tested after both attempts. The cleanup skips the block that is NULL, so one test covers the
    // failure of either or both.
    if (qmap->UplinkCommandBlock == nullptr || qmap->DownlinkCommandBlock == nullptr) {
        QmapFreeCommandBuffers(qmap);
        return STATUS_NO_MEMORY;
    }
    for (ULONG i = 0; i < QMAP_COMMAND_BUFFERS; ++i) {
        // Each block is cut into equal slices. The same offset applies to the bus and the virtual
        // address, so slice 2 starts 2 * QMAP_COMMAND_BYTES into both.
        const ULONG offset = i * QMAP_COMMAND_BYTES;
        qmap->UplinkCommandBuffers[i] = {static_cast<ULONG64>(qmap->UplinkCommandBlockAddress.QuadPart) + offset,
                                         static_cast<PUCHAR>(qmap->UplinkCommandBlock) + offset,
                                         static_cast<USHORT>(i)};
        QMAP_DL_BUFFER& in = qmap->DownlinkCommandBuffers[i];
        in.BusAddress = static_cast<ULONG64>(qmap->DownlinkCommandBlockAddress.QuadPart) + offset;
        in.VirtualAddress = static_cast<PUCHAR>(qmap->DownlinkCommandBlock) + offset;
        in.Index = static_cast<USHORT>(i);
        in.Complete = 0;
    }
    return STATUS_SUCCESS;
}

// The two blocks are the units of allocation; the single command buffers are slices of them and
// are not freed one by one.
void QmapFreeCommandBuffers(PQMAP_CONTEXT qmap) {
    QmapFreeCommonBuffer(qmap->UplinkDmaAdapter, QMAP_COMMAND_BLOCK_BYTES,
                         static_cast<ULONG64>(qmap->UplinkCommandBlockAddress.QuadPart), qmap->UplinkCommandBlock);
    QmapFreeCommonBuffer(qmap->DownlinkDmaAdapter, QMAP_COMMAND_BLOCK_BYTES,
                         static_cast<ULONG64>(qmap->DownlinkCommandBlockAddress.QuadPart), qmap->DownlinkCommandBlock);
    qmap->UplinkCommandBlock = qmap->DownlinkCommandBlock = nullptr;
}

NTSTATUS QmapOpenChannels(PQMAP_CONTEXT qmap, BOOLEAN withCommands) {
    const ULONG count = withCommands ? RTL_NUMBER_OF(QMAP_CHANNELS) : QMAP_DATA_PAIR;
    for (ULONG i = 0; i < count; ++i) {
        const QMAP_CHANNEL_SETUP& setup = QMAP_CHANNELS[i];
        MHI_CHANNEL_HANDLE handle = nullptr;
        const MHI_STATUS status = qmap->Bus.MhiOpenChannel(&handle, setup.Number, qmap->Instance, setup.Completion,
                                                           nullptr, setup.Reset, qmap->Device);
        if (status != MHI_STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "channel %u not opened: %s", setup.Number,
                        MhiStatusName(status));
            // Channels opened before the failure stay open with their handles stored, and
            // QmapCloseChannels can close them, as it skips those without a handle.
            return STATUS_UNSUCCESSFUL;
        }
        qmap->*setup.Handle = handle;
    }
    InterlockedExchange(&qmap->MhiState, MHI_EE_AMSS);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "channels %s opened",
                withCommands ? "100, 101, 105 and 106" : "100 and 101");
    // The channels are already open at this point, so a failure reported from here also leaves
    // them for QmapCloseChannels.
    return QmapRegisterEeCallback(qmap);
}

NTSTATUS QmapCloseChannels(PQMAP_CONTEXT qmap) {
    // Comes first, so that announcements of the modem's state stop before the channels they act on
    // go away.
    QmapUnregisterEeCallback(qmap);
    const ULONG count = qmap->CommandChannels ? RTL_NUMBER_OF(QMAP_CHANNELS) : QMAP_DATA_PAIR;
    for (ULONG i = 0; i < count; ++i) {
        const QMAP_CHANNEL_SETUP& setup = QMAP_CHANNELS[i];
        if (qmap->*setup.Handle == nullptr) continue;  // never opened
        const MHI_STATUS status = qmap->Bus.MhiCloseChannel(qmap->*setup.Handle);
        if (status != MHI_STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "channel %u not closed: %s", setup.Number,
                        MhiStatusName(status));
            return STATUS_UNSUCCESSFUL;
        }
        // Clearing each handle lets a call after a failure carry on with the channel that did not
        // close, instead of closing the earlier ones again.
        qmap->*setup.Handle = nullptr;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QmapRegisterEeCallback(PQMAP_CONTEXT qmap) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // FALSE means open only: the call fails unless the callback object already exists. Success
    // leaves a reference that QmapUnregisterEeCallback drops.
    const NTSTATUS status = ExCreateCallback(&qmap->CallbackObject, &attributes, FALSE, TRUE);
    if (!NT_SUCCESS(status)) {
        qmap->CallbackObject = nullptr;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "no announcement callback object %!STATUS!", status);
        return status;
    }
    qmap->CallbackRegistration = ExRegisterCallback(qmap->CallbackObject, QmapEeNotifyCb, qmap);
    if (qmap->CallbackRegistration == nullptr) {
        // Drops the reference to the object, although no registration was made.
        QmapUnregisterEeCallback(qmap);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Each pointer is tested and then cleared, so a half-finished registration and repeated calls are
// both fine. The registration goes before the reference to the object it belongs to.
void QmapUnregisterEeCallback(PQMAP_CONTEXT qmap) {
    if (qmap->CallbackRegistration != nullptr) ExUnregisterCallback(qmap->CallbackRegistration);
    if (qmap->CallbackObject != nullptr) ObDereferenceObject(qmap->CallbackObject);
    qmap->CallbackRegistration = nullptr;
    qmap->CallbackObject = nullptr;
}

NTSTATUS QmapSubmitDlBuffer(PQMAP_CONTEXT qmap, PQMAP_DL_BUFFER buffer, ULONG length) {
    return QmapSubmitReceive(qmap, buffer, length, QMAP_FLUSH_DL_DATA, &qmap->DownlinkPosted, QMAP_DL_BUFFERS,
                             qmap->DownlinkTransfers, qmap->DownlinkChannel);
}

NTSTATUS QmapSubmitDlCommandBuffer(PQMAP_CONTEXT qmap, PQMAP_DL_BUFFER buffer, ULONG length) {
    return QmapSubmitReceive(qmap, buffer, length, QMAP_FLUSH_DL_COMMAND, &qmap->DownlinkCommandPosted,
                             QMAP_COMMAND_BUFFERS, qmap->DownlinkCommandTransfers, qmap->DownlinkCommandChannel);
}

NTSTATUS QmapPostDlBuffers(PQMAP_CONTEXT qmap) {
    NTSTATUS status = STATUS_SUCCESS;
    for (QMAP_DL_BUFFER& buffer : qmap->DownlinkBuffers) {
        // Skips buffers that the bus already has and buffers whose packets are still with the
        // stack, since the modem would overwrite data being read.
        if (qmap->DownlinkTransfers[buffer.Index].State != QMAP_TRANSFER_FREE || buffer.Outstanding != 0) continue;
        status = QmapSubmitDlBuffer(qmap, &buffer, QMAP_DL_BUFFER_BYTES);
        if (!NT_SUCCESS(status))
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "buffer %u not posted %!STATUS!", buffer.Index, status);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "downlink buffers posted: %d", qmap->DownlinkPosted);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS QmapPostDlCommandBuffers(PQMAP_CONTEXT qmap) {
    NTSTATUS status = STATUS_SUCCESS;
    for (QMAP_DL_BUFFER& buffer : qmap->DownlinkCommandBuffers) {
        // Command buffers are never lent to the stack, so the record's state alone tells whether
        // one may be posted.
        if (qmap->DownlinkCommandTransfers[buffer.Index].State != QMAP_TRANSFER_FREE) continue;
        status = QmapSubmitDlCommandBuffer(qmap, &buffer, QMAP_COMMAND_BYTES);
        if (!NT_SUCCESS(status))
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "command buffer %u not posted %!STATUS!", buffer.Index,
                        status);
    }
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS QmapAcquireUlBuffer(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER* buffer) {
    return QmapTake(qmap, QMAP_FLUSH_UL_DATA, &qmap->UplinkFree, qmap->UplinkTransfers, qmap->UplinkBuffers, buffer);
}

void QmapReleaseUlBuffer(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER buffer) {
    QmapGiveBack(&qmap->UplinkFree, qmap->UplinkTransfers, buffer);
}

// The length counts as in flight for the session until the record is taken back by a completion, a
// reset or a flush.
NTSTATUS QmapSubmitUlBuffer(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER buffer, ULONG length, QMAP_SESSION_HANDLE session) {
    return QmapSend(qmap, &qmap->UplinkFree, qmap->UplinkTransfers, qmap->UplinkChannel, buffer, length, session, TRUE);
}

NTSTATUS QmapAcquireUlCommandBuffer(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER* buffer) {
    return QmapTake(qmap, QMAP_FLUSH_UL_COMMAND, &qmap->UplinkCommandFree, qmap->UplinkCommandTransfers,
                    qmap->UplinkCommandBuffers, buffer);
}

void QmapReleaseUlCommandBuffer(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER buffer) {
    QmapGiveBack(&qmap->UplinkCommandFree, qmap->UplinkCommandTransfers, buffer);
}

// Unlike data, the length of a command does not count towards the session's bytes in flight.
NTSTATUS QmapSendUlCommand(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER buffer, ULONG length, QMAP_SESSION_HANDLE session) {
    return QmapSend(qmap, &qmap->UplinkCommandFree, qmap->UplinkCommandTransfers, qmap->UplinkCommandChannel, buffer,
                    length, session, FALSE);
}

NTSTATUS QmapFlushDataChannels(PQMAP_CONTEXT qmap) { return QmapFlushChannels(qmap, &QMAP_CHANNELS[0], QMAP_DATA_PAIR); }

NTSTATUS QmapFlushDfcChannels(PQMAP_CONTEXT qmap) {
    return QmapFlushChannels(qmap, &QMAP_CHANNELS[QMAP_DATA_PAIR], QMAP_DATA_PAIR);
}

NTSTATUS QmapFlushAllChannels(PQMAP_CONTEXT qmap) {
    // The data pair is flushed before the bearers are freed, and the command pair comes last, only
    // if it was opened.
    NTSTATUS status = QmapFlushDataChannels(qmap);
    DfcFreeAllSessionBearers(qmap);
    if (qmap->CommandChannels) status = QmapFlushDfcChannels(qmap);
    return status;
}

void QmapRestartDataChannels(PQMAP_CONTEXT qmap) {
    // Waits without a time limit, so callers must run below DISPATCH_LEVEL. Receiving is tested
    // under this mutex.
    KeWaitForSingleObject(&qmap->PostLock, Executive, KernelMode, FALSE, nullptr);
    if (qmap->Receiving) {
        // The transfers are taken back without resetting the channels. This has to come before
        // posting, because the posting loops skip a record that is still BUSY.
        QmapUlDataTakeBack(qmap);
        QmapDlDataTakeBack(qmap);
        if (qmap->CommandChannels) {
            QmapUlCommandTakeBack(qmap);
            QmapDlCommandTakeBack(qmap);
        }
        DfcFreeAllSessionBearers(qmap);  // the modem's grants went with its reset
        QmapPostDlBuffers(qmap);
        if (qmap->CommandChannels) QmapPostDlCommandBuffers(qmap);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "mission mode back: %d downlink buffers posted again",
                    qmap->DownlinkPosted);
        InterlockedIncrement64(&qmap->MissionModeReturns);
    }
    KeReleaseMutex(&qmap->PostLock, FALSE);
    // After the mutex is released, and whether or not anything was posted, the registered sessions
    // are told to look again at their sent packets, whose buffers may just have been taken back.
    for (QMAP_SESSION& session : qmap->Sessions)
        if (session.Registered) QmapNotifyTxCompletions(&session);
}
