// What the modem does with the messages the host sends on a channel: each
// outbound channel may carry a function. The loopback function hands every
// message back on the paired inbound channel; the MBIM, QMI, QMAP and
// flow-control functions are later ones of the same kind.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class MhiChannelEngine;

class MhiFunction {
public:
    virtual ~MhiFunction() = default;
    // A whole message the host sent on `channel` (chained elements joined).
    // Runs on the channel engine's thread; may deliver data at once.
    virtual void OnMessage(MhiChannelEngine& engine, unsigned channel, std::vector<std::uint8_t> message) = 0;
};

// Outbound channel 2k to inbound channel 2k + 1 (or to a channel of choice).
class LoopbackFunction : public MhiFunction {
public:
    LoopbackFunction() = default;
    explicit LoopbackFunction(unsigned inboundChannel) : fixedInbound_(true), inbound_(inboundChannel) {}
    void OnMessage(MhiChannelEngine& engine, unsigned channel, std::vector<std::uint8_t> message) override;

private:
    bool fixedInbound_ = false;
    unsigned inbound_ = 0;
};

}  // namespace sim
