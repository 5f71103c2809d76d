// What a driver asks of its queues beyond presentation: stopping, draining
// and purging with a routine told when the queue got there, its state, the
// ready routine of a manual queue, walking the waiting requests (find,
// retrieve what was found), putting a request back, and moving a request
// to another queue of the device.
#include "device.h"
#include "file_object.h"
#include "queue.h"
#include "worker.h"

#include <algorithm>

namespace fx {

// The caller must not hold lock_: the routine is driver code and may call back into the queue,
// whose methods take that non-recursive mutex. SerializationLock can yield no lock, and the
// routine then runs unserialized. The serialization lock is recursive, so a routine that re-enters
// it on the same thread does not deadlock.
void Queue::RunLocked(PFN_WDF_IO_QUEUE_STATE routine, WDFCONTEXT context) {
    std::recursive_mutex* sync = SerializationLock();
    if (sync) sync->lock();
    routine(H(), context);
    if (sync) sync->unlock();
}

// Each waiter fires at most once, because it leaves the list before its routine is posted.
// Anything that shrinks owned_ or waiting_ has to reach this check, or a registered routine would
// stay pending.
void Queue::Settle() {
    for (auto it = stateWaiters_.begin(); it != stateWaiters_.end();) {
        // Both kinds need owned_ empty; Empty also needs waiting_ empty. With two requests waiting
        // and none owned, a Stop waiter fires while a Drain or Purge waiter stays.
        const bool reached = owned_.empty() && (it->until == StateWaiter::Until::NoneOwned || waiting_.empty());
        if (!reached) {
            ++it;
            continue;
        }
        // Copied because the erase destroys the element, and the posted lambda needs the routine
        // and context later.
        const StateWaiter w = *it;
        it = stateWaiters_.erase(it);
        // Posted rather than called, since lock_ is held here and a routine asking for the queue's
        // state would block on it. A waiter without a routine is simply dropped.
        if (w.routine) worker::Post(this, [this, w] { RunLocked(w.routine, w.context); });
    }
}

// Returns without waiting for the driver's requests. When the driver holds none already, Settle
// posts the routine straight away, even if requests are still waiting.
void Queue::Stop(PFN_WDF_IO_QUEUE_STATE routine, WDFCONTEXT context) {
    std::lock_guard<std::mutex> g(lock_);
    dispatching_ = false;
    stateWaiters_.push_back({StateWaiter::Until::NoneOwned, routine, context});
    Settle();
}

void Queue::Drain(PFN_WDF_IO_QUEUE_STATE routine, WDFCONTEXT context) {
    {
        std::lock_guard<std::mutex> g(lock_);
        accepting_ = false;
        stateWaiters_.push_back({StateWaiter::Until::Empty, routine, context});
        Settle();
    }
    Schedule();  // what waits is still presented
}

void Queue::Purge(PFN_WDF_IO_QUEUE_STATE routine, WDFCONTEXT context) {
    {
        std::lock_guard<std::mutex> g(lock_);
        accepting_ = false;
        // Registered before anything is cancelled, so the waiter is already in the list whenever
        // the last request goes.
        stateWaiters_.push_back({StateWaiter::Until::Empty, routine, context});
    }
    // Runs with lock_ released, because it cancels requests and calls the driver's EvtIoStop.
    CancelAll();
    std::lock_guard<std::mutex> g(lock_);
    // Covers the queue that was already empty, where no completion would come along to trigger the
    // check.
    Settle();
}

// Blocks until the driver has both received and completed everything, so a thread whose own
// progress is needed to complete one of those requests must not call it.
void Queue::DrainSynchronously() {
    {
        std::lock_guard<std::mutex> g(lock_);
        accepting_ = false;
    }
    Schedule();
    std::unique_lock<std::mutex> lock(lock_);
    // The wait gives up lock_ while sleeping, and the predicate is tested again on every wake-up,
    // so a notification for another change does no harm.
    changed_.wait(lock, [&] { return waiting_.empty() && owned_.empty(); });
}

// Flags and counts come from one hold of lock_, so they agree with each other. An idle, powered
// queue that is neither stopped nor drained reports accept, dispatch, no requests and driver no
// requests together.
WDF_IO_QUEUE_STATE Queue::State(ULONG* waiting, ULONG* owned) {
    std::lock_guard<std::mutex> g(lock_);
    int state = 0;
    if (accepting_) state |= WdfIoQueueAcceptRequests;
    if (dispatching_) state |= WdfIoQueueDispatchRequests;
    if (waiting_.empty()) state |= WdfIoQueueNoRequests;
    if (owned_.empty()) state |= WdfIoQueueDriverNoRequests;
    if (powerManaged_ && !powered_) state |= WdfIoQueuePnpHeld;
    if (waiting) *waiting = static_cast<ULONG>(waiting_.size());
    if (owned) *owned = static_cast<ULONG>(owned_.size());
    return static_cast<WDF_IO_QUEUE_STATE>(state);
}

NTSTATUS Queue::SetReadyNotify(PFN_WDF_IO_QUEUE_STATE routine, WDFCONTEXT context) {
    if (config_.DispatchType != WdfIoQueueDispatchManual) {
        Note("WdfIoQueueReadyNotify: only a manual queue has a ready routine");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // Replacing a routine takes two calls: a null routine clears the old one, then the new one
        // is accepted.
        if (routine != nullptr && readyRoutine_ != nullptr) {
            Note("WdfIoQueueReadyNotify: the queue has a ready routine already");
            return STATUS_INVALID_DEVICE_STATE;
        }
        readyRoutine_ = routine;
        readyContext_ = context;
        // Requests that arrived before registration count as one arrival: with three waiting, the
        // routine is due once, not three times.
        readyDue_ = routine != nullptr && !waiting_.empty();
    }
    if (routine != nullptr) Schedule();
    return STATUS_SUCCESS;
}

void Queue::NotifyReady() {
    std::unique_lock<std::mutex> lock(lock_);
    // Whoever runs the routine now calls it again for what arrives meanwhile.
    while (readyDue_ && readyRoutine_ != nullptr && !notifying_ && dispatching_ && powered_ && !waiting_.empty()) {
        // Cleared before the call, so an arrival during the routine sets it again and the loop
        // makes another round instead of losing it.
        readyDue_ = false;
        notifying_ = true;
        // Copied under the lock, since SetReadyNotify can change both fields once it is released.
        // The unlock lets the routine retrieve requests from this queue.
        const PFN_WDF_IO_QUEUE_STATE routine = readyRoutine_;
        const WDFCONTEXT context = readyContext_;
        lock.unlock();
        RunLocked(routine, context);
        lock.lock();
        notifying_ = false;
    }
}

// With A, B and C waiting, passing A resumes at B. A file filter compares the file object pointers
// of the IRPs. The reference is taken under lock_, so the result stays valid after the lock goes,
// though it may stop waiting at any moment.
NTSTATUS Queue::Find(Request* after, plat::pnp::FileObject* file, Request** found) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = waiting_.begin();
    if (after != nullptr) {
        it = std::find(waiting_.begin(), waiting_.end(), after);
        if (it == waiting_.end()) return STATUS_NOT_FOUND;
        ++it;
    }
    it = std::find_if(it, waiting_.end(), [&](Request* r) { return file == nullptr || r->Irp()->file == file; });
    if (it == waiting_.end()) return STATUS_NO_MORE_ENTRIES;
    (*it)->Reference();
    *found = *it;
    return STATUS_SUCCESS;
}

// The request may have been cancelled or retrieved since it was found, so it is looked up again.
// The move to owned_ happens in one hold of lock_, and the queue never appears empty in between.
NTSTATUS Queue::RetrieveFound(Request* found) {
    std::lock_guard<std::mutex> g(lock_);
    if (config_.DispatchType != WdfIoQueueDispatchManual) {
        Note("WdfIoQueueRetrieveFoundRequest: only manual queues hand out requests");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!dispatching_ || !powered_) return STATUS_INVALID_DEVICE_STATE;
    auto it = std::find(waiting_.begin(), waiting_.end(), found);
    if (it == waiting_.end()) return STATUS_NOT_FOUND;
    waiting_.erase(it);
    owned_.push_back(found);
    return STATUS_SUCCESS;
}

NTSTATUS Queue::Requeue(Request* request) {
    bool cancelled;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (config_.DispatchType != WdfIoQueueDispatchManual) {
            Note("WdfRequestRequeue: only a manual queue takes a request back");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // Refused before anything moves, so the driver still holds the request and must complete
        // it.
        if (!accepting_) return STATUS_INVALID_DEVICE_STATE;
        std::erase(owned_, request);
        // With B and C waiting, returning A gives A, B, C, so it is the next one retrieved.
        waiting_.push_front(request);
        // The sender may have given up while the driver held the request. That is decided under
        // lock_, but the cancelling itself waits until the lock is released.
        cancelled = TakeBackIfCancelled(request);
        Settle();
    }
    changed_.notify_all();
    if (cancelled) CancelWaiting(request);
    return STATUS_SUCCESS;
}

// The source lets go first, so the request is never in two queues. Present may hand it to the
// driver on this thread, and it can be completed before the call returns; after a success the
// request is therefore not touched again.
NTSTATUS ForwardRequest(Request* request, Queue* target, const char* function) {
    Queue* source = request->CurrentQueue();
    if (source == nullptr || !source->Owns(request)) {
        Fault("%s: the driver does not hold the request from a queue", function);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (request->Cancelable()) {
        Note("%s: a cancelable request is unmarked before it moves", function);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    source->Release(request);
    const NTSTATUS status = target->Present(request);
    if (!NT_SUCCESS(status)) source->Reclaim(request);
    return status;
}

}  // namespace fx

// ------------------------------------------------------------------ API

void WdfIoQueueStop(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE stopComplete, WDFCONTEXT context) {
    if (!fx::AtMostDispatch("WdfIoQueueStop")) return;
    if (auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueueStop")) q->Stop(stopComplete, context);
}

void WdfIoQueueDrain(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE drainComplete, WDFCONTEXT context) {
    if (!fx::AtMostDispatch("WdfIoQueueDrain")) return;
    if (auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueueDrain")) q->Drain(drainComplete, context);
}

void WdfIoQueueDrainSynchronously(WDFQUEUE queue) {
    // Needs passive level because the call blocks, unlike the drain with a routine, which is
    // allowed up to dispatch level.
    if (!fx::AtPassive("WdfIoQueueDrainSynchronously")) return;
    if (auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueueDrainSynchronously")) q->DrainSynchronously();
}

void WdfIoQueuePurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE purgeComplete, WDFCONTEXT context) {
    if (!fx::AtMostDispatch("WdfIoQueuePurge")) return;
    if (auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueuePurge")) q->Purge(purgeComplete, context);
}

WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE queue, PULONG queueRequests, PULONG driverRequests) {
    auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueueGetState");
    return q ? q->State(queueRequests, driverRequests) : static_cast<WDF_IO_QUEUE_STATE>(0);
}

NTSTATUS WdfIoQueueReadyNotify(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE queueReady, WDFCONTEXT context) {
    auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueueReadyNotify");
    return q ? q->SetReadyNotify(queueReady, context) : STATUS_INVALID_HANDLE;
}

NTSTATUS WdfIoQueueFindRequest(WDFQUEUE queue, WDFREQUEST foundRequest, WDFFILEOBJECT fileObject,
                               PWDF_REQUEST_PARAMETERS parameters, WDFREQUEST* outRequest) {
    auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueueFindRequest");
    if (q == nullptr) return STATUS_INVALID_HANDLE;
    if (outRequest == nullptr || (parameters != nullptr && parameters->Size != sizeof(WDF_REQUEST_PARAMETERS))) {
        fx::Note("WdfIoQueueFindRequest: missing out request, or parameters of the wrong Size");
        return STATUS_INVALID_PARAMETER;
    }
    *outRequest = nullptr;
    fx::Request* after = nullptr;
    if (foundRequest != nullptr && (after = fx::Get<fx::Request>(foundRequest, "WdfIoQueueFindRequest")) == nullptr)
        return STATUS_INVALID_HANDLE;
    plat::pnp::FileObject* file = nullptr;
    if (fileObject != nullptr) {
        auto* f = fx::Get<fx::FileObject>(fileObject, "WdfIoQueueFindRequest");
        if (f == nullptr) return STATUS_INVALID_HANDLE;
        file = f->File();
    }
    fx::Request* found = nullptr;
    // The reference Find takes is not dropped here: it passes to the driver with the handle, and
    // the driver must release it.
    const NTSTATUS status = q->Find(after, file, &found);
    if (!NT_SUCCESS(status)) return status;
    if (parameters != nullptr) *parameters = found->params;
    *outRequest = found->H();
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoQueueRetrieveFoundRequest(WDFQUEUE queue, WDFREQUEST foundRequest, WDFREQUEST* outRequest) {
    auto* q = fx::Get<fx::Queue>(queue, "WdfIoQueueRetrieveFoundRequest");
    auto* r = fx::Get<fx::Request>(foundRequest, "WdfIoQueueRetrieveFoundRequest");
    if (q == nullptr || r == nullptr) return STATUS_INVALID_HANDLE;
    if (outRequest == nullptr) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = q->RetrieveFound(r);
    *outRequest = NT_SUCCESS(status) ? r->H() : nullptr;
    return status;
}

NTSTATUS WdfRequestRequeue(WDFREQUEST request) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestRequeue");
    if (r == nullptr) return STATUS_INVALID_HANDLE;
    fx::Queue* q = r->CurrentQueue();
    // A request still waiting also has a current queue, so ownership is checked separately.
    if (q == nullptr || !q->Owns(r)) {
        fx::Fault("WdfRequestRequeue: the driver does not hold the request from a queue");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (r->Cancelable()) {
        fx::Note("WdfRequestRequeue: a cancelable request is unmarked before it goes back");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return q->Requeue(r);
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestForwardToIoQueue");
    auto* target = fx::Get<fx::Queue>(destinationQueue, "WdfRequestForwardToIoQueue");
    if (r == nullptr || target == nullptr) return STATUS_INVALID_HANDLE;
    fx::Queue* source = r->CurrentQueue();
    // A request without a queue passes this test and is rejected by ForwardRequest, which reports
    // it.
    if (source == target || (source != nullptr && source->Owner() != target->Owner())) {
        fx::Note("WdfRequestForwardToIoQueue: the destination is the request's own queue or another device's");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return fx::ForwardRequest(r, target, "WdfRequestForwardToIoQueue");
}
