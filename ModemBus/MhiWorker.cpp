// Worker threads: creation, the wait-and-drain loop, stopping.
#include "MhiWorker.h"

#include "MhiEngineHooks.h"
#include "MhiEvents.h"
#include "MhiInstance.h"
#include "MhiRingOps.h"
#include "src/MhiOS.h"

namespace {

// Runs the worker threads that process an instance's modem events, each with its own queue, wake
// event and State word. A woken thread enters BUSY, works through its queue (thread 0 processes
// state events instead), then falls back to IDLE and waits again. Pause, resume and stop steer a
// thread only by changing State, so the state changes that could race are compare-exchanges.
// MhiAllocateThreadQueues has to come before MhiStartWorkerThreads, because a new thread waits at
// once on the event set up there; MhiStopWorkerThreads ends the threads and then frees the queues.
constexpr ULONG MHI_STOP_WAIT_MS = 3000;
// Interrupt time and kernel timeouts count in 100 ns units: 3000 ms * 10000 = 30,000,000 units.
constexpr LONGLONG MHI_100NS_PER_MS = 10000;

// Fixed properties of one worker thread. Capacity counts queue items, not bytes; a higher Priority
// number is scheduled first.
struct MHI_THREAD_PROFILE {
    ULONG64 Capacity;
    KPRIORITY Priority;
    PKSTART_ROUTINE Entry;
};
// The row number is also the index into core->Threads, the bit in WorkerThreadMask and the number
// in the entry's name, so rows cannot be reordered on their own.
constexpr MHI_THREAD_PROFILE MhiThreadProfiles[MHI_WORKER_THREADS] = {
    {128, 29, MhiWorkerThread0},   // state and EE changes
    {1024, 29, MhiWorkerThread1},  // command completions, primary-ring completions
    {1024, 30, MhiWorkerThread2},  // channel 100
    {2048, 30, MhiWorkerThread3},  // channels 101 and 104
    {1024, 29, MhiWorkerThread4},  // channel 102
    {1024, 29, MhiWorkerThread5},  // channel 103
    {128, 31, MhiWorkerThread6},   // channel 105
    {128, 31, MhiWorkerThread7},   // channel 106
};

// Busy unless paused or asked to stop; the exchange keeps a concurrent stop
// or pause request from being overwritten.
BOOLEAN MhiEnterBusy(PMHI_WORKER_THREAD thread) {
    for (;;) {
        const LONG state = MhiThreadState(thread);
        if (state == MHI_THREAD_PAUSED || state == MHI_THREAD_STOP_REQUESTED) return FALSE;
        // When State changed between the read and the exchange, nothing is written and the loop
        // judges the new value. A thread that has never run goes from NOT_RUNNING straight to BUSY
        // here.
        if (InterlockedCompareExchange(&thread->State, MHI_THREAD_BUSY, state) == state) return TRUE;
    }
}

// Routes one queued item to the handler for its element type. The item is the drain loop's local
// copy, overwritten by the next pop, so its address is good only during the call.
void MhiDispatchCompletion(PMHI_CORE core, PMHI_WORKER_THREAD thread, const MHI_RING_ELEMENT& item) {
    switch (MhiElementType(item)) {
    case MHI_EVENT_TRANSFER_COMPLETION:
        MhiProcessTransferCompletion(core, &item);
        break;
    case MHI_EVENT_RSC_COMPLETION:
        MhiProcessRscCompletion(core, &item);
        break;
    case MHI_EVENT_COMMAND_COMPLETION:
        MhiProcessCommandCompletion(core, &item);
        break;
    default:
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_WORKER, "thread %u: item of type 0x%x dropped", thread->Type,
                    MhiElementType(item));
        break;
    }
}

// Rings whose walk stopped on this thread's full queue are walked again now
// that it has room: no interrupt may come for them (the modem waits for the
// credit those events hold).
void MhiRewalkStalledRings(PMHI_WORKER_THREAD thread) {
    // Takes and clears all bits in one step, so a ring marked while the walk runs keeps its bit
    // for the next round.
    ULONG rings = static_cast<ULONG>(InterlockedExchange(&thread->StalledRings, 0));
    // Bit n stands for event ring n, and the loop ends once no set bits remain: 0x5 walks ring 0,
    // skips ring 1, walks ring 2 and stops.
    for (ULONG ring = 0; rings != 0; ++ring, rings >>= 1)
        if (rings & 1) MhiProcessEventRing(thread->Core, ring);
}

void MhiDrainCompletions(PMHI_WORKER_THREAD thread) {
    MHI_RING_ELEMENT item;
    // State is tested before the pop, so a pause or stop takes effect between items and what has
    // not been popped stays in the queue.
    while (MhiThreadState(thread) == MHI_THREAD_BUSY && MhiThreadQueuePop(&thread->Queue, thread->Capacity, &item)) {
        InterlockedIncrement64(&thread->ItemsHandled);
        MhiDispatchCompletion(thread->Core, thread, item);
    }
}

void MhiFreeThreadQueue(PMHI_WORKER_THREAD thread) {
    PMHI_THREAD_QUEUE queue = &thread->Queue;
    if (queue->Storage == nullptr) return;  // never allocated, or freed before
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    // The pointers are detached under the lock and the memory is freed after its release, so a
    // lock holder finds either the whole queue or null pointers.
    PMHI_RING_ELEMENT storage = queue->Storage;
    queue->Storage = queue->Begin = queue->Read = queue->Write = nullptr;
    KeReleaseSpinLock(&queue->Lock, irql);
    if (storage != nullptr) MhiOsFreePool(storage);
}

// Waits for the thread object until `deadline` (interrupt time): TRUE when the thread has ended.
BOOLEAN MhiWaitForThreadEnd(PMHI_WORKER_THREAD thread, ULONGLONG deadline) {
    const ULONGLONG now = KeQueryInterruptTime();
    LARGE_INTEGER timeout;
    // A negative timeout is relative to now. With the deadline 2 s ahead it is -20,000,000; once
    // the deadline has passed it is 0, which only tests the object without waiting.
    timeout.QuadPart = -static_cast<LONGLONG>(deadline > now ? deadline - now : 0);
    // Compared with STATUS_SUCCESS itself because STATUS_TIMEOUT also passes NT_SUCCESS.
    return KeWaitForSingleObject(thread->Thread, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// Gives up both holds on a thread: the object reference and the handle. Both fields are cleared so
// that a later stop does not release them again.
void MhiReleaseThreadObject(PMHI_WORKER_THREAD thread) {
    ObDereferenceObject(thread->Thread);
    thread->Thread = nullptr;
    ZwClose(thread->Handle);
    thread->Handle = nullptr;
}

}  // namespace

// The index is not checked here or in MhiThreadPriority; it must be below MHI_WORKER_THREADS.
ULONG64 MhiThreadQueueCapacity(ULONG index) { return MhiThreadProfiles[index].Capacity; }

KPRIORITY MhiThreadPriority(ULONG index) { return MhiThreadProfiles[index].Priority; }

// The range test comes first and keeps the shift within the mask's width. A mask of 0x0F selects
// threads 0 to 3.
BOOLEAN MhiThreadInMask(PMHI_CORE core, ULONG index) {
    return index < MHI_WORKER_THREADS && (core->Instance->WorkerThreadMask & (1u << index)) != 0;
}

LONG MhiThreadState(PMHI_WORKER_THREAD thread) { return MhiLoad(&thread->State); }

// Overwrites whatever state was there, which lets a stop request win over BUSY, IDLE and PAUSED
// alike.
void MhiSetThreadState(PMHI_WORKER_THREAD thread, LONG state) { InterlockedExchange(&thread->State, state); }

MHI_STATUS MhiAllocateThreadQueues(PMHI_CORE core) {
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index) {
        if (!MhiThreadInMask(core, index)) continue;
        PMHI_WORKER_THREAD thread = &core->Threads[index];
        thread->Type = index;
        thread->Core = core;
        MhiOsInitializeEvent(&thread->WakeEvent);
        MhiOsInitializeEvent(&thread->PauseAcknowledged);
        MhiSetThreadState(thread, MHI_THREAD_NOT_RUNNING);
        KeInitializeSpinLock(&thread->Queue.Lock);
        thread->Capacity = MhiThreadQueueCapacity(index);
        thread->Queue.Storage =
            static_cast<PMHI_RING_ELEMENT>(MhiOsAllocatePool(thread->Capacity * sizeof(MHI_RING_ELEMENT)));
        if (thread->Queue.Storage == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_WORKER, "queue of worker thread %u not allocated", index);
            // Queues allocated before the failure stay in place; MhiStopWorkerThreads frees them.
            return MHI_STATUS_ERROR;
        }
        MhiThreadQueueReset(&thread->Queue);
    }
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS MhiStartWorkerThreads(PMHI_CORE core) {
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index) {
        if (!MhiThreadInMask(core, index)) continue;
        PMHI_WORKER_THREAD thread = &core->Threads[index];
        // The context is the core, not the thread record; each entry routine picks its own record
        // by number.
        NTSTATUS status = PsCreateSystemThread(&thread->Handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                               MhiThreadProfiles[index].Entry, core);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_WORKER, "worker thread %u not created %!STATUS!", index, status);
            thread->Handle = nullptr;
            return MHI_STATUS_ERROR;
        }
        // The object pointer is needed besides the handle: setting the priority, waiting for the
        // end and recognising the current thread all use it.
        PVOID object = nullptr;
        status = ObReferenceObjectByHandle(thread->Handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object,
                                           nullptr);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_WORKER, "worker thread %u not referenced %!STATUS!", index, status);
            return MHI_STATUS_ERROR;
        }
        thread->Thread = static_cast<PKTHREAD>(object);
        KeSetPriorityThread(thread->Thread, MhiThreadPriority(index));
    }
    return MHI_STATUS_SUCCESS;
}

// Every created thread is told to stop, also one that never woke (State 0):
// it still waits on its wake event inside this record.
void MhiStopWorkerThreads(PMHI_CORE core) {
    // All threads are told to stop before any is waited for, so they finish side by side. The
    // caller must not be one of these threads, as it would wait for its own end. State is set
    // before the event so that the woken thread sees the request.
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index) {
        PMHI_WORKER_THREAD thread = &core->Threads[index];
        if (!MhiThreadInMask(core, index) || thread->Handle == nullptr) continue;
        MhiSetThreadState(thread, MHI_THREAD_STOP_REQUESTED);
        KeSetEvent(&thread->WakeEvent, 0, FALSE);
    }
    // One deadline serves all threads: if the first takes 2000 ms to end, 1000 ms remain for the
    // others before the error is logged.
    const ULONGLONG deadline = KeQueryInterruptTime() + MHI_STOP_WAIT_MS * MHI_100NS_PER_MS;
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index) {
        PMHI_WORKER_THREAD thread = &core->Threads[index];
        if (!MhiThreadInMask(core, index)) continue;
        if (thread->Thread != nullptr) {
            // A thread still running can reach everything of the instance
            // (and this module's code): teardown goes on only once it is gone.
            if (!MhiWaitForThreadEnd(thread, deadline)) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_WORKER,
                            "worker thread %u still running after %u ms: teardown waits for it", index,
                            MHI_STOP_WAIT_MS);
                KeWaitForSingleObject(thread->Thread, Executive, KernelMode, FALSE, nullptr);
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WORKER, "worker thread %u ended", index);
            }
            MhiReleaseThreadObject(thread);
        } else if (thread->Handle != nullptr) {
            ZwClose(thread->Handle);  // created but never referenced
            thread->Handle = nullptr;
        }
        MhiFreeThreadQueue(thread);
    }
}

// A pause request replaces BUSY with PAUSED, so the closing exchange to IDLE fails and reports
// PAUSED, and the thread acknowledges that it has left its batch. A stop request is checked after
// the wait and again after the batch.
void MhiWorkerThreadLoop(PMHI_WORKER_THREAD thread) {
    for (;;) {
        const NTSTATUS status = KeWaitForSingleObject(&thread->WakeEvent, Executive, KernelMode, FALSE, nullptr);
        if (status != STATUS_SUCCESS)
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_WORKER, "thread %u: wait failed %!STATUS!", thread->Type, status);
        // Cleared before the queue is looked at, so a wake-up arriving during the batch leaves the
        // event set and causes another round. Clearing it afterwards could lose that wake-up.
        MhiOsClearEvent(&thread->WakeEvent);
        if (MhiThreadState(thread) == MHI_THREAD_STOP_REQUESTED) break;
        if (MhiEnterBusy(thread)) {
            if (thread->Type == 0)
                MhiProcessStateEvents(thread->Core, thread);
            else
                MhiDrainCompletions(thread);
            // After a pause or stop the marks stay in StalledRings; following a pause, a later
            // round picks them up.
            if (MhiThreadState(thread) == MHI_THREAD_BUSY) MhiRewalkStalledRings(thread);
        }
        if (MhiThreadState(thread) == MHI_THREAD_STOP_REQUESTED) break;
        // A pause that came in while the batch ran waits for this.
        if (InterlockedCompareExchange(&thread->State, MHI_THREAD_IDLE, MHI_THREAD_BUSY) == MHI_THREAD_PAUSED)
            KeSetEvent(&thread->PauseAcknowledged, 0, FALSE);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_WORKER, "worker thread %u stops", thread->Type);
    MhiSetThreadState(thread, MHI_THREAD_NOT_RUNNING);
    MhiWorkerThreadExit(thread);
}

namespace {

// Paused unless asked to stop; returns the state it had.
LONG MhiRequestPause(PMHI_WORKER_THREAD thread) {
    for (;;) {
        const LONG state = MhiThreadState(thread);
        if (state == MHI_THREAD_STOP_REQUESTED || state == MHI_THREAD_PAUSED) return state;
        // The previous state tells the caller whether a batch was running and has to be waited
        // for.
        if (InterlockedCompareExchange(&thread->State, MHI_THREAD_PAUSED, state) == state) return state;
    }
}

}  // namespace

BOOLEAN MhiPauseWorkerThreads(PMHI_CORE core, PMHI_WORKER_THREAD caller, ULONG limitMs) {
    const ULONGLONG deadline = KeQueryInterruptTime() + limitMs * MHI_100NS_PER_MS;
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index) {
        PMHI_WORKER_THREAD thread = &core->Threads[index];
        if (!MhiThreadInMask(core, index)) continue;
        // Cleared before the request, so that an acknowledgement left from an earlier pause cannot
        // end this wait.
        KeClearEvent(&thread->PauseAcknowledged);
        // Only a BUSY thread needs waiting for; MhiEnterBusy refuses to start a batch once the
        // state is PAUSED. The caller is paused too but not waited for, since it cannot
        // acknowledge while it is running this code.
        if (MhiRequestPause(thread) != MHI_THREAD_BUSY || thread == caller) continue;
        const ULONGLONG now = KeQueryInterruptTime();
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(deadline > now ? deadline - now : 0);
        if (KeWaitForSingleObject(&thread->PauseAcknowledged, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_WORKER, "worker thread %u still busy after %u ms: pause abandoned", index,
                        limitMs);
            MhiResumeWorkerThreads(core);
            return FALSE;
        }
    }
    return TRUE;
}

void MhiResumeWorkerThreads(PMHI_CORE core) {
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index) {
        if (!MhiThreadInMask(core, index)) continue;
        PMHI_WORKER_THREAD thread = &core->Threads[index];
        // Changes only PAUSED, so a stop request made during the pause survives. If the caller is
        // itself in a batch, it becomes IDLE, its drain loop ends after the current item, and the
        // wake event starts a new round.
        InterlockedCompareExchange(&thread->State, MHI_THREAD_IDLE, MHI_THREAD_PAUSED);
        KeSetEvent(&thread->WakeEvent, 0, FALSE);  // events queued meanwhile
    }
}

// Finds the record by comparing thread objects; the result can serve as the `caller` of
// MhiPauseWorkerThreads.
PMHI_WORKER_THREAD MhiCurrentWorkerThread(PMHI_CORE core) {
    const PKTHREAD current = KeGetCurrentThread();
    for (ULONG index = 0; index < MHI_WORKER_THREADS; ++index)
        if (MhiThreadInMask(core, index) && core->Threads[index].Thread == current) return &core->Threads[index];
    return nullptr;
}

// Ends the thread it is called on, so it must run on the worker itself. Termination signals the
// thread object, which is what MhiStopWorkerThreads waits for.
void MhiWorkerThreadExit(PMHI_WORKER_THREAD thread) {
    UNREFERENCED_PARAMETER(thread);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// A thread entry receives a single context, here the shared core, so each thread has its own entry
// with a fixed index.
void MhiWorkerThread0(PVOID context) { MhiWorkerThreadLoop(&static_cast<PMHI_CORE>(context)->Threads[0]); }
void MhiWorkerThread1(PVOID context) { MhiWorkerThreadLoop(&static_cast<PMHI_CORE>(context)->Threads[1]); }
void MhiWorkerThread2(PVOID context) { MhiWorkerThreadLoop(&static_cast<PMHI_CORE>(context)->Threads[2]); }
void MhiWorkerThread3(PVOID context) { MhiWorkerThreadLoop(&static_cast<PMHI_CORE>(context)->Threads[3]); }
void MhiWorkerThread4(PVOID context) { MhiWorkerThreadLoop(&static_cast<PMHI_CORE>(context)->Threads[4]); }
void MhiWorkerThread5(PVOID context) { MhiWorkerThreadLoop(&static_cast<PMHI_CORE>(context)->Threads[5]); }
void MhiWorkerThread6(PVOID context) { MhiWorkerThreadLoop(&static_cast<PMHI_CORE>(context)->Threads[6]); }
void MhiWorkerThread7(PVOID context) { MhiWorkerThreadLoop(&static_cast<PMHI_CORE>(context)->Threads[7]); }
