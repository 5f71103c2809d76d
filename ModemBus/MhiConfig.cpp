// The two modem families and their tables.
#include "MhiConfig.h"

#include "MhiTrace.h"
#include "src/MhiOS.h"

#include <array>
#include <initializer_list>

namespace {

// Maps a device id to one of two modem families and hands out that family's channel, ring and
// control buffer settings. MhiFindFamily makes the choice for both public functions, and an
// unknown id is an error in each. MhiGetChannelConfig expands the family's compile-time channel
// map into a newly allocated slot table, which belongs to the caller on success.
struct ChannelRange {
    ULONG First;
    ULONG Last;
};
using ChannelMap = std::array<ULONG, MHI_CHANNEL_SLOTS>;

// Every supported channel has the slot of its own number.
constexpr ChannelMap BuildChannelMap(std::initializer_list<ChannelRange> ranges) {
    ChannelMap map{};
    // The value-initialized map holds zeros, and 0 is a real slot, so each entry must first be
    // marked as having none.
    for (ULONG& slot : map) slot = MHI_NO_SLOT;
    // Both ends are included: {0, 7} covers eight channels. A range past the table would not
    // compile, as the maps are constant expressions.
    for (const ChannelRange& range : ranges)
        for (ULONG channel = range.First; channel <= range.Last; ++channel) map[channel] = channel;
    return map;
}

constexpr ChannelMap ChannelMapA =
    BuildChannelMap({{0, 7}, {9, 23}, {25, 29}, {32, 37}, {42, 67}, {92, 101}});
// Unlike the first map, this one leaves out channels 20 and 21 and adds 102 to 106.
constexpr ChannelMap ChannelMapB =
    BuildChannelMap({{0, 7}, {9, 19}, {22, 23}, {25, 29}, {32, 37}, {42, 67}, {92, 106}});

struct MHI_FAMILY {
    const ChannelMap* Map;
    ULONG EventRings;
    ULONG HardwareEventRings;
    ULONG WorkerThreadMask;
    ULONG EventRingRoles[MHI_EVENT_RING_ROLES];
};

// In both families the role entries other than 255 count up from 0, and their number equals
// EventRings: 3 here, 7 below.
constexpr MHI_FAMILY FamilyA = {&ChannelMapA, 3, 2, 0x0F, {0, 1, 2, 255, 255, 255, 255}};
constexpr MHI_FAMILY FamilyB = {&ChannelMapB, 7, 6, 0xFF, {0, 1, 2, 3, 4, 5, 6}};

// Returns the addresses of the constants themselves; callers compare the result with &FamilyA, so
// a copy would break them.
const MHI_FAMILY* MhiFindFamily(ULONG deviceId) {
    switch (deviceId) {
    case 0x0304: case 0x0307: case 0x1001: case 0x1002:
        return &FamilyA;
    case 0x0306: case 0x0308: case 0x1004: case 0x1005: case 0x1006: case 0x1007: case 0x1009: case 0x100A:
        return &FamilyB;
    default:
        return nullptr;
    }
}

ULONG MhiRingElements(ULONG deviceId, const MHI_FAMILY* family) {
    // Device 0x0306 is the exception in its family: it gets 256 elements where 0x0308 gets 1024.
    return (family == &FamilyA || deviceId == 0x0306) ? 256 : 1024;
}

// Even channels go to the modem, odd ones come from it; 105 is outbound and
// 102, 104 and 106 inbound.
ULONG MhiChannelDirection(ULONG channel) {
    // These exceptions must precede the parity rule, which would give each of them the opposite
    // direction. Channels 100, 101 and 103 do follow parity.
    if (channel == 105) return MHI_CHANNEL_OUTBOUND;
    if (channel == 102 || channel == 104 || channel == 106) return MHI_CHANNEL_INBOUND;
    return (channel % 2 == 0) ? MHI_CHANNEL_OUTBOUND : MHI_CHANNEL_INBOUND;
}

// Slots 50-59 carry no channel number, so they never match a channel with a special role.
ULONG MhiChannelNumber(ULONG channel) {
    // Only the number is withheld: channel 52 still has slot 52 and is outbound.
    return (channel >= 50 && channel <= 59) ? MHI_CHANNEL_NUMBER_NONE : channel;
}

}  // namespace

MHI_STATUS MhiGetChannelConfig(ULONG deviceId, MHI_RING_LAYOUT* layout, PMHI_CHANNEL_CONFIG* slotTable,
                               const ULONG** channelMap, ULONG eventRingRoles[MHI_EVENT_RING_ROLES],
                               PULONG workerThreadMask) {
    if (layout == nullptr || slotTable == nullptr || channelMap == nullptr || eventRingRoles == nullptr ||
        workerThreadMask == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "missing output");
        return MHI_STATUS_ERROR;
    }
    const ULONG tableBytes = MHI_CHANNEL_SLOTS * sizeof(MHI_CHANNEL_CONFIG);
    auto* table = static_cast<PMHI_CHANNEL_CONFIG>(MhiOsAllocatePool(tableBytes));
    if (table == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "channel slot table allocation failed");
        return MHI_STATUS_ALLOC_ERROR;
    }
    // Slots skipped below keep these zeros, and the pass after the loop relies on their Direction
    // reading as unconfigured.
    MhiOsZeroMemory(table, tableBytes);

    const MHI_FAMILY* family = MhiFindFamily(deviceId);
    if (family == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INSTANCE, "device id 0x%04X belongs to no modem family", deviceId);
        // The table has not been handed out yet, so it must be freed here.
        MhiOsFreePool(table);
        return MHI_STATUS_ERROR;
    }

    for (ULONG channel = 0; channel < MHI_CHANNEL_SLOTS; ++channel) {
        const ULONG slot = (*family->Map)[channel];
        if (slot == MHI_NO_SLOT) {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_INSTANCE, "channel %u not supported", channel);
            continue;
        }
        MHI_CHANNEL_CONFIG& record = table[slot];
        record.Direction = MhiChannelDirection(channel);
        record.HardwareChannel = (channel >= 100 && channel <= 106) ? 1 : 0;
        record.ChannelNumber = MhiChannelNumber(channel);
        record.ClientRegistered = 0;
    }
    // Without this pass an unsupported slot would keep number 0 and look like channel 0.
    for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot)
        if (table[slot].Direction == MHI_CHANNEL_UNCONFIGURED) table[slot].ChannelNumber = MHI_CHANNEL_NUMBER_NONE;

    // Nothing can fail from here on, so an error return leaves the caller's outputs unchanged.
    for (ULONG i = 0; i < MHI_EVENT_RING_ROLES; ++i) eventRingRoles[i] = family->EventRingRoles[i];
    const ULONG elements = MhiRingElements(deviceId, family);
    *layout = {MHI_CHANNEL_SLOTS, elements, family->EventRings, family->HardwareEventRings, elements};
    *workerThreadMask = family->WorkerThreadMask;
    *channelMap = family->Map->data();
    *slotTable = table;
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS MhiGetControlBufferParams(ULONG deviceId, PULONG alignment, PULONG maximumLength, PULONG size) {
    if (alignment == nullptr || maximumLength == nullptr || size == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DMA, "missing output");
        return MHI_STATUS_ERROR;
    }
    *maximumLength = 65535;
    const MHI_FAMILY* family = MhiFindFamily(deviceId);
    if (family == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DMA, "no control buffer for device id 0x%04X", deviceId);
        return MHI_STATUS_ERROR;
    }
    // The cases mirror MhiRingElements, with 0x0306 set apart from the rest of its family, so a
    // change to the ring sizes there has to be checked against these values.
    if (family == &FamilyA) {
        *alignment = 4095;
        *size = 563040;
    } else if (deviceId == 0x0306) {  // 256-element rings but seven event rings
        *alignment = 4095;
        *size = 567136;
    } else {
        *alignment = 32767;
        *size = 2250636;
    }
    return MHI_STATUS_SUCCESS;
}
