// The QMAP data path's state in the device, and the part of its link that
// the MBIM session drives: the data format negotiated at each OPEN, the
// header sizes it selects, and what each CONNECT answer tells of a session.
#pragma once

#include <mhi/mhibus.h>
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

// The data channels' buffer sets.
constexpr ULONG QMAP_UL_BUFFERS = 250;
constexpr ULONG QMAP_DL_BUFFERS = 250;
constexpr ULONG QMAP_COMMAND_BUFFERS = 32;  // each way
constexpr ULONG QMAP_UL_BUFFER_BYTES = 15360;
constexpr ULONG QMAP_DL_BUFFER_BYTES = 30720;
constexpr ULONG QMAP_COMMAND_BYTES = 512;
constexpr ULONG QMAP_COMMAND_BLOCK_BYTES = QMAP_COMMAND_BUFFERS * QMAP_COMMAND_BYTES;  // one common buffer per direction
constexpr ULONG QMAP_UL_MAX_FRAMES = 10;
constexpr ULONG QMAP_DL_MAX_FRAMES = 20;
// The largest IP packet a receive fragment (1536 bytes after the DL header)
// or a flow-control cache node (a 1536-byte frame after the UL header) carries.
constexpr ULONG QMAP_MAX_CARRIED_MTU = 1528;

constexpr ULONG QMAP_CHANNEL_UL_DATA = 100;
constexpr ULONG QMAP_CHANNEL_DL_DATA = 101;
constexpr ULONG QMAP_CHANNEL_UL_COMMAND = 105;
constexpr ULONG QMAP_CHANNEL_DL_COMMAND = 106;

struct QMAP_UL_BUFFER {
    ULONG64 BusAddress;
    PUCHAR VirtualAddress;
    USHORT Index;  // in its set
};
using PQMAP_UL_BUFFER = QMAP_UL_BUFFER*;

struct QMAP_DL_BUFFER;
// One frame of a downlink buffer lent to the stack.
struct QMAP_RX_PACKET {
    LIST_ENTRY Link;
    PUCHAR Frame;
    QMAP_DL_BUFFER* Buffer;
    ULONG IpLength;
    UCHAR InUse;
    UCHAR MuxId;
};
struct QMAP_DL_BUFFER {
    struct QMAP_CONTEXT* Qmap;  // whose buffer: the return routine needs no adapter to requeue it
    ULONG64 BusAddress;
    PUCHAR VirtualAddress;
    QMAP_RX_PACKET Packets[QMAP_DL_MAX_FRAMES];
    volatile SHORT Outstanding;  // frames handed on and not yet returned
    UCHAR Complete;              // the last frame was handed on or the rest dropped
    USHORT Index;
};
using PQMAP_DL_BUFFER = QMAP_DL_BUFFER*;

// Who holds a buffer of a set: nobody, a sender filling it, or the bus.
enum QMAP_TRANSFER_STATE : LONG {
    QMAP_TRANSFER_FREE = 0,
    QMAP_TRANSFER_TAKEN = 1,
    QMAP_TRANSFER_BUSY = 2,  // from submission to completion, or to the reset that drops it
};

struct QMAP_SESSION;
// One per buffer of each set; the record with index i carries buffer i.
struct QMAP_TRANSFER {
    MHI_TRANSFER_REQUEST Request;  // Context: the record itself
    struct QMAP_CONTEXT* Qmap;
    PVOID Buffer;  // its QMAP_UL_BUFFER or QMAP_DL_BUFFER
    QMAP_SESSION* Session;  // uplink: whose bytes are in flight, or who sent the command
    ULONG ByteCount;        // uplink data: the bytes added to the session's bytes in flight
    USHORT Index;
    volatile LONG State;  // QMAP_TRANSFER_STATE
};
using PQMAP_TRANSFER = QMAP_TRANSFER*;

// The free buffers of an uplink set: a sender pops an index and owns that
// buffer alone until its completion (or the reset that drops it) pushes it back.
struct QMAP_BUFFER_POOL {
    KSPIN_LOCK Lock;
    volatile LONG Free;  // the stack's depth, readable without the lock
    USHORT Stack[QMAP_UL_BUFFERS];
};

// One bearer of a session as the modem last granted it (non-paged pool).
struct DFC_BEARER {
    ULONG64 Grant;    // bytes, reduced as the session consumes
    USHORT Sequence;  // 0xFFFF when learned from a query reply
    UCHAR BearerId;
    DFC_BEARER* Next;
};

// What flow control keeps of a session's uplink; the data channels keep the
// bytes in flight. The lock guards Remaining, Allowance and the bearers.
struct DFC_SESSION_FLOW {
    volatile LONG64 BytesInFlight;
    LONG64 InFlightAtQuery;  // cleared by the next allowance computation
    volatile LONG64 Allowance;
    volatile LONG64 Remaining;  // 0 to Allowance: what the transmit path may still send
    DFC_BEARER* Bearers;
    KSPIN_LOCK Lock;
    volatile LONG QueryPending;
    ULONG QueryTransactionId;  // of the next query
    LONGLONG QuerySentAt;      // interrupt time of the pending query
    // Counted for traces and the main program.
    volatile LONG64 Grants;       // indications handled
    volatile LONG64 Queries;      // sent
    volatile LONG64 Replies;      // handled
    volatile LONG64 EndMarkers;
};

// The first downlink packet of a session in low power: the wake routine
// decides whether the system wakes. TRUE: handled.
using QMAP_SESSION_WAKE_CALLBACK = BOOLEAN(WDFDEVICE device, NETADAPTER adapter, PVOID packet, ULONG length);
using PQMAP_SESSION_WAKE_CALLBACK = QMAP_SESSION_WAKE_CALLBACK*;
// Data-path events of a session (1: the first data received after its queues were set up).
using QMAP_SESSION_EVENT_CALLBACK = void(WDFDEVICE device, NETADAPTER adapter, ULONG event, ULONG queueId);
using PQMAP_SESSION_EVENT_CALLBACK = QMAP_SESSION_EVENT_CALLBACK*;

// Frames waiting for one RX queue: the receive path appends under the
// slot's lock (QmapRxSlotLock), the queue's advance takes them all at once
// into its private list.
struct QMAP_RXQUEUE_SLOT {
    volatile LONG InUse;
    volatile LONG NotificationArmed;
    volatile LONG PendingCount;  // frames in the two lists
    NETPACKETQUEUE Queue;
    ULONG64 IndicatedPackets;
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
    volatile LONG RxOpen;  // frames are handed to its RX queue slots; cleared under each slot's lock when it leaves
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
    // Uplink counters.
    volatile LONG64 PacketsSent;
    volatile LONG64 BytesSent;
    volatile LONG64 PacketsFailed;
    volatile LONG64 PacketsChecksumOffloaded;
    // Downlink counters.
    volatile LONG64 FramesReceived;
    volatile LONG64 BytesReceived;
    volatile LONG64 ShortOrHighMuxFrames;  // IP length of 20 bytes or less, or mux id above 16 (format 4 check)
    volatile LONG64 ChecksumsValidated;
    DFC_SESSION_FLOW Flow;
};
using QMAP_SESSION_HANDLE = QMAP_SESSION*;

// The format's checksum routines. Uplink: writes bytes 4 to 7 of the frame
// and may change the packet (`length` bytes). Downlink: sets *valid to 1
// when the frame's transport checksum is good, else leaves it alone.
using QMAP_UL_CHECKSUM_ROUTINE = void(QMAP_SESSION_HANDLE session, PUCHAR frame, PUCHAR packet, ULONG length);
using QMAP_DL_CHECKSUM_ROUTINE = void(QMAP_SESSION_HANDLE session, const UCHAR* frame, PUCHAR valid);

// A cache node: the link, then one frame of up to 1536 bytes.
constexpr ULONG QMAP_UL_CACHE_FRAME_BYTES = 1536;
struct QMAP_UL_CACHE_ENTRY {
    QMAP_UL_CACHE_ENTRY* Next;
    UCHAR Frame[QMAP_UL_CACHE_FRAME_BYTES];
};
static_assert(sizeof(QMAP_UL_CACHE_ENTRY) == 1544);

// Flow control's device-wide state: the uplink cache all sessions share, the
// ACK-rate statistics, the query retry timer and powersave.
struct DFC_CONTEXT {
    WDFTIMER StatsTimer;  // once a second while ACK-size packets go out
    WDFTIMER QueryTimer;  // a query without a reply for 2 s goes again
    volatile LONG QueryTimerArmed;
    volatile LONG AckCount;  // ACK-size packets this second
    volatile LONG TimerRunning;
    volatile LONG AckRateHigh;
    QMAP_UL_CACHE_ENTRY* CacheFirst;
    QMAP_UL_CACHE_ENTRY* CacheRead;   // the oldest cached frame
    QMAP_UL_CACHE_ENTRY* CacheWrite;  // the node written last
    volatile LONG CachedCount;
    KSPIN_LOCK CacheLock;  // sessions' TX queues share the cache and may advance at once
    volatile LONG CachePeak;
    volatile LONG64 CacheDrops;     // dropped with the cache full
    volatile LONG64 OversizeDrops;  // frames larger than a node
    volatile LONG64 FlowBlocked;    // advances stopped for want of allowance
    volatile LONG PowersaveTransactionId;
    KEVENT PowersaveAck[2];  // by mode: 0 leave, 1 enter
    volatile LONG64 PowersaveSent[2];
    volatile LONG64 PowersaveAcked[2];
    volatile LONG64 PowersaveRefused;  // acknowledgements with another transaction id
    volatile LONG64 PowersaveTimeouts;
};

// A flow the receive path hashed in the current downlink buffer.
struct QMAP_RSS_FLOW {
    ULONG Hash;
    ULONG Ports;  // the first four bytes of the TCP or UDP header as received
    UCHAR Addresses[32];  // source and destination as received (8 bytes for IPv4)
};
constexpr ULONG QMAP_RSS_FLOWS = 5;

struct QMAP_CONTEXT {
    WDFDEVICE Device;
    PDMA_ADAPTER UplinkDmaAdapter;    // write to device
    PDMA_ADAPTER DownlinkDmaAdapter;  // read from device
    QMAP_BUFFER_POOL UplinkFree;         // 250 data buffers
    QMAP_BUFFER_POOL UplinkCommandFree;  // 32 command buffers
    volatile LONG DownlinkPosted;         // data buffers queued on 101
    volatile LONG DownlinkCommandPosted;  // command buffers queued on 106
    volatile LONG SessionCount;  // registered sessions
    KEVENT FlushEvents[4];  // set by the reset-done routines: DL data, UL data, DL command, UL command
    QMAP_UL_BUFFER UplinkBuffers[QMAP_UL_BUFFERS];
    QMAP_DL_BUFFER DownlinkBuffers[QMAP_DL_BUFFERS];
    QMAP_UL_BUFFER UplinkCommandBuffers[QMAP_COMMAND_BUFFERS];
    QMAP_DL_BUFFER DownlinkCommandBuffers[QMAP_COMMAND_BUFFERS];
    QMAP_SESSION Sessions[QMAP_MAX_SESSIONS];
    MHI_INSTANCE_HANDLE Instance;
    MHI_BUS_INTERFACE_V4 Bus;
    MHI_HOST_MEM_WINDOW HostMemWindow;
    MHI_CHANNEL_HANDLE UplinkChannel;          // 100
    MHI_CHANNEL_HANDLE DownlinkChannel;        // 101
    MHI_CHANNEL_HANDLE UplinkCommandChannel;   // 105
    MHI_CHANNEL_HANDLE DownlinkCommandChannel; // 106
    QMAP_TRANSFER UplinkTransfers[QMAP_UL_BUFFERS];
    QMAP_TRANSFER DownlinkTransfers[QMAP_DL_BUFFERS];
    QMAP_TRANSFER UplinkCommandTransfers[QMAP_COMMAND_BUFFERS];
    QMAP_TRANSFER DownlinkCommandTransfers[QMAP_COMMAND_BUFFERS];
    PVOID UplinkCommandBlock;  // the 16384-byte common buffers the command buffers are slices of
    PHYSICAL_ADDRESS UplinkCommandBlockAddress;
    PVOID DownlinkCommandBlock;
    PHYSICAL_ADDRESS DownlinkCommandBlockAddress;
    QMAP_DATA_FORMAT_ENTRY AcceptedFormat;  // DL and UL format 1 before negotiation
    ULONG UplinkHeaderSize;
    ULONG DownlinkHeaderSize;
    ULONG DownlinkTrailerSize;
    QMAP_UL_CHECKSUM_ROUTINE* UplinkChecksum;    // none in format 1
    QMAP_DL_CHECKSUM_ROUTINE* DownlinkChecksum;
    PCALLBACK_OBJECT CallbackObject;  // the bus driver's announcements
    PVOID CallbackRegistration;
    volatile LONG MhiState;  // the last execution environment announced
    volatile LONG Resetting[4];  // open-time reset under way: DL data, UL data, DL command, UL command
    ULONG BytesDump;
    ULONG CancelTimeout;  // seconds a channel flush waits for its resets
    ULONG Mtu;            // reported to NetAdapterCx
    ULONG DfcCacheSize;
    ULONG AckThreshold;
    ULONG DisableBytesInFlight;
    BOOLEAN ChannelsOpen;  // QmapInitialize has run
    BOOLEAN CommandChannels;  // 105/106 are in use (flow control on)
    BOOLEAN Loopback;      // the last CONNECT answer's access string began with "LOOPBACK"
    volatile LONG ActiveSessions;  // activated by CONNECT answers and not deactivated since
    // Receiving: from a D0 entry from D3 to the next D0 exit to D3. The post
    // lock orders a D0 entry's posts with those of mission mode's return.
    volatile LONG Receiving;
    KMUTEX PostLock;
    // Counted for traces and tests.
    volatile LONG64 UplinkRefusals;       // no free uplink buffer
    volatile LONG64 DownlinkStarved;      // completions that left nothing posted
    volatile LONG64 DroppedFrames;        // invalid downlink frames
    volatile LONG64 ReceivedFrames;
    QMAP_RSS_FLOW RssFlows[QMAP_RSS_FLOWS];  // written by the channel-101 completion only
    // The RX queue slots' locks live with the context, not with a session:
    // the channel-101 completion may take one while its session leaves.
    KSPIN_LOCK RxLocks[QMAP_MAX_SESSIONS][QMAP_SESSION_QUEUES];
    volatile LONG64 MissionModeReturns;   // data channels restarted without a D3 cycle
    DFC_CONTEXT Dfc;
};
using PQMAP_CONTEXT = QMAP_CONTEXT*;

PQMAP_CONTEXT QmapGetContext(WDFDEVICE device);
inline PKSPIN_LOCK QmapRxSlotLock(PQMAP_CONTEXT qmap, ULONG sessionId, ULONG slot) {
    return &qmap->RxLocks[sessionId][slot];
}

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

// D0 entry from D3 or deeper starts receiving (every downlink buffer, and
// command buffer, the host does not hold is posted; outside mission mode
// that waits for its return); D0 exit to D3 or deeper flushes every channel.
// D1 and D2 leave the channels alone.
NTSTATUS QmapD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
NTSTATUS QmapD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
// The bus driver's announcement of an execution environment (Argument1).
// Mission mode after another environment restarts the data channels.
void QmapEeNotifyCb(PVOID context, PVOID argument1, PVOID argument2);
// Hands the frames of a downlink buffer `received` bytes long to their
// sessions' RX queues; called by the channel-101 completion, which owns the
// buffer until its last frame comes back.
void QmapDeaggregate(PQMAP_CONTEXT qmap, ULONG received, PQMAP_DL_BUFFER buffer);
// Gives back a frame that was not handed on (the stack's return routine is
// QmapEvtAdapterReturnRxBuffer); the last frame of a buffer back queues it
// on channel 101 again while the device receives (else the next D0 entry does).
void QmapReturnDroppedRxPacket(PQMAP_CONTEXT qmap, QMAP_RX_PACKET* packet);
// Moves every frame record of `from` to the end of `to` (`from` is left empty).
void QmapMoveRxList(PLIST_ENTRY from, PLIST_ENTRY to);
// Gives back as dropped every frame waiting in RX queue slot `index` of
// `session` (its queue's advance must not run); the number of them.
ULONG QmapDropRxSlot(PQMAP_CONTEXT qmap, QMAP_SESSION_HANDLE session, ULONG index);
// One hold of the buffer's outstanding count let go (a frame back, or the walk done).
void QmapReleaseDlBuffer(PQMAP_CONTEXT qmap, PQMAP_DL_BUFFER buffer);
// The RX queue slot index (0-3, through the table's first four entries)
// for the IP packet of `length` bytes; `flows` counts the entries of the
// context's flow cache filled for the current buffer.
ULONG QmapRssHash(PQMAP_CONTEXT qmap, const UCHAR* packet, ULONG length, QMAP_SESSION_HANDLE session, ULONG* flows);
// The Toeplitz hash of `words` big-endian input words under the ten key words.
ULONG QmapToeplitzHash(const ULONG key[10], const ULONG* input, ULONG words);

// After an uplink completion: the session's first TX queue hears that more
// packets may be sent, when it asked to be told.
void QmapNotifyTxCompletions(QMAP_SESSION_HANDLE session);
