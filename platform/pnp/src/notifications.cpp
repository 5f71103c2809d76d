// Target-device change notifications and the query before an orderly
// removal: the drivers that opened a device of the subtree hear of it first
// and may veto, then the stack's devices (top-down) may; a veto cancels the
// removal for everyone asked. Once a stack is gone, however it went, the
// openers hear of it.
#include "manager.h"

#include <plat/trace.h>
#include <wpp/trace.h>

#include <map>

namespace plat::pnp {
namespace {

struct Registration {
    Node* node;
    TargetNotification notification;
};

// Callbacks run under the recursive lock, so that after Unregister returns
// its callbacks are not running (a callback may unregister itself).
struct Registrations {
    std::recursive_mutex lock;
    int next = 1;
    std::map<int, Registration> entries;
};
Registrations& R() {
    static auto* r = new Registrations;
    return *r;
}

std::vector<int> TokensFor(Node* node) {
    std::vector<int> tokens;
    for (const auto& [token, entry] : R().entries)
        if (entry.node == node) tokens.push_back(token);
    return tokens;
}

// The subtree, children before their parents.
void Subtree(Node* node, std::vector<Node*>* nodes) {
    std::vector<Node*> children;
    {
        std::lock_guard<std::mutex> g(M().lock);
        if (node->removed) return;
        children = node->children;
    }
    for (Node* child : children) Subtree(child, nodes);
    nodes->push_back(node);
}

std::vector<DeviceObject*> TopDown(Node* node) {
    std::lock_guard<std::mutex> g(M().lock);
    std::vector<DeviceObject*> devices;
    for (auto it = node->stack.rbegin(); it != node->stack.rend(); ++it) devices.push_back(it->device);
    if (node->pdo != nullptr) devices.push_back(node->pdo);
    return devices;
}

}  // namespace

int RegisterTargetNotification(Node* node, TargetNotification notification) {
    std::lock_guard<std::recursive_mutex> g(R().lock);
    const int token = R().next++;
    R().entries[token] = {node, std::move(notification)};
    return token;
}

void UnregisterTargetNotification(int token) {
    std::lock_guard<std::recursive_mutex> g(R().lock);
    R().entries.erase(token);
}

NTSTATUS QueryRemoveTree(Node* node) {
    std::vector<Node*> nodes;
    Subtree(node, &nodes);
    std::lock_guard<std::recursive_mutex> g(R().lock);
    std::vector<int> asked;
    std::vector<DeviceObject*> queried;
    NTSTATUS veto = STATUS_SUCCESS;
    for (Node* n : nodes) {
        for (int token : TokensFor(n)) {
            auto it = R().entries.find(token);
            if (it == R().entries.end()) continue;  // an earlier callback unregistered it
            asked.push_back(token);
            auto query = it->second.notification.queryRemove;
            veto = query ? query() : STATUS_SUCCESS;
            if (!NT_SUCCESS(veto)) break;
        }
        if (!NT_SUCCESS(veto)) break;
        for (DeviceObject* device : TopDown(n)) {
            queried.push_back(device);
            veto = device->QueryRemove();
            if (!NT_SUCCESS(veto)) break;
        }
        if (!NT_SUCCESS(veto)) break;
    }
    if (NT_SUCCESS(veto)) return STATUS_SUCCESS;
    Emit(EventKind::Note, node, "", "removal vetoed: " + StatusText(veto));
    for (DeviceObject* device : queried) device->CancelRemove();
    for (int token : asked) {
        auto it = R().entries.find(token);
        if (it == R().entries.end()) continue;
        auto canceled = it->second.notification.removeCanceled;  // it may unregister itself
        if (canceled) canceled();
    }
    return veto;
}

void NotifyRemoveComplete(Node* node) {
    std::lock_guard<std::recursive_mutex> g(R().lock);
    for (int token : TokensFor(node)) {
        auto it = R().entries.find(token);
        if (it == R().entries.end()) continue;
        auto complete = it->second.notification.removeComplete;  // it may unregister itself
        if (complete) complete();
    }
}

}  // namespace plat::pnp
