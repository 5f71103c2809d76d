// The modem's own QMAP and IP code: checksums (RFC 1071), IP packets built
// for downlink traffic, the checksum verification every uplink packet gets,
// and the layouts of the data formats as the modem knows them. None of it is
// shared with the host's driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::qmap {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::size_t kHeader = 4;
constexpr std::size_t kChecksumHeader = 4;
constexpr std::size_t kTrailer = 8;
constexpr std::size_t kUplinkMaxFrames = 10;
constexpr std::size_t kUplinkMaxBytes = 15360;
constexpr std::size_t kDownlinkMaxFrames = 20;
constexpr std::size_t kDownlinkMaxBytes = 30720;

inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t Get32Be(const std::uint8_t* p) { return std::uint32_t{Get16(p)} << 16 | Get16(p + 2); }
inline void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Sizes of a format's frames: 1 plain; 4 checksum header uplink, trailer
// downlink; 5 checksum header both ways.
struct Layout {
    std::size_t uplinkHeader;
    std::size_t downlinkHeader;
    std::size_t downlinkTrailer;
};
std::optional<Layout> LayoutOf(std::uint32_t format);

// Folded 16-bit one's-complement sum of big-endian words (odd byte high), added to `sum`.
std::uint32_t Sum(const std::uint8_t* bytes, std::size_t count, std::uint32_t sum = 0);
std::uint16_t Checksum(const std::uint8_t* bytes, std::size_t count);  // ~Sum

// What an IP packet is, as far as the modem looks.
struct IpView {
    bool ipv6 = false;
    std::size_t headerLength = 0;
    std::uint8_t protocol = 0;
    std::size_t transportLength = 0;  // bytes after the IP header
    bool fragment = false;            // IPv4 more-fragments or offset
};
std::optional<IpView> ViewIp(const Bytes& packet);
// The one's-complement sum of the pseudo-header (addresses, protocol, transport length).
std::uint32_t PseudoSum(const Bytes& packet, const IpView& ip);
std::size_t ChecksumField(const IpView& ip);  // offset of the TCP or UDP checksum in the packet

// Every checksum the packet carries verifies: the IPv4 header's, TCP's, and
// UDP's (an IPv4 UDP checksum of 0 means none). Empty: good; else what failed.
std::string VerifyChecksums(const Bytes& packet);

struct PacketShape {
    bool ipv6 = false;
    std::uint8_t protocol = kUdp;
    std::size_t size = 100;  // the whole IP packet
    std::uint16_t sourcePort = 1000;
    std::uint16_t destinationPort = 2000;
    std::uint32_t sequence = 0;  // written into the payload, for order checks
    bool fragment = false;       // IPv4 more-fragments set
    bool noUdpChecksum = false;  // IPv4 UDP with a 0 checksum
};
// A packet with good checksums (the transport checksum over the pseudo-header).
Bytes MakePacket(const PacketShape& shape);
// The same packet as a stack hands it over for checksum offload: the
// transport checksum field holds the pseudo-header sum, not the checksum.
Bytes WithPseudoHeaderSum(Bytes packet);

// What a TCP or UDP packet made by MakePacket carries after its transport
// header: its sequence number (four bytes), then bytes that follow from it.
struct Payload {
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::optional<std::uint32_t> sequence;  // none in a payload below four bytes
};
// The payload of `packet` when it follows that pattern (or is too short to
// show it); nullopt when a byte is wrong. Packets of other protocols carry
// no pattern: an empty Payload.
std::optional<Payload> ReadPayload(const Bytes& packet);

}  // namespace sim::qmap
