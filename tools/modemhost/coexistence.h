// The coexistence driver's side of the run: the machine's Wi-Fi driver
// (HKLM\SIMULATION\WifiDriver) with its coexistence controls, whose every
// control goes on the timeline; what NAS serves (HKLM\SIMULATION\Services\NAS:
// "Rat" one of CDMA, HDR, GSM, WCDMA, LTE, TDSCDMA, NR, "Mcc", "Mnc"); the
// COEX script (HKLM\SIMULATION\Services\COEX, platform ms from the plug:
// "Entry202AtMs" the modem's list takes entry 202, "WifiStateAtMs" the Wi-Fi
// driver's 5 GHz state turns to "WifiState", "Entry202GoneAtMs" entry 202
// leaves); and the summary of what the Wi-Fi driver and the services saw.
#pragma once

#include "summary.h"
#include "timeline.h"

#include <sim/qmux_services.h>
#include <sim/wifi_coex_controls.h>
#include <sim/wifi_driver.h>

#include <memory>

namespace modemhost {

class Coexistence {
public:
    // Reads the configuration; nothing when it has no Wi-Fi driver.
    Coexistence(sim::QmuxServices& qmux, Timeline& timeline, Summary& summary);
    ~Coexistence();
    // The Wi-Fi driver starts (its interfaces arrive) and the script is scheduled.
    void Start();
    void Inspect(Summary& summary);

private:
    sim::QmuxServices& qmux_;
    Timeline& timeline_;
    std::shared_ptr<sim::WifiCoexControls> controls_;
    std::unique_ptr<sim::WifiDriver> wifi_;
};

}  // namespace modemhost
