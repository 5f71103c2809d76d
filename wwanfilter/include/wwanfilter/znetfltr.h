// The MBIM/QMAP channel filter as the function driver above it sees it: the
// MBIM query interface over channels 12/13 and the QMAP data-channel
// interface over channels 100, 101, 105, 106 and 104, with the records both
// exchange. Layouts are fixed (64-bit); the asserts check them byte by byte.
#pragma once

#include <wdf/wdf.h>

#include <cstddef>

// {98305ACF-3622-4E5C-A99F-202093147827}
inline constexpr GUID GUID_DEVINTERFACE_ZNET_FLTR = {
    0x98305ACF, 0x3622, 0x4E5C, {0xA9, 0x9F, 0x20, 0x20, 0x93, 0x14, 0x78, 0x27}};
// {1403C86E-A970-488E-B07A-8CA481247057}
inline constexpr GUID GUID_ZNET_FLTR_MBIM_INTERFACE = {
    0x1403C86E, 0xA970, 0x488E, {0xB0, 0x7A, 0x8C, 0xA4, 0x81, 0x24, 0x70, 0x57}};
// {CD3157E5-CC62-4967-AA23-7191685C9419}: query interface and device-interface class.
inline constexpr GUID GUID_ZNET_FLTR_QMAP_INTERFACE = {
    0xCD3157E5, 0xCC62, 0x4967, {0xAA, 0x23, 0x71, 0x91, 0x68, 0x5C, 0x94, 0x19}};

constexpr USHORT ZNET_FLTR_INTERFACE_VERSION = 1;
// A message of exactly 4096 bytes still passes. The lengths are USHORT and could express up to
// 65,535, so the type alone does not enforce the limit.
constexpr ULONG ZNET_FLTR_MAX_MESSAGE = 4096;  // MBIM, either way
// The number of asynchronous sends that can be outstanding: with 24 under way the next is refused
// until one completes.
constexpr ULONG ZNET_FLTR_SEND_DESCRIPTORS = 24;
// Error severity, so NT_SUCCESS is false; the QMAP Open returns it for a null handle pointer.
constexpr NTSTATUS STATUS_INVALID_ADDRESS = static_cast<NTSTATUS>(0xC0000141);
// SubmitTransfer on a slot whose transfer has not completed yet.
constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011);

// ------------------------------------------------------------ MBIM
enum ZNET_FLTR_NOTIFY_TYPE : ULONG {
    // The types a notification callback receives. They overlap in range with the control codes
    // below but are a separate numbering: 1 and 3 answer the control codes 0 and 2, and only type
    // 7 is about the modem's state, with a ZNET_FLTR_DEVICE_STATUS as payload.
    ZNET_FLTR_NOTIFY_ENABLED = 1,
    ZNET_FLTR_NOTIFY_DISABLED = 3,
    ZNET_FLTR_NOTIFY_DEVICE_STATUS = 7,
};
// The codes Control accepts. The values have gaps, and a number in a gap, such as 1 or 3, is
// refused with STATUS_UNSUCCESSFUL.
enum ZNET_FLTR_CONTROL : ULONG {
    // Makes the filter send ZNET_FLTR_NOTIFY_ENABLED to the registered routine;
    // ZNET_FLTR_CONTROL_DISABLE does the same with ZNET_FLTR_NOTIFY_DISABLED.
    ZNET_FLTR_CONTROL_ENABLE = 0,
    ZNET_FLTR_CONTROL_DISABLE = 2,
    ZNET_FLTR_CONTROL_HOLD = 5,     // D0 entry and exit leave the channels alone
    // Ends a hold, so that the next D0 exit stops the channels again.
    ZNET_FLTR_CONTROL_RELEASE = 6,
    // Stops the channels and cancels the sends still outstanding; when they are already stopped it
    // succeeds and does nothing.
    ZNET_FLTR_CONTROL_STOP = 8,
};
// MBIM numbering, where mission mode is 0. The QMAP callback reports the same condition as 1, so
// the two sets of state constants must not be mixed.
constexpr ULONG ZNET_FLTR_STATE_MISSION_MODE = 0;
constexpr ULONG ZNET_FLTR_STATE_NOT_READY = 2;

// Filled by GetDeviceStatus and also sent as the payload of ZNET_FLTR_NOTIFY_DEVICE_STATUS. Four
// ULONGs without padding make the 16 bytes reported in Size.
struct ZNET_FLTR_DEVICE_STATUS {
    ULONG Version;  // 1
    ULONG Size;     // 16
    ULONG Reserved;
    ULONG State;    // ZNET_FLTR_STATE_*
};
static_assert(sizeof(ZNET_FLTR_DEVICE_STATUS) == 16 && offsetof(ZNET_FLTR_DEVICE_STATUS, State) == 12);

using ZNET_FLTR_NOTIFY_CALLBACK = void (*)(PVOID context, ULONG type, PVOID payload, ULONG payloadSize);
using ZNET_FLTR_RECEIVE_CALLBACK = void (*)(PVOID context, PVOID buffer, USHORT length);
using ZNET_FLTR_SEND_COMPLETE_CALLBACK = void (*)(PVOID context, NTSTATUS status);

using PFN_ZNET_FLTR_GET_DEVICE_STATUS = NTSTATUS (*)(WDFDEVICE device, ZNET_FLTR_DEVICE_STATUS* status);
using PFN_ZNET_FLTR_REGISTER_NOTIFICATION = NTSTATUS (*)(WDFDEVICE device, ZNET_FLTR_NOTIFY_CALLBACK routine,
                                                         PVOID context);
using PFN_ZNET_FLTR_CONTROL = NTSTATUS (*)(WDFDEVICE device, ULONG code);
using PFN_ZNET_FLTR_SEND_SYNC = NTSTATUS (*)(WDFDEVICE device, PVOID buffer, USHORT length, UCHAR timeoutSeconds);
using PFN_ZNET_FLTR_SEND_ASYNC = NTSTATUS (*)(WDFDEVICE device, PVOID buffer, USHORT length,
                                              ZNET_FLTR_SEND_COMPLETE_CALLBACK routine, PVOID context);
using PFN_ZNET_FLTR_REGISTER_RECEIVE = NTSTATUS (*)(WDFDEVICE device, ZNET_FLTR_RECEIVE_CALLBACK routine,
                                                    PVOID context);

// Every routine takes Context (the filter's WDFDEVICE) first.
struct ZNET_FLTR_MBIM_INTERFACE {
    // Two USHORTs and four bytes of padding put Context at 8; nine pointers from there on give 8 +
    // 9 × 8 = 80.
    USHORT Size;  // 80
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;      // NULL
    PINTERFACE_DEREFERENCE InterfaceDereference;  // NULL
    PFN_ZNET_FLTR_GET_DEVICE_STATUS GetDeviceStatus;
    PFN_ZNET_FLTR_REGISTER_NOTIFICATION RegisterNotification;
    PFN_ZNET_FLTR_CONTROL Control;
    // Blocks until the send completes or the timeout, in seconds, runs out. With 0 it returns
    // STATUS_TIMEOUT at once while the transfer is still under way.
    PFN_ZNET_FLTR_SEND_SYNC SendSync;
    // The routine is called once for each accepted send, with STATUS_CANCELLED if a stop ends it;
    // a refused send does not call it.
    PFN_ZNET_FLTR_SEND_ASYNC SendAsync;
    // A null routine is refused and the earlier registration stays. Messages that arrive before
    // the first registration are dropped.
    PFN_ZNET_FLTR_REGISTER_RECEIVE RegisterReceive;
};
static_assert(sizeof(ZNET_FLTR_MBIM_INTERFACE) == 80);
static_assert(offsetof(ZNET_FLTR_MBIM_INTERFACE, Context) == 8);
static_assert(offsetof(ZNET_FLTR_MBIM_INTERFACE, GetDeviceStatus) == 32);
static_assert(offsetof(ZNET_FLTR_MBIM_INTERFACE, RegisterNotification) == 40);
static_assert(offsetof(ZNET_FLTR_MBIM_INTERFACE, Control) == 48);
static_assert(offsetof(ZNET_FLTR_MBIM_INTERFACE, SendSync) == 56);
static_assert(offsetof(ZNET_FLTR_MBIM_INTERFACE, SendAsync) == 64);
static_assert(offsetof(ZNET_FLTR_MBIM_INTERFACE, RegisterReceive) == 72);

// ------------------------------------------------------------ QMAP
// Channel indexes: 0 → 100, 1 → 101, 2 → 105, 3 → 106, 4 → 104 (coalesced).
constexpr ULONG ZNET_FLTR_QMAP_INDEXES = 5;
// The one index that uses the bus driver's RSC routines; it is the last, although its channel
// number, 104, lies between the others.
constexpr ULONG ZNET_FLTR_QMAP_INDEX_RSC = 4;
// Recognised only in the records given to OpenChannels; SubmitTransfer and ResetChannel refuse 255
// as out of range.
constexpr ULONG ZNET_FLTR_QMAP_INDEX_EMPTY = 255;
// Slots per index, not in total: slot 0 of index 0 and slot 0 of index 1 can be in use together.
constexpr ULONG ZNET_FLTR_QMAP_SLOTS = 250;
// Order is part of the contract, since callers pass positions and not channel numbers: position 2
// means channel 105.
inline constexpr ULONG ZNET_FLTR_QMAP_INDEX_TABLE[ZNET_FLTR_QMAP_INDEXES] = {100, 101, 105, 106, 104};
constexpr ULONG ZNET_FLTR_QMAP_STATE_MISSION_MODE = 1;
constexpr ULONG ZNET_FLTR_QMAP_STATE_OTHER = 255;

using ZNET_FLTR_QMAP_HANDLE = PVOID;

// Built on the stack of the completion routine, so it is valid only during the callback; a
// callback that needs it later has to copy it.
struct ZNET_FLTR_QMAP_COMPLETION {
    ULONG Status;  // MHI_STATUS of the completion
    ULONG64 BufferAddress;
    ULONG Length;  // bytes transferred
    ULONG64 Cookie;
    ULONG Extra;  // index 4: the coalescing word of the completion
};
static_assert(sizeof(ZNET_FLTR_QMAP_COMPLETION) == 40);
static_assert(offsetof(ZNET_FLTR_QMAP_COMPLETION, BufferAddress) == 8);
static_assert(offsetof(ZNET_FLTR_QMAP_COMPLETION, Length) == 16);
static_assert(offsetof(ZNET_FLTR_QMAP_COMPLETION, Cookie) == 24);
static_assert(offsetof(ZNET_FLTR_QMAP_COMPLETION, Extra) == 32);

using ZNET_FLTR_QMAP_EE_CALLBACK = void (*)(ULONG state, PVOID context);
using ZNET_FLTR_QMAP_COMPLETION_CALLBACK = void (*)(ZNET_FLTR_QMAP_COMPLETION* completion);
using ZNET_FLTR_QMAP_RESET_CALLBACK = void (*)(PVOID context);

struct ZNET_FLTR_QMAP_CHANNEL_DESC {
    ULONG Index;  // 0 to 4, or 255: empty
    // May be null: completions then only free their slots. When it is called the slot is already
    // free, so it may submit on that slot again.
    ZNET_FLTR_QMAP_COMPLETION_CALLBACK CompletionCallback;
    PVOID CompletionContext;  // kept, not passed to the callback
};
static_assert(sizeof(ZNET_FLTR_QMAP_CHANNEL_DESC) == 24);
static_assert(offsetof(ZNET_FLTR_QMAP_CHANNEL_DESC, CompletionCallback) == 8);
static_assert(offsetof(ZNET_FLTR_QMAP_CHANNEL_DESC, CompletionContext) == 16);

// Used for both opening and closing, but closing reads only Handle and closes every open index.
struct ZNET_FLTR_QMAP_CHANNELS {
    ZNET_FLTR_QMAP_HANDLE Handle;
    // Checked against 250 only; it does not tell how many entries of Channels are filled, so
    // entries without a channel need index 255.
    USHORT Count;  // at most 250
    ZNET_FLTR_QMAP_CHANNEL_DESC Channels[ZNET_FLTR_QMAP_INDEXES];
};
// Eight bytes of handle, two of Count with six of padding, then five entries of 24 bytes: 16 + 120
// = 136.
static_assert(sizeof(ZNET_FLTR_QMAP_CHANNELS) == 136);
static_assert(offsetof(ZNET_FLTR_QMAP_CHANNELS, Count) == 8);
static_assert(offsetof(ZNET_FLTR_QMAP_CHANNELS, Channels) == 16);

// Read in full during SubmitTransfer, which copies what it needs into the slot, so the record can
// be reused once the call returns. The buffer itself must stay until the completion.
struct ZNET_FLTR_QMAP_TRANSFER {
    ULONG Index;
    ULONG64 BufferAddress;  // from AllocateCommonBuffer
    ULONG Length;
    ULONG64 Cookie;  // returned in the completion
    USHORT Slot;     // 0 to 249, free until its completion
};
static_assert(sizeof(ZNET_FLTR_QMAP_TRANSFER) == 40);
static_assert(offsetof(ZNET_FLTR_QMAP_TRANSFER, BufferAddress) == 8);
static_assert(offsetof(ZNET_FLTR_QMAP_TRANSFER, Length) == 16);
static_assert(offsetof(ZNET_FLTR_QMAP_TRANSFER, Cookie) == 24);
static_assert(offsetof(ZNET_FLTR_QMAP_TRANSFER, Slot) == 32);

using PFN_ZNET_FLTR_QMAP_OPEN = NTSTATUS (*)(ZNET_FLTR_QMAP_EE_CALLBACK routine, PVOID context,
                                             ZNET_FLTR_QMAP_HANDLE* handle);
using PFN_ZNET_FLTR_QMAP_CLOSE = NTSTATUS (*)(ZNET_FLTR_QMAP_HANDLE handle);
using PFN_ZNET_FLTR_QMAP_ALLOCATE_COMMON_BUFFER = NTSTATUS (*)(ZNET_FLTR_QMAP_HANDLE handle, PVOID reserved,
                                                               ULONG length, PHYSICAL_ADDRESS* logicalAddress,
                                                               PVOID* virtualAddress);
using PFN_ZNET_FLTR_QMAP_FREE_COMMON_BUFFER = NTSTATUS (*)(ZNET_FLTR_QMAP_HANDLE handle, PVOID reserved, ULONG length,
                                                           PHYSICAL_ADDRESS logicalAddress, PVOID virtualAddress);
using PFN_ZNET_FLTR_QMAP_CHANNELS = NTSTATUS (*)(ZNET_FLTR_QMAP_CHANNELS* channels);
using PFN_ZNET_FLTR_QMAP_NO_OP = PVOID (*)(PVOID argument);
using PFN_ZNET_FLTR_QMAP_SUBMIT_TRANSFER = NTSTATUS (*)(ZNET_FLTR_QMAP_HANDLE handle,
                                                        ZNET_FLTR_QMAP_TRANSFER* transfer);
using PFN_ZNET_FLTR_QMAP_RESET_CHANNEL = NTSTATUS (*)(ZNET_FLTR_QMAP_HANDLE handle, LONG index,
                                                      ZNET_FLTR_QMAP_RESET_CALLBACK routine, PVOID context);

// Unlike the MBIM table, its routines do not take Context: call Open first and pass the handle it
// returns, directly or in the Handle field of ZNET_FLTR_QMAP_CHANNELS.
struct ZNET_FLTR_QMAP_INTERFACE {
    USHORT Size;  // 112
    USHORT Version;
    PVOID Context;  // the filter's WDFDEVICE
    PINTERFACE_REFERENCE InterfaceReference;      // NULL
    PINTERFACE_DEREFERENCE InterfaceDereference;  // NULL
    PFN_ZNET_FLTR_QMAP_OPEN Open;
    PFN_ZNET_FLTR_QMAP_CLOSE Close;
    PFN_ZNET_FLTR_QMAP_ALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFN_ZNET_FLTR_QMAP_FREE_COMMON_BUFFER FreeCommonBuffer;
    PFN_ZNET_FLTR_QMAP_CHANNELS OpenChannels;
    PFN_ZNET_FLTR_QMAP_CHANNELS CloseChannels;
    PFN_ZNET_FLTR_QMAP_NO_OP Reserved;
    PFN_ZNET_FLTR_QMAP_SUBMIT_TRANSFER SubmitTransfer;
    PFN_ZNET_FLTR_QMAP_RESET_CHANNEL ResetChannel;
    PFN_ZNET_FLTR_QMAP_NO_OP Reserved2;
};
// Eight bytes up to Context, then thirteen pointers: 8 + 13 × 8 = 112. A routine added or moved
// shifts the offsets that the driver above was built with.
static_assert(sizeof(ZNET_FLTR_QMAP_INTERFACE) == 112);
static_assert(offsetof(ZNET_FLTR_QMAP_INTERFACE, Open) == 32);
static_assert(offsetof(ZNET_FLTR_QMAP_INTERFACE, Close) == 40);
static_assert(offsetof(ZNET_FLTR_QMAP_INTERFACE, AllocateCommonBuffer) == 48);
static_assert(offsetof(ZNET_FLTR_QMAP_INTERFACE, FreeCommonBuffer) == 56);
static_assert(offsetof(ZNET_FLTR_QMAP_INTERFACE, OpenChannels) == 64);
static_assert(offsetof(ZNET_FLTR_QMAP_INTERFACE, CloseChannels) == 72);
static_assert(offsetof(ZNET_FLTR_QMAP_INTERFACE, Reserved) == 80);
static_assert(offsetof(ZNET_FLTR_QMAP_INTERFACE, SubmitTransfer) == 88);
static_assert(offsetof(ZNET_FLTR_QMAP_INTERFACE, ResetChannel) == 96);
static_assert(offsetof(ZNET_FLTR_QMAP_INTERFACE, Reserved2) == 104);
