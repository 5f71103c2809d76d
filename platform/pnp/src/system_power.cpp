// The system's power: sleep (S1 to S4) and resume, and the wake signals of
// devices. Going to sleep the started stacks leave D0 children first, each
// through its power policy owner; resuming they return parents first. A
// stack without an owner simply follows. The sleeping state is set before the
// first stack leaves D0, so that no idle transition runs in between.
#include "manager.h"

#include <algorithm>
#include <atomic>

namespace plat::pnp {
namespace {

std::atomic<SYSTEM_POWER_STATE> systemState{PowerSystemWorking};

// Stacks without an owner that the sleep took out of D0 (PnP thread).
std::vector<Node*>& Followers() {
    static auto* nodes = new std::vector<Node*>;
    return *nodes;
}

// The started nodes under `node`, parents before their children. Lock held.
void PreOrder(Node* node, std::vector<Node*>* out) {
    if (node->removed) return;
    if (node->started) out->push_back(node);
    for (Node* child : node->children) PreOrder(child, out);
}

std::vector<Node*> TreeOrder() {
    std::lock_guard<std::mutex> g(M().lock);
    std::vector<Node*> order;
    for (auto& n : M().nodes)
        if (n->parent == nullptr) PreOrder(n.get(), &order);
    return order;
}

// The stack's power policy owner (PnP thread, or the lock held).
DeviceObject* PolicyOwner(const std::vector<DeviceObject*>& topDown) {
    for (DeviceObject* device : topDown)
        if (device->PowerPolicyOwner()) return device;
    return nullptr;
}

std::string StateName(SYSTEM_POWER_STATE state) {
    return state == PowerSystemHibernate ? "S4" : "S" + std::to_string(state - PowerSystemWorking);
}

void Sleep(SYSTEM_POWER_STATE state) {
    if (systemState != PowerSystemWorking) return;
    systemState = state;
    Emit(EventKind::Note, nullptr, "", "system sleeping (" + StateName(state) + ")");
    const std::vector<Node*> order = TreeOrder();
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (DeviceObject* owner = PolicyOwner((*it)->PowerOrder())) {
            owner->EnterSystemSleep();
        } else {
            (*it)->PowerDownStack(PowerDeviceD3);
            Followers().push_back(*it);
        }
    }
}

void Resume() {
    if (systemState == PowerSystemWorking) return;
    systemState = PowerSystemWorking;
    Emit(EventKind::Note, nullptr, "", "system working (S0)");
    std::vector<Node*> followers;
    followers.swap(Followers());
    for (Node* node : TreeOrder()) {
        if (DeviceObject* owner = PolicyOwner(node->PowerOrder())) {
            owner->LeaveSystemSleep();
        } else if (std::find(followers.begin(), followers.end(), node) != followers.end() &&
                   !NT_SUCCESS(node->PowerUpStack(PowerDeviceD3))) {
            node->Failed(false);
        }
    }
}

}  // namespace

void SleepSystem(SYSTEM_POWER_STATE state) {
    if (state < PowerSystemSleeping1 || state > PowerSystemHibernate) {
        Emit(EventKind::Note, nullptr, "", "SleepSystem: " + std::to_string(state) + " is not a sleeping state");
        return;
    }
    Post([state] { Sleep(state); });
}

void WakeSystem() { Post(Resume); }

SYSTEM_POWER_STATE SystemPowerState() { return systemState; }

void SignalWake(Node* node) {
    if (node == nullptr) return;
    Post([node] {
        bool started;
        {
            std::lock_guard<std::mutex> g(M().lock);
            started = node->started;
        }
        DeviceObject* owner = started ? PolicyOwner(node->PowerOrder()) : nullptr;
        if (owner == nullptr || !owner->CompleteWaitWake(STATUS_SUCCESS))
            Emit(EventKind::Note, node, "", "wake signal with no wake armed");
    });
}

bool WakeArmed(const Node* node) {
    if (node == nullptr) return false;
    std::lock_guard<std::mutex> g(M().lock);
    DeviceObject* owner = PolicyOwner(node->PowerOrderLocked());
    return owner != nullptr && owner->WakeArmed();
}

}  // namespace plat::pnp
