// Opens and closes at a device: the create makes the framework file object
// (deleted again when the create fails) and reaches EvtDeviceFileCreate;
// the cleanup cancels what the handle still has waiting in the device's
// queues and runs EvtFileCleanup; the close runs EvtFileClose and deletes
// the object. What the driver does not take itself goes down the stack when
// the device is a filter (or forwards cleanup and close), else completes.
#include "file_object.h"

#include "device.h"
#include "queue.h"

namespace fx {
namespace {

ULONG ObjectClass(const WDF_FILEOBJECT_CONFIG& config) {
    return static_cast<ULONG>(config.FileObjectClass) & ~static_cast<ULONG>(WdfFileObjectCanBeOptional);
}

bool ForwardsCleanupAndClose(Device* device) {
    const WDF_TRI_STATE forward = device->FileConfig().AutoForwardCleanupClose;
    return forward == WdfUseDefault ? device->IsFilter() : forward == WdfTrue;
}

// Passed on, or completed here with `status`.
void PassOnOrComplete(Device* device, Request* request, bool passOn, NTSTATUS status) {
    if (passOn && SendBelow(device, request, &status)) return;
    CompleteRequest(request, status, 0);
}

FileObject* ObjectFor(Device* device, plat::pnp::FileObject* file) {
    return file != nullptr ? static_cast<FileObject*>(file->Context(device)) : nullptr;
}

void OnCreate(Device* device, Request* request) {
    plat::pnp::Irp* irp = request->Irp();
    FileObject* created = nullptr;
    if (device->MakesFileObjects() && irp->file != nullptr) {
        NTSTATUS status;
        created = Create<FileObject>(device->FileAttributes(), device, &status, "file create", device, irp->file);
        if (created == nullptr) {
            CompleteRequest(request, status, 0);
            return;
        }
        irp->file->SetContext(device, created);
        // However the create ends, a failed one leaves no file object behind.
        plat::pnp::PushCompletion(irp, [created](plat::pnp::Irp* done) {
            if (!NT_SUCCESS(done->Status())) created->Delete();
            plat::pnp::CompleteIrp(done, done->Status(), done->Information());
        });
    }
    const WDF_FILEOBJECT_CONFIG& config = device->FileConfig();
    if (config.EvtDeviceFileCreate)
        config.EvtDeviceFileCreate(device->H(), request->H(), created ? created->H() : nullptr);
    else
        PassOnOrComplete(device, request, device->IsFilter(), STATUS_SUCCESS);
}

void OnCleanup(Device* device, Request* request) {
    plat::pnp::FileObject* file = request->Irp()->file;
    if (FileObject* object = ObjectFor(device, file)) {
        CancelWaitingFor(device, file);
        if (device->FileConfig().EvtFileCleanup) device->FileConfig().EvtFileCleanup(object->H());
    }
    PassOnOrComplete(device, request, ForwardsCleanupAndClose(device), STATUS_SUCCESS);
}

void OnClose(Device* device, Request* request) {
    if (FileObject* object = ObjectFor(device, request->Irp()->file)) {
        if (device->FileConfig().EvtFileClose) device->FileConfig().EvtFileClose(object->H());
        object->Delete();
    }
    PassOnOrComplete(device, request, ForwardsCleanupAndClose(device), STATUS_SUCCESS);
}

}  // namespace

void FileObject::Dispose() { file_->SetContext(device_, nullptr); }

bool Device::MakesFileObjects() const { return fileConfig_.Size != 0 && ObjectClass(fileConfig_) != WdfFileObjectNotRequired; }

bool Device::FileObjectOptional() const {
    return !MakesFileObjects() || (static_cast<ULONG>(fileConfig_.FileObjectClass) & WdfFileObjectCanBeOptional);
}

void DispatchFileRequest(Device* device, Request* request) {
    switch (request->params.Type) {
    case WdfRequestTypeCreate: OnCreate(device, request); break;
    case WdfRequestTypeCleanup: OnCleanup(device, request); break;
    default: OnClose(device, request);
    }
}

}  // namespace fx

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestGetFileObject");
    if (r == nullptr || r->device == nullptr) return nullptr;  // the driver made it: no file object
    fx::FileObject* object = fx::ObjectFor(r->device, r->Irp()->file);
    if (object == nullptr && !r->device->FileObjectOptional())
        fx::Fault("WdfRequestGetFileObject: the request has no file object of its device, whose file object class "
                  "does not make it optional");
    return object != nullptr ? object->H() : nullptr;
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject) {
    auto* f = fx::Get<fx::FileObject>(fileObject, "WdfFileObjectGetDevice");
    return f ? f->Owner()->H() : nullptr;
}
