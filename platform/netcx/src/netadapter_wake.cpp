// Wake sources and wake reasons: the bitmap patterns the host adds for an
// adapter, within what the adapter declared and only when the device's
// preview callback accepts them, listed for the driver when it arms; and
// the reasons the driver reports for a wake, kept for the host.
#include "adapter_state.h"
#include "diag.h"
#include "mbbcx_state.h"

#include <list>
#include <map>

namespace netcx {
namespace {

// Only the address matters: it is the key under which the init and later the device carry the
// callbacks pointer. The value is not read here.
int callbacksCookie;  // the device's NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS, carried from its init

// The address of a record is the handle given to the driver, so a record must not be moved or
// copied elsewhere while it is in use.
struct WakeSourceRecord {
    NETADAPTER adapter = nullptr;
    NET_WAKE_SOURCE_TYPE type = NetWakeSourceTypeBitmapPattern;
    ULONG id = 0;
    std::vector<UCHAR> pattern;
    std::vector<UCHAR> mask;
    bool previewing = true;  // not listed until the preview accepted it
};

struct WakeDevice {
    // A list, because its nodes keep their addresses when others are added or erased; a vector
    // would invalidate handles as it grew.
    std::list<WakeSourceRecord> sources;
    std::vector<NETWAKESOURCE> listed;  // the last list handed out
    std::unique_ptr<NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS> callbacks;
};

std::map<WDFDEVICE, WakeDevice>& WakeDevices() {  // Lock() held
    static std::map<WDFDEVICE, WakeDevice> devices;
    return devices;
}

// Callbacks configured on inits whose devices do not exist yet; Lock() held.
std::list<std::unique_ptr<NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS>>& Configured() {
    // These entries own the copies, while the init data holds just the raw pointer. WakeOf finds
    // an entry by that pointer and moves it out.
    static std::list<std::unique_ptr<NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS>> configured;
    return configured;
}

NETWAKESOURCE HandleOf(WakeSourceRecord& record) { return reinterpret_cast<NETWAKESOURCE>(&record); }

// The wake source behind a handle (Lock() held), or NULL with a fault.
WakeSourceRecord* Source(NETWAKESOURCE source, const char* function) {
    // Compares addresses and does not dereference the handle until it matches a record. Records
    // still in preview are found too, so the preview callback can query the source it is asked
    // about.
    for (auto& [device, wake] : WakeDevices())
        for (WakeSourceRecord& record : wake.sources)
            if (HandleOf(record) == source) return &record;
    Fault("%s: %p is not a wake source", function, static_cast<void*>(source));
    return nullptr;
}

// The device's wake record, its callbacks taken over from the init on first use (Lock() held).
WakeDevice& WakeOf(WDFDEVICE device, NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS* configured) {
    WakeDevice& wake = WakeDevices()[device];
    // Without configured callbacks the record has none, and AddWakePattern then accepts patterns
    // without a preview.
    if (wake.callbacks == nullptr && configured != nullptr) {
        for (auto it = Configured().begin(); it != Configured().end(); ++it) {
            if (it->get() != configured) continue;
            wake.callbacks = std::move(*it);
            // Erasing frees just the emptied node, since the callbacks were moved out. It also
            // invalidates the iterator, hence the break.
            Configured().erase(it);
            break;
        }
    }
    return wake;
}

// Reasons are appended in the order reported. If FindAdapter returns nothing, the reason is
// dropped.
void RecordReason(NETADAPTER adapter, plat::netadapter::WakeReason reason, const char* function) {
    std::lock_guard lock(Lock());
    if (AdapterRecord* record = FindAdapter(adapter, function)) record->wakeReasons.push_back(std::move(reason));
}

}  // namespace

// Frees the device's patterns, its callbacks and the last list handed out, so handles and list
// pointers of this device end here.
void ForgetWake(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    WakeDevices().erase(device);
}

}  // namespace netcx

using namespace netcx;

void NetDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT deviceInit,
                                               const NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS* callbacks) {
    if (deviceInit == nullptr || callbacks == nullptr || callbacks->Size != sizeof(*callbacks)) {
        Fault("NetDeviceInitSetPowerPolicyEventCallbacks: a NULL init or callbacks of the wrong size");
        return;
    }
    // Copied, so the caller's structure need not outlive this call. Moving the unique_ptr below
    // keeps the address stored in the init valid.
    auto copy = std::make_unique<NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS>(*callbacks);
    PlatWdfCxDeviceInitSetData(deviceInit, &callbacksCookie, copy.get());
    std::lock_guard lock(Lock());
    Configured().push_back(std::move(copy));
}

void NetDeviceGetWakeSourceList(WDFDEVICE device, NET_WAKE_SOURCE_LIST* list) {
    if (list == nullptr) {
        Fault("NetDeviceGetWakeSourceList: NULL list");
        return;
    }
    std::lock_guard lock(Lock());
    WakeDevice& wake = WakeDevices()[device];
    // The driver receives a pointer into this vector, so each call for a device invalidates the
    // list returned by the previous one.
    wake.listed.clear();
    // Sources whose adapter is no longer live stay in the record but are left out of the list.
    for (WakeSourceRecord& record : wake.sources)
        if (!record.previewing && LiveAdapter(record.adapter) != nullptr) wake.listed.push_back(HandleOf(record));
    list->Count = wake.listed.size();
    list->Sources = wake.listed.data();
}

NET_WAKE_SOURCE_TYPE NetWakeSourceGetType(NETWAKESOURCE wakeSource) {
    std::lock_guard lock(Lock());
    WakeSourceRecord* record = Source(wakeSource, "NetWakeSourceGetType");
    // An unknown handle also yields the bitmap type, so the fault is the sole sign of failure.
    return record != nullptr ? record->type : NetWakeSourceTypeBitmapPattern;
}

NETADAPTER NetWakeSourceGetAdapter(NETWAKESOURCE wakeSource) {
    std::lock_guard lock(Lock());
    WakeSourceRecord* record = Source(wakeSource, "NetWakeSourceGetAdapter");
    return record != nullptr ? record->adapter : nullptr;
}

void NetWakeSourceGetBitmapParameters(NETWAKESOURCE wakeSource, NET_WAKE_SOURCE_BITMAP_PARAMETERS* parameters) {
    constexpr const char* function = "NetWakeSourceGetBitmapParameters";
    // The caller must set Size before the call; nothing is written on a mismatch.
    if (parameters == nullptr || parameters->Size != sizeof(*parameters)) {
        Fault("%s: parameters of the wrong size", function);
        return;
    }
    std::lock_guard lock(Lock());
    WakeSourceRecord* record = Source(wakeSource, function);
    if (record == nullptr) return;
    if (record->type != NetWakeSourceTypeBitmapPattern) {
        Fault("%s: source %p is not a bitmap pattern", function, static_cast<void*>(wakeSource));
        return;
    }
    // Pattern and Mask point into the record rather than to copies, so they last no longer than
    // the source itself.
    parameters->Id = record->id;
    parameters->Pattern = record->pattern.data();
    parameters->PatternSize = record->pattern.size();
    parameters->Mask = record->mask.data();
    parameters->MaskSize = record->mask.size();
}

void NetAdapterReportWakeReasonPacket(NETADAPTER adapter, const NET_ADAPTER_WAKE_REASON_PACKET* reason) {
    constexpr const char* function = "NetAdapterReportWakeReasonPacket";
    if (reason == nullptr || reason->Size != sizeof(*reason) || reason->WakePacket == nullptr) {
        Fault("%s: a reason of the wrong size or without its packet", function);
        return;
    }
    size_t size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(WdfMemoryGetBuffer(reason->WakePacket, &size));
    plat::netadapter::WakeReason recorded;
    recorded.packet = true;
    recorded.patternId = reason->PatternId;
    // The bytes are copied, so the record does not depend on the driver's memory object. The
    // original size is taken as the driver states it and may differ from the number of bytes
    // saved.
    if (bytes != nullptr) recorded.saved.assign(bytes, bytes + size);
    recorded.originalSize = reason->OriginalPacketSize;
    RecordReason(adapter, std::move(recorded), function);
}

void NetAdapterReportWakeReasonMediaChange(NETADAPTER adapter, NET_IF_MEDIA_CONNECT_STATE mediaState) {
    plat::netadapter::WakeReason recorded;
    recorded.mediaState = mediaState;
    RecordReason(adapter, std::move(recorded), "NetAdapterReportWakeReasonMediaChange");
}

namespace plat::netadapter {

// Adds the pattern in three steps: validate and insert it as previewing under the lock, ask the
// driver without the lock, then publish or erase it under the lock again.
NTSTATUS AddWakePattern(NETADAPTER adapter, ULONG id, std::span<const std::uint8_t> pattern,
                        std::span<const std::uint8_t> mask) {
    WDFDEVICE device = nullptr;
    NETWAKESOURCE handle = nullptr;
    EVT_NET_DEVICE_PREVIEW_WAKE_SOURCE* preview = nullptr;
    {
        std::lock_guard lock(Lock());
        AdapterRecord* record = LiveAdapter(adapter);
        if (record == nullptr) return STATUS_NO_SUCH_DEVICE;
        device = record->view.device;
    }
    auto* configured = static_cast<NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS*>(
        PlatWdfCxDeviceGetData(device, &callbacksCookie));
    {
        std::lock_guard lock(Lock());
        // Looked up again because the lock was released for the platform call, and the adapter may
        // have gone in between.
        AdapterRecord* record = LiveAdapter(adapter);
        if (record == nullptr) return STATUS_NO_SUCH_DEVICE;
        const auto& caps = record->view.wakeBitmap;
        if (!caps || !caps->BitmapPattern) return STATUS_NOT_SUPPORTED;
        // The mask has one bit per pattern byte, rounded up to whole bytes: a maximum of 20
        // pattern bytes allows (20 + 7) / 8 = 3 mask bytes.
        if (pattern.empty() || pattern.size() > caps->MaximumPatternSize ||
            mask.size() > (caps->MaximumPatternSize + 7) / 8)
            return STATUS_INVALID_PARAMETER;
        WakeDevice& wake = WakeOf(device, configured);
        std::uint64_t count = 0;
        // Ids are unique per adapter, not per device. Patterns still in preview count as well, so
        // concurrent calls can neither share an id nor exceed the maximum.
        for (const WakeSourceRecord& source : wake.sources) {
            if (source.adapter != adapter) continue;
            if (source.id == id) return STATUS_INVALID_PARAMETER;
            ++count;
        }
        if (count >= caps->MaximumPatternCount) return STATUS_INSUFFICIENT_RESOURCES;
        // Inserted before the preview so that the handle already resolves when the driver queries
        // it.
        WakeSourceRecord& added = wake.sources.emplace_back();
        added.adapter = adapter;
        added.id = id;
        added.pattern.assign(pattern.begin(), pattern.end());
        added.mask.assign(mask.begin(), mask.end());
        handle = HandleOf(added);
        if (wake.callbacks != nullptr) preview = wake.callbacks->EvtDevicePreviewWakeSource;
    }
    // Called without the lock, because the NetWakeSource getters the driver may use here take it
    // themselves.
    const NTSTATUS status = preview != nullptr ? preview(device, handle) : STATUS_SUCCESS;
    std::lock_guard lock(Lock());
    WakeDevice& wake = WakeDevices()[device];
    // Searched by handle again, since ForgetWake may have erased the record during the preview.
    for (auto it = wake.sources.begin(); it != wake.sources.end(); ++it) {
        if (HandleOf(*it) != handle) continue;
        // A failure status from the driver removes the pattern and is returned to the host,
        // leaving the id free for another attempt.
        if (NT_SUCCESS(status)) it->previewing = false;
        else wake.sources.erase(it);
        break;
    }
    return status;
}

// Searches every device, as the caller names just the adapter. A pattern still in preview is not
// removed and gives false, like an unknown id.
bool RemoveWakePattern(NETADAPTER adapter, ULONG id) {
    std::lock_guard lock(Lock());
    for (auto& [device, wake] : WakeDevices()) {
        const auto removed = std::erase_if(wake.sources, [&](const WakeSourceRecord& source) {
            return source.adapter == adapter && source.id == id && !source.previewing;
        });
        if (removed != 0) return true;
    }
    return false;
}

std::vector<WakeReason> WakeReasons(NETADAPTER adapter) {
    std::lock_guard lock(Lock());
    AdapterRecord* record = LiveAdapter(adapter);
    // Returns a copy and keeps the reasons, so a second call reports them again. An adapter that
    // is gone gives the same empty result as one without reasons.
    return record != nullptr ? record->wakeReasons : std::vector<WakeReason>{};
}

}  // namespace plat::netadapter
