// The control buffer's layout, the ring and context tables built on it, the
// filling of the contexts and the programming of the modem's registers.
#pragma once

#include "MhiCore.h"

struct DEVICE_CONTEXT;
using PDEVICE_CONTEXT = DEVICE_CONTEXT*;

// Context kinds of MhiFillContext.
enum MHI_CONTEXT_KIND : ULONG {
    MHI_CONTEXT_COMMAND = 0,
    MHI_CONTEXT_CHANNEL = 1,
    MHI_CONTEXT_EVENT = 2,
};

// MhiProgramRegisters result when MHIREGLEN reads all ones.
constexpr ULONG MHI_PROGRAM_LINK_LOST = 0xFFFFFFFF;

// Layout of the control buffer, in bytes from its start: 128 transfer rings,
// the event rings (ring 2 of double length), the command ring, the channel
// context array, the event-ring context array and the command-ring context.
ULONG64 MhiEventRingElements(const MHI_RING_LAYOUT* layout, ULONG ring);
ULONG64 MhiChannelRingOffset(const MHI_RING_LAYOUT* layout, ULONG slot);
ULONG64 MhiEventRingOffset(const MHI_RING_LAYOUT* layout, ULONG ring);
ULONG64 MhiCommandRingOffset(const MHI_RING_LAYOUT* layout);
ULONG64 MhiChannelContextsOffset(const MHI_RING_LAYOUT* layout);
ULONG64 MhiEventContextsOffset(const MHI_RING_LAYOUT* layout);
ULONG64 MhiCommandContextOffset(const MHI_RING_LAYOUT* layout);
ULONG64 MhiControlBufferMinimumLength(const MHI_RING_LAYOUT* layout);

// Binds the core to its instance and the mapped register space.
void MhiInitializeCore(PMHI_CORE core, PMHI_INSTANCE instance, PUCHAR registerBase, ULONG registerLength);
// Takes the control buffer's host address, bus address and length.
MHI_STATUS MhiAttachControlBuffer(PMHI_CORE core, PDEVICE_CONTEXT deviceContext);
// Fills the ring address table and allocates the shadows and per-slot and
// per-ring records. MHI_STATUS_ALLOC_ERROR on an allocation failure;
// MHI_STATUS_ERROR for a layout the control buffer cannot hold.
MHI_STATUS MhiAllocateRingTables(PMHI_CORE core);
// Frees what MhiAllocateRingTables allocated but the channel records; safe to repeat.
void MhiFreeRingTables(PMHI_CORE core);
// The channel records (the clients' channel handles) go with the instance
// record, after the last channel is closed; safe to repeat.
void MhiFreeChannelRecords(PMHI_CORE core);
// Command and line-state mutexes, channel-slot and event-ring spin locks, low-power spin lock.
MHI_STATUS MhiInitializeInstanceLocks(PMHI_CORE core);
// Fills one context (command ring, channel slot or event ring) with its ring
// and pointers at the ring base; an unconfigured channel slot is left as is.
void MhiFillContext(PMHI_CORE core, PMHI_RING_CONTEXT context, MHI_CONTEXT_KIND kind, ULONG index);
// Fills every device-visible context and copies each into its shadow.
void MhiFillAllContexts(PMHI_CORE core);
// Ready-time programming: 0, 1 (MHIREGLEN not 0x100, or doorbell arrays the
// register space cannot hold), MHI_PROGRAM_LINK_LOST.
ULONG MhiProgramRegisters(PMHI_CORE core);
// Waits up to 10 s (50 ms steps, platform clock) for MHICFG to read other
// than all ones: MHI_STATUS_SUCCESS, or MHI_STATUS_ERROR once the time is
// spent, even when the last read answered.
MHI_STATUS MhiWaitForModemRegisters(PMHI_CORE core);
// Per-operation setup once the instance is built: EE PBL, doorbell mode on
// for every configured slot, the busy-bit table, an empty coalescing table.
void MhiPrepareCoreForOperation(PMHI_CORE core);

// Address conversion inside the control buffer.
ULONG64 MhiBusAddress(PMHI_CORE core, const void* host);
// Host address of [bus, bus + length), or NULL when it is not inside the control buffer.
PUCHAR MhiHostAddress(PMHI_CORE core, ULONG64 bus, ULONG64 length);

// Register access; each preceded by a full data synchronisation barrier.
ULONG MhiReadRegister(PMHI_CORE core, ULONG offset);
void MhiWriteRegister(PMHI_CORE core, ULONG offset, ULONG value);
void MhiWriteRegister64(PMHI_CORE core, ULONG offset, ULONG64 value);
