// Control-buffer layout, ring and context tables, context filling and
// register programming.
#include "MhiRings.h"

#include "MhiDevice.h"
#include "MhiEngineHooks.h"
#include "MhiEvents.h"
#include "MhiRingOps.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

#include <initializer_list>

namespace {

// The layout arithmetic reserves the extra unit of the double-length ring whatever the ring count,
// so a usable layout must have at least enough event rings to include that index.
constexpr ULONG MHI_MIN_EVENT_RINGS = MHI_DOUBLE_LENGTH_EVENT_RING + 1;
constexpr ULONG MHI_REGISTER_WAIT_MS = 10000;
constexpr ULONG MHI_REGISTER_POLL_MS = 50;

// Widening one factor to 64 bits before the multiplication keeps a large element count from
// wrapping; the offsets built on this result stay 64-bit too.
ULONG64 MhiTransferRingBytes(const MHI_RING_LAYOUT* layout) {
    return static_cast<ULONG64>(layout->TransferRingElements) * MHI_ELEMENT_BYTES;
}

// Size of one ordinary event ring. The double-length ring takes two of these units, so ring
// offsets are counted in units and not in ring indexes.
ULONG64 MhiEventRingUnitBytes(const MHI_RING_LAYOUT* layout) {
    return static_cast<ULONG64>(layout->EventRingElements) * MHI_ELEMENT_BYTES;
}

// The slot count must equal the compiled constant, because the loops and offsets here use
// MHI_CHANNEL_SLOTS and never the layout's own field. Zero element counts are refused, since they
// would give rings of no length.
BOOLEAN MhiIsLayoutUsable(const MHI_RING_LAYOUT* layout) {
    return layout->ChannelSlots == MHI_CHANNEL_SLOTS && layout->TransferRingElements != 0 &&
           layout->EventRingElements != 0 && layout->EventRings >= MHI_MIN_EVENT_RINGS &&
           layout->EventRings <= MHI_MAX_EVENT_RINGS;
}

// Zeroed non-paged table; the failure is logged with what it was for.
template <typename T>
BOOLEAN MhiAllocateTable(T** table, SIZE_T count, PCSTR what) {
    // On failure the caller's pointer is left as it was, so a table that was null stays null and
    // the free path skips it.
    const SIZE_T bytes = count * sizeof(T);
    PVOID block = MhiOsAllocatePool(bytes);
    if (block == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "allocation of %s (%zu bytes) failed", what, bytes);
        return FALSE;
    }
    // Zero filling matters beyond tidiness: the request table index must hold null entries until
    // each slot is filled, so that cleanup after a partial allocation frees only what exists.
    MhiOsZeroMemory(block, bytes);
    *table = static_cast<T*>(block);
    return TRUE;
}

// Clearing the caller's pointer makes a second call do nothing. The casts strip const and volatile
// from the element type, because the pool routine takes a plain pointer.
template <typename T>
void MhiFreeTable(T** table) {
    if (*table == nullptr) return;
    MhiOsFreePool(const_cast<void*>(static_cast<const volatile void*>(*table)));
    *table = nullptr;
}

// Turns layout offsets into host pointers within the control buffer. The buffer must be attached
// and the two address tables allocated before this runs; nothing is allocated here, so these
// pointers must not be passed to the pool.
void MhiFillRingAddressTable(PMHI_CORE core, const MHI_RING_LAYOUT* layout) {
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot)
        core->ChannelRings[slot] = core->ControlHost + MhiChannelRingOffset(layout, slot);
    for (ULONG ring = 0; ring < layout->EventRings; ++ring)
        core->EventRings[ring] = core->ControlHost + MhiEventRingOffset(layout, ring);
    core->CommandRing = core->ControlHost + MhiCommandRingOffset(layout);
    core->ChannelContexts = reinterpret_cast<PMHI_RING_CONTEXT>(core->ControlHost + MhiChannelContextsOffset(layout));
    core->EventContexts = reinterpret_cast<PMHI_RING_CONTEXT>(core->ControlHost + MhiEventContextsOffset(layout));
    core->CommandContext = reinterpret_cast<PMHI_RING_CONTEXT>(core->ControlHost + MhiCommandContextOffset(layout));
}

// Two levels: an index with one pointer per slot, then one table per slot. A failure midway
// returns at once and keeps what was allocated, leaving MhiFreeRingTables to release it.
MHI_STATUS MhiAllocateRequestTables(PMHI_CORE core, ULONG elements) {
    if (!MhiAllocateTable(&core->RequestTables, MHI_CHANNEL_SLOTS, "request table index")) return MHI_STATUS_ALLOC_ERROR;
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) {
        // The coalescing slot's table is sized by the number of coalescing buffers instead of by
        // the ring's element count.
        const ULONG entries = slot == MHI_RSC_CHANNEL ? MHI_RSC_BUFFER_SLOTS : elements;
        if (!MhiAllocateTable(&core->RequestTables[slot], entries, "request table")) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "request table of slot %u", slot);
            return MHI_STATUS_ALLOC_ERROR;
        }
    }
    return MHI_STATUS_SUCCESS;
}

// Closed until a client opens the channel: no call into a client yet.
void MhiInitializeChannelRecord(PMHI_CHANNEL_RECORD record, PMHI_INSTANCE instance, ULONG channel) {
    record->ChannelNumber = channel;
    record->Instance = instance;
    MhiRundownInitialize(&record->ClientCalls);
    MhiRundownMark(&record->ClientCalls);
}

// A missing configuration array counts as no slot being configured, so callers can use this test
// before they index the array.
BOOLEAN MhiIsConfiguredSlot(PMHI_INSTANCE instance, ULONG slot) {
    return instance->ChannelConfig != nullptr && instance->ChannelConfig[slot].Direction != MHI_CHANNEL_UNCONFIGURED;
}

// Writes only the fields that apply and relies on the caller passing a zeroed context: a channel
// that is not a hardware channel keeps zero in EventRing and Config. The channel state bits are
// not set here but later, by MhiSetChannelStates.
void MhiFillChannelContext(PMHI_CORE core, MHI_RING_CONTEXT* context, ULONG slot) {
    PMHI_INSTANCE instance = core->Instance;
    const MHI_CHANNEL_CONFIG& config = instance->ChannelConfig[slot];
    context->Type = config.Direction;
    if (config.HardwareChannel) {
        const ULONG channel = config.ChannelNumber;
        context->EventRing = MhiGetHardwareChannelEventRing(core, channel);
        // Burst needs both a capable channel and a nonzero BurstMode. Channel 102, for example,
        // gets MHI_BRSTMODE_DISABLED whatever the instance asks for.
        const BOOLEAN burstCapable = channel == 100 || channel == 101 || channel == MHI_RSC_CHANNEL;
        const ULONG burst = (burstCapable && instance->BurstMode != 0) ? MHI_BRSTMODE_ENABLED : MHI_BRSTMODE_DISABLED;
        context->Config = burst << MHI_BRSTMODE_SHIFT;
    }
    context->RingBase = MhiBusAddress(core, core->ChannelRings[slot]);
    context->RingLength = MhiTransferRingBytes(&instance->Layout);
}

// Like the channel variant, this expects a zeroed context: without a moderation table, or with a
// zero entry for the ring, the Moderation field simply stays zero.
void MhiFillEventContext(PMHI_CORE core, MHI_RING_CONTEXT* context, ULONG ring) {
    PMHI_INSTANCE instance = core->Instance;
    const ULONG moderation = instance->InterruptModeration != nullptr ? instance->InterruptModeration[ring] : 0;
    if (moderation != 0) context->Moderation = moderation << MHI_INTMODT_SHIFT;
    context->Type = MHI_EVENT_RING_TYPE;
    context->MsiVector = MhiEventRingVector(core, ring);
    context->RingBase = MhiBusAddress(core, core->EventRings[ring]);
    // The length comes from the per-ring element count, not the common one. With 256 elements
    // configured, an ordinary ring is 4096 bytes and the double-length ring 8192.
    context->RingLength = MhiEventRingElements(&instance->Layout, ring) * MHI_ELEMENT_BYTES;
}

// A doorbell array of `count` 64-bit registers at `offset` must lie inside
// the mapped register space: the offset comes from the modem.
BOOLEAN MhiIsDoorbellArrayInside(PMHI_CORE core, ULONG offset, ULONG count, PCSTR name) {
    // The sum is taken in 64 bits so that a huge offset cannot wrap past the check: in 32 bits,
    // 0xFFFFFFF8 plus 16 bytes would come out as 8 and pass.
    const ULONG64 end = static_cast<ULONG64>(offset) + static_cast<ULONG64>(count) * MHI_DOORBELL_STRIDE;
    if (offset % MHI_DOORBELL_STRIDE == 0 && end <= core->RegisterLength) return TRUE;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "modem error: %s 0x%x puts %u doorbells outside the 0x%x-byte register space",
                name, offset, count, core->RegisterLength);
    return FALSE;
}

// Under each slot's spin lock: completions and the DPC may still be at work
// when a READY after a recovery programs the contexts again.
void MhiSetChannelStates(PMHI_CORE core) {
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) {
        // Unconfigured slots are written too, as disabled, so no slot keeps a state from an
        // earlier run.
        const ULONG state = MhiIsConfiguredSlot(core->Instance, slot) ? MHI_CHSTATE_ENABLED : MHI_CHSTATE_DISABLED;
        KIRQL irql;
        KeAcquireSpinLock(&core->ChannelLocks[slot].Lock, &irql);
        // The context the modem reads and the host shadow get the same state, and the mask
        // preserves the other Config bits, such as the burst mode.
        for (PMHI_RING_CONTEXT context : {&core->ChannelContexts[slot], &core->ChannelShadows[slot]})
            context->Config = (context->Config & ~MHI_CHSTATE_MASK) | state;
        KeReleaseSpinLock(&core->ChannelLocks[slot].Lock, irql);
    }
}

}  // namespace

// Doubles the configured count for one ring index. The offset functions below must agree with
// this, or neighbouring rings would overlap.
ULONG64 MhiEventRingElements(const MHI_RING_LAYOUT* layout, ULONG ring) {
    const ULONG64 m = layout->EventRingElements;
    return ring == MHI_DOUBLE_LENGTH_EVENT_RING ? 2 * m : m;
}

// Transfer rings come first in the control buffer, one after the other in slot order, so slot 0
// starts at offset 0.
ULONG64 MhiChannelRingOffset(const MHI_RING_LAYOUT* layout, ULONG slot) {
    return static_cast<ULONG64>(slot) * MhiTransferRingBytes(layout);
}

ULONG64 MhiEventRingOffset(const MHI_RING_LAYOUT* layout, ULONG ring) {
    // Units in front of the ring: ring 1 has one and ring 2 has two, but ring 3 has four, because
    // ring 2 fills units 2 and 3.
    const ULONG64 before = ring > MHI_DOUBLE_LENGTH_EVENT_RING ? ring + 1 : ring;  // ring 2 counts twice
    return MHI_CHANNEL_SLOTS * MhiTransferRingBytes(layout) + before * MhiEventRingUnitBytes(layout);
}

// The command ring follows all event rings. The added one is the second unit of the double-length
// ring: four event rings take up five units.
ULONG64 MhiCommandRingOffset(const MHI_RING_LAYOUT* layout) {
    return MHI_CHANNEL_SLOTS * MhiTransferRingBytes(layout) +
           (static_cast<ULONG64>(layout->EventRings) + 1) * MhiEventRingUnitBytes(layout);
}

// The command ring is as long as one transfer ring, and MhiFillContext gives it the same length;
// changing one without the other would run commands into the channel contexts.
ULONG64 MhiChannelContextsOffset(const MHI_RING_LAYOUT* layout) {
    return MhiCommandRingOffset(layout) + MhiTransferRingBytes(layout);
}

// The channel context array has an entry for every slot, configured or not, so a slot number
// indexes it directly.
ULONG64 MhiEventContextsOffset(const MHI_RING_LAYOUT* layout) {
    return MhiChannelContextsOffset(layout) + MHI_CHANNEL_SLOTS * MHI_CONTEXT_BYTES;
}

// Event contexts are one per ring: the double-length ring has more elements but still a single
// context.
ULONG64 MhiCommandContextOffset(const MHI_RING_LAYOUT* layout) {
    return MhiEventContextsOffset(layout) + static_cast<ULONG64>(layout->EventRings) * MHI_CONTEXT_BYTES;
}

// The command context is the last item, so its end is the smallest usable buffer length. Anything
// added to the layout behind it must be counted here, since MhiAllocateRingTables checks the
// buffer against this value.
ULONG64 MhiControlBufferMinimumLength(const MHI_RING_LAYOUT* layout) {
    return MhiCommandContextOffset(layout) + MHI_CONTEXT_BYTES;
}

// Only stores the links and start values. It has to come before the other core functions, which
// reach the configuration through core->Instance and the registers through RegisterBase.
void MhiInitializeCore(PMHI_CORE core, PMHI_INSTANCE instance, PUCHAR registerBase, ULONG registerLength) {
    core->Instance = instance;
    core->RegisterBase = registerBase;
    core->RegisterLength = registerLength;
    core->RequestedMhiState = MHI_NO_REQUESTED_STATE;
    core->RscCursor = MHI_RSC_CURSOR_RESTART;
}

// Copies the buffer's addresses and length without taking ownership; the buffer stays with the
// device context and must outlive the core's use of it. The host and bus addresses recorded here
// are the pair that MhiBusAddress and MhiHostAddress translate between.
MHI_STATUS MhiAttachControlBuffer(PMHI_CORE core, PDEVICE_CONTEXT deviceContext) {
    const MHI_COMMON_BUFFER& buffer = deviceContext->ControlBuffer;
    core->ControlHost = static_cast<PUCHAR>(buffer.VirtualAddress);
    core->ControlBus = static_cast<ULONG64>(buffer.LogicalAddress.QuadPart);
    core->ControlLength = buffer.Length;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "control buffer %p bus 0x%llx length %u", core->ControlHost,
                core->ControlBus, core->ControlLength);
    return MHI_STATUS_SUCCESS;
}

// Needs the control buffer attached and the layout and channel configuration set. After an
// allocation error the tables obtained so far remain in the core, to be released by
// MhiFreeRingTables and MhiFreeChannelRecords.
MHI_STATUS MhiAllocateRingTables(PMHI_CORE core) {
    PMHI_INSTANCE instance = core->Instance;
    const MHI_RING_LAYOUT* layout = &instance->Layout;
    // The layout is judged first, so the minimum length is computed only from counts already known
    // to be within range.
    if (!MhiIsLayoutUsable(layout) || core->ControlHost == nullptr ||
        core->ControlLength < MhiControlBufferMinimumLength(layout)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "control buffer of %u bytes cannot hold %u event rings of %u elements",
                    core->ControlLength, layout->EventRings, layout->EventRingElements);
        return MHI_STATUS_ERROR;
    }
    const ULONG rings = layout->EventRings;
    // The chain stops at the first failure, and the tables after it are not attempted.
    const BOOLEAN allocated =
        MhiAllocateTable(&core->ChannelRings, MHI_CHANNEL_SLOTS, "channel ring addresses") &&
        MhiAllocateTable(&core->EventRings, rings, "event ring addresses") &&
        MhiAllocateTable(&core->ChannelShadows, MHI_CHANNEL_SLOTS, "channel shadow contexts") &&
        MhiAllocateTable(&core->EventShadows, rings, "event-ring shadow contexts") &&
        MhiAllocateTable(&core->CommandShadow, 1, "command-ring shadow context") &&
        MhiAllocateTable(&core->DoorbellMode, MHI_CHANNEL_SLOTS, "doorbell-mode flags") &&
        MhiAllocateTable(&core->ChannelLocks, MHI_CHANNEL_SLOTS, "channel locks") &&
        MhiAllocateTable(&core->PendingCommands, MHI_CHANNEL_SLOTS, "pending commands") &&
        MhiAllocateTable(&core->ChannelRecords, MHI_CHANNEL_SLOTS, "channel records") &&
        MhiAllocateTable(&core->RscRecord, 1, "coalescing record") &&
        MhiAllocateTable(&core->ChannelStats, MHI_CHANNEL_SLOTS, "channel statistics") &&
        MhiAllocateTable(&core->EventLocks, rings, "event-ring locks") &&
        MhiAllocateTable(&core->EventDoorbellCounts, rings, "event-ring doorbell counts");
    if (!allocated || MhiAllocateRequestTables(core, layout->TransferRingElements) != MHI_STATUS_SUCCESS)
        return MHI_STATUS_ALLOC_ERROR;

    // Done only once every table exists, since it writes into the channel and event address
    // tables.
    MhiFillRingAddressTable(core, layout);
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot)
        MhiInitializeChannelRecord(&core->ChannelRecords[slot], instance, instance->ChannelConfig[slot].ChannelNumber);
    // The coalescing record lives outside the per-slot array and so needs its own initialization.
    MhiInitializeChannelRecord(core->RscRecord, instance, MHI_RSC_CHANNEL);
    return MHI_STATUS_SUCCESS;
}

// Kept apart from MhiFreeRingTables, which leaves these two tables alone; a full teardown has to
// call both.
void MhiFreeChannelRecords(PMHI_CORE core) {
    MhiFreeTable(&core->ChannelRecords);
    MhiFreeTable(&core->RscRecord);
}

// Works after a partial allocation as well as a complete one, because null tables are skipped, and
// it can be repeated because each pointer is cleared.
void MhiFreeRingTables(PMHI_CORE core) {
    // The per-slot tables go before the index: once the index is freed, their addresses are lost.
    if (core->RequestTables != nullptr)
        for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) MhiFreeTable(&core->RequestTables[slot]);
    MhiFreeTable(&core->RequestTables);
    MhiFreeTable(&core->ChannelRings);
    MhiFreeTable(&core->EventRings);
    MhiFreeTable(&core->ChannelShadows);
    MhiFreeTable(&core->EventShadows);
    MhiFreeTable(&core->CommandShadow);
    MhiFreeTable(&core->DoorbellMode);
    MhiFreeTable(&core->ChannelLocks);
    MhiFreeTable(&core->PendingCommands);
    MhiFreeTable(&core->ChannelStats);
    MhiFreeTable(&core->EventLocks);
    MhiFreeTable(&core->EventDoorbellCounts);
    // These pointed into the control buffer, not at pool blocks, so they are cleared and not
    // freed.
    core->CommandRing = nullptr;
    core->ChannelContexts = core->EventContexts = core->CommandContext = nullptr;
}

// Runs after MhiAllocateRingTables, because the channel and event locks live in tables allocated
// there, and before anything takes one of these locks.
MHI_STATUS MhiInitializeInstanceLocks(PMHI_CORE core) {
    PMHI_INSTANCE instance = core->Instance;
    KeInitializeMutex(&core->CommandMutex, 0);
    KeInitializeSpinLock(&core->CommandRingLock);
    KeInitializeMutex(&core->LineStateMutex, 0);
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot)
        if (MhiIsConfiguredSlot(instance, slot)) KeInitializeSpinLock(&core->ChannelLocks[slot].Lock);
    for (ULONG ring = 0; ring < instance->Layout.EventRings; ++ring) KeInitializeSpinLock(&core->EventLocks[ring].Lock);
    KeInitializeSpinLock(&instance->LowPowerLock);
    return MHI_STATUS_SUCCESS;
}

// Builds the context in a zeroed local and copies it out at the end, so fields that a kind does
// not use become zero. A refused index returns before the copy and leaves the target untouched.
void MhiFillContext(PMHI_CORE core, PMHI_RING_CONTEXT context, MHI_CONTEXT_KIND kind, ULONG index) {
    PMHI_INSTANCE instance = core->Instance;
    MHI_RING_CONTEXT filled = {};
    switch (kind) {
    case MHI_CONTEXT_COMMAND:
        filled.RingBase = MhiBusAddress(core, core->CommandRing);
        filled.RingLength = MhiTransferRingBytes(&instance->Layout);
        break;
    case MHI_CONTEXT_CHANNEL:
        // An unconfigured slot is a normal case and is passed over silently, while an event ring
        // out of range is logged as an error.
        if (index >= MHI_CHANNEL_SLOTS || !MhiIsConfiguredSlot(instance, index)) return;
        MhiFillChannelContext(core, &filled, index);
        break;
    case MHI_CONTEXT_EVENT:
        if (index >= instance->Layout.EventRings) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "no event ring %u to fill", index);
            return;
        }
        MhiFillEventContext(core, &filled, index);
        break;
    }
    // Read and write pointers both at the base mean an empty ring. They are bus addresses, like
    // RingBase, not host pointers.
    filled.ReadPointer = filled.RingBase;
    filled.WritePointer = filled.RingBase;
    RtlCopyMemory(context, &filled, sizeof(filled));
}

// Resets every configured ring to empty and overwrites Config, which drops the channel state bits.
// MhiProgramRegisters must therefore follow, as it sets those states again.
void MhiFillAllContexts(PMHI_CORE core) {
    PMHI_INSTANCE instance = core->Instance;
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) {
        if (!MhiIsConfiguredSlot(instance, slot)) continue;
        MhiFillContext(core, &core->ChannelContexts[slot], MHI_CONTEXT_CHANNEL, slot);
        // The shadow is copied from the context just filled instead of being filled separately, so
        // both copies start out identical.
        RtlCopyMemory(&core->ChannelShadows[slot], &core->ChannelContexts[slot], MHI_CONTEXT_BYTES);
    }
    for (ULONG ring = 0; ring < instance->Layout.EventRings; ++ring) {
        MhiFillContext(core, &core->EventContexts[ring], MHI_CONTEXT_EVENT, ring);
        RtlCopyMemory(&core->EventShadows[ring], &core->EventContexts[ring], MHI_CONTEXT_BYTES);
    }
    MhiFillContext(core, core->CommandContext, MHI_CONTEXT_COMMAND, 0);
    RtlCopyMemory(core->CommandShadow, core->CommandContext, MHI_CONTEXT_BYTES);
}

// Returns 0 when programmed, MHI_PROGRAM_LINK_LOST when the first register reads all ones, and 1
// for an unexpected register length or doorbell offset. The contexts must already be filled,
// because the modem is given their addresses here.
ULONG MhiProgramRegisters(PMHI_CORE core) {
    PMHI_INSTANCE instance = core->Instance;
    if (core->RegistersProgrammed)
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "registers programmed again");

    // This read doubles as a test of the link: all ones is what a PCIe read returns when the
    // device does not answer, so it is told apart from a merely wrong length.
    core->RegLen = MhiReadRegister(core, MHI_REG_MHIREGLEN);
    if (core->RegLen == MHI_REG_ALL_ONES) {
        MhiTracePciConfig(core);
        return MHI_PROGRAM_LINK_LOST;
    }
    if (core->RegLen != MHI_REGLEN_EXPECTED) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "MHIREGLEN 0x%x, expected 0x%x", core->RegLen,
                    MHI_REGLEN_EXPECTED);
        return 1;
    }
    // Unlike the register length, an unexpected version is only logged, and programming goes on.
    const ULONG version = MhiReadRegister(core, MHI_REG_MHIVER);
    MhiStore(&instance->MhiVersion, version);
    if (version != MHI_VERSION_EXPECTED) TraceEvents(TRACE_LEVEL_WARNING, TRACE_INSTANCE, "MHIVER 0x%08x", version);

    MhiSetChannelStates(core);

    const ULONG channelOffset = MhiReadRegister(core, MHI_REG_CHDBOFF);
    const ULONG eventOffset = MhiReadRegister(core, MHI_REG_ERDBOFF);
    // Both offsets are checked before either pointer is published, so a refusal leaves all three
    // doorbell pointers as they were.
    if (!MhiIsDoorbellArrayInside(core, channelOffset, MHI_CHANNEL_SLOTS, "CHDBOFF") ||
        !MhiIsDoorbellArrayInside(core, eventOffset, instance->Layout.EventRings, "ERDBOFF"))
        return 1;
    // Published while the DPC and the doorbell paths may run (a READY after a recovery).
    MhiStore(&core->ChannelDoorbells, core->RegisterBase + channelOffset);
    MhiStore(&core->EventDoorbells, core->RegisterBase + eventOffset);
    MhiStore(&core->CommandDoorbell, core->RegisterBase + MHI_REG_CRDB);

    // The context contents must be visible in memory before the registers below point the modem at
    // them; otherwise it could read stale contexts.
    KeMemoryBarrier();
    MhiWriteRegister64(core, MHI_REG_CCABAP, MhiBusAddress(core, core->ChannelContexts));
    MhiWriteRegister64(core, MHI_REG_ECABAP, MhiBusAddress(core, core->EventContexts));
    MhiWriteRegister64(core, MHI_REG_CRCBAP, MhiBusAddress(core, core->CommandContext));
    MhiWriteRegister64(core, MHI_REG_MHICTRLBASE, core->ControlBus);
    MhiWriteRegister64(core, MHI_REG_MHICTRLLIMIT, core->ControlBus + core->ControlLength);
    MhiWriteRegister64(core, MHI_REG_MHIDATABASE, instance->HostMemBase);
    MhiWriteRegister64(core, MHI_REG_MHIDATALIMIT, instance->HostMemBase + instance->HostMemSize);
    // Set last, so an early return never marks a first, failed attempt as programmed.
    core->RegistersProgrammed = TRUE;
    return 0;
}

// Polls until the configuration register stops reading all ones. A modem that answers at once
// costs no delay; otherwise there are at most 10000 / 50 = 200 waits.
MHI_STATUS MhiWaitForModemRegisters(PMHI_CORE core) {
    ULONG waited = 0;
    ULONG config = MhiReadRegister(core, MHI_REG_MHICFG);
    while (config == MHI_REG_ALL_ONES && waited < MHI_REGISTER_WAIT_MS) {
        MhiOsDelay(MHI_REGISTER_POLL_MS);
        // Adds up the requested delays, not measured time, so the real wait can be longer than the
        // logged figure.
        waited += MHI_REGISTER_POLL_MS;
        config = MhiReadRegister(core, MHI_REG_MHICFG);
    }
    if (waited >= MHI_REGISTER_WAIT_MS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "MHI registers unreadable for %u ms", waited);
        return MHI_STATUS_ERROR;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INSTANCE, "MHICFG 0x%08x after %u ms", config, waited);
    return MHI_STATUS_SUCCESS;
}

// Restores the software state to its starting values. The doorbell-mode table must already be
// allocated, and only configured slots get their flag set.
void MhiPrepareCoreForOperation(PMHI_CORE core) {
    MhiStore(&core->CurrentExecEnv, static_cast<ULONG>(MHI_EE_PBL));
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot)
        if (MhiIsConfiguredSlot(core->Instance, slot)) MhiStore(&core->DoorbellMode[slot], static_cast<UCHAR>(1));
    core->BusyBits = MhiGetBusyBitTable();
    core->ReadySeen = FALSE;
    // The in-use marks and the cursor are reset together, so the search for a free coalescing
    // buffer starts over on an empty table.
    RtlZeroMemory(core->RscInUse, sizeof(core->RscInUse));
    core->RscCursor = MHI_RSC_CURSOR_RESTART;
}

// Pure offset arithmetic with no range check, so the pointer must lie inside the control buffer.
// With a bus base of 0x80000000, host base + 0x100 becomes 0x80000100.
ULONG64 MhiBusAddress(PMHI_CORE core, const void* host) {
    return static_cast<ULONG64>(static_cast<const UCHAR*>(host) - core->ControlHost) + core->ControlBus;
}

// The checked inverse of MhiBusAddress: the whole span of `length` bytes must fit in the control
// buffer, or the result is null.
PUCHAR MhiHostAddress(PMHI_CORE core, ULONG64 bus, ULONG64 length) {
    // The tests are ordered so that neither subtraction can go below zero. In a buffer of 0x1000
    // bytes, a 16-byte span is accepted at offset 0xFF0 and refused at 0xFF1. A zero length passes
    // even at offset 0x1000, giving a pointer just past the end.
    if (bus < core->ControlBus || length > core->ControlLength || bus - core->ControlBus > core->ControlLength - length)
        return nullptr;
    return core->ControlHost + (bus - core->ControlBus);
}

// Every access that reads all ones reports the link's loss, once: the state
// thread announces it. A read that answers again ends the loss.
void MhiWatchLink(PMHI_CORE core, ULONG value) {
    if (value != MHI_REG_ALL_ONES) {
        // Only a loss already handled goes back to up. One that is merely seen stays pending, so a
        // good read in between cannot hide it from the state thread.
        if (MhiLoad(&core->LinkLoss) == MHI_LINK_LOSS_HANDLED)
            InterlockedCompareExchange(&core->LinkLoss, MHI_LINK_UP, MHI_LINK_LOSS_HANDLED);
        return;
    }
    // The exchange lets exactly one of several concurrent readers move the state from up to seen;
    // the others return without logging or waking the thread again. While LinkWatched is off, all
    // ones is not reported at all.
    if (!MhiLoad(&core->LinkWatched) ||
        InterlockedCompareExchange(&core->LinkLoss, MHI_LINK_LOSS_SEEN, MHI_LINK_UP) != MHI_LINK_UP)
        return;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "register read all ones: link lost");
    KeSetEvent(&core->Threads[0].WakeEvent, 0, FALSE);
}

// The value goes back to the caller even when it is all ones, so callers that must react at once,
// such as MhiProgramRegisters, test for it themselves.
ULONG MhiReadRegister(PMHI_CORE core, ULONG offset) {
    // Earlier memory accesses complete before the device is read, so the read cannot overtake data
    // written just before it.
    _DataSynchronizationBarrier();
    const ULONG value = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(core->RegisterBase + offset));
    MhiWatchLink(core, value);
    return value;
}

// Writes return nothing to check, so a lost link goes unnoticed here until the next register read.
void MhiWriteRegister(PMHI_CORE core, ULONG offset, ULONG value) {
    _DataSynchronizationBarrier();
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(core->RegisterBase + offset), value);
}

void MhiWriteRegister64(PMHI_CORE core, ULONG offset, ULONG64 value) {
    // The barrier completes earlier memory writes first. This counts most for the context base
    // addresses, whose tables must be in memory before the modem learns where they are.
    _DataSynchronizationBarrier();
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(core->RegisterBase + offset), value);
}
