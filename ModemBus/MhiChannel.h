// Channel ownership through the bus interface: open and close of ordinary
// channels and of the receive-coalescing channel 104, and the checks that
// turn a client's channel handle back into a channel slot.
#pragma once

#include "MhiCore.h"

// Slots of the bus interface (results as the interface documents them).
MHI_STATUS MhiOpenChannel(MHI_CHANNEL_HANDLE* channel, ULONG channelNumber, MHI_INSTANCE_HANDLE instance,
                          MHI_TRANSFER_COMPLETION_CALLBACK completion, PVOID completionContext,
                          MHI_RESET_COMPLETION_CALLBACK reset, PVOID resetContext);
MHI_STATUS MhiOpenRscChannel(MHI_CHANNEL_HANDLE* channel, ULONG channelNumber, MHI_INSTANCE_HANDLE instance,
                             MHI_TRANSFER_COMPLETION_CALLBACK completion, PVOID completionContext,
                             MHI_RESET_COMPLETION_CALLBACK reset, PVOID resetContext);
// Refused (1) while elements are outstanding on a running channel of a live
// instance: the modem may still use the ring, so the client resets the
// channel first. Once its instance is going, close only forgets the client.
// When close returns, no callback of the channel runs or will run: a client
// must not close from inside the channel's own callbacks.
MHI_STATUS MhiCloseChannel(MHI_CHANNEL_HANDLE channel);
MHI_STATUS MhiCloseRscChannel(MHI_CHANNEL_HANDLE channel);

// The slot of a channel handle: TRUE when the handle is one of its
// instance's channel records (the coalescing record included) and names a
// configured slot. Logged otherwise. The caller holds the instance's rundown
// (MhiEnterChannel).
BOOLEAN MhiChannelSlotOfHandle(MHI_CHANNEL_HANDLE channel, PULONG slot);
// The record whose callbacks serve a slot: the coalescing record for 104.
PMHI_CHANNEL_RECORD MhiChannelRecordOfSlot(PMHI_CORE core, ULONG slot);
// Whether the instance is registered in the driver-wide table (the
// driver-wide mutex or the registry lock held); the instance is not
// dereferenced.
BOOLEAN MhiIsInstanceRegisteredLocked(MHI_INSTANCE_HANDLE instance);
