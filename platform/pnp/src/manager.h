// The PnP manager's state: nodes, the driver database, loaded drivers, the
// operation queue of the PnP thread and the timeline subscribers.
#pragma once

#include <plat/pnp.h>
#include <plat/pnp_device.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat::pnp {

struct LoadedDriver {
    std::string service;
    void* module = nullptr;  // dlopen handle; nullptr for a built-in driver
    DRIVER_OBJECT object{};
    std::u16string name;
    std::u16string registryPath;
    unsigned devices = 0;  // nodes bound to it
    bool unloadQueued = false;  // an unload waits for the PnP manager to be idle
};

// One device of a node's stack above its PDO, and the driver it belongs to.
struct Layer {
    DeviceObject* device;
    LoadedDriver* driver;
    StackRole role;
};

class Node : public DeviceNode {
public:
    Node(Node* parent, std::string path, std::shared_ptr<BusSide> bus);

    BusSide& Bus() override { return *bus_; }
    const std::string& Path() const override { return path_; }
    PDEVICE_OBJECT Pdo() override { return &pdo_; }
    Node* Key() override { return this; }
    void Queue(std::function<void()> op) override;
    void Failed(bool attemptRestart) override;
    void PowerChanged(DEVICE_POWER_STATE state) override;
    DeviceObject* Below(DeviceObject* device) override;
    NTSTATUS BeginSendBelow(DeviceObject* device, DeviceObject** lower) override;
    void SendToBus(Irp* irp) override;
    void PowerDownStack(DEVICE_POWER_STATE target) override;
    NTSTATUS PowerUpStack(DEVICE_POWER_STATE previous) override;
    DeviceNode* CreateChild(std::string instancePath, std::shared_ptr<BusSide> bus) override;
    void PlugChild(DeviceObject* pdo) override;
    void UnplugChild() override;

    DeviceObject* BelowLocked(DeviceObject* device);  // the manager's lock held
    // The devices that take part in stack power, top-down (the PDO last).
    std::vector<DeviceObject*> PowerOrder();
    std::vector<DeviceObject*> PowerOrderLocked() const;  // the manager's lock held

    Node* const parent;
    // Guarded by the manager's lock; written on the PnP thread.
    std::vector<Node*> children;
    std::vector<Layer> stack;   // bottom-up above the PDO; a layer leaves once removed
    DeviceObject* pdo = nullptr;  // a bus driver's child: its PDO, from plug to removal
    bool pdoStarted = false;
    bool plugged = false;       // a child node: in its parent's tree
    bool started = false;       // the stack takes requests from above
    bool removed = false;
    bool leaving = false;  // removal asked for: a pending re-enumeration does not bring it back
    bool restartUsed = false;
    unsigned stackGeneration = 0;  // counts removed stacks: a handle belongs to one
    NTSTATUS lastStart = STATUS_SUCCESS;
    DEVICE_POWER_STATE power = PowerDeviceUnspecified;

private:
    std::string path_;
    std::shared_ptr<BusSide> bus_;
    DEVICE_OBJECT pdo_{};
};

struct Manager {
    std::mutex lock;
    std::vector<std::unique_ptr<Node>> nodes;  // creation order
    std::vector<DriverBinding> bindings;
    std::map<std::string, std::unique_ptr<LoadedDriver>> loaded;
    std::atomic<unsigned> epoch{0};  // counts Shutdowns: the nodes of an earlier epoch are gone
};
Manager& M();

// The PnP thread's queue.
void Post(std::function<void()> op);
void PostFront(std::function<void()> op);
// Runs `op` on the PnP thread once nothing else is queued.
void PostWhenIdle(std::function<void()> op);
void Emit(EventKind kind, const Node* node, const std::string& driver, const std::string& detail);
std::string StatusText(NTSTATUS status);

// The device at the top of the started node's stack, or nullptr. Lock held.
DeviceObject* TopOfStack(const Node* node);

// Names published for opens (user_access.cpp): a symbolic link or enabled
// device interface of a device on `node` appeared (opens reach the top of
// the node's stack) or vanished. Any thread; the names lock may be held.
NTSTATUS PublishName(DeviceNode& node, const std::u16string& name);
void WithdrawName(const std::u16string& name);

// Runs `op` on the PnP thread and waits for it (at once when already there).
void RunOnPnpThread(const std::function<void()>& op);

// Target-device notifications (notifications.cpp), PnP thread. Query remove
// asks the registrations of the node's subtree, then its devices top-down;
// a veto cancels the removal for everyone asked and is returned.
NTSTATUS QueryRemoveTree(Node* node);
void NotifyRemoveComplete(Node* node);

// The node's stack (stack.cpp), PnP thread. BuildStack enumerates a node:
// its PDO started, its drivers loaded, added and started, or the node failed.
void BuildStack(Node* node);
// Hides the stack from new senders and removes it top-down; returns the
// drivers to release once the removal is reported.
std::vector<LoadedDriver*> RemoveStack(Node* node, bool surprise);
void ReleaseStackDrivers(const std::vector<LoadedDriver*>& drivers);
bool RebalanceStack(Node* node);

// Driver database and modules (drivers.cpp), PnP thread.
struct LayerSpec {
    std::string service;
    StackRole role;
};
// Installs the best-matching INF on the node (its service and filters into
// the node's device key) and returns the stack the key names, bottom-up;
// empty when no function driver is installed.
std::vector<LayerSpec> InstallStack(const Node* node);
// The database entry of a service, or false.
bool FindService(const std::string& service, DriverBinding* binding);
NTSTATUS LoadDriver(const DriverBinding& binding, LoadedDriver** driver);
void ReleaseDriver(LoadedDriver* driver);  // one device fewer; unloads after the last
void UnloadAll();

}  // namespace plat::pnp
