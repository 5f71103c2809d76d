// The host-assist driver's side of the run: the DSD service's exit and
// return that the configuration schedules (HKLM\SIMULATION\Services\DSD,
// "ExitAtMs" and "ReturnAfterMs", platform ms from the plug), the modem's
// HTTP requests it schedules there ("HttpPlainAtMs", "HttpTlsAtMs") to the
// run's HTTP server, and what the DMS and DSD services saw of the driver.
#pragma once

#include "summary.h"
#include "timeline.h"

#include <sim/http_server.h>
#include <sim/qmux_services.h>

#include <memory>

namespace modemhost {

void ScheduleDsdBounce(sim::QmuxServices& qmux, Timeline& timeline);
// The server the relayed requests reach (trusted by the machine's WinHTTP),
// when the configuration schedules any; null otherwise.
std::unique_ptr<sim::HttpServer> ScheduleHttpRequests(sim::QmuxServices& qmux, Timeline& timeline);
void InspectHostAssist(sim::QmuxServices& qmux, Summary& summary);

}  // namespace modemhost
