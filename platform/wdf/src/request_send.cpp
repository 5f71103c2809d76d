// Requests sent to I/O targets: requests drivers make, formatting (the IRP
// as it came, or a new one with the driver's memory objects), sending
// send-and-forget, asynchronously with a completion routine or
// synchronously, time-outs on the platform clock, cancellation of what was
// sent, and the synchronous helpers.
#include "device.h"
#include "io_target.h"
#include "memory.h"
#include "queue.h"

#include <cstring>

namespace fx {
namespace {

// Turns the types that Format is called with back into IRP majors; anything not listed becomes a
// device control.
plat::pnp::IrpMajor MajorOf(WDF_REQUEST_TYPE type) {
    using plat::pnp::IrpMajor;
    switch (type) {
    case WdfRequestTypeRead: return IrpMajor::Read;
    case WdfRequestTypeWrite: return IrpMajor::Write;
    case WdfRequestTypeDeviceControlInternal: return IrpMajor::InternalDeviceControl;
    default: return IrpMajor::DeviceControl;
    }
}

// The part of a memory object an offset names; false when outside it.
bool Slice(Memory* memory, const WDFMEMORY_OFFSET* offset, UCHAR** data, size_t* length) {
    *data = nullptr;
    *length = 0;
    // No memory object is a valid, empty slice: null data, length 0.
    if (memory == nullptr) return true;
    const size_t start = offset ? offset->BufferOffset : 0;
    if (start > memory->Size()) return false;
    // Lengths are compared with the room left, since start + wanted could wrap. In 100 bytes,
    // offset 40 leaves 60: BufferLength 0 means all 60, and 70 is refused. An offset of exactly
    // 100 passes with no room left.
    const size_t room = memory->Size() - start;
    const size_t wanted = offset && offset->BufferLength ? offset->BufferLength : room;
    if (wanted > room) return false;
    *data = static_cast<UCHAR*>(memory->Buffer()) + start;
    *length = wanted;
    return true;
}

}  // namespace

// Passes a filter's request to the driver below. On false the request is untouched and still the
// caller's, with the reason in *why; on true it is gone.
bool SendBelow(Device* device, Request* request, NTSTATUS* why) {
    plat::pnp::DeviceObject* lower = nullptr;
    if (!NT_SUCCESS(device->Node().BeginSendBelow(device, &lower))) {
        *why = STATUS_INVALID_DEVICE_STATE;
        return false;
    }
    // From here the lower driver completes the IRP for the original sender.
    if (Queue* queue = request->CurrentQueue()) queue->Release(request);
    plat::pnp::Irp* irp = request->Release();
    // No lower device object means this device is the lowest in the stack, and the IRP goes to the
    // bus.
    if (lower != nullptr)
        plat::pnp::CallDriver(lower, irp);
    else
        device->Node().SendToBus(irp);
    return true;
}

// Builds a new IRP for the target over the given memory. The checks and the allocation come before
// ClearFormat, so a failure there leaves the earlier format as it was.
NTSTATUS Request::Format(IoTarget* target, WDF_REQUEST_TYPE type, ULONG code, Memory* input,
                         const WDFMEMORY_OFFSET* in, Memory* output, const WDFMEMORY_OFFSET* out,
                         LONGLONG deviceOffset) {
    if (Sent()) {
        Fault("formatting a request that is still sent to a target");
        return STATUS_INVALID_DEVICE_STATE;
    }
    UCHAR* inData;
    UCHAR* outData;
    size_t inLength;
    size_t outLength;
    // When the input slice fails the output is not evaluated and its variables stay unset, which
    // is why this returns before using them.
    if (!Slice(input, in, &inData, &inLength) || !Slice(output, out, &outData, &outLength)) {
        Note("formatting a request: a buffer offset lies outside its memory");
        return STATUS_INVALID_PARAMETER;
    }
    // A request the driver made is its own, in kernel mode; one it received
    // keeps its originator's mode and file object on a new IRP.
    const KPROCESSOR_MODE mode = created_ ? KernelMode : irp_->requestorMode;
    // A remote target has a file object from its own open. For a local target a received request
    // keeps its sender's, and a request the driver made has none.
    plat::pnp::FileObject* file = target->Local() ? (created_ ? nullptr : irp_->file) : target->File();
    plat::pnp::Irp* irp = plat::pnp::AllocateIrp(MajorOf(type), code, inData, inLength, outData, outLength, mode, file);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->offset = deviceOffset;
    ClearFormat();
    // A request the driver made has the new IRP as its own: irp_ is replaced and the destructor
    // frees it. A received request must keep irp_ for its sender, so the new one lives beside it
    // and ownIrp makes ClearFormat free it.
    if (created_) {
        plat::pnp::FreeIrp(irp_);
        irp_ = irp;
        Describe();
    }
    format.irp = irp;
    format.ownIrp = !created_;
    format.target = target;
    format.input = input;
    format.output = output;
    // The offset is taken back from the pointer: a slice starting at Buffer() + 40 gives 40. Back
    // uses it to place the output and reports it to the driver.
    format.outputOffset = outData ? static_cast<size_t>(outData - static_cast<UCHAR*>(output->Buffer())) : 0;
    format.outputLength = outLength;
    // These keep the memory objects alive until ClearFormat, even if the driver deletes their
    // handles while the request is out.
    if (input) input->Reference();
    if (output) output->Reference();
    return STATUS_SUCCESS;
}

// May be called repeatedly: the format is empty afterwards, so nothing is freed or dereferenced
// twice. It also takes back the mark set by WdfRequestFormatRequestUsingCurrentType.
void Request::ClearFormat() {
    if (format.ownIrp) plat::pnp::FreeIrp(format.irp);
    if (format.input) format.input->Dereference();
    if (format.output) format.output->Dereference();
    format = {};
    formatted = false;
}

bool Request::Sent() {
    std::lock_guard<std::mutex> g(lock_);
    // sentIrp_ is set by SendTo and cleared by Back, so it marks exactly the time the target has
    // the request.
    return sentIrp_ != nullptr;
}

// Sends the formatted IRP, or the received one as it came, and returns without waiting. All state
// is set before Deliver, since the IRP may complete, and Back run, before Deliver returns.
void Request::SendTo(IoTarget* target, const IoTarget::Route& route, const WDF_REQUEST_SEND_OPTIONS* options) {
    plat::pnp::Irp* irp = format.irp ? format.irp : irp_;
    Reference();  // the send's, dropped when the request is back
    if (irp == irp_ && !created_) StopWatchingIrpCancel();  // the device below takes the IRP's cancel
    {
        std::lock_guard<std::mutex> g(lock_);
        sentTo_ = target;
        sentIrp_ = irp;
        synchronous_ = options && (options->Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        // back_ must be cleared for each send; left over from the last one, it would let
        // WaitUntilBack return at once.
        timedOut_ = back_ = false;
        // Kept so that Back can restore the sender's file object before the IRP travels on.
        savedFile_ = irp->file;
        if (irp == irp_ && !target->Local()) irp->file = target->File();  // the remote open's file object
    }
    SetStatus(STATUS_PENDING);
    plat::pnp::PushCompletion(irp, [this](plat::pnp::Irp* done) { Back(done); });
    // A Timeout of 0 sets no timer. Other values go to KeSetTimer unchanged: negative ones are
    // relative, in units of 100 ns, so -10000000 is one second.
    if (options && (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) && options->Timeout != 0) {
        // Taken before the timer is set, as the DPC may run at once and drop it.
        Reference();  // the timer's
        armed_ = true;
        LARGE_INTEGER due;
        due.QuadPart = options->Timeout;
        KeSetTimer(&timer_, due, &dpc_);
    }
    // Comes last, because after an asynchronous send the request may already be completed and gone
    // when this returns.
    target->Deliver(route, irp);
}

// Runs when the timer expires before Back could stop it. It cancels the IRP and marks the
// time-out, but the request still returns to the driver through Back.
void Request::TimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<Request*>(context);
    self->CancelSent(true);
    self->Dereference();
}

// Asks for the IRP's cancellation and returns true when a cancel routine was run. False means the
// request is not out or its IRP has no routine to take just now; CancelRequest then tries the
// queue and the driver's own routine.
bool Request::CancelSent(bool timedOut) {
    std::function<void()> routine;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (sentIrp_ == nullptr) return false;
        // Set just while the request is out, so an expiry after Back does not mark it.
        if (timedOut) timedOut_ = true;
        // Taken under the lock, where Back can't clear sentIrp_ and let the IRP go in the
        // meantime.
        routine = plat::pnp::TakeCancelRoutine(sentIrp_);
    }
    if (!routine) return false;
    // Run without the lock: the routine may complete the IRP, which calls Back on this same
    // thread, and Back takes lock_.
    routine();
    return true;
}

// The target's driver completed the IRP: the output reaches the driver's
// memory, the request leaves the target, and the driver hears of it.
void Request::Back(plat::pnp::Irp* irp) {
    IoTarget* target;
    bool timedOut;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Copied out because the members are cleared here. Once sentIrp_ is null, the request
        // counts as returned for Format, Reuse and completion.
        target = sentTo_;
        timedOut = timedOut_;
        irp->file = savedFile_;
        sentTo_ = nullptr;
        sentIrp_ = nullptr;
    }
    if (armed_) {
        armed_ = false;
        // The timer was still set, or it had expired and its DPC was still queued. Either way the
        // DPC will not run, so its reference is dropped here.
        if (KeCancelTimer(&timer_) || KeRemoveQueueDpc(&dpc_)) Dereference();  // else the DPC drops its own
    }
    NTSTATUS status = irp->Status();
    ULONG_PTR information = irp->Information();
    // Needs both signs. An IRP that finished normally just as the timer expired keeps its own
    // status, and so does one cancelled for another reason.
    if (timedOut && status == STATUS_CANCELLED) status = STATUS_IO_TIMEOUT;
    // Output is copied for a formatted IRP alone; a received IRP sent as it came fills its
    // sender's buffers. With a slice at offset 40 of length 60, the copy starts at byte 40 and is
    // given 60 as its length. Its result replaces the driver's count.
    if (format.output != nullptr && irp == format.irp)
        information = irp->CopyOutput(static_cast<UCHAR*>(format.output->Buffer()) + format.outputOffset,
                                      format.outputLength);
    SetStatus(status);
    SetInformation(information);
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams);
    // Holds for an IRP sent as it came. A received request sent with a new IRP still has params
    // describing the original, so the type is taken from the IRP below.
    completionParams.Type = params.Type;
    completionParams.IoStatus.Status = status;
    completionParams.IoStatus.Information = information;
    if (irp == format.irp) {
        completionParams.Type = irp->major == plat::pnp::IrpMajor::Read    ? WdfRequestTypeRead
                                : irp->major == plat::pnp::IrpMajor::Write ? WdfRequestTypeWrite
                                : irp->major == plat::pnp::IrpMajor::InternalDeviceControl
                                    ? WdfRequestTypeDeviceControlInternal
                                    : WdfRequestTypeDeviceControl;
        completionParams.Parameters.Ioctl.IoControlCode = irp->ioControlCode;
        completionParams.Parameters.Ioctl.Input.Buffer = format.input ? format.input->H() : nullptr;
        completionParams.Parameters.Ioctl.Output.Buffer = format.output ? format.output->H() : nullptr;
        completionParams.Parameters.Ioctl.Output.Offset = format.outputOffset;
        completionParams.Parameters.Ioctl.Output.Length = information;
        // Parameters is a union, and the read and write views are written over the ioctl fields
        // set above. The buffer handle is fetched first, before the other assignments can
        // overwrite it.
        if (completionParams.Type == WdfRequestTypeRead) {
            completionParams.Parameters.Read.Buffer = completionParams.Parameters.Ioctl.Output.Buffer;
            completionParams.Parameters.Read.Length = information;
            completionParams.Parameters.Read.Offset = format.outputOffset;
        } else if (completionParams.Type == WdfRequestTypeWrite) {
            completionParams.Parameters.Write.Buffer = completionParams.Parameters.Ioctl.Input.Buffer;
            completionParams.Parameters.Write.Length = information;
        }
    }
    // Frees the extra IRP of a received request, so it must follow the last use of irp's contents
    // above. A request the driver made keeps its IRP and memory references until it is formatted
    // again, reused or disposed of.
    if (format.ownIrp) ClearFormat();
    // The mark is good for one send; a received request must be formatted again before the next.
    formatted = false;
    if (irp == irp_ && !created_) WatchIrpCancel();  // the driver holds it again
    target->SendDone(this);  // before the driver hears of it: a close there does not wait for it
    bool synchronous;
    {
        std::lock_guard<std::mutex> g(lock_);
        synchronous = synchronous_;
        // Set under the lock that WaitUntilBack holds while testing it, so the wake-up can't fall
        // between its test and its wait.
        back_ = true;
    }
    // One of three gets the request. A synchronous sender is woken, and a completion routine is
    // not called then; otherwise the routine takes over; a received request with no routine is
    // completed with the target's result. A request the driver made, with no routine, just keeps
    // the result.
    if (synchronous) backEvent_.notify_all();
    else if (completionRoutine) completionRoutine(H(), target->H(), &completionParams, completionContext);
    else if (!created_) CompleteRequest(this, status, information);
    // The reference SendTo took, which may be the last one, so nothing may follow it.
    Dereference();
}

void Request::WaitUntilBack() {
    std::unique_lock<std::mutex> g(lock_);
    // The predicate is tested before sleeping, so an IRP that completed inside Deliver does not
    // leave the thread waiting.
    backEvent_.wait(g, [&] { return back_; });
}

// Puts a request the driver made back to its fresh state: an empty IRP, no format, no completion
// routine and the given status.
NTSTATUS Request::Reuse(NTSTATUS status) {
    if (Sent()) {
        Fault("WdfRequestReuse: the request is still sent to a target");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Allocated before anything is torn down, so running out of memory leaves the request as it
    // was.
    plat::pnp::Irp* fresh = plat::pnp::AllocateIrp(plat::pnp::IrpMajor::DeviceControl, 0, nullptr, 0, nullptr, 0,
                                                   KernelMode, nullptr);
    if (fresh == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ClearFormat();
    plat::pnp::FreeIrp(irp_);
    irp_ = fresh;
    Describe();
    // The driver has to set its completion routine again after each reuse.
    completionRoutine = nullptr;
    completionContext = nullptr;
    std::lock_guard<std::mutex> g(lock_);
    status_ = status;
    information_ = 0;
    completed_ = false;
    return STATUS_SUCCESS;
}

}  // namespace fx

// ------------------------------------------------------------------ API

namespace {

// The checks WdfRequestSend makes; the reason the request is not sent, or success.
NTSTATUS CheckSend(fx::Request* r, fx::IoTarget* target, const WDF_REQUEST_SEND_OPTIONS* options) {
    // Also the case when the driver passed a handle that did not resolve to a target. Whatever is
    // returned from here becomes the request's status, which is how the driver learns why
    // WdfRequestSend gave FALSE.
    if (target == nullptr) {
        fx::Note("WdfRequestSend: no I/O target");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (options != nullptr && options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        fx::Note("WdfRequestSend: WDF_REQUEST_SEND_OPTIONS.Size %u, expected %zu", options->Size,
                 sizeof(WDF_REQUEST_SEND_OPTIONS));
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG flags = options ? options->Flags : 0;
    // Both other options need the request to return to this driver, which a forgotten one never
    // does.
    if ((flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) &&
        (flags & (WDF_REQUEST_SEND_OPTION_SYNCHRONOUS | WDF_REQUEST_SEND_OPTION_TIMEOUT))) {
        fx::Note("WdfRequestSend: send-and-forget is neither synchronous nor timed");
        return STATUS_INVALID_PARAMETER;
    }
    // Forgetting gives the sender's own IRP away for good, so there must be such an IRP, with no
    // new one beside it, and the target must be the local one.
    if ((flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) && (r->Created() || r->format.irp || !target->Local())) {
        fx::Note("WdfRequestSend: only a received request, as it came, is sent to the device below and forgotten");
        return STATUS_INVALID_PARAMETER;
    }
    // Either way of formatting will do: the mark for the IRP as it came, or a new IRP built by
    // Format.
    if (!r->formatted && r->format.irp == nullptr) {
        fx::Note("WdfRequestSend: the request was not formatted for the target");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The IRP was built with one target's file object and can't go to another. A request formatted
    // with its current type names no target and passes.
    if (r->format.target != nullptr && r->format.target != target) {
        fx::Note("WdfRequestSend: the request was formatted for another target");
        return STATUS_INVALID_PARAMETER;
    }
    // Create, cleanup and close requests may be held by the driver without a queue, so for them a
    // missing queue says nothing about ownership.
    const bool fileRequest = r->params.Type == WdfRequestTypeCreate || r->params.Type == WdfRequestTypeCleanup ||
                             r->params.Type == WdfRequestTypeClose;
    if (!r->Created() && !fileRequest && r->CurrentQueue() == nullptr) {
        fx::Note("WdfRequestSend: the driver does not own the request");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The driver must unmark the request first; otherwise its cancel routine could run while the
    // target has the IRP.
    if (r->Cancelable()) {
        fx::Note("WdfRequestSend: the request is still cancelable");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (r->Sent()) {
        fx::Fault("WdfRequestSend: the request is sent already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The caller will block until the IRP is back, which is allowed at PASSIVE_LEVEL alone.
    if ((flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) && KeGetCurrentIrql() != PASSIVE_LEVEL) {
        fx::Fault("WdfRequestSend: a synchronous send at IRQL %u", KeGetCurrentIrql());
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

// Null comes back both for no handle and for a bad one; *ok tells them apart, as leaving out a
// buffer is legal.
fx::Memory* MemoryOrNull(WDFMEMORY memory, const char* function, bool* ok) {
    *ok = true;
    if (memory == nullptr) return nullptr;
    auto* m = fx::Get<fx::Memory>(memory, function);
    *ok = m != nullptr;
    return m;
}

// Shared by the four format functions. All handles are looked up before any is judged, and a
// missing device offset counts as 0.
NTSTATUS FormatFor(WDFIOTARGET ioTarget, WDFREQUEST request, WDF_REQUEST_TYPE type, ULONG code, WDFMEMORY input,
                   PWDFMEMORY_OFFSET in, WDFMEMORY output, PWDFMEMORY_OFFSET out, PLONGLONG deviceOffset,
                   const char* function) {
    auto* t = fx::Get<fx::IoTarget>(ioTarget, function);
    auto* r = fx::Get<fx::Request>(request, function);
    bool inOk;
    bool outOk;
    fx::Memory* inMemory = MemoryOrNull(input, function, &inOk);
    fx::Memory* outMemory = MemoryOrNull(output, function, &outOk);
    if (t == nullptr || r == nullptr || !inOk || !outOk) return STATUS_INVALID_HANDLE;
    return r->Format(t, type, code, inMemory, in, outMemory, out, deviceOffset ? *deviceOffset : 0);
}

// A memory object over a descriptor's buffer (parent the request), or the handle's own.
NTSTATUS DescribedMemory(PWDF_MEMORY_DESCRIPTOR descriptor, fx::Request* parent, fx::Memory** memory,
                         PWDFMEMORY_OFFSET offset, bool* hasOffset) {
    *memory = nullptr;
    *hasOffset = false;
    // No descriptor means no buffer in this direction, which is not an error.
    if (descriptor == nullptr) return STATUS_SUCCESS;
    switch (descriptor->Type) {
    case WdfMemoryDescriptorTypeBuffer: {
        // A null or empty buffer leaves the switch and ends in the note and
        // STATUS_INVALID_PARAMETER below.
        if (descriptor->u.BufferType.Buffer == nullptr || descriptor->u.BufferType.Length == 0) break;
        NTSTATUS status;
        *memory = fx::Create<fx::Memory>(nullptr, parent, &status, "send synchronously", descriptor->u.BufferType.Buffer,
                                         descriptor->u.BufferType.Length, 0);
        return status;
    }
    case WdfMemoryDescriptorTypeHandle: {
        *memory = fx::Get<fx::Memory>(descriptor->u.HandleType.Memory, "send synchronously");
        if (*memory == nullptr) return STATUS_INVALID_HANDLE;
        // The offsets are copied into the caller's variable, and *hasOffset tells Format whether
        // to use them or take the whole memory.
        if (descriptor->u.HandleType.Offsets) {
            *offset = *descriptor->u.HandleType.Offsets;
            *hasOffset = true;
        }
        return STATUS_SUCCESS;
    }
    default: break;
    }
    fx::Note("send synchronously: a memory descriptor without a buffer, or of a type not offered");
    return STATUS_INVALID_PARAMETER;
}

// Formats, sends and waits in one call, with the caller's request or a temporary one. Once the
// temporary request exists nothing returns early: each step runs only if status is still good, and
// the clean-up at the end serves success and failure alike.
NTSTATUS SendSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request, WDF_REQUEST_TYPE type, ULONG code,
                           PWDF_MEMORY_DESCRIPTOR input, PWDF_MEMORY_DESCRIPTOR output, PLONGLONG deviceOffset,
                           PWDF_REQUEST_SEND_OPTIONS options, PULONG_PTR information, const char* function) {
    // Cleared first, so that any failure reports zero bytes.
    if (information) *information = 0;
    auto* t = fx::Get<fx::IoTarget>(ioTarget, function);
    if (t == nullptr) return STATUS_INVALID_HANDLE;
    if (options != nullptr && options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        fx::Fault("%s at IRQL %u", function, KeGetCurrentIrql());
        return STATUS_INVALID_DEVICE_STATE;
    }
    WDFREQUEST own = nullptr;
    if (request == nullptr) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // As child of the target the temporary request is tied to the target's lifetime, though it
        // is normally deleted at the end of this function.
        attributes.ParentObject = ioTarget;
        NTSTATUS status = PlatWdfRequestCreate(nullptr, &attributes, ioTarget, &own);
        if (!NT_SUCCESS(status)) return status;
        request = own;
    }
    auto* r = fx::Get<fx::Request>(request, function);
    NTSTATUS status = r ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    fx::Memory* in = nullptr;
    fx::Memory* out = nullptr;
    WDFMEMORY_OFFSET inOffset{};
    WDFMEMORY_OFFSET outOffset{};
    bool inHasOffset = false;
    bool outHasOffset = false;
    if (NT_SUCCESS(status)) status = DescribedMemory(input, r, &in, &inOffset, &inHasOffset);
    if (NT_SUCCESS(status)) status = DescribedMemory(output, r, &out, &outOffset, &outHasOffset);
    if (NT_SUCCESS(status))
        status = r->Format(t, type, code, in, inHasOffset ? &inOffset : nullptr, out,
                           outHasOffset ? &outOffset : nullptr, deviceOffset ? *deviceOffset : 0);
    if (NT_SUCCESS(status)) {
        WDF_REQUEST_SEND_OPTIONS sync;
        WDF_REQUEST_SEND_OPTIONS_INIT(&sync, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
        // The caller's flags are added to the synchronous one, less send-and-forget, which
        // CheckSend would refuse beside it. Options with the time-out flag give SYNCHRONOUS |
        // TIMEOUT and carry the Timeout along.
        if (options) sync.Flags |= options->Flags & ~WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET;
        if (options) sync.Timeout = options->Timeout;
        WdfRequestSend(request, ioTarget, &sync);
        // The return value of WdfRequestSend is not needed: a refused send leaves its reason in
        // the request's status, and a completed one leaves the target's result there.
        status = r->Status();
        if (information) *information = r->Information();
    }
    // The memory objects made over the caller's buffers go with the format.
    if (r) r->ClearFormat();
    // Just the objects made here over a plain buffer are deleted; one that came in by handle
    // belongs to the caller. A non-null `in` implies a non-null descriptor. ClearFormat has
    // dropped the format's references by now.
    if (in && input->Type == WdfMemoryDescriptorTypeBuffer) in->Delete();
    if (out && output->Type == WdfMemoryDescriptorTypeBuffer) out->Delete();
    if (own) WdfObjectDelete(own);
    return status;
}

}  // namespace

NTSTATUS PlatWdfRequestCreate(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES requestAttributes, WDFIOTARGET ioTarget,
                              WDFREQUEST* request) {
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    // The target is checked but not stored; the request is tied to one when it is formatted.
    if (ioTarget != nullptr && fx::Get<fx::IoTarget>(ioTarget, "WdfRequestCreate") == nullptr)
        return STATUS_INVALID_HANDLE;
    // An empty placeholder, so that irp_ is never null. Format replaces it with the real IRP.
    plat::pnp::Irp* irp =
        plat::pnp::AllocateIrp(plat::pnp::IrpMajor::DeviceControl, 0, nullptr, 0, nullptr, 0, KernelMode, nullptr);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status;
    auto* r = fx::Create<fx::Request>(requestAttributes, fx::CallerDriver(caller), &status, "WdfRequestCreate", irp,
                                      true);
    if (r == nullptr) {
        // No request took the IRP over, so it is freed here; otherwise the request's destructor
        // does it.
        plat::pnp::FreeIrp(irp);
        return status;
    }
    *request = r->H();
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestReuse(WDFREQUEST request, PWDF_REQUEST_REUSE_PARAMS reuseParams) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestReuse");
    if (r == nullptr) return STATUS_INVALID_HANDLE;
    if (reuseParams == nullptr || reuseParams->Size != sizeof(WDF_REQUEST_REUSE_PARAMS)) return STATUS_INVALID_PARAMETER;
    // A received request carries its sender's IRP, which must be completed and can't be swapped
    // for a fresh one.
    if (!r->Created()) {
        fx::Note("WdfRequestReuse: only a request the driver made is reused");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (reuseParams->Flags & WDF_REQUEST_REUSE_SET_NEW_IRP) {
        fx::Note("WdfRequestReuse: a driver's own IRP is not offered");
        return STATUS_NOT_SUPPORTED;
    }
    return r->Reuse(reuseParams->Status);
}

void WdfRequestSetCompletionRoutine(WDFREQUEST request, PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine,
                                    WDFCONTEXT completionContext) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestSetCompletionRoutine");
    if (r == nullptr) return;
    // Takes effect when the request comes back. A null routine removes an earlier one, after which
    // a received request is completed automatically on its return.
    r->completionRoutine = completionRoutine;
    r->completionContext = completionContext;
}

void WdfRequestGetCompletionParams(WDFREQUEST request, PWDF_REQUEST_COMPLETION_PARAMS params) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestGetCompletionParams");
    if (r == nullptr) return;
    // The whole structure is overwritten, so its size must match. The contents come from the
    // latest return from a target.
    if (params == nullptr || params->Size != sizeof(WDF_REQUEST_COMPLETION_PARAMS)) {
        fx::Note("WdfRequestGetCompletionParams: missing parameters or wrong Size");
        return;
    }
    *params = r->completionParams;
}

void WdfRequestFormatRequestUsingCurrentType(WDFREQUEST request) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestFormatRequestUsingCurrentType");
    if (r == nullptr) return;
    if (r->Created()) {
        fx::Note("WdfRequestFormatRequestUsingCurrentType: a request the driver made has no type to keep");
        return;
    }
    // Clears a new IRP from an earlier format, so that SendTo falls back to the received one. The
    // mark is set after this because ClearFormat resets it.
    r->ClearFormat();
    r->formatted = true;
}

NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET ioTarget, WDFREQUEST request, ULONG ioctlCode,
                                          WDFMEMORY inputBuffer, PWDFMEMORY_OFFSET inputBufferOffset,
                                          WDFMEMORY outputBuffer, PWDFMEMORY_OFFSET outputBufferOffset) {
    // An ioctl has no device offset, hence the nullptr.
    return FormatFor(ioTarget, request, WdfRequestTypeDeviceControl, ioctlCode, inputBuffer, inputBufferOffset,
                     outputBuffer, outputBufferOffset, nullptr, "WdfIoTargetFormatRequestForIoctl");
}

NTSTATUS WdfIoTargetFormatRequestForInternalIoctl(WDFIOTARGET ioTarget, WDFREQUEST request, ULONG ioctlCode,
                                                  WDFMEMORY inputBuffer, PWDFMEMORY_OFFSET inputBufferOffset,
                                                  WDFMEMORY outputBuffer, PWDFMEMORY_OFFSET outputBufferOffset) {
    return FormatFor(ioTarget, request, WdfRequestTypeDeviceControlInternal, ioctlCode, inputBuffer,
                     inputBufferOffset, outputBuffer, outputBufferOffset, nullptr,
                     "WdfIoTargetFormatRequestForInternalIoctl");
}

NTSTATUS WdfIoTargetFormatRequestForRead(WDFIOTARGET ioTarget, WDFREQUEST request, WDFMEMORY outputBuffer,
                                         PWDFMEMORY_OFFSET outputBufferOffset, PLONGLONG deviceOffset) {
    // A read has no input side: the memory object receives the data, and there is no control code.
    return FormatFor(ioTarget, request, WdfRequestTypeRead, 0, nullptr, nullptr, outputBuffer, outputBufferOffset,
                     deviceOffset, "WdfIoTargetFormatRequestForRead");
}

NTSTATUS WdfIoTargetFormatRequestForWrite(WDFIOTARGET ioTarget, WDFREQUEST request, WDFMEMORY inputBuffer,
                                          PWDFMEMORY_OFFSET inputBufferOffset, PLONGLONG deviceOffset) {
    // The mirror of a read: the memory object is the input, and no output memory is attached.
    return FormatFor(ioTarget, request, WdfRequestTypeWrite, 0, inputBuffer, inputBufferOffset, nullptr, nullptr,
                     deviceOffset, "WdfIoTargetFormatRequestForWrite");
}

// TRUE means the request was handed over, not that it succeeded; after a synchronous send the
// outcome is in WdfRequestGetStatus. On FALSE the driver still has the request, with the reason as
// its status.
BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_SEND_OPTIONS options) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestSend");
    if (r == nullptr) return FALSE;
    auto* t = target ? fx::Get<fx::IoTarget>(target, "WdfRequestSend") : nullptr;
    NTSTATUS status = CheckSend(r, t, options);
    const ULONG flags = options ? options->Flags : 0;
    const bool forget = flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET;
    fx::IoTarget::Route route;
    // The target has its say after the request's own checks, and fills in the route that Deliver
    // needs.
    if (NT_SUCCESS(status))
        status = t->BeginSend(r, flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE, forget, &route);
    if (!NT_SUCCESS(status)) {
        r->SetStatus(status);
        return FALSE;
    }
    if (forget) {
        // From here the lower driver completes the IRP for the original sender.
        if (fx::Queue* queue = r->CurrentQueue()) queue->Release(r);
        // Release() deletes the request, so r must not be used after this line and no completion
        // will be heard.
        t->Deliver(route, r->Release());
        return TRUE;
    }
    r->SendTo(t, route, options);
    // A request without this flag may already be gone here, but a synchronous one is still held by
    // its caller.
    if (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) r->WaitUntilBack();
    return TRUE;
}

BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST request) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestCancelSentRequest");
    // TRUE says that a cancel routine was run, not that the request is back. It still returns
    // through its completion routine, and may not be reused before that.
    return r != nullptr && r->CancelSent(false);
}

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request, ULONG ioctlCode,
                                           PWDF_MEMORY_DESCRIPTOR inputBuffer, PWDF_MEMORY_DESCRIPTOR outputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS requestOptions, PULONG_PTR bytesReturned) {
    // Sends with no device offset, and the byte count comes back through bytesReturned.
    return SendSynchronously(ioTarget, request, WdfRequestTypeDeviceControl, ioctlCode, inputBuffer, outputBuffer,
                             nullptr, requestOptions, bytesReturned, "WdfIoTargetSendIoctlSynchronously");
}

NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request, ULONG ioctlCode,
                                                   PWDF_MEMORY_DESCRIPTOR inputBuffer,
                                                   PWDF_MEMORY_DESCRIPTOR outputBuffer,
                                                   PWDF_REQUEST_SEND_OPTIONS requestOptions,
                                                   PULONG_PTR bytesReturned) {
    return SendSynchronously(ioTarget, request, WdfRequestTypeDeviceControlInternal, ioctlCode, inputBuffer,
                             outputBuffer, nullptr, requestOptions, bytesReturned,
                             "WdfIoTargetSendInternalIoctlSynchronously");
}

NTSTATUS WdfIoTargetSendReadSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request,
                                          PWDF_MEMORY_DESCRIPTOR outputBuffer, PLONGLONG deviceOffset,
                                          PWDF_REQUEST_SEND_OPTIONS requestOptions, PULONG_PTR bytesRead) {
    // The descriptor names where the data goes, so it is passed on the output side and the input
    // stays empty.
    return SendSynchronously(ioTarget, request, WdfRequestTypeRead, 0, nullptr, outputBuffer, deviceOffset,
                             requestOptions, bytesRead, "WdfIoTargetSendReadSynchronously");
}

NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request,
                                           PWDF_MEMORY_DESCRIPTOR inputBuffer, PLONGLONG deviceOffset,
                                           PWDF_REQUEST_SEND_OPTIONS requestOptions, PULONG_PTR bytesWritten) {
    // Here the descriptor holds the data to send and goes on the input side, with no output.
    return SendSynchronously(ioTarget, request, WdfRequestTypeWrite, 0, inputBuffer, nullptr, deviceOffset,
                             requestOptions, bytesWritten, "WdfIoTargetSendWriteSynchronously");
}
