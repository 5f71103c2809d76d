// The per-family tables chosen by the PCI device id.
#include "MhiConfig.h"
#include "src/MhiOS.h"

#include <plat/pool.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the configuration that a PCI device id selects: ring layout, channel slots, event ring
// roles, worker threads and control buffer sizes. ChannelConfig makes the call in its constructor,
// keeps the status and outputs, and frees the slot table when it goes out of scope. A test must
// see a success status before it reads the map or the slots. One parameterised test compares whole
// families, ExpectChannels compares single channels, and the last tests cover refused ids, a
// failed allocation and null outputs.
struct ChannelConfig {
    MHI_RING_LAYOUT layout{};
    // Owned by this object once the call succeeds; stays null when the call fails.
    PMHI_CHANNEL_CONFIG slots = nullptr;
    // Indexed by channel number, with MHI_NO_SLOT for a channel the family lacks. Unlike the slot
    // table it is not freed here.
    const ULONG* map = nullptr;
    ULONG roles[MHI_EVENT_RING_ROLES]{};
    ULONG threads = 0;
    MHI_STATUS status = MHI_STATUS_ERROR;

    // A failure is only recorded in status, so tests can also build this with ids that must be
    // refused.
    explicit ChannelConfig(ULONG deviceId) {
        status = MhiGetChannelConfig(deviceId, &layout, &slots, &map, roles, &threads);
    }
    ~ChannelConfig() {
        if (slots != nullptr) MhiOsFreePool(slots);
    }
    // Reads the map without a null check, so it may be called only after a successful status. The
    // channels come out in ascending order.
    std::vector<ULONG> Supported() const {
        std::vector<ULONG> channels;
        for (ULONG c = 0; c < MHI_CHANNEL_SLOTS; ++c)
            if (map[c] != MHI_NO_SLOT) channels.push_back(c);
        return channels;
    }
};

struct FamilyCase {
    ULONG deviceId;
    ULONG eventRings;
    ULONG hardwareEventRings;
    ULONG elements;
    // One bit per worker thread: 0x0F stands for threads 0 to 3, 0xFF for threads 0 to 7.
    ULONG threadMask;
    ULONG channels;
    // Expected in mask form, one less than a power of two: 4095 for 4096, 32767 for 32768.
    ULONG controlAlignment;
    ULONG controlSize;
};

class FamilyTest : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(FamilyTest, LayoutThreadsAndControlBufferFollowTheDeviceId) {
    const FamilyCase& c = GetParam();
    ChannelConfig config(c.deviceId);
    ASSERT_EQ(config.status, MHI_STATUS_SUCCESS);
    EXPECT_EQ(config.layout.ChannelSlots, 128u);
    EXPECT_EQ(config.layout.EventRings, c.eventRings);
    EXPECT_EQ(config.layout.HardwareEventRings, c.hardwareEventRings);
    EXPECT_EQ(config.layout.TransferRingElements, c.elements);
    EXPECT_EQ(config.layout.EventRingElements, c.elements);
    EXPECT_EQ(config.threads, c.threadMask);
    EXPECT_EQ(config.Supported().size(), c.channels);
    // The family is told by its seven event rings, not by ring size: 0x0306 has 256 elements like
    // family A but still counts as family B.
    const bool familyB = c.eventRings == 7;
    // Role n uses event ring n where that ring exists. Family A has three rings, so its last four
    // roles hold 255.
    const std::vector<ULONG> roles = familyB ? std::vector<ULONG>{0, 1, 2, 3, 4, 5, 6}
                                             : std::vector<ULONG>{0, 1, 2, 255, 255, 255, 255};
    EXPECT_EQ(std::vector<ULONG>(config.roles, config.roles + MHI_EVENT_RING_ROLES), roles);

    ULONG alignment = 0, maximum = 0, size = 0;
    ASSERT_EQ(MhiGetControlBufferParams(c.deviceId, &alignment, &maximum, &size), MHI_STATUS_SUCCESS);
    EXPECT_EQ(alignment, c.controlAlignment);
    EXPECT_EQ(maximum, 65535u);
    EXPECT_EQ(size, c.controlSize);
}

// 0x0306 is the mixed case: rings, threads and channel count match 0x0308, while ring elements and
// alignment match 0x0304.
INSTANTIATE_TEST_SUITE_P(
    DeviceIds, FamilyTest,
    ::testing::Values(FamilyCase{0x0304, 3, 2, 256, 0x0F, 70, 4095, 563040},
                      FamilyCase{0x0307, 3, 2, 256, 0x0F, 70, 4095, 563040},
                      FamilyCase{0x1001, 3, 2, 256, 0x0F, 70, 4095, 563040},
                      FamilyCase{0x1002, 3, 2, 256, 0x0F, 70, 4095, 563040},
                      FamilyCase{0x0306, 7, 6, 256, 0xFF, 73, 4095, 567136},
                      FamilyCase{0x0308, 7, 6, 1024, 0xFF, 73, 32767, 2250636},
                      FamilyCase{0x1004, 7, 6, 1024, 0xFF, 73, 32767, 2250636},
                      FamilyCase{0x1007, 7, 6, 1024, 0xFF, 73, 32767, 2250636},
                      FamilyCase{0x1009, 7, 6, 1024, 0xFF, 73, 32767, 2250636},
                      FamilyCase{0x100A, 7, 6, 1024, 0xFF, 73, 32767, 2250636}));

struct ChannelCase {
    ULONG channel;
    ULONG direction;  // 0: the family lacks the channel
    UCHAR hardware;
    // The expected ChannelNumber, which can differ from the channel: 50, 55 and 59 expect 128. For
    // an absent channel neither this nor hardware is compared.
    ULONG number;
};

// The ASSERTs end this function but not the calling test. The one on the status keeps a null map
// from being read.
void ExpectChannels(ULONG deviceId, const std::vector<ChannelCase>& cases) {
    ChannelConfig config(deviceId);
    ASSERT_EQ(config.status, MHI_STATUS_SUCCESS);
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "device 0x" << std::hex << deviceId << std::dec << " channel " << c.channel);
        // An absent channel still has an entry in the slot table, so both the map and that entry
        // must show it as unconfigured.
        if (c.direction == MHI_CHANNEL_UNCONFIGURED) {
            EXPECT_EQ(config.map[c.channel], MHI_NO_SLOT);
            EXPECT_EQ(config.slots[c.channel].Direction, MHI_CHANNEL_UNCONFIGURED);
            EXPECT_EQ(config.slots[c.channel].ChannelNumber, MHI_CHANNEL_NUMBER_NONE);
            continue;
        }
        ASSERT_EQ(config.map[c.channel], c.channel);  // every channel has its own slot
        const MHI_CHANNEL_CONFIG& slot = config.slots[c.channel];
        EXPECT_EQ(slot.Direction, c.direction);
        EXPECT_EQ(slot.HardwareChannel, c.hardware);
        EXPECT_EQ(slot.ChannelNumber, c.number);
        EXPECT_EQ(slot.ClientRegistered, 0);
    }
}

TEST(ChannelConfigTest, FamilyADirectionsAndAbsentChannels) {
    ExpectChannels(0x0304, {{0, 1, 0, 0},    {1, 2, 0, 1},    {8, 0, 0, 0},    {12, 1, 0, 12},  {13, 2, 0, 13},
                            {20, 1, 0, 20},  {21, 2, 0, 21},  {24, 0, 0, 0},   {50, 1, 0, 128}, {59, 2, 0, 128},
                            {60, 1, 0, 60},  {91, 0, 0, 0},   {100, 1, 1, 100}, {101, 2, 1, 101},
                            {102, 0, 0, 0},  {104, 0, 0, 0},  {106, 0, 0, 0},  {127, 0, 0, 0}});
}

// The reverse of family A on these channels: 102, 103, 104 and 106 exist here and are hardware
// channels, while 20 and 21 are absent.
TEST(ChannelConfigTest, FamilyBHasTheHardwareChannelsButNot20And21) {
    ExpectChannels(0x0308, {{20, 0, 0, 0},    {21, 0, 0, 0},    {22, 1, 0, 22},   {100, 1, 1, 100},
                            {101, 2, 1, 101}, {102, 2, 1, 102}, {103, 2, 1, 103}, {104, 2, 1, 104},
                            {105, 1, 1, 105}, {106, 2, 1, 106}, {107, 0, 0, 0},   {55, 2, 0, 128}});
}

TEST(ChannelConfigTest, DeviceIdOutsideBothFamiliesIsRefusedWithoutLeaking) {
    const auto before = plat::pool::Usage(MHI_POOL_TAG);
    // 0x0305 and 0x1008 lie between supported ids, so a check by range instead of by exact id
    // would wrongly accept them.
    for (ULONG id : {0x0305u, 0x1008u, 0x0000u, 0xFFFFu}) {
        ChannelConfig config(id);
        EXPECT_EQ(config.status, MHI_STATUS_ERROR) << id;
        EXPECT_EQ(config.slots, nullptr);
        ULONG alignment = 0, maximum = 0, size = 0;
        EXPECT_EQ(MhiGetControlBufferParams(id, &alignment, &maximum, &size), MHI_STATUS_ERROR);
        EXPECT_EQ(maximum, 65535u);  // written before the id is examined
    }
    // Slots were null each time, so the destructor freed nothing; a table allocated and then lost
    // would show up in this count.
    EXPECT_EQ(plat::pool::Usage(MHI_POOL_TAG).allocations, before.allocations);
}

TEST(ChannelConfigTest, FailedSlotTableAllocationIsAnAllocationError) {
    // Must be armed before the next line, because the constructor makes the allocation.
    plat::pool::FailAllocation(MHI_POOL_TAG, 1);
    ChannelConfig config(0x0308);
    // The id is valid, and the status differs from the MHI_STATUS_ERROR that an unknown id gets.
    EXPECT_EQ(config.status, MHI_STATUS_ALLOC_ERROR);
    EXPECT_EQ(config.slots, nullptr);
}

TEST(ChannelConfigTest, MissingOutputsAreRefused) {
    ULONG value = 0;
    // The id is valid, so the refusal comes from the null pointer. One variable can serve several
    // outputs because only the status is checked.
    EXPECT_EQ(MhiGetControlBufferParams(0x0308, nullptr, &value, &value), MHI_STATUS_ERROR);
    EXPECT_EQ(MhiGetControlBufferParams(0x0308, &value, &value, nullptr), MHI_STATUS_ERROR);
}

}  // namespace
