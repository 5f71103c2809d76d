// From the modem's events and MSIs to the worker-thread queues: routing,
// credit, stalls, and what a faulty modem cannot make the driver do.
#include "MhiCoreRig.h"
#include "core_test_support.h"

#include <plat/fault.h>
#include <plat/pool.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using mhitest::CoreRig;
using mhitest::U64;
using mhitest::CoreRigOptions;

class MhiEventsTest : public mhitest::CoreTest {
protected:
    void TearDown() override {
        rig_.reset();
        CoreTest::TearDown();
    }

    // A programmed core whose worker threads do not run: what the DPC moved
    // stays in the queues for the test to look at.
    CoreRig& Rig(USHORT deviceId, ULONG messages = 8, bool threads = false) {
        rig_.reset();  // one modem at a time owns the BAR
        rig_ = std::make_unique<CoreRig>(CoreRigOptions{deviceId, messages, 1, 0, threads});
        EXPECT_TRUE(rig_->Built());
        EXPECT_EQ(rig_->ProgramLikeReady(), 0u);
        return *rig_;
    }
    void Post(unsigned ring, const sim::MhiEvent& event) {
        rig_->Events().Post(ring, event);
        ASSERT_TRUE(rig_->Quiet());
    }
    static bool Holds(const std::vector<MHI_RING_ELEMENT>& items, ULONG64 pointer) {
        return std::any_of(items.begin(), items.end(), [&](const MHI_RING_ELEMENT& e) { return e.Pointer == pointer; });
    }
    // Host and modem positions of an event ring.
    ULONG64 HostRead(ULONG ring) { return rig_->Core()->EventShadows[ring].ReadPointer; }
    ULONG64 ModemRead(ULONG ring) { return rig_->Core()->EventContexts[ring].ReadPointer; }

    std::unique_ptr<CoreRig> rig_;
};

// A completion must come on the ring that serves its channel: one on another
// ring would have two threads walk the channel, and is a modem error (the
// event is consumed and a SYS_ERR posted).
TEST_F(MhiEventsTest, EventsGoToTheThreadOfTheirTypeAndRing) {
    constexpr ULONG kRefused = 0xFF;
    struct Case {
        unsigned ring;
        sim::MhiEvent event;
        ULONG thread;
    };
    const auto transfer = [](std::uint64_t tag, std::uint8_t channel) { return sim::TransferEvent(tag, 4, 1, channel); };
    const struct {
        USHORT deviceId;
        std::vector<Case> cases;
    } families[] = {
        {0x0308,
         {{0, sim::RawEvent(0x20, 0x101), 0}, {0, sim::RawEvent(0x40, 0x102), 0}, {0, sim::RawEvent(0x21, 0x103), 1},
          {0, transfer(0x104, 14), 1},        {1, transfer(0x106, 100), 2},       {1, sim::RawEvent(0x20, 0x107), 0},
          {1, sim::RawEvent(0x21, 0x108), 1}, {2, transfer(0x109, 101), 3},       {2, sim::RscEvent(0x10A, 4, 1, 104, 7), 3},
          {3, transfer(0x10B, 102), 4},       {4, transfer(0x10C, 103), 5},       {5, transfer(0x10D, 105), 6},
          {6, transfer(0x10E, 106), 7},       {2, transfer(0x110, 200), 3},  // outside the tables: the worker refuses it
          {0, sim::RscEvent(0x105, 4, 1, 104, 0), kRefused}, {0, transfer(0x111, 100), kRefused},
          {1, transfer(0x112, 14), kRefused}, {1, transfer(0x113, 101), kRefused}}},
        {0x0304,
         {{0, transfer(0x201, 14), 1}, {1, transfer(0x202, 100), 2}, {2, transfer(0x203, 101), 3},
          {2, sim::RawEvent(0x40, 0x204), 0}, {2, transfer(0x205, 100), kRefused}}},
    };
    for (const auto& family : families) {
        SCOPED_TRACE(family.deviceId);
        CoreRig& rig = Rig(family.deviceId);
        for (const Case& c : family.cases) {
            const LONG64 refused = MhiReadCount(&rig.Core()->Diagnostics.RefusedEvents);
            Post(c.ring, c.event);
            std::vector<MHI_RING_ELEMENT> state;
            for (ULONG thread = 0; thread < 8; ++thread) {
                if (!MhiThreadInMask(rig.Core(), thread)) continue;
                const auto items = rig.Drain(thread);
                if (thread == 0) state = items;
                EXPECT_EQ(Holds(items, c.event.pointer), thread == c.thread)
                    << "ring " << c.ring << " event 0x" << std::hex << c.event.pointer << " thread " << thread;
            }
            const bool refusedHere = c.thread == kRefused;
            EXPECT_EQ(MhiReadCount(&rig.Core()->Diagnostics.RefusedEvents), refused + (refusedHere ? 1 : 0));
            if (refusedHere) {
                ASSERT_EQ(state.size(), 1u);
                EXPECT_EQ(MhiEventCode(state[0]), MHI_STATE_SYS_ERR);
            }
            EXPECT_EQ(HostRead(c.ring), ModemRead(c.ring));  // consumed either way
        }
    }
}

TEST_F(MhiEventsTest, BurstModeRingsReturnCreditWithoutDoorbells) {
    CoreRig& rig = Rig(0x0308);
    const ULONG channels[] = {14, 100, 101, 102, 103, 105, 106};
    for (ULONG ring = 0; ring < 7; ++ring) {
        const std::uint64_t before = rig.Device().EventDoorbellWrites(ring);
        const ULONG64 writeBefore = rig.Core()->EventContexts[ring].WritePointer;
        Post(ring, sim::TransferEvent(0x500 + ring, 4, 1, static_cast<std::uint8_t>(channels[ring])));
        const ULONG64 expected = MhiNextRingPointer(writeBefore, rig.Core()->EventShadows[ring].RingBase,
                                                    rig.Core()->EventShadows[ring].RingLength / 16);
        EXPECT_EQ(U64(rig.Core()->EventContexts[ring].WritePointer), expected) << ring;  // the element is back
        const bool burst = ring == 1 || ring == 2;  // channels 100 and 101 in burst mode
        EXPECT_EQ(rig.Device().EventDoorbellWrites(ring), before + (burst ? 0 : 1)) << ring;
    }
}

TEST_F(MhiEventsTest, FullThreadQueueLeavesTheEventInTheRing) {
    CoreRig& rig = Rig(0x0304);
    PMHI_WORKER_THREAD thread1 = rig.Thread(1);
    const MHI_RING_ELEMENT filler = {0xF111, 0, static_cast<ULONG>(MHI_EVENT_COMMAND_COMPLETION) << 16};
    ULONG queued = 0;
    while (MhiThreadQueuePush(&thread1->Queue, thread1->Capacity, &filler)) ++queued;
    EXPECT_EQ(queued, 1023u);

    const std::uint64_t doorbells = rig.Device().EventDoorbellWrites(0);
    const ULONG64 credit = rig.Core()->EventContexts[0].WritePointer;
    Post(0, sim::CommandCompletionEvent(0xC0DE, 1));
    EXPECT_NE(HostRead(0), ModemRead(0));  // still in the ring
    EXPECT_EQ(U64(rig.Core()->EventContexts[0].WritePointer), credit);
    EXPECT_EQ(rig.Device().EventDoorbellWrites(0), doorbells);

    MHI_RING_ELEMENT item;
    ASSERT_TRUE(MhiThreadQueuePop(&thread1->Queue, thread1->Capacity, &item));  // the thread caught up
    Post(0, sim::StateChangeEvent(2));  // the next interrupt of the ring
    EXPECT_EQ(HostRead(0), ModemRead(0));
    EXPECT_EQ(rig.Device().EventDoorbellWrites(0), doorbells + 2);
    EXPECT_TRUE(Holds(rig.Drain(1), 0xC0DE));
    const auto state = rig.Drain(0);
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(MhiEventCode(state[0]), 2u);
}

// A queue that was full when the walk stopped is walked again once its thread
// has drained it: the ring, out of credit, brings no further interrupt.
TEST_F(MhiEventsTest, FullQueueIsWalkedAgainOnceItsThreadDrainedIt) {
    CoreRig& rig = Rig(0x0304, 8, true);
    PMHI_CORE core = rig.Core();
    PMHI_WORKER_THREAD thread1 = rig.Thread(1);
    ASSERT_EQ(MhiOsWaitForObject(&core->CommandMutex, MHI_OS_WAIT_FOREVER), MHI_STATUS_SUCCESS);
    rig.Events().Post(0, sim::CommandCompletionEvent(0xC000, 1));  // thread 1 waits for the mutex on it
    ASSERT_TRUE(mhitest::PollUntil([&] { return MhiReadCount(&thread1->ItemsHandled) == 1; }));
    const ULONG events = 1023 + 2 * 256;  // the queue full, the ring full, more waiting in the modem
    for (ULONG i = 1; i < events; ++i) rig.Events().Post(0, sim::CommandCompletionEvent(0xC000 + 16 * i, 1));
    const auto queued = [&] {
        KIRQL irql;
        KeAcquireSpinLock(&thread1->Queue.Lock, &irql);
        const ULONG64 items = (thread1->Queue.Write - thread1->Queue.Read + thread1->Capacity) % thread1->Capacity;
        KeReleaseSpinLock(&thread1->Queue.Lock, irql);
        return items;
    };
    ASSERT_TRUE(mhitest::PollUntil([&] { return queued() == thread1->Capacity - 1; }));
    ASSERT_TRUE(rig.Quiet());  // the modem filled the ring's credit and waits
    ASSERT_GT(rig.Events().Pending(0), 0u);
    ASSERT_NE(HostRead(0), ModemRead(0));

    MhiOsReleaseMutex(&core->CommandMutex);
    EXPECT_TRUE(mhitest::PollUntil([&] { return MhiReadCount(&thread1->ItemsHandled) == events; }))
        << MhiReadCount(&thread1->ItemsHandled);
    ASSERT_TRUE(rig.Quiet());  // the walk that queued the last event may still be handing its element back
    EXPECT_EQ(rig.Events().Pending(0), 0u);
    EXPECT_EQ(HostRead(0), ModemRead(0));
}

// An event of a type the driver does not know is skipped with a trace line:
// the events after it still reach their threads.
TEST_F(MhiEventsTest, UnknownEventTypeIsSkipped) {
    CoreRig& rig = Rig(0x0304);
    Post(0, sim::RawEvent(0x23, 0x1));
    EXPECT_EQ(rig.Core()->Diagnostics.UnknownEvents, 1);
    EXPECT_EQ(HostRead(0), ModemRead(0));
    Post(0, sim::StateChangeEvent(2));
    EXPECT_EQ(HostRead(0), ModemRead(0));
    EXPECT_EQ(rig.Core()->Diagnostics.UnknownEvents, 1);
    const auto state = rig.Drain(0);
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(MhiEventCode(state[0]), 2u);
    for (ULONG thread = 1; thread < 4; ++thread) EXPECT_TRUE(rig.Drain(thread).empty()) << thread;
}

TEST_F(MhiEventsTest, ReadPointerOutsideTheRingIsRefused) {
    CoreRig& rig = Rig(0x0304);
    const MHI_RING_CONTEXT& ring1 = rig.Core()->EventShadows[1];
    const ULONG64 bad[] = {ring1.RingBase + 8, ring1.RingBase + ring1.RingLength, ring1.RingBase - 16,
                           rig.Core()->EventShadows[2].RingBase + 16, 0, ~0ull};
    for (ULONG64 pointer : bad) {
        rig.Events().CorruptReadPointer(1, pointer);
        ASSERT_TRUE(rig.Quiet());
        EXPECT_EQ(HostRead(1), U64(ring1.RingBase)) << std::hex << pointer;  // nothing consumed
    }
    EXPECT_EQ(rig.Core()->Diagnostics.BadReadPointers, static_cast<LONG64>(std::size(bad)));
    EXPECT_TRUE(rig.Drain(2).empty());
    EXPECT_TRUE(rig.Drain(0).empty());

    Post(1, sim::TransferEvent(0x77, 4, 1, 100));  // the modem's next write puts its pointer right
    EXPECT_EQ(HostRead(1), ring1.RingBase + 16);
    EXPECT_TRUE(Holds(rig.Drain(2), 0x77));
}

TEST_F(MhiEventsTest, InterruptWithoutEventReadsTheStatus) {
    const ULONG none = 0xFFFFFFFF;
    const struct {
        const char* what;
        ULONG messages;
        ULONG vector;
        bool ready, sysErr, linkDown;
        ULONG state, requested;
        BOOLEAN sysErrActive;
        ULONG posted;  // state posted to thread 0, or none
        ULONG finalState, finalEe;
    } cases[] = {
        {"READY in RESET", 8, 0, true, false, false, 0, none, 0, 1, 0, MHI_EE_AMSS},
        {"READY in M0", 8, 0, true, false, false, 2, none, 0, none, 2, MHI_EE_AMSS},
        {"SYSERR", 8, 1, false, true, false, 2, none, 0, 255, 255, 255},
        {"SYSERR during M3 entry", 8, 1, false, true, false, 2, 5, 0, none, 255, 255},
        {"SYSERR again", 8, 0, false, true, false, 255, none, 0, 255, 255, MHI_EE_AMSS},
        {"SYSERR being handled", 8, 0, false, true, false, 255, none, 1, none, 255, MHI_EE_AMSS},
        {"link lost", 8, 2, true, true, true, 2, none, 0, none, 255, 255},
        {"boot interface vector", 8, 4, true, false, false, 0, none, 0, 1, 0, MHI_EE_AMSS},
        {"unknown vector", 8, 6, true, false, false, 0, none, 0, 1, 0, MHI_EE_AMSS},
        {"nothing", 8, 0, false, false, false, 2, none, 0, none, 2, MHI_EE_AMSS},
        {"single: READY", 1, 0, true, false, false, 0, none, 0, 1, 0, MHI_EE_AMSS},
        {"single: SYSERR during M3 entry", 1, 0, false, true, false, 2, 5, 0, 255, 255, MHI_EE_AMSS},
        {"single: SYSERR again", 1, 0, false, true, false, 255, none, 0, 255, 255, MHI_EE_AMSS},  // after a failed recovery
        {"single: SYSERR being handled", 1, 0, false, true, false, 255, none, 1, none, 255, MHI_EE_AMSS},
        {"single: link lost", 1, 0, false, false, true, 2, none, 0, none, 255, MHI_EE_AMSS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreRig& rig = Rig(0x0304, c.messages);
        PMHI_CORE core = rig.Core();
        core->MhiState = c.state;
        core->RequestedMhiState = c.requested;
        core->SysErrActive = c.sysErrActive;
        core->CurrentExecEnv = MHI_EE_AMSS;
        rig.Device().SetReady(c.ready);
        rig.Device().SetSysErr(c.sysErr);
        rig.Function().SetLinkDown(c.linkDown);
        rig.Interrupt(c.vector);
        rig.Function().SetLinkDown(false);

        const auto posted = rig.Drain(0);
        if (c.posted == none) {
            EXPECT_TRUE(posted.empty());
        } else {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(MhiElementType(posted[0]), MHI_EVENT_STATE_CHANGE);
            EXPECT_EQ(MhiEventCode(posted[0]), c.posted);
        }
        EXPECT_EQ(core->ReadySeen, c.posted == 1);
        EXPECT_EQ(core->MhiState, c.finalState);
        EXPECT_EQ(core->CurrentExecEnv, c.finalEe);
        EXPECT_EQ(core->Diagnostics.Interrupts[c.vector], 1);
    }
}

// With one message every ring signals on it; with fewer messages than rings
// the rings beyond them share message 0.
TEST_F(MhiEventsTest, RingsWithoutAMessageOfTheirOwnSignalOnMessageZero) {
    for (ULONG messages : {1u, 4u}) {
        SCOPED_TRACE(messages);
        CoreRig& rig = Rig(0x0308, messages);
        EXPECT_EQ(rig.Core()->EventContexts[3].MsiVector, messages == 1 ? 0u : 3u);
        EXPECT_EQ(rig.Core()->EventContexts[6].MsiVector, 0u);
        rig.Events().Post(1, sim::TransferEvent(0x31, 4, 1, 100));
        rig.Events().Post(6, sim::TransferEvent(0x36, 4, 1, 106));
        ASSERT_TRUE(rig.Quiet());
        EXPECT_TRUE(Holds(rig.Drain(2), 0x31));
        EXPECT_TRUE(Holds(rig.Drain(7), 0x36));
        EXPECT_GE(rig.Core()->Diagnostics.Interrupts[0], 1);
        EXPECT_EQ(rig.Core()->Diagnostics.Interrupts[1] > 0, messages != 1);
    }
}

TEST_F(MhiEventsTest, StateEventPostingReportsAFullQueue) {
    CoreRig& rig = Rig(0x0304);
    PMHI_CORE core = rig.Core();
    ULONG posted = 0;
    while (MhiPostStateEvent(core, FALSE, 0, MHI_STATE_READY)) ++posted;
    EXPECT_EQ(posted, 127u);
    // A SYSERR that cannot be posted is not recorded either.
    core->MhiState = MHI_STATE_M0;
    rig.Device().SetSysErr(true);
    rig.Interrupt(0);
    EXPECT_EQ(core->MhiState, MHI_STATE_M0);

    const auto items = rig.Drain(0);
    ASSERT_EQ(items.size(), 127u);
    EXPECT_EQ(MhiPostStateEvent(core, TRUE, MHI_EE_EDL, 0), 1u);
    const auto ee = rig.Drain(0);
    ASSERT_EQ(ee.size(), 1u);
    EXPECT_EQ(MhiElementType(ee[0]), MHI_EVENT_EXEC_ENV_CHANGE);
    EXPECT_EQ(MhiEventCode(ee[0]), MHI_EE_EDL);
}

TEST_F(MhiEventsTest, MalformedCompletionsAreRefusedOnTheThreads) {
    CoreRig& rig = Rig(0x0308, 8, true);
    PMHI_CORE core = rig.Core();
    const ULONG64 n = rig.TransferElements();
    // One element of 4 bytes outstanding on channel 14.
    PMHI_RING_ELEMENT element = MhiRingReserveElement(core, &core->ChannelShadows[14], n);
    ASSERT_NE(element, nullptr);
    element->Status = 4;
    const ULONG64 ring14 = core->ChannelShadows[14].RingBase;

    const sim::MhiEvent malformed[] = {
        sim::TransferEvent(ring14, 4, 1, 200),          // channel beyond the tables
        sim::TransferEvent(ring14, 4, 1, 8),            // channel the family lacks
        sim::TransferEvent(ring14 + 8, 4, 1, 14),       // not on an element
        sim::TransferEvent(ring14 + 16, 4, 1, 14),      // not outstanding
        sim::TransferEvent(ring14 - 16, 4, 1, 14),      // before the ring
        sim::TransferEvent(ring14 + n * 16, 4, 1, 14),  // past the ring
        sim::CommandCompletionEvent(core->ChannelShadows[15].RingBase, 1),  // no command outstanding
    };
    for (const auto& event : malformed) rig.Events().Post(0, event);
    rig.Events().Post(2, sim::RscEvent(0xFFFF, 4, 1, 104, 0));  // buffer index past the table
    ASSERT_TRUE(rig.Quiet());
    ASSERT_TRUE(mhitest::PollUntil([&] { return MhiReadCount(&core->Diagnostics.RefusedEvents) >= 8; }));
    EXPECT_EQ(U64(core->ChannelShadows[14].ReadPointer), ring14);

    Post(0, sim::TransferEvent(ring14, 4, 1, 14));  // the outstanding element completes
    ASSERT_TRUE(mhitest::PollUntil([&] { return rig.ChannelShadow(14).ReadPointer == ring14 + 16; }));
    EXPECT_EQ(MhiReadCount(&core->Diagnostics.RefusedEvents), 8);
}

}  // namespace
