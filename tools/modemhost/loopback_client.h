// A small in-process kernel client of the bus interface: it queries V6 from
// the bus device's stack, opens the loopback pair (channel 0 to the modem,
// channel 1 back), sends messages through the modem and checks what returns.
#pragma once

#include <plat/pnp.h>

#include <cstdint>
#include <string>

namespace modemhost {

struct LoopbackResult {
    unsigned sent = 0;
    unsigned received = 0;
    unsigned intact = 0;
    std::string error;  // empty when the run went through
};

// Waits (platform time) for mission mode, then loops `messages` messages of
// `bytes` bytes. A client holding the bus interface: when the device goes,
// it is told its requests are back, closes and lets go of the interface.
// Its waits end at platform uptime `until` at the latest (0: no limit but
// the client's own patience).
LoopbackResult RunLoopbackClient(plat::pnp::Node* busNode, unsigned messages, unsigned bytes,
                                 std::int64_t until = 0);

}  // namespace modemhost
