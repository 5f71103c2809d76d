// The contract between the framework and the PnP manager. The PnP manager
// owns device nodes, driver modules and the PnP thread; the framework owns
// what sits on a node (the function device and its objects) and runs the
// drivers' callbacks in the framework's order. Everything here except the
// queries runs on the PnP thread.
#pragma once

#include <plat/pnp.h>
#include <wdf/wdf.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fx {

class Device;
class Request;

// What the framework asks of the PnP manager about one node.
class NodeLink {
public:
    virtual ~NodeLink() = default;
    virtual plat::pnp::BusSide& Bus() = 0;
    virtual const std::string& Path() const = 0;  // instance path
    virtual PDEVICE_OBJECT Pdo() = 0;
    virtual plat::pnp::Node* Key() = 0;
    // Runs `op` on the PnP thread after what is already queued.
    virtual void Queue(std::function<void()> op) = 0;
    // WdfDeviceSetFailed: the stack is to be removed (and started again once).
    virtual void Failed(bool attemptRestart) = 0;
    // The bottom of the stack entered D0 (up) or left it; for the timeline and the bus.
    virtual void PowerChanged(DEVICE_POWER_STATE state) = 0;
    // Any thread. The next-lower device of `device` on the node (its default
    // I/O target), or nullptr when the bus side is below. A device not in
    // the stack yet (inside its add-device) sits on the current top. Devices
    // leave top-down, so the device below outlives the caller's device.
    virtual Device* Below(Device* device) = 0;
    // The same, registered as a sender (BeginSend); STATUS_INVALID_DEVICE_STATE
    // when the lower device takes no requests.
    virtual NTSTATUS BeginSendBelow(Device* device, Device** lower) = 0;
    // PnP thread, for the power policy owner: the started devices of the
    // stack leave D0 for `target` top-down, or return from `previous`
    // bottom-up (a failure stops there and is returned).
    virtual void PowerDownStack(WDF_POWER_DEVICE_STATE target) = 0;
    virtual NTSTATUS PowerUpStack(WDF_POWER_DEVICE_STATE previous) = 0;
};

// Implemented by the PnP manager.
bool OnPnpThread();
// Static children: a bus driver's child device (PDO) gets its node when it
// is created; the node joins its parent's tree and is enumerated (the PDO
// started, then a function driver bound by hardware id) once the child is
// added, and leaves it (its stack and the PDO removed) when marked missing.
NodeLink* CreateChildNode(NodeLink& parent, std::string instancePath, std::shared_ptr<plat::pnp::BusSide> bus);
void PlugChildNode(NodeLink& child, Device* pdo);
void UnplugChildNode(NodeLink& child);
// User-mode access: a symbolic link or enabled device interface of a device
// on `node` appeared (opens reach the top of the node's stack) or vanished.
// Any thread; callers may hold the framework's name lock.
NTSTATUS PublishName(NodeLink& node, const std::u16string& name);
void WithdrawName(const std::u16string& name);

// ---- the framework's side, called by the PnP manager on the PnP thread.
// EvtDriverDeviceAdd; on failure any device the driver created is deleted.
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, NodeLink& node, Device** device);
// Prepare hardware through self-managed I/O init. On failure what was done
// is undone; the device stays until RemoveDevice.
NTSTATUS StartDevice(Device* device);
// Orderly or surprise removal: the teardown callbacks, then the device is deleted.
void RemoveDevice(Device* device, bool surprise);
// Rebalance, per device: EvtDeviceQueryStop (false when refused), then the
// stop (D0 exit, release hardware); the PnP manager starts it again.
bool QueryStop(Device* device);
void Stop(Device* device);
// Stack power (PnP thread): one device's D0 exit / entry within the stack's.
void PowerDown(Device* device, WDF_POWER_DEVICE_STATE target);
NTSTATUS PowerUp(Device* device, WDF_POWER_DEVICE_STATE previous);
bool InD0(Device* device);
bool IsPowerPolicyOwner(Device* device);
// The service of the driver that created the device.
std::string DriverService(Device* device);
// Every device of the driver is gone (or DriverEntry failed, callUnload
// false): EvtDriverUnload, then the driver object is deleted. False when
// framework objects of the driver stay referenced (the module must then stay
// loaded).
bool UnloadDriver(PDRIVER_OBJECT driverObject, bool callUnload);

// ---- any thread.
// Registers a sender while the caller keeps the device from going away (the
// PnP manager hides a device from new senders before removing it); false
// when the device takes no requests. EndSend when done with the device.
bool BeginSend(Device* device);
void EndSend(Device* device);
// After BeginSend: the request goes to the device's queue and the call blocks
// until it completes. The device is not touched once the request is queued.
NTSTATUS SendIoControl(Device* device, ULONG code, const void* in, size_t inLen, void* out, size_t outLen,
                       size_t* information);

// Asynchronous senders. `done` runs once, on the completing thread, after the
// output has reached the sender's buffer and the request is deleted (only
// references taken with ReferenceRequest keep it): `information` is the byte
// count, for buffered output the bytes copied.
using SendDone = std::function<void(NTSTATUS status, size_t information)>;
// A request of `type` (Read, Write, DeviceControl) with one reference for the
// caller (ReleaseRequest); `in`/`out` stay valid until `done` runs. nullptr
// when out of memory.
Request* NewRequest(WDF_REQUEST_TYPE type, ULONG code, const void* in, size_t inLen, void* out, size_t outLen,
                    SendDone done);
// After BeginSend (ends it): the request enters the device's queue for its
// type, or completes at once with the reason none takes it. The driver may
// complete it before this returns.
void SendRequest(Device* device, Request* request);
// The sender gives up: a request waiting in a queue completes
// STATUS_CANCELLED, one the driver holds cancelable gets its cancel routine,
// otherwise the driver finds it cancelled when it marks it cancelable.
void CancelRequest(Request* request);
void ReferenceRequest(Request* request);
void ReleaseRequest(Request* request);
NTSTATUS QueryInterface(Device* device, const GUID& guid, USHORT size, USHORT version, INTERFACE* out);
void RaiseMsi(plat::pnp::Node* node, ULONG messageId);
long IdleReferences(Device* device);

std::vector<std::u16string> EnabledInterfaces(const GUID& interfaceClass);
bool SymbolicLinkExists(const std::u16string& name);

}  // namespace fx
