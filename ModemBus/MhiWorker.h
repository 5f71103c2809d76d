// The worker threads of an instance (threads 0-3 in the first family, 0-7 in
// the second) and their queues: thread 0 handles state and EE changes,
// thread 1 command completions and the completions of the primary event
// ring, threads 2-7 the completions of one hardware event ring each.
#pragma once

#include "MhiCore.h"

// Queue capacity (items) and scheduling priority of worker thread `index`.
ULONG64 MhiThreadQueueCapacity(ULONG index);
KPRIORITY MhiThreadPriority(ULONG index);
BOOLEAN MhiThreadInMask(PMHI_CORE core, ULONG index);

LONG MhiThreadState(PMHI_WORKER_THREAD thread);
void MhiSetThreadState(PMHI_WORKER_THREAD thread, LONG state);

// Sets up the record and queue of every thread in the mask: 0, or
// MHI_STATUS_ERROR when a queue's storage cannot be allocated.
MHI_STATUS MhiAllocateThreadQueues(PMHI_CORE core);
// Creates the threads of the mask at their priorities: 0, or MHI_STATUS_ERROR
// (threads already created keep running).
MHI_STATUS MhiStartWorkerThreads(PMHI_CORE core);
// Asks every thread to stop and waits for each to end (a thread still running
// after 3000 ms is logged and waited for), then frees the queues.
void MhiStopWorkerThreads(PMHI_CORE core);

// Recovery's pause: every thread of the mask but `caller` (NULL: none) is
// paused; one busy with a batch is waited for until it has left the batch,
// all of them within `limitMs`. FALSE when one did not stop in time: every
// thread is let go again then.
BOOLEAN MhiPauseWorkerThreads(PMHI_CORE core, PMHI_WORKER_THREAD caller, ULONG limitMs);
// Lets every paused thread of the mask take events again.
void MhiResumeWorkerThreads(PMHI_CORE core);
// The worker thread the caller runs on, or NULL.
PMHI_WORKER_THREAD MhiCurrentWorkerThread(PMHI_CORE core);

// Thread entries; the context is the core.
void MhiWorkerThread0(PVOID context);
void MhiWorkerThread1(PVOID context);
void MhiWorkerThread2(PVOID context);
void MhiWorkerThread3(PVOID context);
void MhiWorkerThread4(PVOID context);
void MhiWorkerThread5(PVOID context);
void MhiWorkerThread6(PVOID context);
void MhiWorkerThread7(PVOID context);
void MhiWorkerThreadLoop(PMHI_WORKER_THREAD thread);
[[noreturn]] void MhiWorkerThreadExit(PMHI_WORKER_THREAD thread);
