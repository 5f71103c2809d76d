// Control-buffer layout, context filling and register programming.
#include "MhiCoreRig.h"
#include "core_test_support.h"

#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pool.h>

#include <gtest/gtest.h>

namespace {

using mhitest::CoreRig;
using mhitest::U64;
using mhitest::CoreRigOptions;

// Checks how the driver lays out, fills and announces the control buffer it shares with the modem,
// in bring-up order. The layout arithmetic is tested without a device. The other tests build a
// CoreRig, whose core holds the ring contexts and their shadows, and read either that memory or
// the registers of the simulated device. Contexts must be filled before registers are programmed,
// because programming publishes their bus addresses and then rings the event doorbells. The last
// tests cover the wait for the modem's registers and failed allocations.
class MhiRingsTest : public mhitest::CoreTest {};

TEST_F(MhiRingsTest, LayoutOfBothFamilies) {
    const struct {
        USHORT deviceId;
        // End of the last structure. For 0x0304: command ring at 540672, plus its 4096 bytes, plus
        // 128 channel contexts of 44 bytes (5632), plus three event contexts and one command
        // context (176), gives 550576.
        ULONG64 minimum;
        // The event rings sit between the transfer rings and the command ring. 0x0306 has seven of
        // them, one of double length, hence eight units of 256 * 16 bytes: 524288 + 32768 =
        // 557056.
        ULONG64 commandRing;
    } cases[] = {
        {0x0304, 550576, 128 * 256 * 16 + 4 * 256 * 16},
        {0x0306, 567136, 128 * 256 * 16 + 8 * 256 * 16},
        {0x0308, 2250592, 128 * 1024 * 16 + 8 * 1024 * 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deviceId);
        MHI_RING_LAYOUT layout;
        PMHI_CHANNEL_CONFIG table = nullptr;
        const ULONG* map = nullptr;
        ULONG roles[MHI_EVENT_RING_ROLES], mask = 0, alignment = 0, maximum = 0, size = 0;
        ASSERT_EQ(MhiGetChannelConfig(c.deviceId, &layout, &table, &map, roles, &mask), MHI_STATUS_SUCCESS);
        // The channel table is handed over to the caller, who must free it. Only the layout is
        // needed here, so it goes back before any later assertion can leave the loop.
        MhiOsFreePool(table);
        ASSERT_EQ(MhiGetControlBufferParams(c.deviceId, &alignment, &maximum, &size), MHI_STATUS_SUCCESS);

        EXPECT_EQ(MhiControlBufferMinimumLength(&layout), c.minimum);
        // The size the driver asks for may exceed the minimum but must never fall below it, or the
        // contexts at the end would lie outside the buffer.
        EXPECT_LE(MhiControlBufferMinimumLength(&layout), size);
        EXPECT_EQ(MhiCommandRingOffset(&layout), c.commandRing);
        // Every ring starts at a multiple of its own length, one after the other.
        const ULONG64 n = layout.TransferRingElements * 16;
        for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) EXPECT_EQ(MhiChannelRingOffset(&layout, slot), slot * n);
        ULONG64 next = MHI_CHANNEL_SLOTS * n;
        for (ULONG ring = 0; ring < layout.EventRings; ++ring) {
            const ULONG64 length = MhiEventRingElements(&layout, ring) * 16;
            EXPECT_EQ(MhiEventRingOffset(&layout, ring), next);
            // The double-length ring makes this more than a formality. On 0x0308, ring 2 starts at
            // 2097152 + 2 * 16384 = 2129920, which is 65 times its 32768 bytes; one position
            // earlier it would be misaligned.
            EXPECT_EQ(next % length, 0u);
            next += length;
        }
        EXPECT_EQ(next, c.commandRing);
        EXPECT_EQ(c.commandRing % n, 0u);
        EXPECT_EQ(MhiChannelContextsOffset(&layout), c.commandRing + n);
        EXPECT_EQ(MhiEventContextsOffset(&layout), c.commandRing + n + 128 * 44);
    }
    // 0x0306: the command-ring context ends on the last byte of its buffer.
    MHI_RING_LAYOUT layout = {128, 256, 7, 6, 256};
    EXPECT_EQ(MhiCommandContextOffset(&layout) + 44, 567136u);
}

TEST_F(MhiRingsTest, ContextsFilledPerChannelRingAndMode) {
    struct Channel {
        ULONG number, type, eventRing, burstOn, burstOff;
    };
    const Channel channels[] = {
        {100, 1, 1, 3, 2}, {101, 2, 2, 3, 2}, {104, 2, 2, 3, 2}, {102, 2, 3, 2, 2}, {103, 2, 4, 2, 2},
        {105, 1, 5, 2, 2}, {106, 2, 6, 2, 2}, {14, 1, 0, 0, 0},  {15, 2, 0, 0, 0},  {50, 1, 0, 0, 0},
    };
    for (const ULONG burstMode : {1u, 0u}) {
        // Eight messages give each of the seven event rings a vector of its own; a single message
        // makes them share vector 0.
        for (const ULONG messages : {8u, 1u}) {
            SCOPED_TRACE(testing::Message() << "burst " << burstMode << " MSIs " << messages);
            CoreRig rig({0x0308, messages, burstMode, 7, false});
            ASSERT_TRUE(rig.Built());
            PMHI_CORE core = rig.Core();
            const ULONG64 n = rig.TransferElements();
            for (const Channel& c : channels) {
                const MHI_RING_CONTEXT& context = core->ChannelContexts[c.number];
                EXPECT_EQ(context.Type, c.type) << c.number;
                EXPECT_EQ(context.EventRing, c.eventRing) << c.number;
                // Comparing the whole field also proves that the low byte is still 0: a channel is
                // marked there only when the registers are programmed. Channel 100 with burst mode
                // on gives 3 << 8 = 0x300.
                EXPECT_EQ(context.Config, (burstMode ? c.burstOn : c.burstOff) << 8) << c.number;
                EXPECT_EQ(U64(context.RingBase), core->ControlBus + c.number * n * 16);
                EXPECT_EQ(U64(context.RingLength), n * 16);
                // Equal read and write pointers mean an empty ring, so the modem finds no
                // transfers queued at the start.
                EXPECT_EQ(U64(context.ReadPointer), U64(context.RingBase));
                EXPECT_EQ(U64(context.WritePointer), U64(context.RingBase));
                EXPECT_EQ(std::memcmp(&context, &core->ChannelShadows[c.number], 44), 0);
            }
            const MHI_RING_CONTEXT zero = {};
            EXPECT_EQ(std::memcmp(&core->ChannelContexts[8], &zero, 44), 0);  // absent channel

            for (ULONG ring = 0; ring < 7; ++ring) {
                const MHI_RING_CONTEXT& context = core->EventContexts[ring];
                // The rig's moderation option, 7, lands in the upper half of the field, as
                // 0x70000, and on ring 2 alone.
                EXPECT_EQ(context.Moderation, ring == 2 ? 7u << 16 : 0u) << ring;
                EXPECT_EQ(context.Type, 1u);
                EXPECT_EQ(context.MsiVector, messages == 1 ? 0u : ring);
                EXPECT_EQ(U64(context.RingBase), core->ControlBus + MhiEventRingOffset(&rig.Instance().Layout, ring));
                EXPECT_EQ(U64(context.RingLength), (ring == 2 ? 2 : 1) * n * 16);
                EXPECT_EQ(std::memcmp(&context, &core->EventShadows[ring], 44), 0);
            }
            const MHI_RING_CONTEXT& command = *core->CommandContext;
            EXPECT_EQ(command.Reserved0 | command.Reserved1 | command.Reserved2, 0u);
            EXPECT_EQ(U64(command.RingBase), core->ControlBus + MhiCommandRingOffset(&rig.Instance().Layout));
            EXPECT_EQ(U64(command.RingLength), n * 16);
        }
    }
}

TEST_F(MhiRingsTest, ProgrammingWritesEveryBaseWithOneStore) {
    CoreRig rig({0x0304, 8, 1, 0, false});
    ASSERT_TRUE(rig.Built());
    PMHI_CORE core = rig.Core();
    sim::MhiDevice& device = rig.Device();
    ASSERT_EQ(rig.ProgramLikeReady(), 0u);

    const MHI_RING_LAYOUT& layout = rig.Instance().Layout;
    const struct {
        std::uint64_t offset;
        // Both limits are base plus length, so they name the first byte past the region and not
        // its last one.
        ULONG64 value;
    } registers[] = {
        {sim::mhi::kCcaBap, core->ControlBus + MhiChannelContextsOffset(&layout)},
        {sim::mhi::kEcaBap, core->ControlBus + MhiEventContextsOffset(&layout)},
        {sim::mhi::kCrcBap, core->ControlBus + MhiCommandContextOffset(&layout)},
        {sim::mhi::kMhiCtrlBase, core->ControlBus},
        {sim::mhi::kMhiCtrlLimit, core->ControlBus + 563040},
        {sim::mhi::kMhiDataBase, CoreRig::kHostMemBase},
        {sim::mhi::kMhiDataLimit, CoreRig::kHostMemBase + CoreRig::kHostMemSize},
    };
    for (const auto& r : registers) EXPECT_EQ(device.Register(r.offset, 8), r.value) << std::hex << r.offset;
    // A 64-bit base written as two 32-bit halves would let the modem see a mix of old and new
    // address in between.
    EXPECT_EQ(device.SplitWrites(), 0u);
    EXPECT_EQ(rig.Instance().MhiVersion, 0x01000000u);
    EXPECT_TRUE(core->RegistersProgrammed);
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot) {
        const ULONG expected = rig.Instance().ChannelConfig[slot].Direction != 0 ? 1 : 0;
        // The low byte becomes 1 for configured slots and stays 0 for absent ones. The shadow has
        // to follow, since it mirrors the context.
        EXPECT_EQ(core->ChannelContexts[slot].Config & 0xFF, expected) << slot;
        EXPECT_EQ(core->ChannelShadows[slot].Config & 0xFF, expected) << slot;
    }
    // The modem got every event-ring element but one.
    for (ULONG ring = 0; ring < 3; ++ring) {
        const MHI_RING_CONTEXT& context = core->EventContexts[ring];
        // The element held back keeps a full ring distinguishable from an empty one, where both
        // pointers are equal. A 256-element ring is 4096 bytes long, so the pointer stands at base
        // + 4080.
        EXPECT_EQ(U64(context.WritePointer), context.RingBase + context.RingLength - 16);
        EXPECT_EQ(device.EventDoorbell(ring), U64(context.WritePointer));
    }
}

TEST_F(MhiRingsTest, ProgrammingRefusesWhatTheModemGetsWrong) {
    const struct {
        const char* what;
        // Applied to a built rig just before programming. The event doorbell offset 0xFFFFFFF8 is
        // chosen near the top of 32 bits: adding 8 wraps to 0, so a range check done in 32 bits
        // would accept it. 0x404 is 4 past a multiple of 8.
        std::function<void(CoreRig&)> fault;
        ULONG result;
    } cases[] = {
        {"register space of another length", [](CoreRig& r) { r.Device().SetRegister(sim::mhi::kMhiRegLen, 0x200); }, 1},
        {"link lost", [](CoreRig& r) { r.Function().SetLinkDown(true); }, 0xFFFFFFFF},
        {"channel doorbells past the BAR", [](CoreRig& r) { r.Device().SetRegister(sim::mhi::kChDbOff, 0x1F00); }, 1},
        {"event doorbells past the BAR", [](CoreRig& r) { r.Device().SetRegister(sim::mhi::kErDbOff, 0xFFFFFFF8); }, 1},
        {"misaligned doorbells", [](CoreRig& r) { r.Device().SetRegister(sim::mhi::kChDbOff, 0x404); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, so that no fault carries over and the zero registers checked
        // below were never written.
        CoreRig rig({0x0304, 8, 1, 0, false});
        ASSERT_TRUE(rig.Built());
        c.fault(rig);
        EXPECT_EQ(MhiProgramRegisters(rig.Core()), c.result);
        // Only the lost-link case needs this; the checks that follow should not depend on the link
        // being down.
        rig.Function().SetLinkDown(false);
        for (std::uint64_t base : {sim::mhi::kCcaBap, sim::mhi::kEcaBap, sim::mhi::kCrcBap, sim::mhi::kMhiCtrlBase,
                                   sim::mhi::kMhiCtrlLimit, sim::mhi::kMhiDataBase, sim::mhi::kMhiDataLimit})
            EXPECT_EQ(rig.Device().Register(base, 8), 0u) << std::hex << base;
        EXPECT_FALSE(rig.Core()->RegistersProgrammed);
        // No doorbell can be rung through an unprogrammed array.
        EXPECT_EQ(MhiRingEventRingDoorbell(rig.Core(), 0), 1u);
    }
}

TEST_F(MhiRingsTest, RegisterWaitGivesTheModemTenSeconds) {
    // Runs the clock a thousand times faster, so the ten-second timeouts pass in about 10 ms of
    // real time.
    plat::clock::ScopedRate fast(1000.0);
    const struct {
        // The limit lies at 200 polls of 50 ms. After 199 unanswered reads, 9950 ms have passed
        // and the next read still succeeds; after 200, the ten seconds are used up.
        unsigned unansweredReads;
        MHI_STATUS result;
    } cases[] = {{0, MHI_STATUS_SUCCESS}, {199, MHI_STATUS_SUCCESS}, {200, MHI_STATUS_ERROR}, {400, MHI_STATUS_ERROR}};
    for (const auto& c : cases) {
        CoreRig rig({0x0304, 8, 1, 0, false});
        ASSERT_TRUE(rig.Built());
        rig.Device().SetAllOnesReads(sim::mhi::kMhiCfg, c.unansweredReads);
        const std::int64_t start = plat::clock::Uptime();
        EXPECT_EQ(MhiWaitForModemRegisters(rig.Core()), c.result) << c.unansweredReads;
        const std::int64_t waitedMs = (plat::clock::Uptime() - start) / 10000;
        // Uptime counts units of 100 ns, hence the division by 10000 above. The expected wait is
        // capped, as 400 unanswered reads would otherwise ask for 20000 ms. Only a lower bound is
        // checked, because sleeps may overrun.
        EXPECT_GE(waitedMs, std::min<std::int64_t>(c.unansweredReads * 50, 10000));  // 50 ms per poll
    }
}

TEST_F(MhiRingsTest, AllocationFailuresAreReported) {
    CoreRig rig({0x0304, 8, 1, 0, false});
    ASSERT_TRUE(rig.Built());
    MHI_CORE second = {};
    MhiInitializeCore(&second, &rig.Instance(), nullptr, 0);
    // The second core borrows the rig's control buffer, so the test releases only its tables and
    // channel records and leaves the buffer to the rig.
    second.ControlHost = rig.Core()->ControlHost;
    second.ControlBus = rig.Core()->ControlBus;
    second.ControlLength = rig.Core()->ControlLength;
    // Samples every seventh allocation, 1, 8, 15 and so on up to 141, instead of trying all 142.
    for (unsigned n = 1; n <= 14 + MHI_CHANNEL_SLOTS; n += 7) {  // each table, then the request tables
        plat::pool::FailAllocation(MHI_POOL_TAG, n);
        EXPECT_EQ(MhiAllocateRingTables(&second), MHI_STATUS_ALLOC_ERROR) << n;
        plat::pool::FailAllocation(MHI_POOL_TAG, 0);
        // Runs on tables that were only partly allocated, and must leave the core fit for the next
        // round's attempt.
        MhiFreeRingTables(&second);
        MhiFreeChannelRecords(&second);
    }
    // One byte short of the minimum, 550575 for 0x0304. This must be reported as a plain error,
    // distinct from the allocation error above.
    second.ControlLength = static_cast<ULONG>(MhiControlBufferMinimumLength(&rig.Instance().Layout) - 1);
    EXPECT_EQ(MhiAllocateRingTables(&second), MHI_STATUS_ERROR);
}

}  // namespace
