/*
 * Exchanges serial line bits with the host in fixed 20-byte little-endian messages.
 * EncodeLineState builds them, and OnMessage checks the layout before it stores the host's bits by
 * channel. One mutex guards that table and both counters.
 */
#include <sim/mhi_channels.h>
#include <sim/mhi_line_state.h>

namespace sim {

namespace {

constexpr size_t kMessageBytes = 20;
constexpr std::uint32_t kPayloadBytes = 4;

// Least significant byte first, so 20 becomes 14 00 00 00 in hex; the caller ensures at + 4 fits.
void Put32(std::vector<std::uint8_t>& out, size_t at, std::uint32_t value) {
    for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Get32(const std::vector<std::uint8_t>& in, size_t at) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    return value;
}

}  // namespace

std::vector<std::uint8_t> EncodeLineState(std::uint8_t id, std::uint8_t channel, std::uint32_t bits,
                                          std::uint32_t magic) {
    std::vector<std::uint8_t> message(kMessageBytes, 0);
    Put32(message, 0, magic);
    // Bytes 5-7 and 9-11 keep the zeros from construction.
    message[4] = id;
    message[8] = channel;
    Put32(message, 12, kPayloadBytes);
    Put32(message, 16, bits);
    return message;
}

void LineStateFunction::OnMessage(MhiChannelEngine&, unsigned channel, std::vector<std::uint8_t> message) {
    std::lock_guard lock(mutex_);
    // The size is tested before any byte is read, which keeps the fixed offsets in bounds.
    if (channel != kLineStateOutChannel || message.size() != kMessageBytes || Get32(message, 0) != kLineStateMagic ||
        message[4] != kLineStateHostId || Get32(message, 12) != kPayloadBytes) {
        ++malformed_;
        return;
    }
    ++received_;
    // A new message replaces the channel's earlier bits; bits other than DTR and RTS are dropped.
    lines_[message[8]] = Get32(message, 16) & (kLineStateDtr | kLineStateRts);
}

std::uint32_t LineStateFunction::HostLines(unsigned channel) const {
    std::lock_guard lock(mutex_);
    const auto found = lines_.find(channel);
    // A channel without a message yet reads like one with both lines off.
    return found == lines_.end() ? 0 : found->second;
}

unsigned LineStateFunction::Received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

unsigned LineStateFunction::Malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

void LineStateFunction::SendSerialState(MhiChannelEngine& engine, std::uint8_t channel, std::uint32_t bits) {
    engine.Deliver(kLineStateInChannel, EncodeLineState(kLineStateModemId, channel, bits));
}

}  // namespace sim
