// The framework device as the PnP and I/O manager's device object: IRPs
// become requests, interface queries go down the stack, the stack's power
// reaches the device's power sequence.
#include "device.h"

#include "driver.h"
#include "file_object.h"
#include "interrupt.h"
#include "queue.h"

namespace fx {

std::string Device::Service() { return driver_->Service(); }

NTSTATUS Device::QueryRemove() {
    if (pnp_.EvtDeviceQueryRemove == nullptr) return STATUS_SUCCESS;
    inQueryRemove_ = true;  // WdfDeviceStopIdle may bring D0 back from here
    const NTSTATUS status = pnp_.EvtDeviceQueryRemove(H());
    inQueryRemove_ = false;
    return status;
}

void Device::LeaveD0(DEVICE_POWER_STATE target) { PowerDown(WdfState(target)); }

NTSTATUS Device::ReturnToD0(DEVICE_POWER_STATE previous) { return PowerUp(WdfState(previous)); }

bool Device::BeginSend() {
    std::lock_guard<std::mutex> g(ioLock);
    if (!acceptingIo) return false;
    ++senders;
    return true;
}

void Device::EndSend() {
    {
        std::lock_guard<std::mutex> g(ioLock);
        --senders;
    }
    sendersDone.notify_all();
}

void Device::Dispatch(plat::pnp::Irp* irp) {
    auto* request = new Request(irp);
    if (request == nullptr || !NT_SUCCESS(request->Attach(nullptr, nullptr))) {
        if (request != nullptr) request->Discard();
        plat::pnp::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        EndSend();
        return;
    }
    request->device = this;
    request->WatchIrpCancel();
    switch (request->params.Type) {
    case WdfRequestTypeCreate:
    case WdfRequestTypeCleanup:
    case WdfRequestTypeClose:
        DispatchFileRequest(this, request);
        EndSend();
        break;
    default: SendRequest(this, request);
    }
}

void Device::RaiseMsi(ULONG messageId) { fx::RaiseMsi(node_.Key(), messageId); }

}  // namespace fx
