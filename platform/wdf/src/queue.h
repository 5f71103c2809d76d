// WDFQUEUE and WDFREQUEST. A request is the device's object for an IRP that
// reached it: it waits in a queue, is presented to the driver and is
// completed by it (the IRP then goes back up) or sent on to the device
// below with the IRP. A power-managed queue presents requests only while its
// device is in D0 and holds a power reference while it has any.
#pragma once

#include "io_target.h"
#include "object.h"

#include <plat/pnp_device.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace fx {

class Device;
class IoTarget;
class Memory;
class Queue;

// What a driver sends a request with: the IRP that goes to the target, and
// for one formatted with memory objects, where its data comes from and goes.
struct SendFormat {
    plat::pnp::Irp* irp = nullptr;  // the request's own IRP, or one made for new buffers
    bool ownIrp = false;            // made by the format: freed when the request comes back
    IoTarget* target = nullptr;     // formatted for this target (nullptr: any, the IRP as it is)
    Memory* input = nullptr;        // referenced while formatted
    Memory* output = nullptr;
    size_t inputOffset = 0;
    size_t outputOffset = 0;
    size_t outputLength = 0;
};

class Request : public Object {
public:
    static constexpr Kind kKind = Kind::Request;
    // `created`: a request the driver made (WdfRequestCreate); it owns the IRP.
    explicit Request(plat::pnp::Irp* irp, bool created = false);
    WDFREQUEST H() { return HandleAs<WDFREQUEST>(); }
    plat::pnp::Irp* Irp() const { return irp_; }
    bool Created() const { return created_; }

    WDF_REQUEST_PARAMETERS params{};
    void* input = nullptr;   // what RetrieveInputBuffer returns
    void* output = nullptr;  // what RetrieveOutputBuffer returns
    size_t inputLength = 0;
    size_t outputLength = 0;
    Device* device = nullptr;     // the device whose request it is (nullptr: the driver made it)
    bool powerReference = false;  // taken on the device while queued in a power-managed queue
    bool formatted = false;       // WdfRequestFormatRequestUsingCurrentType, until sent

    // While the device holds the IRP, a cancel of the IRP cancels the request.
    void WatchIrpCancel();
    void StopWatchingIrpCancel();

    // The queue holding it (waiting or presented), set and cleared by that
    // queue. EnterQueue is false for a request its sender gave up on.
    Queue* CurrentQueue();
    bool EnterQueue(Queue* queue);
    void SetQueue(Queue* queue);
    // Cancelling: the queue holding it, referenced; nullptr (the cancel then
    // remembered) when in none.
    Queue* ReferenceQueueForCancel();

    // The driver completes it; false when it already was.
    bool Complete(NTSTATUS status, ULONG_PTR information);
    void SetInformation(ULONG_PTR information);
    ULONG_PTR Information();
    NTSTATUS Status();
    void SetStatus(NTSTATUS status);  // why a send failed; the request stays the driver's
    // Once the queue has let go: the request is deleted and the IRP completed up.
    void Signal();
    // The IRP leaves with the request gone (sent on, send-and-forget).
    plat::pnp::Irp* Release();
    // Cancel routines. Cancel runs the routine once when one is set, else
    // remembers the cancel: a later MarkCancelable finds it cancelled (the
    // non-Ex form then runs the routine at once).
    NTSTATUS MarkCancelable(PFN_WDF_REQUEST_CANCEL routine, bool runIfCancelled);
    NTSTATUS UnmarkCancelable();
    bool Cancel();
    bool Cancelable();
    void NoteCancel();       // the sender gives up
    bool CancelRequested();  // the sender gave up while the driver held it

    // ---- sent to an I/O target (request_send.cpp)
    SendFormat format;  // guarded by the driver's ownership (not sent)
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine = nullptr;
    WDFCONTEXT completionContext = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS completionParams{};
    // Formats the request's IRP (or a new one) for the target; the previous
    // format goes.
    NTSTATUS Format(IoTarget* target, WDF_REQUEST_TYPE type, ULONG code, Memory* input, const WDFMEMORY_OFFSET* in,
                    Memory* output, const WDFMEMORY_OFFSET* out, LONGLONG deviceOffset);
    void ClearFormat();
    // Sends it (not send-and-forget) on the route the target gave.
    void SendTo(IoTarget* target, const IoTarget::Route& route, const WDF_REQUEST_SEND_OPTIONS* options);
    void WaitUntilBack();  // synchronous send
    bool Sent();
    // Cancel of the IRP it was sent with (WdfRequestCancelSentRequest, a
    // time-out, the target closing); true when a cancel routine ran.
    bool CancelSent(bool timedOut);
    // A created request is reused (status, completion routine and format reset).
    NTSTATUS Reuse(NTSTATUS status);

protected:
    ~Request() override;
    void Dispose() override;

private:
    void Describe();                 // parameters and buffers from the IRP
    void Back(plat::pnp::Irp* irp);  // the target completed the IRP
    static void TimeoutDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

    std::mutex lock_;
    plat::pnp::Irp* irp_;
    const bool created_;
    // Sending, guarded by lock_.
    IoTarget* sentTo_ = nullptr;
    plat::pnp::Irp* sentIrp_ = nullptr;
    plat::pnp::FileObject* savedFile_ = nullptr;  // the IRP's own file object, restored when it comes back
    bool synchronous_ = false;
    bool timedOut_ = false;
    bool back_ = false;
    bool armed_ = false;  // the time-out timer (sender's thread and completion only)
    std::condition_variable backEvent_;
    KTIMER timer_{};
    KDPC dpc_{};
    bool watchingCancel_ = false;
    Queue* queue_ = nullptr;
    NTSTATUS status_ = STATUS_PENDING;
    ULONG_PTR information_ = 0;
    bool completed_ = false;
    PFN_WDF_REQUEST_CANCEL cancel_ = nullptr;
    bool cancelled_ = false;        // the cancel routine ran
    bool cancelRequested_ = false;  // the sender gave up on it
};

class Queue : public Object {
public:
    static constexpr Kind kKind = Kind::Queue;
    Queue(Device* device, const WDF_IO_QUEUE_CONFIG& config, bool powerManaged, bool powered);
    WDFQUEUE H() { return HandleAs<WDFQUEUE>(); }
    Device* Owner() const { return device_; }
    bool PowerManaged() const { return powerManaged_; }

    // The sender's request enters the queue; it is presented at once on the
    // caller's thread when the queue can, else later on a worker thread.
    NTSTATUS Present(Request* request);
    // The sender gave up: a request still waiting is cancelled (true).
    bool CancelIfWaiting(Request* request);
    // What waits for one handle is cancelled.
    void CancelWaitingFor(plat::pnp::FileObject* file);
    // The driver completed (or acknowledged a stop of) a request it owned.
    void Completed(Request* request);
    void StopAcknowledged(Request* request, bool requeue);
    // Forwarding: the queue lets go of a request it presented without
    // completing it, and takes it back when the forward fails.
    void Release(Request* request);
    void Reclaim(Request* request);
    // True when the driver holds the request from this queue.
    bool Owns(Request* request);
    NTSTATUS RetrieveNext(Request** request);

    // ---- what the driver asks of its queues (queue_control.cpp)
    // Walking the waiting requests: the one after `after` (nullptr: the
    // first) for `file` (nullptr: any), referenced; STATUS_NOT_FOUND when
    // `after` no longer waits, STATUS_NO_MORE_ENTRIES at the end.
    NTSTATUS Find(Request* after, plat::pnp::FileObject* file, Request** found);
    NTSTATUS RetrieveFound(Request* found);
    // A request the driver retrieved goes back to the head of the queue.
    NTSTATUS Requeue(Request* request);
    NTSTATUS SetReadyNotify(PFN_WDF_IO_QUEUE_STATE routine, WDFCONTEXT context);
    WDF_IO_QUEUE_STATE State(ULONG* waiting, ULONG* owned);
    // Stop: presenting pauses, requests keep arriving; the routine runs once
    // the driver holds none. Drain: no new requests; the routine runs once
    // every request is done. Purge: no new requests, what waits is
    // cancelled; the routine runs once every request is done.
    void Stop(PFN_WDF_IO_QUEUE_STATE routine, WDFCONTEXT context);
    void Drain(PFN_WDF_IO_QUEUE_STATE routine, WDFCONTEXT context);
    void Purge(PFN_WDF_IO_QUEUE_STATE routine, WDFCONTEXT context);
    void DrainSynchronously();

    // Device power (power-managed queues): presenting resumes in D0. On the
    // way to a low-power state the driver's requests get EvtIoStop(Suspend)
    // and are waited for (or acknowledged); on the way out for good (D3Final)
    // what waits is cancelled and the driver's requests are cancelled or get
    // EvtIoStop(Purge). Requests arriving meanwhile wait for D0.
    void PowerOn();
    void PowerOff(bool final);
    // Removal and WdfIoQueuePurgeSynchronously: waiting requests are
    // cancelled, the driver's ones get EvtIoStop / their cancel routine and
    // are waited for; new ones fail until Start.
    void Purge();
    // Start: requests are accepted and presented again.
    void Start();
    void StopSynchronously();

protected:
    void Dispose() override;
    std::recursive_mutex* OwnSyncLock() override { return &syncLock_; }

private:
    struct StateWaiter {
        enum class Until { NoneOwned, Empty } until;
        PFN_WDF_IO_QUEUE_STATE routine;
        WDFCONTEXT context;
    };

    bool CanPresent() const;  // lock_ held
    void Pump();
    void Deliver(Request* request);
    // Cancels a request the caller moved from waiting_ to owned_ in one hold
    // of lock_, so that the queue never looks idle meanwhile.
    bool TakeBackIfCancelled(Request* request);
    void CancelWaiting(Request* request);
    // Cancels what waits and stops the driver's requests with EvtIoStop(Purge).
    void CancelAll();
    void Flush();  // CancelAll, then waits until the driver holds nothing
    // A manual queue's ready routine, once per arrival in an empty queue,
    // one call at a time.
    void NotifyReady();
    // State routines whose condition now holds run on a worker thread. lock_ held.
    void Settle();
    void RunLocked(PFN_WDF_IO_QUEUE_STATE routine, WDFCONTEXT context);  // under the queue's serialization
    void Schedule();  // a pump on a worker thread
    // The driver's requests, referenced: they may complete (and their
    // senders let go) while the queue still works on them. lock_ held.
    std::vector<Request*> Snapshot(bool skipAcknowledged);
    // Waits until every request the driver owns is completed (or acknowledged, when that counts).
    void WaitForOwned(bool acknowledgedCounts);

    Device* device_;
    WDF_IO_QUEUE_CONFIG config_;
    bool powerManaged_;
    std::recursive_mutex syncLock_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Request*> waiting_;
    std::vector<Request*> owned_;
    std::vector<Request*> acknowledged_;
    bool powered_;
    bool dispatching_ = true;  // false once stopped, until Start
    bool accepting_ = true;    // false once purged or drained, until Start
    std::vector<StateWaiter> stateWaiters_;
    PFN_WDF_IO_QUEUE_STATE readyRoutine_ = nullptr;
    WDFCONTEXT readyContext_ = nullptr;
    bool readyDue_ = false;    // a request arrived in the empty queue
    bool notifying_ = false;   // the ready routine runs
};

// Moves a request the driver holds from its queue to `target`; on failure
// the driver still holds it.
NTSTATUS ForwardRequest(Request* request, Queue* target, const char* function);

// The one completion path: the request leaves its queue, then the sender wakes.
void CompleteRequest(Request* request, NTSTATUS status, ULONG_PTR information);
// Send-and-forget to the device below `device` (its queue lets go of the
// request first, the request goes and the IRP travels on). False, with the
// reason, when the device below takes none: the caller still owns the request.
bool SendBelow(Device* device, Request* request, NTSTATUS* why);
// A request that reached `device` (after BeginSend, which it ends) enters the
// device's queue for its type, is passed on (a filter without one), or
// completes at once with the reason none takes it.
void SendRequest(Device* device, Request* request);
// Cleanup of a handle: its requests waiting in the device's queues are cancelled.
void CancelWaitingFor(Device* device, plat::pnp::FileObject* file);
// The sender gave up: a request waiting in a queue completes
// STATUS_CANCELLED, one the driver holds cancelable gets its cancel routine,
// otherwise the driver finds it cancelled when it marks it cancelable.
void CancelRequest(Request* request);

}  // namespace fx
