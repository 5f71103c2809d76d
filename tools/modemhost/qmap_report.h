// The QMAP data path of a modem whose MBIM session is open: the data format
// in effect, the channels the net adapter opened and the downlink buffers it
// posted (from its trace), uplink traffic from the host's stack on the data
// session's adapter, downlink traffic for it from the modem's QMAP function
// as the host's stack took it (RX queues, checksum verdicts), and the frames
// each way per session as the modem counted them; with flow control, the
// modem's grants, the host's queries and the modem's replies, an end marker,
// powersave requests and the uplink cache, per session.
#pragma once

#include "summary.h"
#include "timeline.h"

#include <sim/pci_function.h>
#include <sim/qmap_flow_control.h>
#include <sim/qmap_function.h>

#include <string>
#include <vector>

namespace modemhost {

struct QmapReport {
    std::vector<std::string> lines;     // format, channels, buffers posted, frames each way per session
    std::vector<std::string> failures;  // channels not started, frames the modem refused
};

// Sends uplink traffic from the host's stack and downlink traffic to the
// data session and gathers the report. With flow control configured, the
// modem's function `flow` grants the uplink and ends it with an end marker.
QmapReport PlayQmapTraffic(sim::PciFunction& modem, sim::QmapFunction& qmap, sim::QmapFlowControl& flow);
// Plays it and reports it: the lines on the timeline and in the summary.
void ReportQmap(sim::PciFunction& modem, sim::QmapFunction& qmap, sim::QmapFlowControl& flow, Timeline& timeline,
                Summary& summary);

}  // namespace modemhost
