/*
 * Runs queued routines one after another on a dedicated system thread. ZNetQueueWork appends an
 * item and signals Wake when the list was empty; the thread takes items from the head, runs them
 * and waits only once the list is empty. Stopping closes the queue and ends the loop, and
 * ZNetDestroyWorkThread waits for the thread before it frees the record both sides share.
 */
#include "ZNetWorkThread.h"

#include "ZNetPool.h"
#include "ZNetTrace.h"

namespace {

PLIST_ENTRY ZNetTakeItem(PZNET_WORK_THREAD thread) { return ExInterlockedRemoveHeadList(&thread->Items, &thread->Lock); }

void ZNetFreeItems(PZNET_WORK_THREAD thread) {
    while (PLIST_ENTRY link = ZNetTakeItem(thread))
        ExFreePoolWithTag(CONTAINING_RECORD(link, ZNET_WORK_ITEM, Link), ZNET_TAG_WORK);
}

// The item is freed only after its routine returns, so the routine must not free it. What Context
// and the arguments point to is left to the routine.
void ZNetRunItem(PLIST_ENTRY link) {
    auto* item = CONTAINING_RECORD(link, ZNET_WORK_ITEM, Link);
    item->Routine(item->Context, item->Argument1, item->Argument2);
    ExFreePoolWithTag(item, ZNET_TAG_WORK);
}

void ZNetWorkThread(PVOID context) {
    auto* thread = static_cast<PZNET_WORK_THREAD>(context);
    while (InterlockedCompareExchange(&thread->Running, 0, 0) != 0) {
        PLIST_ENTRY link = ZNetTakeItem(thread);
        if (link == nullptr) {
            if (InterlockedCompareExchange(&thread->Stopping, 0, 0) != 0) break;
            // The event stays signalled until a wait consumes it, so an item queued between the
            // empty check and this wait still wakes the thread. A leftover signal only costs one
            // more pass through the loop.
            KeWaitForSingleObject(&thread->Wake, Executive, KernelMode, FALSE, nullptr);
            continue;
        }
        ZNetRunItem(link);
        if (InterlockedCompareExchange(&thread->Stopping, 0, 0) != 0) {
            ZNetFreeItems(thread);
            break;
        }
        while ((link = ZNetTakeItem(thread)) != nullptr) ZNetRunItem(link);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

PZNET_WORK_THREAD ZNetCreateWorkThread() {
    auto* thread =
        static_cast<PZNET_WORK_THREAD>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ZNET_WORK_THREAD), ZNET_TAG_WORK));
    if (thread == nullptr) return nullptr;
    InitializeListHead(&thread->Items);
    KeInitializeSpinLock(&thread->Lock);
    KeInitializeEvent(&thread->Wake, SynchronizationEvent, FALSE);
    // Set before the thread exists, because its loop ends at once when it reads 0.
    thread->Running = 1;
    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ZNetWorkThread, thread);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_WORK, "work thread not created %!STATUS!", status);
        ExFreePoolWithTag(thread, ZNET_TAG_WORK);
        return nullptr;
    }
    // Destroying waits on the thread object, so a pointer reference is taken and the handle can be
    // closed right away.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread->Thread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // The thread ends by itself; its record is left to it rather than freed under it.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_WORK, "work thread not referenced %!STATUS!", status);
        InterlockedExchange(&thread->Stopping, 1);
        KeSetEvent(&thread->Wake, 0, FALSE);
        return nullptr;
    }
    return thread;
}

NTSTATUS ZNetQueueWork(PZNET_WORK_THREAD thread, ZNET_WORK_ROUTINE routine, PVOID context, PVOID argument1,
                       PVOID argument2) {
    if (thread == nullptr || InterlockedCompareExchange(&thread->Stopping, 0, 0) != 0) return STATUS_INVALID_PARAMETER;
    auto* item = static_cast<ZNET_WORK_ITEM*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ZNET_WORK_ITEM), ZNET_TAG_WORK));
    if (item == nullptr) return STATUS_NO_MEMORY;
    item->Routine = routine;
    item->Context = context;
    item->Argument1 = argument1;
    item->Argument2 = argument2;
    // The insert returns null only when the list was empty. No other insert needs a signal, since
    // the thread empties the list before it waits.
    if (ExInterlockedInsertTailList(&thread->Items, &item->Link, &thread->Lock) == nullptr)
        KeSetEvent(&thread->Wake, 0, FALSE);
    return STATUS_SUCCESS;
}

// Must not be called from a queued routine: it would wait for the very thread it runs on.
NTSTATUS ZNetDestroyWorkThread(PZNET_WORK_THREAD* thread) {
    if (thread == nullptr || *thread == nullptr) return STATUS_INVALID_PARAMETER;
    PZNET_WORK_THREAD record = *thread;
    // Set before the list is examined, so that a thread woken below sees it and leaves instead of
    // waiting again.
    InterlockedExchange(&record->Stopping, 1);
    KIRQL irql;
    KeAcquireSpinLock(&record->Lock, &irql);
    const BOOLEAN empty = IsListEmpty(&record->Items);
    KeReleaseSpinLock(&record->Lock, irql);
    // With an empty list the thread may be asleep and needs the signal. Otherwise the insert that
    // ended the empty state provides it.
    if (empty) KeSetEvent(&record->Wake, 0, FALSE);
    KeWaitForSingleObject(record->Thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(record->Thread);
    ZNetFreeItems(record);  // queued while the thread ended
    ExFreePoolWithTag(record, ZNET_TAG_WORK);
    *thread = nullptr;
    return STATUS_SUCCESS;
}
