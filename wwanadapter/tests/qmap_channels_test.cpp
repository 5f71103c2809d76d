// The data channels over the fake bus: which channels open with and without
// flow control, the receive buffers posted at D0 entry, the limits of the
// sets, a refused transfer, a flush whose resets never come, senders in
// parallel, and mission mode lost and regained without a D3 cycle.
#include "qmap_rig.h"

#include <atomic>
#include <set>
#include <thread>

namespace qmaptest {
namespace {

using QmapChannelsTest = QmapRig;

TEST_F(QmapChannelsTest, FlowControlDecidesWhichChannelsOpenPostAndClose) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> dfcDisable;
        bool commands;
    };
    const Case cases[] = {{"absent", std::nullopt, false}, {"1", 1, false}, {"0", 0, true}};
    for (const Case& c : cases) {
        if (c.dfcDisable) SetParameter("QmapDfc_disable", *c.dfcDisable);
        Start();
        EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_DL_DATA), 250u) << c.name;
        EXPECT_EQ(qmap_->DownlinkPosted, 250) << c.name;
        EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_DL_COMMAND), c.commands ? 32u : 0u) << c.name;
        EXPECT_EQ(qmap_->DownlinkCommandPosted, c.commands ? 32 : 0) << c.name;
        EXPECT_EQ(ZNetGetDeviceContext(device_)->DfcConfig == static_cast<LONG>(DFC_CONFIG_OFF), !c.commands) << c.name;
        EXPECT_EQ(bus.readAdapter.Live(), c.commands ? 251u : 250u) << c.name;
        Stop();
        for (ULONG channel : {QMAP_CHANNEL_UL_DATA, QMAP_CHANNEL_DL_DATA}) {
            EXPECT_EQ(bus.channels[channel].Number, channel) << c.name;
            EXPECT_TRUE(bus.channels[channel].Closed) << c.name;
            EXPECT_EQ(bus.Resets(channel), 1u) << c.name;  // the flush at D3Final
        }
        for (ULONG channel : {QMAP_CHANNEL_UL_COMMAND, QMAP_CHANNEL_DL_COMMAND}) {
            EXPECT_EQ(bus.channels[channel].Number, c.commands ? channel : 0u) << c.name;
            EXPECT_EQ(bus.channels[channel].Closed, c.commands) << c.name;
            EXPECT_EQ(bus.Resets(channel), c.commands ? 1u : 0u) << c.name;
        }
        for (pcieiotest::FakeChannel& channel : bus.channels) channel = {};
        plat::registry::Clear();
    }
}

TEST_F(QmapChannelsTest, D0EntryFromD3PostsWhatIsNotPostedAndFromD2Nothing) {
    SetParameter("QmapDfc_disable", 0);
    Start();
    const ULONG before = bus.QueuedTotal(QMAP_CHANNEL_DL_DATA);
    EXPECT_EQ(QmapD0Exit(device_, WdfPowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(QmapD0Entry(device_, WdfPowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(bus.QueuedTotal(QMAP_CHANNEL_DL_DATA), before);
    EXPECT_EQ(bus.Resets(QMAP_CHANNEL_DL_DATA), 0u);
    // Already posted: a D0 entry from D3 posts none of them twice.
    EXPECT_EQ(QmapD0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(bus.QueuedTotal(QMAP_CHANNEL_DL_DATA), before);

    EXPECT_EQ(QmapD0Exit(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(qmap_->DownlinkPosted, 0);
    EXPECT_EQ(qmap_->DownlinkCommandPosted, 0);
    EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_DL_DATA), 0u);
    EXPECT_EQ(QmapD0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_DL_DATA), 250u);
    EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_DL_COMMAND), 32u);
    EXPECT_EQ(bus.QueuedTotal(QMAP_CHANNEL_DL_DATA), before + 250);
}

TEST_F(QmapChannelsTest, TheSetsRefuseWhatTheyCannotCarry) {
    Start();
    // A 251st downlink buffer.
    EXPECT_EQ(QmapSubmitDlBuffer(qmap_, &qmap_->DownlinkBuffers[7], QMAP_DL_BUFFER_BYTES), STATUS_NO_MEMORY);
    EXPECT_EQ(qmap_->DownlinkPosted, 250);
    // The bus refuses an uplink transfer: the buffer and the session's bytes are as before.
    QMAP_SESSION_HANDLE session = &qmap_->Sessions[1];
    ASSERT_EQ(SendUplink(1000, session), STATUS_SUCCESS);
    bus.refuseQueue = true;
    EXPECT_EQ(SendUplink(500, session), STATUS_UNSUCCESSFUL);
    bus.refuseQueue = false;
    EXPECT_EQ(qmap_->UplinkFree.Free, 249);
    EXPECT_EQ(session->Flow.BytesInFlight, 1000);
    // Every uplink buffer taken: the 251st sender is refused.
    std::vector<PQMAP_UL_BUFFER> taken;
    for (PQMAP_UL_BUFFER buffer = nullptr; NT_SUCCESS(QmapAcquireUlBuffer(qmap_, &buffer));) taken.push_back(buffer);
    EXPECT_EQ(taken.size(), 249u);
    EXPECT_EQ(qmap_->UplinkRefusals, 1);
    for (PQMAP_UL_BUFFER buffer : taken) QmapReleaseUlBuffer(qmap_, buffer);
    // A buffer given back twice, or submitted by nobody who took it, is refused.
    QmapReleaseUlBuffer(qmap_, taken.front());
    EXPECT_EQ(QmapSubmitUlBuffer(qmap_, taken.front(), 100, session), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(qmap_->UplinkFree.Free, 249);
    ASSERT_NE(bus.Complete(QMAP_CHANNEL_UL_DATA, 1000), nullptr);
    EXPECT_EQ(qmap_->UplinkFree.Free, 250);
    EXPECT_EQ(session->Flow.BytesInFlight, 0);
}

TEST_F(QmapChannelsTest, AFlushWhoseResetsNeverCompleteEndsAfterCancelTimeoutWithTheRecordsCleared) {
    SetParameter("CancelTimeout", 7);
    Start();
    QMAP_SESSION_HANDLE session = &qmap_->Sessions[0];
    ASSERT_EQ(SendUplink(1500, session), STATUS_SUCCESS);
    ASSERT_EQ(SendUplink(40, session), STATUS_SUCCESS);
    bus.resetMode = pcieiotest::ResetMode::Deferred;
    std::atomic<bool> done = false;
    NTSTATUS status = STATUS_PENDING;
    std::thread flush([&] {
        status = QmapD0Exit(device_, WdfPowerDeviceD3);
        done = true;
    });
    ASSERT_TRUE(JumpWhenWaiting(1, 6));
    EXPECT_FALSE(done);
    plat::clock::Advance(10'000'000);
    flush.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(qmap_->UplinkFree.Free, 250);
    EXPECT_EQ(qmap_->DownlinkPosted, 0);
    EXPECT_EQ(session->Flow.BytesInFlight, 0);
    // The resets answered late take nothing back twice.
    EXPECT_TRUE(bus.AnswerReset(QMAP_CHANNEL_UL_DATA));
    EXPECT_TRUE(bus.AnswerReset(QMAP_CHANNEL_DL_DATA));
    EXPECT_EQ(qmap_->UplinkFree.Free, 250);
    EXPECT_EQ(qmap_->DownlinkPosted, 0);
    bus.resetMode = pcieiotest::ResetMode::AtOnce;
    EXPECT_EQ(QmapD0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(qmap_->DownlinkPosted, 250);
}

// Senders on several threads (TX queues of several sessions) while the bus
// completes: no buffer is ever held by two of them, and each completion
// frees exactly what was taken.
TEST_F(QmapChannelsTest, ConcurrentSendersNeverShareABuffer) {
    Start();
    constexpr int kSenders = 6;
    constexpr int kRounds = 400;
    std::atomic<int> clashes = 0;
    std::atomic<int> running = kSenders;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            QMAP_SESSION_HANDLE session = &qmap_->Sessions[s];
            for (int round = 0; round < kRounds; ++round) {
                PQMAP_UL_BUFFER buffer = nullptr;
                if (!NT_SUCCESS(QmapAcquireUlBuffer(qmap_, &buffer))) continue;
                const std::uint32_t mark = static_cast<std::uint32_t>(s << 16 | round);
                std::memcpy(buffer->VirtualAddress, &mark, sizeof mark);
                std::this_thread::yield();
                std::uint32_t seen = 0;
                std::memcpy(&seen, buffer->VirtualAddress, sizeof seen);
                if (seen != mark) ++clashes;
                if (round % 3 == 0)
                    QmapReleaseUlBuffer(qmap_, buffer);  // nothing to send after all
                else
                    QmapSubmitUlBuffer(qmap_, buffer, 64, session);
            }
            --running;
        });
    }
    std::thread completer([&] {
        while (running > 0 || bus.InFlight(QMAP_CHANNEL_UL_DATA) > 0) {
            {
                std::lock_guard lock(bus.mutex);
                std::set<ULONG64> addresses;
                for (PMHI_TRANSFER_REQUEST request : bus.channels[QMAP_CHANNEL_UL_DATA].Queued)
                    if (!addresses.insert(request->Address).second) ++clashes;
            }
            bus.Complete(QMAP_CHANNEL_UL_DATA, 64);
            std::this_thread::yield();
        }
    });
    for (std::thread& sender : senders) sender.join();
    completer.join();
    EXPECT_EQ(clashes, 0);
    EXPECT_EQ(qmap_->UplinkFree.Free, 250);
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(qmap_->Sessions[s].Flow.BytesInFlight, 0) << s;
}

TEST_F(QmapChannelsTest, DataMovesAgainWhenMissionModeReturnsWithoutAD3Cycle) {
    SetParameter("QmapDfc_disable", 0);
    Start();
    QMAP_SESSION_HANDLE session = &qmap_->Sessions[2];
    session->Flow.QueryPending = 1;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(SendUplink(1000, session), STATUS_SUCCESS);
    // A SYS_ERR: the bus drops every element without completion, then recovers.
    for (ULONG channel : {QMAP_CHANNEL_UL_DATA, QMAP_CHANNEL_DL_DATA, QMAP_CHANNEL_DL_COMMAND}) Drop(channel);
    Announce(MHI_EE_ERROR);
    EXPECT_EQ(qmap_->MhiState, static_cast<LONG>(MHI_EE_ERROR));
    Announce(MHI_EE_AMSS);
    EXPECT_EQ(qmap_->MhiState, static_cast<LONG>(MHI_EE_AMSS));
    EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_DL_DATA), 250u);
    EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_DL_COMMAND), 32u);
    EXPECT_EQ(qmap_->DownlinkPosted, 250);
    EXPECT_EQ(qmap_->UplinkFree.Free, 250);
    EXPECT_EQ(session->Flow.BytesInFlight, 0);
    EXPECT_EQ(session->Flow.QueryPending, 0);
    // A D0 entry still pending when mission mode came back posts nothing twice.
    EXPECT_EQ(QmapD0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_DL_DATA), 250u);
    // Mission mode announced again while it lasts changes nothing.
    const ULONG total = bus.QueuedTotal(QMAP_CHANNEL_DL_DATA);
    Announce(MHI_EE_AMSS);
    EXPECT_EQ(bus.QueuedTotal(QMAP_CHANNEL_DL_DATA), total);
    // Flushed for D3, the return of mission mode posts nothing: the next D0 entry does.
    EXPECT_EQ(QmapD0Exit(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    Announce(MHI_EE_ERROR);
    Announce(MHI_EE_AMSS);
    EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_DL_DATA), 0u);
    EXPECT_EQ(QmapD0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_DL_DATA), 250u);
}

TEST_F(QmapChannelsTest, RegistryValuesTakeTheirDefaultsOutsideTheirRanges) {
    struct Value {
        const char* name;
        std::uint32_t stored;
        ULONG QMAP_CONTEXT::*field;
        ULONG expected;
    };
    const std::vector<std::vector<Value>> rounds = {
        {{"CancelTimeout", 0, &QMAP_CONTEXT::CancelTimeout, 120},
         {"MTU", 99, &QMAP_CONTEXT::Mtu, 1500},
         {"BytesDump", 1501, &QMAP_CONTEXT::BytesDump, 0},
         {"uAckThreshold", 0x80000000u, &QMAP_CONTEXT::AckThreshold, 50},
         {"disableBytesInFlight", 2, &QMAP_CONTEXT::DisableBytesInFlight, 0},
         {"DFCCacheSize", 50001, &QMAP_CONTEXT::DfcCacheSize, 640}},
        {{"CancelTimeout", 241, &QMAP_CONTEXT::CancelTimeout, 120},
         {"MTU", 60001, &QMAP_CONTEXT::Mtu, 1500},
         {"DFCCacheSize", 639, &QMAP_CONTEXT::DfcCacheSize, 640}},
        {{"CancelTimeout", 240, &QMAP_CONTEXT::CancelTimeout, 240},
         {"MTU", 9000, &QMAP_CONTEXT::Mtu, 9000},
         {"BytesDump", 1500, &QMAP_CONTEXT::BytesDump, 1500},
         {"uAckThreshold", 0, &QMAP_CONTEXT::AckThreshold, 0},
         {"disableBytesInFlight", 1, &QMAP_CONTEXT::DisableBytesInFlight, 1},
         {"DFCCacheSize", 50000, &QMAP_CONTEXT::DfcCacheSize, 50000}},
    };
    for (const auto& round : rounds) {
        SetParameter("QmapDfc_disable", 0);  // the cache size is read only with flow control
        for (const Value& value : round) SetParameter(value.name, value.stored);
        Start();
        for (const Value& value : round) EXPECT_EQ(qmap_->*value.field, value.expected) << value.name << " " << value.stored;
        Stop();
        for (pcieiotest::FakeChannel& channel : bus.channels) channel = {};
        plat::registry::Clear();
    }
}

// Frames waiting in an RX queue slot (no queue takes them here) go back to
// their buffer when a flush drops them or their session leaves, and a frame
// for a session that left is dropped as having no client: either way the
// buffer is posted again once nothing of it is lent.
TEST_F(QmapChannelsTest, FramesWaitingForAQueueGoBackToTheirBufferWhenFlushedOrTheirSessionLeaves) {
    std::vector<std::uint8_t> frame(QMAP_HEADER_BYTES + 64, 0);  // a 64-byte IPv4 UDP packet for session 1
    frame[1] = 1;
    frame[3] = 64;
    frame[4] = 0x45;
    frame[4 + 3] = 64;
    frame[4 + 9] = QMAP_IPPROTO_UDP;
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "a flush for D3" : "the session leaving");
        Start();
        QMAP_SESSION_HANDLE session = nullptr;
        const auto adapter = reinterpret_cast<NETADAPTER>(&session);  // never called: no queue is made for it
        ASSERT_EQ(QmapRegisterSession(device_, adapter, 1, nullptr, &session), STATUS_SUCCESS);
        Arrive(QMAP_CHANNEL_DL_DATA, frame);
        EXPECT_EQ(session->RxQueues[0].PendingCount, 1);
        EXPECT_EQ(qmap_->DownlinkPosted, 249);  // lent until its frame is back
        if (flush) {
            EXPECT_EQ(QmapD0Exit(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
            EXPECT_EQ(QmapD0Entry(device_, WdfPowerDeviceD3), STATUS_SUCCESS);
            EXPECT_EQ(session->RxQueues[0].PendingCount, 0);
        } else {
            EXPECT_EQ(QmapUnregisterSession(session), STATUS_SUCCESS);
            Arrive(QMAP_CHANNEL_DL_DATA, frame);
            EXPECT_EQ(qmap_->DroppedFrames, 1);
        }
        EXPECT_EQ(qmap_->DownlinkPosted, 250);
        EXPECT_EQ(bus.InFlight(QMAP_CHANNEL_DL_DATA), 250u);
        if (flush) {
            EXPECT_EQ(QmapUnregisterSession(session), STATUS_SUCCESS);
        }
        Stop();
        for (pcieiotest::FakeChannel& channel : bus.channels) channel = {};
    }
}

}  // namespace
}  // namespace qmaptest
