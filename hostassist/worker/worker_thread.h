// One worker thread per device with a FIFO job queue. Callbacks that arrive
// on other threads only queue jobs; the jobs run one at a time, in the order
// they were queued. After a stop request the job in hand runs to its end and
// nothing more runs: jobs still queued are freed unrun. A routine must never
// stop its own worker.
#pragma once

#include <nt/lists.h>
#include <win32/windows.h>

using PFN_WORKER_ROUTINE = void (*)(PVOID context, ULONG_PTR argument1, ULONG_PTR argument2);

struct WORKER_JOB {
    LIST_ENTRY Links;
    PVOID Context;
    ULONG_PTR Argument1;
    ULONG_PTR Argument2;
    PFN_WORKER_ROUTINE Routine;
};

struct WORKER_THREAD {
    LIST_ENTRY Jobs;  // oldest first, guarded by Lock
    CRITICAL_SECTION Lock;
    HANDLE WakeEvent;  // auto-reset: each queued job and the stop request
    volatile LONG Stopping;
    HANDLE Thread;
    DWORD ThreadId;
    volatile LONG Running;
};

// NULL when the event or the thread cannot be created (GetLastError says why).
WORKER_THREAD* WorkerThreadCreate();

// FALSE (traced) for a NULL or stopping worker or when no job can be allocated.
BOOL WorkerThreadQueueJob(WORKER_THREAD* worker, PFN_WORKER_ROUTINE routine, PVOID context, ULONG_PTR argument1,
                          ULONG_PTR argument2);

// Waits for the thread without limit. 0 once it ended with exit code 1: the
// record is freed and *worker cleared. Otherwise the record stays:
// ERROR_INVALID_THREAD_ID for a NULL pointer or worker, then by how the wait
// and the exit code came out (WorkerThreadStopResult).
DWORD WorkerThreadStop(WORKER_THREAD** worker);

// The code WorkerThreadStop returns for a wait result and the thread's exit
// code (gotExitCode FALSE: GetExitCodeThread failed; lastError is what
// GetLastError said after the failing call).
DWORD WorkerThreadStopResult(DWORD waitResult, BOOL gotExitCode, DWORD exitCode, DWORD lastError);

void WorkerThreadRunJob(WORKER_JOB* job);
// Frees every queued job unrun.
void WorkerThreadDiscardJobs(WORKER_THREAD* worker);
