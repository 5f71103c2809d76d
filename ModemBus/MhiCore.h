// The MHI engine of one modem instance: the control buffer and its ring and
// context tables, the host shadow contexts, per-channel and per-event-ring
// bookkeeping, register pointers, engine state, interrupt dispatch and the
// worker threads. The configuration it runs on (family tables, registry
// values) lives in the owning MHI_INSTANCE.
#pragma once

#include "MhiConfig.h"
#include "MhiRegisters.h"
#include "MhiRundown.h"
#include "MhiTrace.h"

struct MHI_INSTANCE;
using PMHI_INSTANCE = MHI_INSTANCE*;
struct MHI_TRANSFER_REQUEST;
struct MHI_CORE;
using PMHI_CORE = MHI_CORE*;
struct MHI_LINE_STATE;

constexpr ULONG MHI_MAX_INTERRUPTS = 35;  // MSI messages the bus device takes

struct MHI_MSI_DISPATCH;
using PFN_MHI_MSI_HANDLER = void (*)(MHI_MSI_DISPATCH* dispatch, ULONG messageIndex);

// The active MSI dispatch: which handler walks the event rings of a vector.
struct MHI_MSI_DISPATCH {
    ULONG MessageCount;
    PMHI_INSTANCE Instance;
    PFN_MHI_MSI_HANDLER Handler;
};

constexpr ULONG MHI_MAX_EVENT_RINGS = MHI_EVENT_RING_ROLES;
constexpr ULONG MHI_WORKER_THREADS = 8;
constexpr ULONG MHI_RSC_CHANNEL = 104;
constexpr ULONG MHI_RSC_CURSOR_RESTART = 2048;  // the next search starts at 0
constexpr ULONG MHI_RSC_NO_INDEX = 2049;        // every buffer-table slot is in use
constexpr ULONG MHI_NO_BUSY_BIT = 255;
constexpr ULONG MHI_NO_REQUESTED_STATE = 0xFFFFFFFF;

// A queued completion carries its channel's reset generation here, in the
// low half of its control word (the modem's event leaves those bits unused).
constexpr ULONG MHI_EVENT_STAMP_MASK = 0xFFFF;

// Link supervision: one announcement of 255 per loss.
constexpr LONG MHI_LINK_UP = 0;
constexpr LONG MHI_LINK_LOSS_SEEN = 1;       // an access read all ones; the state thread announces it
constexpr LONG MHI_LINK_LOSS_HANDLED = 2;    // announced; until a read answers again

// Event-ring roles, as indexes into MHI_INSTANCE::EventRingRoles.
enum MHI_EVENT_RING_ROLE : ULONG {
    MHI_ROLE_PRIMARY = 0,
    MHI_ROLE_CH100 = 1,
    MHI_ROLE_CH101_104 = 2,  // the double-length ring
    MHI_ROLE_CH102 = 3,
    MHI_ROLE_CH103 = 4,
    MHI_ROLE_CH105 = 5,
    MHI_ROLE_CH106 = 6,
};
constexpr ULONG MHI_DOUBLE_LENGTH_EVENT_RING = 2;

// A spin lock with the IRQL its holder came from.
struct MHI_LOCK_ENTRY {
    KSPIN_LOCK Lock;
    KIRQL OldIrql;
};
static_assert(sizeof(MHI_LOCK_ENTRY) == 16);
using PMHI_LOCK_ENTRY = MHI_LOCK_ENTRY*;

struct MHI_PENDING_COMMAND {
    UCHAR Pending;
    ULONG CommandCode;
    ULONG64 SubmitTime;  // system time of submission
    UCHAR ResetAfter;    // a client's reset waits for this command (a START or STOP) to complete
};
using PMHI_PENDING_COMMAND = MHI_PENDING_COMMAND*;

// One channel: the driver's side and the client's part (its address is the
// client's MHI_CHANNEL_HANDLE). Channel 104 has a record of its own.
struct MHI_CHANNEL_RECORD {
    ULONG ChannelNumber;
    PMHI_INSTANCE Instance;
    MHI_COMPLETION_INFO Completion;  // filled for each completion callback
    MHI_TRANSFER_COMPLETION_CALLBACK CompletionCallback;
    PVOID CompletionContext;
    MHI_RESET_COMPLETION_CALLBACK ResetCallback;  // given at open, replaced by MhiResetChannel
    PVOID ResetContext;
    PVOID LastResetContext;  // given to the last MhiResetChannel
    // From open to close: the calls into the client in progress (closing
    // waits for them), and whether the record holds a reference on its
    // instance record.
    MHI_RUNDOWN ClientCalls;
    volatile LONG Open;
};
using PMHI_CHANNEL_RECORD = MHI_CHANNEL_RECORD*;
using MHI_RSC_RECORD = MHI_CHANNEL_RECORD;  // channel 104
using PMHI_RSC_RECORD = MHI_RSC_RECORD*;

struct MHI_CHANNEL_STATS {
    ULONG64 Reserved;
    ULONG64 QueuedRequests;
    ULONG64 DoorbellWrites;
    ULONG64 CompletedSuccess;      // code 1
    ULONG64 CompletedEndOfBlock;   // code 4
    ULONG64 CompletedEndOfTransfer;  // code 2
    ULONG64 CompletedOverflow;     // code 3
    ULONG64 CompletedOther;
    ULONG64 CallbacksMade;
    ULONG64 TransferEvents;  // transfer and coalescing events received
};
using PMHI_CHANNEL_STATS = MHI_CHANNEL_STATS*;

// Queue between the DPC (and the state-event posting) and one worker thread:
// 16-byte items in Storage, one item always free.
struct MHI_THREAD_QUEUE {
    KSPIN_LOCK Lock;
    KIRQL OldIrql;
    PMHI_RING_ELEMENT Begin;
    PMHI_RING_ELEMENT Write;
    PMHI_RING_ELEMENT Read;
    PMHI_RING_ELEMENT Storage;
};
using PMHI_THREAD_QUEUE = MHI_THREAD_QUEUE*;

// Worker thread State.
constexpr LONG MHI_THREAD_NOT_RUNNING = 0;
constexpr LONG MHI_THREAD_IDLE = 1;
constexpr LONG MHI_THREAD_BUSY = 2;
constexpr LONG MHI_THREAD_PAUSED = 3;
constexpr LONG MHI_THREAD_STOP_REQUESTED = static_cast<LONG>(0xDEADDEAD);

struct MHI_WORKER_THREAD {
    ULONG Type;  // index 0-7
    HANDLE Handle;
    PKTHREAD Thread;  // referenced
    KEVENT WakeEvent;
    volatile LONG State;
    ULONG64 Capacity;  // items
    MHI_THREAD_QUEUE Queue;
    PMHI_CORE Core;
    volatile LONG64 ItemsHandled;  // items taken off the queue (diagnostics)
    KEVENT PauseAcknowledged;      // set when a pause request found the thread busy and it stopped
    volatile LONG StalledRings;    // bit r: the walk of event ring r stopped on this full queue
};
using PMHI_WORKER_THREAD = MHI_WORKER_THREAD*;

// Counters the diagnostic I/O controls read.
struct MHI_DIAGNOSTICS {
    volatile LONG64 Interrupts[MHI_MAX_INTERRUPTS];  // per MSI message
    volatile LONG64 StateChangeEvents;
    volatile LONG64 CommandCompletionEvents;
    volatile LONG64 TransferCompletionEvents;
    volatile LONG64 RscCompletionEvents;
    volatile LONG64 ExecEnvChangeEvents;
    volatile LONG64 UnknownEvents;
    volatile LONG64 BadReadPointers;  // event-ring read pointers the walk refused
    volatile LONG64 RefusedEvents;    // events whose channel or pointer was refused
    volatile LONG64 StaleEvents;      // completions queued before their channel's ring was rewound
    volatile LONG64 StateHandlerCalls;
    volatile LONG64 OutOfBufferEvents;
    volatile LONG64 DoorbellModeEvents;
    volatile LONG64 TransferEventsByRole[MHI_EVENT_RING_ROLES];  // transfer and coalescing events per event-ring role
    volatile LONG64 ChannelCommands;  // commands written to the command ring
};

// Counters of the MHI state machine, recovery and low-power supervision.
struct MHI_STATE_STATISTICS {
    volatile LONG64 StateHandlers[7];  // per state handler, RESET to 6
    volatile LONG64 SysErrs;
    volatile LONG64 Resets;  // MhiResetDevice
    volatile LONG64 Recoveries;
    volatile LONG64 M0Requests;
    volatile LONG64 M3Requests;
    volatile LONG64 M2Writes;  // the host moving M1 on to M2
    volatile LONG64 WatchdogExpiries;
    volatile LONG64 S0IdleDisables;
    volatile LONG64 S0IdleEnablesExcludingD3;
    volatile LONG64 S0IdleEnables;
};

struct MHI_CORE {
    PMHI_INSTANCE Instance;

    // Register space.
    PUCHAR RegisterBase;
    ULONG RegisterLength;  // mapped bytes; doorbell arrays must fit inside
    ULONG RegLen;          // MHIREGLEN as read at programming
    PUCHAR ChannelDoorbells;  // NULL until the registers are programmed
    PUCHAR EventDoorbells;
    PUCHAR CommandDoorbell;

    // Control buffer: every ring and context, physically contiguous.
    PUCHAR ControlHost;
    ULONG64 ControlBus;
    ULONG ControlLength;

    // Ring address table (host addresses).
    PUCHAR* ChannelRings;  // MHI_CHANNEL_SLOTS entries
    PUCHAR* EventRings;    // one per event ring
    PUCHAR CommandRing;
    PMHI_RING_CONTEXT ChannelContexts;  // device-visible
    PMHI_RING_CONTEXT EventContexts;
    PMHI_RING_CONTEXT CommandContext;

    // Host shadows: the host's own ring pointers.
    PMHI_RING_CONTEXT ChannelShadows;
    PMHI_RING_CONTEXT EventShadows;
    PMHI_RING_CONTEXT CommandShadow;

    // Per channel slot.
    volatile UCHAR* DoorbellMode;
    PMHI_LOCK_ENTRY ChannelLocks;
    PMHI_PENDING_COMMAND PendingCommands;
    PMHI_CHANNEL_RECORD ChannelRecords;
    MHI_TRANSFER_REQUEST*** RequestTables;  // per slot: one entry per ring element (104: per buffer slot)
    PMHI_CHANNEL_STATS ChannelStats;

    // Per event ring.
    PMHI_LOCK_ENTRY EventLocks;
    volatile LONG64* EventDoorbellCounts;

    // Receive coalescing (channel 104).
    PMHI_RSC_RECORD RscRecord;
    ULONG RscCursor;
    UCHAR RscInUse[MHI_RSC_BUFFER_SLOTS];

    KMUTEX CommandMutex;
    // The command shadow's pointers change under both CommandMutex and this;
    // readers that cannot wait (doorbell paths, timers) take only this.
    KSPIN_LOCK CommandRingLock;
    BOOLEAN CommandDoorbellHeld;  // under CommandRingLock: written commands wait for M0
    KMUTEX LineStateMutex;
    MHI_LINE_STATE* LineState;  // the line-state slots, NULL until prepared

    // Engine state.
    volatile ULONG MhiState;
    volatile ULONG RequestedMhiState;
    ULONG DevicePowerState;
    volatile ULONG CurrentExecEnv;
    volatile ULONG ExecEnvBeforeError;  // the environment recorded when 255 replaced it
    BOOLEAN SysErrActive;
    volatile UCHAR SysErrQueued;  // a SYS_ERR waits in the state thread's queue
    volatile UCHAR SysErrUnposted;  // a SYS_ERR found that queue full: posted once it has room
    volatile LONG LinkLoss;       // MHI_LINK_*
    volatile UCHAR LinkWatched;   // all-ones reads count as link loss (set once the instance is up)
    // Per slot, bumped whenever the channel's ring is rewound: a completion
    // queued under an older generation belongs to the ring before the rewind.
    volatile LONG ResetGeneration[MHI_CHANNEL_SLOTS];
    // Per slot: completions committed to the ring whose client callback has
    // not returned yet; a client's reset callback waits for them.
    volatile LONG CompletionsInFlight[MHI_CHANNEL_SLOTS];
    ULONG SingleMsiMode;
    MHI_MSI_DISPATCH Dispatch;
    volatile LONG64 BusyMask;
    const UCHAR* BusyBits;  // per slot: bit of the busy mask, or MHI_NO_BUSY_BIT
    BOOLEAN ReadySeen;
    BOOLEAN RegistersProgrammed;
    KEVENT ReadyEvent;

    MHI_WORKER_THREAD Threads[MHI_WORKER_THREADS];
    MHI_DIAGNOSTICS Diagnostics;
    MHI_STATE_STATISTICS StateStats;
    ULONG InstanceTag;  // renewed at every M0 request, written to BHI IMGTXDB
};

inline LONG64 MhiCount(volatile LONG64* counter) { return InterlockedIncrement64(counter); }
inline LONG64 MhiReadCount(volatile LONG64* counter) { return InterlockedCompareExchange64(counter, 0, 0); }
// A channel statistic: bumped by clients, the DPC and the worker threads,
// read by the diagnostics at any time.
inline void MhiCountStat(ULONG64* counter) { InterlockedIncrement64(reinterpret_cast<volatile LONG64*>(counter)); }

// Engine-state fields are plain words shared by the DPC, the worker threads
// and the control paths; these make each access one ordered load or store.
template <typename T>
inline T MhiLoad(const volatile T* field) {
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void MhiStore(volatile T* field, T value) {
    __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

// Records 255 in place of the environment and keeps the one it replaced:
// the SYS_ERR handling still needs to know where the modem was.
inline void MhiRecordExecEnvError(PMHI_CORE core) {
    const ULONG previous = __atomic_exchange_n(&core->CurrentExecEnv, static_cast<ULONG>(MHI_EE_ERROR), __ATOMIC_ACQ_REL);
    if (previous != MHI_EE_ERROR) MhiStore(&core->ExecEnvBeforeError, previous);
}

// Instance creation, once the ring tables exist and the modem's registers
// answer: the READY event, the locks, the worker-thread queues, the MSI
// dispatch for `msiMessages` messages and every context. MHI_STATUS_ERROR
// when a thread queue cannot be allocated.
MHI_STATUS MhiPrepareEngine(PMHI_CORE core, ULONG msiMessages);
// Teardown: stops the worker threads, withdraws the MSI dispatch record and
// frees the ring tables. Safe to repeat, and on a core that was never built.
void MhiReleaseCore(PMHI_CORE core);
