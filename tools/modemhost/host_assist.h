// The host-assist driver's side of the run: the DSD service's exit and
// return that the configuration schedules (HKLM\SIMULATION\Services\DSD,
// "ExitAtMs" and "ReturnAfterMs", platform ms from the plug), and what the
// DMS and DSD services saw of the driver.
#pragma once

#include "summary.h"
#include "timeline.h"

#include <sim/qmux_services.h>

namespace modemhost {

void ScheduleDsdBounce(sim::QmuxServices& qmux, Timeline& timeline);
void InspectHostAssist(sim::QmuxServices& qmux, Summary& summary);

}  // namespace modemhost
