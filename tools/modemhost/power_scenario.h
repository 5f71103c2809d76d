// The net adapter's power on a modem whose data session is open, played
// after its data traffic: the user's presence changes, the adapter idles in
// D3 armed for wake while the modem sends an SMS indication and downlink
// frames, MbbCx's next request brings it back and the held message is
// released; then a SYS_ERR, the recovery to mission mode, MBIM OPEN and
// CONNECT again and the data traffic once more. The timeline shows each step
// with the D-states, the wake reason and the idle time-out the driver chose;
// the summary gives the packets and bytes each way before and after the recovery.
#pragma once

#include "summary.h"
#include "timeline.h"

#include <sim/mbim_function.h>
#include <sim/mhi_modem.h>
#include <sim/pci_function.h>
#include <sim/qmap_flow_control.h>
#include <sim/qmap_function.h>

namespace modemhost {

void PlayPowerScenario(sim::PciFunction& modem, sim::MhiModem& mhi, sim::MbimFunction& mbim, sim::QmapFunction& qmap,
                       sim::QmapFlowControl& flow, Timeline& timeline, Summary& summary);

}  // namespace modemhost
