// User-mode access to kernel devices: a driver's symbolic link or enabled
// device interface is a name in plat::devices whose opens reach the top of
// the node's stack. A handle holds the node (nodes live until Shutdown) and
// the stack generation it was opened on, never a device: each request finds
// the device under the manager's lock, and becomes a framework request
// presented to the device's queue for its type, completed asynchronously.
#include "manager.h"

#include <plat/devices.h>
#include <plat/text.h>
#include <plat/trace.h>
#include <wpp/trace.h>

#include <map>
#include <mutex>

namespace plat::pnp {
namespace {

using devices::RequestPtr;

WDF_REQUEST_TYPE TypeOf(devices::Major major) {
    switch (major) {
    case devices::Major::Read: return WdfRequestTypeRead;
    case devices::Major::Write: return WdfRequestTypeWrite;
    case devices::Major::DeviceControl: return WdfRequestTypeDeviceControl;
    }
    return WdfRequestTypeOther;
}

// The stack a handle was opened on.
struct StackRef {
    Node* node;
    unsigned epoch;  // the node is not touched once Shutdown has passed
    unsigned generation;
};

// The device on top of the handle's stack, registered as a sender.
NTSTATUS BeginSendTo(const StackRef& stack, fx::Device** device) {
    std::lock_guard<std::mutex> g(M().lock);
    *device = nullptr;
    if (stack.epoch != M().epoch || stack.generation != stack.node->stackGeneration) return STATUS_NO_SUCH_DEVICE;
    fx::Device* top = TopOfStack(stack.node);
    if (top == nullptr) return STATUS_NO_SUCH_DEVICE;
    if (!fx::BeginSend(top)) return STATUS_DELETE_PENDING;
    *device = top;
    return STATUS_SUCCESS;
}

// One open handle on a node's stack.
class StackFile final : public devices::File, public std::enable_shared_from_this<StackFile> {
public:
    explicit StackFile(const StackRef& stack) : stack_(stack) {}

    void Dispatch(const RequestPtr& request) override;
    void Cancel(const RequestPtr& request) override;

private:
    void Finished(const RequestPtr& request, NTSTATUS status, size_t information);

    const StackRef stack_;
    std::mutex lock_;
    // The framework requests in flight, each with a reference of ours so that
    // a cancel can reach it however its completion races.
    std::map<devices::Request*, fx::Request*> sent_;
};

void StackFile::Dispatch(const RequestPtr& request) {
    fx::Device* device;
    NTSTATUS status = BeginSendTo(stack_, &device);
    if (!NT_SUCCESS(status)) {
        request->Complete(status, 0);
        return;
    }
    const auto in = request->Input();
    const auto out = request->Output();
    fx::Request* sent = fx::NewRequest(
        TypeOf(request->major()), request->IoControlCode(), in.data(), in.size(), out.data(), out.size(),
        [self = shared_from_this(), request](NTSTATUS s, size_t information) { self->Finished(request, s, information); });
    if (sent == nullptr) {
        fx::EndSend(device);
        request->Complete(STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        sent_.emplace(request.get(), sent);
    }
    request->MarkPending();  // the driver may complete it on any thread, even before SendRequest returns
    fx::SendRequest(device, sent);
}

// The framework request is gone (the output already in the request's buffer).
void StackFile::Finished(const RequestPtr& request, NTSTATUS status, size_t information) {
    fx::Request* sent = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = sent_.find(request.get());
        if (it != sent_.end()) {
            sent = it->second;
            sent_.erase(it);
        }
    }
    if (sent) fx::ReleaseRequest(sent);
    request->Complete(status, information);
}

// Cancels outside our lock: the driver's cancel routine may complete at once.
void StackFile::Cancel(const RequestPtr& request) {
    fx::Request* sent = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = sent_.find(request.get());
        if (it == sent_.end()) return;  // completed, or never reached a device
        sent = it->second;
        fx::ReferenceRequest(sent);
    }
    fx::CancelRequest(sent);
    fx::ReleaseRequest(sent);
}

// A published name: opens reach the node's current stack.
class StackDevice final : public devices::Device {
public:
    explicit StackDevice(Node* node) : node_(node), epoch_(M().epoch) {}

    NTSTATUS Open(const devices::OpenParams&, std::shared_ptr<devices::File>* file) override {
        StackRef stack{node_, epoch_, 0};
        {
            std::lock_guard<std::mutex> g(M().lock);
            if (epoch_ == M().epoch) stack.generation = node_->stackGeneration;
        }
        fx::Device* device;
        NTSTATUS status = BeginSendTo(stack, &device);
        if (!NT_SUCCESS(status)) return status;
        fx::EndSend(device);  // no create reaches the driver: only the device's presence counts
        *file = std::make_shared<StackFile>(stack);
        return STATUS_SUCCESS;
    }

private:
    Node* const node_;
    const unsigned epoch_;
};

}  // namespace
}  // namespace plat::pnp

NTSTATUS fx::PublishName(NodeLink& node, const std::u16string& name) {
    const std::string path = plat::text::ToUtf8(name);
    NTSTATUS status = plat::devices::Register(path, std::make_shared<plat::pnp::StackDevice>(node.Key()));
    if (!NT_SUCCESS(status))
        plat::trace::Write("PnP", TRACE_LEVEL_WARNING, 0,
                           "cannot open " + path + " from user mode: " + plat::pnp::StatusText(status));
    return status;
}

void fx::WithdrawName(const std::u16string& name) { plat::devices::Unregister(plat::text::ToUtf8(name)); }
