// IRP_MN_QUERY_INTERFACE: a device answers with an interface it added
// (copied into the requester's structure and referenced); everything else
// goes on to the device below it, down to the PDO or the bus side.
#include "device.h"

#include <algorithm>
#include <cstring>

namespace fx {
namespace {

// Asks the next device down the same node's stack, or the node's bus side if this device is the
// lowest.
NTSTATUS QueryBelow(Device* device, const GUID& guid, USHORT size, USHORT version, INTERFACE* out) {
    plat::pnp::DeviceObject* lower = device->Node().Below(device);
    return lower != nullptr ? lower->QueryInterface(guid, size, version, out)
                            : device->Node().Bus().QueryInterface(guid, size, version, out);
}

}  // namespace

NTSTATUS Device::QueryInterface(const GUID& guid, USHORT size, USHORT version, INTERFACE* out) {
    return fx::QueryInterface(this, guid, size, version, out);
}

// Answers from the device's own interfaces or passes the query on. A PDO passes on only entries
// marked sendToParent, and those to its parent device; any other device hands both unknown and
// sendToParent queries to what lies below it.
NTSTATUS QueryInterface(Device* device, const GUID& guid, USHORT size, USHORT version, INTERFACE* out) {
    // The code below writes Size and Version and calls through InterfaceReference, so the
    // structure must hold at least the INTERFACE header.
    if (out == nullptr || size < sizeof(INTERFACE)) {
        Note("query interface: the requester's structure is missing or smaller than INTERFACE");
        return STATUS_INVALID_PARAMETER;
    }
    AddedInterface entry;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(device->ioLock);
        for (const AddedInterface& a : device->addedInterfaces) {
            if (a.type == guid) {
                // Copied out because the list may grow once ioLock is dropped, and the driver's
                // callbacks below must run without that lock.
                entry = a;
                found = true;
                break;
            }
        }
    }
    if (device->IsPdo()) {  // the bottom of its stack: nothing below to ask
        Device* parent = device->Pdo().parent;
        // An orphaned PDO answers nothing, not even with an interface it added itself.
        if (!found || parent == nullptr) return STATUS_NOT_SUPPORTED;
        if (entry.sendToParent) return QueryInterface(parent, guid, size, version, out);
    } else if (!found || entry.sendToParent) {
        return QueryBelow(device, guid, size, version, out);
    }
    GUID type = guid;
    // An imported interface carries input from the requester, so only Size and Version are set and
    // the rest is left for the callback. WdfDeviceAddQueryInterface made sure there is one.
    if (entry.import) {
        out->Size = size;
        out->Version = version;
        return entry.process(device->H(), &type, out, nullptr);
    }
    // The smaller size wins: 64 exposed bytes into a 48-byte structure copy 48, into a 96-byte one
    // 64. Size then tells the requester how many bytes were filled.
    size_t copied = std::min<size_t>(size, entry.exposed.size());
    std::memcpy(out, entry.exposed.data(), copied);
    out->Size = static_cast<USHORT>(copied);
    // Taken on the requester's behalf, through the pointers just copied, and before the callback
    // sees the structure.
    if (out->InterfaceReference) out->InterfaceReference(out->Context);
    return entry.process ? entry.process(device->H(), &type, out, nullptr) : STATUS_SUCCESS;
}

}  // namespace fx

NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE device, PWDF_QUERY_INTERFACE_CONFIG interfaceConfig) {
    if (!fx::AtPassive("WdfDeviceAddQueryInterface")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceAddQueryInterface");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    const PWDF_QUERY_INTERFACE_CONFIG c = interfaceConfig;
    if (c == nullptr || c->Size != sizeof(WDF_QUERY_INTERFACE_CONFIG) || c->Interface == nullptr ||
        c->InterfaceType == nullptr || c->Interface->Size < sizeof(INTERFACE)) {
        fx::Note("WdfDeviceAddQueryInterface: needs a config of the right Size, an interface and its GUID");
        return STATUS_INVALID_PARAMETER;
    }
    if (c->ImportInterface && c->EvtDeviceProcessQueryInterfaceRequest == nullptr) {
        fx::Note("WdfDeviceAddQueryInterface: an imported interface needs EvtDeviceProcessQueryInterfaceRequest");
        return STATUS_INVALID_PARAMETER;
    }
    fx::AddedInterface entry;
    entry.type = *c->InterfaceType;
    const auto* bytes = reinterpret_cast<const UCHAR*>(c->Interface);
    // The bytes are copied, so the driver's structure need not outlive the call; whatever its
    // pointers refer to is still shared and must.
    entry.exposed.assign(bytes, bytes + c->Interface->Size);
    entry.sendToParent = c->SendQueryToParentStack;
    entry.import = c->ImportInterface;
    entry.process = c->EvtDeviceProcessQueryInterfaceRequest;
    std::lock_guard<std::mutex> g(d->ioLock);
    // Checked under the same hold of the lock as the insert, so a GUID is listed at most once and
    // the first match in QueryInterface is the only one.
    for (const fx::AddedInterface& a : d->addedInterfaces)
        if (a.type == entry.type) return STATUS_OBJECT_NAME_COLLISION;
    d->addedInterfaces.push_back(std::move(entry));
    return STATUS_SUCCESS;
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE fdo, LPCGUID interfaceType, PINTERFACE iface, USHORT size, USHORT version,
                                 PVOID) {
    auto* d = fx::Get<fx::Device>(fdo, "WdfFdoQueryForInterface");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (interfaceType == nullptr || iface == nullptr || size < sizeof(INTERFACE)) {
        fx::Note("WdfFdoQueryForInterface: needs a GUID and a structure at least as large as INTERFACE");
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        fx::Fault("WdfFdoQueryForInterface at IRQL %u", KeGetCurrentIrql());
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Starts below the device, so interfaces this device added itself are not considered.
    return fx::QueryBelow(d, *interfaceType, size, version, iface);
}
