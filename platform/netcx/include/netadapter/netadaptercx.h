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

// ------------------------------------------------------------ receive scaling
enum NET_ADAPTER_RECEIVE_SCALING_HASH_TYPE : ULONG {
    NetAdapterReceiveScalingHashTypeNone = 0,
    NetAdapterReceiveScalingHashTypeToeplitz = 1,
};
enum NET_ADAPTER_RECEIVE_SCALING_PROTOCOL_TYPE : ULONG {
    NetAdapterReceiveScalingProtocolTypeNone = 0,
    NetAdapterReceiveScalingProtocolTypeIPv4 = 0x1,
    NetAdapterReceiveScalingProtocolTypeIPv4Options = 0x2,
    NetAdapterReceiveScalingProtocolTypeIPv6 = 0x4,
    NetAdapterReceiveScalingProtocolTypeIPv6Extensions = 0x8,
    NetAdapterReceiveScalingProtocolTypeTcp = 0x10,
    NetAdapterReceiveScalingProtocolTypeUdp = 0x20,
};
struct NET_ADAPTER_RECEIVE_SCALING_HASH_SECRET_KEY {
    const UCHAR* Key;
    SIZE_T Length;  // at most 40 bytes
};
struct NETPACKETQUEUE__;
using NETPACKETQUEUE = NETPACKETQUEUE__*;
struct NET_ADAPTER_RECEIVE_SCALING_INDIRECTION_ENTRY {
    NETPACKETQUEUE PacketQueue;  // one of the adapter's receive queues
    ULONG Index;                 // into the indirection table
    NTSTATUS Status;
};
struct NET_ADAPTER_RECEIVE_SCALING_INDIRECTION_ENTRIES {
    NET_ADAPTER_RECEIVE_SCALING_INDIRECTION_ENTRY* Entries;
    SIZE_T Length;
};
using EVT_NET_ADAPTER_RECEIVE_SCALING_ENABLE = NTSTATUS(NETADAPTER adapter,
                                                        NET_ADAPTER_RECEIVE_SCALING_HASH_TYPE hashType,
                                                        NET_ADAPTER_RECEIVE_SCALING_PROTOCOL_TYPE protocolType);
using EVT_NET_ADAPTER_RECEIVE_SCALING_DISABLE = void(NETADAPTER adapter);
using EVT_NET_ADAPTER_RECEIVE_SCALING_SET_HASH_SECRET_KEY =
    NTSTATUS(NETADAPTER adapter, const NET_ADAPTER_RECEIVE_SCALING_HASH_SECRET_KEY* hashSecretKey);
using EVT_NET_ADAPTER_RECEIVE_SCALING_SET_INDIRECTION_ENTRIES =
    NTSTATUS(NETADAPTER adapter, NET_ADAPTER_RECEIVE_SCALING_INDIRECTION_ENTRIES* indirectionEntries);
struct NET_ADAPTER_RECEIVE_SCALING_CAPABILITIES {
    ULONG Size;
    ULONG NumberOfQueues;
    ULONG IndirectionTableSize;
    NET_ADAPTER_RECEIVE_SCALING_HASH_TYPE ReceiveScalingHashTypes;
    NET_ADAPTER_RECEIVE_SCALING_PROTOCOL_TYPE ReceiveScalingProtocolTypes;
    EVT_NET_ADAPTER_RECEIVE_SCALING_ENABLE* EvtAdapterReceiveScalingEnable;
    EVT_NET_ADAPTER_RECEIVE_SCALING_DISABLE* EvtAdapterReceiveScalingDisable;
    EVT_NET_ADAPTER_RECEIVE_SCALING_SET_HASH_SECRET_KEY* EvtAdapterReceiveScalingSetHashSecretKey;
    EVT_NET_ADAPTER_RECEIVE_SCALING_SET_INDIRECTION_ENTRIES* EvtAdapterReceiveScalingSetIndirectionEntries;
};
inline void NET_ADAPTER_RECEIVE_SCALING_CAPABILITIES_INIT(
    NET_ADAPTER_RECEIVE_SCALING_CAPABILITIES* capabilities, ULONG numberOfQueues,
    EVT_NET_ADAPTER_RECEIVE_SCALING_ENABLE* enable, EVT_NET_ADAPTER_RECEIVE_SCALING_DISABLE* disable,
    EVT_NET_ADAPTER_RECEIVE_SCALING_SET_HASH_SECRET_KEY* setHashSecretKey,
    EVT_NET_ADAPTER_RECEIVE_SCALING_SET_INDIRECTION_ENTRIES* setIndirectionEntries) {
    RtlZeroMemory(capabilities, sizeof(*capabilities));
    capabilities->Size = sizeof(*capabilities);
    capabilities->NumberOfQueues = numberOfQueues;
    capabilities->IndirectionTableSize = 128;
    capabilities->EvtAdapterReceiveScalingEnable = enable;
    capabilities->EvtAdapterReceiveScalingDisable = disable;
    capabilities->EvtAdapterReceiveScalingSetHashSecretKey = setHashSecretKey;
    capabilities->EvtAdapterReceiveScalingSetIndirectionEntries = setIndirectionEntries;
}
// With receive scaling the adapter gets as many receive queues as it asks
// for here (within its data-path maximum), otherwise one.
void NetAdapterSetReceiveScalingCapabilities(NETADAPTER adapter,
                                             const NET_ADAPTER_RECEIVE_SCALING_CAPABILITIES* capabilities);

// ------------------------------------------------------------ rings
// A queue's two rings: packets, and the fragments that hold their bytes. The
// driver owns the elements from BeginIndex up to (not including) EndIndex,
// NextIndex marks how far it has looked; moving BeginIndex hands elements
// back. The framework moves EndIndex only between the driver's callbacks.
struct NET_RING {
    ULONG NumberOfElements;  // a power of two
    ULONG ElementIndexMask;  // NumberOfElements - 1
    ULONG BeginIndex;
    ULONG NextIndex;
    ULONG EndIndex;
    USHORT ElementStride;
    PVOID Scratch;  // the driver's own
    UCHAR* Buffer;
};
enum NET_RING_TYPE : ULONG { NetRingTypePacket = 0, NetRingTypeFragment = 1 };
struct NET_RING_COLLECTION {
    NET_RING* Rings[2];
};
inline NET_RING* NetRingCollectionGetPacketRing(const NET_RING_COLLECTION* rings) {
    return rings->Rings[NetRingTypePacket];
}
inline NET_RING* NetRingCollectionGetFragmentRing(const NET_RING_COLLECTION* rings) {
    return rings->Rings[NetRingTypeFragment];
}
inline ULONG NetRingIncrementIndex(const NET_RING* ring, ULONG index) { return (index + 1) & ring->ElementIndexMask; }
inline ULONG NetRingAdvanceIndex(const NET_RING* ring, ULONG index, ULONG count) {
    return (index + count) & ring->ElementIndexMask;
}
// Elements from `begin` up to (not including) `end`.
inline ULONG NetRingGetRangeCount(const NET_RING* ring, ULONG begin, ULONG end) {
    return (end - begin) & ring->ElementIndexMask;
}

enum NET_PACKET_LAYER2_TYPE : UCHAR { NetPacketLayer2TypeUnspecified = 0, NetPacketLayer2TypeNull, NetPacketLayer2TypeEthernet };
struct NET_PACKET_LAYOUT {
    UCHAR Layer2Type;
    UCHAR Layer3Type;
    UCHAR Layer4Type;
    UCHAR Layer2HeaderLength;
    USHORT Layer3HeaderLength;
    UCHAR Layer4HeaderLength;
};
struct NET_PACKET {
    ULONG FragmentIndex;
    USHORT FragmentCount;
    NET_PACKET_LAYOUT Layout;
    UCHAR Ignore : 1;   // carries nothing: skipped by whoever reads it
    UCHAR Scratch : 1;  // the driver's own
};
struct NET_FRAGMENT {
    ULONG64 ValidLength;
    ULONG64 Capacity;
    ULONG64 Offset;  // of the valid bytes in the buffer
};
inline NET_PACKET* NetRingGetPacketAtIndex(NET_RING* ring, ULONG index) {
    return reinterpret_cast<NET_PACKET*>(ring->Buffer + static_cast<SIZE_T>(index) * ring->ElementStride);
}
inline NET_FRAGMENT* NetRingGetFragmentAtIndex(NET_RING* ring, ULONG index) {
    return reinterpret_cast<NET_FRAGMENT*>(ring->Buffer + static_cast<SIZE_T>(index) * ring->ElementStride);
}

// ------------------------------------------------------------ extensions
// Per-element data beyond the packet and fragment, found by name and version.
enum NET_EXTENSION_TYPE : ULONG { NetExtensionTypePacket = 1, NetExtensionTypeFragment = 2 };
struct NET_EXTENSION_QUERY {
    ULONG Size;
    PCWSTR Name;
    ULONG Version;
    NET_EXTENSION_TYPE Type;
};
inline void NET_EXTENSION_QUERY_INIT(NET_EXTENSION_QUERY* query, PCWSTR name, ULONG version, NET_EXTENSION_TYPE type) {
    query->Size = sizeof(*query);
    query->Name = name;
    query->Version = version;
    query->Type = type;
}
// Enabled FALSE: the queue does not carry that extension.
struct NET_EXTENSION {
    UCHAR* Base;
    SIZE_T Stride;
    BOOLEAN Enabled;
};
inline constexpr WCHAR NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME[] = u"ms_fragment_virtualaddress";
inline constexpr WCHAR NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME[] = u"ms_fragment_returncontext";
inline constexpr WCHAR NET_PACKET_EXTENSION_CHECKSUM_NAME[] = u"ms_packet_checksum";
constexpr ULONG NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_VERSION_1 = 1;
constexpr ULONG NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_VERSION_1 = 1;
constexpr ULONG NET_PACKET_EXTENSION_CHECKSUM_VERSION_1 = 1;

struct NET_FRAGMENT_VIRTUAL_ADDRESS {
    PVOID VirtualAddress;
};
struct NET_FRAGMENT_RETURN_CONTEXT {
    NET_FRAGMENT_RETURN_CONTEXT_HANDLE Handle;
};
// Receive: what the driver found of each layer's checksum; transmit: what the host asks of it.
enum NET_PACKET_RX_CHECKSUM_EVALUATION : UCHAR {
    NetPacketRxChecksumEvaluationNotChecked = 0,
    NetPacketRxChecksumEvaluationValid = 1,
    NetPacketRxChecksumEvaluationInvalid = 2,
};
enum NET_PACKET_TX_CHECKSUM_ACTION : UCHAR {
    NetPacketTxChecksumActionPassthrough = 0,
    NetPacketTxChecksumActionRequired = 2,
};
struct NET_PACKET_CHECKSUM {
    UCHAR Layer2 : 2;
    UCHAR Layer3 : 2;
    UCHAR Layer4 : 2;
};
inline NET_FRAGMENT_VIRTUAL_ADDRESS* NetExtensionGetFragmentVirtualAddress(const NET_EXTENSION* extension,
                                                                           ULONG index) {
    return reinterpret_cast<NET_FRAGMENT_VIRTUAL_ADDRESS*>(extension->Base + index * extension->Stride);
}
inline NET_FRAGMENT_RETURN_CONTEXT* NetExtensionGetFragmentReturnContext(const NET_EXTENSION* extension,
                                                                         ULONG index) {
    return reinterpret_cast<NET_FRAGMENT_RETURN_CONTEXT*>(extension->Base + index * extension->Stride);
}
inline NET_PACKET_CHECKSUM* NetExtensionGetPacketChecksum(const NET_EXTENSION* extension, ULONG index) {
    return reinterpret_cast<NET_PACKET_CHECKSUM*>(extension->Base + index * extension->Stride);
}

// ------------------------------------------------------------ queues
// Each queue has one execution context that serialises its callbacks: it
// starts the queue, calls the advance whenever the host posted work or the
// driver notified an armed queue, arms notification when an advance made no
// progress (and advances once more, so nothing slips between), and at the
// data path's end stops the queue, cancels it, advances until the driver
// handed every element back, and deletes it.
using EVT_PACKET_QUEUE_ADVANCE = void(NETPACKETQUEUE queue);
using EVT_PACKET_QUEUE_SET_NOTIFICATION_ENABLED = void(NETPACKETQUEUE queue, BOOLEAN notificationEnabled);
using EVT_PACKET_QUEUE_CANCEL = void(NETPACKETQUEUE queue);
using EVT_PACKET_QUEUE_START = void(NETPACKETQUEUE queue);
using EVT_PACKET_QUEUE_STOP = void(NETPACKETQUEUE queue);
struct NET_PACKET_QUEUE_CONFIG {
    ULONG Size;
    EVT_PACKET_QUEUE_ADVANCE* EvtAdvance;
    EVT_PACKET_QUEUE_SET_NOTIFICATION_ENABLED* EvtSetNotificationEnabled;
    EVT_PACKET_QUEUE_CANCEL* EvtCancel;
    EVT_PACKET_QUEUE_START* EvtStart;  // optional
    EVT_PACKET_QUEUE_STOP* EvtStop;    // optional
};
inline void NET_PACKET_QUEUE_CONFIG_INIT(NET_PACKET_QUEUE_CONFIG* config, EVT_PACKET_QUEUE_ADVANCE* advance,
                                         EVT_PACKET_QUEUE_SET_NOTIFICATION_ENABLED* setNotificationEnabled,
                                         EVT_PACKET_QUEUE_CANCEL* cancel) {
    RtlZeroMemory(config, sizeof(*config));
    config->Size = sizeof(*config);
    config->EvtAdvance = advance;
    config->EvtSetNotificationEnabled = setNotificationEnabled;
    config->EvtCancel = cancel;
}

// Inside EvtAdapterCreateTxQueue / EvtAdapterCreateRxQueue only, once per
// init; the queue is a framework object under its adapter.
NTSTATUS NetTxQueueCreate(NETTXQUEUE_INIT* queueInit, PWDF_OBJECT_ATTRIBUTES queueAttributes,
                          const NET_PACKET_QUEUE_CONFIG* configuration, NETPACKETQUEUE* queue);
NTSTATUS NetRxQueueCreate(NETRXQUEUE_INIT* queueInit, PWDF_OBJECT_ATTRIBUTES queueAttributes,
                          const NET_PACKET_QUEUE_CONFIG* configuration, NETPACKETQUEUE* queue);
ULONG NetTxQueueInitGetQueueId(NETTXQUEUE_INIT* queueInit);
ULONG NetRxQueueInitGetQueueId(NETRXQUEUE_INIT* queueInit);
const NET_RING_COLLECTION* NetTxQueueGetRingCollection(NETPACKETQUEUE queue);
const NET_RING_COLLECTION* NetRxQueueGetRingCollection(NETPACKETQUEUE queue);
void NetTxQueueGetExtension(NETPACKETQUEUE queue, const NET_EXTENSION_QUERY* query, NET_EXTENSION* extension);
void NetRxQueueGetExtension(NETPACKETQUEUE queue, const NET_EXTENSION_QUERY* query, NET_EXTENSION* extension);
// From any thread, after notification was enabled: the execution context advances again.
void NetTxQueueNotifyMoreCompletedPacketsAvailable(NETPACKETQUEUE queue);
void NetRxQueueNotifyMoreReceivedPacketsAvailable(NETPACKETQUEUE queue);

// ------------------------------------------------------------ wake sources and reasons
// What the host asks the device to wake for while it is armed: bitmap
// patterns of each adapter (within the adapter's declared limits), each
// offered first to the device's preview callback, which may refuse it.
struct NETWAKESOURCE__;
using NETWAKESOURCE = NETWAKESOURCE__*;
enum NET_WAKE_SOURCE_TYPE : ULONG {
    NetWakeSourceTypeBitmapPattern = 1,
    NetWakeSourceTypeMagicPacket,
    NetWakeSourceTypePacketFilterMatch,
    NetWakeSourceTypeMediaChange,
};
using EVT_NET_DEVICE_PREVIEW_WAKE_SOURCE = NTSTATUS(WDFDEVICE device, NETWAKESOURCE wakeSource);
struct NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS {
    ULONG Size;
    EVT_NET_DEVICE_PREVIEW_WAKE_SOURCE* EvtDevicePreviewWakeSource;
};
inline void NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS_INIT(NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS* callbacks) {
    RtlZeroMemory(callbacks, sizeof(*callbacks));
    callbacks->Size = sizeof(*callbacks);
}
// After NetDeviceInitConfig, before WdfDeviceCreate.
void NetDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT deviceInit,
                                               const NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS* callbacks);
// The device's wake sources now: valid until the next call for the device.
struct NET_WAKE_SOURCE_LIST {
    SIZE_T Count;
    NETWAKESOURCE* Sources;
};
inline void NET_WAKE_SOURCE_LIST_INIT(NET_WAKE_SOURCE_LIST* list) { RtlZeroMemory(list, sizeof(*list)); }
void NetDeviceGetWakeSourceList(WDFDEVICE device, NET_WAKE_SOURCE_LIST* list);
inline SIZE_T NetWakeSourceListGetCount(const NET_WAKE_SOURCE_LIST* list) { return list->Count; }
inline NETWAKESOURCE NetWakeSourceListGetElement(const NET_WAKE_SOURCE_LIST* list, SIZE_T index) {
    return index < list->Count ? list->Sources[index] : nullptr;
}
NET_WAKE_SOURCE_TYPE NetWakeSourceGetType(NETWAKESOURCE wakeSource);
NETADAPTER NetWakeSourceGetAdapter(NETWAKESOURCE wakeSource);
struct NET_WAKE_SOURCE_BITMAP_PARAMETERS {
    ULONG Size;
    ULONG Id;
    const UCHAR* Pattern;
    SIZE_T PatternSize;
    const UCHAR* Mask;
    SIZE_T MaskSize;
};
inline void NET_WAKE_SOURCE_BITMAP_PARAMETERS_INIT(NET_WAKE_SOURCE_BITMAP_PARAMETERS* parameters) {
    RtlZeroMemory(parameters, sizeof(*parameters));
    parameters->Size = sizeof(*parameters);
}
void NetWakeSourceGetBitmapParameters(NETWAKESOURCE wakeSource, NET_WAKE_SOURCE_BITMAP_PARAMETERS* parameters);

// Why the device woke, reported on the way back to D0.
struct NET_ADAPTER_WAKE_REASON_PACKET {
    ULONG Size;
    ULONG PatternId;
    WDFMEMORY WakePacket;       // the bytes saved of the packet
    SIZE_T OriginalPacketSize;  // the whole packet's length
};
inline void NET_ADAPTER_WAKE_REASON_PACKET_INIT(NET_ADAPTER_WAKE_REASON_PACKET* reason, ULONG patternId,
                                                WDFMEMORY wakePacket, SIZE_T originalPacketSize) {
    RtlZeroMemory(reason, sizeof(*reason));
    reason->Size = sizeof(*reason);
    reason->PatternId = patternId;
    reason->WakePacket = wakePacket;
    reason->OriginalPacketSize = originalPacketSize;
}
void NetAdapterReportWakeReasonPacket(NETADAPTER adapter, const NET_ADAPTER_WAKE_REASON_PACKET* reason);
enum NET_IF_MEDIA_CONNECT_STATE : ULONG {
    MediaConnectStateUnknown = 0,
    MediaConnectStateConnected = 1,
    MediaConnectStateDisconnected = 2,
};
void NetAdapterReportWakeReasonMediaChange(NETADAPTER adapter, NET_IF_MEDIA_CONNECT_STATE mediaState);

// ------------------------------------------------------------ configuration
// The adapter's registry key (its device's software key), for keywords such as "*RSS".
NTSTATUS NetAdapterOpenConfiguration(NETADAPTER adapter, PWDF_OBJECT_ATTRIBUTES configurationAttributes,
                                     NETCONFIGURATION* configuration);
NTSTATUS NetConfigurationQueryString(NETCONFIGURATION configuration, PCUNICODE_STRING valueName,
                                     PWDF_OBJECT_ATTRIBUTES stringAttributes, WDFSTRING* string);
void NetConfigurationClose(NETCONFIGURATION configuration);
