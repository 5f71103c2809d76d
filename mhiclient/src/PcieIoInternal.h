// The channel client's records and the routines its modules share.
#pragma once

#include <mhiclient/pcieio.h>
#include <wpp/trace.h>

constexpr ULONG TRACE_PCIEIO = 0x00010000;

constexpr ULONG PcieIoTag(const char (&four)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(four[0])) | static_cast<ULONG>(static_cast<UCHAR>(four[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(four[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(four[3])) << 24;
}
constexpr ULONG PCIEIO_TAG_CLIENT = PcieIoTag("PIOg");
constexpr ULONG PCIEIO_TAG_WORKER = PcieIoTag("PIOw");
constexpr ULONG PCIEIO_TAG_RX = PcieIoTag("PIOr");
constexpr ULONG PCIEIO_TAG_TX = PcieIoTag("PIOt");

// ------------------------------------------------------------ buffers
// Who holds a buffer. Late completions are checked against it and against
// the send they belong to, so that they never move a buffer somebody else
// owns now.
enum PCIEIO_BUFFER_STATE : ULONG {
    PcieIoBufferFree = 0,     // on FreeList
    PcieIoBufferPosted = 1,   // on PendingList, owned by the bus driver
    PcieIoBufferDone = 2,     // received and on DoneList / completed and handed to its writer
};

// Which side returns a synchronous buffer to the free list.
enum PCIEIO_WAIT_STATE : ULONG {
    PcieIoWaitWaiting = 0,    // the writer waits
    PcieIoWaitAbandoned = 1,  // the writer gave up; the completion returns it
    PcieIoWaitCompleted = 2,  // completed; the writer returns it
    PcieIoWaitCancelled = 3,  // taken back by a flush while the writer waited
};

struct PCIEIO_TX_CHANNEL;
struct PCIEIO_RX_CHANNEL;

// Every send of a buffer is one MHI_TRANSFER_REQUEST whose Context names the
// buffer and the send (its index and sequence number): a completion is
// credited to that send only. Two requests per buffer take turns, so that a
// request the bus may still hold after a flush gave up waiting is not
// rewritten by the buffer's next send.
constexpr ULONG PCIEIO_REQUESTS_PER_BUFFER = 2;
constexpr ULONG PCIEIO_TAG_INDEX_BITS = 8;  // buffer indexes 1 to 255
inline PVOID PcieIoSendTag(ULONG index, ULONG sequence) {
    return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(sequence) << PCIEIO_TAG_INDEX_BITS | index);
}
inline ULONG PcieIoTagIndex(PVOID tag) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(tag) & ((1u << PCIEIO_TAG_INDEX_BITS) - 1));
}
inline ULONG PcieIoTagSequence(PVOID tag) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(tag) >> PCIEIO_TAG_INDEX_BITS);
}

struct PCIEIO_TX_BUFFER {
    LIST_ENTRY ListEntry;
    ULONG Index;  // 1 to BufferCount
    PCIEIO_TX_CHANNEL* Owner;
    USHORT Length;  // bytes the modem took
    MHI_TRANSFER_REQUEST Requests[PCIEIO_REQUESTS_PER_BUFFER];
    PMHI_TRANSFER_REQUEST Request;  // the one of the current send
    PHYSICAL_ADDRESS LogicalAddress;
    PVOID VirtualAddress;
    KEVENT CompletionEvent;
    PVOID CompletionContext;
    PCIEIO_TX_COMPLETION_CALLBACK CompletionRoutine;
    PCIEIO_BUFFER_STATE State;
    PCIEIO_WAIT_STATE WaitState;
    ULONG Sequence;  // bumped at every send: a writer or a completion owns the buffer only while it matches
};
using PPCIEIO_TX_BUFFER = PCIEIO_TX_BUFFER*;

struct PCIEIO_TX_CHANNEL {
    PPCIEIO_CLIENT Client;
    UCHAR Channel;
    MHI_CHANNEL_HANDLE ChannelHandle;
    USHORT BufferSize;
    UCHAR BufferCount;
    KEVENT FlushEvent;
    UCHAR FlushTimeout;
    PDMA_ADAPTER DmaAdapter;
    UCHAR SendTimeout;
    KSPIN_LOCK Lock;
    PPCIEIO_TX_BUFFER Buffers;
    LIST_ENTRY FreeList;
    LIST_ENTRY PendingList;
};
using PPCIEIO_TX_CHANNEL = PCIEIO_TX_CHANNEL*;

struct PCIEIO_RX_BUFFER {
    LIST_ENTRY ListEntry;
    ULONG Index;
    PCIEIO_RX_CHANNEL* Owner;
    USHORT Length;
    MHI_TRANSFER_REQUEST Requests[PCIEIO_REQUESTS_PER_BUFFER];
    PMHI_TRANSFER_REQUEST Request;  // the one of the current posting
    PHYSICAL_ADDRESS LogicalAddress;
    PVOID VirtualAddress;
    PCIEIO_BUFFER_STATE State;
    ULONG Sequence;  // bumped at every posting
};
using PPCIEIO_RX_BUFFER = PCIEIO_RX_BUFFER*;

struct PCIEIO_RX_CHANNEL {
    PPCIEIO_CLIENT Client;
    UCHAR Channel;
    MHI_CHANNEL_HANDLE ChannelHandle;
    USHORT BufferSize;
    UCHAR BufferCount;
    KEVENT FlushEvent;
    UCHAR FlushTimeout;
    PDMA_ADAPTER DmaAdapter;
    KEVENT DataEvent;
    KEVENT RefillEvent;
    KEVENT StopEvent;
    PVOID Thread;  // referenced thread object
    PCIEIO_RX_CALLBACK RxCallback;
    PVOID RxContext;
    KSPIN_LOCK Lock;
    PPCIEIO_RX_BUFFER Buffers;
    LIST_ENTRY FreeList;
    LIST_ENTRY PendingList;
    LIST_ENTRY DoneList;
};
using PPCIEIO_RX_CHANNEL = PCIEIO_RX_CHANNEL*;

// ------------------------------------------------------------ worker
using PCIEIO_WORK_ROUTINE = void (*)(PVOID context, ULONG_PTR argument1, ULONG_PTR argument2);
struct PCIEIO_WORK_ITEM {
    LIST_ENTRY ListEntry;
    PCIEIO_WORK_ROUTINE Routine;
    PVOID Context;
    ULONG_PTR Argument1;
    ULONG_PTR Argument2;
};
using PPCIEIO_WORK_ITEM = PCIEIO_WORK_ITEM*;
struct PCIEIO_WORKER {
    LIST_ENTRY ItemList;
    KEVENT WakeEvent;
    KSPIN_LOCK Lock;
    volatile LONG Stopping;
    PVOID Thread;
    volatile LONG Running;
};
using PPCIEIO_WORKER = PCIEIO_WORKER*;

// ------------------------------------------------------------ client
struct PCIEIO_CLIENT {
    WDFDEVICE Device;
    MHI_BUS_INTERFACE_V6 BusInterface;
    MHI_HOST_MEM_WINDOW HostMemWindow;
    ULONG InstanceCount;
    MHI_INSTANCE_HANDLE BusHandle;
    volatile LONG Started;
    KEVENT StopEvent;
    BOOLEAN StopEventInitialized;
    BOOLEAN BusInterfaceHeld;
    PCIEIO_RX_CHANNEL Rx;
    PCIEIO_TX_CHANNEL Tx;
    PCIEIO_STATE_CALLBACK StateCallback;
    PVOID StateContext;
    PCALLBACK_OBJECT CallbackObject;
    PVOID CallbackRegistration;
    PPCIEIO_WORKER Worker;
    CHAR Name[33];
};

// ------------------------------------------------------------ shared routines
inline LONG PcieIoRead(const volatile LONG* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
inline BOOLEAN PcieIoIsStarted(PPCIEIO_CLIENT client) { return PcieIoRead(&client->Started) != 0; }

// Bus interface source: the framework's query on the device's stack. Tests
// put a fake bus driver in its place.
using PCIEIO_QUERY_BUS_INTERFACE = NTSTATUS (*)(WDFDEVICE device, PMHI_BUS_INTERFACE_V6 busInterface);
extern PCIEIO_QUERY_BUS_INTERFACE PcieIoQueryBusInterface;

// Common buffers of the bus driver's DMA adapter, in host memory the modem
// reaches. A bus interface that hands out no adapter (a test double) gets
// pool memory entered into the bus-address table under `tag`.
PVOID PcieIoAllocateCommonBuffer(PDMA_ADAPTER adapter, ULONG length, ULONG tag, PHYSICAL_ADDRESS* logical);
void PcieIoFreeCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PVOID virtualAddress, PHYSICAL_ADDRESS logical,
                            ULONG tag);

// A relative platform wait of `seconds`; 0 seconds with `unlimited` waits forever.
PLARGE_INTEGER PcieIoSeconds(PLARGE_INTEGER storage, UCHAR seconds, BOOLEAN zeroIsUnlimited);
// Starts a system thread and references it; `created` tells whether the
// thread runs even when the reference failed.
NTSTATUS PcieIoStartThread(PKSTART_ROUTINE routine, PVOID context, PVOID* thread, BOOLEAN* created);
void PcieIoJoinThread(PVOID* thread);

// The request of a buffer's next send: its sequence number is bumped and the
// request of the other turn filled (Context = the send's tag).
template <typename Buffer>
PMHI_TRANSFER_REQUEST PcieIoNextRequest(Buffer* buffer, MHI_CHANNEL_HANDLE channel, ULONG length) {
    const ULONG sequence = ++buffer->Sequence;
    PMHI_TRANSFER_REQUEST request = &buffer->Requests[sequence % PCIEIO_REQUESTS_PER_BUFFER];
    *request = {channel, static_cast<ULONG64>(buffer->LogicalAddress.QuadPart), length, MHI_TRANSFER_FLAG_NOTIFY, 0,
                0, PcieIoSendTag(buffer->Index, sequence), nullptr};
    buffer->Request = request;
    return request;
}

// The buffer a completion names, when the tag is one of the half's; the
// caller still checks that the send is the buffer's current one.
template <typename Buffer, typename Half>
Buffer* PcieIoBufferOfTag(Half* half, PVOID tag) {
    const ULONG index = PcieIoTagIndex(tag);
    if (half == nullptr || half->Buffers == nullptr || index == 0 || index > half->BufferCount) return nullptr;
    return &half->Buffers[index - 1];
}


NTSTATUS PcieIoTxInit(PPCIEIO_CLIENT client, PPCIEIO_CONFIG config);
void PcieIoTxComplete(PMHI_COMPLETION_INFO completion);
void PcieIoTxResetComplete(PVOID context);
void PcieIoTxCancelPending(PPCIEIO_TX_CHANNEL tx);
NTSTATUS PcieIoTxFlush(PPCIEIO_TX_CHANNEL tx);
void PcieIoTxCleanup(PPCIEIO_TX_CHANNEL tx);

NTSTATUS PcieIoRxInit(PPCIEIO_CLIENT client, PPCIEIO_CONFIG config);
NTSTATUS PcieIoRxReplenish(PPCIEIO_RX_CHANNEL rx);
void PcieIoRxComplete(PMHI_COMPLETION_INFO completion);
void PcieIoRxResetComplete(PVOID context);
void PcieIoRxCancelPending(PPCIEIO_RX_CHANNEL rx);
NTSTATUS PcieIoRxFlush(PPCIEIO_RX_CHANNEL rx);
void PcieIoRxCleanup(PPCIEIO_RX_CHANNEL rx);

PPCIEIO_WORKER PcieIoWorkerCreate();
void PcieIoWorkerQueue(PPCIEIO_WORKER worker, PCIEIO_WORK_ROUTINE routine, PVOID context, ULONG_PTR argument1,
                       ULONG_PTR argument2);
NTSTATUS PcieIoWorkerDrain(PPCIEIO_WORKER worker);
void PcieIoWorkerDestroy(PPCIEIO_WORKER* worker);

NTSTATUS PcieIoRegisterEeCallback(PPCIEIO_CLIENT client);
void PcieIoUnregisterEeCallback(PPCIEIO_CLIENT client);
void PcieIoEeNotify(PVOID context, PVOID argument1, PVOID argument2);

// Resets the channel and waits for the answer (FlushTimeout seconds, 0 = no
// limit). The pending buffers come back through `cancel`: from the reset
// callback, or here when the bus refuses the reset, finds the link down or
// does not answer in time. Any reset callback answers, whichever reset it
// belongs to: the bus hands back every request queued before it.
template <typename Half>
NTSTATUS PcieIoFlushHalf(Half* half, MHI_RESET_COMPLETION_CALLBACK resetDone, void (*cancel)(Half*)) {
    PPCIEIO_CLIENT client = half->Client;
    KeClearEvent(&half->FlushEvent);
    const MHI_STATUS reset = client->BusInterface.MhiResetChannel(half->ChannelHandle, resetDone, half);
    if (reset != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "%s: reset of channel %u refused: %s", client->Name, half->Channel,
                    PcieIoMhiStatusToString(reset));
        cancel(half);
        return STATUS_CANNOT_ABORT_TRANSACTIONS;
    }
    LARGE_INTEGER timeout;
    if (KeWaitForSingleObject(&half->FlushEvent, Executive, KernelMode, FALSE,
                              PcieIoSeconds(&timeout, half->FlushTimeout, TRUE)) == STATUS_TIMEOUT) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PCIEIO, "%s: reset of channel %u not answered in %u s", client->Name,
                    half->Channel, half->FlushTimeout);
        cancel(half);
    }
    return STATUS_SUCCESS;
}
