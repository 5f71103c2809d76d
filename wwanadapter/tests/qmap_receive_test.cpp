// The receive path: downlink aggregates of the simulated modem split into
// their frames and lent in place to the sessions' RX queues, as the host
// above sees them (bytes, order within a flow, checksum verdicts, queues);
// frames the path refuses and what becomes of their buffers; low power;
// receive scaling through the table's first four entries; the Toeplitz hash
// against the published verification vectors; buffers the host holds
// across a stall, a D3 cycle and an adapter that leaves while frames stream.
#include "ZNetAdapter.h"
#include "qmap_session_test.h"

#include <plat/netadapter.h>
#include <sim/upper_edge_host.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace znettest {
namespace {

using plat::netadapter::RxPacket;
using plat::netadapter::RxReturn;
using sim::QmapDownlinkFault;
using sim::QmapTraffic;

// The 40-byte key of the published RSS verification suite.
constexpr std::uint8_t kVerificationKey[40] = {
    0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3, 0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb,
    0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3, 0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

// The Toeplitz hash as the verification suite defines it, bit by bit over the input bytes.
std::uint32_t ReferenceToeplitz(const std::vector<std::uint8_t>& input) {
    // The hash starts at 0 and takes in one 32-bit window of the key for each 1 bit of the input,
    // the window starting at that bit's own position. Input may be at most 36 bytes (IPv6
    // addresses and ports): its last bit, 287, needs key bits 287 to 318 of the 320.
    std::uint32_t hash = 0;
    for (std::size_t bit = 0; bit < input.size() * 8; ++bit) {
        // Bits count from the top of each byte, so bit 0 is 0x80 of the first byte. A 0 bit adds
        // nothing to the hash.
        if ((input[bit / 8] & (0x80 >> (bit % 8))) == 0) continue;
        std::uint32_t window = 0;
        // Gathers key bits highest first. For bit 0 the window is the key's first four bytes,
        // 0x6d5a56da; for bit 1 it is the same run moved on by one bit.
        for (std::size_t k = 0; k < 32; ++k)
            window = window << 1 | ((kVerificationKey[(bit + k) / 8] >> (7 - (bit + k) % 8)) & 1);
        hash ^= window;
    }
    return hash;
}

// The tests share one course: Run brings up modem, sessions and host, the simulated modem sends,
// Take collects, ReturnHeld gives back what a holding host kept, and WaitSettled comes last, since
// it waits for the buffers to be queued again.
class ReceivePathTest : public QmapSessionTest {
protected:
    // Plugs the modem, opens in `format` and connects `sessions`, each with its running adapter.
    void Run(std::uint32_t format, std::initializer_list<ULONG> sessions, bool scaling = false) {
        Start();
        // The scaling keyword and the format are both set before Open, so the device is opened and
        // the adapters are made with them in place.
        if (scaling) SetRssKeyword(u"1");
        mbim_->SetDataFormat(format, format);
        std::uint32_t transaction = 1;
        ASSERT_EQ(Open(transaction++), 0u);
        for (ULONG id : sessions) {
            // Transaction ids run on from Open's 1, so two sessions use 2 and 3. A test that
            // connects again later must start above these.
            Connect(transaction++, u"internet", id);
            ASSERT_TRUE(plat::netadapter::WaitDatapath(Session(id)->Adapter, kWait));
        }
        host_ = std::make_unique<sim::UpperEdgeHost>(device_, kWait);
    }
    // What the host takes of the session's packets until it has `count` (more) of them.
    std::vector<RxPacket> Take(ULONG session, std::size_t count) {
        // May return more than `count`, because whatever one Receive call hands over is kept
        // whole. If the poll gives up first, the shorter list comes back without a failure here,
        // so callers check the size themselves.
        std::vector<RxPacket> all;
        sim::PollOnPlatformClock([&] {
            for (RxPacket& packet : host_->Receive(session)) all.push_back(std::move(packet));
            return all.size() >= count;
        });
        return all;
    }
    // The host's checks of every packet it took: the bytes the modem built, in order, honest verdicts.
    void ExpectIntact(ULONG session) {
        // The host's counters run on across takes, so a single call at the end of a test covers
        // all the packets it took for the session.
        const auto counts = host_->CountsOf(session);
        EXPECT_EQ(counts.rxPayloadErrors, 0u) << session;
        EXPECT_EQ(counts.rxOutOfOrder, 0u) << session;
        EXPECT_EQ(counts.rxValidOnBadChecksum, 0u) << session;
        EXPECT_EQ(counts.rxChecksumInvalid, 0u) << session;
    }

    // Members are destroyed in reverse order: the host goes first, then the captured lines, and
    // the base fixture last.
    DriverLines lines_;
    std::unique_ptr<sim::UpperEdgeHost> host_;
};

// The parameter is the data format number that Run passes to the modem.
class ReceiveFormatTest : public ReceivePathTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ReceiveFormatTest, TwoSessionsAggregatesReachTheirQueuesWithTheFormatsVerdicts) {
    Run(GetParam(), {1, 2});
    // Lengths on both sides of the 4-byte padding: 40 needs no pad, 41 needs 3 and 63 needs 1. The
    // largest, 1500, stays below the 1532 bytes that the frame test still accepts.
    const std::size_t sizes[] = {40, 41, 63, 64, 65, 100, 576, 1000, 1499, 1500};
    std::map<ULONG, std::size_t> sent;
    for (std::size_t size : sizes) {
        ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 12, .size = size, .flows = 5, .protocol = sim::qmap::kTcp}));
        // 40 bytes would be an IPv6 header with nothing behind it, so sizes 40 and 41 are raised
        // to 48, which leaves 8 bytes for a transport header.
        ASSERT_TRUE(qmap_->Send({.session = 2, .packets = 6, .size = std::max<std::size_t>(size, 48), .flows = 3,
                                 .ipv6 = true}));
        sent[1] += 12;
        sent[2] += 6;
    }
    // Ten sizes make 120 packets for session 1 and 60 for session 2. The sessions' aggregates were
    // sent in turn, but each session is drained by itself.
    for (const auto& [session, count] : sent) EXPECT_EQ(Take(session, count).size(), count) << session;
    ASSERT_TRUE(WaitSettled());  // every buffer queued again once its packets were back
    for (const auto& [session, count] : sent) {
        const auto counts = host_->CountsOf(session);
        EXPECT_EQ(counts.rxPackets, count) << session;
        // Format 1 gives the host no valid verdicts, so 0 is expected there; formats 4 and 5 must
        // vouch for every packet, the padded ones included.
        EXPECT_EQ(counts.rxChecksumValid, GetParam() == 1 ? 0u : count) << session;
        // Run was called without scaling, so all flows must land in queue 0, although the traffic
        // has five and three of them.
        EXPECT_EQ(counts.rxPerQueue, (std::map<ULONG, std::uint64_t>{{0, count}})) << session;
        ExpectIntact(session);
    }
    EXPECT_EQ(Count(Qmap()->DroppedFrames), 0);
    EXPECT_EQ(qmap_->MalformedReports(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Formats, ReceiveFormatTest, ::testing::Values(1u, 4u, 5u));

TEST_F(ReceivePathTest, AnInvalidFrameEndsItsBufferWhichReturnsWithTheFramesHandedOn) {
    // `indicated` is the number of frames ahead of the bad one, as the rest of the buffer is given
    // up. A command bit at index 1 leaves 1 of 4. For some faults `at` does not pick the frame: a
    // length past the data has `at` 0, yet 3 frames get through.
    struct Case {
        const char* name;
        QmapTraffic traffic;
        QmapDownlinkFault fault;
        unsigned at;
        std::size_t indicated;
        const char* line;
    };
    const QmapTraffic four{.session = 1, .packets = 4, .size = 200, .protocol = sim::qmap::kTcp};
    const char* invalid = "ZNET: Error, Invalid QMAP frame";
    // Mux id 3 passes the frame test, which accepts ids up to 7, and fails only at the session
    // lookup, hence its different line. The last case needs no fault: 1600-byte packets are over
    // the limit themselves, so the first one already ends the buffer.
    const Case cases[] = {
        {"command bit in the second frame", four, QmapDownlinkFault::CommandBit, 1, 1, invalid},
        {"mux id 8, session 8 registered", four, QmapDownlinkFault::MuxId8, 2, 2, invalid},
        {"mux id 3, no session", four, QmapDownlinkFault::MuxOfNoSession, 1, 1,
         "ZNET: Error, Unexpected QMAP frame. No client registered"},
        {"0 bytes", four, QmapDownlinkFault::NoBytes, 0, 0, invalid},
        {"a 21st frame", {.session = 1, .packets = 21, .size = 60}, QmapDownlinkFault::TwentyFirstFrame, 0, 20, invalid},
        {"a length past the data", four, QmapDownlinkFault::LengthPastData, 0, 3, invalid},
        {"a length below its pad", four, QmapDownlinkFault::LengthBelowPad, 2, 2, invalid},
        {"an IP length of 0", four, QmapDownlinkFault::EmptyPacket, 1, 1, invalid},
        {"an IP length above a fragment", {.session = 1, .packets = 2, .size = 1600}, QmapDownlinkFault::None, 0, 0,
         invalid},
    };
    // Session 8 is connected so that mux id 8 is refused for its value and not for want of a
    // session.
    Run(5, {1, 8});
    host_->SetRxReturn(1, RxReturn::Hold);
    for (const Case& c : cases) {
        const std::int64_t dropped = Count(Qmap()->DroppedFrames);
        // Most cases share the same text and the captured lines add up, so the count is taken
        // before sending and one more line is awaited.
        const std::size_t lines = lines_.Count(c.line);
        // Set anew for each case, also to None, so that no fault carries over from the case
        // before.
        qmap_->SetDownlinkFault(c.fault, c.at);
        ASSERT_TRUE(qmap_->Send(c.traffic)) << c.name;
        // One drop per buffer, not per lost frame: the frames behind the bad one are not counted.
        ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Count(Qmap()->DroppedFrames) == dropped + 1; })) << c.name;
        EXPECT_TRUE(lines_.WaitFor(c.line, lines + 1)) << c.name;
        const auto packets = Take(1, c.indicated);
        EXPECT_EQ(packets.size(), c.indicated) << c.name;
        if (c.indicated != 0) {  // the buffer waits for the frames the host holds
            EXPECT_EQ(Count(Qmap()->DownlinkPosted), LONG{QMAP_DL_BUFFERS} - 1) << c.name;
            EXPECT_EQ(host_->ReturnHeld(1, packets), c.indicated) << c.name;
        }
        // All buffers must be queued again before the next case, or its check for exactly one
        // missing buffer would count this one too.
        ASSERT_TRUE(WaitSettled()) << c.name;
    }
    ExpectIntact(1);
    // The frame with mux id 8 must not have slipped through to the session registered under that
    // number.
    EXPECT_EQ(host_->CountsOf(8).rxPackets, 0u);
    EXPECT_EQ(qmap_->MalformedReports(), std::vector<std::string>{});
}

// Queue ids are the slot indexes here: the four queues take the slots in order.
const std::vector<ULONG> kFirstFour{2, 3, 0, 1};

TEST_F(ReceivePathTest, ScalingSpreadsFlowsOnlyThroughTheTablesFirstFourEntries) {
    Run(5, {1}, true);
    // Catches a lookup that uses more than two hash bits. A hash ending in binary 100 must use
    // entry 0, which is queue 2; with three bits it would read entry 4 and give queue 3.
    std::vector<ULONG> table(128, 3);  // the entries past the fourth name queue 3 only
    std::copy(kFirstFour.begin(), kFirstFour.end(), table.begin());
    ASSERT_EQ(host_->SetReceiveScaling(1, kVerificationKey, table), STATUS_SUCCESS);
    ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 48, .size = 300, .flows = 16, .protocol = sim::qmap::kTcp}));
    ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 24, .size = 200, .flows = 8, .ipv6 = true}));
    const auto packets = Take(1, 72);
    ASSERT_EQ(packets.size(), 72u);
    std::set<ULONG> used;
    for (const RxPacket& packet : packets) {
        const bool ipv6 = packet.bytes[0] >> 4 == 6;
        // Rebuilds the hash input from the packet: both addresses (bytes 12 to 19 for IPv4, 8 to
        // 39 for IPv6), then the four port bytes right behind the header. This relies on headers
        // without options or extensions.
        const std::size_t addresses = ipv6 ? 8 : 12;
        const std::size_t ports = ipv6 ? 40 : 20;
        std::vector<std::uint8_t> input(packet.bytes.begin() + addresses, packet.bytes.begin() + ports);
        input.insert(input.end(), packet.bytes.begin() + ports, packet.bytes.begin() + ports + 4);
        EXPECT_EQ(packet.queueId, kFirstFour[ReferenceToeplitz(input) & 3]);
        used.insert(packet.queueId);
    }
    // The check above would also hold if all the flows hashed to one entry; this makes sure the
    // traffic really was spread.
    EXPECT_GT(used.size(), 1u);
    ExpectIntact(1);
    ASSERT_TRUE(WaitSettled());
}

TEST_F(ReceivePathTest, LowPowerSendsEveryFrameToQueueZeroAndWakesOnce) {
    Run(5, {1}, true);
    // With this table queue 0 belongs to entry 2 alone, so a path that still used scaling would
    // put other flows elsewhere.
    ASSERT_EQ(host_->SetReceiveScaling(1, kVerificationKey, kFirstFour), STATUS_SUCCESS);
    QmapSetSessionPowerState(Session(1), 1);
    ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 40, .size = 300, .flows = 8, .protocol = sim::qmap::kTcp}));
    // A buffer carries at most 20 frames, so these 50 packets span at least three. The single wake
    // line below therefore holds across buffers, not just within one.
    ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 10, .size = 900, .flows = 8, .protocol = sim::qmap::kTcp}));
    EXPECT_EQ(Take(1, 50).size(), 50u);
    EXPECT_EQ(host_->CountsOf(1).rxPerQueue, (std::map<ULONG, std::uint64_t>{{0, 50}}));
    EXPECT_EQ(lines_.Count("wake packet of"), 1u);
    QmapSetSessionPowerState(Session(1), 0);  // scaling takes over again
    ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 40, .size = 300, .flows = 8, .protocol = sim::qmap::kTcp}));
    EXPECT_EQ(Take(1, 40).size(), 40u);
    // The counts still include the 50 low-power packets in queue 0, so a second queue in the map
    // can only come from the 40 sent after power came back.
    EXPECT_GT(host_->CountsOf(1).rxPerQueue.size(), 1u);
    EXPECT_EQ(lines_.Count("wake packet of"), 1u);
    ExpectIntact(1);
}

TEST_F(ReceivePathTest, HoldingOnePacketOfEveryBufferStallsTheDownlinkUntilItIsBackAndNothingIsLost) {
    Run(1, {1});
    host_->SetRxReturn(1, RxReturn::Hold);
    // Ten aggregates more than there are buffers: with a packet of every buffer held, these ten
    // have nowhere to land until buffers come back.
    constexpr unsigned kAggregates = QMAP_DL_BUFFERS + 10;
    for (unsigned i = 0; i < kAggregates; ++i)  // one aggregate of two packets each
        ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 2, .size = 700, .flows = 2}));
    auto held = Take(1, 2 * QMAP_DL_BUFFERS);
    ASSERT_EQ(held.size(), 2u * QMAP_DL_BUFFERS);
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Count(Qmap()->DownlinkPosted) == 0; }));
    // The second packet of each buffer back: every buffer still lent, nothing moves.
    std::map<PQMAP_DL_BUFFER, std::vector<RxPacket>> byBuffer;
    // The return context leads from a packet to the receive buffer it lies in, which is how the
    // two packets of one aggregate are paired up.
    for (const RxPacket& packet : held)
        byBuffer[static_cast<QMAP_RX_PACKET*>(packet.returnContext)->Buffer].push_back(packet);
    ASSERT_EQ(byBuffer.size(), QMAP_DL_BUFFERS);
    std::vector<RxPacket> firsts;
    for (auto& [buffer, packets] : byBuffer) {
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(host_->ReturnHeld(1, {packets[1]}), 1u);
        firsts.push_back(packets[0]);
    }
    EXPECT_EQ(Count(Qmap()->DownlinkPosted), 0);
    EXPECT_TRUE(host_->Receive(1).empty());
    // Now the last packet of each buffer is back, so the buffers are posted again and the ten
    // waiting aggregates, 20 packets, can arrive.
    EXPECT_EQ(host_->ReturnHeld(1, firsts), firsts.size());
    const auto rest = Take(1, 20);
    EXPECT_EQ(rest.size(), 20u);
    EXPECT_EQ(host_->ReturnHeld(1, rest), rest.size());
    ASSERT_TRUE(WaitSettled());
    // The exact total shows that the stall neither lost a packet nor delivered one twice.
    EXPECT_EQ(host_->CountsOf(1).rxPackets, 2u * kAggregates);
    ExpectIntact(1);
}

TEST_F(ReceivePathTest, ABufferHeldAcrossAD3CycleIsPostedOnceWhenItsLastPacketReturns) {
    Run(5, {1});
    host_->SetRxReturn(1, RxReturn::Hold);
    // Three aggregates of three packets tie up three buffers, one each, and all nine packets stay
    // with the host through the sleep.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 3, .size = 500}));
    const auto before = Take(1, 9);
    ASSERT_EQ(before.size(), 9u);
    plat::pnp::SleepSystem(PowerSystemSleeping3);
    // The sleep must be finished before the wake begins, so that the device really goes through
    // D3.
    plat::pnp::WaitIdle();
    plat::pnp::WakeSystem();
    plat::pnp::WaitIdle();
    ASSERT_TRUE(plat::netadapter::WaitDatapath(Session(1)->Adapter, kWait));
    // The D0 entry posts every buffer but the three the host still reads.
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Count(Qmap()->DownlinkPosted) == LONG{QMAP_DL_BUFFERS} - 3; }));
    ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 3, .size = 500}));
    const auto after = Take(1, 3);
    ASSERT_EQ(after.size(), 3u);
    // Four buffers are out by now, three from before the sleep and one from after it. Returning
    // the nine old packets brings back three, which leaves the one short that the next line
    // expects.
    EXPECT_EQ(host_->ReturnHeld(1, before), 9u);  // each held buffer goes back once
    EXPECT_EQ(Count(Qmap()->DownlinkPosted), LONG{QMAP_DL_BUFFERS} - 1);
    EXPECT_EQ(host_->ReturnHeld(1, after), 3u);
    ASSERT_TRUE(WaitSettled());
    EXPECT_EQ(lines_.Count("is queued already"), 0u);
    ExpectIntact(1);
}

TEST_F(ReceivePathTest, AnAdapterRemovedAndMadeAgainWhileFramesStream) {
    Run(1, {1});
    // Tells the modem thread to stop early; without it the thread would go on to its 4000 sends.
    std::atomic<bool> streaming{true};
    std::thread modem([&] {
        // The results are not checked and the packets not counted, because frames may arrive while
        // the session has no adapter.
        for (int i = 0; i < 4000 && streaming; ++i) qmap_->Send({.session = 1, .packets = 10, .size = 400, .flows = 4});
    });
    // Starts above the ids that Run has used (1 to open, 2 to connect).
    std::uint32_t transaction = 10;
    for (int round = 0; round < 5; ++round) {
        plat::mbbcx::DeleteAdapter(Session(1)->Adapter);
        // The session must be unregistered by the time DeleteAdapter returns, since the connect
        // that follows registers it again.
        EXPECT_EQ(Session(1)->Registered, 0);
        Connect(transaction++);
        ASSERT_TRUE(plat::netadapter::WaitDatapath(Session(1)->Adapter, kWait));
    }
    streaming = false;
    // Joined before the last send, so that nothing can queue up behind the aggregate the test
    // waits for.
    modem.join();
    // The last aggregate, behind all the others, reaches the adapter made last.
    ASSERT_TRUE(qmap_->Send({.session = 1, .packets = 5, .size = 123}));
    // Length 123 marks the last aggregate; 400-byte packets left over from the stream are taken
    // too but add 0.
    std::size_t last = 0;
    ASSERT_TRUE(sim::PollOnPlatformClock([&] {
        for (const RxPacket& packet : host_->Receive(1)) last += packet.bytes.size() == 123;
        return last == 5;
    }));
    ASSERT_TRUE(WaitSettled());
    ExpectIntact(1);
    EXPECT_EQ(qmap_->MalformedReports(), std::vector<std::string>{});
}

// ---- the hash alone

struct Vector {
    // Each vector has two expected hashes, one over addresses and ports and one over the addresses
    // alone.
    bool ipv6;
    std::vector<std::uint8_t> source, destination;
    std::uint16_t sourcePort, destinationPort;
    std::uint32_t withPorts, withoutPorts;
};

// Writes each group high byte first, so 0x3ffe becomes 3f fe. There is no shorthand for runs of
// zeros: all eight groups must be given.
std::vector<std::uint8_t> Ipv6(std::initializer_list<std::uint16_t> groups) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t group : groups) {
        bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return bytes;
}

// A TCP packet between the vector's ends, as long as its headers.
std::vector<std::uint8_t> VectorPacket(const Vector& v) {
    const std::size_t header = v.ipv6 ? 40 : 20;
    // Length and checksum fields stay 0, so the hash code has to go by the length it is passed,
    // not by the header's.
    std::vector<std::uint8_t> packet(header + 20, 0);
    packet[0] = v.ipv6 ? 0x60 : 0x45;
    // 6 is TCP, stored in the next-header byte (6) for IPv6 or the protocol byte (9) for IPv4.
    packet[v.ipv6 ? 6 : 9] = 6;
    std::copy(v.source.begin(), v.source.end(), packet.begin() + (v.ipv6 ? 8 : 12));
    std::copy(v.destination.begin(), v.destination.end(), packet.begin() + (v.ipv6 ? 24 : 16));
    packet[header] = static_cast<std::uint8_t>(v.sourcePort >> 8);
    packet[header + 1] = static_cast<std::uint8_t>(v.sourcePort);
    packet[header + 2] = static_cast<std::uint8_t>(v.destinationPort >> 8);
    packet[header + 3] = static_cast<std::uint8_t>(v.destinationPort);
    return packet;
}

struct HashRig {
    std::unique_ptr<QMAP_CONTEXT> qmap = std::make_unique<QMAP_CONTEXT>();
    QMAP_SESSION session{};
    // Packs the 40 key bytes into ten words, high byte first; the first word is 0x6d5a56da. Byte
    // order matters, as the hash shifts through these words from the top bit.
    HashRig() {
        for (ULONG i = 0; i < 10; ++i)
            session.RssKey[i] = ULONG{kVerificationKey[4 * i]} << 24 | ULONG{kVerificationKey[4 * i + 1]} << 16 |
                                ULONG{kVerificationKey[4 * i + 2]} << 8 | kVerificationKey[4 * i + 3];
    }
};

TEST(RssHash, EqualsThePublishedVerificationVectors) {
    const Vector vectors[] = {
        {false, {66, 9, 149, 187}, {161, 142, 100, 80}, 2794, 1766, 0x51ccc178, 0x323e8fc2},
        {false, {199, 92, 111, 2}, {65, 69, 140, 83}, 14230, 4739, 0xc626b0ea, 0xd718262a},
        {false, {24, 19, 198, 95}, {12, 22, 207, 184}, 12898, 38024, 0x5c2b394a, 0xd2d0a5de},
        {false, {38, 27, 205, 30}, {209, 142, 163, 6}, 48228, 2217, 0xafc7327f, 0x82989176},
        {false, {153, 39, 163, 191}, {202, 188, 127, 2}, 44251, 1303, 0x10e828a2, 0x5d1809c5},
        {true, Ipv6({0x3ffe, 0x2501, 0x200, 0x1fff, 0, 0, 0, 7}), Ipv6({0x3ffe, 0x2501, 0x200, 3, 0, 0, 0, 1}), 2794,
         1766, 0x40207d3d, 0x2cc18cd5},
        {true, Ipv6({0x3ffe, 0x501, 8, 0, 0x260, 0x97ff, 0xfe40, 0xefab}), Ipv6({0xff02, 0, 0, 0, 0, 0, 0, 1}), 14230,
         4739, 0xdde51bbf, 0x0f0c461c},
        {true, Ipv6({0x3ffe, 0x1900, 0x4545, 3, 0x200, 0xf8ff, 0xfe21, 0x67cf}),
         Ipv6({0xfe80, 0, 0, 0, 0x200, 0xf8ff, 0xfe21, 0x67cf}), 44251, 38024, 0x02d1feef, 0x4b61e985},
    };
    for (const Vector& v : vectors) {
        // A new rig for each vector starts with an empty flow cache, so the flow must be entry 0
        // and the count 1.
        HashRig rig;
        const auto packet = VectorPacket(v);
        ULONG flows = 0;
        const ULONG index = QmapRssHash(rig.qmap.get(), packet.data(), static_cast<ULONG>(packet.size()),
                                        &rig.session, &flows);
        ASSERT_EQ(flows, 1u);
        EXPECT_EQ(rig.qmap->RssFlows[0].Hash, v.withPorts) << std::hex << v.withPorts;
        // The result is the table index, the low two bits of the hash: 0xc626b0ea gives 2.
        EXPECT_EQ(index, v.withPorts & 3);
        std::vector<std::uint8_t> addresses = v.source;
        addresses.insert(addresses.end(), v.destination.begin(), v.destination.end());
        std::vector<ULONG> words;
        for (std::size_t i = 0; i < addresses.size(); i += 4)
            words.push_back(ULONG{addresses[i]} << 24 | ULONG{addresses[i + 1]} << 16 | ULONG{addresses[i + 2]} << 8 |
                            addresses[i + 3]);
        // Called directly, because QmapRssHash includes the ports for a TCP packet and would not
        // give the address-only value.
        EXPECT_EQ(QmapToeplitzHash(rig.session.RssKey, words.data(), static_cast<ULONG>(words.size())),
                  v.withoutPorts)
            << std::hex << v.withoutPorts;
        // Also proves the reference hash against the published values, since the scaling test
        // judges the driver by it.
        EXPECT_EQ(ReferenceToeplitz(addresses), v.withoutPorts);
    }
}

TEST(RssHash, ReadsOnlyWithinThePacketAndCachesFiveFlows) {
    HashRig rig;
    const Vector v4{false, {10, 0, 0, 2}, {10, 0, 0, 1}, 1000, 2000, 0, 0};
    const auto whole = VectorPacket(v4);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;  // exactly as long as the frame says: a read past it is caught
    };
    std::vector<std::uint8_t> longHeader = whole;
    longHeader[0] = 0x4F;  // a 60-byte IPv4 header in a 40-byte packet
    std::vector<std::uint8_t> udp = whole;
    udp[9] = 1;  // ICMP
    // The cut packets stop one byte short of the ports' end: 23 bytes where IPv4 needs 24, and 43
    // where IPv6 needs 44.
    const Case cases[] = {
        {"IPv4 ports cut", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 23)},
        {"IPv4 header longer than the packet", longHeader},
        {"IPv4 of 19 bytes", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 19)},
        {"IPv6 ports cut", std::vector<std::uint8_t>(43, 0x60)},
        {"neither TCP nor UDP", udp},
        {"version 5", std::vector<std::uint8_t>(40, 0x50)},
    };
    for (const Case& c : cases) {
        auto bytes = std::make_unique<std::uint8_t[]>(c.packet.size());
        std::copy(c.packet.begin(), c.packet.end(), bytes.get());
        // Names TCP as the next header, so the cut IPv6 packet is turned down for its missing
        // ports and not for an unknown protocol.
        if (c.packet.size() > 6 && c.packet[0] >> 4 == 6) bytes[6] = 6;
        ULONG flows = 0;
        // A packet that cannot be hashed gets index 0 and leaves no cache entry, so the rig can
        // serve all the cases.
        EXPECT_EQ(QmapRssHash(rig.qmap.get(), bytes.get(), static_cast<ULONG>(c.packet.size()), &rig.session, &flows),
                  0u)
            << c.name;
        EXPECT_EQ(flows, 0u) << c.name;
    }
    // Six flows: the first five are kept, each again found without a new entry.
    ULONG flows = 0;
    // `flows` runs on through the loop. The second call with the same packet must find the cached
    // entry; otherwise the count would reach 5 after three ports.
    for (std::uint16_t port = 0; port < 6; ++port) {
        Vector v = v4;
        v.sourcePort = static_cast<std::uint16_t>(3000 + port);
        const auto packet = VectorPacket(v);
        QmapRssHash(rig.qmap.get(), packet.data(), static_cast<ULONG>(packet.size()), &rig.session, &flows);
        QmapRssHash(rig.qmap.get(), packet.data(), static_cast<ULONG>(packet.size()), &rig.session, &flows);
    }
    EXPECT_EQ(flows, 5u);
    // The last entry still belongs to the fifth port, 3004, so the sixth flow, 3005, did not push
    // it out. Source port is the high half, destination the low.
    EXPECT_EQ(rig.qmap->RssFlows[4].Ports, (3004u << 16) | 2000u);
}

}  // namespace
}  // namespace znettest
