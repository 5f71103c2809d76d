/*
 * Checks the range and the reader, then passes the configuration read to the bus interface.
 */
#include "MhiPciConfig.h"

ULONG MhiReadPciConfig(const BUS_INTERFACE_STANDARD* bus, PVOID buffer, ULONG offset, ULONG length) {
    if (bus->GetBusData == nullptr || offset + length > MHI_PCI_CONFIG_BYTES) return 0;
    return bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, buffer, offset, length);
}
