// Public interface of the MHI bus driver: execution-environment values, the
// MHI_STATUS result codes with their printable names, the execution-environment
// callback object, the control device interface and the versioned bus
// interface with its transfer records. Kernel clients of the bus driver
// include this header; the records cross separately built drivers, so their
// layouts are fixed (checked below).
#pragma once

#include <nt/wdm.h>
#include <wdf/wdf.h>

#include <cstddef>

// ------------------------------------------------------------ MHI_STATUS
// Result of the bus driver's MHI operations and of its bus-interface slots.
enum MHI_STATUS : LONG {
    MHI_STATUS_SUCCESS = 0,
    MHI_STATUS_ERROR = 1,
    MHI_STATUS_DEV_NOT_FOUND = 2,
    MHI_STATUS_RING_FULL = 3,
    MHI_STATUS_RING_EMPTY = 4,
    MHI_STATUS_ALLOC_ERROR = 5,
    MHI_STATUS_OBJ_BUSY = 6,
    MHI_STATUS_DEVICE_NOT_READY = 7,
    MHI_STATUS_INACTIVE = 8,
    MHI_STATUS_INVALID_CHAN = 9,
    MHI_STATUS_CHAN_CMD_PENDING = 10,
    MHI_HW_CHAN_XFER_ERROR = 11,
    MHI_STATUS_XFERS_CANCELLED = static_cast<LONG>(0xC0000120),
    MHI_STATUS_LINK_DOWN = -1,
};

struct MHI_STATUS_NAME {
    LONG Value;
    PCSTR Name;
};
inline constexpr MHI_STATUS_NAME MhiStatusNames[] = {
    {MHI_STATUS_SUCCESS, "MHI_STATUS_SUCCESS"},
    {MHI_STATUS_ERROR, "MHI_STATUS_ERROR"},
    {MHI_STATUS_DEV_NOT_FOUND, "MHI_STATUS_DEV_NOT_FOUND"},
    {MHI_STATUS_RING_FULL, "MHI_STATUS_RING_FULL"},
    {MHI_STATUS_RING_EMPTY, "MHI_STATUS_RING_EMPTY"},
    {MHI_STATUS_ALLOC_ERROR, "MHI_STATUS_ALLOC_ERROR"},
    {MHI_STATUS_OBJ_BUSY, "MHI_STATUS_OBJ_BUSY"},
    {MHI_STATUS_DEVICE_NOT_READY, "MHI_STATUS_DEVICE_NOT_READY"},
    {MHI_STATUS_INACTIVE, "MHI_STATUS_INACTIVE"},
    {MHI_STATUS_INVALID_CHAN, "MHI_STATUS_INVALID_CHAN"},
    {MHI_STATUS_CHAN_CMD_PENDING, "MHI_STATUS_CHAN_CMD_PENDING"},
    {MHI_HW_CHAN_XFER_ERROR, "MHI_HW_CHAN_XFER_ERROR"},
    {MHI_STATUS_XFERS_CANCELLED, "MHI_STATUS_XFERS_CANCELLED"},
    {MHI_STATUS_LINK_DOWN, "MHI_STATUS_LINK_DOWN"},
};

// The printable name of a result; unknown values print as "MHI_STATUS_OUT_OF_BOUND".
inline constexpr PCSTR MhiStatusName(LONG status) {
    for (const MHI_STATUS_NAME& entry : MhiStatusNames)
        if (entry.Value == status) return entry.Name;
    return "MHI_STATUS_OUT_OF_BOUND";
}

// --------------------------------------------------------------- MHI_EE
// The modem's execution environment, as announced to clients.
enum MHI_EE : ULONG {
    MHI_EE_PBL = 0,   // primary boot loader
    MHI_EE_SBL = 1,   // secondary boot loader
    MHI_EE_AMSS = 2,  // mission mode
    MHI_EE_RDDM = 3,  // RAM dump
    MHI_EE_WFW = 4,
    MHI_EE_PT = 5,
    MHI_EE_EDL = 6,   // emergency download
    MHI_EE_FP = 7,    // flash programmer
    MHI_EE_UEFI = 8,
    MHI_EE_ERROR = 255,
};

// The printable name of an environment; unknown values print as "MHI_EE_OUT_OF_BOUND".
inline constexpr PCSTR MhiExecEnvName(ULONG ee) {
    constexpr PCSTR names[] = {"MHI_EE_PBL", "MHI_EE_SBL", "MHI_EE_AMSS", "MHI_EE_RDDM", "MHI_EE_WFW",
                               "MHI_EE_PT",  "MHI_EE_EDL", "MHI_EE_FP",   "MHI_EE_UEFI"};
    if (ee < RTL_NUMBER_OF(names)) return names[ee];
    return ee == MHI_EE_ERROR ? "MHI_EE_ERROR" : "MHI_EE_OUT_OF_BOUND";
}

// ---------------------------------------------------- announcements
// Named callback object on which every execution-environment change is
// announced: Argument1 = the MHI_EE value (pointer-sized), Argument2 = NULL.
// Clients open it with ExCreateCallback (Create = FALSE) and ExRegisterCallback.
#define MHI_EXEC_ENV_CALLBACK_NAME u"\\Callback\\MhiExecEnvNotification"

// ---------------------------------------------------- control device
// Device interface of the bus device's image-download and diagnostic I/O controls.
// {3A4D657C-0A42-4501-9627-BA1B76FFC39D}
inline constexpr GUID GUID_DEVINTERFACE_MHI_CONTROL = {
    0x3A4D657C, 0x0A42, 0x4501, {0x96, 0x27, 0xBA, 0x1B, 0x76, 0xFF, 0xC3, 0x9D}};

// ---------------------------------------------------- shared records
// The operating-system version as the bus driver reports it.
struct MHI_OS_VERSION {
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG BuildNumber;
    ULONG PlatformId;
};
using PMHI_OS_VERSION = MHI_OS_VERSION*;

// ---------------------------------------------------- channels and children
constexpr ULONG MHI_CHANNEL_RSC = 104;        // receive-coalesced data (V6 operations only)
constexpr ULONG MHI_RSC_BUFFER_SLOTS = 2048;  // buffer-table entries of channel 104

// Static child devices of the bus device; also the row of MhiRegisterExecEnvCallback.
enum MHI_CHILD : ULONG {
    MHI_CHILD_UDE = 0,   // USB device emulation
    MHI_CHILD_QMUX = 1,  // QMI message pipe
};
constexpr ULONG MHI_CHILD_COUNT = 2;

// Host line bits for MhiSetModemSignals.
constexpr ULONG MHI_LINE_STATE_DTR = 1u << 0;
constexpr ULONG MHI_LINE_STATE_RTS = 1u << 1;

// ---------------------------------------------------- handles
struct MHI_INSTANCE;        // one modem device instance of the bus driver
struct MHI_CHANNEL_RECORD;  // the bus driver's record of one open channel
using MHI_INSTANCE_HANDLE = MHI_INSTANCE*;
using MHI_CHANNEL_HANDLE = MHI_CHANNEL_RECORD*;

struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;

// ---------------------------------------------------- transfers
constexpr ULONG MHI_TRANSFER_FLAG_NOTIFY = 1u << 0;       // call the completion callback
constexpr ULONG MHI_TRANSFER_FLAG_NO_DOORBELL = 1u << 1;  // queue without ringing the doorbell

// Owned by the client; stays in place, unchanged, until it completes or its
// channel is reset (the bus driver keeps a pointer to it per ring element).
struct MHI_TRANSFER_REQUEST {
    MHI_CHANNEL_HANDLE Channel;
    ULONG64 Address;  // bus address; the whole buffer inside the host memory window
    ULONG Length;     // > 0
    ULONG Flags;
    ULONG BytesTransferred;  // written at completion
    ULONG Reserved0;
    PVOID Context;  // not NULL; returned in MHI_COMPLETION_INFO
    PVOID Reserved1;
};
using PMHI_TRANSFER_REQUEST = MHI_TRANSFER_REQUEST*;
static_assert(sizeof(MHI_TRANSFER_REQUEST) == 48);
static_assert(offsetof(MHI_TRANSFER_REQUEST, Address) == 8);
static_assert(offsetof(MHI_TRANSFER_REQUEST, Length) == 16);
static_assert(offsetof(MHI_TRANSFER_REQUEST, Flags) == 20);
static_assert(offsetof(MHI_TRANSFER_REQUEST, BytesTransferred) == 24);
static_assert(offsetof(MHI_TRANSFER_REQUEST, Context) == 32);

enum MHI_COMPLETION_KIND : ULONG {
    MHI_COMPLETION_KIND_TRANSFER = 0,
    MHI_COMPLETION_KIND_LINE_STATE = 1,
};

// What a completion callback receives; valid only during the call.
struct MHI_COMPLETION_INFO {
    PVOID Context;  // the request's Context (line state: the completion context)
    ULONG64 Address;
    ULONG BytesTransferred;  // summed over the request's ring elements
    LONG Status;             // MHI_STATUS_SUCCESS, or MHI_STATUS_XFERS_CANCELLED after a reset
    ULONG Kind;              // MHI_COMPLETION_KIND
    ULONG LineState;         // Kind 1: the modem's serial-state bits
    ULONG RscTag;            // channel 104: the coalescing tag of the event
    ULONG Reserved;
    PVOID CompletionContext;  // given to MhiOpenChannel
};
using PMHI_COMPLETION_INFO = MHI_COMPLETION_INFO*;
static_assert(sizeof(MHI_COMPLETION_INFO) == 48);
static_assert(offsetof(MHI_COMPLETION_INFO, BytesTransferred) == 16);
static_assert(offsetof(MHI_COMPLETION_INFO, Kind) == 24);
static_assert(offsetof(MHI_COMPLETION_INFO, RscTag) == 32);
static_assert(offsetof(MHI_COMPLETION_INFO, CompletionContext) == 40);

// Completion callbacks run on a bus-driver system thread at PASSIVE_LEVEL
// with no bus-driver lock held; they may queue new transfers.
using MHI_TRANSFER_COMPLETION_CALLBACK = void (*)(PMHI_COMPLETION_INFO completion);
using MHI_RESET_COMPLETION_CALLBACK = void (*)(PVOID context);
using MHI_EXEC_ENV_CALLBACK = void (*)(PVOID context, ULONG executionEnvironment);

struct MHI_HOST_MEM_WINDOW {
    ULONG64 Base;
    ULONG64 Size;
};
using PMHI_HOST_MEM_WINDOW = MHI_HOST_MEM_WINDOW*;

// ---------------------------------------------------- bus interface slots
using PFN_MHI_GET_INSTANCE = MHI_STATUS (*)(MHI_INSTANCE_HANDLE* instance, PULONG count);
using PFN_MHI_GET_HOST_MEM_WINDOW = MHI_STATUS (*)(MHI_INSTANCE_HANDLE instance, PMHI_HOST_MEM_WINDOW window);
using PFN_MHI_OPEN_CHANNEL = MHI_STATUS (*)(MHI_CHANNEL_HANDLE* channel, ULONG channelNumber,
                                            MHI_INSTANCE_HANDLE instance, MHI_TRANSFER_COMPLETION_CALLBACK completion,
                                            PVOID completionContext, MHI_RESET_COMPLETION_CALLBACK reset,
                                            PVOID resetContext);
using PFN_MHI_QUEUE_TRANSFER = MHI_STATUS (*)(PMHI_TRANSFER_REQUEST request);
using PFN_MHI_QUEUE_TRANSFERS = MHI_STATUS (*)(PMHI_TRANSFER_REQUEST requests, ULONG count);
using PFN_MHI_SET_MODEM_SIGNALS = MHI_STATUS (*)(MHI_CHANNEL_HANDLE channel, ULONG bits);
using PFN_MHI_RESET_CHANNEL = MHI_STATUS (*)(MHI_CHANNEL_HANDLE channel, MHI_RESET_COMPLETION_CALLBACK callback,
                                             PVOID context);
using PFN_MHI_REGISTER_EXEC_ENV_CALLBACK = MHI_STATUS (*)(MHI_INSTANCE_HANDLE instance, ULONG row,
                                                          MHI_EXEC_ENV_CALLBACK callback, PULONG currentEnvironment,
                                                          PVOID context);
using PFN_MHI_GET_OS_VERSION = NTSTATUS (*)(PMHI_OS_VERSION version);
using PFN_MHI_CLOSE_CHANNEL = MHI_STATUS (*)(MHI_CHANNEL_HANDLE channel);
using PFN_MHI_GET_PCI_IDS = MHI_STATUS (*)(MHI_INSTANCE_HANDLE instance, PULONG vendorId, PULONG deviceId);
using PFN_MHI_GET_MISSION_MODE_FLAGS = MHI_STATUS (*)(MHI_INSTANCE_HANDLE instance, LONG row, PULONG flags);
using PFN_MHI_FIND_INSTANCE_BY_DEVICE = MHI_STATUS (*)(WDFDEVICE device, MHI_INSTANCE_HANDLE* instance);
using PFN_MHI_GET_DMA_ADAPTERS = MHI_STATUS (*)(MHI_INSTANCE_HANDLE instance, PULONG alignment, PVOID reserved,
                                                PDMA_ADAPTER* readAdapter, PDMA_ADAPTER* writeAdapter);
using PFN_MHI_GET_SERIAL_NUMBER = MHI_STATUS (*)(MHI_INSTANCE_HANDLE instance, PULONG serialNumber);

// ---------------------------------------------------- bus interface records
// The standard interface header, then the slots. V2 to V5 each append slots;
// V6 has every V5 slot with the three coalescing-channel operations inserted
// after MhiOpenChannel, MhiQueueTransfers and MhiCloseChannel. Clients call
// InterfaceDereference with Context when they release their copy.
#define MHI_BUS_INTERFACE_HEADER                  \
    USHORT Size;                                  \
    USHORT Version;                               \
    PVOID Context; /* the bus driver's WDFDEVICE */ \
    PINTERFACE_REFERENCE InterfaceReference;      \
    PINTERFACE_DEREFERENCE InterfaceDereference;
#define MHI_BUS_INTERFACE_V1_SLOTS                                \
    PFN_MHI_GET_INSTANCE MhiGetInstance;                          \
    PFN_MHI_GET_HOST_MEM_WINDOW MhiGetHostMemWindow;              \
    PFN_MHI_OPEN_CHANNEL MhiOpenChannel;                          \
    PFN_MHI_QUEUE_TRANSFER MhiQueueTransfer;                      \
    PFN_MHI_QUEUE_TRANSFERS MhiQueueTransfers;                    \
    PFN_MHI_SET_MODEM_SIGNALS MhiSetModemSignals;                 \
    PFN_MHI_RESET_CHANNEL MhiResetChannel;                        \
    PFN_MHI_REGISTER_EXEC_ENV_CALLBACK MhiRegisterExecEnvCallback; \
    PFN_MHI_GET_OS_VERSION MhiGetOsVersion;                       \
    PFN_MHI_CLOSE_CHANNEL MhiCloseChannel;
#define MHI_BUS_INTERFACE_V2_SLOTS      \
    MHI_BUS_INTERFACE_V1_SLOTS          \
    PFN_MHI_GET_PCI_IDS MhiGetPciIds;   \
    PFN_MHI_GET_MISSION_MODE_FLAGS MhiGetMissionModeFlags;
#define MHI_BUS_INTERFACE_V3_SLOTS \
    MHI_BUS_INTERFACE_V2_SLOTS     \
    PFN_MHI_FIND_INSTANCE_BY_DEVICE MhiFindInstanceByDevice;
#define MHI_BUS_INTERFACE_V4_SLOTS \
    MHI_BUS_INTERFACE_V3_SLOTS     \
    PFN_MHI_GET_DMA_ADAPTERS MhiGetDmaAdapters;
#define MHI_BUS_INTERFACE_V5_SLOTS \
    MHI_BUS_INTERFACE_V4_SLOTS     \
    PFN_MHI_GET_SERIAL_NUMBER MhiGetSerialNumber;

struct MHI_BUS_INTERFACE_V1 {
    MHI_BUS_INTERFACE_HEADER
    MHI_BUS_INTERFACE_V1_SLOTS
};
struct MHI_BUS_INTERFACE_V2 {
    MHI_BUS_INTERFACE_HEADER
    MHI_BUS_INTERFACE_V2_SLOTS
};
struct MHI_BUS_INTERFACE_V3 {
    MHI_BUS_INTERFACE_HEADER
    MHI_BUS_INTERFACE_V3_SLOTS
};
struct MHI_BUS_INTERFACE_V4 {
    MHI_BUS_INTERFACE_HEADER
    MHI_BUS_INTERFACE_V4_SLOTS
};
struct MHI_BUS_INTERFACE_V5 {
    MHI_BUS_INTERFACE_HEADER
    MHI_BUS_INTERFACE_V5_SLOTS
};
struct MHI_BUS_INTERFACE_V6 {
    MHI_BUS_INTERFACE_HEADER
    PFN_MHI_GET_INSTANCE MhiGetInstance;
    PFN_MHI_GET_HOST_MEM_WINDOW MhiGetHostMemWindow;
    PFN_MHI_OPEN_CHANNEL MhiOpenChannel;
    PFN_MHI_OPEN_CHANNEL MhiOpenRscChannel;
    PFN_MHI_QUEUE_TRANSFER MhiQueueTransfer;
    PFN_MHI_QUEUE_TRANSFERS MhiQueueTransfers;
    PFN_MHI_QUEUE_TRANSFER MhiQueueRscTransfer;
    PFN_MHI_SET_MODEM_SIGNALS MhiSetModemSignals;
    PFN_MHI_RESET_CHANNEL MhiResetChannel;
    PFN_MHI_REGISTER_EXEC_ENV_CALLBACK MhiRegisterExecEnvCallback;
    PFN_MHI_GET_OS_VERSION MhiGetOsVersion;
    PFN_MHI_CLOSE_CHANNEL MhiCloseChannel;
    PFN_MHI_CLOSE_CHANNEL MhiCloseRscChannel;
    PFN_MHI_GET_PCI_IDS MhiGetPciIds;
    PFN_MHI_GET_MISSION_MODE_FLAGS MhiGetMissionModeFlags;
    PFN_MHI_FIND_INSTANCE_BY_DEVICE MhiFindInstanceByDevice;
    PFN_MHI_GET_DMA_ADAPTERS MhiGetDmaAdapters;
    PFN_MHI_GET_SERIAL_NUMBER MhiGetSerialNumber;
};
#undef MHI_BUS_INTERFACE_HEADER
#undef MHI_BUS_INTERFACE_V1_SLOTS
#undef MHI_BUS_INTERFACE_V2_SLOTS
#undef MHI_BUS_INTERFACE_V3_SLOTS
#undef MHI_BUS_INTERFACE_V4_SLOTS
#undef MHI_BUS_INTERFACE_V5_SLOTS
using PMHI_BUS_INTERFACE_V1 = MHI_BUS_INTERFACE_V1*;
using PMHI_BUS_INTERFACE_V2 = MHI_BUS_INTERFACE_V2*;
using PMHI_BUS_INTERFACE_V3 = MHI_BUS_INTERFACE_V3*;
using PMHI_BUS_INTERFACE_V4 = MHI_BUS_INTERFACE_V4*;
using PMHI_BUS_INTERFACE_V5 = MHI_BUS_INTERFACE_V5*;
using PMHI_BUS_INTERFACE_V6 = MHI_BUS_INTERFACE_V6*;

static_assert(sizeof(MHI_BUS_INTERFACE_V1) == 112);
static_assert(sizeof(MHI_BUS_INTERFACE_V2) == 128);
static_assert(sizeof(MHI_BUS_INTERFACE_V3) == 136);
static_assert(sizeof(MHI_BUS_INTERFACE_V4) == 144);
static_assert(sizeof(MHI_BUS_INTERFACE_V5) == 152);
static_assert(sizeof(MHI_BUS_INTERFACE_V6) == 176);
static_assert(offsetof(MHI_BUS_INTERFACE_V1, Context) == 8);
static_assert(offsetof(MHI_BUS_INTERFACE_V1, MhiGetInstance) == 32);
static_assert(offsetof(MHI_BUS_INTERFACE_V5, MhiGetSerialNumber) == 144);
static_assert(offsetof(MHI_BUS_INTERFACE_V6, MhiOpenRscChannel) == 56);
static_assert(offsetof(MHI_BUS_INTERFACE_V6, MhiGetSerialNumber) == 168);

// {5F0B1C8C-821F-4E9C-87DD-B48DFF382564}
inline constexpr GUID GUID_MHI_BUS_INTERFACE_V1 = {
    0x5F0B1C8C, 0x821F, 0x4E9C, {0x87, 0xDD, 0xB4, 0x8D, 0xFF, 0x38, 0x25, 0x64}};
// {8423EE14-80EC-4897-8989-C94826E00455}
inline constexpr GUID GUID_MHI_BUS_INTERFACE_V2 = {
    0x8423EE14, 0x80EC, 0x4897, {0x89, 0x89, 0xC9, 0x48, 0x26, 0xE0, 0x04, 0x55}};
// {00C968A8-B35C-4834-A96B-5410D3E6F05D}
inline constexpr GUID GUID_MHI_BUS_INTERFACE_V3 = {
    0x00C968A8, 0xB35C, 0x4834, {0xA9, 0x6B, 0x54, 0x10, 0xD3, 0xE6, 0xF0, 0x5D}};
// {3E3277FB-72AE-4E87-8B1E-086081E49596}
inline constexpr GUID GUID_MHI_BUS_INTERFACE_V4 = {
    0x3E3277FB, 0x72AE, 0x4E87, {0x8B, 0x1E, 0x08, 0x60, 0x81, 0xE4, 0x95, 0x96}};
// {41D324AB-8FA2-412F-AD53-9E4EA514C43A}
inline constexpr GUID GUID_MHI_BUS_INTERFACE_V5 = {
    0x41D324AB, 0x8FA2, 0x412F, {0xAD, 0x53, 0x9E, 0x4E, 0xA5, 0x14, 0xC4, 0x3A}};
// {82A525A3-BCE3-4222-9365-D34A3251C726}
inline constexpr GUID GUID_MHI_BUS_INTERFACE_V6 = {
    0x82A525A3, 0xBCE3, 0x4222, {0x93, 0x65, 0xD3, 0x4A, 0x32, 0x51, 0xC7, 0x26}};
