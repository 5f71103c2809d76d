// IRPs: allocation with the buffers the transfer type needs, completion
// routines run innermost first, cancel routines, and per-device contexts of
// file objects.
#include "manager.h"

#include <plat/pool.h>
#include <plat/trace.h>
#include <wpp/trace.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace plat::pnp {
namespace {

// Allocates I/O requests, carries them through completion or cancellation, and frees them.
// AllocateIrp picks the buffers from the transfer method, and CopyOutput later uses the same
// method to decide whether data must be copied back. Completion routines form a stack from which
// each CompleteIrp call takes one. The request's lock guards status, completions and cancel state,
// and routines run after it is released, so they may call back into these functions.
constexpr ULONG kIrpTag = MakePoolTag("Irp ");
constexpr ULONG kSystemBufferTag = MakePoolTag("IrpB");

bool IsControl(IrpMajor major) { return major == IrpMajor::DeviceControl || major == IrpMajor::InternalDeviceControl; }

// The low two bits of a control code are its transfer method: 0x222003 & 3 is 3, METHOD_NEITHER.
// Other requests count as buffered.
ULONG Method(const Irp& irp) { return IsControl(irp.major) ? irp.ioControlCode & 3 : METHOD_BUFFERED; }

}  // namespace

bool Irp::Buffered() const { return Method(*this) == METHOD_BUFFERED; }

NTSTATUS Irp::Status() const {
    std::lock_guard<std::mutex> g(lock_);
    return status_;
}

ULONG_PTR Irp::Information() const {
    std::lock_guard<std::mutex> g(lock_);
    return information_;
}

size_t Irp::CopyOutput(void* to, size_t room) const {
    // Only buffered output needs a copy; otherwise just the length is returned. With 12 bytes
    // reported and room for 8, a warning is traced, 8 bytes are copied and 8 is returned.
    const size_t information = Information();
    if (information > room)
        plat::trace::Write("PnP", TRACE_LEVEL_WARNING, 0,
                           "a driver completed " + std::to_string(information) + " bytes for a " +
                               std::to_string(room) + "-byte output buffer");
    const size_t n = std::min(information, room);
    if (Buffered() && n != 0 && to != systemBuffer) std::memcpy(to, systemBuffer, n);
    return n;
}

Irp* AllocateIrp(IrpMajor major, ULONG ioControlCode, const void* in, size_t inLength, void* out, size_t outLength,
                 KPROCESSOR_MODE mode, FileObject* file) {
    void* memory = ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(Irp), kIrpTag);
    if (memory == nullptr) return nullptr;
    // The pool gives raw memory, so the object is constructed in place and FreeIrp calls the
    // destructor by hand.
    auto* irp = new (memory) Irp;
    irp->major = major;
    irp->ioControlCode = IsControl(major) ? ioControlCode : 0;
    irp->inputLength = inLength;
    irp->outputLength = outLength;
    irp->requestorMode = mode;
    irp->file = file;
    // Reads major and ioControlCode, so both must be set before this.
    const ULONG method = Method(*irp);
    // Buffered requests share one buffer for both directions, sized for the larger: 16 bytes in
    // and 64 out need 64. Direct methods buffer only the 16 input bytes, and METHOD_NEITHER
    // nothing.
    const size_t system = method == METHOD_BUFFERED ? std::max(inLength, outLength)
                          : method == METHOD_NEITHER ? 0
                                                     : inLength;
    if (system != 0) {
        irp->systemBuffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, system, kSystemBufferTag);
        if (irp->systemBuffer == nullptr) {
            FreeIrp(irp);
            return nullptr;
        }
        irp->systemLength_ = system;
        if (inLength != 0 && in != nullptr) std::memcpy(irp->systemBuffer, in, inLength);
    }
    // These are the caller's own pointers, not copies, so the memory must stay valid while the
    // request uses it.
    if (method != METHOD_BUFFERED) irp->userBuffer = out;
    if (method == METHOD_NEITHER) irp->type3InputBuffer = const_cast<void*>(in);
    return irp;
}

void FreeIrp(Irp* irp) {
    if (irp == nullptr) return;
    // The system buffer is still null if its allocation failed, which lets AllocateIrp free a
    // half-built request here.
    if (irp->systemBuffer != nullptr) ExFreePoolWithTag(irp->systemBuffer, kSystemBufferTag);
    irp->~Irp();
    ExFreePoolWithTag(irp, kIrpTag);
}

void PushCompletion(Irp* irp, std::function<void(Irp*)> routine) {
    std::lock_guard<std::mutex> g(irp->lock_);
    irp->completions_.push_back(std::move(routine));
}

void CompleteIrp(Irp* irp, NTSTATUS status, ULONG_PTR information) {
    // STATUS_PENDING means not finished yet, so it cannot be a final status and is replaced.
    if (status == STATUS_PENDING) {
        plat::trace::Write("PnP", TRACE_LEVEL_ERROR, 0, "an IRP completed with STATUS_PENDING");
        status = STATUS_INTERNAL_ERROR;
    }
    std::function<void(Irp*)> routine;
    {
        std::lock_guard<std::mutex> g(irp->lock_);
        irp->status_ = status;
        irp->information_ = information;
        if (irp->completions_.empty()) return;
        // Takes the routine pushed last and removes it. Only one runs per call: the next outer one
        // runs when CompleteIrp is called again.
        routine = std::move(irp->completions_.back());
        irp->completions_.pop_back();
    }
    // The request is not touched after this call, so the routine may free it.
    routine(irp);
}

bool SetCancelRoutine(Irp* irp, std::function<void()> routine) {
    std::lock_guard<std::mutex> g(irp->lock_);
    // False means cancellation came first and the routine was not stored, so it will not be
    // called.
    if (irp->cancelled_) return false;
    irp->cancel_ = std::move(routine);
    return true;
}

bool ClearCancelRoutine(Irp* irp) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> g(irp->lock_);
    // True means cancellation has not claimed the request. False means it was cancelled, whether
    // or not a routine was set at the time.
    if (!irp->cancel_) return !irp->cancelled_;
    dropped = std::move(irp->cancel_);
    irp->cancel_ = nullptr;
    return true;
}

std::function<void()> TakeCancelRoutine(Irp* irp) {
    std::lock_guard<std::mutex> g(irp->lock_);
    // Set even when there is no routine, so a later SetCancelRoutine is refused.
    irp->cancelled_ = true;
    std::function<void()> routine = std::move(irp->cancel_);
    // A moved-from std::function has an unspecified state; the explicit null makes a second taker
    // get an empty one.
    irp->cancel_ = nullptr;
    return routine;
}

bool CancelIrp(Irp* irp) {
    std::function<void()> routine = TakeCancelRoutine(irp);
    if (!routine) return false;
    routine();
    return true;
}

bool IrpCancelled(Irp* irp) {
    std::lock_guard<std::mutex> g(irp->lock_);
    return irp->cancelled_;
}

void CallDriver(DeviceObject* device, Irp* irp) { device->Dispatch(irp); }

void* FileObject::Context(const DeviceObject* device) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = contexts_.find(device);
    return it == contexts_.end() ? nullptr : it->second;
}

void FileObject::SetContext(const DeviceObject* device, void* context) {
    std::lock_guard<std::mutex> g(lock_);
    // Null is stored as absence, so Context returns nullptr in both cases.
    if (context == nullptr) contexts_.erase(device);
    else contexts_[device] = context;
}

}  // namespace plat::pnp
