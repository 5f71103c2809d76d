// The modem's QMAP data function on its own: the uplink parser and what it
// refuses, the checksum offload each format asks of it and the verification
// after it, in-band commands, and the downlink aggregates it builds.
#include <plat/fault.h>
#include <sim/host_violations.h>
#include <sim/mbim_function.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_device.h>
#include <sim/pci_function.h>
#include <sim/qmap_function.h>

#include <gtest/gtest.h>

#include <cstring>

namespace sim {
namespace {

using qmap::Bytes;
constexpr std::uint64_t kBar = 0x0000007200000000ull;
constexpr std::int64_t kWait = 120 * 10'000'000LL;
// The one session the fixture connects. Its number is also the mux id in the frames; 3 serves as a
// session that is not connected.
constexpr std::uint32_t kSession = 2;

// Lowest byte first, the byte order of MBIM messages.
void Append32(Bytes& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One uplink frame: header (and a format-5 checksum header with `flags`) around `packet`.
Bytes Frame(const Bytes& packet, std::uint8_t mux, std::size_t header, std::uint8_t csumFlags = 0, int padOverride = -1) {
    // Pads to a multiple of four, and the outer remainder turns a pad of 4 into 0: 41 bytes take
    // 3, 120 take none.
    const std::size_t pad = (4 - packet.size() % 4) % 4;
    Bytes frame(header, 0);
    // The override changes only the pad the header claims. The real padding stays as computed, so
    // a test can make the two disagree.
    frame[0] = static_cast<std::uint8_t>(padOverride >= 0 ? padOverride : pad);
    frame[1] = mux;
    // The length counts packet and padding but not the header: 44 for a packet of 41 bytes.
    qmap::Put16(&frame[2], static_cast<std::uint16_t>(packet.size() + pad));
    // 0x40 says that a checksum header follows. An 8-byte header without flags keeps its last four
    // bytes zero, for the caller to fill in as the format 4 test does.
    if (header == 8 && csumFlags != 0) {
        frame[0] |= 0x40;
        frame[4] = 0x04;
        frame[5] = csumFlags;
    }
    frame.insert(frame.end(), packet.begin(), packet.end());
    frame.resize(frame.size() + pad, 0);
    return frame;
}
Bytes Join(std::initializer_list<Bytes> frames) {
    Bytes out;
    for (const Bytes& frame : frames) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Joins the function to a real device, channel engine and MBIM function, but hands it messages
// directly. The members are declared in the order they depend on each other: each is built from
// the ones above it and destroyed before them.
class QmapFunctionTest : public ::testing::Test {
protected:
    // Reports left by an earlier test are thrown away first, since TearDown counts them. The
    // session is then connected, because frames for an unconnected one are refused.
    void SetUp() override {
        plat::fault::Take();
        TakeHostViolations();
        mbim_.Indicate(MbimFunction::Indication::Connect, kSession, 1);
        ASSERT_TRUE(mbim_.WaitForMessages(1, kWait));
    }
    // Everything is stopped before the counters are read. Each refused frame and each checksum,
    // payload or order error must have filed exactly one host violation, so tests that provoke
    // errors need not collect the reports themselves.
    void TearDown() override {
        mbim_.Stop();
        engine_.Stop();
        device_->Stop();
        EXPECT_TRUE(plat::fault::Take().empty());
        const auto counters = qmap_.GetCounters();
        EXPECT_EQ(TakeHostViolations().size(),
                  counters.malformedFrames + counters.checksumErrors + counters.payloadErrors + counters.orderErrors);
    }
    // The host's OPEN and data-format proposal; the function answers with `format` both ways.
    void Negotiate(std::uint32_t format) {
        // The answer is set before the host's messages go in, so it is ready when the proposal
        // arrives.
        mbim_.SetDataFormat(format, format);
        Bytes open;
        // An MBIM OPEN: message type 1, its length of 16 bytes, transaction 1 and the largest
        // control transfer.
        for (std::uint32_t word : {1u, 16u, 1u, 4096u}) Append32(open, word);
        mbim_.OnMessage(engine_, MbimFunction::kOutChannel, open);
        Bytes command;
        // An MBIM command, type 3. Its length is 48 bytes of headers (these five words, the
        // 16-byte service id and three more words) plus 128 of payload; it is transaction 2,
        // fragment 0 of 1.
        for (std::uint32_t word : {3u, 48u + 128u, 2u, 1u, 0u}) Append32(command, word);
        command.insert(command.end(), mbim::kVendor.begin(), mbim::kVendor.end());
        // After the command id, the set flag and the payload length come a count of 3 and three
        // offset and length pairs. The entries lie at 32, 64 and 96, each 32 bytes long, which
        // fills the 128.
        for (std::uint32_t word : {mbim::kCidDataFormat, mbim::kSet, 128u, 1u, 3u, 32u, 32u, 64u, 32u, 96u, 32u})
            Append32(command, word);
        for (std::uint32_t entry : {5u, 1u, 4u})
            for (std::uint32_t word : {1u, entry, 20u, 30720u, entry, 10u, 15360u, 0u}) Append32(command, word);
        mbim_.OnMessage(engine_, MbimFunction::kOutChannel, command);
        ASSERT_EQ(qmap_.Format(), format);
        mbim_.Indicate(MbimFunction::Indication::Connect, kSession, 1);  // the OPEN forgot the session
    }
    // Calls the parser directly, without transfer rings, so a test can read the counters as soon
    // as this returns.
    void Uplink(const Bytes& transfer) { qmap_.OnMessage(engine_, QmapFunction::kUplinkChannel, transfer); }

    PciFunction function_{ModemDescription{}, kBar};
    std::shared_ptr<MhiDevice> device_ = std::make_shared<MhiDevice>(function_);
    MhiChannelEngine engine_{*device_};
    MbimFunction mbim_{*device_, engine_};
    QmapFunction qmap_{engine_, mbim_};
};

TEST_F(QmapFunctionTest, TheUplinkParserCountsGoodFramesAndRefusesMalformedOnes) {
    // One size needs padding and the other does not: 41 bytes take 3, 120 take none. No format has
    // been negotiated in this test, and the frames carry the plain 4-byte header.
    const Bytes udp = qmap::MakePacket({.size = 41});
    const Bytes tcp = qmap::MakePacket({.protocol = qmap::kTcp, .size = 120});
    // A command frame: 0x80 in the first byte marks it, and the length of 8 leaves out the 4-byte
    // header.
    Bytes command(12, 0);
    command[0] = 0x80;
    command[1] = kSession;
    qmap::Put16(&command[2], 8);
    command[4] = 13;  // an end-marker acknowledgement in band
    Uplink(Join({Frame(udp, kSession, 4), command, Frame(tcp, kSession, 4)}));
    EXPECT_EQ(qmap_.Sessions()[kSession].uplinkPackets, 2u);
    // 41 + 120: headers, padding and the command between the two packets are not counted.
    EXPECT_EQ(qmap_.Sessions()[kSession].uplinkBytes, 161u);
    EXPECT_EQ(qmap_.GetCounters().commands, 1u);
    EXPECT_EQ(qmap_.GetCounters().malformedFrames, 0u);

    // One frame more than a transfer may hold. The first ten still count, and only the eleventh is
    // refused.
    Bytes eleven;
    for (int i = 0; i < 11; ++i) eleven = Join({eleven, Frame(udp, kSession, 4)});
    // The header still claims 120 bytes, but only 112 follow it.
    Bytes cut = Frame(tcp, kSession, 4);
    cut.resize(cut.size() - 8);
    Bytes unpadded = Frame(udp, kSession, 4);  // pad 0 and the length of the bare packet
    unpadded[0] = 0;
    qmap::Put16(&unpadded[2], static_cast<std::uint16_t>(udp.size()));
    unpadded.resize(4 + udp.size());
    // Byte 30 lies in the TCP header, behind the 20-byte IP header, and is changed without making
    // the checksum again.
    Bytes badChecksum = tcp;
    badChecksum[30] ^= 1;
    struct Case {
        const char* name;
        Bytes transfer;
        std::uint64_t malformed, checksumErrors, packets;
    };
    // The numbers are malformed frames, checksum errors and packets counted. A malformed frame
    // ends the transfer, but good frames before it keep their count. A bad checksum is not
    // malformed, so that packet is still counted.
    const Case cases[] = {
        {"pad above 3", Frame(udp, kSession, 4, 0, 4), 1, 0, 0},
        {"a pad that leaves the next frame unaligned", Join({unpadded, Frame(udp, kSession, 4)}), 1, 0, 0},
        {"a length past the transfer", cut, 1, 0, 0},
        {"a mux id of no session", Frame(udp, 3, 4), 1, 0, 0},
        {"an eleventh frame", eleven, 1, 0, 10},
        {"bytes after the last frame", Join({Frame(udp, kSession, 4), Bytes{0, 0}}), 1, 0, 1},
        {"a bad TCP checksum", Frame(badChecksum, kSession, 4), 0, 1, 1},
    };
    for (const Case& c : cases) {
        // The cases share one function whose counters run on, so each is judged by the difference.
        const auto before = qmap_.GetCounters();
        const auto packets = qmap_.Sessions()[kSession].uplinkPackets;
        Uplink(c.transfer);
        const auto after = qmap_.GetCounters();
        EXPECT_EQ(after.malformedFrames - before.malformedFrames, c.malformed) << c.name;
        EXPECT_EQ(after.checksumErrors - before.checksumErrors, c.checksumErrors) << c.name;
        EXPECT_EQ(qmap_.Sessions()[kSession].uplinkPackets - packets, c.packets) << c.name;
    }
}

TEST_F(QmapFunctionTest, EachFormatsOffloadIsDoneThenVerified) {
    Negotiate(5);
    // Leaves the pseudo-header sum in the checksum field, as a network stack does when it wants
    // the device to finish the checksum.
    const Bytes offloaded = qmap::WithPseudoHeaderSum(qmap::MakePacket({.protocol = qmap::kTcp, .size = 200}));
    Bytes zeroed = offloaded;
    // The TCP checksum is 16 bytes into the TCP header, which starts at 20. Format 5 wants this
    // field zero, with 0x80 in the checksum header asking for the offload.
    zeroed[20 + 16] = zeroed[20 + 17] = 0;
    Uplink(Frame(zeroed, kSession, 8, 0x80));
    EXPECT_EQ(qmap_.GetCounters().offloadsDone, 1u);
    Uplink(Frame(offloaded, kSession, 8, 0x80));  // the host did not zero the field
    EXPECT_EQ(qmap_.GetCounters().malformedFrames, 1u);
    Bytes otherType = Frame(zeroed, kSession, 8, 0x80);
    otherType[4] = 0x06;
    Uplink(otherType);
    EXPECT_EQ(qmap_.GetCounters().malformedFrames, 2u);
    // A finished checksum is verified like any other, so a wrong offload would show up here.
    EXPECT_EQ(qmap_.GetCounters().checksumErrors, 0u);

    // Changes the format on the same function. The counters are not reset, so the totals below go
    // on from the format 5 part.
    Negotiate(4);
    // Here the field holds the complement of the pseudo-header sum, where format 5 wanted zero.
    Bytes complemented = offloaded;
    complemented[36] = static_cast<std::uint8_t>(~complemented[36]);
    complemented[37] = static_cast<std::uint8_t>(~complemented[37]);
    Bytes frame = Frame(complemented, kSession, 8);
    frame[0] |= 0x40;
    // The checksum starts at byte 20, the TCP header, and 16 is counted from there, so the result
    // goes to bytes 36 and 37. The top bit of the second word switches the offload on.
    qmap::Put16(&frame[4], 20);
    qmap::Put16(&frame[6], 0x8000 | 16);
    Uplink(frame);
    EXPECT_EQ(qmap_.GetCounters().offloadsDone, 2u);
    qmap::Put16(&frame[6], 0x8000 | 6);  // an insert offset that is not the TCP checksum
    Uplink(frame);
    EXPECT_EQ(qmap_.GetCounters().malformedFrames, 3u);
    EXPECT_EQ(qmap_.GetCounters().checksumErrors, 0u);
}

TEST_F(QmapFunctionTest, UplinkTestTrafficIsCheckedByteForByteAndInOrderWithinItsFlow) {
    const auto packet = [](std::uint16_t port, std::uint32_t sequence) {
        return qmap::MakePacket({.protocol = qmap::kTcp, .size = 100, .sourcePort = port, .sequence = sequence});
    };
    // A payload byte changed after the checksum was made, and one changed with the checksum made again.
    Bytes wrong = packet(1, 1);
    // Byte 70 is payload, which starts at 40 behind the IP and TCP headers.
    wrong[70] ^= 0x10;
    Bytes resummed = wrong;
    const auto ip = qmap::ViewIp(resummed);
    // The field has to be zero before summing, because the 80 bytes of TCP include it; otherwise
    // the old checksum would go into the new one.
    qmap::Put16(&resummed[qmap::ChecksumField(*ip)], 0);
    qmap::Put16(&resummed[qmap::ChecksumField(*ip)],
                static_cast<std::uint16_t>(~qmap::Sum(&resummed[20], 80, qmap::PseudoSum(resummed, *ip))));
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        std::uint64_t payload, order, checksum;
    };
    // The numbers are payload, order and checksum errors. The source port tells the flows apart,
    // and their last sequences carry over from case to case, so the order of the cases matters.
    // Both wrong packets have sequence 1 and neither is an order error, so a packet with a wrong
    // payload is not also reported as a repeat.
    const Case cases[] = {
        {"two flows interleaved, each in order", {packet(1, 0), packet(2, 5), packet(1, 1), packet(2, 6)}, 0, 0, 0},
        {"a sequence below its flow's last", {packet(1, 3), packet(1, 2)}, 0, 1, 0},
        {"a sequence again", {packet(2, 9), packet(2, 9)}, 0, 1, 0},
        {"0 starts a flow again", {packet(1, 7), packet(1, 0)}, 0, 0, 0},
        {"a wrong byte", {wrong}, 1, 0, 1},
        {"a wrong byte under a good checksum", {resummed}, 1, 0, 0},
        {"no payload to check", {qmap::MakePacket({.protocol = qmap::kTcp, .size = 40, .sequence = 0})}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = qmap_.GetCounters();
        for (const Bytes& p : c.packets) Uplink(Frame(p, kSession, 4));
        const auto after = qmap_.GetCounters();
        EXPECT_EQ(after.payloadErrors - before.payloadErrors, c.payload);
        EXPECT_EQ(after.orderErrors - before.orderErrors, c.order);
        EXPECT_EQ(after.checksumErrors - before.checksumErrors, c.checksum);
        EXPECT_EQ(after.malformedFrames, before.malformedFrames);
    }
}

TEST_F(QmapFunctionTest, DownlinkAggregatesHoldAtMostTwentyFramesAndTheirHeadersFollowTheFormat) {
    Negotiate(5);
    std::vector<QmapFunction::Record> records;
    // The tap appends to a local vector by reference, so it is removed at the end of the test,
    // before the vector goes away while the function lives on.
    qmap_.SetTap([&](const QmapFunction::Record& record) { records.push_back(record); });
    EXPECT_FALSE(qmap_.Send({.session = 3}));  // not connected
    ASSERT_TRUE(qmap_.Send({.session = kSession, .packets = 45, .size = 1401, .protocol = qmap::kTcp}));
    // 45 packets make aggregates of 20, 20 and 5.
    EXPECT_EQ(qmap_.GetCounters().downlinkAggregates, 3u);
    ASSERT_EQ(records.size(), 45u);
    const QmapFunction::Record& first = records.front();
    // 1401 bytes take a pad of 3, and the length is 1404, or 0x057C, high byte first. The last
    // four bytes are the format 5 checksum header, type 0x04 with flag 0x80.
    EXPECT_EQ(first.header, (Bytes{3, kSession, 0x05, 0x7C, 0x04, 0x80, 0, 0}));
    EXPECT_EQ(qmap::VerifyChecksums(first.packet), "");
    EXPECT_EQ(qmap_.Sessions()[kSession].downlinkPackets, 45u);
    qmap_.SetTap(nullptr);
}

}  // namespace
}  // namespace sim
