/*
 * Runs queued jobs on a single thread, with a critical section guarding the job list and an event
 * that wakes the thread. WorkerThreadQueueJob packs the caller's arguments into a heap record and
 * appends it; the thread takes records from the head, runs them outside the lock and frees them. A
 * stop sets a flag, wakes the thread, waits for it to end and frees the shared record only after
 * the expected exit code. Both sides check the flag, so no job enters the list after the thread's
 * last discard.
 */
#include "worker_thread.h"

#include <wpp/trace.h>

#include <cstdlib>

namespace {

constexpr ULONG kTraceWorker = 0x2;
constexpr DWORD kExitNormal = 1;
constexpr DWORD kExitNoWorker = 255;

// Exchanging 0 for 0 leaves the flag as it is and gives an interlocked read.
bool IsStopping(WORKER_THREAD* worker) { return InterlockedCompareExchange(&worker->Stopping, 0, 0) == 1; }

// The links around the head must agree before the list is touched; a list
// that does not yields nothing and takes nothing.
bool ListConsistent(const LIST_ENTRY* head) {
    return head->Flink->Blink == head && head->Blink->Flink == head;
}

// The caller owns the returned job and must free it. A null result means either an empty or an
// inconsistent list; the thread waits for the next wake in both cases.
WORKER_JOB* TakeHeadJob(WORKER_THREAD* worker) {
    WORKER_JOB* job = nullptr;
    EnterCriticalSection(&worker->Lock);
    if (!ListConsistent(&worker->Jobs)) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceWorker, "worker %p: job list is inconsistent", worker);
    } else if (!IsListEmpty(&worker->Jobs)) {
        job = CONTAINING_RECORD(RemoveHeadList(&worker->Jobs), WORKER_JOB, Links);
    }
    LeaveCriticalSection(&worker->Lock);
    return job;
}

DWORD WINAPI WorkerThreadRoutine(LPVOID parameter) {
    if (parameter == nullptr) return kExitNoWorker;
    auto* worker = static_cast<WORKER_THREAD*>(parameter);
    while (InterlockedCompareExchange(&worker->Running, 0, 0) != 0 && !IsStopping(worker)) {
        if (WORKER_JOB* job = TakeHeadJob(worker)) {
            WorkerThreadRunJob(job);
            std::free(job);
            // Looks for another job before waiting: the event is auto-reset, so three quick
            // SetEvent calls may give only one wake, and that wake has to drain all three jobs.
            continue;
        }
        if (IsStopping(worker)) break;
        // A SetEvent made between the empty-list check and this wait is not lost, because the
        // event stays signaled until a wait consumes it.
        WaitForSingleObject(worker->WakeEvent, INFINITE);
    }
    WorkerThreadDiscardJobs(worker);
    return kExitNormal;
}

// Also serves a half-built record, hence the null checks on the handles. The thread must have
// ended or never have started, since it uses the lock and the event to its end.
void FreeRecord(WORKER_THREAD* worker) {
    DeleteCriticalSection(&worker->Lock);
    if (worker->Thread != nullptr) CloseHandle(worker->Thread);
    if (worker->WakeEvent != nullptr) CloseHandle(worker->WakeEvent);
    std::free(worker);
}

}  // namespace

WORKER_THREAD* WorkerThreadCreate() {
    auto* worker = static_cast<WORKER_THREAD*>(std::calloc(1, sizeof(WORKER_THREAD)));
    if (worker == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    InitializeListHead(&worker->Jobs);
    InitializeCriticalSection(&worker->Lock);
    worker->WakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Set before CreateThread, because the new thread tests Running first and would exit at once
    // on 0.
    worker->Running = 1;
    if (worker->WakeEvent != nullptr)
        worker->Thread = CreateThread(nullptr, 0, WorkerThreadRoutine, worker, 0, &worker->ThreadId);
    // Covers both failures: without an event no thread is created, and calloc left Thread null.
    if (worker->Thread == nullptr) {
        // Saved first, since the cleanup calls may overwrite the thread's last-error value.
        const DWORD error = GetLastError();
        FreeRecord(worker);
        SetLastError(error);
        return nullptr;
    }
    return worker;
}

BOOL WorkerThreadQueueJob(WORKER_THREAD* worker, PFN_WORKER_ROUTINE routine, PVOID context, ULONG_PTR argument1,
                          ULONG_PTR argument2) {
    if (worker == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWorker, "job %p refused: no worker", reinterpret_cast<void*>(routine));
        return FALSE;
    }
    auto* job = static_cast<WORKER_JOB*>(std::calloc(1, sizeof(WORKER_JOB)));
    if (job == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceWorker, "job %p refused: no memory", reinterpret_cast<void*>(routine));
        return FALSE;
    }
    job->Routine = routine;
    job->Context = context;
    job->Argument1 = argument1;
    job->Argument2 = argument2;
    // Stopping is read under the lock that the thread's final discard takes:
    // a job either is discarded or is refused, never left behind.
    const char* refusal = nullptr;
    EnterCriticalSection(&worker->Lock);
    if (IsStopping(worker)) {
        refusal = "the worker is stopping";
    } else if (!ListConsistent(&worker->Jobs)) {
        refusal = "the job list is inconsistent";
    } else {
        InsertTailList(&worker->Jobs, &job->Links);
    }
    LeaveCriticalSection(&worker->Lock);
    if (refusal != nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWorker, "job %p refused: %s", reinterpret_cast<void*>(routine), refusal);
        std::free(job);
        return FALSE;
    }
    SetEvent(worker->WakeEvent);
    return TRUE;
}

// Only a finished wait makes the exit code count. WAIT_OBJECT_0 with exit code 1 gives
// ERROR_SUCCESS, with 255 it gives E_FAIL, and with gotExitCode FALSE it gives lastError.
DWORD WorkerThreadStopResult(DWORD waitResult, BOOL gotExitCode, DWORD exitCode, DWORD lastError) {
    switch (waitResult) {
    case WAIT_OBJECT_0: break;
    case WAIT_ABANDONED: return ERROR_ABANDONED_WAIT_0;
    case WAIT_TIMEOUT: return WAIT_TIMEOUT;
    case WAIT_FAILED: return lastError;
    default: return static_cast<DWORD>(E_FAIL);
    }
    if (!gotExitCode) return lastError;
    return exitCode == kExitNormal ? ERROR_SUCCESS : static_cast<DWORD>(E_FAIL);
}

DWORD WorkerThreadStop(WORKER_THREAD** pworker) {
    if (pworker == nullptr || *pworker == nullptr) return ERROR_INVALID_THREAD_ID;
    WORKER_THREAD* worker = *pworker;
    // The flag goes up before the event: a thread woken first could find Stopping still 0, use up
    // the signal and wait again with nothing left to wake it.
    InterlockedExchange(&worker->Stopping, 1);
    SetEvent(worker->WakeEvent);
    const DWORD wait = WaitForSingleObject(worker->Thread, INFINITE);
    DWORD lastError = wait == WAIT_FAILED ? GetLastError() : ERROR_SUCCESS;
    DWORD exitCode = 0;
    BOOL gotExitCode = FALSE;
    if (wait == WAIT_OBJECT_0) {
        gotExitCode = GetExitCodeThread(worker->Thread, &exitCode);
        if (!gotExitCode) lastError = GetLastError();
    }
    const DWORD result = WorkerThreadStopResult(wait, gotExitCode, exitCode, lastError);
    // Any other outcome leaves the record allocated and *pworker set, as the thread may still be
    // using them.
    if (result != ERROR_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceWorker, "worker %p did not stop cleanly: %#x", worker, result);
        return result;
    }
    FreeRecord(worker);
    *pworker = nullptr;
    return ERROR_SUCCESS;
}

// The job stays the caller's to free. A null Routine makes it a job that does nothing.
void WorkerThreadRunJob(WORKER_JOB* job) {
    if (job->Routine != nullptr) job->Routine(job->Context, job->Argument1, job->Argument2);
}

// Frees the job records only; what Context points to is left alone. The loop ends early if the
// list turns inconsistent.
void WorkerThreadDiscardJobs(WORKER_THREAD* worker) {
    EnterCriticalSection(&worker->Lock);
    unsigned discarded = 0;
    while (ListConsistent(&worker->Jobs) && !IsListEmpty(&worker->Jobs)) {
        std::free(CONTAINING_RECORD(RemoveHeadList(&worker->Jobs), WORKER_JOB, Links));
        ++discarded;
    }
    LeaveCriticalSection(&worker->Lock);
    if (discarded != 0) TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWorker, "%u queued jobs discarded", discarded);
}
