// Ring arithmetic, thread queues, doorbell rules and the coalescing buffer table.
#include "MhiCoreRig.h"
#include "core_test_support.h"

#include <plat/fault.h>
#include <plat/pool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using mhitest::CoreRig;
using mhitest::U64;

constexpr ULONG64 kBase = 0x10000;

// Address of element `index`: an element takes 16 bytes, so At(255) is 0x10FF0 and At(256) would
// be the first address past a ring of 256.
ULONG64 At(ULONG64 index) { return kBase + index * 16; }

// Only the addresses are filled in. No memory stands behind kBase, so such a context suits
// functions that compute with ring pointers, not ones that touch elements.
MHI_RING_CONTEXT Ring(ULONG64 n, ULONG64 readIndex, ULONG64 writeIndex) {
    MHI_RING_CONTEXT context = {};
    context.RingBase = kBase;
    context.RingLength = n * 16;
    context.ReadPointer = At(readIndex);
    context.WritePointer = At(writeIndex);
    return context;
}

// RunningRig and Queue serve the doorbell test, which needs channels that already run. The other
// tests build a bare rig, a single core or plain contexts, so that they start from a state they
// set themselves.
class MhiRingOpsTest : public mhitest::CoreTest {
protected:
    // A programmed family-B core in M0 and mission mode, every channel running.
    static std::unique_ptr<CoreRig> RunningRig(ULONG burstMode = 1) {
        auto rig = std::make_unique<CoreRig>(mhitest::CoreRigOptions{0x0308, 8, burstMode, 0, false});
        // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which a
        // function returning a pointer does not allow.
        EXPECT_TRUE(rig->Built());
        EXPECT_EQ(rig->ProgramLikeReady(), 0u);
        PMHI_CORE core = rig->Core();
        // The simulated modem and the core hold the MHI state separately, so both are set.
        // Changing one alone would leave host and modem in disagreement.
        rig->Device().SetMhiState(MHI_STATE_M0);
        core->MhiState = MHI_STATE_M0;
        core->CurrentExecEnv = MHI_EE_AMSS;
        // The low byte of Config is the channel state. Slots with state 0 are left alone; the
        // others go from 1 to 2 without a START command, and the bits above that byte keep their
        // values.
        for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot)
            if (core->ChannelContexts[slot].Config & 0xFF) core->ChannelContexts[slot].Config += 1;  // enabled -> running
        return rig;
    }

    // Queues `count` elements on the slot's ring and rings its doorbell, as a transfer would.
    static void Queue(CoreRig& rig, ULONG slot, ULONG count) {
        PMHI_CORE core = rig.Core();
        PMHI_LOCK_ENTRY lock = &core->ChannelLocks[slot];
        KIRQL irql;
        // Reservation and doorbell happen under one hold of the channel's lock, so the write
        // pointer that the doorbell reports is the one these reservations left.
        KeAcquireSpinLock(&lock->Lock, &irql);
        for (ULONG i = 0; i < count; ++i)
            ASSERT_NE(MhiRingReserveElement(core, &core->ChannelShadows[slot], rig.TransferElements()), nullptr);
        // One doorbell covers the whole batch: queueing two elements on channel 14 gives one
        // write, carrying the pointer after the second.
        MhiRingChannelDoorbell(core, slot);
        KeReleaseSpinLock(&lock->Lock, irql);
    }
};

// Read and write pointer are equal on an empty ring, so a full one keeps a slot vacant: read 0,
// write 255 is full with 255 in use. Otherwise the free count is 256 less the elements in use: for
// read 200, write 10 that is 66 in use and 190 free. On a partly filled ring the count therefore
// includes the slot that must stay vacant.
TEST_F(MhiRingOpsTest, StatusAndFreeCount) {
    const struct {
        ULONG64 read, write;
        MHI_RING_STATUS status;
        ULONG64 free;
    } cases[] = {
        {0, 0, MHI_RING_IS_EMPTY, 256},  {255, 255, MHI_RING_IS_EMPTY, 256}, {0, 255, MHI_RING_IS_FULL, 0},
        {1, 0, MHI_RING_IS_FULL, 0},     {2, 5, MHI_RING_IS_PARTIAL, 253},   {5, 2, MHI_RING_IS_PARTIAL, 3},
        {200, 10, MHI_RING_IS_PARTIAL, 190},
    };
    for (const auto& c : cases) {
        const MHI_RING_CONTEXT context = Ring(256, c.read, c.write);
        // The write pointer comes before the read pointer. Swapped, the row 0/255 would look like
        // a ring with one element in use instead of a full one.
        EXPECT_EQ(MhiRingStatus(kBase, At(c.write), At(c.read), 256), c.status) << c.read << "/" << c.write;
        EXPECT_EQ(MhiRingFreeCount(3, &context, 256), c.free) << c.read << "/" << c.write;
    }
    EXPECT_EQ(MhiRingStatus(kBase, At(0), At(0), 0), MHI_RING_IS_FULL);  // no elements: nothing fits
    // At(255) + 16 equals base plus length, which is no element, so the successor is the base.
    EXPECT_EQ(MhiNextRingPointer(At(255), kBase, 256), kBase);
    EXPECT_EQ(MhiNextRingPointer(At(7), kBase, 256), At(8));
}

TEST_F(MhiRingOpsTest, ReserveFillsTheRingAndWraps) {
    CoreRig rig({0x0304, 8, 1, 0, false});
    ASSERT_TRUE(rig.Built());
    PMHI_CORE core = rig.Core();
    PMHI_RING_CONTEXT shadow = &core->ChannelShadows[14];
    const ULONG64 n = rig.TransferElements();
    // The pattern makes the zero check below meaningful: a reserved element reads as zero only
    // because the reservation cleared it.
    std::memset(core->ChannelRings[14], 0xAB, n * 16);

    for (ULONG64 i = 0; i < n - 1; ++i) {
        PMHI_RING_ELEMENT element = MhiRingReserveElement(core, shadow, n);
        // The shadow holds device addresses while the reservation returns a host pointer; both
        // have to name the same index, here i.
        ASSERT_EQ(reinterpret_cast<PUCHAR>(element), core->ChannelRings[14] + i * 16);
        EXPECT_EQ(element->Pointer | element->Status | element->Control, 0u);
    }
    EXPECT_EQ(MhiRingReserveElement(core, shadow, n), nullptr);  // 255 outstanding: full
    EXPECT_EQ(MhiRingFreeCount(14, shadow, n), 0u);
    EXPECT_EQ(U64(core->ChannelContexts[14].WritePointer), U64(shadow->RingBase));  // only the shadow moves

    // With read at 5 and write still at 255, 250 elements are in use. The next reservation gets
    // index 255, the last slot, and the write pointer wraps to the base.
    shadow->ReadPointer = shadow->RingBase + 5 * 16;  // the modem consumed five
    PMHI_RING_ELEMENT last = MhiRingReserveElement(core, shadow, n);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(last), core->ChannelRings[14] + (n - 1) * 16);
    EXPECT_EQ(U64(shadow->WritePointer), U64(shadow->RingBase));
}

TEST_F(MhiRingOpsTest, ThreadQueueKeepsOrderAcrossWraps) {
    MHI_RING_ELEMENT storage[4];
    // Four slots hold three items, for the same reason as in the rings. The capacity is an
    // argument of push and pop, so a caller must pass the same value throughout.
    MHI_THREAD_QUEUE queue = {};
    KeInitializeSpinLock(&queue.Lock);
    queue.Storage = storage;
    MhiThreadQueueReset(&queue);

    ULONG64 pushed = 0, popped = 0;
    // Three items a round in four slots move the start: the rounds begin at slots 0, 3, 2, 1 and
    // 0, so the wrap falls at different places within a round.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 3; ++i) {
            const MHI_RING_ELEMENT item = {++pushed, 0, 0};
            EXPECT_TRUE(MhiThreadQueuePush(&queue, 4, &item));
        }
        // The refused item must leave no trace: the pops below expect consecutive numbers, and a
        // stored 99 would break the sequence.
        const MHI_RING_ELEMENT extra = {99, 0, 0};
        EXPECT_FALSE(MhiThreadQueuePush(&queue, 4, &extra));  // capacity 4 holds three
        MHI_RING_ELEMENT item;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(MhiThreadQueuePop(&queue, 4, &item));
            EXPECT_EQ(item.Pointer, ++popped);
        }
        EXPECT_FALSE(MhiThreadQueuePop(&queue, 4, &item));
    }
    const MHI_RING_ELEMENT item = {1, 0, 0};
    ASSERT_TRUE(MhiThreadQueuePush(&queue, 4, &item));
    // A reset discards what is queued: the item pushed just before does not come out again.
    MhiThreadQueueReset(&queue);
    MHI_RING_ELEMENT out;
    EXPECT_FALSE(MhiThreadQueuePop(&queue, 4, &out));
}

// A valid pointer lies on a 16-byte boundary inside the ring, from the read pointer up to but not
// including the write pointer. With read 6 and write 2 of 8, these are indices 6, 7, 0 and 1.
// At(8) is refused although index 0 is outstanding, since addresses past the end are not folded
// back. An empty ring has no valid pointer.
TEST_F(MhiRingOpsTest, EventPointerNamesAnOutstandingElement) {
    const struct {
        ULONG64 read, write, pointer;
        bool valid;
    } cases[] = {
        {2, 5, At(2), true},      {2, 5, At(4), true},  {2, 5, At(5), false}, {2, 5, At(1), false},
        {6, 2, At(6), true},      {6, 2, At(7), true},  {6, 2, At(0), true},  {6, 2, At(1), true},
        {6, 2, At(2), false},     {6, 2, At(5), false}, {3, 3, At(3), false}, {2, 5, At(3) + 8, false},
        {6, 2, kBase - 16, false}, {6, 2, At(8), false}, {6, 2, At(6) + 1, false},
    };
    for (const auto& c : cases) {
        const MHI_RING_CONTEXT context = Ring(8, c.read, c.write);
        EXPECT_EQ(MhiIsEventPointerValid(&context, 8, c.pointer), c.valid)
            << c.read << "/" << c.write << " 0x" << std::hex << c.pointer;
    }
}

// The same channel can differ by family: 102 has ring 3 on 0x0308 and none on 0x0304, where the
// answer is 255. Channel 14 gives 0xFFFFFFFF instead, so a caller has two values to rule out
// before using the result as a ring index.
TEST_F(MhiRingOpsTest, HardwareChannelEventRings) {
    const struct {
        USHORT deviceId;
        ULONG channel, ring;
    } cases[] = {
        {0x0304, 100, 1}, {0x0304, 101, 2}, {0x0304, 104, 2}, {0x0304, 102, 255}, {0x0304, 106, 255},
        {0x0308, 102, 3}, {0x0308, 103, 4}, {0x0308, 105, 5}, {0x0308, 106, 6},   {0x0308, 14, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        CoreRig rig({c.deviceId, 8, 1, 0, false});
        ASSERT_TRUE(rig.Built());
        EXPECT_EQ(MhiGetHardwareChannelEventRing(rig.Core(), c.channel), c.ring) << c.deviceId << "/" << c.channel;
    }
}

TEST_F(MhiRingOpsTest, CoalescingBufferTable) {
    // make_unique value-initializes the core, so the in-use table starts out all zero and no rig
    // is needed.
    auto core = std::make_unique<MHI_CORE>();
    core->RscCursor = MHI_RSC_CURSOR_RESTART;
    EXPECT_EQ(MhiNextRscBufferIndex(core.get()), 0u);
    // The test marks the entry itself; the search looks for the next entry after the cursor that
    // is not in use.
    core->RscInUse[0] = 1;
    EXPECT_EQ(MhiNextRscBufferIndex(core.get()), 1u);
    for (ULONG i = 0; i < 10; ++i) core->RscInUse[i] = 1;
    core->RscCursor = 2047;
    EXPECT_EQ(MhiNextRscBufferIndex(core.get()), 10u);  // 2047 wraps to 0, busy until 10
    // With all entries busy the search fails and stores the failure in the cursor. That is why
    // freeing entry 5 below does not help until the cursor is restarted.
    std::memset(core->RscInUse, 1, sizeof(core->RscInUse));
    EXPECT_EQ(MhiNextRscBufferIndex(core.get()), MHI_RSC_NO_INDEX);
    EXPECT_EQ(core->RscCursor, MHI_RSC_NO_INDEX);
    core->RscInUse[5] = 0;
    EXPECT_EQ(MhiNextRscBufferIndex(core.get()), MHI_RSC_NO_INDEX);  // until a reset restarts the cursor
    core->RscCursor = MHI_RSC_CURSOR_RESTART;
    EXPECT_EQ(MhiNextRscBufferIndex(core.get()), 5u);

    EXPECT_TRUE(MhiCheckRscBufferIndex(2047));
    EXPECT_FALSE(MhiCheckRscBufferIndex(2048));
    EXPECT_FALSE(MhiCheckRscBufferIndex(0xFFFFFFFFFFFFull));
}

TEST_F(MhiRingOpsTest, BusyBits) {
    const UCHAR* bits = MhiGetBusyBitTable();
    const std::pair<ULONG, UCHAR> cases[] = {{0, 0},   {22, 10},  {26, 11}, {66, 23},  {92, 24},
                                             {100, 28}, {105, 29}, {1, 255}, {50, 255}, {102, 255}};
    for (const auto& [channel, bit] : cases) EXPECT_EQ(bits[channel], bit) << channel;
    // The total catches an entry added to or lost from the table that the samples above would
    // miss.
    EXPECT_EQ(std::count_if(bits, bits + 128, [](UCHAR b) { return b != 255; }), 30);
}

// Each refused row differs from the first row in a single input, so a failure points at one rule.
// A requested state of 0xFFFFFFFF stands for no request.
TEST_F(MhiRingOpsTest, ChannelDoorbellPermission) {
    const struct {
        const char* what;
        ULONG slot, mhiState, requested, ee, chstate;
        UCHAR pending;
        bool allowed;
    } cases[] = {
        {"running in M0", 14, MHI_STATE_M0, 0xFFFFFFFF, MHI_EE_AMSS, 2, 0, true},
        {"suspended", 14, MHI_STATE_M0, 0xFFFFFFFF, MHI_EE_AMSS, 3, 0, true},
        {"only enabled", 14, MHI_STATE_M0, 0xFFFFFFFF, MHI_EE_AMSS, 1, 0, false},
        {"M1", 14, MHI_STATE_M1, 0xFFFFFFFF, MHI_EE_AMSS, 2, 0, false},
        {"M3 requested", 14, MHI_STATE_M0, MHI_STATE_M3, MHI_EE_AMSS, 2, 0, false},
        {"mission channel in SBL", 14, MHI_STATE_M0, 0xFFFFFFFF, MHI_EE_SBL, 2, 0, false},
        {"boot channel in SBL", 2, MHI_STATE_M0, 0xFFFFFFFF, MHI_EE_SBL, 2, 0, true},
        {"boot channel in AMSS", 25, MHI_STATE_M0, 0xFFFFFFFF, MHI_EE_AMSS, 2, 0, false},
        {"flash channel in FP", 35, MHI_STATE_M0, 0xFFFFFFFF, MHI_EE_FP, 2, 0, true},
        {"command pending", 14, MHI_STATE_M0, 0xFFFFFFFF, MHI_EE_AMSS, 2, 1, false},
        {"absent channel", 8, MHI_STATE_M0, 0xFFFFFFFF, MHI_EE_AMSS, 2, 0, false},
        {"no such slot", 128, MHI_STATE_M0, 0xFFFFFFFF, MHI_EE_AMSS, 2, 0, false},
    };
    CoreRig rig({0x0308, 8, 1, 0, false});
    ASSERT_TRUE(rig.Built());
    PMHI_CORE core = rig.Core();
    for (const auto& c : cases) {
        core->MhiState = c.mhiState;
        core->RequestedMhiState = c.requested;
        core->CurrentExecEnv = c.ee;
        // Slot 128 lies past the per-channel arrays, so the test must not write there; the
        // function has to refuse the number itself.
        if (c.slot < MHI_CHANNEL_SLOTS) {
            // This also gives absent channel 8 the running state, so its refusal cannot come from
            // the channel state.
            core->ChannelContexts[c.slot].Config = c.chstate;
            core->PendingCommands[c.slot].Pending = c.pending;
        }
        EXPECT_EQ(MhiCanRingChannelDoorbell(core, c.slot), c.allowed) << c.what;
        if (c.slot < MHI_CHANNEL_SLOTS) core->PendingCommands[c.slot].Pending = 0;
    }
}

TEST_F(MhiRingOpsTest, ChannelDoorbellBurstAndBatchRules) {
    auto rig = RunningRig();
    PMHI_CORE core = rig->Core();
    sim::MhiDevice& device = rig->Device();

    Queue(*rig, 14, 2);  // software channel: every doorbell is written
    EXPECT_EQ(device.ChannelDoorbell(14), U64(core->ChannelShadows[14].WritePointer));
    EXPECT_EQ(device.ChannelDoorbellWrites(14), 1u);
    // Exact equality: no other channel's bit may be set at this point.
    EXPECT_EQ(static_cast<ULONG64>(core->BusyMask), 1ull << 6);  // channel 14's busy bit
    EXPECT_TRUE(MhiIsBusy(core));

    Queue(*rig, 100, 1);  // burst mode: the first doorbell goes out and ends doorbell mode
    Queue(*rig, 100, 1);  // ... the second is left to the modem
    EXPECT_EQ(device.ChannelDoorbellWrites(100), 1u);
    core->DoorbellMode[100] = 1;  // the modem asked for doorbells again
    Queue(*rig, 100, 1);
    EXPECT_EQ(device.ChannelDoorbellWrites(100), 2u);
    EXPECT_EQ(device.ChannelDoorbell(100), U64(core->ChannelShadows[100].WritePointer));

    // Seven elements stay unannounced; the eighth brings one write whose pointer covers all eight.
    for (ULONG i = 0; i < 7; ++i) Queue(*rig, 104, 1);  // coalescing: batches of eight
    EXPECT_EQ(device.ChannelDoorbellWrites(104), 0u);
    Queue(*rig, 104, 1);
    EXPECT_EQ(device.ChannelDoorbellWrites(104), 1u);
    EXPECT_EQ(device.ChannelDoorbell(104), U64(core->ChannelShadows[104].WritePointer));

    core->MhiState = MHI_STATE_M2;  // the permission test is the caller's: the rules above still apply
    const ULONG64 writes = device.ChannelDoorbellWrites(15);
    PMHI_LOCK_ENTRY lock = &core->ChannelLocks[15];
    KIRQL irql;
    KeAcquireSpinLock(&lock->Lock, &irql);
    MhiRingChannelDoorbell(core, 15);  // empty ring: nothing to say
    KeReleaseSpinLock(&lock->Lock, irql);
    EXPECT_EQ(device.ChannelDoorbellWrites(15), writes);
    EXPECT_EQ(device.SplitWrites(), 0u);
    // core, device and lock point into the first rig and must not be used after this.
    rig.reset();  // one modem at a time owns the BAR
    auto plain = RunningRig(0);  // burst mode off: channel 100 rings every time
    Queue(*plain, 100, 1);
    Queue(*plain, 100, 1);
    EXPECT_EQ(plain->Device().ChannelDoorbellWrites(100), 2u);
}

TEST_F(MhiRingOpsTest, EventRingDoorbellHandsBackEverythingButOne) {
    CoreRig rig({0x0304, 8, 1, 0, false});
    ASSERT_TRUE(rig.Built());
    ASSERT_EQ(rig.ProgramLikeReady(), 0u);
    PMHI_CORE core = rig.Core();
    const MHI_RING_CONTEXT& ring1 = core->EventContexts[1];
    EXPECT_EQ(U64(ring1.WritePointer), ring1.RingBase + ring1.RingLength - 16);
    EXPECT_EQ(U64(core->EventShadows[1].WritePointer), U64(ring1.WritePointer));

    // The write pointer is moved on to the slot before the read pointer: read 5 gives write 4,
    // wherever the shadow stood before, here 2.
    core->EventShadows[1].ReadPointer = ring1.RingBase + 5 * 16;  // as after five events
    core->EventShadows[1].WritePointer = ring1.RingBase + 2 * 16;
    EXPECT_EQ(MhiRingEventRingDoorbell(core, 1), 0u);
    EXPECT_EQ(U64(core->EventContexts[1].WritePointer), ring1.RingBase + 4 * 16);
    EXPECT_EQ(rig.Device().EventDoorbell(1), ring1.RingBase + 4 * 16);
    // One write came from programming the rings, the other from the call above.
    EXPECT_EQ(rig.Device().EventDoorbellWrites(1), 2u);
    EXPECT_EQ(MhiRingEventRingDoorbell(core, 1), 0u);  // already full: the doorbell repeats the pointer
    EXPECT_EQ(rig.Device().EventDoorbell(1), ring1.RingBase + 4 * 16);
    // The result is 0 on success and 1 when the ring number is out of range or there is no core.
    EXPECT_EQ(MhiRingEventRingDoorbell(core, 3), 1u);  // the first family has three rings
    EXPECT_EQ(MhiRingEventRingDoorbell(nullptr, 0), 1u);
}

}  // namespace
