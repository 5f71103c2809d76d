// WDFFILEOBJECT: a device's object for one open (the I/O manager's file
// object), made when the create reaches the device and deleted at the close
// (or with the device), carrying the per-handle contexts the driver asked for.
#pragma once

#include "object.h"

#include <plat/pnp_device.h>

namespace fx {

class Device;
class Request;

class FileObject : public Object {
public:
    static constexpr Kind kKind = Kind::FileObject;
    FileObject(Device* device, plat::pnp::FileObject* file)
        : Object(kKind), device_(device), file_(file->shared_from_this()) {}
    WDFFILEOBJECT H() { return HandleAs<WDFFILEOBJECT>(); }
    Device* Owner() const { return device_; }
    plat::pnp::FileObject* File() const { return file_.get(); }

protected:
    void Dispose() override;

private:
    Device* device_;
    const std::shared_ptr<plat::pnp::FileObject> file_;  // outlives a close that found the stack gone
};

// IRP_MJ_CREATE, IRP_MJ_CLEANUP and IRP_MJ_CLOSE at the device (after
// BeginSend, which the caller ends).
void DispatchFileRequest(Device* device, Request* request);

}  // namespace fx
