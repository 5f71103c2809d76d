// Network adapters: framework objects under their device, with what their
// driver declares before NetAdapterStart and the host's offload settings.
#include "adapter_state.h"
#include "diag.h"
#include "mbbcx_state.h"

#include <plat/netadapter.h>

#include <memory>
#include <vector>

namespace netcx {
namespace {

int adapterCookie;  // marks the framework objects that are adapters

// Holds each record through unique_ptr, so a record's address stays the same while the vector
// grows or shrinks. A raw pointer taken from here is good only while Lock() is held, because
// AdapterDispose erases records under that lock.
std::vector<std::unique_ptr<AdapterRecord>>& Adapters() {  // Lock() held; oldest first
    static std::vector<std::unique_ptr<AdapterRecord>> adapters;
    return adapters;
}

// Runs as the dispose callback given to PlatWdfCxObjectCreate. An object that has no record yet
// simply erases nothing.
void AdapterDispose(WDFOBJECT object, PVOID) {
    {
        std::lock_guard lock(Lock());
        std::erase_if(Adapters(), [&](const auto& record) { return record->adapter == static_cast<NETADAPTER>(object); });
    }
    // Called after the inner scope has released the lock. Waiters then check again and find no
    // record for this adapter.
    NotifyWaiters();
}

// The record of an adapter its driver may still declare things for.
AdapterRecord* Declaring(NETADAPTER adapter, const char* function) {
    // The caller holds Lock(), since FindAdapter walks the shared list. Both a dead handle and a
    // started adapter come back as nullptr, so callers need one test only. NetAdapterStop clears
    // the started mark, which opens the adapter to declarations again.
    AdapterRecord* record = FindAdapter(adapter, function);
    if (record != nullptr && record->view.started) {
        Fault("%s: adapter %p already started", function, static_cast<void*>(adapter));
        return nullptr;
    }
    return record;
}

// The size must match exactly: a shorter and a longer block are refused alike, and NULL takes the
// same path. Callers copy the whole block only after this test, so a refused block leaves the
// earlier declaration in place.
template <class T>
bool SizedAs(const T* block, const char* function) {
    if (block != nullptr && block->Size == sizeof(T)) return true;
    Fault("%s: a capability block of the wrong size", function);
    return false;
}

// The handle the driver gets is the address of this function's own copy, so it is good only until
// the callback returns. Callers copy the callback and the state under Lock() and come here after
// releasing it: a driver that calls another NetAdapter function from the callback would otherwise
// block on a mutex its own thread holds.
void TellChecksum(NETADAPTER adapter, PFN_NET_ADAPTER_OFFLOAD_SET_CHECKSUM callback, OffloadState offload) {
    if (callback != nullptr) callback(adapter, reinterpret_cast<NETOFFLOAD>(&offload));
}

// Turns the handle made by TellChecksum back into the state behind it. NULL is reported and passed
// on as nullptr, which the three queries below answer with FALSE.
const OffloadState* Offload(NETOFFLOAD offload, const char* function) {
    if (offload == nullptr) Fault("%s: NULL offload", function);
    return reinterpret_cast<const OffloadState*>(offload);
}

}  // namespace

// Compares handles only and does not look inside them, so a handle whose adapter is gone can be
// asked about. It reports nothing, which suits the data path and the host's waits, where an
// adapter may vanish between two steps. The caller holds Lock() for as long as it uses the result.
AdapterRecord* LiveAdapter(NETADAPTER adapter) {
    for (const auto& record : Adapters())
        if (record->adapter == adapter) return record.get();
    return nullptr;
}

// The lookup for driver calls: a handle without a record is a driver error here and is reported
// under the calling function's name.
AdapterRecord* FindAdapter(NETADAPTER adapter, const char* function) {
    AdapterRecord* record = LiveAdapter(adapter);
    if (record == nullptr) Fault("%s: %p is not a live NETADAPTER", function, static_cast<void*>(adapter));
    return record;
}

}  // namespace netcx

using namespace netcx;

void NetAdapterInitSetDatapathCallbacks(NETADAPTER_INIT* adapterInit, const NET_ADAPTER_DATAPATH_CALLBACKS* callbacks) {
    if (adapterInit == nullptr || callbacks == nullptr || callbacks->Size != sizeof(*callbacks)) {
        Fault("NetAdapterInitSetDatapathCallbacks: a NULL init or a callback block of the wrong size");
        return;
    }
    adapterInit->datapath = *callbacks;
}

// The record is completed before it enters the shared list, so no other thread sees it half
// filled. The out pointer is written on success only.
NTSTATUS NetAdapterCreate(NETADAPTER_INIT* adapterInit, PWDF_OBJECT_ATTRIBUTES adapterAttributes, NETADAPTER* adapter) {
    if (adapterInit == nullptr || adapter == nullptr) {
        Fault("NetAdapterCreate: a NULL init or out pointer");
        return STATUS_INVALID_PARAMETER;
    }
    // The created handle doubles as the mark of a used init. It is set only at the end, so an
    // attempt that failed earlier leaves the init usable for another one.
    if (adapterInit->created != nullptr) {
        Fault("NetAdapterCreate: the init was used already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // MakeQueues calls these two callbacks without testing them, so an adapter must not come into
    // being without both.
    if (adapterInit->datapath.EvtAdapterCreateTxQueue == nullptr ||
        adapterInit->datapath.EvtAdapterCreateRxQueue == nullptr) {
        Note("NetAdapterCreate: the init has no data-path callbacks");
        return STATUS_INVALID_PARAMETER;
    }
    WDFOBJECT object = nullptr;
    const NTSTATUS status =
        PlatWdfCxObjectCreate(adapterInit->device, adapterAttributes, AdapterDispose, &adapterCookie, &object);
    if (!NT_SUCCESS(status)) return status;
    auto record = std::make_unique<AdapterRecord>();
    record->adapter = static_cast<NETADAPTER>(object);
    record->view.device = adapterInit->device;
    record->view.sessionId = adapterInit->sessionId;
    record->datapath = adapterInit->datapath;
    {
        std::lock_guard lock(Lock());
        Adapters().push_back(std::move(record));
    }
    adapterInit->created = static_cast<NETADAPTER>(object);
    *adapter = static_cast<NETADAPTER>(object);
    return STATUS_SUCCESS;
}

// Works in three steps: check and mark the adapter under the lock, tell the driver its checksum
// state without the lock, then build the queues if the device is powered. A queue that can't be
// made doesn't change the result here; StartDatapath leaves that status in the adapter's view.
NTSTATUS NetAdapterStart(NETADAPTER adapter) {
    PFN_NET_ADAPTER_OFFLOAD_SET_CHECKSUM setChecksum = nullptr;
    OffloadState offload;
    {
        std::lock_guard lock(Lock());
        AdapterRecord* record = Declaring(adapter, "NetAdapterStart");
        if (record == nullptr) return STATUS_INVALID_DEVICE_STATE;
        // StartDatapath reads the receive capabilities without testing for them and relies on this
        // check.
        if (!record->view.linkLayer || !record->view.tx || !record->view.rx) {
            Note("NetAdapterStart: adapter %p declared no link-layer or data-path capabilities",
                 static_cast<void*>(adapter));
            return STATUS_INVALID_DEVICE_STATE;
        }
        // Set in the same lock hold as the check, so of two racing starts the second is refused by
        // Declaring. It must also come before StartDatapathIfPowered, because StartDatapath
        // ignores an adapter that isn't started.
        record->view.started = true;
        if (record->view.checksum) {  // the host takes every checksum offload offered
            record->offload = {record->view.checksum->IPv4, record->view.checksum->Tcp, record->view.checksum->Udp};
            setChecksum = record->view.checksum->EvtAdapterOffloadSetChecksum;
            offload = record->offload;
        }
    }
    // With no checksum capabilities declared the callback is still nullptr and nothing is told.
    TellChecksum(adapter, setChecksum, offload);
    NotifyWaiters();
    // If the device is not in D0 this does nothing, and the next power-up makes the queues
    // instead.
    StartDatapathIfPowered(adapter);
    return STATUS_SUCCESS;
}

void NetAdapterStop(NETADAPTER adapter) {
    // Must run before the lock is taken: StopDatapath takes Lock() itself, and the mutex is not
    // recursive. It ignores an unknown adapter silently, so the report comes from FindAdapter
    // below.
    StopDatapath(adapter);
    std::lock_guard lock(Lock());
    if (AdapterRecord* record = FindAdapter(adapter, "NetAdapterStop")) record->view.started = false;
}

void NetAdapterSetLinkLayerCapabilities(NETADAPTER adapter, const NET_ADAPTER_LINK_LAYER_CAPABILITIES* capabilities) {
    std::lock_guard lock(Lock());
    AdapterRecord* record = Declaring(adapter, "NetAdapterSetLinkLayerCapabilities");
    // The size is looked at only when the adapter may still declare, so a late call gives one
    // report, not two.
    if (record != nullptr && SizedAs(capabilities, "NetAdapterSetLinkLayerCapabilities"))
        record->view.linkLayer = *capabilities;
}

void NetAdapterSetLinkLayerMtuSize(NETADAPTER adapter, ULONG mtuSize) {
    std::lock_guard lock(Lock());
    AdapterRecord* record = FindAdapter(adapter, "NetAdapterSetLinkLayerMtuSize");
    if (record != nullptr) record->view.mtu = mtuSize;  // may change while the adapter runs
}

namespace {

// The flag picks both the field and the rule: a permanent address goes through Declaring and is
// refused once the adapter has started, while the current address may change at any time. The
// whole structure is copied, and a length equal to the maximum is still accepted.
void SetAddress(NETADAPTER adapter, const NET_ADAPTER_LINK_LAYER_ADDRESS* address, bool permanent,
                const char* function) {
    std::lock_guard lock(Lock());
    AdapterRecord* record = permanent ? Declaring(adapter, function) : FindAdapter(adapter, function);
    if (record == nullptr) return;
    if (address == nullptr || address->Length > NET_ADAPTER_LINK_LAYER_ADDRESS_MAX_LENGTH) {
        Fault("%s: a NULL address or one longer than %u bytes", function, NET_ADAPTER_LINK_LAYER_ADDRESS_MAX_LENGTH);
        return;
    }
    (permanent ? record->view.permanentAddress : record->view.currentAddress) = *address;
}

}  // namespace

void NetAdapterSetPermanentLinkLayerAddress(NETADAPTER adapter, NET_ADAPTER_LINK_LAYER_ADDRESS* address) {
    SetAddress(adapter, address, true, "NetAdapterSetPermanentLinkLayerAddress");
}

void NetAdapterSetCurrentLinkLayerAddress(NETADAPTER adapter, NET_ADAPTER_LINK_LAYER_ADDRESS* address) {
    SetAddress(adapter, address, false, "NetAdapterSetCurrentLinkLayerAddress");
}

// Every check on both blocks comes before the first assignment, so the transmit and receive
// capabilities change together or not at all.
void NetAdapterSetDataPathCapabilities(NETADAPTER adapter, const NET_ADAPTER_TX_CAPABILITIES* txCapabilities,
                                       const NET_ADAPTER_RX_CAPABILITIES* rxCapabilities) {
    constexpr const char* function = "NetAdapterSetDataPathCapabilities";
    std::lock_guard lock(Lock());
    AdapterRecord* record = Declaring(adapter, function);
    if (record == nullptr || !SizedAs(txCapabilities, function) || !SizedAs(rxCapabilities, function)) return;
    if (txCapabilities->MaximumNumberOfQueues == 0 || rxCapabilities->MaximumNumberOfQueues == 0) {
        Fault("%s: an adapter needs at least one queue each way", function);
        return;
    }
    // ReturnRxBuffer and EndDatapath call the return routine without testing it, so
    // driver-allocated buffers are refused here when there is none.
    if (rxCapabilities->AllocationMode == NetRxFragmentBufferAllocationModeDriver &&
        rxCapabilities->EvtAdapterReturnRxBuffer == nullptr) {
        Fault("%s: driver-allocated receive buffers need a return routine", function);
        return;
    }
    record->view.tx = *txCapabilities;
    record->view.rx = *rxCapabilities;
}

void NetAdapterOffloadSetChecksumCapabilities(NETADAPTER adapter,
                                              const NET_ADAPTER_OFFLOAD_CHECKSUM_CAPABILITIES* capabilities) {
    constexpr const char* function = "NetAdapterOffloadSetChecksumCapabilities";
    std::lock_guard lock(Lock());
    AdapterRecord* record = Declaring(adapter, function);
    if (record == nullptr || !SizedAs(capabilities, function)) return;
    // NetAdapterStart and SetChecksumOffload read a null callback as "no checksum capabilities",
    // so a stored block must have one.
    if (capabilities->EvtAdapterOffloadSetChecksum == nullptr) {
        Fault("%s: no set-checksum callback", function);
        return;
    }
    record->view.checksum = *capabilities;
}

// This query and the two below read the copy TellChecksum made, so they need no lock, and the
// handle must not be kept beyond the set-checksum callback.
BOOLEAN NetOffloadIsChecksumIPv4Enabled(NETOFFLOAD offload) {
    const OffloadState* state = Offload(offload, "NetOffloadIsChecksumIPv4Enabled");
    return state != nullptr && state->ipv4;
}
BOOLEAN NetOffloadIsChecksumTcpEnabled(NETOFFLOAD offload) {
    const OffloadState* state = Offload(offload, "NetOffloadIsChecksumTcpEnabled");
    return state != nullptr && state->tcp;
}
BOOLEAN NetOffloadIsChecksumUdpEnabled(NETOFFLOAD offload) {
    const OffloadState* state = Offload(offload, "NetOffloadIsChecksumUdpEnabled");
    return state != nullptr && state->udp;
}

// Like the two wake setters below, it keeps the whole block. A second call before the start
// replaces the first.
void NetAdapterWakeSetMediaChangeCapabilities(NETADAPTER adapter,
                                              const NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES* capabilities) {
    constexpr const char* function = "NetAdapterWakeSetMediaChangeCapabilities";
    std::lock_guard lock(Lock());
    AdapterRecord* record = Declaring(adapter, function);
    if (record != nullptr && SizedAs(capabilities, function)) record->view.wakeMediaChange = *capabilities;
}

void NetAdapterWakeSetBitmapCapabilities(NETADAPTER adapter, const NET_ADAPTER_WAKE_BITMAP_CAPABILITIES* capabilities) {
    constexpr const char* function = "NetAdapterWakeSetBitmapCapabilities";
    std::lock_guard lock(Lock());
    AdapterRecord* record = Declaring(adapter, function);
    if (record != nullptr && SizedAs(capabilities, function)) record->view.wakeBitmap = *capabilities;
}

void NetAdapterWakeSetPacketFilterCapabilities(NETADAPTER adapter,
                                               const NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES* capabilities) {
    constexpr const char* function = "NetAdapterWakeSetPacketFilterCapabilities";
    std::lock_guard lock(Lock());
    AdapterRecord* record = Declaring(adapter, function);
    if (record != nullptr && SizedAs(capabilities, function)) record->view.wakePacketFilter = *capabilities;
}

// The configuration is the device's software key, opened for reading.
NTSTATUS NetAdapterOpenConfiguration(NETADAPTER adapter, PWDF_OBJECT_ATTRIBUTES configurationAttributes,
                                     NETCONFIGURATION* configuration) {
    if (configuration == nullptr) {
        Fault("NetAdapterOpenConfiguration: NULL out pointer");
        return STATUS_INVALID_PARAMETER;
    }
    WDFDEVICE device = nullptr;
    {
        std::lock_guard lock(Lock());
        AdapterRecord* record = FindAdapter(adapter, "NetAdapterOpenConfiguration");
        if (record == nullptr) return STATUS_INVALID_HANDLE;
        // Only the device handle is carried out of the lock, so the registry call runs without
        // holding up other users of the records.
        device = record->view.device;
    }
    WDFKEY key = nullptr;
    const NTSTATUS status =
        WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, configurationAttributes, &key);
    // The handle is the registry key itself under another type, with no wrapper around it.
    // NetConfigurationQueryString and NetConfigurationClose depend on that when they cast it back.
    if (NT_SUCCESS(status)) *configuration = reinterpret_cast<NETCONFIGURATION>(key);
    return status;
}

NTSTATUS NetConfigurationQueryString(NETCONFIGURATION configuration, PCUNICODE_STRING valueName,
                                     PWDF_OBJECT_ATTRIBUTES stringAttributes, WDFSTRING* string) {
    if (configuration == nullptr || string == nullptr) {
        Fault("NetConfigurationQueryString: NULL configuration or out pointer");
        return STATUS_INVALID_PARAMETER;
    }
    const auto key = reinterpret_cast<WDFKEY>(configuration);
    // The string belongs to the configuration unless the caller names a parent.
    WDF_OBJECT_ATTRIBUTES attributes;
    // Works on a copy, so filling in the parent below does not change the caller's attributes.
    if (stringAttributes != nullptr) attributes = *stringAttributes;
    else WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    if (attributes.ParentObject == nullptr) attributes.ParentObject = key;
    WDFSTRING created = nullptr;
    // The string object has to exist first, because WdfRegistryQueryString fills a string it is
    // given.
    NTSTATUS status = PlatWdfStringCreate(nullptr, nullptr, &attributes, &created);
    if (NT_SUCCESS(status)) status = WdfRegistryQueryString(key, valueName, created);
    if (!NT_SUCCESS(status)) {
        // Reached with a string when only the query failed, for example for a missing value.
        // Without the delete, each failed query would leave a string hanging on its parent until
        // that goes. The caller's out pointer stays untouched.
        if (created != nullptr) WdfObjectDelete(created);
        return status;
    }
    *string = created;
    return STATUS_SUCCESS;
}

// Closing deletes the key object, and with it the strings that NetConfigurationQueryString
// parented to it.
void NetConfigurationClose(NETCONFIGURATION configuration) {
    if (configuration != nullptr) WdfRegistryClose(reinterpret_cast<WDFKEY>(configuration));
}

namespace plat::netadapter {

// Hands out a copy, so the caller can read it without the lock; it does not follow later changes.
// A dead adapter gives an empty result and no report.
std::optional<AdapterView> View(NETADAPTER adapter) {
    std::lock_guard lock(Lock());
    for (const auto& r : Adapters())
        if (r->adapter == adapter) return r->view;
    return std::nullopt;
}

// A snapshot in order of creation. An adapter in it may be gone by the time the caller reaches it,
// so users look each handle up again.
std::vector<NETADAPTER> AdaptersOf(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    std::vector<NETADAPTER> found;
    for (const auto& record : Adapters())
        if (record->view.device == device) found.push_back(record->adapter);
    return found;
}

// Returns whether the driver was told, not whether each wish was granted. It is false when the
// adapter is gone or declared no checksum capabilities.
bool SetChecksumOffload(NETADAPTER adapter, bool ipv4, bool tcp, bool udp) {
    PFN_NET_ADAPTER_OFFLOAD_SET_CHECKSUM setChecksum = nullptr;
    OffloadState offload;
    {
        std::lock_guard lock(Lock());
        for (const auto& r : Adapters()) {
            if (r->adapter != adapter || !r->view.checksum) continue;
            // Each wish is limited to what the driver offered. If it offered IPv4 and TCP but not
            // UDP, a call with ipv4 = true, tcp = false, udp = true stores IPv4 on and the other
            // two off.
            r->offload = {BOOLEAN(ipv4 && r->view.checksum->IPv4), BOOLEAN(tcp && r->view.checksum->Tcp),
                          BOOLEAN(udp && r->view.checksum->Udp)};
            setChecksum = r->view.checksum->EvtAdapterOffloadSetChecksum;
            offload = r->offload;
        }
    }
    if (setChecksum == nullptr) return false;
    TellChecksum(adapter, setChecksum, offload);
    return true;
}

}  // namespace plat::netadapter
