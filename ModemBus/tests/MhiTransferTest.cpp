// Transfer queueing, command ring and completions against the modem's
// channel engine: elements as the modem sees them, events as it answers.
#include "transfer_rig.h"

#include "core_test_support.h"

#include "MhiCompletion.h"

#include <plat/clock.h>
#include <sim/mhi_functions.h>

#include <gtest/gtest.h>

namespace {

// Checks the host's transfer code by queueing requests on channels of a TransferRig, whose
// simulated engine plays the modem and whose Recorder collects the callbacks. A test first waits
// for the rig to be ready, starts the channel if the modem is to serve it, opens it and queues,
// then compares ring pointers, element flags, doorbell counts and completions. Work goes on
// outside the test's own thread, so results are read after WaitIdle, Quiet or PollUntil. Some
// tests leave the channel unstarted, post events by hand or stall a command, to hold the driver in
// a state that normal traffic passes through too fast.
class MhiTransferTest : public mhitest::CoreTest {};
class MhiChannelTest : public mhitest::CoreTest {};

using mhitest::DmaBuffer;
using mhitest::PollUntil;
using mhitest::Recorder;
using mhitest::Request;
using mhitest::TransferRig;
using mhitest::U64;

constexpr ULONG kChain = MHI_TRE_CHAIN, kIeot = MHI_TRE_IEOT, kIeob = MHI_TRE_IEOB, kBei = MHI_TRE_BEI;
// Other bits of the control word are masked off, so the expected lists in the tests name just
// these four flags.
constexpr ULONG kFlagMask = kChain | kIeot | kIeob | kBei;

// Counts what the modem takes on an outbound channel.
class Sink : public sim::MhiFunction {
public:
    // Takes the lock because messages can still arrive while the test calls Sizes.
    void OnMessage(sim::MhiChannelEngine&, unsigned, std::vector<std::uint8_t> message) override {
        std::lock_guard lock(mutex_);
        sizes_.push_back(message.size());
    }
    // Returns a copy, so the caller compares a stable list without holding the lock.
    std::vector<size_t> Sizes() {
        std::lock_guard lock(mutex_);
        return sizes_;
    }

private:
    std::mutex mutex_;
    std::vector<size_t> sizes_;
};

// Reads the elements back from the ring, starting at the index the write pointer had before
// queueing. The sum first + i is not wrapped here, so callers pass a range near the start of the
// ring.
std::vector<ULONG> ElementFlags(TransferRig& rig, ULONG channel, ULONG64 first, ULONG64 count) {
    std::vector<ULONG> flags;
    for (ULONG64 i = 0; i < count; ++i) flags.push_back(rig.Element(channel, first + i).Control & kFlagMask);
    return flags;
}

// An element holds at most 65535 bytes, so 100000 bytes become 65535 + 34465 and 65536 become
// 65535 + 1. The table shows how direction and the NOTIFY flag change the control bits: outbound
// pieces are chained into one message, inbound ones on a software channel complete one by one.
TEST_F(MhiTransferTest, RequestsBecomeElementsAndCompletions) {
    const struct {
        const char* what;
        ULONG channel;
        ULONG length;
        ULONG flags;
        std::vector<ULONG> elements;    // control flags of the elements built
        std::vector<ULONG> callbacks;   // bytes of each completion callback
    } cases[] = {
        {"outbound, hardware channel: chained, one callback", 100, 100000, MHI_TRANSFER_FLAG_NOTIFY,
         {kChain, kIeot}, {100000}},
        {"outbound, software channel: chained too", 12, 70000, MHI_TRANSFER_FLAG_NOTIFY, {kChain, kIeot}, {70000}},
        {"inbound, software channel: one callback per element", 13, 100000, MHI_TRANSFER_FLAG_NOTIFY,
         {kIeot, kIeot}, {65535, 34465}},
        {"exactly one element", 12, 65535, MHI_TRANSFER_FLAG_NOTIFY, {kIeot}, {65535}},
        {"no NOTIFY: BEI and silence", 12, 65536, 0, {kChain | kBei, kIeot | kBei}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case starts with an untouched ring, so no case sees elements or
        // counts of the one before.
        TransferRig rig;
        ASSERT_TRUE(rig.Ready());
        auto sink = std::make_shared<Sink>();
        rig.Engine().SetFunction(c.channel, sink);
        ASSERT_TRUE(rig.Start(c.channel));
        Recorder recorder;
        MHI_CHANNEL_HANDLE channel = rig.Open(c.channel, recorder);
        ASSERT_NE(channel, nullptr);
        DmaBuffer buffer(c.length);
        // The index must be taken before queueing, because queueing moves the write pointer past
        // the new elements.
        const ULONG64 first = rig.ElementIndex(c.channel, rig.Shadow(c.channel).WritePointer);
        MHI_TRANSFER_REQUEST request = Request(channel, buffer.Bus(), c.length, &recorder, c.flags);
        ASSERT_EQ(MhiQueueTransfer(&request), MHI_STATUS_SUCCESS);
        EXPECT_EQ(ElementFlags(rig, c.channel, first, c.elements.size()), c.elements);
        // Odd channels are inbound here: nothing completes until the modem sends. A message as
        // long as the request fills all its elements, which gives the second callback its 34465
        // bytes.
        if (c.channel % 2 == 1) {
            rig.Engine().Deliver(c.channel, std::vector<std::uint8_t>(c.length, 0x5A));
        }
        ASSERT_TRUE(rig.Engine().WaitIdle());
        rig.Rig().Interrupt(0);  // events under BEI wait for the ring's next interrupt
        if (!c.callbacks.empty()) {
            ASSERT_TRUE(recorder.WaitCompletions(c.callbacks.size()));
        }
        // Without NOTIFY no callback tells that the transfer is over. The read pointer catching up
        // with the write pointer is then the sign that the host has handled the completion, so the
        // empty callback list below is not merely early.
        ASSERT_TRUE(PollUntil([&] {
            const MHI_RING_CONTEXT shadow = rig.Shadow(c.channel);
            return shadow.ReadPointer == shadow.WritePointer;
        }));
        std::vector<ULONG> bytes;
        for (const auto& completion : recorder.Completions()) {
            bytes.push_back(completion.Bytes);
            EXPECT_EQ(completion.Context, &recorder);
            EXPECT_EQ(completion.Status, MHI_STATUS_SUCCESS);
        }
        EXPECT_EQ(bytes, c.callbacks);
        if (c.channel % 2 == 0) {
            // One size in the list proves that the chained elements arrived as a single message:
            // 100000, not 65535 and 34465.
            EXPECT_EQ(sink->Sizes(), std::vector<size_t>{c.length});
        }
        if (c.flags & MHI_TRANSFER_FLAG_NOTIFY) {
            // The request keeps the count of its last callback, not a sum: for the inbound case
            // with two elements that is 34465.
            EXPECT_EQ(request.BytesTransferred, c.callbacks.back());
        }
    }
}

// With too little room for a whole request, an inbound one is cut to what fits and an outbound one
// is refused. The later table covers requests refused whatever the room.
TEST_F(MhiTransferTest, RoomDecidesBetweenCutAndRefusal) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    const ULONG64 n = rig.Rig().TransferElements();
    DmaBuffer buffer(3 * 65535);
    Recorder recorder;
    // Nobody started 12/13: what is queued stays, so the ring fills.
    MHI_CHANNEL_HANDLE out = rig.Open(12, recorder);
    MHI_CHANNEL_HANDLE in = rig.Open(13, recorder);
    std::vector<MHI_TRANSFER_REQUEST> fill(n);
    for (MHI_CHANNEL_HANDLE channel : {out, in}) {
        // The loop queues n - 3 requests of one element each. One element of a ring stays unused
        // so that full and empty differ, which leaves two: with n = 8, five are queued, seven are
        // usable and two remain.
        for (ULONG64 i = 0; i + 3 < n; ++i) {  // leaves two reservable elements
            fill[i] = Request(channel, buffer.Bus(), 16, &recorder);
            ASSERT_EQ(MhiQueueTransfer(&fill[i]), MHI_STATUS_SUCCESS);
        }
    }
    // 3 * 65535 bytes need three elements and two are free.
    MHI_TRANSFER_REQUEST big = Request(out, buffer.Bus(), 3 * 65535, &recorder);
    EXPECT_EQ(MhiQueueTransfer(&big), MHI_STATUS_RING_FULL);  // a message is never sent in part
    MHI_TRANSFER_REQUEST receive = Request(in, buffer.Bus(), 3 * 65535, &recorder);
    // Taken after the filling and before the receive, so it points at the first of the two
    // elements the receive gets.
    const ULONG64 at = rig.ElementIndex(13, rig.Shadow(13).WritePointer);
    EXPECT_EQ(MhiQueueTransfer(&receive), MHI_STATUS_SUCCESS);
    // Both elements carry IEOB and neither IEOT, unlike an uncut receive, whose elements all carry
    // IEOT.
    EXPECT_EQ(ElementFlags(rig, 13, at, 2), (std::vector<ULONG>{kIeob, kIeob}));
    // The second element has the full 65535 bytes: the cut falls on an element boundary, and the
    // third piece is left out whole.
    EXPECT_EQ(rig.Element(13, at + 1).Status, 65535u);
    // The caller's length stays 196605 although only 131070 bytes were queued, so Length does not
    // tell how much of the request is in the ring.
    EXPECT_EQ(receive.Length, 3u * 65535);
    // The cut receive used the last two elements. With none left, even an inbound request is
    // refused.
    EXPECT_EQ(MhiQueueTransfer(&receive), MHI_STATUS_RING_FULL);

    // 70000 bytes exceed one element, which an inbound hardware channel does not accept. The
    // window case starts at the last byte of host memory and asks for two, so it runs over the end
    // by exactly one.
    const struct {
        const char* what;
        ULONG channel;
        ULONG64 address;
        ULONG length;
        MHI_STATUS expected;
    } refusals[] = {
        {"inbound hardware, two elements", 101, buffer.Bus(), 70000, MHI_HW_CHAN_XFER_ERROR},
        {"zero length", 100, buffer.Bus(), 0, MHI_STATUS_ERROR},
        {"beyond the host window", 100, rig.Instance().HostMemBase + rig.Instance().HostMemSize - 1, 2,
         MHI_STATUS_ERROR},
        {"closed channel", 14, buffer.Bus(), 16, MHI_STATUS_ERROR},
    };
    MHI_CHANNEL_HANDLE hardware = rig.Open(100, recorder);
    MHI_CHANNEL_HANDLE hardwareIn = rig.Open(101, recorder);
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        // Channel 14 was never opened, so there is no handle from Open to use. Its record is taken
        // straight from the core to stand for a closed handle.
        MHI_CHANNEL_HANDLE channel = r.channel == 100 ? hardware : r.channel == 101 ? hardwareIn
                                                                                    : &rig.Core()->ChannelRecords[14];
        MHI_TRANSFER_REQUEST request = Request(channel, r.address, r.length, &recorder);
        EXPECT_EQ(MhiQueueTransfer(&request), r.expected);
    }
}

// A batch goes in whole or not at all. The refusals come first and the good batch last, on the
// same ring, so anything a refusal left behind would show in the final checks.
TEST_F(MhiTransferTest, BatchRingsOnceAndStaysOnOneChannel) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.Start(12));
    rig.Engine().SetFunction(12, std::make_shared<Sink>());
    Recorder recorder;
    MHI_CHANNEL_HANDLE channel = rig.Open(12, recorder);
    MHI_CHANNEL_HANDLE other = rig.Open(14, recorder);
    DmaBuffer buffer(4096);
    MHI_TRANSFER_REQUEST batch[4];
    for (auto& request : batch) request = Request(channel, buffer.Bus(), 64, &recorder);
    // Read before the first refused call, so the later comparison covers all three refusals at
    // once.
    const auto doorbells = rig.Doorbells(12);
    // A count of one is refused even though the request itself is valid.
    EXPECT_EQ(MhiQueueTransfers(batch, 1), MHI_STATUS_ERROR);
    batch[2].Channel = other;
    EXPECT_EQ(MhiQueueTransfers(batch, 4), MHI_STATUS_ERROR);  // refused before anything is queued
    EXPECT_EQ(U64(rig.Shadow(12).WritePointer), U64(rig.Shadow(12).ReadPointer));
    batch[2].Channel = channel;
    // A request refused in the middle takes the whole batch back, doorbell-less.
    const ULONG64 written = rig.Shadow(12).WritePointer;
    // The zero length sits at index 2, so two good requests precede the one refused. The three
    // checks below look for traces of them in the shadow pointer, the context the modem reads and
    // the request table.
    batch[2].Length = 0;
    EXPECT_EQ(MhiQueueTransfers(batch, 4), MHI_STATUS_ERROR);
    EXPECT_EQ(U64(rig.Shadow(12).WritePointer), written);
    EXPECT_EQ(U64(rig.Core()->ChannelContexts[rig.Slot(12)].WritePointer), written);
    // The entry at the old write pointer is where batch[0] would have been stored. A leftover
    // there would tie a later completion to a request the caller already has back.
    EXPECT_EQ(rig.Core()->RequestTables[rig.Slot(12)][rig.ElementIndex(12, written)], nullptr);
    EXPECT_EQ(rig.Doorbells(12), doorbells);
    batch[2].Length = 64;
    EXPECT_EQ(MhiQueueTransfers(batch, 4), MHI_STATUS_SUCCESS);
    EXPECT_EQ(rig.Doorbells(12), doorbells + 1);
    // The call itself sets the flag in the caller's requests: the first three are marked to stay
    // silent and the last one rings for all four.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(batch[i].Flags & MHI_TRANSFER_FLAG_NO_DOORBELL) << i;
    EXPECT_FALSE(batch[3].Flags & MHI_TRANSFER_FLAG_NO_DOORBELL);
    EXPECT_TRUE(recorder.WaitCompletions(4));
}

// With burst mode on, the modem follows the write pointer in the context by itself, so the host
// owes it a doorbell only after a DB_MODE event, and then just one.
TEST_F(MhiTransferTest, BurstModeRingsOnlyAfterTheModemAsks) {
    mhitest::CoreRigOptions options;
    options.BurstMode = 1;
    TransferRig rig(options);
    ASSERT_TRUE(rig.Ready());
    const ULONG slot = rig.Slot(100);
    ASSERT_EQ(MhiContextBurstMode(&rig.Core()->ChannelContexts[slot]), MHI_BRSTMODE_ENABLED);
    // Running as START leaves it, without the modem's engine following the ring.
    rig.Core()->ChannelContexts[slot].Config |= MHI_CHSTATE_RUNNING;
    // Zero means that no doorbell is owed. From here on, queueing has to move the write pointer
    // silently.
    rig.Core()->DoorbellMode[slot] = 0;
    Recorder recorder;
    MHI_CHANNEL_HANDLE channel = rig.Open(100, recorder);
    DmaBuffer buffer(4096);
    MHI_TRANSFER_REQUEST requests[3];
    const auto doorbells = rig.Doorbells(100);
    for (auto& request : requests) {
        request = Request(channel, buffer.Bus(), 64, &recorder);
        ASSERT_EQ(MhiQueueTransfer(&request), MHI_STATUS_SUCCESS);
    }
    EXPECT_EQ(rig.Doorbells(100), doorbells);
    // The modem drains the ring and asks for doorbells again.
    const ULONG ring = rig.Instance().EventRingRoles[MHI_ROLE_CH100];
    // Posted by hand, since the engine never started this channel. The event carries the ring's
    // read pointer, and three elements are waiting at that moment.
    rig.Rig().Events().Post(ring, sim::TransferEvent(rig.Shadow(100).ReadPointer, 0, MHI_CC_DB_MODE, 100));
    ASSERT_TRUE(rig.Rig().Quiet());
    // Handling the event rings at once for what is already queued, without waiting for another
    // request.
    ASSERT_TRUE(PollUntil([&] { return rig.Doorbells(100) == doorbells + 1; }));
    EXPECT_EQ(MhiReadCount(&rig.Core()->Diagnostics.DoorbellModeEvents), 1);
    // The doorbell carries the current write pointer, so this single write announces all three
    // elements.
    EXPECT_EQ(rig.Rig().Device().ChannelDoorbell(slot), U64(rig.Shadow(100).WritePointer));
    MHI_TRANSFER_REQUEST more = Request(channel, buffer.Bus(), 64, &recorder);
    ASSERT_EQ(MhiQueueTransfer(&more), MHI_STATUS_SUCCESS);
    EXPECT_EQ(rig.Doorbells(100), doorbells + 1);  // doorbell mode was used up
    EXPECT_TRUE(recorder.Completions().empty());
    // The channel was never started on the modem's side: its doorbell is the host's mistake.
    ASSERT_TRUE(rig.Engine().WaitIdle());
    // The one doorbell that rang gives one violation. A higher count would mean that a silent
    // request had rung after all.
    EXPECT_EQ(sim::CountHostViolations(sim::TakeHostViolations(), sim::HostViolation::ChannelNotRunning), 1u);
}

// The modem polls a burst-mode ring past a doorbell still on its way: the
// late doorbell names elements it already took and wakes it only.
TEST_F(MhiTransferTest, BurstModeDoorbellTheModemPolledPastTakesNothingTwice) {
    mhitest::CoreRigOptions options;
    options.BurstMode = 1;
    TransferRig rig(options);
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.Start(100));
    Recorder recorder;
    MHI_CHANNEL_HANDLE channel = rig.Open(100, recorder);
    DmaBuffer buffer(4096);
    MHI_TRANSFER_REQUEST requests[3];
    ULONG64 afterFirst = 0;
    for (auto& request : requests) {
        request = Request(channel, buffer.Bus(), 64, &request);
        ASSERT_EQ(MhiQueueTransfer(&request), MHI_STATUS_SUCCESS);
        // Zero marks that nothing is saved yet. The value kept is the write pointer just past the
        // first element, which the replayed doorbell below uses.
        if (afterFirst == 0) afterFirst = rig.Shadow(100).WritePointer;
        // Waiting in each round lets the modem take every element before the next is queued, so it
        // is well past afterFirst when the loop ends.
        ASSERT_TRUE(rig.Engine().WaitIdle());
    }
    ASSERT_TRUE(recorder.WaitCompletions(3));
    const auto before = rig.Engine().GetCounters();
    ASSERT_EQ(before.elementsConsumed, 3u);
    // The pointer names the end of element one while the modem stands after element three. Read as
    // a new end of the ring, it would send the modem almost a full turn through elements it
    // already took.
    MhiWriteChannelDoorbell(rig.Core(), rig.Slot(100), afterFirst);  // written before the modem polled on
    ASSERT_TRUE(rig.Engine().WaitIdle());
    ASSERT_TRUE(rig.Rig().Quiet());
    EXPECT_EQ(rig.Engine().GetCounters().elementsConsumed, 3u);
    EXPECT_EQ(rig.Engine().GetCounters().doorbellsLate, 1u);
    EXPECT_EQ(recorder.Completions().size(), 3u);
    EXPECT_EQ(MhiReadCount(&rig.Core()->Diagnostics.RefusedEvents), 0);
}

// Buffers for the coalescing channel are announced in groups of eight: seven calls stay silent and
// the eighth rings for them all.
TEST_F(MhiTransferTest, CoalescingChannelRingsAtTheEighthBufferAndCarriesTheTag) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.Start(MHI_CHANNEL_RSC));
    Recorder recorder;
    MHI_CHANNEL_HANDLE channel = rig.Open(MHI_CHANNEL_RSC, recorder);
    ASSERT_NE(channel, nullptr);
    MHI_CHANNEL_HANDLE wrong = nullptr;
    EXPECT_EQ(MhiOpenChannel(&wrong, MHI_CHANNEL_RSC, &rig.Instance(), Recorder::OnCompletion, &recorder,
                             Recorder::OnReset, &recorder),
              MHI_STATUS_ERROR);
    DmaBuffer buffer(8 * 4096);
    MHI_TRANSFER_REQUEST requests[8];
    const auto doorbells = rig.Doorbells(MHI_CHANNEL_RSC);
    for (int i = 0; i < 8; ++i) {
        // Each request is its own context, so the completion shows which of the eight buffers was
        // used.
        requests[i] = Request(channel, buffer.Bus(i * 4096), 4096, &requests[i]);
        ASSERT_EQ(MhiQueueRscTransfer(&requests[i]), MHI_STATUS_SUCCESS);
        EXPECT_EQ(rig.Doorbells(MHI_CHANNEL_RSC), doorbells + (i == 7 ? 1 : 0)) << i;
    }
    // The coalescing channel takes buffers through its own queue call only. The ordinary one is
    // refused although the handle is open and the request well formed.
    MHI_TRANSFER_REQUEST plain = Request(channel, buffer.Bus(), 64, &recorder);
    EXPECT_EQ(MhiQueueTransfer(&plain), MHI_STATUS_ERROR);
    // 1000 bytes fit into the first 4096-byte buffer, so one completion is expected. It names
    // requests[0] and hands on the tag given here.
    rig.Engine().Deliver(MHI_CHANNEL_RSC, std::vector<std::uint8_t>(1000, 1), 0x5C);
    ASSERT_TRUE(recorder.WaitCompletions(1));
    const auto completion = recorder.Completions()[0];
    EXPECT_EQ(completion.Context, &requests[0]);
    EXPECT_EQ(completion.Bytes, 1000u);
    EXPECT_EQ(completion.Tag, 0x5Cu);
    // Offset 999 is the last byte of the message, so the data reached the buffer to its end.
    EXPECT_EQ(buffer.Data()[999], 1);
}

TEST_F(MhiTransferTest, ResetInMissionModeHandsRequestsBackAfterStart) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.Start(13));
    Recorder recorder;
    MHI_CHANNEL_HANDLE channel = rig.Open(13, recorder);
    DmaBuffer buffer(4 * 4096);
    MHI_TRANSFER_REQUEST receives[4];
    for (int i = 0; i < 4; ++i) {
        receives[i] = Request(channel, buffer.Bus(i * 4096), 4096, &receives[i]);
        ASSERT_EQ(MhiQueueTransfer(&receives[i]), MHI_STATUS_SUCCESS);
    }
    // The modem holds the RESET's completion until the clock moves on, so the
    // second reset finds the first still pending and joins it.
    constexpr ULONG kStallMs = 60000;
    rig.Engine().SetCommandFault({sim::CommandFault::Kind::Stall, MHI_COMMAND_RESET, 13, 1, kStallMs});
    Recorder resetDone;
    EXPECT_EQ(MhiResetChannel(channel, Recorder::OnReset, &resetDone), MHI_STATUS_SUCCESS);
    EXPECT_EQ(MhiResetChannel(channel, Recorder::OnReset, &resetDone), MHI_STATUS_SUCCESS);  // joins the pending one
    // The engine has to settle first, so that the RESET is already held when the clock jumps past
    // the stall.
    ASSERT_TRUE(rig.Engine().WaitIdle());
    plat::clock::AdvanceMs(kStallMs);
    ASSERT_TRUE(resetDone.WaitResets(1));
    ASSERT_TRUE(rig.Engine().WaitIdle());
    // Two calls were accepted but one callback came: a reset that joins a pending one gets no
    // callback of its own.
    EXPECT_EQ(resetDone.Resets(), 1);
    EXPECT_TRUE(rig.Engine().Running(13));  // START followed the RESET
    // The four receives get no completion callback. The client learns of their return through the
    // reset callback, and the channel record holds the cancelled status.
    EXPECT_TRUE(recorder.Completions().empty());
    EXPECT_EQ(rig.Core()->ChannelRecords[rig.Slot(13)].Completion.Status, MHI_STATUS_XFERS_CANCELLED);
    // Both pointers are back at the base, not merely equal: after a RESET, host and modem start
    // over from the first element.
    EXPECT_EQ(U64(rig.Shadow(13).ReadPointer), U64(rig.Shadow(13).RingBase));
    EXPECT_EQ(U64(rig.Shadow(13).WritePointer), U64(rig.Shadow(13).RingBase));
    // The channel works again; the data is for a new buffer.
    MHI_TRANSFER_REQUEST again = Request(channel, buffer.Bus(), 4096, &again);
    ASSERT_EQ(MhiQueueTransfer(&again), MHI_STATUS_SUCCESS);
    rig.Engine().Deliver(13, std::vector<std::uint8_t>(10, 7));
    ASSERT_TRUE(recorder.WaitCompletions(1));
    EXPECT_EQ(recorder.Completions()[0].Context, &again);

    // Outside mission mode nothing needs the modem: the callback comes at once.
    MhiStore(&rig.Core()->CurrentExecEnv, static_cast<ULONG>(MHI_EE_SBL));
    EXPECT_EQ(MhiResetChannel(channel, Recorder::OnReset, &resetDone), MHI_STATUS_SUCCESS);
    // Read without waiting: the callback has to run before MhiResetChannel returns.
    EXPECT_EQ(resetDone.Resets(), 2);
}

// Outside the environment that runs the channel the requests are handed back
// at once and the ring rewound, so the channel closes and opens again; in the
// environment that runs it (SBL for channel 3) the modem's RESET is used.
TEST_F(MhiTransferTest, ResetOutsideTheChannelsEnvironmentHandsTheRingBack) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    DmaBuffer buffer(4 * 4096);
    for (ULONG channelNumber : {13u, 3u}) {
        SCOPED_TRACE(channelNumber);
        const ULONG ee = channelNumber == 3 ? MHI_EE_SBL : MHI_EE_AMSS;
        // The host's view and the device's register are set together, so the channel starts in an
        // environment that runs it and both sides agree.
        MhiStore(&rig.Core()->CurrentExecEnv, ee);
        rig.Rig().Device().SetExecEnv(ee);
        ASSERT_TRUE(rig.Start(channelNumber));
        Recorder recorder;
        MHI_CHANNEL_HANDLE channel = rig.Open(channelNumber, recorder);
        MHI_TRANSFER_REQUEST receives[3];
        for (int i = 0; i < 3; ++i) {
            receives[i] = Request(channel, buffer.Bus(i * 4096), 4096, &receives[i]);
            ASSERT_EQ(MhiQueueTransfer(&receives[i]), MHI_STATUS_SUCCESS);
        }
        // For channel 13 this leaves its environment. For channel 3 it changes nothing, as SBL was
        // already set.
        MhiStore(&rig.Core()->CurrentExecEnv, static_cast<ULONG>(MHI_EE_SBL));
        rig.Rig().Device().SetExecEnv(MHI_EE_SBL);
        // Counted after the channel's own start, so the difference below belongs to the reset
        // alone: two commands for channel 3, none for channel 13.
        const auto commands = rig.Engine().GetCounters().commands;
        Recorder resetDone;
        ASSERT_EQ(MhiResetChannel(channel, Recorder::OnReset, &resetDone), MHI_STATUS_SUCCESS);
        ASSERT_TRUE(resetDone.WaitResets(1));
        ASSERT_TRUE(rig.Engine().WaitIdle());
        EXPECT_EQ(rig.Engine().GetCounters().commands, commands + (channelNumber == 3 ? 2 : 0));  // RESET, START
        EXPECT_EQ(U64(rig.Shadow(channelNumber).ReadPointer), U64(rig.Shadow(channelNumber).RingBase));
        EXPECT_EQ(U64(rig.Shadow(channelNumber).WritePointer), U64(rig.Shadow(channelNumber).RingBase));
        EXPECT_EQ(rig.Core()->ChannelRecords[rig.Slot(channelNumber)].Completion.Status, MHI_STATUS_XFERS_CANCELLED);
        // Close succeeds because the rewound ring is empty. With the three receives still in it,
        // the modem could be using the ring and close would refuse.
        EXPECT_EQ(MhiCloseChannel(channel), MHI_STATUS_SUCCESS);
        EXPECT_NE(rig.Open(channelNumber, recorder), nullptr);
        // The first handle also closes the reopened channel, so the handle Open returned a second
        // time need not be kept.
        EXPECT_EQ(MhiCloseChannel(channel), MHI_STATUS_SUCCESS);
    }
}

// A reset asked for while another command of the channel is with the modem:
// the callback comes only once the requests are the client's again (the ring
// rewound, nothing of it left with the modem), whatever the modem answers.
TEST_F(MhiTransferTest, ResetWhileACommandIsPendingHandsBackOnlyARewoundRing) {
    constexpr ULONG kStallMs = 60000;  // until the clock is moved on
    const struct {
        const char* name;
        UCHAR stalled;       // the command held back
        BOOLEAN leaveEnv;    // the environment ends while it is held: its START cannot follow
    } cases[] = {{"START after an earlier reset", MHI_COMMAND_START, FALSE},
                 {"RESET, then the environment ends", MHI_COMMAND_RESET, TRUE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransferRig rig;
        ASSERT_TRUE(rig.Ready());
        // The second case needs a channel whose environment can end: channel 3 runs in SBL, and
        // moving the host on to AMSS takes it away.
        const ULONG number = c.leaveEnv ? 3 : 13;
        const ULONG ee = c.leaveEnv ? MHI_EE_SBL : MHI_EE_AMSS;
        MhiStore(&rig.Core()->CurrentExecEnv, ee);
        rig.Rig().Device().SetExecEnv(ee);
        ASSERT_TRUE(rig.Start(number));
        Recorder recorder;
        MHI_CHANNEL_HANDLE channel = rig.Open(number, recorder);
        DmaBuffer buffer(4 * 4096);
        MHI_TRANSFER_REQUEST receives[4];
        // All four are filled in, but only the first is queued now. In the START case the others
        // follow while the command is held.
        for (int i = 0; i < 4; ++i) receives[i] = Request(channel, buffer.Bus(i * 4096), 4096, &receives[i]);
        ASSERT_EQ(MhiQueueTransfer(&receives[0]), MHI_STATUS_SUCCESS);
        rig.Engine().SetCommandFault(
            {sim::CommandFault::Kind::Stall, c.stalled, static_cast<int>(number), 1, kStallMs});
        Recorder resetDone;
        ASSERT_EQ(MhiResetChannel(channel, Recorder::OnReset, &resetDone), MHI_STATUS_SUCCESS);
        int before = 0;
        // The first reset has already given its callback here, as that follows the RESET and not
        // the START. New receives then enter the ring, and the second reset meets a pending START
        // with requests to bring back.
        if (c.stalled == MHI_COMMAND_START) {  // the first reset is done, its START held
            ASSERT_TRUE(resetDone.WaitResets(1));
            before = 1;
            for (int i = 1; i < 4; ++i) ASSERT_EQ(MhiQueueTransfer(&receives[i]), MHI_STATUS_SUCCESS);
            ASSERT_EQ(MhiResetChannel(channel, Recorder::OnReset, &resetDone), MHI_STATUS_SUCCESS);
        } else {
            // The environment ends with the RESET still held, so the pending command is completed
            // in a state where no START may follow it.
            MhiStore(&rig.Core()->CurrentExecEnv, static_cast<ULONG>(MHI_EE_AMSS));
        }
        ASSERT_TRUE(rig.Engine().WaitIdle());
        // The count is 1 in the START case and 0 in the other. One more would mean that the client
        // got buffers back which the modem could still write.
        EXPECT_EQ(resetDone.Resets(), before);  // nothing is back while the modem holds the command
        plat::clock::AdvanceMs(kStallMs);
        ASSERT_TRUE(resetDone.WaitResets(before + 1));
        ASSERT_TRUE(rig.Engine().WaitIdle());
        EXPECT_EQ(U64(rig.Shadow(number).ReadPointer), U64(rig.Shadow(number).RingBase));
        EXPECT_EQ(U64(rig.Shadow(number).WritePointer), U64(rig.Shadow(number).RingBase));
        // The ring is empty, so this message has no buffer to go to. If the modem still knew an
        // old element, a completion would show up below.
        rig.Engine().Deliver(number, std::vector<std::uint8_t>(10, 7));
        ASSERT_TRUE(rig.Engine().WaitIdle());
        ASSERT_TRUE(rig.Rig().Quiet());
        EXPECT_TRUE(recorder.Completions().empty());  // no buffer of the client is written any more
    }
}

// A completion queued on a data channel's own thread before the channel's
// RESET completed (on the command thread) names the ring as it was: it is
// dropped quietly, not taken for a modem error.
TEST_F(MhiTransferTest, CompletionQueuedBeforeAResetIsDroppedQuietly) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.Start(101));
    // Shared by the callback and the test: the event blocks the first completion, calls counts
    // every one, and later records those after the first.
    struct Held {
        KEVENT release;
        std::atomic<int> calls{0};
        Recorder later;
    } held;
    // A notification event stays set once signalled, so after the release no wait on it blocks
    // again.
    KeInitializeEvent(&held.release, NotificationEvent, FALSE);
    MHI_CHANNEL_HANDLE channel = nullptr;
    const auto onCompletion = [](PMHI_COMPLETION_INFO info) {  // the first completion holds thread 3
        auto* h = static_cast<Held*>(info->CompletionContext);
        // Only the first call waits. It leaves no trace in the recorder, so later holds just what
        // came after it.
        if (h->calls++ == 0) {
            KeWaitForSingleObject(&h->release, Executive, KernelMode, FALSE, nullptr);
            return;
        }
        MHI_COMPLETION_INFO later = *info;
        // The recorder's callback finds its object through the completion context, which here is
        // the Held. The copy swaps it without touching the driver's own structure.
        later.CompletionContext = &h->later;
        Recorder::OnCompletion(&later);
    };
    // Opened directly because the channel needs this callback. The reset callback gets held.later
    // as its context.
    ASSERT_EQ(MhiOpenChannel(&channel, 101, &rig.Instance(), onCompletion, &held, Recorder::OnReset, &held.later),
              MHI_STATUS_SUCCESS);
    DmaBuffer buffer(4 * 4096);
    MHI_TRANSFER_REQUEST receives[3];
    for (int i = 0; i < 3; ++i) {
        receives[i] = Request(channel, buffer.Bus(i * 4096), 4096, &receives[i]);
        ASSERT_EQ(MhiQueueTransfer(&receives[i]), MHI_STATUS_SUCCESS);
    }
    rig.Engine().Deliver(101, std::vector<std::uint8_t>(100, 1));
    // The callback must be blocked before the second message goes out. Otherwise that completion
    // could be delivered before the reset and nothing would be left to go stale.
    ASSERT_TRUE(PollUntil([&] { return held.calls == 1; }));
    rig.Engine().Deliver(101, std::vector<std::uint8_t>(100, 2));  // its event waits behind the held one
    ASSERT_TRUE(rig.Engine().WaitIdle());
    // Now the second event has left the event ring and waits for the blocked thread, which is the
    // state the reset has to cope with.
    ASSERT_TRUE(rig.Rig().Quiet());

    const auto refused = MhiReadCount(&rig.Core()->Diagnostics.RefusedEvents);
    // Read before the reset, since a change of this number is how the test sees that the RESET
    // completed while its callback is still held back.
    const LONG generation = MhiLoad(&rig.Core()->ResetGeneration[rig.Slot(101)]);
    Recorder resetDone;
    ASSERT_EQ(MhiResetChannel(channel, Recorder::OnReset, &resetDone), MHI_STATUS_SUCCESS);
    ASSERT_TRUE(PollUntil([&] { return MhiLoad(&rig.Core()->ResetGeneration[rig.Slot(101)]) != generation; }));
    EXPECT_EQ(resetDone.Resets(), 0);  // the reset callback waits for the completion the client still holds
    // Released only after the generation has changed. Any sooner and the waiting event would still
    // match the ring and count as a normal completion.
    KeSetEvent(&held.release, 0, FALSE);
    ASSERT_TRUE(resetDone.WaitResets(1));
    // The waiting event is counted as stale, and the refused count below stays put: the driver
    // tells a late event from a bad one.
    ASSERT_TRUE(PollUntil([&] { return MhiReadCount(&rig.Core()->Diagnostics.StaleEvents) == 1; }));
    EXPECT_EQ(MhiReadCount(&rig.Core()->Diagnostics.RefusedEvents), refused);

    MHI_TRANSFER_REQUEST again = Request(channel, buffer.Bus(3 * 4096), 4096, &again);  // the channel works on
    ASSERT_EQ(MhiQueueTransfer(&again), MHI_STATUS_SUCCESS);
    rig.Engine().Deliver(101, std::vector<std::uint8_t>(50, 3));
    ASSERT_TRUE(held.later.WaitCompletions(1));
    EXPECT_EQ(held.later.Completions()[0].Context, &again);
    EXPECT_EQ(held.later.Completions()[0].Bytes, 50u);
    // The two calls are the blocked completion and the one after the restart. The stale one never
    // reached the client.
    EXPECT_EQ(held.calls, 2);
}

// A completion that claims more bytes than its element (or coalescing
// buffer) holds is a modem error: no client hears of it, a SYS_ERR follows.
TEST_F(MhiTransferTest, CompletionLongerThanItsBufferIsAModemError) {
    // Both claims go far past the buffer: 65535 bytes for an element of 100, and 9000 for a
    // coalescing buffer of 512.
    const struct {
        ULONG channel;
        ULONG ring;  // event-ring role
        ULONG length;
    } cases[] = {{13, MHI_ROLE_PRIMARY, 100}, {MHI_CHANNEL_RSC, MHI_ROLE_CH101_104, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        TransferRig rig;
        ASSERT_TRUE(rig.Ready());
        rig.Rig().Device().SetReady(true);  // the recovery goes straight to its reset, which ends with the rig
        Recorder recorder;
        MHI_CHANNEL_HANDLE channel = rig.Open(c.channel, recorder);
        DmaBuffer buffer(4096);
        MHI_TRANSFER_REQUEST request = Request(channel, buffer.Bus(), c.length, &recorder);
        // Taken before queueing, when the write pointer is still the address of the element about
        // to be built. The event has to name that element, so that only its length is wrong.
        const ULONG64 element = rig.Shadow(c.channel).WritePointer;
        ASSERT_EQ(c.channel == MHI_CHANNEL_RSC ? MhiQueueRscTransfer(&request) : MhiQueueTransfer(&request),
                  MHI_STATUS_SUCCESS);
        const ULONG ring = rig.Instance().EventRingRoles[c.ring];
        rig.Rig().Events().Post(ring, c.channel == MHI_CHANNEL_RSC
                                          ? sim::RscEvent(0, 9000, MHI_CC_EOT, MHI_CHANNEL_RSC, 0)
                                          : sim::TransferEvent(element, 0xFFFF, MHI_CC_EOT, 13));
        ASSERT_TRUE(rig.Rig().Quiet());
        EXPECT_TRUE(PollUntil([&] { return MhiReadCount(&rig.Core()->StateStats.SysErrs) == 1; }));
        EXPECT_TRUE(recorder.Completions().empty());
        // The count stays zero, so the false length does not get into the client's request either.
        EXPECT_EQ(request.BytesTransferred, 0u);
    }
}

// An error completion makes the driver reset and restart the channel by itself, with no call from
// the client.
TEST_F(MhiTransferTest, ErrorCompletionResetsAndRestartsTheChannel) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.Start(100));
    const auto commands = rig.Engine().GetCounters().commands;
    Recorder recorder;
    rig.Open(100, recorder);
    const ULONG ring = rig.Instance().EventRingRoles[MHI_ROLE_CH100];
    rig.Rig().Events().Post(ring, sim::TransferEvent(rig.Shadow(100).ReadPointer, 0, 0x10, 100));
    // The engine's count rises when the modem takes a command, which is before the host has
    // handled the answer. The next wait, for the pending mark to clear, covers that second half.
    ASSERT_TRUE(PollUntil([&] { return rig.Engine().GetCounters().commands == commands + 2; }));  // RESET, START
    ASSERT_TRUE(PollUntil([&] { return !MhiLoad(&rig.Core()->PendingCommands[rig.Slot(100)].Pending); }));
    EXPECT_TRUE(rig.Engine().Running(100));
    EXPECT_EQ(recorder.Resets(), 0);  // the driver's own reset calls no client
}

TEST_F(MhiTransferTest, ModemErrorsNeverReachHostMemory) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    ASSERT_TRUE(rig.Start(12));
    Recorder recorder;
    MHI_CHANNEL_HANDLE channel = rig.Open(12, recorder);
    const auto refused = MhiReadCount(&rig.Core()->Diagnostics.RefusedEvents);
    // A command completion naming no command, a transfer event outside the ring.
    rig.Rig().Events().Post(0, sim::CommandCompletionEvent(0x1234, 1));
    rig.Rig().Events().Post(0, sim::TransferEvent(0x10, 8, 2, 12));
    ASSERT_TRUE(rig.Rig().Quiet());
    // One refusal for each event. Counting from the value read before keeps earlier refusals out
    // of it.
    ASSERT_TRUE(PollUntil([&] { return MhiReadCount(&rig.Core()->Diagnostics.RefusedEvents) == refused + 2; }));
    EXPECT_TRUE(recorder.Completions().empty());

    // Close refuses while the modem may still use the ring.
    DmaBuffer buffer(4096);
    MHI_TRANSFER_REQUEST request = Request(channel, buffer.Bus(), 64, &recorder);
    // The engine must stop before the request is queued, or it could take the element and leave
    // the ring empty, and close would then be allowed.
    rig.Engine().Stop();  // the modem stops answering
    ASSERT_EQ(MhiQueueTransfer(&request), MHI_STATUS_SUCCESS);
    EXPECT_EQ(MhiCloseChannel(channel), MHI_STATUS_ERROR);
    // The refused close leaves the client registered, so the channel still belongs to it and can
    // be closed later.
    EXPECT_EQ(rig.Instance().ChannelConfig[rig.Slot(12)].ClientRegistered, 1);
}

// The order of the table matters. The refused open of channel 14 must leave it closed for the
// first open to succeed, and that one must leave it open for the second to fail.
TEST_F(MhiChannelTest, OpenAndCloseFollowTheirRules) {
    TransferRig rig;
    ASSERT_TRUE(rig.Ready());
    Recorder recorder;
    MHI_CHANNEL_HANDLE handle = nullptr;
    const struct {
        const char* what;
        ULONG channel;
        bool rsc;
        MHI_RESET_COMPLETION_CALLBACK reset;
        MHI_STATUS expected;
    } cases[] = {
        {"no reset callback", 14, false, nullptr, MHI_STATUS_ERROR},
        {"coalescing channel with the ordinary open", 104, false, Recorder::OnReset, MHI_STATUS_ERROR},
        {"ordinary channel with the coalescing open", 100, true, Recorder::OnReset, MHI_STATUS_ERROR},
        {"unsupported channel", 8, false, Recorder::OnReset, MHI_STATUS_ERROR},
        {"above 127", 200, false, Recorder::OnReset, MHI_STATUS_ERROR},
        {"first open", 14, false, Recorder::OnReset, MHI_STATUS_SUCCESS},
        {"second open", 14, false, Recorder::OnReset, MHI_STATUS_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto open = c.rsc ? MhiOpenRscChannel : MhiOpenChannel;
        EXPECT_EQ(open(&handle, c.channel, &rig.Instance(), nullptr, &recorder, c.reset, &recorder), c.expected);
    }
    // An instance the driver does not know gets its own status, DEV_NOT_FOUND, rather than the
    // general error.
    MHI_INSTANCE stranger = {};
    EXPECT_EQ(MhiOpenChannel(&handle, 16, &stranger, nullptr, nullptr, Recorder::OnReset, &recorder),
              MHI_STATUS_DEV_NOT_FOUND);
    // The coalescing close refuses an ordinary channel and leaves it open, as the successful close
    // on the next line shows.
    EXPECT_EQ(MhiCloseRscChannel(&rig.Core()->ChannelRecords[14]), MHI_STATUS_ERROR);
    EXPECT_EQ(MhiCloseChannel(&rig.Core()->ChannelRecords[14]), MHI_STATUS_SUCCESS);
    EXPECT_EQ(MhiCloseChannel(&rig.Core()->ChannelRecords[14]), MHI_STATUS_ERROR);  // closed already
    // A reset of the closed channel is refused and changes nothing of it.
    PMHI_CORE core = rig.Core();
    // The busy bit of channel 14 is set by hand, so that a refused reset which cleared it would be
    // noticed.
    __atomic_store_n(&core->BusyMask, 1ll << core->BusyBits[14], __ATOMIC_SEQ_CST);
    EXPECT_EQ(MhiResetChannel(&core->ChannelRecords[14], Recorder::OnReset, &recorder), MHI_STATUS_ERROR);
    EXPECT_EQ(core->ChannelRecords[14].ResetCallback, nullptr);
    EXPECT_EQ(core->ChannelRecords[14].ResetContext, nullptr);
    EXPECT_EQ(__atomic_load_n(&core->BusyMask, __ATOMIC_SEQ_CST), 1ll << core->BusyBits[14]);
    // Takes the hand-set bit away again before the channel is reopened, as no work stands behind
    // it.
    __atomic_store_n(&core->BusyMask, 0, __ATOMIC_SEQ_CST);
    EXPECT_EQ(recorder.Resets(), 0);
    EXPECT_EQ(MhiOpenChannel(&handle, 14, &rig.Instance(), nullptr, nullptr, Recorder::OnReset, &recorder),
              MHI_STATUS_SUCCESS);
    // The reopened channel starts at the ring's base.
    EXPECT_EQ(U64(rig.Shadow(14).WritePointer), U64(rig.Shadow(14).RingBase));
}

}  // namespace
