#include "device.h"
#include "queue.h"

#include <algorithm>
#include <cstring>

namespace fx {

Request::Request(WDF_REQUEST_TYPE type, ULONG code, const void* in, size_t inLen, void* out, size_t outLen)
    : Object(kKind) {
    WDF_REQUEST_PARAMETERS_INIT(&params);
    params.Type = type;
    params.Parameters.DeviceIoControl.OutputBufferLength = outLen;
    params.Parameters.DeviceIoControl.InputBufferLength = inLen;
    params.Parameters.DeviceIoControl.IoControlCode = code;
    inputLength = inLen;
    outputLength = outLen;
    switch (code & 3) {
    case METHOD_BUFFERED:
        // One system buffer: the driver reads the input and writes the output over it.
        system_.resize(std::max(inLen, outLen));
        if (inLen) std::memcpy(system_.data(), in, inLen);
        buffered = true;
        input = inLen ? system_.data() : nullptr;
        output = outLen ? system_.data() : nullptr;
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        system_.assign(static_cast<const UCHAR*>(in), static_cast<const UCHAR*>(in) + inLen);
        input = inLen ? system_.data() : nullptr;
        output = outLen ? out : nullptr;
        break;
    default:
        params.Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(in);
        input = const_cast<void*>(in);
        output = out;
    }
}

Request::~Request() = default;

bool Request::Complete(NTSTATUS status, ULONG_PTR information) {
    std::lock_guard<std::mutex> g(lock_);
    if (completed_) return false;
    completed_ = true;
    status_ = status;
    information_ = information;
    cancel_ = nullptr;
    return true;
}

void Request::Signal() {
    // Notified under the lock: once the sender sees the flag it deletes the request.
    std::lock_guard<std::mutex> g(lock_);
    signalled_ = true;
    done_.notify_all();
}

NTSTATUS Request::Wait() {
    std::unique_lock<std::mutex> lock(lock_);
    done_.wait(lock, [&] { return signalled_; });
    return status_;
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

size_t Request::CopyOut(void* out, size_t outLen) {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = std::min<size_t>(information_, outLen);
    if (information_ > outLen) Note("request completed with %zu bytes for a %zu-byte output buffer", size_t(information_), outLen);
    if (buffered && n) std::memcpy(out, system_.data(), n);
    return n;
}

NTSTATUS Request::MarkCancelable(PFN_WDF_REQUEST_CANCEL routine) {
    std::lock_guard<std::mutex> g(lock_);
    if (cancelled_) return STATUS_CANCELLED;
    cancel_ = routine;
    return STATUS_SUCCESS;
}

NTSTATUS Request::UnmarkCancelable() {
    std::lock_guard<std::mutex> g(lock_);
    if (cancelled_) return STATUS_CANCELLED;
    cancel_ = nullptr;
    return STATUS_SUCCESS;
}

bool Request::Cancelable() {
    std::lock_guard<std::mutex> g(lock_);
    return cancel_ != nullptr;
}

bool Request::Cancel() {
    PFN_WDF_REQUEST_CANCEL routine;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (cancel_ == nullptr || cancelled_ || completed_) return false;
        cancelled_ = true;
        routine = cancel_;
        cancel_ = nullptr;
    }
    routine(H());
    return true;
}

void CompleteRequest(Request* request, NTSTATUS status, ULONG_PTR information) {
    if (!request->Complete(status, information)) {
        Fault("WdfRequestComplete: request %p completed twice", static_cast<void*>(request));
        return;
    }
    if (request->queue) request->queue->Completed(request);
    request->Signal();
}

bool BeginSend(Device* device) {
    std::lock_guard<std::mutex> g(device->ioLock);
    if (!device->acceptingIo) return false;
    ++device->senders;
    return true;
}

NTSTATUS SendIoControl(Device* device, ULONG code, const void* in, size_t inLen, void* out, size_t outLen,
                       size_t* information) {
    if (information) *information = 0;
    Queue* queue;
    {
        std::lock_guard<std::mutex> g(device->ioLock);
        queue = device->QueueFor(WdfRequestTypeDeviceControl);
        if (queue) queue->Reference();  // against a concurrent WdfObjectDelete of the queue
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    Request* request = nullptr;
    if (queue != nullptr) {
        request = new Request(WdfRequestTypeDeviceControl, code, in, inLen, out, outLen);
        status = request ? request->Attach(nullptr, nullptr) : STATUS_INSUFFICIENT_RESOURCES;
        if (NT_SUCCESS(status)) {
            status = queue->Present(request);
        } else if (request) {
            request->Discard();
            request = nullptr;
        }
        queue->Dereference();
    }
    {
        std::lock_guard<std::mutex> g(device->ioLock);
        --device->senders;
    }
    device->sendersDone.notify_all();
    if (request == nullptr) return status;
    if (NT_SUCCESS(status)) {
        status = request->Wait();
        size_t copied = request->CopyOut(out, outLen);
        if (information) *information = request->buffered ? copied : request->Information();
    }
    request->Delete();
    return status;
}

}  // namespace fx

// ------------------------------------------------------------------ API

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
    if (auto* r = fx::Get<fx::Request>(request, "WdfRequestComplete")) fx::CompleteRequest(r, status, r->Information());
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
    if (auto* r = fx::Get<fx::Request>(request, "WdfRequestCompleteWithInformation"))
        fx::CompleteRequest(r, status, information);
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
    return r && r->queue ? r->queue->H() : nullptr;
}

void WdfRequestGetParameters(WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestGetParameters");
    if (r == nullptr) return;
    if (parameters == nullptr || parameters->Size != sizeof(WDF_REQUEST_PARAMETERS)) {
        fx::Note("WdfRequestGetParameters: missing parameters or wrong Size");
        return;
    }
    *parameters = r->params;
}

namespace {

NTSTATUS Retrieve(WDFREQUEST request, size_t minimumRequiredLength, PVOID* buffer, size_t* length, bool input,
                  const char* function) {
    auto* r = fx::Get<fx::Request>(request, function);
    if (r == nullptr) return STATUS_INVALID_HANDLE;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    *buffer = nullptr;
    if (length) *length = 0;
    if ((r->params.Parameters.DeviceIoControl.IoControlCode & 3) == METHOD_NEITHER &&
        (r->params.Type == WdfRequestTypeDeviceControl || r->params.Type == WdfRequestTypeDeviceControlInternal))
        return STATUS_INVALID_DEVICE_REQUEST;
    void* data = input ? r->input : r->output;
    size_t size = input ? r->inputLength : r->outputLength;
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
    return r->MarkCancelable(evtRequestCancel);
}

void WdfRequestMarkCancelable(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel) {
    WdfRequestMarkCancelableEx(request, evtRequestCancel);
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestUnmarkCancelable");
    return r ? r->UnmarkCancelable() : STATUS_INVALID_HANDLE;
}

void WdfRequestStopAcknowledge(WDFREQUEST request, BOOLEAN requeue) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestStopAcknowledge");
    if (r != nullptr && r->queue != nullptr) r->queue->StopAcknowledged(r, requeue);
}
