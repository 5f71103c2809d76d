// The PCI Express link and power-management state of the bus device's
// function, read from its configuration space through the bus interface.
#pragma once

#include <mhi/mhiioctl.h>
#include <nt/wdm.h>

// Fills `status` (zeroed by the caller) from the configuration header and the
// power-management and PCI Express capabilities: STATUS_SUCCESS, or
// STATUS_INVALID_PARAMETER when a read comes back short or the capability
// list leaves the space, points into the header or does not end.
NTSTATUS MhiReadPcieLinkStatus(const BUS_INTERFACE_STANDARD* bus, MHI_DIAG_PCIE_LINK_STATUS* status);
