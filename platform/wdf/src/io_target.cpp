// I/O targets: the default target below a device, remote targets opened by
// name with their PnP notifications, target state, and the requests sent
// through a target.
#include "io_target.h"

#include "device.h"
#include "queue.h"
#include "ustr.h"

#include <algorithm>
#include <utility>

namespace fx {

// A local target is usable at once, while a remote one starts closed and needs Open.
IoTarget::IoTarget(Device* device, bool local)
    : Object(kKind), device_(device), local_(local), state_(local ? WdfIoTargetStarted : WdfIoTargetClosed) {}

plat::pnp::FileObject* IoTarget::File() {
    std::lock_guard<std::mutex> g(lock_);
    return handle_ ? handle_->File() : nullptr;
}

// Admits a request and records where it should go. The state test and the entry in sent_ share one
// hold of lock_, so a Stop or Close that changes the state first finds in Drain each tracked
// request admitted before it.
NTSTATUS IoTarget::BeginSend(Request* request, bool ignoreState, bool forget, Route* route) {
    std::lock_guard<std::mutex> g(lock_);
    // ignoreState gets a request past a stopped target, but not past a closed or deleted one.
    const bool takes = state_ == WdfIoTargetStarted || (state_ == WdfIoTargetStopped && ignoreState);
    if (!takes) return STATUS_INVALID_DEVICE_STATE;
    if (local_) {
        if (!NT_SUCCESS(device_->Node().BeginSendBelow(device_, &route->lower))) return STATUS_INVALID_DEVICE_STATE;
    } else {
        // The route shares ownership of the handle, so the handle object survives until delivery
        // even if Close takes it out of the target meanwhile.
        route->handle = handle_;
    }
    // A send-and-forget request is not tracked: Drain neither cancels it nor waits for it. The
    // others hold a reference until SendDone.
    if (!forget) {
        request->Reference();
        sent_.push_back(request);
    }
    return STATUS_SUCCESS;
}

void IoTarget::Deliver(const Route& route, plat::pnp::Irp* irp) {
    // A remote send goes through the opened handle. A local one goes to the next lower device, or
    // to the bus when BeginSend found none.
    if (route.handle) route.handle->Send(irp);
    else if (route.lower != nullptr) plat::pnp::CallDriver(route.lower, irp);
    else device_->Node().SendToBus(irp);
}

void IoTarget::SendDone(Request* request) {
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = std::find(sent_.begin(), sent_.end(), request);
        // Not an error: the request was not tracked, or has been accounted for already.
        if (it == sent_.end()) return;
        sent_.erase(it);
    }
    idle_.notify_all();
    request->Dereference();
}

// Callers change the state first, so that ordinary new sends are refused while this waits. It must
// not be entered with lock_ held, because SendDone needs that lock to empty the list.
void IoTarget::Drain(bool cancel) {
    if (cancel) {
        std::vector<Request*> sent;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (Request* r : sent_) {
                // The cancelling below works from a copy without the lock, as a request may finish
                // and leave sent_ at that moment. The extra reference keeps it valid even when
                // SendDone drops the tracked one.
                r->Reference();
                sent.push_back(r);
            }
        }
        for (Request* r : sent) {
            r->CancelSent(false);
            r->Dereference();
        }
    }
    std::unique_lock<std::mutex> g(lock_);
    idle_.wait(g, [&] { return sent_.empty(); });
}

NTSTATUS IoTarget::OpenByName(const std::u16string& name, ACCESS_MASK access, ULONG share) {
    std::shared_ptr<plat::pnp::Handle> handle;
    NTSTATUS status = plat::pnp::OpenHandle(plat::text::ToUtf8(name), access, share, &handle);
    if (!NT_SUCCESS(status)) return status;
    plat::pnp::Node* node = handle->StackNode();
    int token = 0;
    // Closing for query-remove keeps the registration, so a reopen after a cancelled removal finds
    // notification_ set and does not register twice.
    if (node != nullptr && notification_ == 0) {
        plat::pnp::TargetNotification notification;
        notification.queryRemove = [this] { return OnQueryRemove(); };
        notification.removeCanceled = [this] { OnRemoveCanceled(); };
        notification.removeComplete = [this] { OnRemoveComplete(); };
        token = plat::pnp::RegisterTargetNotification(node, std::move(notification));
    }
    // Nothing is published until the open has succeeded. A failed open leaves the state and the
    // remembered name as they were.
    std::lock_guard<std::mutex> g(lock_);
    handle_ = std::move(handle);
    if (token != 0) notification_ = token;
    name_ = name;
    access_ = access;
    share_ = share;
    state_ = WdfIoTargetStarted;
    return STATUS_SUCCESS;
}

NTSTATUS IoTarget::Open(const WDF_IO_TARGET_OPEN_PARAMS& params) {
    if (local_) {
        Note("WdfIoTargetOpen: a device's default target is always open");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        const bool reopen = params.Type == WdfIoTargetOpenReopen;
        // Reopen is accepted from closed and from closed-for-query-remove; the other open types
        // need a fully closed target.
        if (reopen ? state_ != WdfIoTargetClosedForQueryRemove && state_ != WdfIoTargetClosed
                   : state_ != WdfIoTargetClosed) {
            Note("WdfIoTargetOpen: the target is open already");
            return STATUS_INVALID_DEVICE_STATE;
        }
        if (reopen && name_.empty()) {
            Note("WdfIoTargetOpen: nothing was open to reopen");
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    switch (params.Type) {
    case WdfIoTargetOpenReopen: {
        std::u16string name;
        {
            // Copied because OpenByName assigns name_ under the same lock, which cannot be held
            // across the call.
            std::lock_guard<std::mutex> g(lock_);
            name = name_;
        }
        return OpenByName(name, access_, share_);
    }
    case WdfIoTargetOpenByName: {
        bool ok = false;
        std::u16string name = FromUnicode(&params.TargetDeviceName, &ok);
        if (!ok || name.empty()) {
            Note("WdfIoTargetOpen: no device name");
            return STATUS_INVALID_PARAMETER;
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            // Stored before opening, since OpenByName registers the notifications that look these
            // callbacks up.
            callbacks_ = params;
        }
        return OpenByName(name, params.DesiredAccess, params.ShareAccess);
    }
    default:
        Note("WdfIoTargetOpen: open type %d is not offered", params.Type);
        return STATUS_NOT_SUPPORTED;
    }
}

void IoTarget::Close(bool forQueryRemove) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // A query-remove close applies only to a started or stopped target. A plain close also
        // accepts one closed for query-remove, and that second step is what drops the notification
        // registration.
        if (local_ || (forQueryRemove ? state_ != WdfIoTargetStarted && state_ != WdfIoTargetStopped
                                      : state_ == WdfIoTargetClosed || state_ == WdfIoTargetDeleted))
            return;
        // The state changes before the drain so that BeginSend turns new requests away. The handle
        // is taken only afterwards, when no tracked request is using it.
        state_ = forQueryRemove ? WdfIoTargetClosedForQueryRemove : WdfIoTargetClosed;
    }
    Drain(true);
    std::shared_ptr<plat::pnp::Handle> handle;
    int token = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        handle = std::move(handle_);
        if (!forQueryRemove) token = std::exchange(notification_, 0);
    }
    // Done without lock_, because the notification handlers take that lock themselves.
    if (token != 0) plat::pnp::UnregisterTargetNotification(token);
    if (handle) handle->Close();
}

NTSTATUS IoTarget::Start() {
    std::lock_guard<std::mutex> g(lock_);
    // Resumes a stopped target and is harmless on a started one. A closed target has to go through
    // Open.
    if (state_ != WdfIoTargetStarted && state_ != WdfIoTargetStopped) return STATUS_INVALID_DEVICE_STATE;
    state_ = WdfIoTargetStarted;
    return STATUS_SUCCESS;
}

void IoTarget::Stop(WDF_IO_TARGET_SENT_IO_ACTION action) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // A second stop does nothing, whatever its action: after a stop that left requests
        // pending, another one asking to cancel them returns here.
        if (state_ != WdfIoTargetStarted) return;
        state_ = WdfIoTargetStopped;
    }
    if (action != WdfIoTargetLeaveSentIoPending) Drain(action == WdfIoTargetCancelSentIo);
}

WDF_IO_TARGET_STATE IoTarget::State() {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

NTSTATUS IoTarget::OnQueryRemove() {
    // A driver callback replaces the default entirely, so closing the target is then the driver's
    // job.
    if (callbacks_.EvtIoTargetQueryRemove) return callbacks_.EvtIoTargetQueryRemove(H());
    Close(true);
    return STATUS_SUCCESS;
}

void IoTarget::OnRemoveCanceled() {
    if (callbacks_.EvtIoTargetRemoveCanceled) {
        callbacks_.EvtIoTargetRemoveCanceled(H());
        return;
    }
    WDF_IO_TARGET_OPEN_PARAMS reopen;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(&reopen);
    // Reopens only what the query closed. If the target has since been closed fully or opened
    // again, it is left alone.
    if (State() == WdfIoTargetClosedForQueryRemove) Open(reopen);
}

void IoTarget::OnRemoveComplete() {
    if (callbacks_.EvtIoTargetRemoveComplete) callbacks_.EvtIoTargetRemoveComplete(H());
    else Close(false);
}

void IoTarget::Dispose() {
    if (local_) {
        {
            std::lock_guard<std::mutex> g(lock_);
            // Ends new sends before the drain, as Close does for a remote target.
            state_ = WdfIoTargetDeleted;
        }
        Drain(true);
        std::lock_guard<std::mutex> g(device_->ioLock);
        // Lets the next WdfDeviceGetIoTarget create a fresh target and not return this one.
        if (device_->ioTarget == this) device_->ioTarget = nullptr;
        return;
    }
    Close(false);
    std::lock_guard<std::mutex> g(lock_);
    state_ = WdfIoTargetDeleted;
}

}  // namespace fx

// ------------------------------------------------------------------ API

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceGetIoTarget");
    if (d == nullptr) return nullptr;
    if (d->IsPdo()) {
        fx::Note("WdfDeviceGetIoTarget: a PDO has no lower driver");
        return nullptr;
    }
    // Held across both the test and the creation, so two simultaneous first callers get the same
    // target.
    std::lock_guard<std::mutex> g(d->ioLock);
    if (d->ioTarget == nullptr) {
        NTSTATUS status;
        d->ioTarget = fx::Create<fx::IoTarget>(nullptr, d, &status, "WdfDeviceGetIoTarget", d, true);
    }
    return d->ioTarget ? d->ioTarget->H() : nullptr;
}

NTSTATUS WdfIoTargetCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES ioTargetAttributes, WDFIOTARGET* ioTarget) {
    if (!fx::AtPassive("WdfIoTargetCreate")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfIoTargetCreate");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (ioTarget == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    // The final false makes it a remote target, which accepts no requests until WdfIoTargetOpen
    // succeeds.
    auto* t = fx::Create<fx::IoTarget>(ioTargetAttributes, d, &status, "WdfIoTargetCreate", d, false);
    if (t == nullptr) return status;
    *ioTarget = t->H();
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoTargetOpen(WDFIOTARGET ioTarget, PWDF_IO_TARGET_OPEN_PARAMS openParams) {
    auto* t = fx::Get<fx::IoTarget>(ioTarget, "WdfIoTargetOpen");
    if (t == nullptr) return STATUS_INVALID_HANDLE;
    if (openParams == nullptr || openParams->Size != sizeof(WDF_IO_TARGET_OPEN_PARAMS)) {
        fx::Note("WdfIoTargetOpen: missing parameters or wrong Size");
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        fx::Fault("WdfIoTargetOpen at IRQL %u", KeGetCurrentIrql());
        return STATUS_INVALID_DEVICE_STATE;
    }
    return t->Open(*openParams);
}

void WdfIoTargetClose(WDFIOTARGET ioTarget) {
    if (!fx::AtPassive("WdfIoTargetClose")) return;
    if (auto* t = fx::Get<fx::IoTarget>(ioTarget, "WdfIoTargetClose")) t->Close(false);
}

void WdfIoTargetCloseForQueryRemove(WDFIOTARGET ioTarget) {
    if (!fx::AtPassive("WdfIoTargetCloseForQueryRemove")) return;
    if (auto* t = fx::Get<fx::IoTarget>(ioTarget, "WdfIoTargetCloseForQueryRemove")) t->Close(true);
}

NTSTATUS WdfIoTargetStart(WDFIOTARGET ioTarget) {
    auto* t = fx::Get<fx::IoTarget>(ioTarget, "WdfIoTargetStart");
    return t ? t->Start() : STATUS_INVALID_HANDLE;
}

// Only a stop that leaves sent requests pending may run at DISPATCH_LEVEL:
// the others wait for them.
void WdfIoTargetStop(WDFIOTARGET ioTarget, WDF_IO_TARGET_SENT_IO_ACTION action) {
    if (!fx::IrqlAtMost(action == WdfIoTargetLeaveSentIoPending ? DISPATCH_LEVEL : PASSIVE_LEVEL, "WdfIoTargetStop"))
        return;
    if (auto* t = fx::Get<fx::IoTarget>(ioTarget, "WdfIoTargetStop")) t->Stop(action);
}

WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET ioTarget) {
    auto* t = fx::Get<fx::IoTarget>(ioTarget, "WdfIoTargetGetState");
    return t ? t->State() : WdfIoTargetStateUndefined;
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET ioTarget) {
    auto* t = fx::Get<fx::IoTarget>(ioTarget, "WdfIoTargetGetDevice");
    return t ? t->Owner()->H() : nullptr;
}
