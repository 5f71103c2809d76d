// Configuration-space walk for the link-status I/O control. The capability
// list comes from the device: every pointer is checked and the walk bounded.
#include "MhiPcieLinkStatus.h"

#include "MhiPciConfig.h"
#include "MhiTrace.h"

namespace {

constexpr ULONG MHI_PCI_STATUS = 0x06;
constexpr USHORT MHI_PCI_STATUS_CAPABILITY_LIST = 0x0010;
constexpr ULONG MHI_PCI_HEADER_TYPE = 0x0E;
// The top bit of the header type marks a multi-function device and is not part of the layout
// number.
constexpr UCHAR MHI_PCI_HEADER_TYPE_MASK = 0x7F;
constexpr UCHAR MHI_PCI_HEADER_BRIDGE = 1;
constexpr UCHAR MHI_PCI_HEADER_CARDBUS = 2;
constexpr ULONG MHI_PCI_CAPABILITIES = 0x34;
constexpr ULONG MHI_PCI_CARDBUS_CAPABILITIES = 0x14;
// At most this many capabilities fit the 192 bytes after the header (4 bytes each at the least).
constexpr ULONG MHI_PCI_MAX_CAPABILITIES = 48;

constexpr UCHAR MHI_CAP_POWER_MANAGEMENT = 0x01;
constexpr UCHAR MHI_CAP_VENDOR_SPECIFIC = 0x09;
constexpr UCHAR MHI_CAP_PCI_EXPRESS = 0x10;
constexpr ULONG MHI_CAP_PM_BYTES = 6;       // PMC, PMCSR, bridge extensions, data
constexpr ULONG MHI_CAP_PCIE_BYTES = 50;    // through the slot registers
constexpr ULONG MHI_CAP_HEADER_BYTES = 2;   // identifier, next pointer

// Configuration space is little-endian: bytes 12 34 56 78 give the words 0x3412 and 0x7856, and so
// 0x78563412.
ULONG MhiDword(const UCHAR* bytes, ULONG offset) {
    return MhiConfigWord(bytes, offset) | (static_cast<ULONG>(MhiConfigWord(bytes, offset + 2)) << 16);
}
// Takes bits `first` to `last`, both included. For 0x1043 and bits 4 to 9 the shift gives 0x104
// and the mask 0x3F leaves 4. The range must be narrower than 32 bits, or the shift that builds
// the mask is undefined.
ULONG MhiBits(ULONG value, ULONG first, ULONG last) { return (value >> first) & ((1u << (last - first + 1)) - 1); }

// Reads exactly `length` bytes inside the configuration space.
BOOLEAN MhiReadConfig(const BUS_INTERFACE_STANDARD* bus, PVOID buffer, ULONG offset, ULONG length) {
    return MhiReadPciConfig(bus, buffer, offset, length) == length;
}

// Bytes after the capability header: PMC at 0, PMCSR at 2.
void MhiFillPowerManagement(const UCHAR* cap, MHI_DIAG_PCIE_LINK_STATUS* status) {
    const ULONG pmc = MhiConfigWord(cap, 0);
    const ULONG pmcsr = MhiConfigWord(cap, 2);
    status->PmeFromD3Hot = static_cast<UCHAR>(MhiBits(pmc, 14, 14));
    status->PmeFromD3Cold = static_cast<UCHAR>(MhiBits(pmc, 15, 15));
    // PCI numbering: 0 is D0 and 3 is D3hot, one less than the PowerDevice values of Windows.
    status->PowerState = static_cast<USHORT>(MhiBits(pmcsr, 0, 1));
    status->PmeEnable = static_cast<USHORT>(MhiBits(pmcsr, 8, 8));
}

// Bytes after the capability header: capabilities at 0, device capabilities
// at 2, link capabilities at 10, link status at 16.
void MhiFillPciExpress(const UCHAR* cap, MHI_DIAG_PCIE_LINK_STATUS* status) {
    // Offsets are two less than in the PCI Express capability layout, because the identifier and
    // next pointer are not in `cap`: link status, at 18 there, is at 16 here.
    const ULONG capabilities = MhiConfigWord(cap, 0);
    const ULONG device = MhiDword(cap, 2);
    const ULONG link = MhiDword(cap, 10);
    const ULONG linkStatus = MhiConfigWord(cap, 16);
    // Replaces the type that MhiReadPcieLinkStatus took from the header layout.
    status->DeviceType = static_cast<USHORT>(MhiBits(capabilities, 4, 7));
    status->InterruptMessageNumber = static_cast<USHORT>(MhiBits(capabilities, 9, 13));
    status->L0sAcceptableLatency = MhiBits(device, 6, 8);
    status->L1AcceptableLatency = MhiBits(device, 9, 11);
    status->MaxLinkSpeed = MhiBits(link, 0, 3);
    status->MaxLinkWidth = MhiBits(link, 4, 9);
    status->AspmSupport = MhiBits(link, 10, 11);
    status->L0sExitLatency = MhiBits(link, 12, 14);
    status->L1ExitLatency = MhiBits(link, 15, 17);
    status->CurrentLinkSpeed = static_cast<USHORT>(MhiBits(linkStatus, 0, 3));
    status->NegotiatedLinkWidth = static_cast<USHORT>(MhiBits(linkStatus, 4, 9));
}

NTSTATUS MhiReadCapability(const BUS_INTERFACE_STANDARD* bus, ULONG at, UCHAR id, MHI_DIAG_PCIE_LINK_STATUS* status) {
    // Sized for the larger of the two reads; power management uses only the first 6 bytes.
    UCHAR body[MHI_CAP_PCIE_BYTES];
    switch (id) {
    case MHI_CAP_POWER_MANAGEMENT:
        if (!MhiReadConfig(bus, body, at + MHI_CAP_HEADER_BYTES, MHI_CAP_PM_BYTES)) return STATUS_INVALID_PARAMETER;
        MhiFillPowerManagement(body, status);
        break;
    case MHI_CAP_PCI_EXPRESS:
        // A capability too close to the end fails here. At 0xCC the read ends exactly at byte 256;
        // at 0xD0 it would need 260, so nothing is read and the walk stops with an error.
        if (!MhiReadConfig(bus, body, at + MHI_CAP_HEADER_BYTES, MHI_CAP_PCIE_BYTES)) return STATUS_INVALID_PARAMETER;
        MhiFillPciExpress(body, status);
        break;
    case MHI_CAP_VENDOR_SPECIFIC:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "vendor-specific capability at 0x%02x", at);
        break;
    // Other capabilities are passed over and the walk goes on.
    default:
        break;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS MhiReadPcieLinkStatus(const BUS_INTERFACE_STANDARD* bus, MHI_DIAG_PCIE_LINK_STATUS* status) {
    UCHAR header[MHI_PCI_HEADER_BYTES];
    if (!MhiReadConfig(bus, header, 0, MHI_PCI_HEADER_BYTES)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "link status: configuration header not read");
        return STATUS_INVALID_PARAMETER;
    }
    // The identity is filled in first, so it is present even when the walk below fails.
    status->VendorId = MhiConfigWord(header, 0);
    status->DeviceId = MhiConfigWord(header, 2);
    // Without this status bit the capability pointer has no meaning, and the identity alone is a
    // full success.
    if (!(MhiConfigWord(header, MHI_PCI_STATUS) & MHI_PCI_STATUS_CAPABILITY_LIST)) return STATUS_SUCCESS;

    const UCHAR type = header[MHI_PCI_HEADER_TYPE] & MHI_PCI_HEADER_TYPE_MASK;
    ULONG next = header[MHI_PCI_CAPABILITIES];
    status->DeviceType = 0;
    if (type == MHI_PCI_HEADER_BRIDGE || type == MHI_PCI_HEADER_CARDBUS) status->DeviceType = type;
    // A CardBus header keeps its capability pointer at another offset than the other layouts.
    if (type == MHI_PCI_HEADER_CARDBUS) next = header[MHI_PCI_CARDBUS_CAPABILITIES];

    for (ULONG walked = 0; next != 0; ++walked) {
        // A list that loops back on itself is cut off here: 48 capabilities are accepted and a
        // 49th is refused. A pointer below 64 would lead into the header.
        if (walked == MHI_PCI_MAX_CAPABILITIES || next < MHI_PCI_HEADER_BYTES) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "link status: capability pointer 0x%02x after %u capabilities",
                        next, walked);
            return STATUS_INVALID_PARAMETER;
        }
        // Zeroed so that the trace shows identifier 0 when this read fails.
        UCHAR cap[MHI_CAP_HEADER_BYTES] = {};
        if (!MhiReadConfig(bus, cap, next, MHI_CAP_HEADER_BYTES) ||
            !NT_SUCCESS(MhiReadCapability(bus, next, cap[0], status))) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "link status: capability 0x%02x at 0x%02x not read", cap[0], next);
            return STATUS_INVALID_PARAMETER;
        }
        // One byte, so at most 255. A two-byte read there would pass the end of the space and is
        // refused by MhiReadPciConfig.
        next = cap[1];
    }
    return STATUS_SUCCESS;
}
