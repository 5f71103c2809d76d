// Requests to a device stack from outside it. A driver's symbolic link or
// enabled device interface is a name in plat::devices whose opens reach the
// top of the node's stack: each open is a file object created there
// (IRP_MJ_CREATE), each request an IRP naming it, and the handle's close
// sends IRP_MJ_CLEANUP and, once its requests are done, IRP_MJ_CLOSE. A
// handle holds the node (nodes live until Shutdown) and the stack generation
// it was opened on, never a device: each IRP finds the device under the
// manager's lock. Programs open in user mode, drivers (OpenHandle) in kernel
// mode; SendIoControl is the kernel's own synchronous request.
#include "manager.h"

#include <plat/devices.h>
#include <plat/text.h>
#include <plat/trace.h>
#include <wpp/trace.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace plat::pnp {
namespace {

using devices::RequestPtr;

IrpMajor MajorOf(devices::Major major) {
    switch (major) {
    case devices::Major::Read: return IrpMajor::Read;
    case devices::Major::Write: return IrpMajor::Write;
    case devices::Major::DeviceControl: return IrpMajor::DeviceControl;
    }
    return IrpMajor::DeviceControl;
}

// The stack an open was made on.
struct StackRef {
    Node* node;
    unsigned epoch;  // the node is not touched once Shutdown has passed
    unsigned generation;
};

// The device on top of the stack, registered as a sender.
NTSTATUS BeginSendTo(const StackRef& stack, DeviceObject** device) {
    std::lock_guard<std::mutex> g(M().lock);
    *device = nullptr;
    if (stack.epoch != M().epoch || stack.generation != stack.node->stackGeneration) return STATUS_NO_SUCH_DEVICE;
    DeviceObject* top = TopOfStack(stack.node);
    if (top == nullptr) return STATUS_NO_SUCH_DEVICE;
    if (!top->BeginSend()) return STATUS_DELETE_PENDING;
    *device = top;
    return STATUS_SUCCESS;
}

// Sends the IRP to the top of the stack (or fails it) and waits for it.
NTSTATUS SendAndWait(const StackRef& stack, Irp* irp) {
    DeviceObject* top;
    NTSTATUS status = BeginSendTo(stack, &top);
    if (!NT_SUCCESS(status)) return status;
    struct Outcome {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
    } outcome;
    PushCompletion(irp, [&outcome](Irp*) {
        // Notified under the lock: the waiter's frame goes once it sees the flag.
        std::lock_guard<std::mutex> g(outcome.lock);
        outcome.finished = true;
        outcome.done.notify_all();
    });
    CallDriver(top, irp);
    std::unique_lock<std::mutex> lock(outcome.lock);
    outcome.done.wait(lock, [&] { return outcome.finished; });
    return irp->Status();
}

// One open of a node's stack.
class StackFile final : public devices::File, public std::enable_shared_from_this<StackFile> {
public:
    StackFile(const StackRef& stack, KPROCESSOR_MODE mode, ACCESS_MASK access)
        : stack_(stack), file_(std::make_shared<FileObject>(mode, access)) {}

    NTSTATUS Create(ULONG shareAccess);
    FileObject* Object() { return file_.get(); }
    Node* StackNode() { return stack_.node; }
    // A driver's IRP for this open: it keeps its own completion routines.
    void Send(Irp* irp);

    void Dispatch(const RequestPtr& request) override;
    void Cancel(const RequestPtr& request) override;
    void Cleanup() override { Notify(IrpMajor::Cleanup); }
    void Close() override { Notify(IrpMajor::Close); }

private:
    void Finished(const RequestPtr& request, Irp* irp);
    void Notify(IrpMajor major);

    const StackRef stack_;
    const std::shared_ptr<FileObject> file_;
    std::mutex lock_;
    std::map<devices::Request*, Irp*> sent_;  // IRPs in flight, for a cancel to reach
};

NTSTATUS StackFile::Create(ULONG shareAccess) {
    Irp* irp = AllocateIrp(IrpMajor::Create, 0, nullptr, 0, nullptr, 0, file_->Mode(), file_.get());
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->desiredAccess = file_->Access();
    irp->shareAccess = shareAccess;
    const NTSTATUS status = SendAndWait(stack_, irp);
    FreeIrp(irp);
    return status;
}

// Cleanup and close reach the stack the file was opened on, while it is there.
void StackFile::Notify(IrpMajor major) {
    Irp* irp = AllocateIrp(major, 0, nullptr, 0, nullptr, 0, file_->Mode(), file_.get());
    if (irp == nullptr) {
        plat::trace::Write("PnP", TRACE_LEVEL_ERROR, 0, "no memory for a cleanup or close request");
        return;
    }
    SendAndWait(stack_, irp);
    FreeIrp(irp);
}

void StackFile::Send(Irp* irp) {
    DeviceObject* top;
    const NTSTATUS status = BeginSendTo(stack_, &top);
    if (NT_SUCCESS(status)) CallDriver(top, irp);
    else CompleteIrp(irp, status, 0);
}

void StackFile::Dispatch(const RequestPtr& request) {
    const auto in = request->Input();
    const auto out = request->Output();
    Irp* irp = AllocateIrp(MajorOf(request->major()), request->IoControlCode(), in.data(), in.size(), out.data(),
                           out.size(), file_->Mode(), file_.get());
    if (irp == nullptr) {
        request->Complete(STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    DeviceObject* top;
    const NTSTATUS status = BeginSendTo(stack_, &top);
    if (!NT_SUCCESS(status)) {
        FreeIrp(irp);
        request->Complete(status, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        sent_.emplace(request.get(), irp);
    }
    PushCompletion(irp, [self = shared_from_this(), request](Irp* done) { self->Finished(request, done); });
    request->MarkPending();  // the driver may complete it on any thread, even before CallDriver returns
    CallDriver(top, irp);
}

// The output reaches the request's buffer, then the IRP goes.
void StackFile::Finished(const RequestPtr& request, Irp* irp) {
    {
        std::lock_guard<std::mutex> g(lock_);
        sent_.erase(request.get());
    }
    const auto out = request->Output();
    const size_t information = request->major() == devices::Major::Write
                                   ? std::min<size_t>(irp->Information(), irp->inputLength)
                                   : irp->CopyOutput(out.data(), out.size());
    const NTSTATUS status = irp->Status();
    FreeIrp(irp);
    request->Complete(status, information);
}

// The IRP is marked cancelled under our lock (it cannot complete and go
// meanwhile); its holder's cancel routine runs outside it, as it may
// complete the IRP at once.
void StackFile::Cancel(const RequestPtr& request) {
    std::function<void()> routine;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = sent_.find(request.get());
        if (it == sent_.end()) return;  // completed, or never reached a device
        routine = TakeCancelRoutine(it->second);
    }
    if (routine) routine();
}

// A program's or a driver's open: the create goes to the top of the stack.
class StackDevice final : public devices::Device {
public:
    explicit StackDevice(Node* node) : node_(node), epoch_(M().epoch) {}

    NTSTATUS Open(const devices::OpenParams& params, std::shared_ptr<devices::File>* file) override {
        StackRef stack{node_, epoch_, 0};
        {
            std::lock_guard<std::mutex> g(M().lock);
            if (epoch_ == M().epoch) stack.generation = node_->stackGeneration;
        }
        auto opened = std::make_shared<StackFile>(stack, params.kernel ? KernelMode : UserMode, params.desiredAccess);
        const NTSTATUS status = opened->Create(params.shareMode);
        if (NT_SUCCESS(status)) *file = std::move(opened);
        return status;
    }

private:
    Node* const node_;
    const unsigned epoch_;
};

// A kernel open of a device stack.
class StackHandle final : public Handle {
public:
    explicit StackHandle(std::shared_ptr<StackFile> file) : file_(std::move(file)) {}
    void Send(Irp* irp) override { file_->Send(irp); }
    Node* StackNode() override { return file_->StackNode(); }
    FileObject* File() override { return file_->Object(); }
    void Close() override {
        file_->Cleanup();
        file_->Close();
    }

private:
    std::shared_ptr<StackFile> file_;
};

// A kernel open of a device outside the PnP manager (a simulated device):
// each IRP becomes a request as a program's would be.
class DeviceHandle final : public Handle, public std::enable_shared_from_this<DeviceHandle> {
public:
    explicit DeviceHandle(std::shared_ptr<devices::File> file) : file_(std::move(file)) {}
    void Send(Irp* irp) override;
    Node* StackNode() override { return nullptr; }
    FileObject* File() override { return nullptr; }
    void Close() override {
        file_->Cleanup();
        file_->Close();
    }

private:
    std::shared_ptr<devices::File> file_;
};

devices::Major DeviceMajor(IrpMajor major) {
    switch (major) {
    case IrpMajor::Read: return devices::Major::Read;
    case IrpMajor::Write: return devices::Major::Write;
    default: return devices::Major::DeviceControl;
    }
}

void DeviceHandle::Send(Irp* irp) {
    if (irp->major != IrpMajor::Read && irp->major != IrpMajor::Write && irp->major != IrpMajor::DeviceControl) {
        CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    const void* in = irp->Buffered() || (irp->ioControlCode & 3) != METHOD_NEITHER ? irp->systemBuffer
                                                                                   : irp->type3InputBuffer;
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    std::vector<std::uint8_t> input(bytes, bytes + (in ? irp->inputLength : 0));
    auto request = std::make_shared<devices::Request>(
        DeviceMajor(irp->major), irp->ioControlCode, std::move(input), irp->outputLength, [irp](devices::Request& r) {
            ClearCancelRoutine(irp);
            void* out = irp->Buffered() ? irp->systemBuffer : irp->userBuffer;
            const size_t n = r.major() == devices::Major::Write ? r.Information() : std::min(r.Information(), irp->outputLength);
            if (n != 0 && out != nullptr && r.major() != devices::Major::Write) std::memcpy(out, r.Output().data(), n);
            CompleteIrp(irp, r.Status(), n);
        });
    SetCancelRoutine(irp, [file = file_, weak = std::weak_ptr<devices::Request>(request)] {
        if (auto r = weak.lock()) file->Cancel(r);
    });
    if (IrpCancelled(irp)) request->Complete(STATUS_CANCELLED, 0);
    else file_->Dispatch(request);
}

}  // namespace

NTSTATUS PublishName(DeviceNode& node, const std::u16string& name) {
    const std::string path = plat::text::ToUtf8(name);
    NTSTATUS status = plat::devices::Register(path, std::make_shared<StackDevice>(node.Key()));
    if (!NT_SUCCESS(status))
        plat::trace::Write("PnP", TRACE_LEVEL_WARNING, 0, "cannot open " + path + ": " + StatusText(status));
    return status;
}

void WithdrawName(const std::u16string& name) { plat::devices::Unregister(plat::text::ToUtf8(name)); }

NTSTATUS OpenHandle(std::string_view name, ACCESS_MASK access, ULONG shareAccess, std::shared_ptr<Handle>* handle) {
    std::shared_ptr<devices::File> file;
    const NTSTATUS status = devices::Open(name, access, shareAccess, &file, true);
    if (!NT_SUCCESS(status)) return status;
    if (auto stack = std::dynamic_pointer_cast<StackFile>(file)) *handle = std::make_shared<StackHandle>(stack);
    else *handle = std::make_shared<DeviceHandle>(file);
    return STATUS_SUCCESS;
}

NTSTATUS SendIoControl(Node* node, ULONG code, const void* in, size_t inLen, void* out, size_t outLen,
                       size_t* information) {
    if (information) *information = 0;
    if (node == nullptr || (inLen && in == nullptr) || (outLen && out == nullptr)) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        plat::trace::Write("PnP", TRACE_LEVEL_ERROR, 0, "SendIoControl above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    StackRef stack{node, M().epoch, 0};
    {
        std::lock_guard<std::mutex> g(M().lock);
        stack.generation = node->stackGeneration;
    }
    Irp* irp = AllocateIrp(IrpMajor::DeviceControl, code, in, inLen, out, outLen, KernelMode, nullptr);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = SendAndWait(stack, irp);
    const size_t copied = irp->CopyOutput(out, outLen);
    if (information) *information = copied;
    FreeIrp(irp);
    return status == STATUS_DELETE_PENDING ? STATUS_NO_SUCH_DEVICE : status;
}

}  // namespace plat::pnp
