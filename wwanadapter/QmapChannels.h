// The QMAP layer's MHI channels: 100 (uplink data), 101 (downlink data) and,
// with flow control, 105/106 (commands), driven through the bus interface.
// Their buffers are common buffers of the bus driver's DMA adapters inside
// the host memory window, each carried by one transfer record.
#pragma once

#include "QmapLink.h"

constexpr NTSTATUS STATUS_PORT_DISCONNECTED = static_cast<NTSTATUS>(0xC0000037);
constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011);

NTSTATUS QmapAllocateDlBuffers(PQMAP_CONTEXT qmap);
NTSTATUS QmapAllocateUlBuffers(PQMAP_CONTEXT qmap);
void QmapFreeDataBuffers(PQMAP_CONTEXT qmap);
// The 32 + 32 command buffers, slices of one 16384-byte common buffer each way.
NTSTATUS QmapAllocateCommandBuffers(PQMAP_CONTEXT qmap);
void QmapFreeCommandBuffers(PQMAP_CONTEXT qmap);
// The free lists of the uplink sets, all buffers free.
void QmapInitBufferPools(PQMAP_CONTEXT qmap);

NTSTATUS QmapOpenChannels(PQMAP_CONTEXT qmap, BOOLEAN withCommands);
NTSTATUS QmapCloseChannels(PQMAP_CONTEXT qmap);
NTSTATUS QmapRegisterEeCallback(PQMAP_CONTEXT qmap);
void QmapUnregisterEeCallback(PQMAP_CONTEXT qmap);

// Queues one receive buffer on 101 (106). STATUS_PORT_DISCONNECTED while the
// channel resets, STATUS_NO_MEMORY with 250 (32) posted already,
// STATUS_DEVICE_BUSY for a buffer the bus holds, STATUS_UNSUCCESSFUL when
// the bus refuses it.
NTSTATUS QmapSubmitDlBuffer(PQMAP_CONTEXT qmap, PQMAP_DL_BUFFER buffer, ULONG length);
NTSTATUS QmapSubmitDlCommandBuffer(PQMAP_CONTEXT qmap, PQMAP_DL_BUFFER buffer, ULONG length);
// Every buffer of the set that neither the bus nor the stack holds; the
// result of the last post made.
NTSTATUS QmapPostDlBuffers(PQMAP_CONTEXT qmap);
NTSTATUS QmapPostDlCommandBuffers(PQMAP_CONTEXT qmap);

// A sender takes a free uplink buffer, which is its alone until it submits
// it or gives it back: STATUS_UNSUCCESSFUL while the channel resets,
// STATUS_NO_MEMORY when none is free.
NTSTATUS QmapAcquireUlBuffer(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER* buffer);
void QmapReleaseUlBuffer(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER buffer);
// Queues `length` bytes of a taken buffer on 100 for `session`; refused
// (STATUS_UNSUCCESSFUL), the buffer goes back to the free list and the
// session's bytes in flight are as before.
NTSTATUS QmapSubmitUlBuffer(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER buffer, ULONG length, QMAP_SESSION_HANDLE session);
NTSTATUS QmapAcquireUlCommandBuffer(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER* buffer);
void QmapReleaseUlCommandBuffer(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER buffer);
NTSTATUS QmapSendUlCommand(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER buffer, ULONG length, QMAP_SESSION_HANDLE session);

// Resets the channels and waits up to CancelTimeout seconds for the resets;
// what is still held then is taken back without them.
NTSTATUS QmapFlushDataChannels(PQMAP_CONTEXT qmap);
NTSTATUS QmapFlushDfcChannels(PQMAP_CONTEXT qmap);
NTSTATUS QmapFlushAllChannels(PQMAP_CONTEXT qmap);

// Mission mode is back without a D3 cycle: the bus dropped what it held
// without completing it. The records are taken back, the downlink buffers
// posted again and the TX queues told; only while the device receives.
void QmapRestartDataChannels(PQMAP_CONTEXT qmap);
