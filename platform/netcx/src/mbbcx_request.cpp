// MBBREQUEST: one fragment on its way to or from the driver. A request stays
// pending until the driver completes it, exactly once; the host that made it
// waits for that on the platform clock.
#include "diag.h"
#include "mbbcx_state.h"

#include <atomic>
#include <map>

namespace netcx {
namespace {

// Requests the driver holds, by handle; Lock() held.
std::map<MBBREQUEST, std::shared_ptr<MbbRequestRecord>>& Pending() {
    static std::map<MBBREQUEST, std::shared_ptr<MbbRequestRecord>> pending;
    return pending;
}

MBBREQUEST HandleOf(const MbbRequestRecord* record) {
    return reinterpret_cast<MBBREQUEST>(const_cast<MbbRequestRecord*>(record));
}

GUID NextCorrelationId() {
    static std::atomic<ULONG> next{1};
    return {next.fetch_add(1), 0x4D42, 0x4358, {0x52, 0x45, 0x51, 0x55, 0x45, 0x53, 0x54, 0x00}};
}

// The pending request behind `request` (Lock() held), or NULL with a fault.
MbbRequestRecord* PendingRecord(MBBREQUEST request, const char* function) {
    auto it = Pending().find(request);
    if (it != Pending().end()) return it->second.get();
    Fault("%s: %p is not a pending MBBREQUEST (completed already, or never given)", function,
          static_cast<void*>(request));
    return nullptr;
}

void Complete(MBBREQUEST request, NTSTATUS status, size_t information, const char* function) {
    std::lock_guard lock(Lock());
    if (PendingRecord(request, function) == nullptr) return;
    auto it = Pending().find(request);
    std::shared_ptr<MbbRequestRecord> record = it->second;
    Pending().erase(it);
    if (information > record->buffer.size()) {
        Fault("%s: %zu bytes reported for a buffer of %zu", function, information, record->buffer.size());
        information = record->buffer.size();
    }
    if (status == STATUS_PENDING) {
        Fault("%s: STATUS_PENDING is not a completion status", function);
        status = STATUS_UNSUCCESSFUL;
    }
    record->information = information;
    record->status = status;
    KeSetEvent(&record->completed, 0, FALSE);
}

}  // namespace

// Each request holds a power reference on the device while it runs: an
// idle device comes back to D0 for it before the driver sees it.
RequestOutcome RunRequest(const MbbDeviceRecord& device, bool receive, std::vector<std::uint8_t> buffer,
                          std::int64_t timeout) {
    const NTSTATUS power = WdfDeviceStopIdle(device.device, TRUE);
    if (!NT_SUCCESS(power)) return {power, {}};
    RequestOutcome outcome = HandOver(device, receive, std::move(buffer), timeout);
    WdfDeviceResumeIdle(device.device);
    return outcome;
}

RequestOutcome HandOver(const MbbDeviceRecord& device, bool receive, std::vector<std::uint8_t> buffer,
                        std::int64_t timeout) {
    auto record = std::make_shared<MbbRequestRecord>();
    record->device = device.device;
    record->receive = receive;
    record->buffer = std::move(buffer);
    record->correlationId = NextCorrelationId();
    KeInitializeEvent(&record->completed, NotificationEvent, FALSE);
    const MBBREQUEST handle = HandleOf(record.get());
    {
        std::lock_guard lock(Lock());
        Pending().emplace(handle, record);
    }
    if (receive)
        device.config.EvtMbbDeviceReceiveMbimFragment(device.device, handle);
    else
        device.config.EvtMbbDeviceSendMbimFragment(device.device, handle);
    LARGE_INTEGER wait;
    wait.QuadPart = -timeout;
    KeWaitForSingleObject(&record->completed, Executive, KernelMode, FALSE, &wait);
    std::lock_guard lock(Lock());
    if (record->status == STATUS_PENDING) return {STATUS_TIMEOUT, {}};  // the driver may still use the buffer
    record->buffer.resize(record->information);
    return {record->status, std::move(record->buffer)};
}

void ReleaseRequests(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    for (auto it = Pending().begin(); it != Pending().end();) {
        if (it->second->device != device) {
            ++it;
            continue;
        }
        Note("device %p removed with an MBBREQUEST still pending", static_cast<void*>(device));
        it->second->status = STATUS_DEVICE_REMOVED;
        KeSetEvent(&it->second->completed, 0, FALSE);
        it = Pending().erase(it);
    }
}

}  // namespace netcx

using namespace netcx;

PVOID MbbRequestGetBuffer(MBBREQUEST request, size_t* bufferSize) {
    std::lock_guard lock(Lock());
    MbbRequestRecord* record = PendingRecord(request, "MbbRequestGetBuffer");
    if (bufferSize != nullptr) *bufferSize = record ? record->buffer.size() : 0;
    return record ? record->buffer.data() : nullptr;
}

GUID MbbRequestGetCorrelationId(MBBREQUEST request) {
    std::lock_guard lock(Lock());
    MbbRequestRecord* record = PendingRecord(request, "MbbRequestGetCorrelationId");
    return record ? record->correlationId : GUID{};
}

void MbbRequestComplete(MBBREQUEST request, NTSTATUS status) {
    Complete(request, status, 0, "MbbRequestComplete");
}

void MbbRequestCompleteWithInformation(MBBREQUEST request, NTSTATUS status, size_t information) {
    Complete(request, status, information, "MbbRequestCompleteWithInformation");
}
