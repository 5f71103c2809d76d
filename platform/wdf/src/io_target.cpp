// The default I/O target: the next-lower device of a device's stack, and
// sending a request there send-and-forget. The device below takes the
// request into its queue for the type; below the bottom of a node that is
// not a bus driver's child is the bus side, which answers device controls
// at once.
#include "device.h"
#include "queue.h"

namespace fx {

class IoTarget : public Object {
public:
    static constexpr Kind kKind = Kind::IoTarget;
    explicit IoTarget(Device* device) : Object(kKind), device_(device) {}
    WDFIOTARGET H() { return HandleAs<WDFIOTARGET>(); }
    Device* Owner() const { return device_; }

protected:
    void Dispose() override {
        std::lock_guard<std::mutex> g(device_->ioLock);
        if (device_->ioTarget == this) device_->ioTarget = nullptr;
    }

private:
    Device* device_;
};

namespace {

// Why the request cannot be sent (the driver keeps it), or success.
NTSTATUS CheckSend(Request* request, IoTarget* target, const WDF_REQUEST_SEND_OPTIONS* options) {
    if (target == nullptr) {
        Note("WdfRequestSend: no I/O target");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (options != nullptr && options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        Note("WdfRequestSend: WDF_REQUEST_SEND_OPTIONS.Size %u, expected %zu", options->Size,
             sizeof(WDF_REQUEST_SEND_OPTIONS));
        return STATUS_INVALID_PARAMETER;
    }
    if (options == nullptr || !(options->Flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET)) {
        Note("WdfRequestSend: only send-and-forget is supported");
        return STATUS_NOT_SUPPORTED;
    }
    if (options->Flags & (WDF_REQUEST_SEND_OPTION_SYNCHRONOUS | WDF_REQUEST_SEND_OPTION_TIMEOUT)) {
        Note("WdfRequestSend: send-and-forget is neither synchronous nor timed");
        return STATUS_INVALID_PARAMETER;
    }
    if (!request->formatted) {
        Note("WdfRequestSend: the request was not formatted for the target");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (request->CurrentQueue() == nullptr) {
        Note("WdfRequestSend: the driver does not own the request");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (request->Cancelable()) {
        Note("WdfRequestSend: the request is still cancelable");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

}  // namespace

bool SendBelow(Device* device, Request* request, NTSTATUS* why) {
    plat::pnp::DeviceObject* lower = nullptr;
    if (!NT_SUCCESS(device->Node().BeginSendBelow(device, &lower))) {
        *why = STATUS_INVALID_DEVICE_STATE;
        return false;
    }
    // From here the lower driver completes the IRP for the original sender.
    if (Queue* queue = request->CurrentQueue()) queue->Release(request);
    plat::pnp::Irp* irp = request->Release();
    if (lower != nullptr)
        plat::pnp::CallDriver(lower, irp);
    else
        device->Node().SendToBus(irp);
    return true;
}

}  // namespace fx

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceGetIoTarget");
    if (d == nullptr) return nullptr;
    if (d->IsPdo()) {
        fx::Note("WdfDeviceGetIoTarget: a PDO has no lower driver");
        return nullptr;
    }
    std::lock_guard<std::mutex> g(d->ioLock);
    if (d->ioTarget == nullptr) {
        NTSTATUS status;
        d->ioTarget = fx::Create<fx::IoTarget>(nullptr, d, &status, "WdfDeviceGetIoTarget", d);
    }
    return d->ioTarget ? d->ioTarget->H() : nullptr;
}

void WdfRequestFormatRequestUsingCurrentType(WDFREQUEST request) {
    if (auto* r = fx::Get<fx::Request>(request, "WdfRequestFormatRequestUsingCurrentType")) r->formatted = true;
}

BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_SEND_OPTIONS options) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestSend");
    if (r == nullptr) return FALSE;
    auto* t = target ? fx::Get<fx::IoTarget>(target, "WdfRequestSend") : nullptr;
    NTSTATUS status = fx::CheckSend(r, t, options);
    if (NT_SUCCESS(status) && !fx::SendBelow(t->Owner(), r, &status))
        fx::Note("WdfRequestSend: the lower device takes no requests");
    if (!NT_SUCCESS(status)) {
        r->SetStatus(status);
        return FALSE;
    }
    return TRUE;
}
