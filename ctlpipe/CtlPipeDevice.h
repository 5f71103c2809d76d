// The message pipe filter's device: its context, the channel start and stop
// it shares between power, the modem's state and the write path, and the
// I/O side's entry points.
#pragma once

#include <ctlpipe/ctlpipe.h>
#include <mhiclient/pcieio.h>
#include <wdf/wdf.h>

constexpr ULONG CTLPIPE_POOL_TAG = MakePoolTag("QMXp");
constexpr ULONG CTLPIPE_MESSAGE_COUNT = 16;
constexpr UCHAR CTLPIPE_TX_CHANNEL = 14;
constexpr UCHAR CTLPIPE_RX_CHANNEL = 15;
constexpr UCHAR CTLPIPE_TX_TIMEOUT = 5;
constexpr ULONG CTLPIPE_DEFAULT_CANCEL_TIMEOUT = 5;
constexpr ULONG CTLPIPE_MAX_CANCEL_TIMEOUT = 120;

struct CTLPIPE_MESSAGE {
    LIST_ENTRY Entry;
    UCHAR Data[CTLPIPE_MAX_MESSAGE];
    USHORT Length;
};

struct CTLPIPE_DEVICE_CONTEXT {
    WDFDEVICE Device;
    WDFQUEUE Queue;
    // Registered and Events change, and the events are set, only under
    // RegistrationLock: once an unregistration completed, no event of the
    // registration it ended is touched again.
    KSPIN_LOCK RegistrationLock;
    volatile LONG Registered;
    CTLPIPE_EVENTS Events;
    PPCIEIO_CLIENT Client;
    volatile LONG Opened;
    volatile LONG Started;
    KSPIN_LOCK MessageLock;  // FreeList, FilledList
    LIST_ENTRY FreeList;
    LIST_ENTRY FilledList;
    CTLPIPE_MESSAGE Messages[CTLPIPE_MESSAGE_COUNT];
    volatile LONG Hold;
    UCHAR FlushTimeout;
    // Every start and stop of the channels, and CachedState, under this one
    // mutex: the state callback, the D0 callbacks and the write path's
    // restart would otherwise interleave.
    KMUTEX ChannelLock;
    PCIEIO_DEVICE_STATE CachedState;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CTLPIPE_DEVICE_CONTEXT, CtlPipeGetContext)

inline LONG CtlPipeReadFlag(volatile LONG* flag) { return InterlockedCompareExchange(flag, 0, 0); }

// Device add (CtlPipeDevice.cpp).
NTSTATUS CtlPipeEvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
NTSTATUS CtlPipeReadCancelTimeout(WDFDRIVER driver, PULONG value);

// Channels and power (CtlPipePower.cpp).
NTSTATUS CtlPipeStartChannels(WDFDEVICE device);
NTSTATUS CtlPipeStopChannels(WDFDEVICE device);
NTSTATUS CtlPipeRestartChannels(WDFDEVICE device);
void CtlPipeSignalReady(CTLPIPE_DEVICE_CONTEXT* context);
void CtlPipeStateCallback(PPCIEIO_CLIENT client, PCIEIO_DEVICE_STATE newState, PVOID device);
EVT_WDF_DEVICE_PREPARE_HARDWARE CtlPipeEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE CtlPipeEvtDeviceReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY CtlPipeEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT CtlPipeEvtDeviceD0Exit;
NTSTATUS CtlPipeHold(PVOID context);
void CtlPipeRelease(PVOID context);

// The pipe (CtlPipeIo.cpp).
NTSTATUS CtlPipeQueueInitialize(WDFDEVICE device, WDFQUEUE* queue);
void CtlPipeRxCallback(PPCIEIO_CLIENT client, PVOID buffer, USHORT length, PVOID device);
