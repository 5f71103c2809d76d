/*
 * Wraps an IRP as a framework request and carries it from arrival to completion, while a cancel
 * may come in from another thread. SendRequest presents it to the device's queue for its type;
 * CompleteRequest records the outcome once, tells the queue, and Signal gives the IRP back with
 * the stored result. CancelRequest tries the sent IRP first, then the queue, then the driver's
 * cancel routine. The completion and cancel flags, the cancel routine and the current queue change
 * under lock_, and the driver's cancel routine is called after the lock is released. The Wdf
 * functions check the handle and pass on to these.
 */
#include "device.h"
#include "queue.h"

#include <algorithm>
#include <cstring>

namespace fx {

namespace {

WDF_REQUEST_TYPE TypeOf(plat::pnp::IrpMajor major) {
    using plat::pnp::IrpMajor;
    switch (major) {
    case IrpMajor::Create: return WdfRequestTypeCreate;
    case IrpMajor::Cleanup: return WdfRequestTypeCleanup;
    case IrpMajor::Close: return WdfRequestTypeClose;
    case IrpMajor::Read: return WdfRequestTypeRead;
    case IrpMajor::Write: return WdfRequestTypeWrite;
    case IrpMajor::DeviceControl: return WdfRequestTypeDeviceControl;
    case IrpMajor::InternalDeviceControl: return WdfRequestTypeDeviceControlInternal;
    }
    // Reached for a major function the switch does not list.
    return WdfRequestTypeOther;
}

}  // namespace

// `created` decides who owns the IRP: the destructor frees one the driver made, while a received
// one goes back to its sender. The DPC gets `this` as its context, so a send that arms the timer
// must hold a reference for it.
Request::Request(plat::pnp::Irp* irp, bool created) : Object(kKind), irp_(irp), created_(created) {
    KeInitializeTimer(&timer_);
    KeInitializeDpc(&dpc_, TimeoutDpc, this);
    Describe();
}

// Derives the parameters and buffer pointers from irp_ alone, and so has to run again whenever
// irp_ is replaced, as Format and Reuse do.
void Request::Describe() {
    plat::pnp::Irp* irp = irp_;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    params.Type = TypeOf(irp->major);
    inputLength = irp->inputLength;
    outputLength = irp->outputLength;
    input = output = nullptr;
    switch (params.Type) {
    case WdfRequestTypeRead:
    case WdfRequestTypeWrite:
        // Read and Write have the same layout in the parameter union, so filling Read serves both.
        params.Parameters.Read.Length = params.Type == WdfRequestTypeRead ? outputLength : inputLength;
        params.Parameters.Read.DeviceOffset = irp->offset;
        input = output = irp->systemBuffer;
        break;
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal:
        params.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        params.Parameters.DeviceIoControl.InputBufferLength = inputLength;
        params.Parameters.DeviceIoControl.IoControlCode = irp->ioControlCode;
        params.Parameters.DeviceIoControl.Type3InputBuffer = irp->type3InputBuffer;
        // The low two bits of a control code name the transfer method: 0x222000 & 3 is 0,
        // METHOD_BUFFERED, and 0x222003 & 3 is 3, METHOD_NEITHER. The default case takes the two
        // direct methods, 1 and 2.
        switch (irp->ioControlCode & 3) {
        case METHOD_BUFFERED: input = output = irp->systemBuffer; break;  // input and output share it
        case METHOD_NEITHER: input = irp->type3InputBuffer; output = irp->userBuffer; break;
        default: input = irp->systemBuffer; output = irp->userBuffer;
        }
        break;
    default: break;
    }
    // A length of zero means no buffer, whatever pointer the IRP carried.
    if (inputLength == 0) input = nullptr;
    if (outputLength == 0) output = nullptr;
}

Request::~Request() {
    // Does nothing after a Dispose that cleared the format, because ClearFormat leaves it empty.
    ClearFormat();
    if (created_) plat::pnp::FreeIrp(irp_);
}

// The format lets go of its memory objects here, not at destruction: they
// may be the request's children, which hold a reference to it.
void Request::Dispose() {
    // The format stays in place here, since the target is still working with its IRP and memory.
    if (Sent()) {
        Fault("WDFREQUEST %p deleted while it is sent to a target", static_cast<void*>(this));
        return;
    }
    ClearFormat();
}

// The first caller wins and a second gets false, which CompleteRequest reports. Dropping cancel_
// under the same lock keeps the cancel routine from starting once the request is completed.
bool Request::Complete(NTSTATUS status, ULONG_PTR information) {
    std::lock_guard<std::mutex> g(lock_);
    if (completed_) return false;
    completed_ = true;
    status_ = status;
    information_ = information;
    cancel_ = nullptr;
    return true;
}

// Records a status without completing the request; sending uses it for STATUS_PENDING, for the
// result and for the reason a send was refused.
void Request::SetStatus(NTSTATUS status) {
    std::lock_guard<std::mutex> g(lock_);
    status_ = status;
}

// The IRP's cancel reaches the request while the device holds the IRP; the
// routine keeps a reference, dropped when it runs or is taken back.
void Request::WatchIrpCancel() {
    // Taken before the routine is set, as the routine may run on another thread at once and drop
    // it.
    Reference();
    watchingCancel_ = plat::pnp::SetCancelRoutine(irp_, [this] {
        CancelRequest(this);
        Dereference();
    });
    if (watchingCancel_) return;
    Dereference();
    std::lock_guard<std::mutex> g(lock_);
    cancelRequested_ = true;  // cancelled before it got here
}

void Request::StopWatchingIrpCancel() {
    if (!watchingCancel_) return;
    watchingCancel_ = false;
    // True means the routine was taken back and will not run, so its reference is dropped here.
    // Otherwise the routine has it and drops it itself.
    if (plat::pnp::ClearCancelRoutine(irp_)) Dereference();
}

void Request::Signal() {
    // Both are read before Release(), which deletes the request; inside one call's argument list
    // the order of evaluation would not be fixed.
    const NTSTATUS status = Status();
    const ULONG_PTR information = Information();
    plat::pnp::CompleteIrp(Release(), status, information);
}

// Gives the IRP away and ends the request. The cancel routine comes off first, so that it can't
// reach a request that no longer has the IRP, and callers must not use the request afterwards.
plat::pnp::Irp* Request::Release() {
    StopWatchingIrpCancel();
    plat::pnp::Irp* irp = irp_;
    Delete();
    return irp;
}

void Request::SetInformation(ULONG_PTR information) {
    std::lock_guard<std::mutex> g(lock_);
    information_ = information;
}

ULONG_PTR Request::Information() {
    std::lock_guard<std::mutex> g(lock_);
    return information_;
}

NTSTATUS Request::Status() {
    std::lock_guard<std::mutex> g(lock_);
    return status_;
}

// Three outcomes: the routine is stored; a cancel came earlier, and the routine is run here or
// left to the caller by `runIfCancelled`; or the routine ran already.
NTSTATUS Request::MarkCancelable(PFN_WDF_REQUEST_CANCEL routine, bool runIfCancelled) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (cancelled_) return STATUS_CANCELLED;
        if (!cancelRequested_) {
            cancel_ = routine;
            return STATUS_SUCCESS;
        }
        // Set under the lock so that a Cancel() on another thread sees it and does not run a
        // routine too.
        if (runIfCancelled) cancelled_ = true;
    }
    // Called without the lock: the routine will usually complete the request, and Complete takes
    // the same non-recursive mutex.
    if (runIfCancelled) routine(H());
    return STATUS_CANCELLED;
}

NTSTATUS Request::UnmarkCancelable() {
    std::lock_guard<std::mutex> g(lock_);
    // The cancel routine has been started, so completing the request is its business and the
    // caller must leave it alone.
    if (cancelled_) return STATUS_CANCELLED;
    cancel_ = nullptr;
    return STATUS_SUCCESS;
}

bool Request::Cancelable() {
    std::lock_guard<std::mutex> g(lock_);
    return cancel_ != nullptr;
}

void Request::NoteCancel() {
    std::lock_guard<std::mutex> g(lock_);
    if (!completed_ && !cancelled_) cancelRequested_ = true;
}

// True for a cancel that was noted but not yet acted on by a cancel routine or overtaken by
// completion.
bool Request::CancelRequested() {
    std::lock_guard<std::mutex> g(lock_);
    return cancelRequested_ && !cancelled_ && !completed_;
}

bool Request::Cancel() {
    PFN_WDF_REQUEST_CANCEL routine;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (cancelled_ || completed_) return false;
        cancelRequested_ = true;
        // Without a routine the note above remains, and a later MarkCancelable finds it.
        if (cancel_ == nullptr) return false;
        cancelled_ = true;
        // The routine is taken out under the lock, so two cancels at once can't both call it.
        routine = cancel_;
        cancel_ = nullptr;
    }
    routine(H());
    return true;
}

Queue* Request::CurrentQueue() {
    std::lock_guard<std::mutex> g(lock_);
    return queue_;
}

bool Request::EnterQueue(Queue* queue) {
    std::lock_guard<std::mutex> g(lock_);
    // Test and assignment share one lock with NoteCancel. Either the note came first and the queue
    // refuses the request, or queue_ is set first and CancelRequest finds the queue.
    if (cancelRequested_) return false;
    queue_ = queue;
    return true;
}

void Request::SetQueue(Queue* queue) {
    std::lock_guard<std::mutex> g(lock_);
    queue_ = queue;
}

Queue* Request::ReferenceQueueForCancel() {
    // A queue lets go of its requests before it goes, so one named here is alive.
    std::lock_guard<std::mutex> g(lock_);
    if (queue_ == nullptr) return nullptr;
    // Taken while the lock still holds queue_ in place; the caller drops it when it is done with
    // the queue.
    queue_->Reference();
    return queue_;
}

void CompleteRequest(Request* request, NTSTATUS status, ULONG_PTR information) {
    if (!request->Complete(status, information)) {
        Fault("WdfRequestComplete: request %p completed twice", static_cast<void*>(request));
        return;
    }
    // The queue hears of it before Signal, which deletes the request.
    if (Queue* queue = request->CurrentQueue()) queue->Completed(request);
    request->Signal();
}

void SendRequest(Device* device, Request* request) {
    Queue* queue;
    {
        std::lock_guard<std::mutex> g(device->ioLock);
        queue = device->QueueFor(request->params.Type);
        if (queue) queue->Reference();  // against a concurrent WdfObjectDelete of the queue
    }
    // Stands when the device has no queue for the type and is not a filter. A filter whose
    // SendBelow fails has its own status put here, and the request is completed below.
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (queue == nullptr && device->IsFilter() && SendBelow(device, request, &status)) {  // no queue: passed on
        device->EndSend();
        return;
    }
    if (queue) status = queue->Present(request);
    if (queue) queue->Dereference();
    // Present reports failure when the queue did not take the request, so it is completed here
    // with no bytes transferred.
    if (!NT_SUCCESS(status)) CompleteRequest(request, status, 0);
    device->EndSend();
}

void CancelRequest(Request* request) {
    if (request->CancelSent(false)) return;  // sent with a new IRP: the cancel goes after it
    // Noted before the queue is searched: a request the driver puts into a
    // queue after the search missed it sees the note there and goes at once.
    request->NoteCancel();
    if (Queue* queue = request->ReferenceQueueForCancel()) {
        const bool cancelled = queue->CancelIfWaiting(request);
        queue->Dereference();
        if (cancelled) return;
    }
    // Reached when the request was neither sent with a cancelable IRP nor waiting in a queue, so
    // the driver holds it and its cancel routine decides.
    request->Cancel();
}

}  // namespace fx

// ------------------------------------------------------------------ API

namespace {

// A driver completes a request it received, and not while it is sent on.
fx::Request* Completable(WDFREQUEST request, const char* function) {
    auto* r = fx::Get<fx::Request>(request, function);
    if (r == nullptr) return nullptr;
    if (r->Created()) {
        fx::Fault("%s: a request the driver made is deleted or reused, not completed", function);
        return nullptr;
    }
    if (r->Sent()) {
        fx::Fault("%s: the request is still sent to a target", function);
        return nullptr;
    }
    return r;
}

}  // namespace

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
    // Uses the count stored by WdfRequestSetInformation, where the variant with information brings
    // its own.
    if (auto* r = Completable(request, "WdfRequestComplete")) fx::CompleteRequest(r, status, r->Information());
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
    if (auto* r = Completable(request, "WdfRequestCompleteWithInformation")) fx::CompleteRequest(r, status, information);
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
    if (auto* r = fx::Get<fx::Request>(request, "WdfRequestSetInformation")) r->SetInformation(information);
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST request) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestGetInformation");
    return r ? r->Information() : 0;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST request) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestGetStatus");
    return r ? r->Status() : STATUS_INVALID_HANDLE;
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestGetIoQueue");
    fx::Queue* q = r ? r->CurrentQueue() : nullptr;
    return q ? q->H() : nullptr;
}

void WdfRequestGetParameters(WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestGetParameters");
    if (r == nullptr) return;
    // Size must match this structure exactly, because the whole of it is overwritten.
    if (parameters == nullptr || parameters->Size != sizeof(WDF_REQUEST_PARAMETERS)) {
        fx::Note("WdfRequestGetParameters: missing parameters or wrong Size");
        return;
    }
    *parameters = r->params;
}

KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST request) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestGetRequestorMode");
    return r ? r->Irp()->requestorMode : KernelMode;
}

namespace {

NTSTATUS Retrieve(WDFREQUEST request, size_t minimumRequiredLength, PVOID* buffer, size_t* length, bool input,
                  const char* function) {
    auto* r = fx::Get<fx::Request>(request, function);
    if (r == nullptr) return STATUS_INVALID_HANDLE;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    *buffer = nullptr;
    if (length) *length = 0;
    // The control code is read from the union whatever the type; the type test that follows makes
    // it count for device controls alone. METHOD_NEITHER buffers are the sender's raw pointers and
    // are not handed out here.
    if ((r->params.Parameters.DeviceIoControl.IoControlCode & 3) == METHOD_NEITHER &&
        (r->params.Type == WdfRequestTypeDeviceControl || r->params.Type == WdfRequestTypeDeviceControlInternal))
        return STATUS_INVALID_DEVICE_REQUEST;
    void* data = input ? r->input : r->output;
    size_t size = input ? r->inputLength : r->outputLength;
    // An empty buffer fails even with a minimum of 0. With 8 bytes present, a minimum of 16 fails
    // and leaves *buffer null and *length 0; a minimum of 4 succeeds and reports all 8.
    if (data == nullptr || size == 0 || size < minimumRequiredLength) return STATUS_BUFFER_TOO_SMALL;
    *buffer = data;
    if (length) *length = size;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredLength, PVOID* buffer,
                                       size_t* length) {
    return Retrieve(request, minimumRequiredLength, buffer, length, true, "WdfRequestRetrieveInputBuffer");
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredLength, PVOID* buffer,
                                        size_t* length) {
    return Retrieve(request, minimumRequiredLength, buffer, length, false, "WdfRequestRetrieveOutputBuffer");
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestMarkCancelableEx");
    if (r == nullptr) return STATUS_INVALID_HANDLE;
    if (evtRequestCancel == nullptr) return STATUS_INVALID_PARAMETER;
    // If the cancel came first, the routine is not called; the driver gets STATUS_CANCELLED and
    // completes the request itself.
    return r->MarkCancelable(evtRequestCancel, false);
}

void WdfRequestMarkCancelable(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestMarkCancelable");
    // This form returns no status, so a cancel that came first is delivered by running the routine
    // within this call.
    if (r != nullptr && evtRequestCancel != nullptr) r->MarkCancelable(evtRequestCancel, true);
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestUnmarkCancelable");
    return r ? r->UnmarkCancelable() : STATUS_INVALID_HANDLE;
}

void WdfRequestStopAcknowledge(WDFREQUEST request, BOOLEAN requeue) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestStopAcknowledge");
    fx::Queue* q = r ? r->CurrentQueue() : nullptr;
    if (q != nullptr) q->StopAcknowledged(r, requeue);
}
