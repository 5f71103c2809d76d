// The MBIM/QMAP channel filter's contexts and the entry points its modules
// share: device and power (ZNetFltrDevice.cpp, ZNetFltrPower.cpp), the MBIM
// interface (ZNetFltrMbim.cpp) and the QMAP interface (ZNetFltrQmap.cpp).
#pragma once

#include <mhi/mhibus.h>
#include <mhiclient/pcieio.h>
#include <wdf/wdf.h>
#include <wwanfilter/znetfltr.h>

constexpr UCHAR ZNETFLTR_TX_CHANNEL = 12;
constexpr UCHAR ZNETFLTR_RX_CHANNEL = 13;
constexpr UCHAR ZNETFLTR_TIMEOUT = 5;  // send, and each flush

struct DEVICE_CONTEXT;

struct ZNET_FLTR_SEND_DESCRIPTOR {
    LIST_ENTRY ListEntry;
    ULONG Id;  // 1 to 24
    WDFDEVICE Device;
    ZNET_FLTR_SEND_COMPLETE_CALLBACK Callback;
    PVOID Context;
};

// One outstanding transfer of the driver above; the request is the bus
// driver's from its queueing to its completion.
struct ZNET_FLTR_QMAP_SLOT {
    MHI_TRANSFER_REQUEST Request;
    ULONG64 Cookie;
    DEVICE_CONTEXT* Owner;
    ULONG Slot;
    ULONG Index;
    volatile LONG InUse;
};

struct ZNET_FLTR_QMAP_CHANNEL {
    MHI_CHANNEL_HANDLE ChannelHandle;
    ZNET_FLTR_QMAP_COMPLETION_CALLBACK CompletionCallback;
    ZNET_FLTR_QMAP_RESET_CALLBACK ResetCallback;
    PVOID CompletionContext;
    PVOID ResetContext;
    ZNET_FLTR_QMAP_SLOT Slots[ZNET_FLTR_QMAP_SLOTS];
};

struct DEVICE_CONTEXT {
    MHI_BUS_INTERFACE_V6 BusInterface;
    MHI_HOST_MEM_WINDOW HostMemWindow;
    ULONG InstanceCount;
    MHI_INSTANCE_HANDLE Instance;
    volatile LONG Started;
    PPCIEIO_CLIENT Client;
    PCIEIO_DEVICE_STATE CachedState;
    ULONG Reserved;
    ZNET_FLTR_NOTIFY_CALLBACK NotifyCallback;
    PVOID NotifyContext;
    ZNET_FLTR_RECEIVE_CALLBACK ReceiveCallback;
    PVOID ReceiveContext;
    KSPIN_LOCK SendLock;
    LIST_ENTRY FreeSendList;
    ZNET_FLTR_SEND_DESCRIPTOR SendDescriptors[ZNET_FLTR_SEND_DESCRIPTORS];
    WDFDEVICE Device;
    PCALLBACK_OBJECT EeCallbackObject;
    PVOID EeRegistration;
    ULONG DmaAlignment;
    ULONG DmaReserved;
    PDMA_ADAPTER WriteDmaAdapter;
    PDMA_ADAPTER ReadDmaAdapter;
    ZNET_FLTR_QMAP_EE_CALLBACK QmapEeCallback;
    PVOID QmapEeContext;
    ZNET_FLTR_QMAP_CHANNEL QmapChannels[ZNET_FLTR_QMAP_INDEXES];
    volatile LONG Hold;
    // Every start and stop of the channel client, Started and CachedState,
    // under this one mutex: the state callback, the D0 callbacks and
    // Control STOP run on different threads.
    KMUTEX ChannelLock;
    // The QMAP interface's opener and its registration (Open, Close, cleanup).
    KMUTEX QmapLock;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, ZNetFltrGetContext)

// The device last added; the QMAP interface's Open finds it here.
struct ZNET_FLTR_DRV_CTXT {
    DEVICE_CONTEXT* DeviceContext;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ZNET_FLTR_DRV_CTXT, ZNetFltrGetDriverContext)

inline LONG ZNetFltrReadFlag(volatile LONG* flag) { return InterlockedCompareExchange(flag, 0, 0); }

class ZNetFltrLockGuard {
public:
    explicit ZNetFltrLockGuard(PKMUTEX mutex) : mutex_(mutex) {
        KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~ZNetFltrLockGuard() { KeReleaseMutex(mutex_, FALSE); }
    ZNetFltrLockGuard(const ZNetFltrLockGuard&) = delete;
    ZNetFltrLockGuard& operator=(const ZNetFltrLockGuard&) = delete;

private:
    PKMUTEX mutex_;
};

// The framework driver (DriverEntry), device add and the default queue.
extern WDFDRIVER ZNetFltrDriver;
NTSTATUS ZNetFltrEvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);

// Channels and power.
NTSTATUS ZNetFltrStartChannels(WDFDEVICE device);
NTSTATUS ZNetFltrStopChannels(WDFDEVICE device);
EVT_WDF_DEVICE_PREPARE_HARDWARE ZNetFltrEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE ZNetFltrEvtDeviceReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY ZNetFltrEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT ZNetFltrEvtDeviceD0Exit;

// MBIM interface.
NTSTATUS ZNetFltrAddMbimInterface(WDFDEVICE device);
void ZNetFltrInitSendDescriptors(DEVICE_CONTEXT* context);
void ZNetFltrRxCallback(PPCIEIO_CLIENT client, PVOID buffer, USHORT length, PVOID device);
void ZNetFltrStateCallback(PPCIEIO_CLIENT client, PCIEIO_DEVICE_STATE newState, PVOID device);
NTSTATUS ZNetFltrQueueNotifyWorkItem(WDFDEVICE device, PFN_WDF_WORKITEM routine);
EVT_WDF_WORKITEM ZNetFltrNotifyDeviceStatusWorkItem;

// QMAP interface.
NTSTATUS ZNetFltrQmapInitInterface(WDFDEVICE device);
void ZNetFltrQmapFillInterface(WDFDEVICE device, ZNET_FLTR_QMAP_INTERFACE* qmap);
void ZNetFltrQmapUnregisterEeCallback(DEVICE_CONTEXT* context);
// Release-hardware: the QMAP channels the driver above left open are reset
// and closed, so that the bus driver calls nothing of a device gone.
void ZNetFltrQmapCloseLeftOpen(DEVICE_CONTEXT* context);
