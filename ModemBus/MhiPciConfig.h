// Reads of the modem's PCI configuration space through the bus standard
// interface: the header (device identification, link checks) and the
// capability walk of the link-status control.
#pragma once

#include <nt/wdm.h>

constexpr ULONG MHI_PCI_HEADER_BYTES = 64;
constexpr ULONG MHI_PCI_CONFIG_BYTES = 256;

// Reads `length` bytes at `offset`: the bytes read, 0 when the interface has
// no reader or the range leaves the 256-byte space.
ULONG MhiReadPciConfig(const BUS_INTERFACE_STANDARD* bus, PVOID buffer, ULONG offset, ULONG length);

inline USHORT MhiConfigWord(const UCHAR* bytes, ULONG offset) {
    return static_cast<USHORT>(bytes[offset] | (bytes[offset + 1] << 8));
}
