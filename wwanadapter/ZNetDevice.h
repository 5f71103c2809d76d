// The net adapter device: its context, creation and cleanup, and the bus
// interface it queries from the stack below.
#pragma once

#include "QmapLink.h"
#include "ZNetWorkThread.h"

#include <mbbcx/mbbcx.h>
#include <mhi/mhibus.h>
#include <mhiclient/pcieio.h>

constexpr ULONG ZNET_MAX_ADAPTERS = 8;
constexpr ULONG ZNET_RESPONSE_SLOTS = 16;
constexpr ULONG ZNET_RESPONSE_BYTES = 4096;  // a channel-13 receive buffer: one whole message
constexpr ULONG ZNET_WAKE_BUFFER_BYTES = 1500;

// The DFC configuration word: the bits of the good answers gathered so far.
constexpr ULONG DFC_CONFIG_COMPLETE = 0x1111;
constexpr ULONG DFC_CONFIG_OFF = 0x10001111;  // for the life of the device

constexpr NTSTATUS STATUS_DEVICE_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC0000468);

// {FE8AB838-A528-4B92-8CB0-CE00D7AD3F61}
inline constexpr GUID GUID_DEVINTERFACE_ZNET = {
    0xFE8AB838, 0xA528, 0x4B92, {0x8C, 0xB0, 0xCE, 0x00, 0xD7, 0xAD, 0x3F, 0x61}};

// One buffered MBIM message from the modem; on exactly one of the free,
// ready and held lists.
struct MBIM_RESPONSE_SLOT {
    LIST_ENTRY Link;
    USHORT Length;
    UCHAR Data[ZNET_RESPONSE_BYTES];
};
using PMBIM_RESPONSE_SLOT = MBIM_RESPONSE_SLOT*;

struct DEVICE_CONTEXT {
    NETADAPTER Adapters[ZNET_MAX_ADAPTERS];
    WDFIOTARGET IoTarget;  // the next-lower device
    MHI_BUS_INTERFACE_V4 BusInterface;
    MHI_HOST_MEM_WINDOW HostMemWindow;
    ULONG InstanceCount;
    MHI_INSTANCE_HANDLE Instance;
    QMAP_CONTEXT Qmap;
    PPCIEIO_CLIENT MbimClient;  // channels 12/13, from prepare-hardware to release-hardware

    // Modem messages for MbbCx. The response lock guards the free and ready
    // lists; the power lock (always taken first) the held list and LowPower.
    WDFSPINLOCK ResponseLock;
    LIST_ENTRY FreeResponses;
    LIST_ENTRY ReadyResponses;  // oldest first
    MBIM_RESPONSE_SLOT ResponseSlots[ZNET_RESPONSE_SLOTS];
    ULONG LowPower;  // 1 while armed for wake from S0
    WDFWAITLOCK PowerLock;
    LIST_ENTRY HeldResponses;  // received while armed
    KEVENT ResponsesDrained;   // the ready list ran empty while arming waited for it
    UCHAR WaitingForDrain;

    // The wake record: the first event after arming, under the wake lock.
    WDFSPINLOCK WakeLock;
    SHORT WakeReason;  // ZNET_WAKE_REASON, -1 while none is recorded
    NETADAPTER WakeAdapter;
    ULONG WakePatternId;
    ULONG WakePacketLength;  // the whole packet's
    ULONG WakeSavedLength;   // at most ZNET_WAKE_BUFFER_BYTES
    PUCHAR WakeBuffer;
    WDFMEMORY WakeReport;  // preallocated over WakeBuffer, reports the saved bytes

    // S0 idle: the time-out follows the user's presence and data activity.
    ULONG IdleTimeoutLow;
    ULONG IdleTimeoutHigh;
    ULONG IdleTimeout;  // the one assigned now
    UCHAR UserPresent;
    UCHAR DataActive;
    KSPIN_LOCK PowerEventLock;
    LIST_ENTRY PowerEvents;
    WDFWORKITEM PowerWorkItem;
    PVOID UserPresenceRegistration;

    ULONG OpenTransactionId;  // of the last modem OPEN_DONE
    BOOLEAN OpenPending;      // the current handshake has not answered its OPEN yet
    PCIEIO_DEVICE_STATE CachedDeviceState;
    BOOLEAN MbimStarted;
    BOOLEAN InD0;  // channels running: from an unarmed D0 entry to an unarmed D0 exit or the release
    BOOLEAN MissionModeLost;  // the modem left mission mode and took the started client with it
    PZNET_WORK_THREAD WorkThread;
    UCHAR CancelTimeout;  // seconds
    ULONG PowersaveParameters[2];
    volatile LONG DfcConfig;
    BOOLEAN RadioEtwCounted;  // the device counts towards the radio provider's registration
};
using PDEVICE_CONTEXT = DEVICE_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, ZNetGetDeviceContext)

// Attributes of an object the device owns: it goes with the device.
inline WDF_OBJECT_ATTRIBUTES ZNetOwnedByDevice(WDFDEVICE device) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    return attributes;
}

NTSTATUS ZNetCreateDevice(PWDFDEVICE_INIT deviceInit);
EVT_WDF_DEVICE_CONTEXT_CLEANUP ZNetEvtDeviceCleanup;
// Prepare-hardware: the default I/O target, MHI_BUS_INTERFACE_V4, the instance and its host memory window.
NTSTATUS ZNetQueryBusInterface(WDFDEVICE device);
void ZNetReleaseBusInterface(WDFDEVICE device);
