// The QMAP data path's state in the device, and the part of its link that
// the MBIM session drives: the data format negotiated at each OPEN, the
// header sizes it selects, and what each CONNECT answer tells of a session.
#pragma once

#include <netadapter/netadaptercx.h>

constexpr ULONG QMAP_MAX_SESSIONS = 17;  // session ids 0 to 16
constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = static_cast<NTSTATUS>(0xC00000EF);

enum QMAP_DATA_FORMAT : ULONG {
    QMAP_FORMAT_PLAIN = 1,
    QMAP_FORMAT_CSUM_V4 = 4,
    QMAP_FORMAT_CSUM_V5 = 5,
};

// One data format as the modem and the driver describe it (little-endian u32s).
struct QMAP_DATA_FORMAT_ENTRY {
    ULONG Constant1;  // 1
    ULONG DlFormat;
    ULONG DlMaxDatagrams;   // 20
    ULONG DlMaxBufferSize;  // 30720
    ULONG UlFormat;
    ULONG UlMaxDatagrams;   // 10
    ULONG UlMaxBufferSize;  // 15360
    ULONG Constant0;        // 0
};
static_assert(sizeof(QMAP_DATA_FORMAT_ENTRY) == 32);

// The driver's offer: formats 5, 1 and 4, in that order.
struct QMAP_DATA_FORMAT_PROPOSAL {
    ULONG Version;     // 1
    ULONG EntryCount;  // 3
    struct {
        ULONG Offset;  // from the start of the proposal
        ULONG Size;
    } Entries[3];
    QMAP_DATA_FORMAT_ENTRY Formats[3];
};
static_assert(sizeof(QMAP_DATA_FORMAT_PROPOSAL) == 128);

constexpr ULONG QMAP_SESSION_QUEUES = 4;  // RX and TX queue slots of one session

// The first downlink packet of a session in low power: the wake routine
// decides whether the system wakes. TRUE: handled.
using QMAP_SESSION_WAKE_CALLBACK = BOOLEAN(WDFDEVICE device, NETADAPTER adapter, PVOID packet, ULONG length);
using PQMAP_SESSION_WAKE_CALLBACK = QMAP_SESSION_WAKE_CALLBACK*;
// Data-path events of a session (1: the first data received after its queues were set up).
using QMAP_SESSION_EVENT_CALLBACK = void(WDFDEVICE device, NETADAPTER adapter, ULONG event, ULONG queueId);
using PQMAP_SESSION_EVENT_CALLBACK = QMAP_SESSION_EVENT_CALLBACK*;

// Frames waiting for one RX queue: the receive path appends under the lock,
// the queue's advance takes them all at once into its private list.
struct QMAP_RXQUEUE_SLOT {
    volatile LONG InUse;
    volatile LONG NotificationArmed;
    volatile LONG PendingCount;  // frames in the two lists
    NETPACKETQUEUE Queue;
    ULONG64 IndicatedPackets;
    WDFSPINLOCK Lock;  // NULL while no session owns the slot
    LIST_ENTRY PendingList;
    LIST_ENTRY PrivateList;
};
using PQMAP_RXQUEUE_SLOT = QMAP_RXQUEUE_SLOT*;
struct QMAP_TXQUEUE_SLOT {
    volatile LONG InUse;
    volatile LONG NotificationArmed;
    volatile LONG PendingCount;  // only traced
    NETPACKETQUEUE Queue;
};
using PQMAP_TXQUEUE_SLOT = QMAP_TXQUEUE_SLOT*;

// One MBIM data session; a registered slot belongs to one MbbCx adapter.
struct QMAP_SESSION {
    NETADAPTER Adapter;
    WDFDEVICE Device;
    QMAP_SESSION* Self;  // a handle is valid only while its slot holds itself here
    QMAP_TXQUEUE_SLOT TxQueues[QMAP_SESSION_QUEUES];
    QMAP_RXQUEUE_SLOT RxQueues[QMAP_SESSION_QUEUES];
    NET_ADAPTER_LINK_LAYER_ADDRESS PermanentAddress;
    NET_ADAPTER_LINK_LAYER_ADDRESS CurrentAddress;
    BOOLEAN ChecksumIPv4;  // as NetAdapterCx last set them
    BOOLEAN ChecksumTcp;
    BOOLEAN ChecksumUdp;
    struct QMAP_CONTEXT* Qmap;
    volatile LONG Registered;
    UCHAR SessionId;  // also the mux id of its frames
    volatile LONG PowerState;  // 0 normal, 1 low power
    PQMAP_SESSION_WAKE_CALLBACK WakeRoutine;
    volatile LONG WakeArmed;  // from entering low power until the first downlink frame
    PQMAP_SESSION_EVENT_CALLBACK EventRoutine;
    ULONG ActivationState;  // of the last CONNECT answer for this session id
    volatile LONG EventArmed;  // set by each TX queue created, cleared when the first data is reported
    // Receive scaling as NetAdapterCx last set it.
    volatile LONG RssEnabled;
    ULONG RssKey[10];  // hash key words in host order
    ULONG RssEntryCount;
    ULONG RssTable[128];  // RX queue slot index per indirection entry
};
using QMAP_SESSION_HANDLE = QMAP_SESSION*;

struct QMAP_CONTEXT {
    WDFDEVICE Device;
    QMAP_SESSION Sessions[QMAP_MAX_SESSIONS];
    QMAP_DATA_FORMAT_ENTRY AcceptedFormat;  // DL and UL format 1 before negotiation
    ULONG UplinkHeaderSize;
    ULONG DownlinkHeaderSize;
    ULONG DownlinkTrailerSize;
    ULONG Mtu;             // reported to NetAdapterCx
    volatile LONG SessionCount;  // registered sessions
    BOOLEAN ChannelsOpen;  // QmapInitialize has run
    BOOLEAN Loopback;      // the last CONNECT answer's access string began with "LOOPBACK"
    volatile LONG ActiveSessions;  // activated by CONNECT answers and not deactivated since
};
using PQMAP_CONTEXT = QMAP_CONTEXT*;

PQMAP_CONTEXT QmapGetContext(WDFDEVICE device);

// Prepare-hardware and release-hardware parts of the layer.
NTSTATUS QmapInitialize(WDFDEVICE device);
NTSTATUS QmapRelease(WDFDEVICE device);

ULONG QmapGetDataFormatProposalSize();
NTSTATUS QmapBuildDataFormatProposal(PVOID buffer);
// The modem's answer to the proposal: STATUS_SUCCESS when its first 32
// bytes are one valid entry (the entry's UL format then selects both
// directions); STATUS_UNSUCCESSFUL and nothing changed otherwise.
NTSTATUS QmapApplyDataFormatResponse(WDFDEVICE device, PVOID entry, ULONG length);
NTSTATUS QmapSelectDataFormat(PQMAP_CONTEXT qmap, ULONG format);
// A successful CONNECT answer's information buffer, `length` bytes of it present.
void QmapOnConnectResponse(WDFDEVICE device, PVOID information, ULONG length);

// The session table: one slot per session id 0 to 16, claimed by the
// adapter of that session. STATUS_UNSUCCESSFUL for bad arguments, an id
// above 16 or a slot in use; a failed registration leaves the slot free.
NTSTATUS QmapRegisterSession(WDFDEVICE device, NETADAPTER adapter, ULONG sessionId,
                             PQMAP_SESSION_WAKE_CALLBACK wakeRoutine, QMAP_SESSION_HANDLE* session);
// NULL: STATUS_SUCCESS; a handle that is not a registered slot: STATUS_INVALID_PARAMETER_1.
NTSTATUS QmapUnregisterSession(QMAP_SESSION_HANDLE session);
void QmapSetSessionEventCallback(QMAP_SESSION_HANDLE session, PQMAP_SESSION_EVENT_CALLBACK routine);
void QmapClearSessionEventCallback(QMAP_SESSION_HANDLE session);
// 1: low power (the first downlink frame calls the wake routine); 0: normal.
void QmapSetSessionPowerState(QMAP_SESSION_HANDLE session, LONG state);
// Before the adapter starts: link layer, data path, and checksum offload
// when the negotiated format carries checksums.
void QmapSetAdapterCapabilities(QMAP_SESSION_HANDLE session);
EVT_NET_ADAPTER_OFFLOAD_SET_CHECKSUM QmapEvtAdapterOffloadSetChecksum;
// Driver-allocated receive buffers come back here.
EVT_NET_ADAPTER_RETURN_RX_BUFFER QmapEvtAdapterReturnRxBuffer;

// The adapter's queues: each claims the first free of its session's four
// slots of its direction; STATUS_INVALID_PARAMETER_1 for a handle that is
// not a registered session, STATUS_UNSUCCESSFUL when no slot is free.
struct QMAP_RXQUEUE_CONTEXT {
    NETADAPTER Adapter;
    UCHAR MuxId;  // the session id
    QMAP_SESSION_HANDLE Session;
    const NET_RING_COLLECTION* Rings;
    NET_EXTENSION ChecksumExtension;  // only when TCP or UDP checksum offload was on at creation
    NET_EXTENSION VirtualAddressExtension;
    NET_EXTENSION ReturnContextExtension;
    ULONG QueueId;
    ULONG SlotIndex;
    PQMAP_RXQUEUE_SLOT Slot;  // NULL until claimed
    BOOLEAN FirstAdvance;
};
using PQMAP_RXQUEUE_CONTEXT = QMAP_RXQUEUE_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QMAP_RXQUEUE_CONTEXT, QmapGetRxQueueContext)
struct QMAP_TXQUEUE_CONTEXT {
    NETADAPTER Adapter;
    UCHAR MuxId;  // written into every frame
    QMAP_SESSION_HANDLE Session;
    const NET_RING_COLLECTION* Rings;
    NET_EXTENSION ChecksumExtension;  // only when TCP or UDP checksum offload was on at creation
    NET_EXTENSION VirtualAddressExtension;
    ULONG QueueId;
    ULONG SlotIndex;
    PQMAP_TXQUEUE_SLOT Slot;  // NULL until claimed
};
using PQMAP_TXQUEUE_CONTEXT = QMAP_TXQUEUE_CONTEXT*;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QMAP_TXQUEUE_CONTEXT, QmapGetTxQueueContext)

NTSTATUS QmapCreateRxQueue(QMAP_SESSION_HANDLE session, NETRXQUEUE_INIT* queueInit);
NTSTATUS QmapCreateTxQueue(QMAP_SESSION_HANDLE session, NETTXQUEUE_INIT* queueInit);
EVT_PACKET_QUEUE_ADVANCE QmapEvtRxQueueAdvance;
EVT_PACKET_QUEUE_SET_NOTIFICATION_ENABLED QmapEvtRxQueueSetNotificationEnabled;
EVT_PACKET_QUEUE_CANCEL QmapEvtRxQueueCancel;
EVT_PACKET_QUEUE_START QmapEvtRxQueueStart;
EVT_PACKET_QUEUE_STOP QmapEvtRxQueueStop;
EVT_WDF_OBJECT_CONTEXT_CLEANUP QmapEvtRxQueueCleanup;
EVT_PACKET_QUEUE_ADVANCE QmapEvtTxQueueAdvance;
EVT_PACKET_QUEUE_SET_NOTIFICATION_ENABLED QmapEvtTxQueueSetNotificationEnabled;
EVT_PACKET_QUEUE_CANCEL QmapEvtTxQueueCancel;
EVT_PACKET_QUEUE_START QmapEvtTxQueueStart;
EVT_PACKET_QUEUE_STOP QmapEvtTxQueueStop;
EVT_WDF_OBJECT_CONTEXT_CLEANUP QmapEvtTxQueueCleanup;

// Receive scaling, offered when the adapter's "*RSS" keyword is 1: four
// queues, a 128-entry table, the Toeplitz hash over IPv4/IPv6 TCP and UDP.
void QmapSetReceiveScalingCapabilities(QMAP_SESSION_HANDLE session);
EVT_NET_ADAPTER_RECEIVE_SCALING_ENABLE QmapEvtReceiveScalingEnable;
EVT_NET_ADAPTER_RECEIVE_SCALING_DISABLE QmapEvtReceiveScalingDisable;
EVT_NET_ADAPTER_RECEIVE_SCALING_SET_HASH_SECRET_KEY QmapEvtReceiveScalingSetHashSecretKey;
EVT_NET_ADAPTER_RECEIVE_SCALING_SET_INDIRECTION_ENTRIES QmapEvtReceiveScalingSetIndirectionEntries;
