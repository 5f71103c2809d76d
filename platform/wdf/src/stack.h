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
    // The device entered D0 (up) or left it; for the timeline and the bus.
    virtual void PowerChanged(DEVICE_POWER_STATE state) = 0;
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

// ---- the framework's side, called by the PnP manager on the PnP thread.
// EvtDriverDeviceAdd; on failure any device the driver created is deleted.
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, NodeLink& node, Device** device);
// Prepare hardware through self-managed I/O init. On failure what was done
// is undone; the device stays until RemoveDevice.
NTSTATUS StartDevice(Device* device);
// Orderly or surprise removal: the teardown callbacks, then the device is deleted.
void RemoveDevice(Device* device, bool surprise);
// Rebalance: EvtDeviceQueryStop, then stop and start again. False when refused.
bool Rebalance(Device* device);
// Every device of the driver is gone (or DriverEntry failed, callUnload
// false): EvtDriverUnload, then the driver object is deleted. False when
// framework objects of the driver stay referenced (the module must then stay
// loaded).
bool UnloadDriver(PDRIVER_OBJECT driverObject, bool callUnload);

// ---- any thread.
// Registers a sender while the caller keeps the device from going away (the
// PnP manager hides a device from new senders before removing it); false
// when the device takes no requests.
bool BeginSend(Device* device);
// After BeginSend: the request goes to the device's queue and the call blocks
// until it completes. The device is not touched once the request is queued.
NTSTATUS SendIoControl(Device* device, ULONG code, const void* in, size_t inLen, void* out, size_t outLen,
                       size_t* information);
NTSTATUS QueryInterface(Device* device, const GUID& guid, USHORT size, USHORT version, INTERFACE* out);
void RaiseMsi(plat::pnp::Node* node, ULONG messageId);
long IdleReferences(Device* device);

std::vector<std::u16string> EnabledInterfaces(const GUID& interfaceClass);
bool SymbolicLinkExists(const std::u16string& name);

}  // namespace fx
