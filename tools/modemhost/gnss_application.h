// The main program as an application of the GNSS device: it asks the
// device's capability and chipset through "\\.\GnssDriver", and reads the
// driver's last state line for the summary.
#pragma once

#include <sim/loc_service.h>
#include <sim/machine.h>

#include "summary.h"
#include "timeline.h"

namespace modemhost {

// The machine's GNSS device node, or nullptr when the configuration has none.
plat::pnp::Node* GnssNode(sim::Machine& machine);

// Opens the device and puts its capability and chipset replies on the timeline.
void ReadGnssReplies(Timeline& timeline, Summary& summary);

// DevState, PowerState and handles as the driver last traced them, and the
// LOC clients the location service holds.
void InspectGnss(sim::LocService& location, Summary& summary);

}  // namespace modemhost
