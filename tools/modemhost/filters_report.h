// The channel filters' side of a run with their configuration
// (config/machine-filters.reg): the QMUX child's stack, what the function
// driver above the filters saw through the message pipe, the MBIM interface
// and the QMAP interface, and a program's registration the pipe refuses.
#pragma once

#include "summary.h"
#include "timeline.h"

#include <sim/pci_function.h>
#include <sim/qmi_function.h>

namespace modemhost {

// Whether the configuration installs the function driver above the filters.
bool FiltersInstalled();
// Where the modem's QMI services are: the QMUX control device programs open,
// unless the filters' function driver serves that over the modem's channels.
const char* ModemQmiServicesPath();
// Nothing when no child of the modem carries the filters.
void ReportFilters(sim::PciFunction& modem, const sim::QmiFunction& qmi, Timeline& timeline, Summary& summary);

}  // namespace modemhost
