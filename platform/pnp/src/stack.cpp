// A node's device stack: the drivers its device key names are loaded and
// their devices added bottom-up, started bottom-up and removed top-down;
// the stack's power moves top-down out of D0 and bottom-up into it; each
// device finds the one below it (its default I/O target).
#include "manager.h"

#include <plat/trace.h>
#include <wpp/trace.h>

namespace plat::pnp {
namespace {

const char* RoleText(StackRole role) {
    switch (role) {
    case StackRole::Pdo: return " (PDO)";
    case StackRole::LowerFilter: return " (lower filter)";
    case StackRole::Function: return "";
    case StackRole::UpperFilter: return " (upper filter)";
    }
    return "";
}

// Takes no lock itself: Stack and BuildStack call it with M().lock held, since it walks
// node->stack. The PDO comes first, then the layers bottom-up.
std::vector<StackMember> Members(const Node* node) {
    std::vector<StackMember> members;
    if (node->pdo != nullptr) members.push_back({StackRole::Pdo, node->pdo->Service()});
    for (const Layer& layer : node->stack) members.push_back({layer.role, layer.driver->service});
    return members;
}

// Removes the layers top-down (each torn down, then deleted) and releases
// their drivers once the removal is reported.
std::vector<LoadedDriver*> RemoveLayers(Node* node, bool surprise) {
    // Collects the drivers topmost first, so layers A, B give {B, A}. Nothing is released here;
    // the caller does that.
    std::vector<LoadedDriver*> drivers;
    for (;;) {
        Layer top;
        {
            // The lock covers only the look at the top layer. Remove runs without it, because
            // M().lock is not recursive and Below or BeginSendBelow, called during a teardown,
            // takes it again.
            std::lock_guard<std::mutex> g(M().lock);
            if (node->stack.empty()) break;
            top = node->stack.back();
        }
        top.device->Remove(surprise);  // the layer stays visible below the ones above until here
        {
            std::lock_guard<std::mutex> g(M().lock);
            node->stack.pop_back();
        }
        drivers.push_back(top.driver);
    }
    return drivers;
}

std::string FunctionService(const std::vector<LayerSpec>& specs) {
    for (const LayerSpec& spec : specs)
        if (spec.role == StackRole::Function) return spec.service;
    return {};
}

void ReleaseDrivers(const std::vector<LoadedDriver*>& drivers) {
    for (LoadedDriver* driver : drivers) ReleaseDriver(driver);
}

// Loads each service of the stack; on failure the ones loaded are released.
NTSTATUS LoadStackDrivers(Node* node, const std::vector<LayerSpec>& specs, std::vector<LoadedDriver*>* drivers,
                          std::string* failed) {
    for (const LayerSpec& spec : specs) {
        DriverBinding binding;
        LoadedDriver* driver = nullptr;
        NTSTATUS status =
            FindService(spec.service, &binding) ? LoadDriver(binding, &driver) : STATUS_OBJECT_NAME_NOT_FOUND;
        if (NT_SUCCESS(status)) {
            // Each spec adds one count and one entry in drivers, so a service named twice is
            // listed, and later released, twice.
            ++driver->devices;
            drivers->push_back(driver);
            continue;
        }
        plat::trace::Write("PnP", TRACE_LEVEL_ERROR, 0,
                           node->Path() + ": driver " + spec.service + " of its stack not loaded: " + StatusText(status));
        ReleaseDrivers(*drivers);
        // BuildStack releases this same list on any failure. Left filled, it would send each
        // driver to ReleaseDriver a second time.
        drivers->clear();
        *failed = spec.service;
        return status;
    }
    return STATUS_SUCCESS;
}

// Add-device bottom-up: each new device sits on top of the ones before it.
NTSTATUS AddLayers(Node* node, const std::vector<LayerSpec>& specs, const std::vector<LoadedDriver*>& drivers,
                   std::string* failed) {
    // Needs drivers[i] to belong to specs[i], which LoadStackDrivers ensures by pushing one driver
    // per spec in order.
    for (size_t i = 0; i < specs.size(); ++i) {
        Emit(EventKind::AddDevice, node, specs[i].service, "");
        PDRIVER_OBJECT driver = &drivers[i]->object;
        PDEVICE_OBJECT created = nullptr;
        NTSTATUS status = driver->AddDevice ? driver->AddDevice(driver, node->Pdo(), &created) : STATUS_INVALID_DEVICE_REQUEST;
        DeviceObject* device = DeviceObjectOf(created);
        // A driver may report success without having created a device. That must count as a
        // failure, because StartLayers and RemoveLayers dereference the device of every layer.
        if (NT_SUCCESS(status) && device == nullptr) status = STATUS_INVALID_DEVICE_STATE;
        if (!NT_SUCCESS(status)) {
            *failed = specs[i].service;
            return status;
        }
        // The device joins the stack only after AddDevice returned. With A in the stack and B
        // being added, BelowLocked already answers A for B through its fallback, and gives the
        // same answer once B is pushed.
        std::lock_guard<std::mutex> g(M().lock);
        node->stack.push_back({device, drivers[i], specs[i].role});
    }
    return STATUS_SUCCESS;
}

NTSTATUS StartLayers(Node* node, std::string* failed) {
    std::vector<Layer> layers;
    {
        std::lock_guard<std::mutex> g(M().lock);
        // Works on a copy so that Start runs without the lock.
        layers = node->stack;
    }
    for (const Layer& layer : layers) {
        NTSTATUS status = layer.device->Start();
        // Stops at the first failure and leaves the lower layers started. Undoing that is up to
        // the caller: BuildStack removes the layers, RebalanceStack fails the node.
        if (!NT_SUCCESS(status)) {
            *failed = layer.driver->service;
            return status;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

std::string StackText(const std::vector<StackMember>& stack) {
    std::string text;
    // Gives text such as "bus (PDO) > func > filt (upper filter)", bottom to top; a function
    // driver carries no suffix.
    for (const StackMember& m : stack) text += (text.empty() ? "" : " > ") + m.service + RoleText(m.role);
    return text;
}

std::vector<StackMember> Stack(const Node* node) {
    std::lock_guard<std::mutex> g(M().lock);
    return node && node->started ? Members(node) : std::vector<StackMember>{};
}

// A bus driver's child: its PDO starts before any driver above it.
bool StartPdo(Node* node) {
    // A node without a PDO has nothing to start. Once pdoStarted is set, building the stack again
    // does not start the PDO twice, while a failed start is tried again on the next call.
    if (node->pdo == nullptr || node->pdoStarted) return true;
    NTSTATUS status = node->pdo->Start();
    std::lock_guard<std::mutex> g(M().lock);
    node->pdoStarted = NT_SUCCESS(status);
    if (!node->pdoStarted) node->lastStart = status;
    return node->pdoStarted;
}

void BuildStack(Node* node) {
    if (!StartPdo(node)) {
        Emit(EventKind::StartFailed, node, "", "PDO: " + StatusText(LastStartStatus(node)));
        return;
    }
    const std::vector<LayerSpec> specs = InstallStack(node);
    // Without matching drivers a node that has a PDO still counts as started, with the PDO as its
    // whole stack. One without a PDO gets STATUS_NO_SUCH_DEVICE.
    if (specs.empty()) {
        std::string stack;
        {
            std::lock_guard<std::mutex> g(M().lock);
            node->lastStart = node->pdo ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
            node->started = node->pdo != nullptr;
            stack = StackText(Members(node));
        }
        Emit(EventKind::Note, node, "", "no driver matches the hardware ids" + (stack.empty() ? "" : "; stack " + stack));
        return;
    }
    std::string failed;
    std::vector<LoadedDriver*> drivers;
    // All drivers are loaded before the first AddDevice, so a missing one fails the node before
    // any layer exists. Each later step runs only if the one before succeeded, and failed names
    // the service that stopped the chain.
    NTSTATUS status = LoadStackDrivers(node, specs, &drivers, &failed);
    if (NT_SUCCESS(status)) status = AddLayers(node, specs, drivers, &failed);
    if (NT_SUCCESS(status)) status = StartLayers(node, &failed);
    std::string stack;
    {
        std::lock_guard<std::mutex> g(M().lock);
        node->lastStart = status;
        // Set only after every layer has started. Until then TopOfStack returns null, so requests
        // from outside cannot reach a half-started stack.
        node->started = NT_SUCCESS(status);
        stack = StackText(Members(node));
    }
    if (NT_SUCCESS(status)) {
        Emit(EventKind::Started, node, FunctionService(specs), StatusText(status) + ", stack " + stack);
        return;
    }
    // A failed add or start fails the node: what was added goes, top-down.
    RemoveLayers(node, false);
    Emit(EventKind::StartFailed, node, failed, StatusText(status));
    // Uses the full list, not the one RemoveLayers returned: if the second of three adds fails,
    // only one layer was removed but three drivers were loaded.
    ReleaseDrivers(drivers);
}

std::vector<LoadedDriver*> RemoveStack(Node* node, bool surprise) {
    {
        std::lock_guard<std::mutex> g(M().lock);
        node->started = false;  // no new senders from here on
        // Opens remember the generation they were made on. One made at 4 no longer matches at 5,
        // so BeginSendTo refuses it even after a new stack is built on the same node.
        ++node->stackGeneration;
    }
    // The caller owns the returned list and hands it to ReleaseStackDrivers when the drivers may
    // go.
    return RemoveLayers(node, surprise);
}

void ReleaseStackDrivers(const std::vector<LoadedDriver*>& drivers) { ReleaseDrivers(drivers); }

// Rebalance: every device agrees to stop (top-down), then the stack stops
// top-down and starts again bottom-up. False when a device refused.
bool RebalanceStack(Node* node) {
    std::vector<Layer> layers;
    {
        std::lock_guard<std::mutex> g(M().lock);
        if (!node->started) return true;
        layers = node->stack;
    }
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
        if (!it->device->QueryStop()) return false;
    // A separate pass, so that no device is stopped before all have agreed.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) it->device->Stop();
    std::string failed;
    NTSTATUS status = StartLayers(node, &failed);
    if (!NT_SUCCESS(status)) {
        plat::trace::Write("PnP", TRACE_LEVEL_ERROR, 0,
                           node->Path() + ": restart after rebalance failed in " + failed + ": " + StatusText(status));
        // A failed restart is reported through the node. The result is still true, as false means
        // only that a device refused.
        node->Failed(false);
    }
    return true;
}

// Takes no lock; BeginSendTo calls it with M().lock held, so that the device cannot leave the
// stack before it is registered as a sender's target.
DeviceObject* TopOfStack(const Node* node) {
    if (!node->started) return nullptr;
    return node->stack.empty() ? node->pdo : node->stack.back().device;
}

DeviceObject* Node::BelowLocked(DeviceObject* device) {
    // With PDO P and layers A, B: P has nothing below it, A gets P and B gets A.
    if (device == pdo) return nullptr;
    for (size_t i = 0; i < stack.size(); ++i)
        if (stack[i].device == device) return i == 0 ? pdo : stack[i - 1].device;
    return stack.empty() ? pdo : stack.back().device;  // being added: on top of the stack
}

DeviceObject* Node::Below(DeviceObject* device) {
    std::lock_guard<std::mutex> g(M().lock);
    return BelowLocked(device);
}

NTSTATUS Node::BeginSendBelow(DeviceObject* device, DeviceObject** lower) {
    std::lock_guard<std::mutex> g(M().lock);
    *lower = BelowLocked(device);
    // Lookup and BeginSend happen under one lock, so the layer cannot be popped in between.
    // Success with a null *lower means that nothing lies below, so callers must check the pointer
    // as well as the status.
    if (*lower == nullptr || (*lower)->BeginSend()) return STATUS_SUCCESS;
    *lower = nullptr;
    return STATUS_INVALID_DEVICE_STATE;
}

std::vector<DeviceObject*> Node::PowerOrder() {
    std::lock_guard<std::mutex> g(M().lock);
    return PowerOrderLocked();
}

std::vector<DeviceObject*> Node::PowerOrderLocked() const {
    std::vector<DeviceObject*> devices;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) devices.push_back(it->device);
    if (pdo != nullptr) devices.push_back(pdo);
    return devices;
}

void Node::PowerDownStack(DEVICE_POWER_STATE target) {
    // Devices already out of D0 are skipped and keep the state they are in.
    for (DeviceObject* device : PowerOrder())
        if (device->InD0()) device->LeaveD0(target);
}

NTSTATUS Node::PowerUpStack(DEVICE_POWER_STATE previous) {
    std::vector<DeviceObject*> devices = PowerOrder();
    // Walks the top-down list backwards, so each device returns after the one below it. On a
    // failure the devices above are left as they were.
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        if ((*it)->InD0()) continue;
        NTSTATUS status = (*it)->ReturnToD0(previous);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

void Node::SendToBus(Irp* irp) {
    if (irp->major != IrpMajor::DeviceControl && irp->major != IrpMajor::InternalDeviceControl) {
        CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    // The low two bits of a control code are its transfer method. METHOD_NEITHER is 3, so a code
    // ending in binary 11 takes its input from type3InputBuffer.
    const void* in = (irp->ioControlCode & 3) == METHOD_NEITHER ? irp->type3InputBuffer : irp->systemBuffer;
    void* out = irp->Buffered() ? irp->systemBuffer : irp->userBuffer;
    size_t information = 0;
    NTSTATUS status = bus_->DeviceControl(irp->ioControlCode,
                                          {static_cast<const std::uint8_t*>(in), in ? irp->inputLength : 0},
                                          {static_cast<std::uint8_t*>(out), out ? irp->outputLength : 0}, &information);
    if (status == STATUS_PENDING) {
        plat::trace::Write("PnP", TRACE_LEVEL_ERROR, 0,
                           path_ + ": the bus side answered a device control with STATUS_PENDING");
        // The IRP is completed right below, whatever the bus answered, so a pending status cannot
        // be passed on. It becomes an error with no output bytes.
        status = STATUS_INTERNAL_ERROR;
        information = 0;
    }
    CompleteIrp(irp, status, information);
}

}  // namespace plat::pnp
