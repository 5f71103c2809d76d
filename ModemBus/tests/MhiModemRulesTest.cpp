// What the simulated modem refuses and how its fault knobs answer, with the
// bus driver's rings as the host: a transfer buffer the modem cannot reach is
// a bad element and never a success, commands stall, vanish or fail on
// request, a reset drops the work the modem had queued, what the modem took
// in M1 is served, and a START refused by a modem that moved on to its next
// environment leaves nothing pending.
#include "transfer_rig.h"

#include "core_test_support.h"

#include <plat/clock.h>
#include <sim/mhi_channels.h>

#include <gtest/gtest.h>

namespace {

using mhitest::DmaBuffer;
using mhitest::PollUntil;
using mhitest::Recorder;
using mhitest::Request;
using mhitest::TransferRig;

class MhiModemRulesTest : public mhitest::CoreTest {
protected:
    // The driver's reaction to an error code: RESET, then START, for the channel.
    static bool ResetAndRestarted(TransferRig& rig, ULONG channel, std::uint64_t commandsBefore) {
        return PollUntil([&] {
            return rig.Engine().GetCounters().commands >= commandsBefore + 2 &&
                   !MhiLoad(&rig.Core()->PendingCommands[rig.Slot(channel)].Pending);
        });
    }
};

// A buffer outside the data window the host programmed, or not mapped for
// the device: the modem answers with the bad-element code, moves no data,
// and the host resets the channel. No completion reaches the client.
TEST_F(MhiModemRulesTest, UnreachableBufferIsABadElementNeverASuccess) {
    const struct {
        const char* what;
        ULONG channel;
        bool outsideWindow;  // else: inside the window, not mapped (the IOMMU faults)
    } cases[] = {
        {"outbound, outside the window", 12, true},
        {"outbound, not mapped", 12, false},
        {"inbound, not mapped", 13, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TransferRig rig;
        ASSERT_TRUE(rig.Ready());
        ASSERT_TRUE(rig.Start(c.channel));
        Recorder recorder;
        MHI_CHANNEL_HANDLE channel = rig.Open(c.channel, recorder);
        ULONG64 address;
        {
            DmaBuffer gone(4096);
            address = gone.Bus();
        }
        MHI_TRANSFER_REQUEST request = Request(channel, address, 64, &recorder, MHI_TRANSFER_FLAG_NOTIFY | MHI_TRANSFER_FLAG_NO_DOORBELL);
        ASSERT_EQ(MhiQueueTransfer(&request), MHI_STATUS_SUCCESS);  // no doorbell yet
        if (c.outsideWindow) {
            const ULONG64 index = rig.ElementIndex(c.channel, rig.Shadow(c.channel).WritePointer) - 1;
            const_cast<MHI_RING_ELEMENT&>(rig.Element(c.channel, index)).Pointer = 0x1000;  // a host bug
        }
        const auto commands = rig.Engine().GetCounters().commands;
        KIRQL irql;
        KeAcquireSpinLock(&rig.Core()->ChannelLocks[rig.Slot(c.channel)].Lock, &irql);
        MhiRingChannelDoorbell(rig.Core(), rig.Slot(c.channel));
        KeReleaseSpinLock(&rig.Core()->ChannelLocks[rig.Slot(c.channel)].Lock, irql);
        if (c.channel == 13) rig.Engine().Deliver(13, std::vector<std::uint8_t>(64, 0x5A));
        ASSERT_TRUE(ResetAndRestarted(rig, c.channel, commands));
        EXPECT_TRUE(recorder.Completions().empty());
        EXPECT_EQ(rig.Engine().GetCounters().dmaFaults, 1u);
        EXPECT_EQ(rig.Core()->ChannelStats[rig.Slot(c.channel)].CompletedOther, 1u);
        const auto violations = sim::TakeHostViolations();
        EXPECT_EQ(sim::CountHostViolations(violations, sim::HostViolation::WrongWindow), 1u)
            << sim::DescribeHostViolations(violations);
        EXPECT_EQ(plat::fault::Take().size(), c.outsideWindow ? 0u : 1u);  // what the IOMMU reports
    }
}

// The command knobs, each on the next START: a failed command completes
// with its error code and stays pending on the host; a dropped one never
// completes; a stalled one completes when its time has come.
TEST_F(MhiModemRulesTest, CommandCompletionsStallVanishOrFail) {
    const struct {
        const char* what;
        sim::CommandFault fault;
        bool executed;
    } cases[] = {
        {"failed", {.kind = sim::CommandFault::Kind::Fail, .type = MHI_COMMAND_START}, false},
        {"dropped", {.kind = sim::CommandFault::Kind::Drop, .type = MHI_COMMAND_START}, true},
        {"stalled 50 ms", {.kind = sim::CommandFault::Kind::Stall, .type = MHI_COMMAND_START, .stallMs = 50}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::clock::ScopedRate stopped(0.0);
        TransferRig rig;
        ASSERT_TRUE(rig.Ready());
        rig.Engine().SetCommandFault(c.fault);
        const ULONG slot = rig.Slot(12);
        ASSERT_EQ(MhiSendChannelCommand(rig.Core(), MHI_COMMAND_START, slot, MHI_OS_WAIT_FOREVER), 0u);
        ASSERT_TRUE(rig.Engine().WaitIdle());
        ASSERT_TRUE(rig.Rig().Quiet());
        EXPECT_EQ(rig.Engine().Running(12), c.executed);
        EXPECT_EQ(rig.Engine().GetCounters().commandsRefused, c.executed ? 0u : 1u);
        EXPECT_TRUE(MhiLoad(&rig.Core()->PendingCommands[slot].Pending));  // still waiting on its completion
        if (c.fault.stallMs != 0) {
            plat::clock::AdvanceMs(c.fault.stallMs);
            EXPECT_TRUE(PollUntil([&] { return !MhiLoad(&rig.Core()->PendingCommands[slot].Pending); }));
        }
        // The knob hits one command: the next START completes.
        ASSERT_TRUE(rig.Start(14));
    }
}

// The engine's next transfer event with a wrong code: the host takes it as
// the modem's error and resets the channel; no completion for the request.
TEST_F(MhiModemRulesTest, CorruptedTransferEventCode) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.Start(12));
    Recorder recorder;
    MHI_CHANNEL_HANDLE channel = rig.Open(12, recorder);
    rig.Engine().CorruptNextTransferEvent({.channel = 12, .code = 0x20});
    const auto commands = rig.Engine().GetCounters().commands;
    DmaBuffer buffer(4096);
    MHI_TRANSFER_REQUEST request = Request(channel, buffer.Bus(), 64, &recorder);
    ASSERT_EQ(MhiQueueTransfer(&request), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(ResetAndRestarted(rig, 12, commands));
    EXPECT_TRUE(recorder.Completions().empty());
    MHI_TRANSFER_REQUEST next = Request(channel, buffer.Bus(), 64, &recorder);  // the knob was used up
    ASSERT_EQ(MhiQueueTransfer(&next), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(recorder.WaitCompletions(1));
    EXPECT_EQ(recorder.Completions()[0].Context, &recorder);
}

// Data the modem held for a channel without buffers is gone after an MHI
// reset: once the host has set the rings up again it gets only new data.
TEST_F(MhiModemRulesTest, ResetDropsTheWorkTheModemHadQueued) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.Start(13));
    rig.Engine().Deliver(13, std::vector<std::uint8_t>(16, 1));  // no buffer yet: it waits
    ASSERT_TRUE(rig.Engine().WaitIdle());
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(rig.Core()->RegisterBase + MHI_REG_MHICTRL),
                         MHICTRL_RESET);
    // The host sets its side up again, as recovery does: the channel merely enabled.
    ASSERT_EQ(rig.Rig().ProgramLikeReady(), 0u);
    auto& context = rig.Core()->ChannelContexts[rig.Slot(13)];
    context.Config = (context.Config & ~0xFFu) | MHI_CHSTATE_ENABLED;
    ASSERT_TRUE(rig.Start(13));
    Recorder recorder;
    MHI_CHANNEL_HANDLE channel = rig.Open(13, recorder);
    DmaBuffer buffer(4096);
    MHI_TRANSFER_REQUEST request = Request(channel, buffer.Bus(), 4096, &recorder);
    ASSERT_EQ(MhiQueueTransfer(&request), MHI_STATUS_SUCCESS);
    rig.Engine().Deliver(13, std::vector<std::uint8_t>(8, 2));
    ASSERT_TRUE(recorder.WaitCompletions(1));
    EXPECT_EQ(recorder.Completions()[0].Bytes, 8u);
    EXPECT_EQ(buffer.Data()[0], 2);
    EXPECT_EQ(rig.Engine().GetCounters().messagesDropped, 1u);
}

// A doorbell the modem took is served though the modem is in M1 by the time
// its engine sees it (it dropped to M1 on its own right after the doorbell).
TEST_F(MhiModemRulesTest, DoorbellsTakenInM1AreServed) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    rig.Rig().Device().SetMhiState(MHI_STATE_M1);
    ASSERT_TRUE(rig.Start(13));  // the command doorbell
    Recorder recorder;
    MHI_CHANNEL_HANDLE channel = rig.Open(13, recorder);
    DmaBuffer buffer(4096);
    MHI_TRANSFER_REQUEST request = Request(channel, buffer.Bus(), 4096, &recorder);
    ASSERT_EQ(MhiQueueTransfer(&request), MHI_STATUS_SUCCESS);  // the channel doorbell
    rig.Engine().Deliver(13, std::vector<std::uint8_t>(8, 2));
    ASSERT_TRUE(recorder.WaitCompletions(1));
    EXPECT_EQ(recorder.Completions()[0].Bytes, 8u);
    EXPECT_EQ(rig.Engine().GetCounters().doorbellsLost, 0u);
}

// The modem has moved on from its secondary boot loader by the time the
// host, late with the announcement, starts the loader's channels: it refuses
// the STARTs. Nothing of them stays pending, so that the channel starts at
// the loader's next run.
TEST_F(MhiModemRulesTest, StartRefusedByAModemThatMovedOnLeavesNothingPending) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    MhiStore(&rig.Core()->CurrentExecEnv, static_cast<ULONG>(MHI_EE_SBL));  // the host still in SBL
    rig.Rig().Device().SetExecEnv(MHI_EE_AMSS);
    const ULONG slot = rig.Slot(2);
    ASSERT_EQ(MhiSendChannelCommand(rig.Core(), MHI_COMMAND_START, slot, MHI_OS_WAIT_FOREVER), 0u);
    ASSERT_TRUE(PollUntil([&] {  // the refusal handled
        const MHI_RING_CONTEXT commands = MhiSnapshotCommandRing(rig.Core());
        return commands.ReadPointer == commands.WritePointer;
    }));
    EXPECT_EQ(rig.Engine().GetCounters().commandsRefused, 1u);
    EXPECT_FALSE(MhiLoad(&rig.Core()->PendingCommands[slot].Pending));

    rig.Rig().Device().SetExecEnv(MHI_EE_SBL);  // the loader's next run
    ASSERT_TRUE(rig.Start(2));
    EXPECT_TRUE(rig.Engine().Running(2));
}

}  // namespace
