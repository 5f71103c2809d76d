/*
 * Builds and checks the IP packets that travel in QMAP frames, and gives the header and trailer
 * sizes of each supported frame format. ViewIp is the base: it validates a packet's lengths and
 * locates its transport part, and the checksum and payload functions work from that view.
 * MakePacket fills packets with a pattern derived from offset and sequence number, which
 * ReadPayload recomputes to detect damage. The functions share no state.
 */
#include <sim/qmap_frames.h>

#include <algorithm>

namespace sim::qmap {
namespace {

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;

// Adds the carries back in, as one's complement sums need: 0x1FFFE becomes 0x1 + 0xFFFE = 0xFFFF.
// It loops because that addition can carry again.
std::uint32_t Fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum >> 16) + (sum & 0xFFFF);
    return sum;
}

std::size_t TransportHeader(std::uint8_t protocol) { return protocol == kTcp ? 20 : 8; }

}  // namespace

// Formats other than 1, 4 and 5 have no layout, so callers must test the result.
std::optional<Layout> LayoutOf(std::uint32_t format) {
    switch (format) {
    case 1: return Layout{kHeader, kHeader, 0};
    case 4: return Layout{kHeader + kChecksumHeader, kHeader, kTrailer};
    case 5: return Layout{kHeader + kChecksumHeader, kHeader + kChecksumHeader, 0};
    default: return std::nullopt;
    }
}

// `sum` continues an earlier sum, as with the pseudo-header. Parts joined this way must have even
// length except the last, since an odd final byte is padded with a zero: 0xAB counts as 0xAB00.
std::uint32_t Sum(const std::uint8_t* bytes, std::size_t count, std::uint32_t sum) {
    std::size_t i = 0;
    for (; i + 1 < count; i += 2) sum = Fold(sum + Get16(bytes + i));
    if (i < count) sum = Fold(sum + (std::uint32_t{bytes[i]} << 8));
    return Fold(sum);
}

// Over a header that already holds its correct checksum this gives 0, which is what
// VerifyChecksums tests for.
std::uint16_t Checksum(const std::uint8_t* bytes, std::size_t count) {
    return static_cast<std::uint16_t>(~Sum(bytes, count));
}

// Accepts only a packet whose stated length equals its size exactly, so trailing or lost bytes
// give no view. For IPv6 the next-header byte is taken as the protocol and extension headers are
// not followed.
std::optional<IpView> ViewIp(const Bytes& packet) {
    if (packet.empty()) return std::nullopt;
    IpView ip;
    if (packet[0] >> 4 == 4) {
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
        ip.headerLength = (packet[0] & 0x0F) * 4u;
        if (packet.size() < kIpv4Header || ip.headerLength < kIpv4Header || ip.headerLength > packet.size() ||
            Get16(&packet[2]) != packet.size())
            return std::nullopt;
        ip.protocol = packet[9];
        // The mask covers the more-fragments bit and the offset but not don't-fragment, so a first
        // fragment counts and 0x4000 alone does not.
        ip.fragment = (Get16(&packet[6]) & 0x3FFF) != 0;
    } else if (packet[0] >> 4 == 6) {
        if (packet.size() < kIpv6Header || Get16(&packet[4]) != packet.size() - kIpv6Header) return std::nullopt;
        ip.ipv6 = true;
        ip.headerLength = kIpv6Header;
        ip.protocol = packet[6];
    } else {
        return std::nullopt;
    }
    ip.transportLength = packet.size() - ip.headerLength;
    return ip;
}

// IPv6 addresses are 32 bytes from offset 8, IPv4 addresses 8 bytes from offset 12. The result is
// not inverted, so it can go straight into Sum.
std::uint32_t PseudoSum(const Bytes& packet, const IpView& ip) {
    const std::size_t addresses = ip.ipv6 ? 8 : 12;
    std::uint32_t sum = Sum(&packet[addresses], ip.ipv6 ? 32 : 8);
    return Fold(sum + ip.protocol + static_cast<std::uint32_t>(ip.transportLength));
}

std::size_t ChecksumField(const IpView& ip) { return ip.headerLength + (ip.protocol == kTcp ? 16 : 6); }

// An empty string means nothing wrong was found, which includes protocols other than TCP and UDP,
// and fragments, whose transport checksum covers data that is not here.
std::string VerifyChecksums(const Bytes& packet) {
    const auto ip = ViewIp(packet);
    if (!ip) return "not an IP packet of its stated length";
    if (!ip->ipv6 && Checksum(packet.data(), ip->headerLength) != 0) return "IPv4 header checksum";
    if ((ip->protocol != kTcp && ip->protocol != kUdp) || ip->fragment) return "";
    if (ip->transportLength < TransportHeader(ip->protocol)) return "transport header cut";
    // Over IPv4 a zero UDP field says that no checksum was sent. IPv6 has no such exception, so it
    // goes on to the sum.
    if (ip->protocol == kUdp && !ip->ipv6 && Get16(&packet[ChecksumField(*ip)]) == 0) return "";
    const std::uint32_t sum = Sum(&packet[ip->headerLength], ip->transportLength, PseudoSum(packet, *ip));
    // The stored checksum is part of the sum, so an intact segment adds up to all ones.
    if (sum != 0xFFFF) return ip->protocol == kTcp ? "TCP checksum" : "UDP checksum";
    return "";
}

Bytes MakePacket(const PacketShape& shape) {
    const std::size_t ipHeader = shape.ipv6 ? kIpv6Header : kIpv4Header;
    // Small sizes are raised to hold both headers: 20 + 8 = 28 for UDP over IPv4, 40 + 20 = 60 for
    // TCP over IPv6.
    const std::size_t size = std::max(shape.size, ipHeader + TransportHeader(shape.protocol));
    Bytes p(size, 0);
    // The pattern goes in first and the headers overwrite it, so transport header bytes not set
    // below keep pattern values.
    for (std::size_t i = ipHeader; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + shape.sequence);
    if (shape.ipv6) {
        p[0] = 0x60;
        Put16(&p[4], static_cast<std::uint16_t>(size - ipHeader));
        p[6] = shape.protocol;
        p[7] = 64;
        for (int i = 0; i < 32; ++i) p[8 + i] = static_cast<std::uint8_t>(i < 16 ? 0x20 + i : 0x40 + i);
    } else {
        p[0] = 0x45;
        Put16(&p[2], static_cast<std::uint16_t>(size));
        Put16(&p[4], static_cast<std::uint16_t>(shape.sequence));
        if (shape.fragment) Put16(&p[6], 0x2000);
        p[8] = 64;
        p[9] = shape.protocol;
        const std::uint8_t addresses[8] = {10, 0, 0, 2, 10, 0, 0, 1};
        std::copy(addresses, addresses + 8, p.begin() + 12);
        // Computed while its own field is still zero; the other header fields must be set by now.
        Put16(&p[10], Checksum(p.data(), ipHeader));
    }
    Put16(&p[ipHeader], shape.sourcePort);
    Put16(&p[ipHeader + 2], shape.destinationPort);
    if (shape.protocol == kUdp) Put16(&p[ipHeader + 4], static_cast<std::uint16_t>(size - ipHeader));
    else p[ipHeader + 12] = 0x50;  // TCP data offset 5
    const std::size_t payload = ipHeader + TransportHeader(shape.protocol);
    // The payload starts with the sequence number, high byte first, as far as it fits.
    for (std::size_t i = 0; i < 4 && payload + i < size; ++i)
        p[payload + i] = static_cast<std::uint8_t>(shape.sequence >> (24 - 8 * i));
    if (shape.protocol == kUdp && shape.noUdpChecksum && !shape.ipv6) {
        Put16(&p[ipHeader + 6], 0);
        return p;
    }
    const auto ip = ViewIp(p);
    Put16(&p[ChecksumField(*ip)], 0);
    std::uint16_t checksum = static_cast<std::uint16_t>(~Sum(&p[ipHeader], size - ipHeader, PseudoSum(p, *ip)));
    // Zero would mean no checksum, so UDP sends 0xFFFF, which is equal in one's complement.
    if (shape.protocol == kUdp && checksum == 0) checksum = 0xFFFF;
    Put16(&p[ChecksumField(*ip)], checksum);
    return p;
}

// Leaves the field as a sender does that relies on checksum offload: the folded pseudo-header sum,
// not inverted, for the device to complete.
Bytes WithPseudoHeaderSum(Bytes packet) {
    const auto ip = ViewIp(packet);
    if (!ip || (ip->protocol != kTcp && ip->protocol != kUdp)) return packet;
    Put16(&packet[ChecksumField(*ip)], static_cast<std::uint16_t>(PseudoSum(packet, *ip)));
    return packet;
}

// No value means a damaged pattern. A default Payload means there is no transport header to read,
// and one without a sequence means fewer than four payload bytes.
std::optional<Payload> ReadPayload(const Bytes& packet) {
    const auto ip = ViewIp(packet);
    if (!ip || (ip->protocol != kTcp && ip->protocol != kUdp) || ip->fragment ||
        ip->transportLength < TransportHeader(ip->protocol))
        return Payload{};
    Payload payload{Get16(&packet[ip->headerLength]), Get16(&packet[ip->headerLength + 2]), std::nullopt};
    const std::size_t first = ip->headerLength + TransportHeader(ip->protocol);
    if (packet.size() < first + 4) return payload;
    const std::uint32_t sequence = std::uint32_t{packet[first]} << 24 | std::uint32_t{packet[first + 1]} << 16 |
                                   std::uint32_t{packet[first + 2]} << 8 | packet[first + 3];
    // Offsets count from the start of the packet, as in MakePacket: with sequence 5, byte 32 must
    // be 32 * 7 + 5 = 229.
    for (std::size_t i = first + 4; i < packet.size(); ++i)
        if (packet[i] != static_cast<std::uint8_t>(i * 7 + sequence)) return std::nullopt;
    payload.sequence = sequence;
    return payload;
}

}  // namespace sim::qmap
