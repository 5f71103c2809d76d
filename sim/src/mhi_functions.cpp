/*
 * Sends each message back through the engine, on a fixed channel or channel + 1.
 */
#include <sim/mhi_channels.h>
#include <sim/mhi_functions.h>

namespace sim {

void LoopbackFunction::OnMessage(MhiChannelEngine& engine, unsigned channel, std::vector<std::uint8_t> message) {
    engine.Deliver(fixedInbound_ ? inbound_ : channel + 1, std::move(message));
}

}  // namespace sim
