// Start, stop and re-init of the host-assist machinery, and the QMI error
// callback that asks for a re-init.
#include "assist_device.h"

namespace {

// Moves the machinery between stopped, running and queued for re-init. AssistStart creates the
// worker and queues AssistStartJob, which opens the QMI clients and sets ReinitState to running; a
// lost service lets AssistQmiErrorCallback set it to queued, and AssistReinitJob sets it back once
// the DSD client is open. AssistStop ends the waits, detaches and stops the worker, and only then
// frees what the jobs used. The Worker pointer is shared between threads under WorkerLock.
void AssistReleaseResources(ASSIST_STATE* state) {
    AssistDmsReleaseClient(&state->DmsClient);
    AssistDsdReleaseClient(&state->DsdClient);
    AssistFreeVersionStrings(state);
}

// Takes the handle's address so that it can be set to null, which makes a second close do nothing.
void CloseEvent(HANDLE* event) {
    if (*event == nullptr) return;
    CloseHandle(*event);
    *event = nullptr;
}

// On the worker: the version report over DMS, then the DSD client, the
// first Wi-Fi report and the IP Helper notifications.
void AssistStartJob(PVOID context, ULONG_PTR, ULONG_PTR) {
    auto device = static_cast<WDFDEVICE>(context);
    ASSIST_STATE* state = AssistGetState(device);
    // Auto-reset, so the wait that sees the stop also uses it up; AssistQmiClientInit therefore
    // sets it again for the retry loop around it.
    state->StopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (state->StopEvent == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceWorkerJobs, "start job: no stop event (%u)", GetLastError());
        return;
    }
    if (AssistDmsCreateClientWithRetry(device) != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWorkerJobs, "start job: no DMS client, the start ends here");
        return;
    }
    if (AssistDmsReleaseClient(&state->DmsClient) != 0) return;
    // A single attempt, and its failure does not end the job: the state still becomes running and
    // the notifications are still registered.
    const DWORD dsd = AssistDsdCreateClient(&state->DsdClient, device);
    if (dsd != 0)
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWorkerJobs,
                    "start job: no DSD client (%#x): no HTTP relay and no Wi-Fi reports until the next start", dsd);
    AssistFreeVersionStrings(state);
    // Until this point a lost service queues no re-init, because AssistMarkReinit accepts only the
    // running state.
    if (state->ReinitState != kReinitRunning) InterlockedExchange(&state->ReinitState, kReinitRunning);
    AssistWifiReportJob(device, 0, 0);
    if (AssistRegisterIpInterfaceNotification(device) != 0) return;
    if (AssistRegisterUnicastAddressNotification(device) != 0) return;
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWorkerJobs, "start job done");
}

// On the worker: the DSD client again, tried every 5 s until it opens or the
// machinery stops.
void AssistReinitJob(PVOID context, ULONG_PTR, ULONG_PTR) {
    auto device = static_cast<WDFDEVICE>(context);
    ASSIST_STATE* state = AssistGetState(device);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWorkerJobs, "re-init");
    if (state->DmsClient != nullptr) {
        AssistDmsReleaseClient(&state->DmsClient);
        if (AssistDmsCreateClientWithRetry(device) != 0) {
            state->Running = 0;
            return;
        }
        AssistDmsReleaseClient(&state->DmsClient);
    }
    // The old client must go first: AssistDsdCreateClient overwrites the slot without freeing what
    // it held.
    if (state->DsdClient != nullptr) AssistDsdReleaseClient(&state->DsdClient);
    // After a failure ReinitState is not set back to running, so a further lost service queues
    // nothing until the next start.
    if (AssistDsdCreateClientWithRetry(device) != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceWorkerJobs, "re-init failed: no DSD client until the next start");
        return;
    }
    InterlockedExchange(&state->ReinitState, kReinitRunning);
    AssistQueueJob(device, AssistWifiReportJob, device, 0, 0);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceWorkerJobs, "re-init done: DSD client back");
}

}  // namespace

BOOL AssistMarkReinit(ASSIST_STATE* state) {
    // Tests and changes the state in one atomic step. If two clients lose their service together,
    // the first finds running and gets TRUE, the second finds queued and gets FALSE, so one job is
    // queued.
    return InterlockedCompareExchange(&state->ReinitState, kReinitQueued, kReinitRunning) == kReinitRunning;
}

BOOL AssistQueueJob(WDFDEVICE device, PFN_WORKER_ROUTINE routine, PVOID context, ULONG_PTR argument1,
                    ULONG_PTR argument2) {
    DEVICE_CONTEXT* ctx = AssistGetContext(device);
    // Held across the queueing, so that AssistStop cannot take the worker away between the read of
    // the pointer and its use. On FALSE the context still belongs to the caller.
    EnterCriticalSection(&ctx->WorkerLock);
    const BOOL queued = WorkerThreadQueueJob(ctx->State.Worker, routine, context, argument1, argument2);
    LeaveCriticalSection(&ctx->WorkerLock);
    return queued;
}

NTSTATUS AssistStart(WDFDEVICE device) {
    DEVICE_CONTEXT* ctx = AssistGetContext(device);
    ASSIST_STATE* state = &ctx->State;
    // Wipes everything left from an earlier run, the Worker pointer included, so the previous
    // worker must have been stopped. WorkerLock lies outside the state and is kept.
    RtlZeroMemory(state, sizeof *state);
    state->ReinitState = kReinitStopped;
    WORKER_THREAD* worker = WorkerThreadCreate();
    if (worker == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, kTraceDevice, "no worker (%u): D0 entry fails", GetLastError());
        return STATUS_UNSUCCESSFUL;
    }
    EnterCriticalSection(&ctx->WorkerLock);
    state->Worker = worker;
    LeaveCriticalSection(&ctx->WorkerLock);
    state->Running = 1;
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "machinery started: worker %u", worker->ThreadId);
    // The rest of the start happens in the job: STATUS_SUCCESS says that a worker exists, not that
    // a QMI client is open.
    AssistQueueJob(device, AssistStartJob, device, 0, 0);
    return STATUS_SUCCESS;
}

NTSTATUS AssistStop(WDFDEVICE device) {
    DEVICE_CONTEXT* ctx = AssistGetContext(device);
    ASSIST_STATE* state = &ctx->State;
    InterlockedExchange(&state->ReinitState, kReinitStopped);
    state->Running = 0;
    // Signalled before the worker is stopped, so that a job waiting for a service or for its next
    // retry gives up instead of holding up the stop.
    if (state->StopEvent != nullptr) SetEvent(state->StopEvent);
    if (state->NotifyRetryEvent != nullptr) SetEvent(state->NotifyRetryEvent);
    AssistCancelNotifications(state);
    // From here on no callback finds the worker; the job in hand finishes.
    EnterCriticalSection(&ctx->WorkerLock);
    WORKER_THREAD* worker = state->Worker;
    state->Worker = nullptr;
    LeaveCriticalSection(&ctx->WorkerLock);
    // Called outside the lock, because the job in hand may need it to queue another, as
    // AssistReinitJob does at its end; holding it here would leave each waiting for the other.
    const DWORD stopped = WorkerThreadStop(&worker);
    if (stopped != 0) TraceEvents(TRACE_LEVEL_ERROR, kTraceDevice, "worker stop: %#x", stopped);
    // A change job that ran while the stop began may have started a timer.
    AssistDeleteRecheckTimer(state);
    // Needs the worker gone, since Http.Current and the client slots are used without a lock.
    HttpClientStop(state);
    AssistReleaseResources(state);
    CloseEvent(&state->StopEvent);
    CloseEvent(&state->NotifyRetryEvent);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceDevice, "machinery stopped");
    return STATUS_SUCCESS;
}

// On a thread of the QMI client stack once a service went away.
void AssistQmiErrorCallback(qmi_client_handle handle, int error, void* data) {
    // The data is the device and not the client, so nothing here reads a client that the worker
    // may be replacing.
    auto device = static_cast<WDFDEVICE>(data);
    ASSIST_STATE* state = AssistGetState(device);
    if (!AssistMarkReinit(state)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, kTraceQmi, "client %u lost its service (%d): no re-init (state %d)",
                    handle, error, static_cast<int>(state->ReinitState));
        return;
    }
    TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "client %u lost its service (%d): re-init queued", handle, error);
    if (!AssistQueueJob(device, AssistReinitJob, device, 0, 0))
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "re-init not queued: the machinery is stopping");
}
