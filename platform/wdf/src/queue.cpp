/*
 * Holds a device's requests and hands them to its driver, through callbacks or, for manual queues,
 * on retrieval. Present puts a request on waiting_, handing it out moves it to owned_, and Release
 * takes it off at completion and may let the next one go. Starting, stopping, purging and power
 * changes flip accepting_, dispatching_ and powered_, then pump or wait for owned_ to drain. lock_
 * guards these lists and flags; request callbacks run without it, because they may complete a
 * request and so re-enter the queue.
 */
#include "queue.h"

#include "device.h"
#include "worker.h"

#include <algorithm>

namespace fx {

Queue::Queue(Device* device, const WDF_IO_QUEUE_CONFIG& config, bool powerManaged, bool powered)
    : Object(kKind), device_(device), config_(config), powerManaged_(powerManaged), powered_(powered) {}

// Called with lock_ held. A sequential queue waits until the driver owns nothing; a parallel one
// with a limit of 2 presents while 0 or 1 requests are owned and stops at 2.
bool Queue::CanPresent() const {
    if (waiting_.empty() || !dispatching_ || !powered_) return false;
    switch (config_.DispatchType) {
    case WdfIoQueueDispatchSequential: return owned_.empty();
    case WdfIoQueueDispatchParallel: return owned_.size() < config_.Settings.Parallel.NumberOfPresentedRequests;
    default: return false;  // manual: the driver retrieves
    }
}

NTSTATUS Queue::Present(Request* request) {
    // Taken before the request is queued and given back in Release, or below if the queue refuses.
    // The flag records whether it was really gained, so ResumeIdle is called only to match a
    // successful StopIdle.
    if (powerManaged_) request->powerReference = NT_SUCCESS(device_->StopIdle(false));
    {
        std::lock_guard<std::mutex> g(lock_);
        // EnterQueue stands last, so it is tried only on a queue that accepts. A refused request
        // is on neither list and stays with the caller.
        if (!accepting_ || Deleting() || !request->EnterQueue(this)) {
            if (request->powerReference) device_->ResumeIdle();
            request->powerReference = false;
            return STATUS_CANCELLED;
        }
        // Set only when the queue goes from empty to non-empty; an arrival behind a waiting
        // request does not set it again.
        if (waiting_.empty()) readyDue_ = true;
        waiting_.push_back(request);
    }
    Pump();
    return STATUS_SUCCESS;
}

bool Queue::Owns(Request* request) {
    std::lock_guard<std::mutex> g(lock_);
    return std::find(owned_.begin(), owned_.end(), request) != owned_.end();
}

// False means the request is not waiting here, for instance because the driver already has it.
bool Queue::CancelIfWaiting(Request* request) {
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = std::find(waiting_.begin(), waiting_.end(), request);
        if (it == waiting_.end()) return false;
        waiting_.erase(it);
        // A request being cancelled counts as owned until Release removes it, so WaitForOwned also
        // waits for its completion.
        owned_.push_back(request);
    }
    CancelWaiting(request);
    return true;
}

void Queue::CancelWaitingFor(plat::pnp::FileObject* file) {
    std::vector<Request*> cancelled;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if ((*it)->Irp()->file != file) {
                ++it;
                continue;
            }
            cancelled.push_back(*it);
            owned_.push_back(*it);
            it = waiting_.erase(it);
        }
    }
    // Done after the lock is dropped: cancelling calls the driver or completes the request, and
    // completion takes lock_ again.
    for (Request* r : cancelled) CancelWaiting(r);
}

void CancelWaitingFor(Device* device, plat::pnp::FileObject* file) {
    std::vector<Queue*> queues;
    {
        std::lock_guard<std::mutex> g(device->ioLock);
        for (Queue* q : device->queues) {
            // The reference keeps the queue's memory while the cancelling below runs without
            // ioLock.
            q->Reference();
            queues.push_back(q);
        }
    }
    for (Queue* q : queues) {
        q->CancelWaitingFor(file);
        q->Dereference();
    }
}

// Presents as many requests as the limits allow, each delivered with lock_ dropped. On a
// sequential queue the loop goes round again only if the handler completed its request before
// returning; otherwise Release schedules the next pump.
void Queue::Pump() {
    // A passive-level queue presents at PASSIVE_LEVEL only: from a raised IRQL a worker thread takes over.
    if (ExecutionLevel() == WdfExecutionLevelPassive && KeGetCurrentIrql() > PASSIVE_LEVEL) {
        Schedule();
        return;
    }
    if (config_.DispatchType == WdfIoQueueDispatchManual) {
        NotifyReady();
        return;
    }
    for (;;) {
        Request* r;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!CanPresent()) return;
            r = waiting_.front();
            waiting_.pop_front();
            owned_.push_back(r);
        }
        Deliver(r);
    }
}

// Picks the handler for the request's type, falling back to EvtIoDefault. The callback runs under
// the serialization lock if the queue has one; that lock is recursive, so the handler may take it
// again on its own thread.
void Queue::Deliver(Request* r) {
    const WDF_REQUEST_PARAMETERS& p = r->params;
    std::recursive_mutex* sync = SerializationLock();
    if (sync) sync->lock();
    bool taken = true;
    switch (p.Type) {
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal: {
        auto handler = p.Type == WdfRequestTypeDeviceControl ? config_.EvtIoDeviceControl
                                                             : config_.EvtIoInternalDeviceControl;
        if (handler) {
            handler(H(), r->H(), p.Parameters.DeviceIoControl.OutputBufferLength,
                    p.Parameters.DeviceIoControl.InputBufferLength, p.Parameters.DeviceIoControl.IoControlCode);
        } else if (config_.EvtIoDefault) {
            config_.EvtIoDefault(H(), r->H());
        } else {
            taken = false;
        }
        break;
    }
    case WdfRequestTypeRead:
    case WdfRequestTypeWrite: {
        auto handler = p.Type == WdfRequestTypeRead ? config_.EvtIoRead : config_.EvtIoWrite;
        // Read and Write have the same layout in the parameter union, so Read.Length is right for
        // writes too.
        if (handler) handler(H(), r->H(), p.Parameters.Read.Length);
        else if (config_.EvtIoDefault) config_.EvtIoDefault(H(), r->H());
        else taken = false;
        break;
    }
    default:
        if (config_.EvtIoDefault) config_.EvtIoDefault(H(), r->H());
        else taken = false;
    }
    if (sync) sync->unlock();
    // A handler may have completed the request already, so nothing touches it from here on.
    if (taken) return;
    // A filter passes on what it has no handler for.
    NTSTATUS why = STATUS_INVALID_DEVICE_REQUEST;
    // Only a filter tries the device below. If that fails, the request completes with the reason
    // SendBelow stored, otherwise with STATUS_INVALID_DEVICE_REQUEST.
    if (!device_->IsFilter() || !SendBelow(device_, r, &why)) CompleteRequest(r, why, 0);
}

void Queue::Schedule() {
    // Posted under this queue as the key, by which Dispose flushes and cancels the work.
    worker::Post(this, [this] { Pump(); });
}

void Queue::Completed(Request* request) { Release(request); }

void Queue::Release(Request* request) {
    bool more;
    {
        std::lock_guard<std::mutex> g(lock_);
        request->SetQueue(nullptr);  // before the queue may go (WaitForOwned)
        std::erase(owned_, request);
        std::erase(acknowledged_, request);
        more = CanPresent();
        Settle();
    }
    // Wakes WaitForOwned, whose condition depends on the two lists just changed.
    changed_.notify_all();
    if (request->powerReference) {
        request->powerReference = false;
        device_->ResumeIdle();
    }
    // Posted rather than pumped here: a handler that completes its request at once would otherwise
    // get the next one nested inside its own call. Should the loop in Pump take that request
    // first, the posted pump finds nothing to present.
    if (more) Schedule();
}

// Puts a request back among the owned ones without checking the limit; CanPresent then holds back
// others until the count has fallen again.
void Queue::Reclaim(Request* request) {
    {
        std::lock_guard<std::mutex> g(lock_);
        request->SetQueue(this);
        owned_.push_back(request);
    }
}

// Lock held; `request` was just put back at the head. The sender gave up
// while the driver held it: it leaves the queue again, for the caller to
// cancel once the lock is dropped (a cancel that comes later finds it here).
bool Queue::TakeBackIfCancelled(Request* request) {
    if (!request->CancelRequested()) return false;
    waiting_.pop_front();
    owned_.push_back(request);
    return true;
}

void Queue::StopAcknowledged(Request* request, bool requeue) {
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (std::find(owned_.begin(), owned_.end(), request) == owned_.end()) {
            Fault("WdfRequestStopAcknowledge: the request is not one the driver owns");
            return;
        }
        if (requeue) {
            std::erase(owned_, request);
            // Put at the head, so the request keeps its place before those that arrived after it.
            waiting_.push_front(request);
            cancelled = TakeBackIfCancelled(request);
        } else if (std::find(acknowledged_.begin(), acknowledged_.end(), request) == acknowledged_.end()) {
            acknowledged_.push_back(request);
        }
    }
    changed_.notify_all();
    if (cancelled) CancelWaiting(request);
}

NTSTATUS Queue::RetrieveNext(Request** request) {
    std::lock_guard<std::mutex> g(lock_);
    if (config_.DispatchType != WdfIoQueueDispatchManual) {
        Note("WdfIoQueueRetrieveNextRequest: only manual queues hand out requests");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A stopped or unpowered queue reports its state even when requests are waiting, so the driver
    // can tell this from an empty queue.
    if (!dispatching_ || !powered_) return STATUS_INVALID_DEVICE_STATE;
    if (waiting_.empty()) return STATUS_NO_MORE_ENTRIES;
    *request = waiting_.front();
    waiting_.pop_front();
    owned_.push_back(*request);
    return STATUS_SUCCESS;
}

// Called with lock_ held. Each request carries a reference the caller must drop, since the driver
// may complete it as soon as the lock is released.
std::vector<Request*> Queue::Snapshot(bool skipAcknowledged) {
    std::vector<Request*> requests;
    for (Request* r : owned_) {
        if (skipAcknowledged && std::find(acknowledged_.begin(), acknowledged_.end(), r) != acknowledged_.end())
            continue;
        r->Reference();
        requests.push_back(r);
    }
    return requests;
}

// With acknowledgedCounts, 3 owned and 2 acknowledged requests keep waiting until the third is
// completed, requeued or acknowledged. Without it, acknowledged requests must finish too.
void Queue::WaitForOwned(bool acknowledgedCounts) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return owned_.size() == (acknowledgedCounts ? acknowledged_.size() : 0); });
}

void Queue::PowerOn() {
    std::vector<Request*> resumed;
    {
        std::lock_guard<std::mutex> g(lock_);
        powered_ = true;
        readyDue_ = !waiting_.empty();
        // Emptied by the swap, so each acknowledged request is resumed once; it is still on owned_
        // and remains the driver's.
        resumed.swap(acknowledged_);
    }
    if (config_.EvtIoResume)
        for (Request* r : resumed) config_.EvtIoResume(H(), r->H());
    // Comes after the resume callbacks, so this function sets off new deliveries only once the
    // driver has its old requests back.
    Schedule();
}

// A final power-off cancels whatever is queued or owned. Otherwise waiting requests stay for
// PowerOn, and the driver is asked to complete, requeue or acknowledge the ones it holds.
void Queue::PowerOff(bool final) {
    if (final) {
        {
            std::lock_guard<std::mutex> g(lock_);
            powered_ = false;
        }
        Flush();
        return;
    }
    std::vector<Request*> stopping;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Cleared under the same hold of the lock as the snapshot, so no request is handed out
        // after it and missed by EvtIoStop.
        powered_ = false;
        if (config_.EvtIoStop) stopping = Snapshot(true);
    }
    for (Request* r : stopping) {
        ULONG flags = WdfRequestStopActionSuspend | (r->Cancelable() ? WdfRequestStopRequestCancelable : 0);
        config_.EvtIoStop(H(), r->H(), flags);
        r->Dereference();
    }
    WaitForOwned(true);
}

// With EvtIoCanceledOnQueue the driver gets the request back and has to complete it. Callers put
// it on owned_ first, so it is tracked until then.
void Queue::CancelWaiting(Request* r) {
    if (config_.EvtIoCanceledOnQueue) config_.EvtIoCanceledOnQueue(H(), r->H());
    else CompleteRequest(r, STATUS_CANCELLED, 0);
}

void Queue::CancelAll() {
    std::deque<Request*> cancelled;
    std::vector<Request*> owned;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Taken before the waiting requests join owned_, so those get CancelWaiting only and not
        // EvtIoStop as well.
        owned = Snapshot(false);
        cancelled.swap(waiting_);
        owned_.insert(owned_.end(), cancelled.begin(), cancelled.end());
    }
    for (Request* r : cancelled) CancelWaiting(r);
    for (Request* r : owned) {
        // The driver is told to purge only those requests for which Cancel returns false.
        if (!r->Cancel() && config_.EvtIoStop) config_.EvtIoStop(H(), r->H(), WdfRequestStopActionPurge);
        r->Dereference();
    }
}

void Queue::Flush() {
    CancelAll();
    WaitForOwned(false);
}

void Queue::Purge() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Closed before the flush, so no new arrival can slip in behind the cancelling.
        accepting_ = false;
    }
    Flush();
}

void Queue::Start() {
    {
        std::lock_guard<std::mutex> g(lock_);
        dispatching_ = true;
        accepting_ = true;
        readyDue_ = !waiting_.empty();
    }
    Schedule();
}

// The queue still accepts requests, which wait until Start. Must not be called from a callback
// that holds one of this queue's requests, since the wait ends only when the driver owns none.
void Queue::StopSynchronously() {
    {
        std::lock_guard<std::mutex> g(lock_);
        dispatching_ = false;
    }
    WaitForOwned(false);
}

void Queue::Dispose() {
    // The order matters: the purge may post work, the worker has to be finished before the queue
    // goes, and only then does the device forget it.
    Purge();
    worker::Flush(this);  // state routines the purge settled still run
    worker::Cancel(this);
    std::lock_guard<std::mutex> g(device_->ioLock);
    // The device may name the queue in three places; all are cleared under one hold of ioLock.
    std::erase(device_->queues, this);
    std::erase_if(device_->routes, [&](const auto& route) { return route.second == this; });
    if (device_->defaultQueue == this) device_->defaultQueue = nullptr;
}

}  // namespace fx

// ------------------------------------------------------------------ API

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES queueAttributes,
                          WDFQUEUE* queue) {
    if (!fx::AtMostDispatch("WdfIoQueueCreate")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfIoQueueCreate");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (config == nullptr || config->Size != sizeof(WDF_IO_QUEUE_CONFIG) ||
        config->DispatchType <= WdfIoQueueDispatchInvalid || config->DispatchType >= WdfIoQueueDispatchMax) {
        fx::Note("WdfIoQueueCreate: missing config, wrong Size or invalid dispatch type");
        return STATUS_INVALID_PARAMETER;
    }
    // With a limit of 0 CanPresent would stay false, and no request would ever be presented.
    if (config->DispatchType == WdfIoQueueDispatchParallel && config->Settings.Parallel.NumberOfPresentedRequests == 0) {
        fx::Note("WdfIoQueueCreate: a parallel queue presents at least one request");
        return STATUS_INVALID_PARAMETER;
    }
    if (queueAttributes != nullptr && queueAttributes->ParentObject != nullptr &&
        queueAttributes->ParentObject != static_cast<WDFOBJECT>(device)) {
        fx::Note("WdfIoQueueCreate: a queue's parent is its device");
        return STATUS_INVALID_PARAMETER;
    }
    // A filter's queues follow the stack's power only when asked to.
    bool powerManaged = config->PowerManaged == WdfUseDefault ? !d->IsFilter() : config->PowerManaged == WdfTrue;
    {
        std::lock_guard<std::mutex> g(d->ioLock);
        if (config->DefaultQueue && d->defaultQueue != nullptr) {
            fx::Note("WdfIoQueueCreate: the device already has a default queue");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    NTSTATUS status;
    // A queue that is not power managed starts out powered; a managed one only if the device is in
    // D0 now, and otherwise waits for PowerOn.
    auto* q = fx::Create<fx::Queue>(queueAttributes, d, &status, "WdfIoQueueCreate", d, *config, powerManaged,
                                    !powerManaged || d->InD0());
    if (q == nullptr) return status;
    {
        std::lock_guard<std::mutex> g(d->ioLock);
        // Entered on the device only once creation succeeded, so a failed create leaves nothing to
        // undo here.
        d->queues.push_back(q);
        if (config->DefaultQueue) d->defaultQueue = q;
    }
    if (queue) *queue = q->H();
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
    auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueueGetDevice");
    return q ? q->Owner()->H() : nullptr;
}

NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE device, WDFQUEUE queue, WDF_REQUEST_TYPE requestType) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceConfigureRequestDispatching");
    auto* q = fx::Get<fx::Queue>(queue, "WdfDeviceConfigureRequestDispatching");
    if (d == nullptr || q == nullptr) return STATUS_INVALID_HANDLE;
    if (q->Owner() != d) {
        fx::Note("WdfDeviceConfigureRequestDispatching: the queue belongs to another device");
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> g(d->ioLock);
    // A later call for the same request type replaces the earlier route.
    d->routes[requestType] = q;
    return STATUS_SUCCESS;
}

void WdfIoQueueStart(WDFQUEUE queue) {
    if (auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueueStart")) q->Start();
}

void WdfIoQueueStopSynchronously(WDFQUEUE queue) {
    // Waiting for the driver's requests blocks the thread, which is allowed at PASSIVE_LEVEL only;
    // WdfIoQueueStart just posts work and has no such check.
    if (!fx::AtPassive("WdfIoQueueStopSynchronously")) return;
    if (auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueueStopSynchronously")) q->StopSynchronously();
}

void WdfIoQueuePurgeSynchronously(WDFQUEUE queue) {
    if (!fx::AtPassive("WdfIoQueuePurgeSynchronously")) return;
    if (auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueuePurgeSynchronously")) q->Purge();
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest) {
    auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueueRetrieveNextRequest");
    if (q == nullptr) return STATUS_INVALID_HANDLE;
    if (outRequest == nullptr) return STATUS_INVALID_PARAMETER;
    fx::Request* r = nullptr;
    NTSTATUS status = q->RetrieveNext(&r);
    *outRequest = NT_SUCCESS(status) ? r->H() : nullptr;
    return status;
}
