// The bus device: its context, its creation and the identity checks against
// the PCI configuration space.
#pragma once

#include "MhiInstance.h"

#include <wdf/wdf.h>

constexpr ULONG MHI_MAX_RESOURCES = 6;
constexpr ULONG MHI_SYMBOLIC_LINK_BYTES = 128;
constexpr ULONG MHI_MAX_LINKED_INSTANCES = 32;  // indexes that get a symbolic link
constexpr ULONG MHI_LINE_STATE_POOL_BYTES = 20480;  // 1024 slots of 20 bytes

constexpr UCHAR MHI_RESOURCE_PORT = 0;
constexpr UCHAR MHI_RESOURCE_MEMORY = 1;

// A port or memory resource of the translated resource list.
struct MHI_RESOURCE {
    ULONG64 Start;
    ULONG Length;
    UCHAR Kind;  // MHI_RESOURCE_PORT or MHI_RESOURCE_MEMORY
    USHORT Flags;
};

// One DMA enabler and the common buffer allocated from it.
struct MHI_COMMON_BUFFER {
    WDFDMAENABLER DmaEnabler;
    WDFCOMMONBUFFER CommonBuffer;  // NULL while none is allocated
    ULONG AlignmentRequirement;
    ULONG MaximumLength;
    ULONG Length;
    PVOID VirtualAddress;
    PHYSICAL_ADDRESS LogicalAddress;
};
using PMHI_COMMON_BUFFER = MHI_COMMON_BUFFER*;

struct DEVICE_CONTEXT {
    WDFDEVICE Device;
    ULONG PowerState;  // the device power state last entered
    BUS_INTERFACE_STANDARD BusInterface;
    D3COLD_SUPPORT_INTERFACE D3ColdInterface;
    REENUMERATE_SELF_INTERFACE_STANDARD ReenumerateInterface;
    ULONG VendorId;
    ULONG DeviceId;
    ULONG InstanceIndex;  // MHI_NO_INSTANCE_INDEX until one is taken
    UNICODE_STRING SymbolicLinkName;
    WCHAR SymbolicLinkBuffer[MHI_SYMBOLIC_LINK_BYTES / sizeof(WCHAR)];

    // Resources.
    BOOLEAN InD0;  // interrupts enabled and the device in D0
    MHI_RESOURCE Resources[MHI_MAX_RESOURCES];
    ULONG ResourceCount;
    ULONG MsiMessageCount;
    WDFINTERRUPT Interrupts[MHI_MAX_INTERRUPTS];

    // Register space (the first port or memory resource).
    PUCHAR RegisterBase;
    ULONG RegisterLength;

    MHI_COMMON_BUFFER ImageBuffer;
    MHI_COMMON_BUFFER ControlBuffer;
    MHI_COMMON_BUFFER LineStatePoolA;
    MHI_COMMON_BUFFER LineStatePoolB;

    // DMA enabler handed to clients for their transfer buffers.
    WDF_DMA_ENABLER_CONFIG ClientDmaConfig;
    WDFDMAENABLER ClientDmaEnabler;
    ULONG ClientDmaAlignment;
    ULONG ClientDmaMaximumLength;

    ULONG64 HostMemBase;
    ULONG64 HostMemSize;

    PUCHAR BhiBase;
    BOOLEAN BhiInitialized;
    ULONG BhiVector;  // number of event rings + 1
    ULONG SerialNumber;  // the modem's, from the boot host interface
    KEVENT BhiCompletionEvent;  // notification event, set by the BHI interrupt
    ULONG BhiSequence;  // transfer sequence number of the last download
    LONG BhiDownloadActive;  // a download waits for the BHI interrupt

    PMHI_INSTANCE Core;  // NULL until the instance exists
    WDFWAITLOCK ChildListLock;
    WDFQUEUE DefaultQueue;

    // Child identities.
    WDFSTRING BusPdoGuid;
    WDFSTRING BusPdoQmuxGuid;
    WDFSTRING UdePdo;
    WDFSTRING QmuxPdo;

    PCALLBACK_OBJECT ExecEnvCallback;  // referenced, or NULL

    // Copies of the bus interface held by clients (InterfaceReference); the
    // device's removal waits until the last is given back.
    volatile LONG InterfaceReferences;
    KEVENT InterfacesReleased;  // notification event, set while none is held

    // Directed power management.
    BOOLEAN PoFxRegistered;
    PVOID PoFxHandle;
    BOOLEAN ReportPoweredOnAtD0;
    BOOLEAN DirectedPowerDownPending;
    PVOID PoFxCompleteDirectedPowerDown;  // NULL when the OS lacks it
    BOOLEAN DirectedPowerAvailable;

    // Bus information the children report, parsed from BusPdoGuid at start.
    PNP_BUS_INFORMATION ChildBusInformation;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, MhiGetDeviceContext)

struct INTERRUPT_CONTEXT {
    ULONG MessageIndex;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(INTERRUPT_CONTEXT, MhiGetInterruptContext)

NTSTATUS MhiCreateDevice(PWDFDEVICE_INIT deviceInit);
EVT_WDF_DEVICE_CONTEXT_CLEANUP MhiEvtDeviceContextCleanup;
// 0 on success, 1 for an index of 32 or more, an allocation or a link failure.
ULONG MhiCreateSymbolicLink(WDFDEVICE device, PDEVICE_CONTEXT deviceContext, ULONG index);
// S0-idle, Sx-wake and D3cold settings; the caller only traces the result.
NTSTATUS MhiAssignPowerPolicySettings(WDFDEVICE device, PDEVICE_CONTEXT deviceContext);
NTSTATUS MhiCreateDefaultQueue(WDFDEVICE device);
