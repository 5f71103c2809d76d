// The modem waking a host that idled it: the platform clock moves on until
// the bus device has left D0 armed for wake (the bus driver's inactivity,
// then its own idle time-out), then the modem signals wake. The bus driver
// returns to D0 and reports the wake to its children, whose wait-wake (an
// idle child armed for wake) completes and brings them back too.
#pragma once

#include <plat/pnp.h>

#include <cstdint>

namespace sim {

// False when the bus never got there (a reference held it in D0, or it idled unarmed).
bool IdleBusAndSignalWake(plat::pnp::Node* bus);

}  // namespace sim
