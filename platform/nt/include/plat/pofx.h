// The power framework's side that the OS drives: directed power-down and
// power-up requests to devices registered with PoFxRegisterDevice. A request
// is delivered on a power-framework thread of its own, as the OS does it,
// once the device's power management was started. Devices are found by the
// PnP node their PDO sits on.
#pragma once

#include <cstddef>

namespace plat::pnp {
class Node;
}

namespace plat::pofx {

// What the power framework knows of the device on `node`.
struct Status {
    bool registered = false;
    bool started = false;                // PoFxStartDevicePowerManagement was called
    unsigned powerDownRequests = 0;      // directed power-downs delivered
    unsigned powerDownsCompleted = 0;    // PoFxCompleteDirectedPowerDown calls
    bool powerDownPending = false;
    unsigned powerUpRequests = 0;        // directed power-ups delivered
    unsigned poweredOnReports = 0;       // PoFxReportDevicePoweredOn calls
    bool powerUpPending = false;         // no powered-on report since the last power-up request
};
Status Query(const plat::pnp::Node* node);

// Directed power management: false when the device is not registered, its
// power management not started or it has no such callback.
bool RequestDirectedPowerDown(const plat::pnp::Node* node);
bool RequestDirectedPowerUp(const plat::pnp::Node* node);

// Registered devices (a device still registered after its removal leaks).
std::size_t Registrations();

}  // namespace plat::pofx
