// The line-state service: the bus driver is itself the client of channel 18
// (host lines, DTR/RTS, for any other channel) and channel 19 (the modem's
// serial state for any other channel). Host lines are sent with the
// MhiSetModemSignals slot; modem lines reach the target channel's completion
// callback as MHI_COMPLETION_KIND_LINE_STATE.
#pragma once

#include "MhiCore.h"

struct DEVICE_CONTEXT;
using PDEVICE_CONTEXT = DEVICE_CONTEXT*;

constexpr ULONG MHI_CHANNEL_LINE_STATE_OUT = 18;
constexpr ULONG MHI_CHANNEL_LINE_STATE_IN = 19;
constexpr ULONG MHI_LINE_STATE_MAGIC = 0x4354524C;  // "LRTC"
constexpr UCHAR MHI_LINE_STATE_HOST = 0x10;
constexpr UCHAR MHI_LINE_STATE_MODEM = 0x11;
constexpr ULONG MHI_LINE_STATE_SLOTS = 1024;
// Receive buffers posted at mission-mode entry, at most: a ring keeps one
// element free, so a 256-element ring takes 255.
constexpr ULONG MHI_LINE_STATE_RECEIVE_POSTED = 1014;
constexpr ULONG MHI_LINE_STATE_LOCK_MS = 50;

#pragma pack(push, 1)
struct MHI_LINE_STATE_MESSAGE {
    ULONG Magic;
    UCHAR Id;
    UCHAR Reserved0[3];
    UCHAR Channel;  // the channel the lines belong to
    UCHAR Reserved1[3];
    ULONG Size;  // 4, the payload
    ULONG Bits;  // host: DTR | RTS; modem: its serial-state bits, unchanged
};
#pragma pack(pop)
static_assert(sizeof(MHI_LINE_STATE_MESSAGE) == 20);
using PMHI_LINE_STATE_MESSAGE = MHI_LINE_STATE_MESSAGE*;

struct MHI_LINE_STATE_SLOT {
    MHI_TRANSFER_REQUEST Request;
    PMHI_LINE_STATE_MESSAGE Message;  // inside the side's common buffer
    ULONG TargetChannel;              // send side: the channel the lines belong to
};

// One direction: slots and a read and a write index.
struct MHI_LINE_STATE_SIDE {
    MHI_LINE_STATE_SLOT Slots[MHI_LINE_STATE_SLOTS];
    ULONG ReadIndex;
    ULONG WriteIndex;
};

// Per instance, under the core's line-state mutex (Up is read without it).
struct MHI_LINE_STATE {
    MHI_LINE_STATE_SIDE Send;
    MHI_LINE_STATE_SIDE Receive;
    ULONG ReceivePosted;  // receive indexes count modulo this
    MHI_CHANNEL_HANDLE OutChannel;
    MHI_CHANNEL_HANDLE InChannel;
    volatile UCHAR Up;
    ULONG ModemBits[MHI_CHANNEL_SLOTS];  // per channel: last serial state received
    // Per channel slot: what a line-state notice passes to the client. Kept
    // apart from the channel record's completion, which a transfer completion
    // of the same channel may be filling on another thread.
    MHI_COMPLETION_INFO Notices[MHI_CHANNEL_SLOTS];
};
using PMHI_LINE_STATE = MHI_LINE_STATE*;

// Builds the slots over the two line-state common buffers of the bus device.
// 0, or MHI_STATUS_ALLOC_ERROR / MHI_STATUS_ERROR (buffers missing or short).
MHI_STATUS MhiPrepareLineStateSlots(PMHI_INSTANCE instance, PDEVICE_CONTEXT deviceContext);
// The same over explicit buffers of MHI_LINE_STATE_POOL_BYTES each.
MHI_STATUS MhiAttachLineStateBuffers(PMHI_CORE core, PUCHAR sendHost, ULONG64 sendBus, PUCHAR receiveHost,
                                     ULONG64 receiveBus);
// Safe to repeat, and when nothing was prepared.
void MhiFreeLineStateSlots(PMHI_CORE core);

// Mission-mode entry: opens both channels the first time, then (re)posts
// the receive buffers. 0, or 1 with the service left not up.
ULONG MhiOpenLineStateChannels(PMHI_INSTANCE instance);

void MhiLineStateTxComplete(PMHI_COMPLETION_INFO completion);
void MhiLineStateRxComplete(PMHI_COMPLETION_INFO completion);
void MhiLineStateResetDone(PVOID context);
