// The records of the diagnostic I/O controls, read from the instance while
// the engine runs: counters without locks, ring pointers under their ring's lock.
#include "MhiDiagnostics.h"

#include "MhiBusInterface.h"
#include "MhiDriver.h"
#include "MhiPcieLinkStatus.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "MhiWorker.h"
#include "src/MhiOS.h"

namespace {

// Fills the fixed-size records that the diagnostic controls return. The dispatcher has checked the
// output size and zeroed the buffer, so a field that a handler skips reads as 0. Handlers get the
// typed buffer and set the byte count through MhiDiagRecord, then copy values out of the instance
// and its core. For rings they first copy the ring context under its lock or mutex and then derive
// the indexes from that copy. Values read without a lock are taken one after another and can stem
// from slightly different moments.
constexpr ULONG MHI_DIAG_REPORTED_THREADS = RTL_NUMBER_OF(MHI_DIAG_THREAD_STATES{}.State);

// Sets the byte count for the whole record before anything is filled in. That is harmless when the
// handler fails later, since the dispatcher reports 0 bytes for a failing status. The table row's
// OutputBytes must equal sizeof(Record), because the cast relies on it.
template <typename Record>
Record* MhiDiagRecord(PMHI_DIAG_REQUEST r) {
    r->Information = sizeof(Record);
    return static_cast<Record*>(r->Output);
}

// The instance's counter behind each MHI_DIAG_COUNTERS entry.
volatile LONG64* MhiDiagCounter(PMHI_INSTANCE instance, ULONG index) {
    PMHI_CORE core = &instance->Core;
    MHI_DIAGNOSTICS& d = core->Diagnostics;
    MHI_STATE_STATISTICS& s = core->StateStats;
    // Tested first because the interrupt counters form an open range at the end:
    // MHI_COUNTER_MSI_VECTOR_0 + 2 gives Interrupts[2]. The index must be below
    // MHI_DIAG_COUNTER_COUNT, which the loops of both callers ensure.
    if (index >= MHI_COUNTER_MSI_VECTOR_0) return &d.Interrupts[index - MHI_COUNTER_MSI_VECTOR_0];
    switch (index) {
    case MHI_COUNTER_DEVICE_RECOVERIES: return &s.Recoveries;
    case MHI_COUNTER_MHI_RESETS: return &s.Resets;
    case MHI_COUNTER_CHANNEL_COMMANDS: return &d.ChannelCommands;
    case MHI_COUNTER_PRIMARY_TRANSFER_EVENTS: return &d.TransferEventsByRole[MHI_ROLE_PRIMARY];
    case MHI_COUNTER_CH101_104_TRANSFER_EVENTS: return &d.TransferEventsByRole[MHI_ROLE_CH101_104];
    case MHI_COUNTER_CH100_TRANSFER_EVENTS: return &d.TransferEventsByRole[MHI_ROLE_CH100];
    case MHI_COUNTER_COMMAND_COMPLETION_EVENTS: return &d.CommandCompletionEvents;
    case MHI_COUNTER_STATE_CHANGE_EVENTS: return &d.StateChangeEvents;
    case MHI_COUNTER_EXEC_ENV_CHANGE_EVENTS: return &d.ExecEnvChangeEvents;
    case MHI_COUNTER_UNKNOWN_EVENTS: return &d.UnknownEvents;
    case MHI_COUNTER_M3_REQUESTS: return &s.M3Requests;
    case MHI_COUNTER_M2_REQUESTS: return &s.M2Writes;
    case MHI_COUNTER_M0_REQUESTS: return &s.M0Requests;
    case MHI_COUNTER_WATCHDOG_EXPIRIES: return &s.WatchdogExpiries;
    case MHI_COUNTER_SYS_ERR_EVENTS: return &s.SysErrs;
    case MHI_COUNTER_POWER_REFERENCES_RELEASED: return &instance->ResumeIdleCalls;
    case MHI_COUNTER_POWER_REFERENCES_TAKEN: return &instance->StopIdleCalls;
    case MHI_COUNTER_S0_IDLE_ENABLED_NO_D3COLD: return &s.S0IdleEnablesExcludingD3;
    case MHI_COUNTER_S0_IDLE_ENABLED: return &s.S0IdleEnables;
    case MHI_COUNTER_S0_IDLE_DISABLED: return &s.S0IdleDisables;
    default:  // READY, M0, M1, M2, M3 and state-6 events: the state handlers' calls
        // The counter's distance from the READY entry is added to the READY state number, so the
        // READY counter gives StateHandlers[MHI_STATE_READY] and the next counter the next state.
        // Both enumerations must keep the same order.
        return &s.StateHandlers[MHI_STATE_READY + (index - MHI_COUNTER_READY_EVENTS)];
    }
}
// Holds the two ranges to the same length, so that the default case above ends exactly at state 6.
// It compares only the ends, not the order in between.
static_assert(MHI_COUNTER_STATE6_EVENTS - MHI_COUNTER_READY_EVENTS == MHI_STATE_6 - MHI_STATE_READY);

// Turns a ring address into an element number: a pointer equal to the base gives 0, one three
// elements further gives 3. The pointer must not lie below the base, as the subtraction is
// unsigned.
ULONG MhiDiagIndex(ULONG64 pointer, ULONG64 base) { return static_cast<ULONG>((pointer - base) / MHI_ELEMENT_BYTES); }

// Type of the command-ring element at `pointer`; 0 outside the control buffer.
ULONG MhiDiagElementType(PMHI_CORE core, ULONG64 pointer) {
    // The ring pointer has to be translated to a host address before it can be read. A null result
    // becomes type 0 instead of a memory access.
    const auto* element = reinterpret_cast<const MHI_RING_ELEMENT*>(MhiHostAddress(core, pointer, MHI_ELEMENT_BYTES));
    return element != nullptr ? MhiElementType(*element) : 0;
}

// The positions every ring record starts with.
template <typename Record>
void MhiDiagFillRing(Record* record, const MHI_RING_CONTEXT& ring) {
    record->RingBase = ring.RingBase;
    record->ReadPointer = ring.ReadPointer;
    record->WritePointer = ring.WritePointer;
    record->RingLength = ring.RingLength;
    record->ReadIndex = MhiDiagIndex(ring.ReadPointer, ring.RingBase);
    record->WriteIndex = MhiDiagIndex(ring.WritePointer, ring.RingBase);
}

}  // namespace

NTSTATUS MhiDiagGetBusInterfaceV1(PMHI_DIAG_REQUEST r) {
    // The byte count is already set when the fill fails, but the failing status makes the
    // dispatcher report none.
    if (MhiFillBusInterfaceV1(MhiDiagRecord<MHI_BUS_INTERFACE_V1>(r)) != MHI_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagGetBusInterfaceV2(PMHI_DIAG_REQUEST r) {
    if (MhiFillBusInterfaceV2(MhiDiagRecord<MHI_BUS_INTERFACE_V2>(r)) != MHI_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagGetExecEnv(PMHI_DIAG_REQUEST r) {
    *MhiDiagRecord<ULONG>(r) = MhiLoad(&r->Core->CurrentExecEnv);
    return STATUS_SUCCESS;
}

// The mask belongs to the whole driver, so the answer does not depend on which device received the
// request.
NTSTATUS MhiDiagGetInstanceMask(PMHI_DIAG_REQUEST r) {
    *MhiDiagRecord<ULONG>(r) = MhiLoad(&MhiGlobals.InstanceMask);
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagGetStatus(PMHI_DIAG_REQUEST r) {
    PMHI_INSTANCE instance = r->Instance;
    PMHI_CORE core = r->Core;
    MHI_DIAG_STATUS* status = MhiDiagRecord<MHI_DIAG_STATUS>(r);
    status->DeviceId = instance->DeviceId;
    // This is the state the driver has stored; MhiDiagGetRegisters reports the one read from the
    // modem.
    status->MhiState = static_cast<USHORT>(MhiLoad(&core->MhiState));
    status->ExecEnv = static_cast<USHORT>(MhiLoad(&core->CurrentExecEnv));
    status->BusyMask = static_cast<ULONG64>(MhiLoad(&core->BusyMask));
    status->ControlHostAddress = reinterpret_cast<ULONG_PTR>(core->ControlHost);
    status->ControlBusAddress = core->ControlBus;
    status->MhiVersion = MhiLoad(&instance->MhiVersion);
    status->RegisterBase = reinterpret_cast<ULONG_PTR>(core->RegisterBase);
    status->HostMemBase = instance->HostMemBase;
    status->HostMemSize = instance->HostMemSize;
    status->InactivityPeriodMs = MhiLoad(&instance->InactivityPeriod);
    status->ChannelSlots = MHI_CHANNEL_SLOTS;
    // Tells the caller which numbers the event-ring controls accept: those below this value.
    status->EventRings = instance->Layout.EventRings;
    return STATUS_SUCCESS;
}

// Counter 0 (device recoveries) is not reported.
NTSTATUS MhiDiagGetCounters(PMHI_DIAG_REQUEST r) {
    MHI_DIAG_COUNTERS* counters = MhiDiagRecord<MHI_DIAG_COUNTERS>(r);
    // Starts after the device recoveries, whose entry keeps the zero written by the dispatcher.
    for (ULONG i = MHI_COUNTER_MHI_RESETS; i < MHI_DIAG_COUNTER_COUNT; ++i)
        counters->Counters[i] = static_cast<ULONG64>(MhiReadCount(MhiDiagCounter(r->Instance, i)));
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagClearCounters(PMHI_DIAG_REQUEST r) {
    // Each counter is swapped to zero atomically while the engine runs, but not all of them at one
    // instant. Device recoveries are cleared too, although they are not reported. The counts of
    // power references taken and released also restart, so their difference no longer shows how
    // many are held.
    for (ULONG i = 0; i < MHI_DIAG_COUNTER_COUNT; ++i) InterlockedExchange64(MhiDiagCounter(r->Instance, i), 0);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "diagnostic counters cleared");
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagGetCommandRing(PMHI_DIAG_REQUEST r) {
    PMHI_CORE core = r->Core;
    MHI_DIAG_COMMAND_RING* ring = MhiDiagRecord<MHI_DIAG_COMMAND_RING>(r);
    // The mutex covers both the copy of the context and the reading of the two elements, so
    // another holder cannot replace an element between the steps. The request waits as long as the
    // mutex is held elsewhere.
    if (MhiOsWaitForObject(&core->CommandMutex, MHI_OS_WAIT_FOREVER) != MHI_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const MHI_RING_CONTEXT shadow = *core->CommandShadow;
    ring->ReadElementType = MhiDiagElementType(core, shadow.ReadPointer);
    ring->WriteElementType = MhiDiagElementType(core, shadow.WritePointer);
    MhiOsReleaseMutex(&core->CommandMutex);
    // Needs only the local copy, so it can run after the mutex is released.
    MhiDiagFillRing(ring, shadow);
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagGetChannelInfo(PMHI_DIAG_REQUEST r) {
    PMHI_CORE core = r->Core;
    const ULONG slot = MhiChannelSlot(r->Instance, r->Number);
    if (slot >= MHI_CHANNEL_SLOTS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "channel info: no channel %u in this modem", r->Number);
        return STATUS_INVALID_PARAMETER;
    }
    MHI_DIAG_CHANNEL_INFO* info = MhiDiagRecord<MHI_DIAG_CHANNEL_INFO>(r);
    // The positions and the free count below come from this one copy and therefore agree with each
    // other.
    const MHI_RING_CONTEXT shadow = MhiSnapshotRing(core, slot);
    const MHI_CHANNEL_STATS& stats = core->ChannelStats[slot];
    MhiDiagFillRing(info, shadow);
    // The state comes from the channel context, not from the copied shadow, and is read after it,
    // so it can be slightly newer than the positions.
    info->ChannelState = static_cast<USHORT>(core->ChannelContexts[slot].Config & MHI_CHSTATE_MASK);
    info->PendingCommand = static_cast<USHORT>(core->PendingCommands[slot].CommandCode);
    info->FreeElements =
        static_cast<ULONG>(MhiRingFreeCount(slot, &shadow, r->Instance->Layout.TransferRingElements));
    // The statistics are read one by one while transfers continue, so related counts need not add
    // up exactly.
    info->QueuedRequests = MhiLoad(&stats.QueuedRequests);
    info->DoorbellWrites = MhiLoad(&stats.DoorbellWrites);
    info->CompletedSuccess = MhiLoad(&stats.CompletedSuccess);
    info->CompletedEndOfBlock = MhiLoad(&stats.CompletedEndOfBlock);
    info->CompletedEndOfTransfer = MhiLoad(&stats.CompletedEndOfTransfer);
    info->CompletedOverflow = MhiLoad(&stats.CompletedOverflow);
    info->TransferEvents = MhiLoad(&stats.TransferEvents);
    info->CallbacksMade = MhiLoad(&stats.CallbacksMade);
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagGetEventRingInfo(PMHI_DIAG_REQUEST r) {
    PMHI_INSTANCE instance = r->Instance;
    PMHI_CORE core = r->Core;
    const ULONG ring = r->Number;
    // Must come before the lock and context arrays are indexed. The refusal also covers text
    // without digits.
    if (ring >= instance->Layout.EventRings) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "event ring info: ring %u of %u", ring, instance->Layout.EventRings);
        return STATUS_INVALID_PARAMETER;
    }
    MHI_DIAG_EVENT_RING_INFO* info = MhiDiagRecord<MHI_DIAG_EVENT_RING_INFO>(r);
    MhiDiagFillRing(info, MhiSnapshotContext(&core->EventLocks[ring], &core->EventContexts[ring]));
    // The moderation array can be absent and is read only for indexes below MHI_EVENT_RING_ROLES.
    // In the other cases the record shows 0, while the rest of the ring's data is still reported.
    info->Moderation = instance->InterruptModeration != nullptr && ring < MHI_EVENT_RING_ROLES
                           ? instance->InterruptModeration[ring]
                           : 0;
    info->DoorbellWrites = static_cast<ULONG64>(MhiReadCount(&core->EventDoorbellCounts[ring]));
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagGetDoorbellModeInfo(PMHI_DIAG_REQUEST r) {
    PMHI_CORE core = r->Core;
    MHI_DIAG_DB_MODE_INFO* info = MhiDiagRecord<MHI_DIAG_DB_MODE_INFO>(r);
    info->DoorbellModeEvents = static_cast<ULONG64>(MhiReadCount(&core->Diagnostics.DoorbellModeEvents));
    info->OutOfBufferEvents = static_cast<ULONG64>(MhiReadCount(&core->Diagnostics.OutOfBufferEvents));
    const ULONG slot100 = MhiChannelSlot(r->Instance, 100);
    const ULONG slot101 = MhiChannelSlot(r->Instance, 101);
    // A modem family without the channel leaves the field at 0, so 0 can also mean that the
    // channel does not exist.
    if (slot100 < MHI_CHANNEL_SLOTS) info->Channel100DoorbellMode = MhiLoad(&core->DoorbellMode[slot100]);
    if (slot101 < MHI_CHANNEL_SLOTS) info->Channel101DoorbellMode = MhiLoad(&core->DoorbellMode[slot101]);
    return STATUS_SUCCESS;
}

// Threads 4-7 of the eight-thread family do not fit the record: traced only.
NTSTATUS MhiDiagGetThreadStates(PMHI_DIAG_REQUEST r) {
    PMHI_CORE core = r->Core;
    MHI_DIAG_THREAD_STATES* states = MhiDiagRecord<MHI_DIAG_THREAD_STATES>(r);
    for (ULONG i = 0; i < MHI_WORKER_THREADS; ++i) {
        // A thread outside the mask is skipped and its entry stays 0.
        if (!MhiThreadInMask(core, i)) continue;
        const LONG state = MhiThreadState(&core->Threads[i]);
        // Keeps the index inside the record: thread 3 is stored, thread 5 goes to the trace.
        if (i < MHI_DIAG_REPORTED_THREADS)
            states->State[i] = static_cast<USHORT>(state);
        else
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "worker thread %u: state 0x%x", i, state);
    }
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagGetRegisters(PMHI_DIAG_REQUEST r) {
    PMHI_CORE core = r->Core;
    // Read before the record is claimed, since all ones would otherwise be decoded as a modem
    // state.
    const ULONG status = MhiDiagReadRegister(r->Instance, MHI_REG_MHISTATUS);
    if (status == MHI_REG_ALL_ONES) return STATUS_UNSUCCESSFUL;
    MHI_DIAG_REGISTERS* registers = MhiDiagRecord<MHI_DIAG_REGISTERS>(r);
    registers->DeviceId = r->Instance->DeviceId;
    registers->VendorId = r->Instance->VendorId;
    registers->ModemMhiState = (status >> MHISTATUS_STATE_SHIFT) & MHI_STATE_FIELD_MASK;
    const PUCHAR doorbells = MhiLoad(&core->ChannelDoorbells);
    // Only the wake variant of the code reads the doorbell. For the plain code, or while there is
    // no doorbell pointer, DeviceWake stays 0.
    if (r->IoControlCode == IOCTL_MHI_GET_REGISTERS_WAKE && doorbells != nullptr) {
        // Makes earlier memory accesses complete before the device register is read.
        _DataSynchronizationBarrier();
        registers->DeviceWake = READ_REGISTER_ULONG(
            reinterpret_cast<volatile ULONG*>(doorbells + MHI_DEVICE_WAKE_DOORBELL * MHI_DOORBELL_STRIDE));
    }
    return STATUS_SUCCESS;
}

NTSTATUS MhiDiagGetPcieLinkStatus(PMHI_DIAG_REQUEST r) {
    // Casts the output directly and sets the byte count only on success, unlike the handlers that
    // use MhiDiagRecord. The cast relies on the size check of the table row.
    const NTSTATUS status =
        MhiReadPcieLinkStatus(&r->Context->BusInterface, static_cast<MHI_DIAG_PCIE_LINK_STATUS*>(r->Output));
    if (NT_SUCCESS(status)) r->Information = sizeof(MHI_DIAG_PCIE_LINK_STATUS);
    return status;
}
