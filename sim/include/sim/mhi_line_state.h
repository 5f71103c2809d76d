// The modem's side of the line-state channels: host line-state messages
// arrive on channel 18 (DTR/RTS for some other channel) and the modem's
// serial-state notices leave on channel 19, both as 20-byte messages.
#pragma once

#include <sim/mhi_functions.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace sim {

constexpr unsigned kLineStateOutChannel = 18;  // host to modem
constexpr unsigned kLineStateInChannel = 19;   // modem to host
constexpr std::uint32_t kLineStateMagic = 0x4354524C;
constexpr std::uint8_t kLineStateHostId = 0x10;
constexpr std::uint8_t kLineStateModemId = 0x11;
constexpr std::uint32_t kLineStateDtr = 1u << 0;
constexpr std::uint32_t kLineStateRts = 1u << 1;

// One line-state message as it travels, little-endian.
std::vector<std::uint8_t> EncodeLineState(std::uint8_t id, std::uint8_t channel, std::uint32_t bits,
                                          std::uint32_t magic = kLineStateMagic);

class LineStateFunction : public MhiFunction {
public:
    void OnMessage(MhiChannelEngine& engine, unsigned channel, std::vector<std::uint8_t> message) override;

    // The host lines last set for `channel` (0 when none came).
    std::uint32_t HostLines(unsigned channel) const;
    // Well-formed host messages taken, and messages refused as malformed.
    unsigned Received() const;
    unsigned Malformed() const;
    // Sends the modem's serial state of `channel` to the host on channel 19.
    static void SendSerialState(MhiChannelEngine& engine, std::uint8_t channel, std::uint32_t bits);

private:
    mutable std::mutex mutex_;
    std::map<unsigned, std::uint32_t> lines_;
    unsigned received_ = 0;
    unsigned malformed_ = 0;
};

}  // namespace sim
