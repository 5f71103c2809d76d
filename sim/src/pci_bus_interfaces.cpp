// The query interfaces the PCI bus driver answers for the modem function:
// the standard bus interface (configuration space), re-enumerate-self and
// D3cold support. Each is version 1; the record is returned referenced.
#include <sim/pci_function.h>

#include "sim_trace.h"

#include <cstring>

namespace sim {
namespace {

// The context is the PciFunction that QueryInterface stores in the record; the cast is valid for
// no other pointer.
PciFunction& From(PVOID context) { return *static_cast<PciFunction*>(context); }

void Reference(PVOID context) { From(context).Reference(); }
void Dereference(PVOID context) { From(context).Dereference(); }

// The result is a byte count, so 0 for any other data type tells the caller that nothing was read.
ULONG GetBusData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length) {
    if (dataType != PCI_WHICHSPACE_CONFIG) return 0;
    return From(context).ReadConfig(buffer, offset, length);
}

ULONG SetBusData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length) {
    if (dataType != PCI_WHICHSPACE_CONFIG) return 0;
    return From(context).WriteConfig(buffer, offset, length);
}

void SurpriseRemoveAndReenumerateSelf(PVOID context) { From(context).RequestReenumeration(); }

void SetD3ColdSupport(PVOID context, BOOLEAN enable) { From(context).SetD3ColdSupport(enable != FALSE); }

// Working through hibernate are accepted; unspecified and shutdown lie outside that range and
// fail, leaving the output untouched.
NTSTATUS GetIdleWakeInfo(PVOID context, SYSTEM_POWER_STATE systemState, DEVICE_POWER_STATE* deepest) {
    (void)context;
    if (deepest == nullptr || systemState < PowerSystemWorking || systemState > PowerSystemHibernate)
        return STATUS_INVALID_PARAMETER;
    *deepest = PowerDeviceD3;  // PME from D3 in every state the platform can wake from
    return STATUS_SUCCESS;
}

NTSTATUS GetD3ColdCapability(PVOID context, BOOLEAN* supported) {
    if (supported == nullptr) return STATUS_INVALID_PARAMETER;
    *supported = From(context).D3ColdCapable() ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

// The bus side's answer does not depend on the function; GetD3ColdCapability reports the device's
// part.
NTSTATUS GetBusDriverD3ColdSupport(PVOID context, BOOLEAN* supported) {
    (void)context;
    if (supported == nullptr) return STATUS_INVALID_PARAMETER;
    *supported = TRUE;
    return STATUS_SUCCESS;
}

void GetLastTransitionStatus(PVOID context, D3COLD_LAST_TRANSITION_STATUS* status) {
    if (status == nullptr) return;
    // Worked out from the present state, not from a record of transitions. D3cold takes both a
    // capable function and a driver that asked for it; no request yet counts as not wanted.
    // Outside D3 the answer is unknown.
    const bool cold = From(context).D3ColdCapable() && From(context).D3ColdSupportRequested().value_or(false);
    *status = From(context).PowerState() != PowerDeviceD3 ? LastDStateTransitionStatusUnknown
              : cold                                      ? LastDStateTransitionD3cold
                                                          : LastDStateTransitionD3hot;
}

// Fill functions run after QueryInterface has checked the size, cleared the record and set the
// common header, so they set just their own pointers, and members left out stay zero.
void FillBusInterface(INTERFACE* out) {
    auto* bus = reinterpret_cast<BUS_INTERFACE_STANDARD*>(out);
    bus->GetBusData = GetBusData;
    bus->SetBusData = SetBusData;
}

void FillReenumerateInterface(INTERFACE* out) {
    reinterpret_cast<REENUMERATE_SELF_INTERFACE_STANDARD*>(out)->SurpriseRemoveAndReenumerateSelf =
        SurpriseRemoveAndReenumerateSelf;
}

void FillD3ColdInterface(INTERFACE* out) {
    auto* d3 = reinterpret_cast<D3COLD_SUPPORT_INTERFACE*>(out);
    d3->SetD3ColdSupport = SetD3ColdSupport;
    d3->GetIdleWakeInfo = GetIdleWakeInfo;
    d3->GetD3ColdCapability = GetD3ColdCapability;
    d3->GetBusDriverD3ColdSupport = GetBusDriverD3ColdSupport;
    d3->GetLastTransitionStatus = GetLastTransitionStatus;
}

// One row per interface. The size is both the smallest buffer accepted and the value reported
// back, and the name is used in traces. A new interface needs a row and a fill function.
struct InterfaceKind {
    const GUID* guid;
    const char* name;
    USHORT size;
    void (*fill)(INTERFACE* out);
};
constexpr USHORT kSupportedVersion = 1;
const InterfaceKind kInterfaces[] = {
    {&GUID_BUS_INTERFACE_STANDARD, "bus standard", sizeof(BUS_INTERFACE_STANDARD), FillBusInterface},
    {&GUID_REENUMERATE_SELF_INTERFACE_STANDARD, "re-enumerate self", sizeof(REENUMERATE_SELF_INTERFACE_STANDARD),
     FillReenumerateInterface},
    {&GUID_D3COLD_SUPPORT_INTERFACE, "D3cold support", sizeof(D3COLD_SUPPORT_INTERFACE), FillD3ColdInterface},
};

}  // namespace

// Failures return before the record is written or a reference taken, so the requester has nothing
// to release then.
NTSTATUS PciFunction::QueryInterface(const GUID& guid, USHORT size, USHORT version, INTERFACE* out) {
    const InterfaceKind* kind = nullptr;
    for (const auto& k : kInterfaces)
        if (*k.guid == guid) kind = &k;
    if (kind == nullptr) return STATUS_NOT_SUPPORTED;

    if (version == 0 || version > kSupportedVersion) {
        detail::Trace(TRACE_LEVEL_WARNING, "%s: %s interface version %u not supported", description_.name.c_str(),
                      kind->name, version);
        return STATUS_NOT_SUPPORTED;
    }
    // A larger buffer is fine, but only the first kind->size bytes are cleared.
    if (out == nullptr || size < kind->size) {
        detail::Trace(TRACE_LEVEL_WARNING, "%s: %s interface asked with %u bytes, needs %u", description_.name.c_str(),
                      kind->name, size, kind->size);
        return STATUS_INVALID_PARAMETER;
    }
    std::memset(static_cast<void*>(out), 0, kind->size);
    out->Size = kind->size;
    out->Version = kSupportedVersion;
    out->Context = this;
    // Inside this member function plain Reference means the member, so sim:: is needed to pick the
    // wrapper with the callback signature.
    out->InterfaceReference = sim::Reference;
    out->InterfaceDereference = sim::Dereference;
    kind->fill(out);
    Reference();  // handed out referenced; the requester dereferences when done
    return STATUS_SUCCESS;
}

}  // namespace sim
