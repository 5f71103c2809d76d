// WDFIOTARGET: where a driver sends requests. The default (local) target is
// the next-lower device of the device's stack; a remote target is another
// device opened by name in kernel mode, whose PnP notifications reach the
// target's owner. A target keeps the requests sent through it (not
// send-and-forget) so that closing or stopping it can cancel and wait for them.
#pragma once

#include "object.h"

#include <plat/pnp_device.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fx {

class Device;
class Request;

class IoTarget : public Object {
public:
    static constexpr Kind kKind = Kind::IoTarget;
    IoTarget(Device* device, bool local);
    WDFIOTARGET H() { return HandleAs<WDFIOTARGET>(); }
    Device* Owner() const { return device_; }
    bool Local() const { return local_; }
    // The file object of a remote target's open (requests formatted for it carry it).
    plat::pnp::FileObject* File();

    // Where an IRP sent through the target goes.
    struct Route {
        plat::pnp::DeviceObject* lower = nullptr;       // local: the device below (nullptr: the bus side)
        std::shared_ptr<plat::pnp::Handle> handle;      // remote: the open
    };
    // The request joins the sent requests (unless `forget`) and the route is
    // taken; otherwise why the target takes no request now.
    NTSTATUS BeginSend(Request* request, bool ignoreState, bool forget, Route* route);
    void Deliver(const Route& route, plat::pnp::Irp* irp);
    void SendDone(Request* request);  // the request came back

    NTSTATUS Open(const WDF_IO_TARGET_OPEN_PARAMS& params);
    // Cancels what was sent, waits for it, closes the open. For a query
    // remove the target stays registered for the removal's outcome.
    void Close(bool forQueryRemove);
    NTSTATUS Start();
    void Stop(WDF_IO_TARGET_SENT_IO_ACTION action);
    WDF_IO_TARGET_STATE State();

protected:
    void Dispose() override;

private:
    // Cancels the sent requests (when asked) and waits until none is left.
    void Drain(bool cancel);
    NTSTATUS OpenByName(const std::u16string& name, ACCESS_MASK access, ULONG share);
    // PnP notifications of the opened device (PnP thread).
    NTSTATUS OnQueryRemove();
    void OnRemoveCanceled();
    void OnRemoveComplete();

    Device* device_;
    const bool local_;
    std::mutex lock_;
    std::condition_variable idle_;
    WDF_IO_TARGET_STATE state_;
    std::vector<Request*> sent_;  // referenced while sent
    std::shared_ptr<plat::pnp::Handle> handle_;
    int notification_ = 0;
    // What the last open asked for (a reopen repeats it) and its callbacks.
    std::u16string name_;
    ACCESS_MASK access_ = 0;
    ULONG share_ = 0;
    WDF_IO_TARGET_OPEN_PARAMS callbacks_{};
};

}  // namespace fx
