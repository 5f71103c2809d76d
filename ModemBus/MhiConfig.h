// Per-device-id configuration of the two modem families: channel map,
// channel directions, hardware-channel marks, event-ring roles, ring sizes,
// worker threads and the size of the MHI control buffer.
#pragma once

#include <mhi/mhibus.h>

constexpr ULONG MHI_CHANNEL_SLOTS = 128;
constexpr ULONG MHI_EVENT_RING_ROLES = 7;
constexpr ULONG MHI_NO_SLOT = 255;          // channel map: the family lacks the channel
constexpr ULONG MHI_NO_EVENT_RING = 255;    // event-ring roles: the family lacks the ring
constexpr ULONG MHI_CHANNEL_NUMBER_NONE = 128;

// Channel direction, also the channel type of its MHI context.
constexpr ULONG MHI_CHANNEL_UNCONFIGURED = 0;
constexpr ULONG MHI_CHANNEL_OUTBOUND = 1;  // host to modem
constexpr ULONG MHI_CHANNEL_INBOUND = 2;   // modem to host

// One record per channel slot; a zero record is an unconfigured slot.
struct MHI_CHANNEL_CONFIG {
    ULONG Direction;
    UCHAR ClientRegistered;  // set while a client has the channel open
    UCHAR HardwareChannel;   // 1 for channels 100-106 (own rings and event rings)
    ULONG ChannelNumber;     // 128 for slots 50-59 and unconfigured slots
};
static_assert(sizeof(MHI_CHANNEL_CONFIG) == 12);
using PMHI_CHANNEL_CONFIG = MHI_CHANNEL_CONFIG*;

struct MHI_RING_LAYOUT {
    ULONG ChannelSlots;
    ULONG TransferRingElements;  // also the command ring
    ULONG EventRings;            // NER
    ULONG HardwareEventRings;    // NHWER
    ULONG EventRingElements;
};

// What prepare-hardware hands to instance initialisation.
struct MHI_INSTANCE_CONFIG {
    ULONG DeviceId;
    ULONG VendorId;
    ULONG64 HostMemBase;
    ULONG64 HostMemSize;
    ULONG HwInERIntMod;
    ULONG64 InactivityThreshold;
    ULONG S0IdleExcludeD3;
    ULONG DevResetTimer;
    ULONG BurstMode;
    ULONG InstanceIndex;
};
using PMHI_INSTANCE_CONFIG = MHI_INSTANCE_CONFIG*;

// Fills the ring layout, a new 128-record slot table (pool tag VMHI, freed by
// the caller with MhiOsFreePool), the family's channel map, its event-ring
// roles and worker-thread mask. MHI_STATUS_ALLOC_ERROR when the table cannot
// be allocated; MHI_STATUS_ERROR for a device id outside both families.
MHI_STATUS MhiGetChannelConfig(ULONG deviceId, MHI_RING_LAYOUT* layout, PMHI_CHANNEL_CONFIG* slotTable,
                               const ULONG** channelMap, ULONG eventRingRoles[MHI_EVENT_RING_ROLES],
                               PULONG workerThreadMask);

// Alignment requirement, maximum transfer length and size of the MHI control
// buffer. MHI_STATUS_ERROR for a missing output or a device id outside both families.
MHI_STATUS MhiGetControlBufferParams(ULONG deviceId, PULONG alignment, PULONG maximumLength, PULONG size);
