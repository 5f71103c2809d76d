// The formats' uplink checksum routines on packets cut short: each packet
// lives in an allocation of its exact size (the address sanitizer sees any
// read past it), and a packet without a whole TCP or UDP checksum field
// gets a checksum header that asks the modem for nothing.
#include "QmapFormat.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A TCP (or UDP) packet over IPv4 or IPv6 with a 20-byte (8-byte) transport
// header and 16 bytes of payload, cut to `length` bytes.
Bytes Packet(bool ipv6, std::uint8_t protocol, std::size_t length, std::uint8_t ihl = 5) {
    const std::size_t ip = ipv6 ? 40 : ihl * 4u;
    Bytes p(ip + (protocol == QMAP_IPPROTO_TCP ? 20 : 8) + 16, 0x33);
    p[0] = ipv6 ? 0x60 : static_cast<std::uint8_t>(0x40 | ihl);
    if (ipv6) p[6] = protocol;
    else p[9] = protocol;
    p.resize(length);
    p.shrink_to_fit();
    return p;
}

TEST(QmapUlChecksum, RoutinesReadOnlyWithinThePacketAndAskNothingOfOneWithoutAChecksumField) {
    struct Case {
        const char* name;
        Bytes packet;
        bool asks;  // a whole checksum field: the header asks for the checksum
    };
    const Case cases[] = {
        {"nothing", {}, false},
        {"IPv4 shorter than its minimum header", Packet(false, QMAP_IPPROTO_TCP, 19), false},
        {"IPv4 header length past the packet", Packet(false, QMAP_IPPROTO_TCP, 40, 15), false},
        {"IPv4 TCP cut in its checksum field", Packet(false, QMAP_IPPROTO_TCP, 37), false},
        {"IPv4 TCP up to its checksum field", Packet(false, QMAP_IPPROTO_TCP, 38), true},
        {"IPv4 UDP cut in its checksum field", Packet(false, QMAP_IPPROTO_UDP, 27), false},
        {"IPv4 UDP whole", Packet(false, QMAP_IPPROTO_UDP, 44), true},
        {"IPv6 shorter than its header", Packet(true, QMAP_IPPROTO_UDP, 39), false},
        {"IPv6 UDP cut in its checksum field", Packet(true, QMAP_IPPROTO_UDP, 47), false},
        {"IPv6 TCP whole", Packet(true, QMAP_IPPROTO_TCP, 76), true},
        {"ICMP", Packet(false, 1, 40), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes packet = c.packet;
        Bytes v4(8, 0xEE);
        QmapBuildUlChecksumV4(nullptr, v4.data(), packet.data(), static_cast<ULONG>(packet.size()));
        EXPECT_EQ((QmapGet16(&v4[6]) & QMAP_CSUM_V4_ENABLED) != 0, c.asks);
        if (!c.asks) {
            EXPECT_EQ((Bytes{&v4[4], &v4[8]}), (Bytes{0, 0, 0, 0}));
        }
        EXPECT_EQ(packet.size(), c.packet.size());
        packet = c.packet;
        Bytes v5(8, 0xEE);
        QmapBuildUlChecksumV5(nullptr, v5.data(), packet.data(), static_cast<ULONG>(packet.size()));
        EXPECT_EQ((Bytes{&v5[4], &v5[8]}), (Bytes{QMAP_CSUM_V5_HEADER_TYPE, c.asks ? QMAP_CSUM_V5_FLAG : UCHAR{0}, 0, 0}));
        if (!c.asks) {
            EXPECT_EQ(packet, c.packet);  // nothing written into it
        }
    }
}

}  // namespace
