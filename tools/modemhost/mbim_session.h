// MbbCx's opening of the MBIM session, played from the host through the
// class extension's host side against the net adapter on one of a modem's
// child devices; what went over channels 12/13 comes from the simulated
// modem's MBIM function.
#pragma once

#include "summary.h"
#include "timeline.h"

#include <nt/ntddk.h>
#include <sim/mbim_function.h>
#include <sim/pci_function.h>

#include <string>
#include <vector>

namespace modemhost {

struct MbimSessionResult {
    std::string child;          // instance path of the net adapter's node; empty when none was found
    NTSTATUS sent = STATUS_PENDING;  // the OPEN's send request
    long openStatus = -1;       // the OPEN_DONE's Status, -1 when none came
    std::vector<std::string> exchange;  // the messages, in the order the modem saw them
    std::vector<std::string> adapters;  // each session's adapter and activation state, after a good OPEN
    std::vector<std::string> radioEvents;  // the net adapter's radio-state events
};

// Plays MbbCx's OPEN; after a good one the primary adapter, a data session
// activated with its adapter, and the radio switched off and on.
MbimSessionResult PlayMbimOpen(sim::PciFunction& modem, sim::MbimFunction& function);
// After the modem forgot its session (a SYS_ERR): OPEN again with
// `transactionId` and activate the data session again. Empty when both
// succeeded, else what failed.
std::string OpenAndConnectAgain(sim::PciFunction& modem, std::uint32_t transactionId);
// Plays the OPEN and reports it: the exchange on the timeline, the outcome in the summary.
void ReportMbimSession(sim::PciFunction& modem, sim::MbimFunction& function, Timeline& timeline, Summary& summary);

}  // namespace modemhost
