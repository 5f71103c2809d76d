// The power framework: device registrations and the directed power requests
// the OS makes, each delivered on a thread of its own. Unregistering waits
// for the callbacks running on other threads.
#include <plat/pofx.h>
#include <plat/routines.h>
#include <plat/threads.h>

#include <nt/wdm.h>

#include "diag.h"
#include "irql.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace plat::nt;

// A driver's POHANDLE is the plain address of this record. The map holds one shared reference and
// each running callback thread another, so the record outlives its removal from the map while a
// callback still uses it.
struct POX_DEVICE_RECORD {
    const void* node = nullptr;
    PPO_FX_DIRECTED_POWER_UP_CALLBACK powerUp = nullptr;
    PPO_FX_DIRECTED_POWER_DOWN_CALLBACK powerDown = nullptr;
    PVOID context = nullptr;
    plat::pofx::Status status;
    int running = 0;  // callbacks in progress
    // Finished threads stay here too, until PoFxUnregisterDevice joins them.
    std::vector<std::thread> calls;
};

namespace {

struct Framework {
    std::mutex lock;
    std::condition_variable idle;  // a callback finished
    std::map<const void*, std::shared_ptr<POX_DEVICE_RECORD>> devices;  // by PnP node
    Framework() {
        plat::routines::Register("PoFxCompleteDirectedPowerDown",
                                 reinterpret_cast<void*>(PoFxCompleteDirectedPowerDown));
    }
};

// Never destroyed, so a callback thread still running at exit can take the lock. Being created on
// first call, it also works during static initialization, whichever source file is initialized
// first.
Framework& F() {
    static auto* framework = new Framework;
    return *framework;
}

// Registers the exported routine before any driver looks for it.
[[maybe_unused]] const bool registered = (F(), true);

// Lock held. The record behind a handle, or nullptr (a fault) for a stale one.
POX_DEVICE_RECORD* Find(POHANDLE handle, const char* function) {
    // Only addresses are compared and the handle is never dereferenced, so a stale one ends in the
    // fault below rather than a read of freed memory.
    for (auto& [node, record] : F().devices)
        if (record.get() == handle) return record.get();
    Fault("%s: unknown power framework handle %p", function, static_cast<void*>(handle));
    return nullptr;
}

// Each component needs at least one idle state, and the deepest wakeable state is an index into
// them: with IdleStateCount 2, the values 0 and 1 pass and 2 is refused.
bool ValidRecord(const PO_FX_DEVICE_V3* device) {
    if (device->Version != PO_FX_VERSION_V3 || device->ComponentCount == 0) return false;
    for (ULONG i = 0; i < device->ComponentCount; ++i) {
        const PO_FX_COMPONENT_V2& component = device->Components[i];
        if (component.IdleStateCount == 0 || component.IdleStates == nullptr ||
            component.DeepestWakeableIdleState >= component.IdleStateCount)
            return false;
    }
    return true;
}

// Starts one directed request; the member pointer picks the power-up or power-down callback. False
// means that nothing was counted or started: the node is unknown, power management has not been
// started, or the driver gave no such callback.
template <typename Callback>
bool Deliver(const plat::pnp::Node* node, Callback POX_DEVICE_RECORD::*callback, bool down) {
    std::lock_guard g(F().lock);
    auto it = F().devices.find(node);
    if (it == F().devices.end()) return false;
    std::shared_ptr<POX_DEVICE_RECORD> record = it->second;  // kept by the call: an unregister may come from it
    Callback function = record.get()->*callback;
    if (!record->status.started || function == nullptr) return false;
    if (down) {
        ++record->status.powerDownRequests;
        // Set before the thread exists, so a callback that completes the power-down at once finds
        // it pending.
        record->status.powerDownPending = true;
    } else {
        ++record->status.powerUpRequests;
        record->status.powerUpPending = true;
    }
    // Counted here rather than in the new thread, so an unregister that gets the lock next already
    // waits for this call.
    ++record->running;
    PVOID context = record->context;
    // The thread is stored while the lock is held. PoFxUnregisterDevice searches this list under
    // the same lock, so when called from a callback it finds its own thread there.
    record->calls.emplace_back([record, function, context] {
        // Runs without the lock, because the callback may call back into PoFx routines that take
        // it.
        function(context, 0);
        std::lock_guard done(F().lock);
        --record->running;
        // Wakes an unregister waiting for the running count to fall.
        F().idle.notify_all();
    });
    return true;
}

}  // namespace

NTSTATUS PoFxRegisterDevice(PDEVICE_OBJECT pdo, PPO_FX_DEVICE device, POHANDLE* handle) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "PoFxRegisterDevice")) return STATUS_INVALID_DEVICE_STATE;
    if (pdo == nullptr || device == nullptr || handle == nullptr) {
        Note("PoFxRegisterDevice: missing PDO, record or handle");
        return STATUS_INVALID_PARAMETER;
    }
    const auto* record = static_cast<const PO_FX_DEVICE_V3*>(device);
    if (!ValidRecord(record)) {
        Note("PoFxRegisterDevice: version %u record with %u component(s) refused", record->Version,
             record->ComponentCount);
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard g(F().lock);
    // One registration per node: a second is refused and leaves the first untouched.
    if (F().devices.count(pdo->DeviceNode)) {
        Note("PoFxRegisterDevice: the device is registered already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto entry = std::make_shared<POX_DEVICE_RECORD>();
    entry->node = pdo->DeviceNode;
    entry->powerUp = record->DirectedPowerUpCallback;
    entry->powerDown = record->DirectedPowerDownCallback;
    entry->context = record->DeviceContext;
    entry->status.registered = true;
    *handle = entry.get();
    // From here the map owns the record, and the address already stored in the caller's handle
    // stays valid until it is unregistered.
    F().devices[pdo->DeviceNode] = std::move(entry);
    return STATUS_SUCCESS;
}

void PoFxStartDevicePowerManagement(POHANDLE handle) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "PoFxStartDevicePowerManagement")) return;
    std::lock_guard g(F().lock);
    // Until this flag is set, Deliver turns down every request for the device.
    if (POX_DEVICE_RECORD* record = Find(handle, "PoFxStartDevicePowerManagement")) record->status.started = true;
}

void PoFxReportDevicePoweredOn(POHANDLE handle) {
    if (!IrqlAtMost(DISPATCH_LEVEL, "PoFxReportDevicePoweredOn")) return;
    std::lock_guard g(F().lock);
    POX_DEVICE_RECORD* record = Find(handle, "PoFxReportDevicePoweredOn");
    if (record == nullptr) return;
    // A report counts even when no power-up was pending, unlike a power-down completion, which
    // must answer a request.
    ++record->status.poweredOnReports;
    record->status.powerUpPending = false;
}

void PoFxCompleteDirectedPowerDown(POHANDLE handle) {
    if (!IrqlAtMost(DISPATCH_LEVEL, "PoFxCompleteDirectedPowerDown")) return;
    std::lock_guard g(F().lock);
    POX_DEVICE_RECORD* record = Find(handle, "PoFxCompleteDirectedPowerDown");
    if (record == nullptr) return;
    // One completion answers the pending state, not each request: after two power-down requests in
    // a row, the first completion clears the flag and a second one faults.
    if (!record->status.powerDownPending) {
        Fault("PoFxCompleteDirectedPowerDown without a directed power-down pending");
        return;
    }
    record->status.powerDownPending = false;
    ++record->status.powerDownsCompleted;
}

void PoFxUnregisterDevice(POHANDLE handle) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "PoFxUnregisterDevice")) return;
    // Takes over the map's reference, so the record and its threads survive the erase and can be
    // dealt with after the lock is released.
    std::shared_ptr<POX_DEVICE_RECORD> gone;
    {
        std::unique_lock lock(F().lock);
        POX_DEVICE_RECORD* record = Find(handle, "PoFxUnregisterDevice");
        if (record == nullptr) return;
        const auto self = std::this_thread::get_id();
        const bool fromCallback = std::any_of(record->calls.begin(), record->calls.end(),
                                              [&](const std::thread& t) { return t.get_id() == self; });
        // A callback that unregisters its own device is itself counted as running, so it waits for
        // the count to reach 1; waiting for 0 would never end. A caller on another thread waits
        // for 0. The wait releases the lock, which finishing callbacks need to lower the count.
        F().idle.wait(lock, [&] { return record->running <= (fromCallback ? 1 : 0); });
        auto it = F().devices.find(record->node);
        gone = std::move(it->second);
        F().devices.erase(it);
    }
    // A std::thread destroyed while joinable terminates the process, so each one is joined or
    // handed on before the record goes. The current thread cannot join itself, hence Adopt.
    for (std::thread& call : gone->calls) {
        if (call.get_id() == std::this_thread::get_id()) plat::threads::Adopt(std::move(call));  // it ends right after this returns
        else call.join();
    }
}

namespace plat::pofx {

Status Query(const plat::pnp::Node* node) {
    std::lock_guard g(F().lock);
    auto it = F().devices.find(node);
    // Returns a copy made under the lock; an unregistered node gives a default Status.
    return it == F().devices.end() ? Status{} : it->second->status;
}

bool RequestDirectedPowerDown(const plat::pnp::Node* node) {
    return Deliver(node, &POX_DEVICE_RECORD::powerDown, true);
}

bool RequestDirectedPowerUp(const plat::pnp::Node* node) { return Deliver(node, &POX_DEVICE_RECORD::powerUp, false); }

std::size_t Registrations() {
    std::lock_guard g(F().lock);
    return F().devices.size();
}

}  // namespace plat::pofx
