// The mobile broadband extension's adapters and device-service session
// data: it asks the driver for one adapter per data session and deletes it
// when the session goes; session data pends until the driver completes it.
#include "adapter_state.h"
#include "diag.h"
#include "mbbcx_state.h"

#include <plat/mbbcx.h>
#include <plat/pool.h>

#include <map>

namespace netcx {
namespace {

constexpr ULONG kSessionDataTag = MakePoolTag("MbbD");

// Shared by the thread waiting in SendSessionData and the pending map, so erasing the map entry on
// completion does not free the event the waiter still uses.
struct SessionDataRecord {
    WDFDEVICE device = nullptr;
    KEVENT completed{};
    NTSTATUS status = STATUS_PENDING;
};

std::map<WDFMEMORY, std::shared_ptr<SessionDataRecord>>& PendingData() {  // Lock() held
    static std::map<WDFMEMORY, std::shared_ptr<SessionDataRecord>> pending;
    return pending;
}

// Takes Lock() itself, so the caller must not hold it. The shared pointer keeps the record usable
// after the lock is released.
std::shared_ptr<MbbDeviceRecord> Device(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    return FindDevice(device);
}

}  // namespace

void ReleaseSessionData(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    for (auto it = PendingData().begin(); it != PendingData().end();) {
        if (it->second->device != device) {
            ++it;
            continue;
        }
        // The status is written before the event is set, so a woken SendSessionData reads the
        // final value and leaves the memory to the device.
        it->second->status = STATUS_DEVICE_REMOVED;
        KeSetEvent(&it->second->completed, 0, FALSE);
        it = PendingData().erase(it);
    }
}

}  // namespace netcx

using namespace netcx;

NTSTATUS MbbAdapterInitialize(NETADAPTER adapter) {
    std::lock_guard lock(Lock());
    AdapterRecord* record = FindAdapter(adapter, "MbbAdapterInitialize");
    if (record == nullptr) return STATUS_INVALID_HANDLE;
    if (record->view.started) {
        Fault("MbbAdapterInitialize: adapter %p already started", static_cast<void*>(adapter));
        return STATUS_INVALID_DEVICE_STATE;
    }
    record->mbbInitialized = true;
    return STATUS_SUCCESS;
}

ULONG MbbAdapterGetSessionId(NETADAPTER adapter) {
    std::lock_guard lock(Lock());
    AdapterRecord* record = FindAdapter(adapter, "MbbAdapterGetSessionId");
    // A driver that asks too early gets the fault and still receives the session id.
    if (record != nullptr && !record->mbbInitialized)
        Fault("MbbAdapterGetSessionId: adapter %p before MbbAdapterInitialize", static_cast<void*>(adapter));
    return record != nullptr ? record->view.sessionId : 0;
}

void MbbDeviceSendDeviceServiceSessionDataComplete(WDFMEMORY data, NTSTATUS status) {
    std::lock_guard lock(Lock());
    auto it = PendingData().find(data);
    if (it == PendingData().end()) {
        Fault("MbbDeviceSendDeviceServiceSessionDataComplete: %p is not pending session data (completed already?)",
              static_cast<void*>(data));
        return;
    }
    // STATUS_PENDING would look like a timeout to the waiter, so it is replaced and the wait ends
    // with a failure.
    if (status == STATUS_PENDING) {
        Fault("MbbDeviceSendDeviceServiceSessionDataComplete: STATUS_PENDING is not a completion status");
        status = STATUS_UNSUCCESSFUL;
    }
    it->second->status = status;
    KeSetEvent(&it->second->completed, 0, FALSE);
    PendingData().erase(it);
}

namespace plat::mbbcx {

AdapterOutcome CreateAdapter(WDFDEVICE device, ULONG sessionId) {
    auto record = Device(device);
    if (record == nullptr) return {STATUS_NO_SUCH_DEVICE, nullptr};
    NETADAPTER_INIT init;
    init.device = device;
    init.sessionId = sessionId;
    // Called without Lock(), because the driver is expected to call MbbAdapterInitialize from here
    // and that takes the lock.
    const NTSTATUS status = record->config.EvtMbbDeviceCreateAdapter(device, &init);
    if (!NT_SUCCESS(status)) {
        // The driver may have made the adapter before it failed. It is taken down here, so a
        // failed outcome carries no handle for the caller to delete.
        if (init.created != nullptr) {
            StopDatapath(init.created);
            WdfObjectDelete(init.created);
        }
        return {status, nullptr};
    }
    if (init.created == nullptr) {
        Fault("EvtMbbDeviceCreateAdapter: success without an adapter for session %u", sessionId);
        return {STATUS_UNSUCCESSFUL, nullptr};
    }
    return {status, init.created};
}

void DeleteAdapter(NETADAPTER adapter) {
    // A handle without a live view is ignored, so deleting an adapter that is already gone does
    // nothing.
    if (!plat::netadapter::View(adapter)) return;
    NetAdapterStop(adapter);
    WdfObjectDelete(adapter);
}

NTSTATUS SendSessionData(WDFDEVICE device, ULONG sessionId, std::span<const std::uint8_t> data, std::int64_t timeout) {
    auto record = Device(device);
    if (record == nullptr) return STATUS_NO_SUCH_DEVICE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    // Empty data still gets a one-byte block, since WDF does not accept a zero size; nothing is
    // copied into it.
    NTSTATUS status = PlatWdfMemoryCreate(WdfDeviceGetDriver(device), &attributes, NonPagedPoolNx, kSessionDataTag,
                                          data.empty() ? 1 : data.size(), &memory, &buffer);
    if (!NT_SUCCESS(status)) return status;
    if (!data.empty()) RtlCopyMemory(buffer, data.data(), data.size());
    auto pending = std::make_shared<SessionDataRecord>();
    pending->device = device;
    KeInitializeEvent(&pending->completed, NotificationEvent, FALSE);
    {
        std::lock_guard lock(Lock());
        // Registered before the driver is called, because the driver may complete the data inside
        // the callback and the completion must find it here.
        PendingData().emplace(memory, pending);
    }
    record->config.EvtMbbDeviceSendDeviceServiceSessionData(device, sessionId, memory);
    LARGE_INTEGER wait;
    // Negative means relative to now: a timeout of 500 waits until 500 units from the call.
    wait.QuadPart = -timeout;
    KeWaitForSingleObject(&pending->completed, Executive, KernelMode, FALSE, &wait);
    {
        std::lock_guard lock(Lock());
        status = pending->status;
    }
    // Still pending, or the device went: the memory stays with (or went with) the device.
    if (status == STATUS_PENDING) return STATUS_TIMEOUT;
    // Deleted here once the driver has completed it. After a timeout the entry stays in the map,
    // so a late completion is still accepted.
    if (status != STATUS_DEVICE_REMOVED) WdfObjectDelete(memory);
    return status;
}

}  // namespace plat::mbbcx
