// The device tree: enumeration of a node (driver, add-device, start), its
// removal (children first), surprise removal, re-enumeration, failure and
// rebalance, and the state queries.
#include "manager.h"

#include <plat/trace.h>
#include <wpp/trace.h>

#include <algorithm>
#include <condition_variable>

namespace plat::pnp {
namespace {

// A bus driver's child: its PDO starts before any function driver above it.
bool StartPdo(Node* node) {
    if (node->pdo == nullptr || node->pdoStarted) return true;
    NTSTATUS status = fx::StartDevice(node->pdo);
    std::lock_guard<std::mutex> g(M().lock);
    node->pdoStarted = NT_SUCCESS(status);
    if (!node->pdoStarted) node->lastStart = status;
    return node->pdoStarted;
}

void Enumerate(Node* node) {
    if (!StartPdo(node)) {
        Emit(EventKind::StartFailed, node, "", "PDO: " + StatusText(LastStartStatus(node)));
        return;
    }
    Binding binding;
    if (!Match(node->Bus().HardwareIds(), &binding)) {
        Emit(EventKind::Note, node, "", "no driver matches the hardware ids");
        std::lock_guard<std::mutex> g(M().lock);
        node->lastStart = node->pdo ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
        node->started = node->pdo != nullptr;
        return;
    }
    LoadedDriver* driver = nullptr;
    NTSTATUS status = LoadDriver(binding, &driver);
    if (!NT_SUCCESS(status)) {
        {
            std::lock_guard<std::mutex> g(M().lock);
            node->lastStart = status;
        }
        Emit(EventKind::StartFailed, node, binding.service, StatusText(status));
        return;
    }
    ++driver->devices;
    Emit(EventKind::AddDevice, node, binding.service, "");
    fx::Device* device = nullptr;
    status = fx::AddDevice(&driver->object, *node, &device);
    if (NT_SUCCESS(status)) {
        {
            std::lock_guard<std::mutex> g(M().lock);
            node->fdo = device;
            node->driver = driver;
        }
        status = fx::StartDevice(device);
        if (!NT_SUCCESS(status)) {
            {
                std::lock_guard<std::mutex> g(M().lock);
                node->fdo = nullptr;
                node->driver = nullptr;
            }
            fx::RemoveDevice(device, false);
        }
    }
    {
        std::lock_guard<std::mutex> g(M().lock);
        node->lastStart = status;
        node->started = NT_SUCCESS(status);
    }
    Emit(NT_SUCCESS(status) ? EventKind::Started : EventKind::StartFailed, node, binding.service, StatusText(status));
    if (!NT_SUCCESS(status)) ReleaseDriver(driver);
}

void RemoveTree(Node* node, bool surprise);
bool Removed(Node* node);

// The node's children leave the tree, then its own device goes. Returns the
// driver the device was bound to, for the caller to release once it has
// reported the removal.
void RemoveChildren(Node* node, bool surprise) {
    std::vector<Node*> children;
    {
        std::lock_guard<std::mutex> g(M().lock);
        children = node->children;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (!Removed(*it)) RemoveTree(*it, surprise);
}

LoadedDriver* RemoveStack(Node* node, bool surprise) {
    RemoveChildren(node, surprise);
    fx::Device* device;
    LoadedDriver* driver;
    {
        std::lock_guard<std::mutex> g(M().lock);
        device = node->fdo;
        driver = node->driver;
        node->fdo = nullptr;  // no new senders from here on
        node->driver = nullptr;
        node->started = false;
        ++node->stackGeneration;
    }
    if (device != nullptr) fx::RemoveDevice(device, surprise);
    // A child the driver plugged while its device was going (a late worker)
    // goes now, while the driver and so the child's PDO still exist.
    RemoveChildren(node, surprise);
    return driver;
}

void RemoveTree(Node* node, bool surprise) {
    LoadedDriver* driver = RemoveStack(node, surprise);
    fx::Device* pdo;
    {
        std::lock_guard<std::mutex> g(M().lock);
        pdo = node->pdo;
        node->pdo = nullptr;
        node->pdoStarted = false;
    }
    if (pdo != nullptr) fx::RemoveDevice(pdo, surprise);
    node->Bus().Removed();
    {
        std::lock_guard<std::mutex> g(M().lock);
        node->removed = true;
        node->power = PowerDeviceUnspecified;
    }
    Emit(surprise ? EventKind::SurpriseRemoved : EventKind::Removed, node, "", "");
    if (driver) ReleaseDriver(driver);
}

bool Removed(Node* node) {
    std::lock_guard<std::mutex> g(M().lock);
    return node->removed;
}

// Runs `op` on the PnP thread and waits for it (at once when already there).
template <class F>
void OnPnpThread(F op) {
    if (fx::OnPnpThread()) {
        op();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Post([&] {
        op();
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

}  // namespace

Node::Node(Node* parent, std::string path, std::shared_ptr<BusSide> bus)
    : parent(parent), path_(std::move(path)), bus_(std::move(bus)) {
    pdo_.Type = 3;
    pdo_.Size = sizeof(DEVICE_OBJECT);
    pdo_.DeviceNode = this;
}

void Node::Queue(std::function<void()> op) { Post(std::move(op)); }

void Node::Failed(bool attemptRestart) {
    Post([this, attemptRestart] {
        {
            std::lock_guard<std::mutex> g(M().lock);
            if (fdo == nullptr) return;
        }
        LoadedDriver* driver = RemoveStack(this, false);
        Emit(EventKind::Removed, this, "", "device failed");
        if (driver) ReleaseDriver(driver);
        bool restart;
        {
            std::lock_guard<std::mutex> g(M().lock);
            restart = attemptRestart && !restartUsed;
            if (restart) restartUsed = true;
        }
        if (restart) Enumerate(this);
    });
}

NTSTATUS Node::BeginSendToPdo(fx::Device** device) {
    std::lock_guard<std::mutex> g(M().lock);
    *device = pdo;
    if (pdo == nullptr) return STATUS_SUCCESS;
    if (fx::BeginSend(pdo)) return STATUS_SUCCESS;
    *device = nullptr;
    return STATUS_INVALID_DEVICE_STATE;
}

void Node::PowerChanged(DEVICE_POWER_STATE state) {
    bus_->PowerStateChanged(state);
    {
        std::lock_guard<std::mutex> g(M().lock);
        power = state;
    }
    Emit(state == PowerDeviceD0 ? EventKind::PowerUp : EventKind::PowerDown, this, "",
         state == PowerDeviceD0 ? "D0" : "D" + std::to_string(state - PowerDeviceD0));
}

Node* CreateNode(Node* parent, std::string instancePath, std::shared_ptr<BusSide> bus) {
    if (!bus) {
        plat::trace::Write("PnP", TRACE_LEVEL_ERROR, 0, "CreateNode " + instancePath + " without a bus side");
        return nullptr;
    }
    auto owned = std::make_unique<Node>(parent, std::move(instancePath), std::move(bus));
    Node* node = owned.get();
    {
        std::lock_guard<std::mutex> g(M().lock);
        M().nodes.push_back(std::move(owned));
        if (parent) parent->children.push_back(node);
    }
    Post([node] {
        Emit(EventKind::NodeCreated, node, "", "");
        if (node->parent && Removed(node->parent)) {  // its bus went away meanwhile
            std::lock_guard<std::mutex> g(M().lock);
            node->removed = true;
            return;
        }
        if (!Removed(node)) Enumerate(node);
    });
    return node;
}

void RemoveNode(Node* node) {
    if (node == nullptr) return;
    Post([node] {
        if (!Removed(node)) RemoveTree(node, false);
    });
}

void SurpriseRemoveNode(Node* node) {
    if (node == nullptr) return;
    Post([node] {
        if (!Removed(node)) RemoveTree(node, true);
    });
}

void RequestReenumeration(Node* node) {
    if (node == nullptr) return;
    PostFront([node] {
        if (Removed(node)) return;
        Emit(EventKind::ReenumerationRequested, node, "", "");
        RemoveTree(node, true);
        Post([node] {
            {
                std::lock_guard<std::mutex> g(M().lock);
                if (!node->removed) return;  // enumerated meanwhile
                node->removed = false;
            }
            Enumerate(node);
        });
    });
}

void RequestRebalance(Node* node) {
    if (node == nullptr) return;
    Post([node] {
        fx::Device* device;
        {
            std::lock_guard<std::mutex> g(M().lock);
            device = node->started ? node->fdo : nullptr;
        }
        if (device == nullptr) return;
        bool stopped = fx::Rebalance(device);
        Emit(EventKind::Note, node, "", stopped ? "rebalanced" : "stop refused");
    });
}

void RaiseMsi(Node* node, ULONG messageId) {
    if (node != nullptr) fx::RaiseMsi(node, messageId);
}

NTSTATUS SendIoControl(Node* node, ULONG code, const void* in, size_t inLen, void* out, size_t outLen,
                       size_t* information) {
    if (information) *information = 0;
    if (node == nullptr || (inLen && in == nullptr) || (outLen && out == nullptr)) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        plat::trace::Write("PnP", TRACE_LEVEL_ERROR, 0, "SendIoControl above PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    fx::Device* device;
    {
        std::lock_guard<std::mutex> g(M().lock);
        device = TopOfStack(node);
        if (device && !fx::BeginSend(device)) device = nullptr;
    }
    if (device == nullptr) return STATUS_NO_SUCH_DEVICE;
    return fx::SendIoControl(device, code, in, inLen, out, outLen, information);
}

fx::Device* TopOfStack(const Node* node) { return !node->started ? nullptr : node->fdo ? node->fdo : node->pdo; }

NTSTATUS QueryInterface(Node* node, const GUID& guid, USHORT size, USHORT version, INTERFACE* out) {
    if (node == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    OnPnpThread([&] {
        fx::Device* device;
        {
            std::lock_guard<std::mutex> g(M().lock);
            device = node->fdo;
        }
        status = device ? fx::QueryInterface(device, guid, size, version, out)
                        : node->Bus().QueryInterface(guid, size, version, out);
    });
    return status;
}

std::vector<std::u16string> DeviceInterfaces(const GUID& interfaceClass) { return fx::EnabledInterfaces(interfaceClass); }

bool SymbolicLinkExists(const std::u16string& name) { return fx::SymbolicLinkExists(name); }

void Shutdown() {
    Post([] {
        std::vector<Node*> roots;
        {
            std::lock_guard<std::mutex> g(M().lock);
            for (auto& n : M().nodes)
                if (n->parent == nullptr) roots.push_back(n.get());
        }
        for (auto it = roots.rbegin(); it != roots.rend(); ++it)
            if (!Removed(*it)) RemoveTree(*it, false);
        UnloadAll();
    });
    WaitIdle();
    std::vector<std::unique_ptr<Node>> gone;
    std::lock_guard<std::mutex> g(M().lock);
    gone.swap(M().nodes);
    ++M().epoch;
}

bool IsStarted(const Node* node) {
    std::lock_guard<std::mutex> g(M().lock);
    return node && node->started;
}

bool IsRemoved(const Node* node) {
    std::lock_guard<std::mutex> g(M().lock);
    return node && node->removed;
}

std::vector<std::u16string> HardwareIds(Node* node) { return node ? node->Bus().HardwareIds() : std::vector<std::u16string>{}; }
std::u16string Description(Node* node) { return node ? node->Bus().Description() : std::u16string(); }
std::u16string Location(Node* node) { return node ? node->Bus().Location() : std::u16string(); }

std::string InstancePath(const Node* node) { return node ? node->Path() : std::string(); }

std::vector<Node*> Children(const Node* node) {
    std::lock_guard<std::mutex> g(M().lock);
    if (node) return node->children;
    std::vector<Node*> roots;
    for (auto& n : M().nodes)
        if (n->parent == nullptr) roots.push_back(n.get());
    return roots;
}

NTSTATUS LastStartStatus(const Node* node) {
    std::lock_guard<std::mutex> g(M().lock);
    return node ? node->lastStart : STATUS_INVALID_PARAMETER;
}

DEVICE_POWER_STATE PowerState(const Node* node) {
    std::lock_guard<std::mutex> g(M().lock);
    return node && node->started ? node->power : PowerDeviceUnspecified;
}

long IdleReferences(const Node* node) {
    std::lock_guard<std::mutex> g(M().lock);
    return node && node->fdo ? fx::IdleReferences(node->fdo) : 0;
}

}  // namespace plat::pnp

namespace fx {

NodeLink* CreateChildNode(NodeLink& parent, std::string instancePath, std::shared_ptr<plat::pnp::BusSide> bus) {
    using namespace plat::pnp;
    auto owned = std::make_unique<Node>(parent.Key(), std::move(instancePath), std::move(bus));
    Node* node = owned.get();
    std::lock_guard<std::mutex> g(M().lock);
    M().nodes.push_back(std::move(owned));
    return node;
}

void PlugChildNode(NodeLink& child, Device* pdo) {
    using namespace plat::pnp;
    Node* node = child.Key();
    {
        std::lock_guard<std::mutex> g(M().lock);
        node->pdo = pdo;
        node->plugged = true;
        node->parent->children.push_back(node);
    }
    Post([node] {
        Emit(EventKind::NodeCreated, node, "", "static child");
        if (Removed(node->parent) || Removed(node)) {  // its bus went away, or it was marked missing, meanwhile
            if (!Removed(node)) RemoveTree(node, false);
            return;
        }
        Enumerate(node);
    });
}

void UnplugChildNode(NodeLink& child) {
    using namespace plat::pnp;
    Node* node = child.Key();
    Post([node] {
        if (!Removed(node)) RemoveTree(node, false);
    });
}

}  // namespace fx
