// Static child devices: a bus driver's PDOs, their nodes in the device tree,
// the parent's static child list, and requests forwarded to the parent.
#include "device.h"
#include "driver.h"
#include "queue.h"
#include "ustr.h"

#include <plat/text.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace fx {
namespace {

// Live PDO init blocks (allocated, not yet consumed or freed).
struct PdoInits {
    // Guards the set only, not the contents of the blocks in it.
    std::mutex lock;
    // Matched by address alone, so a pointer can be tested before anything behind it is read.
    std::unordered_set<const WDFDEVICE_INIT*> live;
};
// Built on first use, which C++ makes thread-safe for a local static, and never deleted, so a
// lookup during process teardown still finds it.
PdoInits& Inits() {
    static auto* inits = new PdoInits;
    return *inits;
}

// What the PDO answers as its node's bus side.
class PdoBus : public plat::pnp::BusSide {
public:
    // Copies what it needs out of the init block, because FinishPdoCreate frees that block while
    // the node goes on using this object.
    PdoBus(const WDFDEVICE_INIT& init, std::optional<PNP_BUS_INFORMATION> busInformation)
        : hardwareIds_(init.hardwareIds), description_(init.description), location_(init.location),
          busInformation_(busInformation) {
        // Compatible ids go behind the hardware ids in one list: hardware ids A, B and compatible
        // id C are reported as A, B, C.
        hardwareIds_.insert(hardwareIds_.end(), init.compatibleIds.begin(), init.compatibleIds.end());
    }
    // Comes after construction because the node, and this object with it, is made before the
    // device exists.
    void Attach(std::shared_ptr<Device*> alive) { alive_ = std::move(alive); }

    std::vector<std::u16string> HardwareIds() override { return hardwareIds_; }
    NTSTATUS QueryInterface(const GUID& guid, USHORT size, USHORT version, INTERFACE* out) override {
        // There are two ways to have no device: no cell attached yet, or a cell that holds null.
        // Both end in STATUS_NOT_SUPPORTED.
        Device* pdo = alive_ ? *alive_ : nullptr;
        return pdo ? fx::QueryInterface(pdo, guid, size, version, out) : STATUS_NOT_SUPPORTED;
    }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> RawResources() override { return {}; }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> TranslatedResources() override { return {}; }
    std::u16string Description() override { return description_; }
    std::u16string Location() override { return location_; }
    // Returns false and leaves *information untouched when the parent had set nothing by the time
    // the node was made.
    bool BusInformation(PNP_BUS_INFORMATION* information) override {
        if (!busInformation_) return false;
        *information = *busInformation_;
        return true;
    }

private:
    std::vector<std::u16string> hardwareIds_;
    std::u16string description_;
    std::u16string location_;
    // A snapshot: a later WdfDeviceSetBusInformationForChildren does not reach nodes that already
    // exist.
    std::optional<PNP_BUS_INFORMATION> busInformation_;
    std::shared_ptr<Device*> alive_;
};

// The gate in front of the setters. A block passes only at PASSIVE_LEVEL and while it is in the
// live set, so one that was already freed or consumed faults here before it is dereferenced.
WDFDEVICE_INIT* CheckPdoInit(PWDFDEVICE_INIT init, const char* function) {
    if (!AtPassive(function)) return nullptr;
    if (!IsPdoInit(init)) {
        Fault("%s: %p is not a PDO init block from WdfPdoInitAllocate", function, static_cast<void*>(init));
        return nullptr;
    }
    return init;
}

// Writes *out only on success, so a rejected string leaves the earlier value in place. `out` may
// be null only if `init` is null too, because the block check then returns before the write.
NTSTATUS TakeString(PWDFDEVICE_INIT init, PCUNICODE_STRING text, const char* function, std::u16string* out) {
    if (CheckPdoInit(init, function) == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    bool ok = false;
    std::u16string value = FromUnicode(text, &ok);
    // An empty string is refused like a malformed one, so a successful call always stores some
    // text.
    if (!ok || value.empty()) {
        Note("%s: missing or malformed string", function);
        return STATUS_INVALID_PARAMETER;
    }
    *out = std::move(value);
    return STATUS_SUCCESS;
}

// Reads under the PDO's own childLock, the lock under which DetachStaticChildren clears the
// pointer. Null means the parent has gone.
Device* ParentOfPdo(Device* pdo) {
    std::lock_guard<std::recursive_mutex> g(pdo->childLock);
    return pdo->Pdo().parent;
}

}  // namespace

bool IsPdoInit(const WDFDEVICE_INIT* init) {
    std::lock_guard<std::mutex> g(Inits().lock);
    return init != nullptr && Inits().live.count(init) != 0;
}

// Whoever erases the entry deletes the block: of two calls for one block only the first gets a
// count of 1, and a pointer that is not in the set is left alone.
void FreePdoInit(WDFDEVICE_INIT* init) {
    {
        std::lock_guard<std::mutex> g(Inits().lock);
        if (Inits().live.erase(init) == 0) return;
    }
    delete init;
}

// First half of creating a PDO, run before the device object exists. It leaves the new node in
// init->node for FinishPdoCreate; on failure the block stays live and still belongs to the caller.
NTSTATUS PreparePdoNode(WDFDEVICE_INIT* init) {
    if (init->deviceId.empty() || init->hardwareIds.empty()) {
        Note("WdfDeviceCreate: a PDO needs a device id and a hardware id");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::optional<PNP_BUS_INFORMATION> busInformation;
    {
        // Held only for the copy and dropped before CreateChild is called.
        std::lock_guard<std::recursive_mutex> g(init->parent->childLock);
        busInformation = init->parent->childBusInformation;
    }
    auto bus = std::make_shared<PdoBus>(*init, busInformation);
    // Device id BUS\DEV without an instance id gives BUS\DEV\0, with instance id 3 it gives
    // BUS\DEV\3. Two children with the same device id therefore need instance ids to get different
    // paths.
    const std::u16string path = init->deviceId + u"\\" + (init->instanceId.empty() ? u"0" : init->instanceId);
    init->node = init->parent->Node().CreateChild(plat::text::ToUtf8(path), bus);
    return init->node != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Second half of creating a PDO. The cast holds because PreparePdoNode gave this node a PdoBus;
// from here on the bus side can reach the device.
void FinishPdoCreate(WDFDEVICE_INIT* init, Device* pdo) {
    static_cast<PdoBus&>(init->node->Bus()).Attach(pdo->Alive());
    // Has to come last: the block is deleted here, and init->node is read from it above.
    FreePdoInit(init);
}

// Cuts the parent/child links from whichever end goes first: a PDO takes itself off its parent's
// list, any other device orphans and unplugs the children on its own list.
void DetachStaticChildren(Device* device) {
    if (device->IsPdo()) {
        // Null when the parent went first and already orphaned this PDO; there is no list left to
        // leave.
        if (Device* parent = ParentOfPdo(device)) {
            std::lock_guard<std::recursive_mutex> g(parent->childLock);
            std::erase(parent->staticChildren, device);
        }
        return;
    }
    // The list is swapped out under the lock and walked without it, so the parent's childLock is
    // not held while a child's lock is taken or its node is unplugged.
    std::vector<Device*> orphans;
    {
        std::lock_guard<std::recursive_mutex> g(device->childLock);
        orphans.swap(device->staticChildren);
    }
    for (Device* child : orphans) {
        {
            std::lock_guard<std::recursive_mutex> g(child->childLock);
            // Cleared before the unplug, so whatever the unplug sets off already sees an orphan
            // and does not reach back to the departing parent.
            child->Pdo().parent = nullptr;
        }
        child->Node().UnplugChild();
    }
}

// Tells whether a driver may delete the object itself. Kinds without a case of their own are
// refused.
bool DeletableByDriver(Object* object) {
    switch (object->kind()) {
    case Kind::Device: {
        auto* device = static_cast<Device*>(object);
        // Only a PDO that was not yet handed to WdfFdoAddStaticChild qualifies; once it is Present
        // or Missing the answer is no.
        return device->IsPdo() && device->Pdo().presence == Device::PdoState::Presence::Created;
    }
    case Kind::Request: return static_cast<Request*>(object)->Created();
    case Kind::IoTarget: return !static_cast<IoTarget*>(object)->Local();
    default: return false;
    }
}

}  // namespace fx

// ------------------------------------------------------------------ init

PWDFDEVICE_INIT WdfPdoInitAllocate(WDFDEVICE parentDevice) {
    if (!fx::AtPassive("WdfPdoInitAllocate")) return nullptr;
    auto* parent = fx::Get<fx::Device>(parentDevice, "WdfPdoInitAllocate");
    if (parent == nullptr) return nullptr;
    if (parent->IsPdo()) {
        fx::Note("WdfPdoInitAllocate: the parent must be a function device");
        return nullptr;
    }
    auto* init = new (std::nothrow) WDFDEVICE_INIT;
    if (init == nullptr) return nullptr;
    init->driver = parent->Owner();
    init->parent = parent;
    init->powerPolicyOwner = false;
    // The _INIT helpers zero each table and stamp its Size, so a driver that registers no
    // callbacks still leaves well-formed tables.
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&init->pnp);
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&init->policy);
    // Registered last: no setter accepts the block before its fields are filled in.
    std::lock_guard<std::mutex> g(fx::Inits().lock);
    fx::Inits().live.insert(init);
    return init;
}

// A block that FinishPdoCreate has consumed is no longer live, so freeing it again after a
// successful create does nothing.
void WdfDeviceInitFree(PWDFDEVICE_INIT deviceInit) {
    if (fx::AtPassive("WdfDeviceInitFree") && fx::IsPdoInit(deviceInit)) fx::FreePdoInit(deviceInit);
}

NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING deviceId) {
    // The conditional avoids forming a member address from a null block. TakeString rejects the
    // null block first, so it does not write through the null target.
    return fx::TakeString(deviceInit, deviceId, "WdfPdoInitAssignDeviceID", deviceInit ? &deviceInit->deviceId : nullptr);
}

NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING instanceId) {
    return fx::TakeString(deviceInit, instanceId, "WdfPdoInitAssignInstanceID",
                          deviceInit ? &deviceInit->instanceId : nullptr);
}

NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING hardwareId) {
    std::u16string id;
    NTSTATUS status = fx::TakeString(deviceInit, hardwareId, "WdfPdoInitAddHardwareID", &id);
    // Ids add up over calls in call order, and duplicates are kept.
    if (NT_SUCCESS(status)) deviceInit->hardwareIds.push_back(std::move(id));
    return status;
}

NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING compatibleId) {
    std::u16string id;
    NTSTATUS status = fx::TakeString(deviceInit, compatibleId, "WdfPdoInitAddCompatibleID", &id);
    // Kept apart from the hardware ids until PdoBus joins them, so a compatible id alone does not
    // satisfy the hardware id check in PreparePdoNode.
    if (NT_SUCCESS(status)) deviceInit->compatibleIds.push_back(std::move(id));
    return status;
}

// Takes both strings before storing either, so a bad location leaves the earlier description in
// place too. The locale is not looked at: a second call replaces the texts of the first.
NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING deviceDescription,
                                 PCUNICODE_STRING deviceLocation, LCID) {
    std::u16string description;
    std::u16string location;
    NTSTATUS status = fx::TakeString(deviceInit, deviceDescription, "WdfPdoInitAddDeviceText", &description);
    if (NT_SUCCESS(status)) status = fx::TakeString(deviceInit, deviceLocation, "WdfPdoInitAddDeviceText", &location);
    if (!NT_SUCCESS(status)) return status;
    deviceInit->description = std::move(description);
    deviceInit->location = std::move(location);
    return STATUS_SUCCESS;
}

void WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT deviceInit, LCID) {
    fx::CheckPdoInit(deviceInit, "WdfPdoInitSetDefaultLocale");
}

// The class GUID has to be given, but only the raw flag is kept from the call.
NTSTATUS WdfPdoInitAssignRawDevice(PWDFDEVICE_INIT deviceInit, const GUID* deviceClassGuid) {
    if (fx::CheckPdoInit(deviceInit, "WdfPdoInitAssignRawDevice") == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (deviceClassGuid == nullptr) return STATUS_INVALID_PARAMETER;
    deviceInit->raw = true;
    return STATUS_SUCCESS;
}

// Forwarding is opt-in: WdfRequestForwardToParentDeviceIoQueue turns down a PDO that does not have
// this flag.
void WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT deviceInit) {
    if (auto* init = fx::CheckPdoInit(deviceInit, "WdfPdoInitAllowForwardingRequestToParent"))
        init->forwardToParent = true;
}

// ------------------------------------------------------------------ static child list

void WdfDeviceSetBusInformationForChildren(WDFDEVICE device, PPNP_BUS_INFORMATION busInformation) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceSetBusInformationForChildren");
    if (d == nullptr) return;
    if (busInformation == nullptr) {
        fx::Fault("WdfDeviceSetBusInformationForChildren: no bus information");
        return;
    }
    std::lock_guard<std::recursive_mutex> g(d->childLock);
    // Takes effect for children whose nodes are made from now on, since PreparePdoNode copies the
    // value into each of them.
    d->childBusInformation = *busInformation;
}

// Moves a PDO from Created to Present, lists it and plugs in its node. A second call for the same
// child fails, because the child is no longer Created.
NTSTATUS WdfFdoAddStaticChild(WDFDEVICE fdo, WDFDEVICE child) {
    if (!fx::AtPassive("WdfFdoAddStaticChild")) return STATUS_INVALID_DEVICE_STATE;
    auto* parent = fx::Get<fx::Device>(fdo, "WdfFdoAddStaticChild");
    auto* pdo = fx::Get<fx::Device>(child, "WdfFdoAddStaticChild");
    if (parent == nullptr || pdo == nullptr) return STATUS_INVALID_HANDLE;
    {
        std::lock_guard<std::recursive_mutex> g(parent->childLock);
        // IsPdo is tested first, so the PDO state is read only for a device that has one.
        if (!pdo->IsPdo() || pdo->Pdo().parent != parent ||
            pdo->Pdo().presence != fx::Device::PdoState::Presence::Created) {
            fx::Note("WdfFdoAddStaticChild: %p is not a new child of %p", static_cast<void*>(pdo),
                     static_cast<void*>(parent));
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // State and list change under one hold of the lock, so an iteration does not meet a listed
        // child still marked Created.
        pdo->Pdo().presence = fx::Device::PdoState::Presence::Present;
        parent->staticChildren.push_back(pdo);
    }
    // Plugged in after the lock is dropped, so the parent's childLock is not held by this function
    // during that work.
    pdo->Node().PlugChild(pdo);
    return STATUS_SUCCESS;
}

// The lock stays held after the return. It is recursive, so the same thread can go on to call
// WdfFdoRetrieveNextStaticChild or WdfPdoMarkMissing, which take it again.
void WdfFdoLockStaticChildListForIteration(WDFDEVICE fdo) {
    if (auto* parent = fx::Get<fx::Device>(fdo, "WdfFdoLockStaticChildListForIteration")) parent->childLock.lock();
}

// Must run on the thread that locked, once for each lock call, as a recursive mutex requires.
void WdfFdoUnlockStaticChildListFromIteration(WDFDEVICE fdo) {
    if (auto* parent = fx::Get<fx::Device>(fdo, "WdfFdoUnlockStaticChildListFromIteration")) parent->childLock.unlock();
}

// Stateless iteration: the previous child marks the position, and null starts at the head. Callers
// hold the iteration lock between calls, since a child that left the list meanwhile ends the walk
// early.
WDFDEVICE WdfFdoRetrieveNextStaticChild(WDFDEVICE fdo, WDFDEVICE previousChild, ULONG flags) {
    auto* parent = fx::Get<fx::Device>(fdo, "WdfFdoRetrieveNextStaticChild");
    if (parent == nullptr || !(flags & WdfRetrieveAllChildren)) return nullptr;
    std::lock_guard<std::recursive_mutex> g(parent->childLock);
    auto& children = parent->staticChildren;
    auto it = children.begin();
    if (previousChild != nullptr) {
        it = std::find(children.begin(), children.end(), fx::Lookup(previousChild));
        if (it == children.end()) return nullptr;
        ++it;
    }
    // Every listed child counts as either missing or added. With WdfRetrieveMissingChildren alone,
    // a list of Present, Missing, Present yields just the second.
    const auto selected = [flags](fx::Device* child) {
        const bool missing = child->Pdo().presence == fx::Device::PdoState::Presence::Missing;
        return (flags & (missing ? WdfRetrieveMissingChildren : WdfRetrieveAddedChildren)) != 0;
    };
    it = std::find_if(it, children.end(), selected);
    return it == children.end() ? nullptr : (*it)->H();
}

NTSTATUS WdfPdoMarkMissing(WDFDEVICE device) {
    auto* pdo = fx::Get<fx::Device>(device, "WdfPdoMarkMissing");
    if (pdo == nullptr) return STATUS_INVALID_HANDLE;
    fx::Device* parent = pdo->IsPdo() ? fx::ParentOfPdo(pdo) : nullptr;
    if (parent == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    {
        std::lock_guard<std::recursive_mutex> g(parent->childLock);
        // Only Present turns into Missing. A child that was not added yet, or is missing already,
        // gets STATUS_NO_SUCH_DEVICE, so this function unplugs a node only once.
        if (pdo->Pdo().presence != fx::Device::PdoState::Presence::Present) return STATUS_NO_SUCH_DEVICE;
        // It stays on the parent's list until it is removed: a parent that goes
        // first must still find it to orphan it.
        pdo->Pdo().presence = fx::Device::PdoState::Presence::Missing;
    }
    pdo->Node().UnplugChild();
    return STATUS_SUCCESS;
}

// Returns null both for a device that is not a PDO and for a PDO whose parent has gone.
WDFDEVICE WdfPdoGetParent(WDFDEVICE device) {
    auto* pdo = fx::Get<fx::Device>(device, "WdfPdoGetParent");
    fx::Device* parent = pdo != nullptr && pdo->IsPdo() ? fx::ParentOfPdo(pdo) : nullptr;
    return parent != nullptr ? parent->H() : nullptr;
}

// ------------------------------------------------------------------ forwarding

NTSTATUS WdfRequestForwardToParentDeviceIoQueue(WDFREQUEST request, WDFQUEUE parentDeviceQueue,
                                                PWDF_REQUEST_FORWARD_OPTIONS forwardOptions) {
    auto* r = fx::Get<fx::Request>(request, "WdfRequestForwardToParentDeviceIoQueue");
    auto* target = fx::Get<fx::Queue>(parentDeviceQueue, "WdfRequestForwardToParentDeviceIoQueue");
    if (r == nullptr || target == nullptr) return STATUS_INVALID_HANDLE;
    if (forwardOptions == nullptr || forwardOptions->Size != sizeof(WDF_REQUEST_FORWARD_OPTIONS)) {
        fx::Note("WdfRequestForwardToParentDeviceIoQueue: missing options or wrong Size");
        return STATUS_INVALID_PARAMETER;
    }
    // The right to forward is judged by the device whose queue holds the request now; a request in
    // no queue has no such device and is refused.
    fx::Queue* source = r->CurrentQueue();
    fx::Device* child = source != nullptr ? source->Owner() : nullptr;
    // The target has to belong to the direct parent: a queue of the grandparent or of a sibling is
    // turned down.
    if (child == nullptr || !child->IsPdo() || !child->Pdo().forwardToParent ||
        fx::ParentOfPdo(child) != target->Owner()) {
        fx::Note("WdfRequestForwardToParentDeviceIoQueue: the request's device may not forward to that queue");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return fx::ForwardRequest(r, target, "WdfRequestForwardToParentDeviceIoQueue");
}
