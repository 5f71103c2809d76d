// QMAP framing without a device: the formats' sizes, the uplink frame
// writer with each format's checksum header, the downlink checksum verdicts,
// the downlink frame test, and the Internet checksum helpers.
#include "QmapFormat.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 packet of `total` bytes: header of 20, then the transport header
// (TCP 20 or UDP 8 bytes) with `checksum` in its checksum field.
Bytes Ipv4(std::uint8_t protocol, std::size_t total, std::uint16_t checksum, std::uint16_t fragment = 0) {
    Bytes p(total, 0x5A);
    p[0] = 0x45;
    p[1] = 0;
    QmapPut16(p.data() + 2, static_cast<USHORT>(total));
    QmapPut16(p.data() + 6, fragment);
    p[8] = 64;
    p[9] = protocol;
    QmapPut16(p.data() + 10, 0);
    const std::uint8_t addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::copy(addresses, addresses + 8, p.begin() + 12);
    QmapPut16(p.data() + 10, QmapOnesComplementSum(p.data(), 20));
    QmapPut16(p.data() + 20 + (protocol == QMAP_IPPROTO_TCP ? 16 : 6), checksum);
    return p;
}

class QmapFormatTest : public ::testing::Test {
protected:
    void Select(ULONG format) { ASSERT_EQ(QmapSelectDataFormat(qmap.get(), format), STATUS_SUCCESS); }
    // Writes `packet` as an uplink frame; returns the frame's bytes.
    Bytes Frame(const Bytes& packet, BOOLEAN offload, BOOLEAN layer4) {
        Bytes buffer(64 + packet.size(), 0xEE);
        std::copy(packet.begin(), packet.end(), QmapUlPayload(qmap.get(), buffer.data()));
        const ULONG used = QmapFinishUlFrame(qmap.get(), &qmap->Sessions[3], buffer.data(),
                                             static_cast<ULONG>(packet.size()), 3, offload, layer4);
        buffer.resize(used);
        return buffer;
    }
    std::unique_ptr<QMAP_CONTEXT> qmap = std::make_unique<QMAP_CONTEXT>();
};

TEST_F(QmapFormatTest, UplinkFramesCarryEachFormatsChecksumHeader) {
    Select(QMAP_FORMAT_CSUM_V4);
    // TCP of 41 bytes: pad 3, checksum header with insert offset 16, the TCP checksum complemented.
    Bytes frame = Frame(Ipv4(QMAP_IPPROTO_TCP, 41, 0x1234), TRUE, TRUE);
    ASSERT_EQ(frame.size(), 8u + 44u);
    EXPECT_EQ(frame[0], 0x43);
    EXPECT_EQ(frame[1], 3);
    EXPECT_EQ(QmapGet16(&frame[2]), 44);
    EXPECT_EQ(QmapGet16(&frame[4]), 20);
    EXPECT_EQ(QmapGet16(&frame[6]), 0x8000 | 16);
    EXPECT_EQ(QmapGet16(&frame[8 + 36]), 0xEDCB);
    EXPECT_EQ((Bytes{frame.end() - 3, frame.end()}), (Bytes{0, 0, 0}));
    EXPECT_EQ(qmap->Sessions[3].PacketsChecksumOffloaded, 1);
    // UDP over IPv4: the UDP flag only when the complemented checksum is not 0.
    frame = Frame(Ipv4(QMAP_IPPROTO_UDP, 28, 0x0F0F), TRUE, TRUE);
    EXPECT_EQ(QmapGet16(&frame[6]), 0x8000 | 0x4000 | 6);
    frame = Frame(Ipv4(QMAP_IPPROTO_UDP, 28, 0xFFFF), TRUE, TRUE);
    EXPECT_EQ(QmapGet16(&frame[6]), 0x8000 | 6);
    // Offload on but no layer-4 checksum asked: a disabled checksum header.
    frame = Frame(Ipv4(QMAP_IPPROTO_TCP, 60, 0x1234), TRUE, FALSE);
    EXPECT_EQ(frame[0], 0x40);
    EXPECT_EQ((Bytes{&frame[4], &frame[8]}), (Bytes{0x04, 0, 0, 0}));
    EXPECT_EQ(QmapGet16(&frame[8 + 36]), 0x1234);
    // Neither TCP nor UDP: the header stays 0.
    frame = Frame(Ipv4(1, 30, 0), TRUE, TRUE);
    EXPECT_EQ((Bytes{&frame[4], &frame[8]}), (Bytes{0, 0, 0, 0}));

    Select(QMAP_FORMAT_CSUM_V5);
    frame = Frame(Ipv4(QMAP_IPPROTO_UDP, 30, 0x4321), TRUE, TRUE);
    EXPECT_EQ(frame[0], 0x42);
    EXPECT_EQ((Bytes{&frame[4], &frame[8]}), (Bytes{0x04, 0x80, 0, 0}));
    EXPECT_EQ(QmapGet16(&frame[8 + 26]), 0);

    Select(QMAP_FORMAT_PLAIN);
    frame = Frame(Ipv4(QMAP_IPPROTO_UDP, 30, 0x4321), TRUE, TRUE);
    ASSERT_EQ(frame.size(), 4u + 32u);
    EXPECT_EQ(frame[0], 2);
    EXPECT_EQ(QmapGet16(&frame[4 + 26]), 0x4321);
}

// A downlink frame of `packet` for mux 1 in the current format, its trailer
// (format 4) carrying `trailerValid` and `modemSum`, its format-5 header `flags`.
Bytes DownlinkFrame(const QMAP_CONTEXT& qmap, const Bytes& packet, bool trailerValid, std::uint16_t modemSum,
                    std::uint8_t flags) {
    const ULONG pad = QmapPad(static_cast<ULONG>(packet.size()));
    Bytes frame(qmap.DownlinkHeaderSize, 0);
    frame[0] = static_cast<std::uint8_t>(pad);
    frame[1] = 1;
    QmapPut16(frame.data() + 2, static_cast<USHORT>(packet.size() + pad));
    if (qmap.DownlinkHeaderSize == 8) {
        frame[4] = 0x04;
        frame[5] = flags;
    }
    frame.insert(frame.end(), packet.begin(), packet.end());
    frame.resize(frame.size() + pad);
    if (qmap.DownlinkTrailerSize != 0) {
        Bytes trailer(8, 0);
        trailer[1] = trailerValid ? 1 : 0;
        QmapPut16(trailer.data() + 6, modemSum);
        frame.insert(frame.end(), trailer.begin(), trailer.end());
    }
    return frame;
}

TEST_F(QmapFormatTest, DownlinkVerdictsFollowTheFormat) {
    struct Case {
        const char* name;
        ULONG format;
        Bytes packet;
        bool trailerValid;
        std::uint8_t flags;
        UCHAR expected;  // 7: no verdict, the caller's value stays
    };
    const Bytes tcp = Ipv4(QMAP_IPPROTO_TCP, 60, 0x1111);
    const Case cases[] = {
        {"format 4 fragment (more fragments)", QMAP_FORMAT_CSUM_V4, Ipv4(QMAP_IPPROTO_TCP, 60, 0, 0x2000), true, 0, 7},
        {"format 4 fragment (offset)", QMAP_FORMAT_CSUM_V4, Ipv4(QMAP_IPPROTO_UDP, 60, 0, 0x0010), true, 0, 7},
        {"format 4 trailer valid bit clear", QMAP_FORMAT_CSUM_V4, tcp, false, 0, 7},
        {"format 5 IPv4 UDP zero checksum", QMAP_FORMAT_CSUM_V5, Ipv4(QMAP_IPPROTO_UDP, 40, 0), true, 0x80, 7},
        {"format 5 valid bit", QMAP_FORMAT_CSUM_V5, tcp, true, 0x80, 1},
        {"format 5 valid bit clear", QMAP_FORMAT_CSUM_V5, tcp, true, 0x00, 0},
    };
    for (const Case& c : cases) {
        Select(c.format);
        const Bytes frame = DownlinkFrame(*qmap, c.packet, c.trailerValid, 0xFFFF, c.flags);
        UCHAR valid = 7;
        qmap->DownlinkChecksum(&qmap->Sessions[1], frame.data(), &valid);
        EXPECT_EQ(valid, c.expected) << c.name;
    }
}

TEST_F(QmapFormatTest, AnUnknownFormatChangesNothing) {
    Select(QMAP_FORMAT_CSUM_V4);
    EXPECT_EQ(QmapSelectDataFormat(qmap.get(), 2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(qmap->UplinkHeaderSize, 8u);
    EXPECT_EQ(qmap->DownlinkHeaderSize, 4u);
    EXPECT_EQ(qmap->DownlinkTrailerSize, 8u);
    EXPECT_EQ(qmap->UplinkChecksum, QmapBuildUlChecksumV4);
    EXPECT_FALSE(QmapIsKnownDataFormat(2));
}

TEST_F(QmapFormatTest, TheFrameTestRefusesWhatTheReceivePathCannotHandOn) {
    Select(QMAP_FORMAT_PLAIN);
    struct Case {
        const char* name;
        Bytes header;
        ULONG remaining;  // 0: the header and its length
        ULONG index;
        bool valid;
    };
    const Case cases[] = {
        {"a good frame", {0x01, 7, 0, 40}, 0, 19, true},
        {"command bit", {0x80, 1, 0, 40}, 0, 0, false},
        {"pad 4", {0x04, 1, 0, 40}, 0, 0, false},
        {"mux id 8", {0x00, 8, 0, 40}, 0, 0, false},
        {"21st frame", {0x00, 1, 0, 40}, 0, 20, false},
        {"nothing received", {0x00, 1, 0, 40}, 0xFFFFFFFF, 0, false},
        {"length past the data", {0x00, 1, 0, 40}, 43, 0, false},
        {"length below its pad", {0x03, 1, 0, 2}, 0, 0, false},
        {"length equal to its pad", {0x02, 1, 0, 2}, 0, 0, false},
        {"IP packet above a receive fragment", {0x00, 1, 0x06, 0x00}, 0, 0, false},  // 1536
        {"IP packet filling a receive fragment", {0x00, 1, 0x05, 0xFC}, 0, 0, true},  // 1532
    };
    for (const Case& c : cases) {
        Bytes frame = c.header;
        frame.resize(4 + QmapGet16(&c.header[2]), 0x45);
        const ULONG remaining = c.remaining == 0 ? static_cast<ULONG>(frame.size())
                                                 : (c.remaining == 0xFFFFFFFF ? 0 : c.remaining);
        QMAP_DL_FRAME parsed;
        EXPECT_EQ(QmapTestDlFrame(qmap.get(), frame.data(), remaining, c.index, &parsed) != FALSE, c.valid) << c.name;
    }
}

TEST(QmapChecksumHelpers, FollowRfc1071) {
    const UCHAR example[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};  // the RFC's own sum: 0xDDF2
    EXPECT_EQ(QmapOnesComplementSum(example, sizeof example), static_cast<USHORT>(~0xDDF2));
    const UCHAR odd[] = {0x12, 0x34, 0x56};  // the odd byte is a high byte: 0x1234 + 0x5600
    EXPECT_EQ(QmapOnesComplementSum(odd, sizeof odd), static_cast<USHORT>(~0x6834));
    const UCHAR addresses[] = {0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    // 0xC0A8 + 0x0001 + 0xC0A8 + 0x00C7 + 17 + 0x001C, carries folded, complemented.
    ULONG sum = 0xC0A8 + 0x0001 + 0xC0A8 + 0x00C7 + 17 + 0x1C;
    sum = (sum >> 16) + (sum & 0xFFFF);
    EXPECT_EQ(QmapPseudoHeaderSum(addresses, sizeof addresses, 17, 0x1C), static_cast<USHORT>(~sum));
}

}  // namespace
