// The data channels against the simulated modem's QMAP function: each OPEN
// negotiates a format whose frames both ends parse (the modem's own parser
// and checksum code uplink, the driver's frame test and checksum routines
// downlink), the offload each format asks of the modem, the verdicts and the
// frames the driver refuses, a LOOPBACK session, and the channels moving
// again after a SYS_ERR without a D3 cycle.
#include "qmap_session_test.h"

namespace znettest {
namespace {

using QmapDataTest = QmapSessionTest;

// The modem's uplink packet count is followed as a running total, three more per case. Offloads,
// validated checksums and downlink frames are compared as differences from a baseline read inside
// the case.
TEST_F(QmapDataTest, EachOpenNegotiatesAFormatWhoseFramesBothEndsParse) {
    struct Case {
        const char* name;
        std::uint32_t downlink, uplink;
        bool valid;
        ULONG expected;
    };
    // A downlink of 5 with an uplink of 4 must settle on 4, and a refused table entry must fall
    // back to 1 even though both directions asked for 5.
    const Case cases[] = {{"an invalid entry", 5, 5, false, 1}, {"5/5", 5, 5, true, 5}, {"1/1", 1, 1, true, 1},
                          {"4/4", 4, 4, true, 4},                {"DL 5, UL 4", 5, 4, true, 4}};
    Start();
    std::uint32_t transaction = 1;
    std::uint64_t uplink = 0;
    for (const Case& c : cases) {
        // Without this the spoiled vendor reply of the first case would still be set when the
        // later cases open.
        mbim_->ClearReplies();
        mbim_->SetDataFormat(c.downlink, c.uplink);
        if (!c.valid)  // 21 datagrams per downlink buffer: not an entry the driver offered
            mbim_->SetReply(sim::mbim::kVendor, sim::mbim::kCidDataFormat,
                            {.information = Words({1, 5, 21, 30720, 5, 10, 15360, 0})});
        // The adapter is made anew in each format: its queues carry the checksum verdicts only with offload.
        if (Session()->Registered) plat::mbbcx::DeleteAdapter(Session()->Adapter);
        Open(transaction++);
        EXPECT_EQ(Qmap()->AcceptedFormat.UlFormat, c.expected) << c.name;
        EXPECT_EQ(qmap_->Format(), c.expected) << c.name;
        Connect(transaction++);
        // Format 1 is the one format here without checksum offload: the same traffic must give 0
        // offloads and 0 verdicts there, against 3 and 35 in the others.
        const bool offload = c.expected != 1;
        const std::uint64_t offloads = qmap_->GetCounters().offloadsDone;
        // The checksum field holds just the pseudo-header sum, so the modem has to finish it. The
        // size of 41 leaves an odd byte at the end of the TCP segment, which the sum must pad.
        const std::vector<Bytes> packets = {
            sim::qmap::WithPseudoHeaderSum(sim::qmap::MakePacket({.protocol = sim::qmap::kTcp, .size = 41})),
            sim::qmap::WithPseudoHeaderSum(sim::qmap::MakePacket({.size = 300})),
            sim::qmap::WithPseudoHeaderSum(sim::qmap::MakePacket({.ipv6 = true, .protocol = sim::qmap::kTcp, .size = 1000})),
        };
        // The same three packets with finished checksums, for format 1, where nobody completes
        // them on the way.
        const std::vector<Bytes> complete = {sim::qmap::MakePacket({.protocol = sim::qmap::kTcp, .size = 41}),
                                             sim::qmap::MakePacket({.size = 300}),
                                             sim::qmap::MakePacket({.ipv6 = true, .protocol = sim::qmap::kTcp, .size = 1000})};
        ASSERT_EQ(SendUplink(offload ? packets : complete, offload), STATUS_SUCCESS) << c.name;
        uplink += 3;
        ASSERT_TRUE(WaitUplink(uplink)) << c.name;
        // The count must rise by exactly one per packet: a lower figure means the modem was not
        // asked, a higher one that it was asked twice.
        EXPECT_EQ(qmap_->GetCounters().offloadsDone - offloads, offload ? 3u : 0u) << c.name;

        const std::int64_t validated = Count(Session()->ChecksumsValidated);
        const std::int64_t downlink = Count(Session()->FramesReceived);
        ASSERT_TRUE(qmap_->Send({.session = kSession, .packets = 30, .size = 1400, .flows = 3, .protocol = sim::qmap::kTcp}));
        ASSERT_TRUE(qmap_->Send({.session = kSession, .packets = 5, .size = 77, .ipv6 = true}));
        // The two sends add up to 30 + 5 = 35 frames, IPv4 and IPv6 together.
        ASSERT_TRUE(WaitDownlink(downlink + 35)) << c.name;
        ASSERT_TRUE(WaitSettled()) << c.name;
        EXPECT_EQ(Count(Session()->ChecksumsValidated) - validated, offload ? 35 : 0) << c.name;
    }
    EXPECT_EQ(qmap_->MalformedReports(), std::vector<std::string>{});
    EXPECT_EQ(Count(Qmap()->DroppedFrames), 0);
    // Each submitted uplink byte must have been taken off again by its completion, over all five
    // formats and the OPENs between them.
    EXPECT_EQ(Count(Session()->Flow.BytesInFlight), 0);
}

// Each case sends one burst with at most one fault and compares three counts: frames delivered,
// frames with a validated checksum, and frames dropped. A bad checksum is no reason to drop; it
// just costs the verdict.
TEST_F(QmapDataTest, DownlinkVerdictsAndRefusedFramesFollowTheFormat) {
    struct Case {
        const char* name;
        std::uint32_t format;
        sim::QmapTraffic traffic;
        sim::QmapDownlinkFault fault;
        unsigned at;
        std::int64_t frames, validated, dropped;
    };
    const sim::QmapTraffic four{.session = kSession, .packets = 4, .size = 200, .protocol = sim::qmap::kTcp};
    // A drop can end the parsing of its buffer: with the command bit in the second of four frames,
    // one is delivered, one dropped, and the last two are counted nowhere. The same bad checksum
    // gives 3 verdicts in format 4 and 4 in format 5, where the modem's valid bit is believed.
    const Case cases[] = {
        {"format 4, a fragment", 4, {.session = kSession, .fragment = true}, sim::QmapDownlinkFault::None, 0, 1, 0, 0},
        {"format 4, valid bit clear", 4, four, sim::QmapDownlinkFault::ValidBitClear, 2, 4, 3, 0},
        {"format 4, a bad checksum marked valid", 4, four, sim::QmapDownlinkFault::BadChecksumMarkedValid, 1, 4, 3, 0},
        {"format 5, a bad checksum marked valid", 5, four, sim::QmapDownlinkFault::BadChecksumMarkedValid, 1, 4, 4, 0},
        {"format 5, IPv4 UDP without checksum", 5, {.session = kSession, .noUdpChecksum = true},
         sim::QmapDownlinkFault::None, 0, 1, 0, 0},
        {"command bit in the second frame", 5, four, sim::QmapDownlinkFault::CommandBit, 1, 1, 1, 1},
        {"pad above 3", 5, four, sim::QmapDownlinkFault::PadAbove3, 0, 0, 0, 1},
        {"mux id 8", 1, four, sim::QmapDownlinkFault::MuxId8, 3, 3, 0, 1},
        {"the mux id of no session", 1, four, sim::QmapDownlinkFault::MuxOfNoSession, 0, 0, 0, 1},
        {"a length past the data", 4, four, sim::QmapDownlinkFault::LengthPastData, 0, 3, 3, 1},
        {"a 21st frame", 1, {.session = kSession, .packets = 21, .size = 60}, sim::QmapDownlinkFault::TwentyFirstFrame, 0,
         20, 0, 1},
    };
    Start();
    std::uint32_t transaction = 1;
    // No case uses format 0, so the first one always opens. After that a new OPEN comes just where
    // the format changes, which makes five for this table: 4, 5, 1, 4, 1.
    std::uint32_t format = 0;
    for (const Case& c : cases) {
        if (c.format != format) {
            mbim_->SetDataFormat(c.format, c.format);
            Open(transaction++);
            Connect(transaction++);
            format = c.format;
        }
        // The counters run on from case to case, so their values are read before the fault is
        // armed and the frames are sent.
        const std::int64_t frames = Count(Session()->FramesReceived);
        const std::int64_t validated = Count(Session()->ChecksumsValidated);
        const std::int64_t dropped = Count(Qmap()->DroppedFrames);
        const std::int64_t received = Count(Qmap()->ReceivedFrames);
        qmap_->SetDownlinkFault(c.fault, c.at);
        ASSERT_TRUE(qmap_->Send(c.traffic)) << c.name;
        // Delivered and dropped frames are waited for together, since a burst may yield fewer than
        // it sent: the command bit case ends at 1 + 1 = 2 of 4. An excess ends the wait too and is
        // caught by the exact comparisons below.
        ASSERT_TRUE(sim::PollOnPlatformClock([&] {
            return Count(Qmap()->ReceivedFrames) - received + Count(Qmap()->DroppedFrames) - dropped >= c.frames + c.dropped;
        })) << c.name;
        ASSERT_TRUE(WaitSettled()) << c.name;  // every buffer back on the channel
        EXPECT_EQ(Count(Session()->FramesReceived) - frames, c.frames) << c.name;
        EXPECT_EQ(Count(Session()->ChecksumsValidated) - validated, c.validated) << c.name;
        EXPECT_EQ(Count(Qmap()->DroppedFrames) - dropped, c.dropped) << c.name;
    }
    EXPECT_EQ(qmap_->MalformedReports(), std::vector<std::string>{});
}

TEST_F(QmapDataTest, ALoopbackSessionGetsItsUplinkPacketsBack) {
    Start();
    Open(1);
    // The access string alone makes this a loopback session, and its mixed case shows that the
    // match ignores case.
    Connect(2, u"LoopBack.test");
    std::vector<Bytes> packets;
    // The sizes run from 64 to 964 in steps of 100, so the byte totals compared at the end would
    // reveal a packet cut short even when the count of ten is right.
    for (std::uint32_t i = 0; i < 10; ++i) packets.push_back(sim::qmap::MakePacket({.size = 64 + i * 100, .sequence = i}));
    ASSERT_EQ(SendUplink(packets, true), STATUS_SUCCESS);
    // The test sends no downlink traffic of its own, so these ten frames can only be the returned
    // uplink packets.
    ASSERT_TRUE(WaitDownlink(10));
    EXPECT_EQ(qmap_->Sessions()[kSession].loopedBack, 10u);
    EXPECT_EQ(Count(Session()->BytesReceived), qmap_->Sessions()[kSession].uplinkBytes);
}

TEST_F(QmapDataTest, TheChannelsMoveAgainAfterASysErrWithoutAD3Cycle) {
    Start();
    Open(1);
    Connect(2);
    ASSERT_TRUE(qmap_->Send({.session = kSession, .packets = 3}));
    ASSERT_TRUE(WaitDownlink(3));
    modem_->RaiseSysErr(sim::SysErrReport::StateEvent);
    // The error is handled asynchronously, so the pools may be checked only once the driver has
    // counted its return to mission mode.
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return Qmap()->MissionModeReturns == 1; }));
    // Both pools must be whole again: 250 downlink buffers posted and 250 uplink buffers free,
    // with none lost to transfers that the error cut off.
    EXPECT_EQ(Count(Qmap()->DownlinkPosted), 250);
    EXPECT_EQ(Qmap()->UplinkFree.Free, 250);
    // The modem forgot its sessions; the network activates the data session again.
    mbim_->Indicate(sim::MbimFunction::Indication::Connect, kSession, 1);
    // Traffic sent before the modem has its session back would have nowhere to go.
    ASSERT_TRUE(sim::PollOnPlatformClock([&] { return mbim_->ConnectedAccessString(kSession).has_value(); }));
    ASSERT_TRUE(qmap_->Send({.session = kSession, .packets = 5}));
    // The driver's frame count survives the error: 3 from before it and 5 from after it make 8.
    ASSERT_TRUE(WaitDownlink(8));
    ASSERT_EQ(SendUplink({sim::qmap::MakePacket({.size = 500})}, false), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUplink(1));
    EXPECT_EQ(qmap_->MalformedReports(), std::vector<std::string>{});
}

}  // namespace
}  // namespace znettest
