// The device tree: nodes and their enumeration (stack.cpp builds a node's
// stack), removal (children first), surprise removal, re-enumeration,
// failure and rebalance, and the state queries.
#include "manager.h"

#include <plat/trace.h>
#include <wpp/trace.h>

#include <algorithm>

namespace plat::pnp {
namespace {

// Runs changes to the tree as posted operations and keeps the shared node state under the
// manager's lock. A creation or plug adds the node at once and posts the building of its stack; a
// removal recurses through RemoveTree, which ends by setting the removed flag. Node objects
// outlive their removal and are freed in Shutdown, so operations hold plain pointers and test the
// flag when they run. The lock is a plain mutex that Removed also takes, so it is dropped before
// any call into a device, a bus side or another tree operation.
void RemoveTree(Node* node, bool surprise);
bool Removed(Node* node);

// Walks a copy of the list, since RemoveTree takes the lock again and children may be added
// meanwhile. The last child goes first, and one removed by an earlier pass is skipped by its flag.
void RemoveChildren(Node* node, bool surprise) {
    std::vector<Node*> children;
    {
        std::lock_guard<std::mutex> g(M().lock);
        children = node->children;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (!Removed(*it)) RemoveTree(*it, surprise);
}

// The node's children leave the tree, then its stack goes top-down. Returns
// the stack's drivers, for the caller to release once it has reported the removal.
std::vector<LoadedDriver*> RemoveChildrenAndStack(Node* node, bool surprise) {
    RemoveChildren(node, surprise);
    std::vector<LoadedDriver*> drivers = RemoveStack(node, surprise);
    NotifyRemoveComplete(node);
    // A child the driver plugged while its device was going (a late worker)
    // goes now, while the driver and so the child's PDO still exist.
    RemoveChildren(node, surprise);
    return drivers;
}

// Takes the node's whole subtree down, then the PDO, and tells the bus side last. The drivers are
// released at the very end, as the PDO's removal and the event come before their code may go.
void RemoveTree(Node* node, bool surprise) {
    std::vector<LoadedDriver*> drivers = RemoveChildrenAndStack(node, surprise);
    DeviceObject* pdo;
    {
        std::lock_guard<std::mutex> g(M().lock);
        // The pointer is cleared in the same locked step that reads it, so RaiseMsi and
        // QueryInterface no longer find the PDO once its removal begins.
        pdo = node->pdo;
        node->pdo = nullptr;
        node->pdoStarted = false;
    }
    if (pdo != nullptr) pdo->Remove(surprise);
    node->Bus().Removed();
    {
        std::lock_guard<std::mutex> g(M().lock);
        node->removed = true;
        node->power = PowerDeviceUnspecified;
    }
    Emit(surprise ? EventKind::SurpriseRemoved : EventKind::Removed, node, "", "");
    ReleaseStackDrivers(drivers);
}

bool Removed(Node* node) {
    std::lock_guard<std::mutex> g(M().lock);
    return node->removed;
}

}  // namespace

Node::Node(Node* parent, std::string path, std::shared_ptr<BusSide> bus)
    : parent(parent), path_(std::move(path)), bus_(std::move(bus)) {
    pdo_.Type = 3;
    pdo_.Size = sizeof(DEVICE_OBJECT);
    // The back pointer is what lets NodeOf get from a bare DEVICE_OBJECT to its node.
    pdo_.DeviceNode = this;
}

DeviceNode* NodeOf(PDEVICE_OBJECT physicalDeviceObject) {
    return physicalDeviceObject ? static_cast<Node*>(physicalDeviceObject->DeviceNode) : nullptr;
}

// The manager owns the new node from here on, but the parent does not list it until PlugChild, so
// removing the parent before then does not reach it.
DeviceNode* Node::CreateChild(std::string instancePath, std::shared_ptr<BusSide> bus) {
    auto owned = std::make_unique<Node>(this, std::move(instancePath), std::move(bus));
    Node* node = owned.get();
    std::lock_guard<std::mutex> g(M().lock);
    M().nodes.push_back(std::move(owned));
    return node;
}

void Node::PlugChild(DeviceObject* device) {
    {
        std::lock_guard<std::mutex> g(M().lock);
        pdo = device;
        plugged = true;
        parent->children.push_back(this);
    }
    Post([node = this] {
        Emit(EventKind::NodeCreated, node, "", "static child");
        // The operation runs later than the plug, so both ends are tested again. With the parent
        // gone the child still has a PDO to remove, hence RemoveTree and not just the flag.
        if (Removed(node->parent) || Removed(node)) {  // its bus went away, or it was marked missing, meanwhile
            if (!Removed(node)) RemoveTree(node, false);
            return;
        }
        BuildStack(node);
    });
}

void Node::UnplugChild() {
    Post([node = this] {
        if (!Removed(node)) RemoveTree(node, false);
    });
}

void Node::Queue(std::function<void()> op) { Post(std::move(op)); }

// Takes down the stack and the children but leaves the PDO and the removed flag alone, so the node
// stays in the tree and can be built again.
void Node::Failed(bool attemptRestart) {
    Post([this, attemptRestart] {
        {
            std::lock_guard<std::mutex> g(M().lock);
            // A removal that ran before this operation has left no stack to fail.
            if (stack.empty()) return;
        }
        std::vector<LoadedDriver*> drivers = RemoveChildrenAndStack(this, false);
        Emit(EventKind::Removed, this, "", "device failed");
        ReleaseStackDrivers(drivers);
        bool restart;
        {
            std::lock_guard<std::mutex> g(M().lock);
            // One restart is allowed while restartUsed is set: the first failure asking for it
            // sets the flag and rebuilds, a second one leaves the node without a stack.
            restart = attemptRestart && !restartUsed;
            if (restart) restartUsed = true;
        }
        if (restart) BuildStack(this);
    });
}

void Node::PowerChanged(DEVICE_POWER_STATE state) {
    bus_->PowerStateChanged(state);
    {
        std::lock_guard<std::mutex> g(M().lock);
        power = state;
    }
    // The enumeration counts D0 as 1, so D3, which is 4, gives 4 - 1 and the text "D3".
    Emit(state == PowerDeviceD0 ? EventKind::PowerUp : EventKind::PowerDown, this, "",
         state == PowerDeviceD0 ? "D0" : "D" + std::to_string(state - PowerDeviceD0));
}

// Returns before the stack is built, as that is posted. The manager owns the node; a null parent
// makes it a root.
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
            // Nothing has been built on the node yet, so setting the flag is enough.
            node->removed = true;
            return;
        }
        if (!Removed(node)) BuildStack(node);
    });
    return node;
}

namespace {

// Marks the node leaving at once: a re-enumeration between now and the
// removal (a device that keeps asking) must not build it again.
void MarkLeaving(Node* node, bool leaving) {
    std::lock_guard<std::mutex> g(M().lock);
    node->leaving = leaving;
}

}  // namespace

// Asks the tree first and removes it only if nobody objects. The leaving mark is set before
// posting, so a veto has to take it back.
void RemoveNode(Node* node) {
    if (node == nullptr) return;
    MarkLeaving(node, true);
    Post([node] {
        if (Removed(node)) return;
        if (NT_SUCCESS(QueryRemoveTree(node))) RemoveTree(node, false);
        else MarkLeaving(node, false);  // vetoed: it stays
    });
}

NTSTATUS QueryRemoveNode(Node* node) {
    if (node == nullptr) return STATUS_INVALID_PARAMETER;
    // The answer when the node was already removed and the operation returns early.
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    // The operation writes the caller's status by reference, so it has to finish before this
    // function returns.
    RunOnPnpThread([&] {
        if (Removed(node)) return;
        status = QueryRemoveTree(node);
        if (!NT_SUCCESS(status)) return;
        MarkLeaving(node, true);
        RemoveTree(node, false);
    });
    return status;
}

// The device is already gone, so there is no query and no veto, and the leaving mark is never
// taken back.
void SurpriseRemoveNode(Node* node) {
    if (node == nullptr) return;
    MarkLeaving(node, true);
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
        // The rebuild is a separate operation, so work queued in between, such as a final removal,
        // runs first and is seen by the test below.
        Post([node] {
            {
                std::lock_guard<std::mutex> g(M().lock);
                if (!node->removed || node->leaving) return;  // enumerated meanwhile, or gone for good
                // Cleared under the same lock as the test and before the build, since operations
                // on this node and its new children give up when they find it removed.
                node->removed = false;
            }
            BuildStack(node);
        });
    });
}

void RequestRebalance(Node* node) {
    if (node == nullptr) return;
    Post([node] {
        const bool stopped = RebalanceStack(node);
        Emit(EventKind::Note, node, "", stopped ? "rebalanced" : "stop refused");
    });
}

void RaiseMsi(Node* node, ULONG messageId) {
    if (node == nullptr) return;
    DeviceObject* device;
    {
        std::lock_guard<std::mutex> g(M().lock);
        // The first stack entry gets the message, or the PDO when there is no stack; with neither,
        // the message is dropped.
        device = node->stack.empty() ? node->pdo : node->stack.front().device;
    }
    if (device != nullptr) device->RaiseMsi(messageId);
}

NTSTATUS QueryInterface(Node* node, const GUID& guid, USHORT size, USHORT version, INTERFACE* out) {
    if (node == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    RunOnPnpThread([&] {
        DeviceObject* device;
        {
            std::lock_guard<std::mutex> g(M().lock);
            // Asks the last stack entry, then the PDO, and the bus side only when there is no
            // device at all.
            device = node->stack.empty() ? node->pdo : node->stack.back().device;
        }
        status = device ? device->QueryInterface(guid, size, version, out)
                        : node->Bus().QueryInterface(guid, size, version, out);
    });
    return status;
}

void Shutdown() {
    Post([] {
        std::vector<Node*> roots;
        {
            std::lock_guard<std::mutex> g(M().lock);
            // Only roots are collected, as RemoveTree reaches the rest through the children.
            for (auto& n : M().nodes)
                if (n->parent == nullptr) roots.push_back(n.get());
        }
        for (auto it = roots.rbegin(); it != roots.rend(); ++it)
            if (!Removed(*it)) RemoveTree(*it, false);
        UnloadAll();
    });
    WaitIdle();
    // A device may still raise an interrupt or ask for a re-enumeration
    // through its node: its bus side lets go of it, and what it asked for
    // before runs, before the node is freed.
    std::vector<Node*> nodes;
    {
        std::lock_guard<std::mutex> g(M().lock);
        for (auto& n : M().nodes) nodes.push_back(n.get());
    }
    for (Node* node : nodes) node->Bus().Released();
    WaitIdle();
    // Declared before the guard and so destroyed after it: the nodes are freed once the lock is
    // released.
    std::vector<std::unique_ptr<Node>> gone;
    std::lock_guard<std::mutex> g(M().lock);
    gone.swap(M().nodes);
    // Changes together with the emptied list, so a user handle from before sees another epoch and
    // does not touch its freed node.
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
bool BusInformation(Node* node, PNP_BUS_INFORMATION* information) {
    return node != nullptr && information != nullptr && node->Bus().BusInformation(information);
}

std::string InstancePath(const Node* node) { return node ? node->Path() : std::string(); }

// A null node asks for the roots. Removed nodes are not filtered out, so a caller that minds has
// to test IsRemoved.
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
    // A node that is not started reports unspecified, whatever state was last recorded.
    return node && node->started ? node->power : PowerDeviceUnspecified;
}

long IdleReferences(const Node* node) {
    std::lock_guard<std::mutex> g(M().lock);
    if (node == nullptr) return 0;
    // The count comes from the first layer that owns the power policy; without an owner it is 0.
    for (const Layer& layer : node->stack)
        if (layer.device->PowerPolicyOwner()) return layer.device->IdleReferences();
    return 0;
}

}  // namespace plat::pnp

