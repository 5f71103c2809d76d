// The client's worker thread: runs queued items one at a time, in order.
#include "PcieIoInternal.h"

namespace {

// Removes the oldest item, or returns null when the list is empty. The item then belongs to the
// caller, who must free it.
PPCIEIO_WORK_ITEM PcieIoWorkerTake(PPCIEIO_WORKER worker) {
    KIRQL irql;
    KeAcquireSpinLock(&worker->Lock, &irql);
    PPCIEIO_WORK_ITEM item = IsListEmpty(&worker->ItemList)
                                 ? nullptr
                                 : CONTAINING_RECORD(RemoveHeadList(&worker->ItemList), PCIEIO_WORK_ITEM, ListEntry);
    KeReleaseSpinLock(&worker->Lock, irql);
    return item;
}

// Runs the routine without the worker's lock, so it may queue further items. The item is freed
// afterwards, but whatever Context points to is left to the routine.
void PcieIoWorkerRunItem(PPCIEIO_WORK_ITEM item) {
    if (item == nullptr) return;
    if (item->Routine != nullptr)
        item->Routine(item->Context, item->Argument1, item->Argument2);
    else
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "work item without a routine");
    ExFreePoolWithTag(item, PCIEIO_TAG_WORKER);
}

// Checks the flags before each item, so a stop takes effect after the current routine and the
// remaining items are freed without being run. It waits only after finding the list empty; an item
// queued just before the wait leaves WakeEvent set, so the wait returns at once.
void PcieIoWorkerThread(PVOID context) {
    auto* worker = static_cast<PPCIEIO_WORKER>(context);
    while (PcieIoRead(&worker->Running) != 0 && PcieIoRead(&worker->Stopping) == 0) {
        PPCIEIO_WORK_ITEM item = PcieIoWorkerTake(worker);
        if (item != nullptr)
            PcieIoWorkerRunItem(item);
        else
            KeWaitForSingleObject(&worker->WakeEvent, Executive, KernelMode, FALSE, nullptr);
    }
    PcieIoWorkerDrain(worker);
}

}  // namespace

PPCIEIO_WORKER PcieIoWorkerCreate() {
    auto* worker =
        static_cast<PPCIEIO_WORKER>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(PCIEIO_WORKER), PCIEIO_TAG_WORKER));
    if (worker == nullptr) return nullptr;
    InitializeListHead(&worker->ItemList);
    KeInitializeEvent(&worker->WakeEvent, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&worker->Lock);
    // Must be set before the thread starts, or the thread could read 0 and end immediately.
    worker->Running = 1;
    BOOLEAN created = FALSE;
    if (NT_SUCCESS(PcieIoStartThread(PcieIoWorkerThread, worker, &worker->Thread, &created))) return worker;
    if (created) {
        // The unreferenced thread ends by itself; the worker is left to it rather than freed under it.
        InterlockedExchange(&worker->Stopping, 1);
        KeSetEvent(&worker->WakeEvent, 0, FALSE);
    } else {
        ExFreePoolWithTag(worker, PCIEIO_TAG_WORKER);
    }
    return nullptr;
}

// Returns nothing, so a caller is not told when its request is dropped for a stopping worker or
// lack of memory. Context must stay valid until the routine has run.
void PcieIoWorkerQueue(PPCIEIO_WORKER worker, PCIEIO_WORK_ROUTINE routine, PVOID context, ULONG_PTR argument1,
                       ULONG_PTR argument2) {
    if (worker == nullptr || PcieIoRead(&worker->Stopping) != 0) return;
    auto* item =
        static_cast<PPCIEIO_WORK_ITEM>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(PCIEIO_WORK_ITEM), PCIEIO_TAG_WORKER));
    if (item == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PCIEIO, "work item not allocated; request dropped");
        return;
    }
    *item = {{}, routine, context, argument1, argument2};
    KIRQL irql;
    KeAcquireSpinLock(&worker->Lock, &irql);
    // One wake-up per burst is enough: if three items are queued on an empty list, the first sets
    // the event and the thread takes all three before it waits again.
    const BOOLEAN wasEmpty = IsListEmpty(&worker->ItemList);
    InsertTailList(&worker->ItemList, &item->ListEntry);
    KeReleaseSpinLock(&worker->Lock, irql);
    if (wasEmpty) KeSetEvent(&worker->WakeEvent, 0, FALSE);
}

NTSTATUS PcieIoWorkerDrain(PPCIEIO_WORKER worker) {
    if (worker == nullptr) return STATUS_INVALID_PARAMETER;
    while (PPCIEIO_WORK_ITEM item = PcieIoWorkerTake(worker)) ExFreePoolWithTag(item, PCIEIO_TAG_WORKER);
    return STATUS_SUCCESS;
}

// Stopping is set before the event, so the woken thread sees it and leaves its loop. The thread
// must have ended before the worker is freed, because it still uses the list and the lock.
void PcieIoWorkerDestroy(PPCIEIO_WORKER* worker) {
    if (*worker == nullptr) return;
    InterlockedExchange(&(*worker)->Stopping, 1);
    KeSetEvent(&(*worker)->WakeEvent, 0, FALSE);
    PcieIoJoinThread(&(*worker)->Thread);
    PcieIoWorkerDrain(*worker);  // items queued while the thread ended
    ExFreePoolWithTag(*worker, PCIEIO_TAG_WORKER);
    *worker = nullptr;
}
