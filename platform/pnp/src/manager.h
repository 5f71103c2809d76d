// The PnP manager's state: nodes, the driver database, loaded drivers, the
// operation queue of the PnP thread and the timeline subscribers.
#pragma once

#include "../../wdf/src/stack.h"

#include <plat/pnp.h>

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
};

struct Binding {
    std::string service;
    std::string modulePath;  // empty for a built-in driver
    PDRIVER_INITIALIZE entry = nullptr;
    std::u16string match;
};

class Node : public fx::NodeLink {
public:
    Node(Node* parent, std::string path, std::shared_ptr<BusSide> bus);

    BusSide& Bus() override { return *bus_; }
    const std::string& Path() const override { return path_; }
    PDEVICE_OBJECT Pdo() override { return &pdo_; }
    Node* Key() override { return this; }
    void Queue(std::function<void()> op) override;
    void Failed(bool attemptRestart) override;
    void PowerChanged(DEVICE_POWER_STATE state) override;
    NTSTATUS BeginSendToPdo(fx::Device** device) override;

    Node* const parent;
    // Guarded by the manager's lock; written on the PnP thread.
    std::vector<Node*> children;
    fx::Device* fdo = nullptr;  // hidden (nullptr) before the device is removed
    fx::Device* pdo = nullptr;  // a bus driver's child: its PDO, from plug to removal
    bool pdoStarted = false;
    bool plugged = false;       // a child node: in its parent's tree
    LoadedDriver* driver = nullptr;
    bool started = false;
    bool removed = false;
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
    std::vector<Binding> bindings;
    std::map<std::string, std::unique_ptr<LoadedDriver>> loaded;
    std::atomic<unsigned> epoch{0};  // counts Shutdowns: the nodes of an earlier epoch are gone
};
Manager& M();

// The PnP thread's queue.
void Post(std::function<void()> op);
void PostFront(std::function<void()> op);
void Emit(EventKind kind, const Node* node, const std::string& driver, const std::string& detail);
std::string StatusText(NTSTATUS status);

// The device at the top of the started node's stack, or nullptr. Lock held.
fx::Device* TopOfStack(const Node* node);

// Driver database and modules (drivers.cpp), PnP thread.
bool Match(const std::vector<std::u16string>& hardwareIds, Binding* binding);
NTSTATUS LoadDriver(const Binding& binding, LoadedDriver** driver);
void ReleaseDriver(LoadedDriver* driver);  // one device fewer; unloads after the last
void UnloadAll();

}  // namespace plat::pnp
