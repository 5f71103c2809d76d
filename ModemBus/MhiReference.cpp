// Instance, channel and row references of the bus interface.
#include "MhiReference.h"

#include "MhiChannel.h"
#include "MhiDriver.h"
#include "MhiRings.h"
#include "MhiTrace.h"
#include "src/MhiOS.h"

namespace {

// The acquire load makes visible whatever was written before a release store of the same pointer.
// The cast drops the qualifiers for the builtin.
template <typename T>
T MhiLoadPointer(T const volatile* field) {
    return __atomic_load_n(const_cast<T*>(field), __ATOMIC_ACQUIRE);
}

// A null record or a closed channel is skipped. The cancelled status is stored before the callback
// runs, so it is already in place when the client is called.
void MhiReturnRequests(PMHI_CHANNEL_RECORD record) {
    if (record == nullptr || !MhiLoad(&record->Open)) return;
    record->Completion.Status = MHI_STATUS_XFERS_CANCELLED;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "channel %u still open at release: its requests go back to its client",
                record->ChannelNumber);
    MhiCallResetCallback(record);
}

}  // namespace

// The record starts with one reference, the creator's, to be dropped with
// MhiReleaseInstanceRecord. The rows start marked, so MhiCallExecEnvRow does nothing until
// MhiOpenExecEnvRow reopens them.
void MhiInitializeInstanceReferences(PMHI_INSTANCE instance) {
    MhiRundownInitialize(&instance->Rundown);
    instance->RecordReferences = 1;
    for (MHI_EXEC_ENV_ROW& row : instance->ExecEnvRows) {
        MhiRundownInitialize(&row.Calls);
        MhiRundownMark(&row.Calls);
    }
}

// Storing null takes the instance out of the registry. The index is not checked here and must lie
// within the table.
void MhiPublishInstance(ULONG index, PMHI_INSTANCE instance) {
    KIRQL irql;
    KeAcquireSpinLock(&MhiGlobals.RegistryLock, &irql);
    MhiGlobals.Instances[index] = instance;
    KeReleaseSpinLock(&MhiGlobals.RegistryLock, irql);
}

MHI_STATUS MhiEnterInstance(MHI_INSTANCE_HANDLE instance) {
    if (instance == nullptr) return MHI_STATUS_ERROR;
    KIRQL irql;
    KeAcquireSpinLock(&MhiGlobals.RegistryLock, &irql);
    // The registry check comes first, so a stale handle is not dereferenced. Check and acquire
    // share one hold of the lock; otherwise the instance could be unpublished and freed between
    // them. Each success is owed one MhiLeaveInstance.
    const BOOLEAN entered = MhiIsInstanceRegisteredLocked(instance) && MhiRundownAcquire(&instance->Rundown);
    KeReleaseSpinLock(&MhiGlobals.RegistryLock, irql);
    if (entered) return MHI_STATUS_SUCCESS;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_INSTANCE, "instance %p is gone or going: slot refused", instance);
    return MHI_STATUS_DEV_NOT_FOUND;
}

// The handle is read before anything protects it, so it must still point to a channel record. On
// success the instance stays entered and the caller owes MhiLeaveInstance.
MHI_STATUS MhiEnterChannel(MHI_CHANNEL_HANDLE channel, PULONG slot) {
    PMHI_INSTANCE instance = channel != nullptr ? channel->Instance : nullptr;
    if (instance == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_CHANNEL, "channel handle %p names no channel", channel);
        return MHI_STATUS_ERROR;
    }
    if (!MhiRundownAcquire(&instance->Rundown)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_CHANNEL, "channel %u: its instance is going, slot refused",
                    channel->ChannelNumber);
        return MHI_STATUS_DEV_NOT_FOUND;
    }
    if (MhiChannelSlotOfHandle(channel, slot)) return MHI_STATUS_SUCCESS;
    // No slot was found, so the reference is given back: a caller that gets an error must not
    // leave the instance again.
    MhiLeaveInstance(instance);
    return MHI_STATUS_ERROR;
}

void MhiLeaveInstance(PMHI_INSTANCE instance) { MhiRundownRelease(&instance->Rundown); }

BOOLEAN MhiIsInstanceGoing(PMHI_INSTANCE instance) { return MhiRundownIsDown(&instance->Rundown); }

void MhiMarkInstanceGoing(PMHI_INSTANCE instance) {
    if (instance == nullptr || MhiRundownIsDown(&instance->Rundown)) return;
    MhiRundownMark(&instance->Rundown);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_INSTANCE, "instance %u going: the bus interface refuses it from now on",
                instance->InstanceIndex);
}

// Marking first stops new entries, so the wait only has to outlast those already inside. A thread
// that has itself entered the instance must not call this, as it would wait for its own release.
void MhiRunDownInstance(PMHI_INSTANCE instance) {
    MhiMarkInstanceGoing(instance);
    MhiRundownWait(&instance->Rundown);
}

// This count only keeps the record's memory. Use of the bus interface is counted apart, by the
// rundown, which can be down while the record is still referenced.
void MhiReferenceInstanceRecord(PMHI_INSTANCE instance) { InterlockedIncrement(&instance->RecordReferences); }

PMHI_INSTANCE MhiReferenceInstanceOfDevice(WDFDEVICE device) {
    PMHI_INSTANCE found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&MhiGlobals.RegistryLock, &irql);
    for (PMHI_INSTANCE instance : MhiGlobals.Instances) {
        if (instance != nullptr && instance->Device == device) {
            // Taken before the lock is dropped, so the record cannot be freed between the search
            // and the return. The caller releases it with MhiReleaseInstanceRecord.
            MhiReferenceInstanceRecord(instance);
            found = instance;
            break;
        }
    }
    KeReleaseSpinLock(&MhiGlobals.RegistryLock, irql);
    return found;
}

// Example: the creator's reference and one from MhiReferenceInstanceOfDevice make 2. The first
// release leaves 1 and returns; the second leaves 0 and frees. A count below 0 is traced and
// nothing is freed again.
void MhiReleaseInstanceRecord(PMHI_INSTANCE instance) {
    const LONG left = InterlockedDecrement(&instance->RecordReferences);
    if (left > 0) return;
    if (left < 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "instance record %p released once too often", instance);
        return;
    }
    // The channel records hang off the instance's core, so they go before the instance itself.
    MhiFreeChannelRecords(&instance->Core);
    MhiOsFreePool(instance);
}

void MhiOpenClientCalls(PMHI_CHANNEL_RECORD record) { MhiRundownReopen(&record->ClientCalls); }

BOOLEAN MhiEnterClientCall(PMHI_CHANNEL_RECORD record) { return MhiRundownAcquire(&record->ClientCalls); }

void MhiLeaveClientCall(PMHI_CHANNEL_RECORD record) { MhiRundownRelease(&record->ClientCalls); }

void MhiRunDownClientCalls(PMHI_CHANNEL_RECORD record) { MhiRundownWait(&record->ClientCalls); }

// Callback and context are read inside the client-call rundown, so MhiRunDownClientCalls also
// waits for this call. Once that rundown refuses entry, the client is not called at all.
void MhiCallResetCallback(PMHI_CHANNEL_RECORD record) {
    if (!MhiEnterClientCall(record)) return;
    const MHI_RESET_COMPLETION_CALLBACK callback = MhiLoadPointer(&record->ResetCallback);
    const PVOID context = MhiLoadPointer(&record->ResetContext);
    if (callback != nullptr) callback(context);
    MhiLeaveClientCall(record);
}

void MhiReturnOpenChannels(PMHI_INSTANCE instance) {
    PMHI_CORE core = &instance->Core;
    if (core->ChannelRecords != nullptr)
        for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) MhiReturnRequests(&core->ChannelRecords[slot]);
    MhiReturnRequests(core->RscRecord);
}

void MhiOpenExecEnvRow(PMHI_INSTANCE instance, ULONG row) { MhiRundownReopen(&instance->ExecEnvRows[row].Calls); }

// After a wait, no callback of this row is still running. In the other branch one may still be
// using its context when this returns.
void MhiCloseExecEnvRow(PMHI_INSTANCE instance, ULONG row) {
    MHI_EXEC_ENV_ROW& entry = instance->ExecEnvRows[row];
    // A row callback of this very thread (one that reset a channel and found
    // the link lost) cannot be waited for; neither can anything at raised IRQL.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL && __atomic_load_n(&entry.Caller, __ATOMIC_ACQUIRE) != KeGetCurrentThread()) {
        MhiRundownWait(&entry.Calls);
    } else {
        MhiRundownMark(&entry.Calls);
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_EXECENV, "row %u closed without waiting for a call in progress", row);
    }
    KIRQL irql;
    KeAcquireSpinLock(&instance->ExecEnvRowLock, &irql);
    // A call that entered the row but has not yet copied the pair finds null here and calls
    // nothing.
    entry.Callback = nullptr;
    entry.Context = nullptr;
    KeReleaseSpinLock(&instance->ExecEnvRowLock, irql);
}

// The pair is copied under the lock, so it cannot be half cleared, and called after the lock is
// released, so the callback does not run at the raised IRQL.
void MhiCallExecEnvRow(PMHI_INSTANCE instance, ULONG row, ULONG executionEnvironment) {
    MHI_EXEC_ENV_ROW& entry = instance->ExecEnvRows[row];
    if (!MhiRundownAcquire(&entry.Calls)) return;
    KIRQL irql;
    KeAcquireSpinLock(&instance->ExecEnvRowLock, &irql);
    const MHI_EXEC_ENV_CALLBACK callback = entry.Callback;
    const PVOID context = entry.Context;
    KeReleaseSpinLock(&instance->ExecEnvRowLock, irql);
    if (callback != nullptr) {
        // Lets MhiCloseExecEnvRow recognise a close made from inside this callback, where waiting
        // would deadlock.
        __atomic_store_n(&entry.Caller, KeGetCurrentThread(), __ATOMIC_RELEASE);
        callback(context, executionEnvironment);
        PKTHREAD self = KeGetCurrentThread();
        // Cleared only if it still names this thread, as another call of the same row may have
        // stored its own meanwhile. The exchange writes the value it found into self, hence the
        // local copy.
        __atomic_compare_exchange_n(&entry.Caller, &self, static_cast<PKTHREAD>(nullptr), FALSE, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
    MhiRundownRelease(&entry.Calls);
}
