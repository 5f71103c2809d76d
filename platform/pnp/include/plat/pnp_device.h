// What a driver framework and the PnP and I/O manager offer each other. The
// framework implements a DeviceObject for every device it creates; the
// managers drive devices only through it (start, power, removal, query
// interface, I/O). The framework reaches the node its device sits on through
// DeviceNode, and sends I/O through the IRPs, file objects and handles
// below. Nothing here knows the framework's own types.
#pragma once

#include <nt/devioctl.h>
#include <plat/pnp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plat::pnp {

class DeviceObject;
class FileObject;

// ---------------------------------------------------------------- IRPs
enum class IrpMajor : UCHAR { Create, Cleanup, Close, Read, Write, DeviceControl, InternalDeviceControl };

// One I/O request as it travels down a stack: its parameters, buffers,
// requestor mode and file object stay with it; each device that passes it on
// may push a completion routine, which runs (innermost first) once the device
// below completes it. Buffers follow the transfer type: buffered I/O (reads,
// writes, METHOD_BUFFERED controls) has one system buffer holding the input
// and, at completion, the output; direct I/O copies the input and writes the
// output into the sender's buffer; METHOD_NEITHER hands both over as they are.
class Irp {
public:
    IrpMajor major = IrpMajor::DeviceControl;
    ULONG ioControlCode = 0;
    size_t inputLength = 0;   // write length, control input
    size_t outputLength = 0;  // read length, control output
    LONGLONG offset = 0;
    ACCESS_MASK desiredAccess = 0;  // create
    ULONG shareAccess = 0;
    KPROCESSOR_MODE requestorMode = KernelMode;
    FileObject* file = nullptr;
    void* systemBuffer = nullptr;       // buffered: input in, output out; direct: the input copy
    void* userBuffer = nullptr;         // direct and neither: the sender's output buffer
    void* type3InputBuffer = nullptr;   // neither: the sender's input buffer
    bool Buffered() const;              // input and output share the system buffer

    NTSTATUS Status() const;
    ULONG_PTR Information() const;
    // The output a completed buffered IRP carries, copied to `to`; returns the
    // bytes copied (never more than `room`; a driver claiming more is noted).
    size_t CopyOutput(void* to, size_t room) const;

private:
    friend Irp* AllocateIrp(IrpMajor, ULONG, const void*, size_t, void*, size_t, KPROCESSOR_MODE, FileObject*);
    friend void FreeIrp(Irp*);
    friend void PushCompletion(Irp*, std::function<void(Irp*)>);
    friend void CompleteIrp(Irp*, NTSTATUS, ULONG_PTR);
    friend bool SetCancelRoutine(Irp*, std::function<void()>);
    friend bool ClearCancelRoutine(Irp*);
    friend bool CancelIrp(Irp*);
    friend std::function<void()> TakeCancelRoutine(Irp*);
    friend bool IrpCancelled(Irp*);

    mutable std::mutex lock_;
    NTSTATUS status_ = STATUS_PENDING;
    ULONG_PTR information_ = 0;
    std::vector<std::function<void(Irp*)>> completions_;
    std::function<void()> cancel_;
    bool cancelled_ = false;
    size_t systemLength_ = 0;
};

// IoAllocateIrp and its buffers, from the sender's (`out` stays the sender's
// until completion for direct and neither I/O). nullptr when out of memory.
Irp* AllocateIrp(IrpMajor major, ULONG ioControlCode, const void* in, size_t inLength, void* out, size_t outLength,
                 KPROCESSOR_MODE mode, FileObject* file);
void FreeIrp(Irp* irp);
// IoSetCompletionRoutine: `routine` runs when the IRP is completed below,
// on the completing thread; it owns the IRP then and completes it on
// (CompleteIrp) or, when it built it, keeps it.
void PushCompletion(Irp* irp, std::function<void(Irp*)> routine);
// IoCompleteRequest: records the result and runs the innermost completion
// routine; with none left the IRP is its builder's again.
void CompleteIrp(Irp* irp, NTSTATUS status, ULONG_PTR information);
// The holder's cancel routine. Set: false (nothing kept) when the IRP is
// cancelled already. Clear: false when a cancel took the routine (it runs
// or ran). Cancel (IoCancelIrp): marks the IRP cancelled and runs the
// routine; true when one ran. TakeCancelRoutine is its first half, for a
// caller that must let go of its own locks before the routine runs (the
// routine may complete the IRP at once).
bool SetCancelRoutine(Irp* irp, std::function<void()> routine);
bool ClearCancelRoutine(Irp* irp);
bool CancelIrp(Irp* irp);
std::function<void()> TakeCancelRoutine(Irp* irp);
bool IrpCancelled(Irp* irp);

// IoCallDriver: after the device's BeginSend, hands it the IRP (ends the send).
void CallDriver(DeviceObject* device, Irp* irp);

// ---------------------------------------------------------------- devices
// A device object on a node's stack, as the managers drive it. The PnP
// calls run on the PnP thread; the others on any thread.
class DeviceObject {
public:
    virtual ~DeviceObject() = default;
    virtual PDEVICE_OBJECT Wdm() = 0;
    virtual std::string Service() = 0;  // the driver that created it

    // IRP_MN_START_DEVICE, once the devices below started: undone on failure.
    virtual NTSTATUS Start() = 0;
    // Rebalance: agree to stop, then stop (D0 exit, release); Start follows.
    virtual bool QueryStop() = 0;
    virtual void Stop() = 0;
    // IRP_MN_QUERY_REMOVE_DEVICE before an orderly removal (a failure
    // vetoes it), and IRP_MN_CANCEL_REMOVE_DEVICE when it does not happen.
    virtual NTSTATUS QueryRemove() = 0;
    virtual void CancelRemove() = 0;
    // Orderly removal or surprise removal: the device tears down and is deleted.
    virtual void Remove(bool surprise) = 0;
    // The stack's power: out of D0 top-down, into D0 bottom-up.
    virtual void LeaveD0(DEVICE_POWER_STATE target) = 0;
    virtual NTSTATUS ReturnToD0(DEVICE_POWER_STATE previous) = 0;
    virtual bool InD0() = 0;
    virtual bool PowerPolicyOwner() const = 0;
    virtual long IdleReferences() = 0;
    // The system's power, on a stack's power policy owner (PnP thread): the
    // stack leaves D0 as the system goes to sleep (armed to wake the system
    // when its driver enabled that) and returns as it resumes.
    virtual void EnterSystemSleep() = 0;
    virtual void LeaveSystemSleep() = 0;
    // A wake signal completes the owner's pending wait-wake (PnP thread);
    // false when none is pending. WakeArmed: one is pending (any thread).
    virtual bool CompleteWaitWake(NTSTATUS status) = 0;
    virtual bool WakeArmed() = 0;

    // IRP_MN_QUERY_INTERFACE: answered here or passed down.
    virtual NTSTATUS QueryInterface(const GUID& guid, USHORT size, USHORT version, INTERFACE* out) = 0;
    // A sender registers while the device takes requests (false: it takes
    // none); Dispatch (the IRP's arrival) or EndSend ends the registration.
    // The device is not deleted while senders are registered.
    virtual bool BeginSend() = 0;
    virtual void EndSend() = 0;
    virtual void Dispatch(Irp* irp) = 0;
    // A message-signalled interrupt of the node, for the device's interrupts.
    virtual void RaiseMsi(ULONG messageId) = 0;
};

// The framework object behind a DEVICE_OBJECT the framework made.
inline DeviceObject* DeviceObjectOf(PDEVICE_OBJECT device) {
    return device ? static_cast<DeviceObject*>(device->DeviceExtension) : nullptr;
}

// What a device's framework asks of the node it sits on.
class DeviceNode {
public:
    virtual ~DeviceNode() = default;
    virtual BusSide& Bus() = 0;
    virtual const std::string& Path() const = 0;  // instance path
    virtual PDEVICE_OBJECT Pdo() = 0;
    virtual Node* Key() = 0;  // the node itself
    // Runs `op` on the PnP thread after what is already queued.
    virtual void Queue(std::function<void()> op) = 0;
    // WdfDeviceSetFailed: the stack is removed (and started again once).
    virtual void Failed(bool attemptRestart) = 0;
    // The bottom of the stack entered D0 or left it: for the bus and the timeline.
    virtual void PowerChanged(DEVICE_POWER_STATE state) = 0;
    // The next-lower device of `device` (its default I/O target), or nullptr
    // when the bus side is below. A device not in the stack yet (inside its
    // add-device) sits on the current top. Devices leave top-down, so the
    // device below outlives the caller's device.
    virtual DeviceObject* Below(DeviceObject* device) = 0;
    // The same, registered as a sender (BeginSend); STATUS_INVALID_DEVICE_STATE
    // when the lower device takes no requests.
    virtual NTSTATUS BeginSendBelow(DeviceObject* device, DeviceObject** lower) = 0;
    // An IRP the bottom device sends on: the bus side answers device
    // controls at once and refuses the rest.
    virtual void SendToBus(Irp* irp) = 0;
    // PnP thread, for the power policy owner: the stack leaves D0 for `target`
    // top-down, or returns from `previous` bottom-up (a failure stops there).
    virtual void PowerDownStack(DEVICE_POWER_STATE target) = 0;
    virtual NTSTATUS PowerUpStack(DEVICE_POWER_STATE previous) = 0;

    // A bus driver's static child: its node is made with the PDO, joins the
    // tree (PDO started, then its own stack built) once plugged, and leaves
    // (its stack and then the PDO removed) when unplugged.
    virtual DeviceNode* CreateChild(std::string instancePath, std::shared_ptr<BusSide> bus) = 0;
    virtual void PlugChild(DeviceObject* pdo) = 0;  // on the child's node
    virtual void UnplugChild() = 0;                  // on the child's node
};
// The node of a physical device object (what add-device receives).
DeviceNode* NodeOf(PDEVICE_OBJECT physicalDeviceObject);
bool OnPnpThread();

// ---------------------------------------------------------------- names
// The I/O manager's names for devices: device interfaces ("\??\<instance
// path with '#'>#{guid}[\reference]", opened while enabled) and symbolic
// links. An open of either reaches the top of the owner's node's stack.
// Everything of an owner goes with ForgetDeviceNames.
NTSTATUS RegisterDeviceInterface(DeviceNode& node, DeviceObject* owner, const GUID& type,
                                 const std::u16string& reference);
// STATUS_OBJECT_NAME_NOT_FOUND when the owner has no such interface.
NTSTATUS SetDeviceInterfaceState(DeviceObject* owner, const GUID& type, const std::u16string& reference, bool enable);
NTSTATUS DeviceInterfaceLink(DeviceObject* owner, const GUID& type, const std::u16string& reference,
                             std::u16string* link);
// Every interface of the owner at once: enabled when it starts, disabled when it goes.
void EnableDeviceInterfaces(DeviceObject* owner, bool enable);
NTSTATUS CreateSymbolicLink(DeviceNode& node, DeviceObject* owner, const std::u16string& name);
void ForgetDeviceNames(DeviceObject* owner);

// ---------------------------------------------------------------- files
// One open of a device stack (a program's handle or a driver's), named in
// every IRP sent through it. Each device the create reached keeps its own
// object for it (the framework's per-handle object) as its context, and a
// reference: a close that no longer reaches a removed stack frees nothing a
// device's object still names.
class FileObject : public std::enable_shared_from_this<FileObject> {
public:
    FileObject(KPROCESSOR_MODE mode, ACCESS_MASK access) : mode_(mode), access_(access) {}
    KPROCESSOR_MODE Mode() const { return mode_; }
    ACCESS_MASK Access() const { return access_; }
    void* Context(const DeviceObject* device) const;
    void SetContext(const DeviceObject* device, void* context);  // nullptr forgets

private:
    const KPROCESSOR_MODE mode_;
    const ACCESS_MASK access_;
    mutable std::mutex lock_;
    std::unordered_map<const DeviceObject*, void*> contexts_;
};

// A kernel-mode open of a device name (as ZwCreateFile): a device stack's
// link or interface gets its IRP_MJ_CREATE at the top of the stack in kernel
// mode; any other device of the namespace is reached as programs reach it.
class Handle {
public:
    virtual ~Handle() = default;
    // The IRP goes to what the handle is open on, or fails
    // STATUS_NO_SUCH_DEVICE once that is gone. Any thread.
    virtual void Send(Irp* irp) = 0;
    // The stack's node, or nullptr for a device outside the PnP manager.
    virtual Node* StackNode() = 0;
    virtual FileObject* File() = 0;  // nullptr outside the PnP manager
    // IRP_MJ_CLEANUP then IRP_MJ_CLOSE, once the caller's IRPs are done.
    virtual void Close() = 0;
};
NTSTATUS OpenHandle(std::string_view name, ACCESS_MASK access, ULONG shareAccess, std::shared_ptr<Handle>* handle);

// Target-device change notifications, for a driver with an open on a node's
// stack, on the PnP thread: before an orderly removal of the node (or of its
// parent) `queryRemove` (a failure vetoes; the opener should close its open
// first), `removeCanceled` when the removal does not happen, and
// `removeComplete` once the stack is gone, however it went. A callback may
// unregister its own registration.
struct TargetNotification {
    std::function<NTSTATUS()> queryRemove;
    std::function<void()> removeCanceled;
    std::function<void()> removeComplete;
};
int RegisterTargetNotification(Node* node, TargetNotification notification);
void UnregisterTargetNotification(int token);

}  // namespace plat::pnp
