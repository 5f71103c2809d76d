// I/O controls of the MHI bus driver's control device (GUID_DEVINTERFACE_MHI_CONTROL,
// also reached through the bus device's children): the image-download group
// (function codes 0x900-0x9FF) and the diagnostic group (0xA00-0xA20), with
// the records they return. Usable from user mode: it needs only the base types.
//
// Every code is METHOD_BUFFERED with FILE_ANY_ACCESS. A buffer marked
// "exactly n" must be n bytes; a diagnostic request whose buffers have another
// size completes with STATUS_SUCCESS and no data. Channel and event-ring
// numbers travel as decimal ASCII text padded with NUL to the input length
// (channel 100: '1' '0' '0' '\0'). All records are little-endian.
#pragma once

#include <nt/devioctl.h>
#include <nt/types.h>

#include <cstddef>

#define MHI_IOCTL_DEVICE_TYPE 0x00000004
#define MHI_CTL_CODE(function) CTL_CODE(MHI_IOCTL_DEVICE_TYPE, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)
// The function code of an I/O control code.
#define MHI_IOCTL_FUNCTION(code) (((code) >> 2) & 0xFFF)

// Function-code groups.
#define MHI_IOCTL_BOOT_FIRST 0x900  // image download
#define MHI_IOCTL_BOOT_LAST 0x9FF
#define MHI_IOCTL_DIAG_FIRST 0xA00  // diagnostics
#define MHI_IOCTL_DIAG_LAST 0xA20

// ------------------------------------------------------------ image download
// Out: exactly MHI_BHI_REGISTERS. STATUS_INVALID_DEVICE_STATE unless the boot
// host interface reports PBL (0) or emergency download (6).
#define IOCTL_MHI_GET_BHI_REGISTERS MHI_CTL_CODE(0x900)  // 0x42400
// In: the image (not empty); no output, no bytes reported back. Blocks until
// the boot loader answered (at most 5 s). STATUS_INVALID_DEVICE_STATE outside
// PBL and emergency download.
#define IOCTL_MHI_DOWNLOAD_IMAGE MHI_CTL_CODE(0x901)  // 0x42404

// --------------------------------------------------------------- diagnostics
#define IOCTL_MHI_GET_BUS_INTERFACE_V1 MHI_CTL_CODE(0xA00)  // out: exactly 112, an MHI_BUS_INTERFACE_V1 (Context not set)
#define IOCTL_MHI_GET_BUS_INTERFACE_V2 MHI_CTL_CODE(0xA01)  // out: exactly 128, an MHI_BUS_INTERFACE_V2 (Context not set)
#define IOCTL_MHI_NOP MHI_CTL_CODE(0xA03)
#define IOCTL_MHI_TRIGGER_EDL MHI_CTL_CODE(0xA04)  // modem to emergency download
#define IOCTL_MHI_SOC_RESET MHI_CTL_CODE(0xA05)
#define IOCTL_MHI_GET_EXEC_ENV MHI_CTL_CODE(0xA06)       // out: exactly 4, the recorded MHI_EE
#define IOCTL_MHI_GET_INSTANCE_MASK MHI_CTL_CODE(0xA07)  // out: exactly 4, the driver's instance index mask
#define IOCTL_MHI_GET_STATUS MHI_CTL_CODE(0xA09)         // out: exactly MHI_DIAG_STATUS
#define IOCTL_MHI_GET_COUNTERS MHI_CTL_CODE(0xA0A)       // out: exactly MHI_DIAG_COUNTERS
#define IOCTL_MHI_GET_COMMAND_RING MHI_CTL_CODE(0xA0B)   // out: exactly MHI_DIAG_COMMAND_RING
#define IOCTL_MHI_GET_CHANNEL_INFO MHI_CTL_CODE(0xA0C)   // in: exactly 4, channel text; out: exactly MHI_DIAG_CHANNEL_INFO
#define IOCTL_MHI_GET_EVENT_RING_INFO MHI_CTL_CODE(0xA0D)  // in: exactly 1, ring text; out: exactly MHI_DIAG_EVENT_RING_INFO
#define IOCTL_MHI_GET_DB_MODE_INFO MHI_CTL_CODE(0xA0E)   // out: exactly MHI_DIAG_DB_MODE_INFO
#define IOCTL_MHI_GET_THREAD_STATES MHI_CTL_CODE(0xA0F)  // out: exactly MHI_DIAG_THREAD_STATES
#define IOCTL_MHI_POST_SYS_ERR MHI_CTL_CODE(0xA10)
#define IOCTL_MHI_POST_READY MHI_CTL_CODE(0xA11)
#define IOCTL_MHI_SET_M3 MHI_CTL_CODE(0xA12)
#define IOCTL_MHI_ENTER_LOW_POWER MHI_CTL_CODE(0xA13)  // S0 idle, D3cold excluded
#define IOCTL_MHI_ENTER_LOW_POWER_D3COLD MHI_CTL_CODE(0xA14)  // S0 idle, D3cold allowed
#define IOCTL_MHI_EXIT_LOW_POWER MHI_CTL_CODE(0xA15)
#define IOCTL_MHI_CLEAR_COUNTERS MHI_CTL_CODE(0xA16)  // zeroes the MHI_DIAG_COUNTERS counters
#define IOCTL_MHI_RESET_CHANNEL MHI_CTL_CODE(0xA17)   // in: exactly 4, channel text
#define IOCTL_MHI_RING_CHANNEL_DOORBELL MHI_CTL_CODE(0xA18)  // in: exactly 4, channel text
#define IOCTL_MHI_RING_EVENT_DOORBELL MHI_CTL_CODE(0xA19)    // in: exactly 4, ring text
#define IOCTL_MHI_GET_REGISTERS MHI_CTL_CODE(0xA1A)          // out: exactly MHI_DIAG_REGISTERS (no wake word)
#define IOCTL_MHI_GET_PCIE_LINK_STATUS MHI_CTL_CODE(0xA1B)   // out: exactly MHI_DIAG_PCIE_LINK_STATUS
#define IOCTL_MHI_REQUEST_M0 MHI_CTL_CODE(0xA1C)
#define IOCTL_MHI_DEVICE_WAKE_CLEAR MHI_CTL_CODE(0xA1D)
#define IOCTL_MHI_GET_REGISTERS_WAKE MHI_CTL_CODE(0xA1E)  // out: exactly MHI_DIAG_REGISTERS (with the wake word)
#define IOCTL_MHI_DEVICE_WAKE_SET MHI_CTL_CODE(0xA1F)
#define IOCTL_MHI_RESERVED MHI_CTL_CODE(0xA20)  // out: exactly 240004; no function (STATUS_UNSUCCESSFUL)
// Unknown codes of either group: STATUS_INVALID_PARAMETER. A diagnostic request
// finding the link lost (MHISTATUS all ones): STATUS_UNSUCCESSFUL. Other
// function codes go down to the PCI bus driver.

// Buffer sizes of the records not defined here.
#define MHI_IOCTL_BUS_INTERFACE_V1_BYTES 112
#define MHI_IOCTL_BUS_INTERFACE_V2_BYTES 128
#define MHI_IOCTL_CHANNEL_TEXT_BYTES 4
#define MHI_IOCTL_EVENT_RING_TEXT_BYTES 1
#define MHI_IOCTL_RING_DOORBELL_TEXT_BYTES 4
#define MHI_IOCTL_RESERVED_BYTES 240004

// --------------------------------------------------------------- records
// The boot host interface registers: word k (0-72) is the register at BHI
// offset 4k; word 73 repeats the one at 0xC4.
#define MHI_BHI_REGISTER_WORDS 74
#define MHI_BHI_WORD_VERSION_MINOR 0  // BHI offset 0x00
#define MHI_BHI_WORD_VERSION_MAJOR 1  // BHI offset 0x04
#define MHI_BHI_WORD_INTVEC 8         // BHI offset 0x20
#define MHI_BHI_WORD_EXECENV 10       // BHI offset 0x28
#define MHI_BHI_WORD_SERIALNU 16      // BHI offset 0x40
struct MHI_BHI_REGISTERS {
    ULONG Words[MHI_BHI_REGISTER_WORDS];
};
static_assert(sizeof(MHI_BHI_REGISTERS) == 296);

struct MHI_DIAG_STATUS {
    ULONG DeviceId;  // PCI device identifier
    USHORT MhiState;  // host MHI state
    USHORT ExecEnv;   // recorded MHI_EE
    ULONG64 BusyMask;
    ULONG64 ControlHostAddress;
    ULONG64 ControlBusAddress;
    ULONG MhiVersion;  // MHIVER as read when the registers were programmed
    ULONG Reserved;
    ULONG64 RegisterBase;
    ULONG64 HostMemBase;
    ULONG64 HostMemSize;
    ULONG64 InactivityPeriodMs;
    ULONG ChannelSlots;
    ULONG EventRings;
};
static_assert(sizeof(MHI_DIAG_STATUS) == 80);
static_assert(offsetof(MHI_DIAG_STATUS, MhiState) == 4);
static_assert(offsetof(MHI_DIAG_STATUS, BusyMask) == 8);
static_assert(offsetof(MHI_DIAG_STATUS, MhiVersion) == 32);
static_assert(offsetof(MHI_DIAG_STATUS, RegisterBase) == 40);
static_assert(offsetof(MHI_DIAG_STATUS, InactivityPeriodMs) == 64);
static_assert(offsetof(MHI_DIAG_STATUS, EventRings) == 76);

// Indexes of MHI_DIAG_COUNTERS::Counters.
enum MHI_DIAG_COUNTER : ULONG {
    MHI_COUNTER_DEVICE_RECOVERIES = 0,  // not reported (always 0)
    MHI_COUNTER_MHI_RESETS = 1,
    MHI_COUNTER_CHANNEL_COMMANDS = 2,
    MHI_COUNTER_PRIMARY_TRANSFER_EVENTS = 3,    // transfer events on the primary event ring
    MHI_COUNTER_CH101_104_TRANSFER_EVENTS = 4,  // ... on the ring of channels 101 and 104
    MHI_COUNTER_CH100_TRANSFER_EVENTS = 5,      // ... on the ring of channel 100
    MHI_COUNTER_COMMAND_COMPLETION_EVENTS = 6,
    MHI_COUNTER_STATE_CHANGE_EVENTS = 7,
    MHI_COUNTER_EXEC_ENV_CHANGE_EVENTS = 8,
    MHI_COUNTER_UNKNOWN_EVENTS = 9,
    MHI_COUNTER_M3_REQUESTS = 10,
    MHI_COUNTER_M2_REQUESTS = 11,
    MHI_COUNTER_M0_REQUESTS = 12,
    MHI_COUNTER_WATCHDOG_EXPIRIES = 13,
    MHI_COUNTER_SYS_ERR_EVENTS = 14,
    MHI_COUNTER_READY_EVENTS = 15,
    MHI_COUNTER_M0_EVENTS = 16,
    MHI_COUNTER_M1_EVENTS = 17,
    MHI_COUNTER_M2_EVENTS = 18,
    MHI_COUNTER_M3_EVENTS = 19,
    MHI_COUNTER_STATE6_EVENTS = 20,
    MHI_COUNTER_POWER_REFERENCES_RELEASED = 21,
    MHI_COUNTER_POWER_REFERENCES_TAKEN = 22,
    MHI_COUNTER_S0_IDLE_ENABLED_NO_D3COLD = 23,
    MHI_COUNTER_S0_IDLE_ENABLED = 24,
    MHI_COUNTER_S0_IDLE_DISABLED = 25,
    MHI_COUNTER_MSI_VECTOR_0 = 26,  // interrupts on MSI vector n at 26 + n
    MHI_DIAG_MSI_VECTORS = 16,
    MHI_DIAG_COUNTER_COUNT = 42,
};
struct MHI_DIAG_COUNTERS {
    ULONG64 Counters[MHI_DIAG_COUNTER_COUNT];
};
static_assert(sizeof(MHI_DIAG_COUNTERS) == 336);
static_assert(MHI_COUNTER_MSI_VECTOR_0 + MHI_DIAG_MSI_VECTORS == MHI_DIAG_COUNTER_COUNT);

// Pointers are bus addresses; indexes count 16-byte elements from the base;
// types are bits 16-23 of the element's control word.
struct MHI_DIAG_COMMAND_RING {
    ULONG64 RingBase;
    ULONG64 ReadPointer;
    ULONG64 WritePointer;
    ULONG64 RingLength;  // bytes
    ULONG ReadIndex;
    ULONG WriteIndex;
    ULONG ReadElementType;
    ULONG WriteElementType;
};
static_assert(sizeof(MHI_DIAG_COMMAND_RING) == 48);
static_assert(offsetof(MHI_DIAG_COMMAND_RING, ReadIndex) == 32);
static_assert(offsetof(MHI_DIAG_COMMAND_RING, WriteElementType) == 44);

struct MHI_DIAG_CHANNEL_INFO {
    ULONG64 RingBase;
    ULONG64 ReadPointer;
    ULONG64 WritePointer;
    ULONG64 RingLength;
    ULONG ReadIndex;
    ULONG WriteIndex;
    USHORT ChannelState;    // CHSTATE of the device-visible context
    USHORT PendingCommand;  // command code, 0 when none
    ULONG FreeElements;
    ULONG64 QueuedRequests;
    ULONG64 DoorbellWrites;
    ULONG64 CompletedSuccess;        // code 1
    ULONG64 CompletedEndOfBlock;     // code 4
    ULONG64 CompletedEndOfTransfer;  // code 2
    ULONG64 CompletedOverflow;       // code 3
    ULONG64 TransferEvents;
    ULONG64 CallbacksMade;
};
static_assert(sizeof(MHI_DIAG_CHANNEL_INFO) == 112);
static_assert(offsetof(MHI_DIAG_CHANNEL_INFO, ChannelState) == 40);
static_assert(offsetof(MHI_DIAG_CHANNEL_INFO, PendingCommand) == 42);
static_assert(offsetof(MHI_DIAG_CHANNEL_INFO, FreeElements) == 44);
static_assert(offsetof(MHI_DIAG_CHANNEL_INFO, QueuedRequests) == 48);
static_assert(offsetof(MHI_DIAG_CHANNEL_INFO, CallbacksMade) == 104);

struct MHI_DIAG_EVENT_RING_INFO {
    ULONG64 RingBase;
    ULONG64 ReadPointer;
    ULONG64 WritePointer;
    ULONG64 RingLength;
    ULONG ReadIndex;
    ULONG WriteIndex;
    ULONG Moderation;  // the ring's interrupt-moderation value
    ULONG Reserved;
    ULONG64 DoorbellWrites;
};
static_assert(sizeof(MHI_DIAG_EVENT_RING_INFO) == 56);
static_assert(offsetof(MHI_DIAG_EVENT_RING_INFO, Moderation) == 40);
static_assert(offsetof(MHI_DIAG_EVENT_RING_INFO, DoorbellWrites) == 48);

struct MHI_DIAG_DB_MODE_INFO {
    ULONG64 DoorbellModeEvents;  // transfer events with code 6 (DB_MODE)
    ULONG64 OutOfBufferEvents;   // transfer events with code 5 (OOB)
    UCHAR Channel100DoorbellMode;
    UCHAR Channel101DoorbellMode;
    UCHAR Reserved[6];
};
static_assert(sizeof(MHI_DIAG_DB_MODE_INFO) == 24);
static_assert(offsetof(MHI_DIAG_DB_MODE_INFO, Channel100DoorbellMode) == 16);
static_assert(offsetof(MHI_DIAG_DB_MODE_INFO, Channel101DoorbellMode) == 17);

// Worker threads 0-3; a thread outside the instance's thread mask reads 0.
// States: 0 not running, 1 idle, 2 busy, 3 paused.
struct MHI_DIAG_THREAD_STATES {
    USHORT State[4];
};
static_assert(sizeof(MHI_DIAG_THREAD_STATES) == 8);

struct MHI_DIAG_REGISTERS {
    ULONG Reserved;  // 0
    ULONG DeviceId;  // PCI identifiers
    ULONG VendorId;
    ULONG ModemMhiState;  // MHISTATUS bits 8-15
    ULONG DeviceWake;     // IOCTL_MHI_GET_REGISTERS_WAKE only, else 0
};
static_assert(sizeof(MHI_DIAG_REGISTERS) == 20);
static_assert(offsetof(MHI_DIAG_REGISTERS, ModemMhiState) == 12);
static_assert(offsetof(MHI_DIAG_REGISTERS, DeviceWake) == 16);

// From the PCI configuration space; fields of a capability the function does
// not have read 0.
struct MHI_DIAG_PCIE_LINK_STATUS {
    USHORT VendorId;
    USHORT DeviceId;
    UCHAR PmeFromD3Hot;   // PMC bit 14
    UCHAR PmeFromD3Cold;  // PMC bit 15
    USHORT PowerState;    // PMCSR bits 0-1
    USHORT PmeEnable;     // PMCSR bit 8
    USHORT DeviceType;    // header type (1 bridge, 2 CardBus, else 0), or the PCI Express device/port type
    USHORT InterruptMessageNumber;
    USHORT Reserved;
    ULONG L0sAcceptableLatency;
    ULONG L1AcceptableLatency;
    ULONG MaxLinkSpeed;
    ULONG MaxLinkWidth;
    ULONG AspmSupport;
    ULONG L0sExitLatency;
    ULONG L1ExitLatency;
    USHORT CurrentLinkSpeed;
    USHORT NegotiatedLinkWidth;
};
static_assert(sizeof(MHI_DIAG_PCIE_LINK_STATUS) == 48);
static_assert(offsetof(MHI_DIAG_PCIE_LINK_STATUS, PmeFromD3Hot) == 4);
static_assert(offsetof(MHI_DIAG_PCIE_LINK_STATUS, PowerState) == 6);
static_assert(offsetof(MHI_DIAG_PCIE_LINK_STATUS, DeviceType) == 10);
static_assert(offsetof(MHI_DIAG_PCIE_LINK_STATUS, InterruptMessageNumber) == 12);
static_assert(offsetof(MHI_DIAG_PCIE_LINK_STATUS, L0sAcceptableLatency) == 16);
static_assert(offsetof(MHI_DIAG_PCIE_LINK_STATUS, L1ExitLatency) == 40);
static_assert(offsetof(MHI_DIAG_PCIE_LINK_STATUS, CurrentLinkSpeed) == 44);
static_assert(offsetof(MHI_DIAG_PCIE_LINK_STATUS, NegotiatedLinkWidth) == 46);
