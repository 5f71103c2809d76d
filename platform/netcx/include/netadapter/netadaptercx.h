// The network adapter class extension as its client drivers see it. A client
// configures the device init for the extension before WdfDeviceCreate; the
// adapters follow (for a mobile broadband device, when the mobile broadband
// extension asks for them), each with its capabilities declared before
// NetAdapterStart. An adapter is a framework object under its device: it
// carries the client's context and cleanup, and goes with the device or
// when the extension deletes it.
#pragma once

#include <wdf/wdf.h>

struct NETADAPTER__;
using NETADAPTER = NETADAPTER__*;
struct NETOFFLOAD__;
using NETOFFLOAD = NETOFFLOAD__*;
struct NETCONFIGURATION__;
using NETCONFIGURATION = NETCONFIGURATION__*;
// What the extension hands a client when it asks it to create an adapter.
struct NETADAPTER_INIT;
// What the extension hands a client when it asks it to create a queue.
struct NETTXQUEUE_INIT;
struct NETRXQUEUE_INIT;

// Makes the device a network device; call in EvtDriverDeviceAdd before
// WdfDeviceCreate (and before the mobile broadband extension's own call).
NTSTATUS NetDeviceInitConfig(PWDFDEVICE_INIT deviceInit);

// ------------------------------------------------------------ adapter
using EVT_NET_ADAPTER_CREATE_TXQUEUE = NTSTATUS(NETADAPTER adapter, NETTXQUEUE_INIT* txQueueInit);
using PFN_NET_ADAPTER_CREATE_TXQUEUE = EVT_NET_ADAPTER_CREATE_TXQUEUE*;
using EVT_NET_ADAPTER_CREATE_RXQUEUE = NTSTATUS(NETADAPTER adapter, NETRXQUEUE_INIT* rxQueueInit);
using PFN_NET_ADAPTER_CREATE_RXQUEUE = EVT_NET_ADAPTER_CREATE_RXQUEUE*;

struct NET_ADAPTER_DATAPATH_CALLBACKS {
    ULONG Size;
    PFN_NET_ADAPTER_CREATE_TXQUEUE EvtAdapterCreateTxQueue;
    PFN_NET_ADAPTER_CREATE_RXQUEUE EvtAdapterCreateRxQueue;
};
inline void NET_ADAPTER_DATAPATH_CALLBACKS_INIT(NET_ADAPTER_DATAPATH_CALLBACKS* callbacks,
                                                PFN_NET_ADAPTER_CREATE_TXQUEUE createTxQueue,
                                                PFN_NET_ADAPTER_CREATE_RXQUEUE createRxQueue) {
    RtlZeroMemory(callbacks, sizeof(*callbacks));
    callbacks->Size = sizeof(*callbacks);
    callbacks->EvtAdapterCreateTxQueue = createTxQueue;
    callbacks->EvtAdapterCreateRxQueue = createRxQueue;
}
// Both callbacks are required before NetAdapterCreate.
void NetAdapterInitSetDatapathCallbacks(NETADAPTER_INIT* adapterInit, const NET_ADAPTER_DATAPATH_CALLBACKS* callbacks);
// Once per init; the adapter's parent is the init's device.
NTSTATUS NetAdapterCreate(NETADAPTER_INIT* adapterInit, PWDF_OBJECT_ATTRIBUTES adapterAttributes, NETADAPTER* adapter);
// Declarations made after the start are refused (caught faults).
NTSTATUS NetAdapterStart(NETADAPTER adapter);
void NetAdapterStop(NETADAPTER adapter);

// ------------------------------------------------------------ link layer
struct NET_ADAPTER_LINK_LAYER_CAPABILITIES {
    ULONG Size;
    ULONG64 MaxTxLinkSpeed;  // bit/s
    ULONG64 MaxRxLinkSpeed;
};
inline void NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(NET_ADAPTER_LINK_LAYER_CAPABILITIES* capabilities,
                                                     ULONG64 maxTxLinkSpeed, ULONG64 maxRxLinkSpeed) {
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Size = sizeof(*capabilities);
    capabilities->MaxTxLinkSpeed = maxTxLinkSpeed;
    capabilities->MaxRxLinkSpeed = maxRxLinkSpeed;
}
constexpr USHORT NET_ADAPTER_LINK_LAYER_ADDRESS_MAX_LENGTH = 32;
struct NET_ADAPTER_LINK_LAYER_ADDRESS {
    USHORT Length;
    UCHAR Address[NET_ADAPTER_LINK_LAYER_ADDRESS_MAX_LENGTH];
};
inline void NET_ADAPTER_LINK_LAYER_ADDRESS_INIT(NET_ADAPTER_LINK_LAYER_ADDRESS* address, USHORT length,
                                                const UCHAR* value) {
    RtlZeroMemory(address, sizeof(*address));
    address->Length = length;
    RtlCopyMemory(address->Address, value, length);
}
void NetAdapterSetLinkLayerCapabilities(NETADAPTER adapter, const NET_ADAPTER_LINK_LAYER_CAPABILITIES* capabilities);
void NetAdapterSetLinkLayerMtuSize(NETADAPTER adapter, ULONG mtuSize);
void NetAdapterSetPermanentLinkLayerAddress(NETADAPTER adapter, NET_ADAPTER_LINK_LAYER_ADDRESS* address);
void NetAdapterSetCurrentLinkLayerAddress(NETADAPTER adapter, NET_ADAPTER_LINK_LAYER_ADDRESS* address);

// ------------------------------------------------------------ data path
enum NET_MEMORY_MAPPING_REQUIREMENT : ULONG { NetMemoryMappingRequirementNone = 0, NetMemoryMappingRequirementDmaMapped };
enum NET_RX_FRAGMENT_BUFFER_ALLOCATION_MODE : ULONG {
    NetRxFragmentBufferAllocationModeSystem = 0,
    NetRxFragmentBufferAllocationModeDriver,
};
enum NET_RX_FRAGMENT_BUFFER_ATTACHMENT_MODE : ULONG {
    NetRxFragmentBufferAttachmentModeSystem = 0,
    NetRxFragmentBufferAttachmentModeDriver,
};
using NET_FRAGMENT_RETURN_CONTEXT_HANDLE = PVOID;
using EVT_NET_ADAPTER_RETURN_RX_BUFFER = void(NETADAPTER adapter, NET_FRAGMENT_RETURN_CONTEXT_HANDLE returnContext);
using PFN_NET_ADAPTER_RETURN_RX_BUFFER = EVT_NET_ADAPTER_RETURN_RX_BUFFER*;

struct NET_ADAPTER_TX_CAPABILITIES {
    ULONG Size;
    NET_MEMORY_MAPPING_REQUIREMENT MappingRequirement;
    SIZE_T PayloadBackfill;
    ULONG MaximumNumberOfQueues;
    SIZE_T MaximumNumberOfFragments;
    ULONG FragmentRingNumberOfElementsHint;  // 0: the framework's choice
};
inline void NET_ADAPTER_TX_CAPABILITIES_INIT(NET_ADAPTER_TX_CAPABILITIES* capabilities, ULONG maximumNumberOfQueues) {
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Size = sizeof(*capabilities);
    capabilities->MappingRequirement = NetMemoryMappingRequirementNone;
    capabilities->MaximumNumberOfQueues = maximumNumberOfQueues;
    capabilities->MaximumNumberOfFragments = ~SIZE_T{0};
}
struct NET_ADAPTER_RX_CAPABILITIES {
    ULONG Size;
    NET_RX_FRAGMENT_BUFFER_ALLOCATION_MODE AllocationMode;
    NET_RX_FRAGMENT_BUFFER_ATTACHMENT_MODE AttachmentMode;
    SIZE_T MaximumFrameSize;
    ULONG MaximumNumberOfQueues;
    NET_MEMORY_MAPPING_REQUIREMENT MappingRequirement;
    ULONG FragmentRingNumberOfElementsHint;
    PFN_NET_ADAPTER_RETURN_RX_BUFFER EvtAdapterReturnRxBuffer;
};
// The driver allocates the receive buffers, attaches them to the fragments
// itself and takes each back through `returnRxBuffer`.
inline void NET_ADAPTER_RX_CAPABILITIES_INIT_DRIVER_MANAGED(NET_ADAPTER_RX_CAPABILITIES* capabilities,
                                                            PFN_NET_ADAPTER_RETURN_RX_BUFFER returnRxBuffer,
                                                            SIZE_T maximumFrameSize, ULONG maximumNumberOfQueues) {
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Size = sizeof(*capabilities);
    capabilities->AllocationMode = NetRxFragmentBufferAllocationModeDriver;
    capabilities->AttachmentMode = NetRxFragmentBufferAttachmentModeDriver;
    capabilities->MaximumFrameSize = maximumFrameSize;
    capabilities->MaximumNumberOfQueues = maximumNumberOfQueues;
    capabilities->EvtAdapterReturnRxBuffer = returnRxBuffer;
}
void NetAdapterSetDataPathCapabilities(NETADAPTER adapter, const NET_ADAPTER_TX_CAPABILITIES* txCapabilities,
                                       const NET_ADAPTER_RX_CAPABILITIES* rxCapabilities);

// ------------------------------------------------------------ checksum offload
// Told whenever the host changes what it offloads (and once at the start).
using EVT_NET_ADAPTER_OFFLOAD_SET_CHECKSUM = void(NETADAPTER adapter, NETOFFLOAD offload);
using PFN_NET_ADAPTER_OFFLOAD_SET_CHECKSUM = EVT_NET_ADAPTER_OFFLOAD_SET_CHECKSUM*;
struct NET_ADAPTER_OFFLOAD_CHECKSUM_CAPABILITIES {
    ULONG Size;
    BOOLEAN IPv4;
    BOOLEAN Tcp;
    BOOLEAN Udp;
    PFN_NET_ADAPTER_OFFLOAD_SET_CHECKSUM EvtAdapterOffloadSetChecksum;
};
inline void NET_ADAPTER_OFFLOAD_CHECKSUM_CAPABILITIES_INIT(NET_ADAPTER_OFFLOAD_CHECKSUM_CAPABILITIES* capabilities,
                                                           PFN_NET_ADAPTER_OFFLOAD_SET_CHECKSUM setChecksum) {
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Size = sizeof(*capabilities);
    capabilities->EvtAdapterOffloadSetChecksum = setChecksum;
}
void NetAdapterOffloadSetChecksumCapabilities(NETADAPTER adapter,
                                              const NET_ADAPTER_OFFLOAD_CHECKSUM_CAPABILITIES* capabilities);
BOOLEAN NetOffloadIsChecksumIPv4Enabled(NETOFFLOAD offload);
BOOLEAN NetOffloadIsChecksumTcpEnabled(NETOFFLOAD offload);
BOOLEAN NetOffloadIsChecksumUdpEnabled(NETOFFLOAD offload);

// ------------------------------------------------------------ wake
struct NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES {
    ULONG Size;
    BOOLEAN MediaConnect;
    BOOLEAN MediaDisconnect;
};
inline void NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES_INIT(NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES* capabilities) {
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Size = sizeof(*capabilities);
}
struct NET_ADAPTER_WAKE_BITMAP_CAPABILITIES {
    ULONG Size;
    BOOLEAN BitmapPattern;
    ULONG64 MaximumPatternCount;
    ULONG64 MaximumPatternSize;
};
inline void NET_ADAPTER_WAKE_BITMAP_CAPABILITIES_INIT(NET_ADAPTER_WAKE_BITMAP_CAPABILITIES* capabilities) {
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Size = sizeof(*capabilities);
}
struct NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES {
    ULONG Size;
    BOOLEAN PacketFilterMatch;
};
inline void NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES_INIT(NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES* capabilities) {
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Size = sizeof(*capabilities);
}
void NetAdapterWakeSetMediaChangeCapabilities(NETADAPTER adapter,
                                              const NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES* capabilities);
void NetAdapterWakeSetBitmapCapabilities(NETADAPTER adapter, const NET_ADAPTER_WAKE_BITMAP_CAPABILITIES* capabilities);
void NetAdapterWakeSetPacketFilterCapabilities(NETADAPTER adapter,
                                               const NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES* capabilities);

// ------------------------------------------------------------ configuration
// The adapter's registry key (its device's software key), for keywords such as "*RSS".
NTSTATUS NetAdapterOpenConfiguration(NETADAPTER adapter, PWDF_OBJECT_ATTRIBUTES configurationAttributes,
                                     NETCONFIGURATION* configuration);
NTSTATUS NetConfigurationQueryString(NETCONFIGURATION configuration, PCUNICODE_STRING valueName,
                                     PWDF_OBJECT_ATTRIBUTES stringAttributes, WDFSTRING* string);
void NetConfigurationClose(NETCONFIGURATION configuration);
