// The host-assist driver's side of the run: the DSD service's exit and
// return that the configuration schedules (HKLM\SIMULATION\Services\DSD,
// "ExitAtMs" and "ReturnAfterMs", platform ms from the plug), the modem's
// HTTP requests it schedules there ("HttpPlainAtMs", "HttpTlsAtMs") to the
// run's HTTP server, the Wi-Fi connection it schedules
// (HKLM\SIMULATION\Network\Wifi, "ConnectAtMs", "DisconnectAtMs", "Ssid")
// on the machine's 802.11 interface, and what the DMS and DSD services saw
// of the driver.
#pragma once

#include "summary.h"
#include "timeline.h"

#include <sim/http_server.h>
#include <sim/qmux_services.h>
#include <sim/wifi_network.h>

#include <memory>

namespace modemhost {

void ScheduleDsdBounce(sim::QmuxServices& qmux, Timeline& timeline);
// The server the relayed requests reach (trusted by the machine's WinHTTP),
// when the configuration schedules any; null otherwise.
std::unique_ptr<sim::HttpServer> ScheduleHttpRequests(sim::QmuxServices& qmux, Timeline& timeline);
// The machine's 802.11 interface as a Wi-Fi adapter that connects and
// disconnects as scheduled; null without such an interface or schedule.
std::unique_ptr<sim::WifiNetwork> ScheduleWifi(sim::QmuxServices& qmux, Timeline& timeline);
void InspectHostAssist(sim::QmuxServices& qmux, Summary& summary);

}  // namespace modemhost
