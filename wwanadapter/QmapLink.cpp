/*
 * Brings up and tears down the device's QMAP data path, settles its data format with the modem,
 * and keeps the table of sessions that use it. All of it works on the one QMAP_CONTEXT inside the
 * device context: initialization fills it and opens the channels, D0 entry and exit start and stop
 * receiving, and release closes the channels before freeing their buffers. ChannelsOpen gates the
 * power and release steps. CONNECT answers and adapter registration write to the same session
 * slots, indexed by session id. The format answer has to be applied before an adapter's
 * capabilities are set, because the checksum offer depends on it.
 */
#include "QmapLink.h"

#include "QmapChannels.h"
#include "QmapDfc.h"
#include "QmapFormat.h"
#include "ZNetAdapter.h"
#include "ZNetDevice.h"
#include "ZNetRegistry.h"
#include "ZNetTrace.h"

namespace {

// These four limits go out in each offered entry and must come back unchanged, so altering one
// changes both the offer and what counts as a valid answer.
constexpr ULONG QMAP_DL_MAX_DATAGRAMS = 20;
constexpr ULONG QMAP_DL_MAX_BUFFER = 30720;
constexpr ULONG QMAP_UL_MAX_DATAGRAMS = 10;
constexpr ULONG QMAP_UL_MAX_BUFFER = 15360;
// The order here is the order of the entries in the proposal. The proposal structure has room for
// three, so adding a format means enlarging its two arrays as well.
constexpr ULONG QMAP_PROPOSED_FORMATS[] = {QMAP_FORMAT_CSUM_V5, QMAP_FORMAT_PLAIN, QMAP_FORMAT_CSUM_V4};

// CONNECT answer fields the layer reads.
constexpr ULONG QMAP_CONNECT_SESSION_ID = 0;
constexpr ULONG QMAP_CONNECT_ACTIVATION_STATE = 4;
constexpr ULONG QMAP_CONNECT_ACCESS_STRING_SIZE = 44;
// The string is read at this fixed offset; the field just before it gives its size in bytes.
constexpr ULONG QMAP_CONNECT_ACCESS_STRING = 48;
constexpr ULONG QMAP_ACTIVATED = 1;
constexpr ULONG QMAP_DEACTIVATED = 3;
constexpr WCHAR QMAP_LOOPBACK[] = u"LOOPBACK";
// Without the terminating null: the array has 9 elements, so 8 characters are compared.
constexpr ULONG QMAP_LOOPBACK_CHARS = RTL_NUMBER_OF(QMAP_LOOPBACK) - 1;

constexpr ULONG64 QMAP_LINK_SPEED = 8'000'000'000;  // bit/s, each way
// Permanent addresses: a locally administered prefix, two zero bytes, the session id + 1.
constexpr UCHAR QMAP_ADDRESS_PREFIX[3] = {0x02, 0x5A, 0x4E};
constexpr ULONG QMAP_RING_HINT = 512;
// The same 1536 bytes as a receive fragment's capacity; the two have to stay equal.
constexpr SIZE_T QMAP_MAX_RX_FRAME = 1536;
// One per RX slot of a session, so it must not exceed QMAP_SESSION_QUEUES.
constexpr ULONG QMAP_RX_QUEUES = 4;

// Puts one format in both directions: format 5 gives {1, 5, 20, 30720, 5, 10, 15360, 0}.
QMAP_DATA_FORMAT_ENTRY QmapEntry(ULONG format) {
    return {1, format, QMAP_DL_MAX_DATAGRAMS, QMAP_DL_MAX_BUFFER, format, QMAP_UL_MAX_DATAGRAMS, QMAP_UL_MAX_BUFFER, 0};
}

// The limits must match the offer exactly. The two formats are each checked for being known but
// not compared with each other: DL 1 with UL 5 passes, and the UL format then decides for both
// directions.
BOOLEAN QmapValidateDataFormatEntry(const QMAP_DATA_FORMAT_ENTRY& entry) {
    return entry.Constant1 == 1 && entry.DlMaxDatagrams == QMAP_DL_MAX_DATAGRAMS &&
           entry.DlMaxBufferSize == QMAP_DL_MAX_BUFFER && entry.UlMaxDatagrams == QMAP_UL_MAX_DATAGRAMS &&
           entry.UlMaxBufferSize == QMAP_UL_MAX_BUFFER && entry.Constant0 == 0 &&
           QmapIsKnownDataFormat(entry.DlFormat) && QmapIsKnownDataFormat(entry.UlFormat);
}

// Copies the bytes instead of dereferencing, so the offset needs no alignment. The caller must
// have checked that offset + 4 bytes are present.
ULONG QmapRead32(const UCHAR* bytes, ULONG offset) {
    ULONG value;
    RtlCopyMemory(&value, bytes + offset, sizeof(value));
    return value;
}

// Whether the access string (UTF-16, `size` bytes, `available` of them present) begins with "LOOPBACK".
BOOLEAN QmapIsLoopbackAccessString(const UCHAR* text, ULONG size, ULONG available) {
    constexpr ULONG bytes = QMAP_LOOPBACK_CHARS * sizeof(WCHAR);
    // The size the answer claims and the bytes really present must both cover the 16 bytes
    // compared. A claimed size of 20 with 10 bytes present gives FALSE instead of reading past the
    // buffer.
    if (size < bytes || available < bytes) return FALSE;
    for (ULONG i = 0; i < QMAP_LOOPBACK_CHARS; ++i) {
        WCHAR c;
        RtlCopyMemory(&c, text + i * sizeof(WCHAR), sizeof(c));
        // Only the received character is upcased, so the constant has to stay in capitals. Text
        // after the eighth character is ignored: "loopback2" matches too.
        if (RtlUpcaseUnicodeChar(c) != QMAP_LOOPBACK[i]) return FALSE;
    }
    return TRUE;
}

// The environment a channel client's device state stands for.
LONG QmapEnvironmentOf(PCIEIO_DEVICE_STATE state) {
    // States strictly between INVALID and ERROR become the environment numbered one lower; both
    // ends and anything outside them become MHI_EE_ERROR. This relies on the two enumerations
    // listing the same states in the same order, one apart.
    return state > PCIEIO_DEVICE_STATE_INVALID && state < PCIEIO_DEVICE_STATE_ERROR ? static_cast<LONG>(state) - 1
                                                                                    : static_cast<LONG>(MHI_EE_ERROR);
}

NTSTATUS QmapGetDmaAdapters(PQMAP_CONTEXT qmap) {
    ULONG alignment = 0;
    // The routine pointer is tested first, so a bus interface without it fails the start instead
    // of being called through null. Both adapters are required even when the call reports success.
    if (qmap->Bus.MhiGetDmaAdapters == nullptr ||
        qmap->Bus.MhiGetDmaAdapters(qmap->Instance, &alignment, nullptr, &qmap->DownlinkDmaAdapter,
                                    &qmap->UplinkDmaAdapter) != MHI_STATUS_SUCCESS ||
        qmap->DownlinkDmaAdapter == nullptr || qmap->UplinkDmaAdapter == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "no DMA adapters from the bus driver");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void QmapReadRegistry(PQMAP_CONTEXT qmap) {
    ZNetReadRegistryULong(u"BytesDump", &qmap->BytesDump, 0, 1500, 0);
    ZNetReadRegistryULong(u"CancelTimeout", &qmap->CancelTimeout, 1, 240, 120);
    ZNetReadRegistryULong(u"MTU", &qmap->Mtu, 100, 60000, 1500);
    ZNetReadRegistryULong(u"uAckThreshold", &qmap->AckThreshold, 0, 0x7FFFFFFF, 50);
    ZNetReadRegistryULong(u"disableBytesInFlight", &qmap->DisableBytesInFlight, 0, 1, 0);
    // The carried limit is 1536 bytes less 8 for the QMAP and checksum headers, 1528. A larger
    // setting is warned about but kept, and it is still the MTU reported to NetAdapterCx.
    if (qmap->Mtu > QMAP_MAX_CARRIED_MTU)
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP,
                    "MTU %u: packets above %u bytes fit neither a receive fragment nor a cache node and are dropped",
                    qmap->Mtu, QMAP_MAX_CARRIED_MTU);
}

// Flow control's buffers, timers and cache; without them the data pair runs alone.
BOOLEAN QmapStartFlowControl(PQMAP_CONTEXT qmap) {
    const NTSTATUS status = DfcInitialize(qmap->Device);
    if (NT_SUCCESS(status)) return TRUE;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "flow control not set up %!STATUS!: the data pair runs alone",
                status);
    return FALSE;
}

}  // namespace

// The context is embedded in the device context, so it has no allocation of its own and the
// pointer lasts as long as the device context does.
PQMAP_CONTEXT QmapGetContext(WDFDEVICE device) { return &ZNetGetDeviceContext(device)->Qmap; }

NTSTATUS QmapInitialize(WDFDEVICE device) {
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    qmap->Device = device;
    // Still set when an earlier release could not close the channels; the buffers and channels of
    // that start then stay in use and nothing is allocated over them.
    if (qmap->ChannelsOpen) return STATUS_SUCCESS;
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    qmap->Bus = context->BusInterface;
    qmap->Instance = context->Instance;
    qmap->HostMemWindow = context->HostMemWindow;
    // Events, locks and pools are prepared before the channels open, because completions can use
    // them from then on.
    for (KEVENT& event : qmap->FlushEvents) KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeInitializeMutex(&qmap->PostLock, 0);
    for (auto& locks : qmap->RxLocks)
        for (KSPIN_LOCK& lock : locks) KeInitializeSpinLock(&lock);
    QmapInitBufferPools(qmap);
    qmap->DownlinkPosted = 0;
    NTSTATUS status = QmapGetDmaAdapters(qmap);
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(QmapAllocateDlBuffers(qmap))) return STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(QmapAllocateUlBuffers(qmap))) {
        QmapFreeDataBuffers(qmap);  // the downlink set too: release-hardware frees nothing of a failed start
        return STATUS_UNSUCCESSFUL;
    }
    QmapReadRegistry(qmap);
    // Both directions use the plain format until the modem answers the proposal. The recorded
    // entry and the selected format are set together because adapter setup reads the first and the
    // data path uses the sizes chosen by the second.
    qmap->AcceptedFormat = QmapEntry(QMAP_FORMAT_PLAIN);
    QmapSelectDataFormat(qmap, QMAP_FORMAT_PLAIN);
    // Starts at 1, so flow control stays off unless a 0 is read from the registry.
    ULONG dfcDisabled = 1;
    ZNetReadRegistryULong(u"QmapDfc_disable", &dfcDisabled, 0, 1, 1);
    qmap->CommandChannels = dfcDisabled == 0 && QmapStartFlowControl(qmap);
    // Reached when flow control is disabled by the setting and also when it was wanted but its
    // setup failed.
    if (!qmap->CommandChannels) InterlockedExchange(&context->DfcConfig, static_cast<LONG>(DFC_CONFIG_OFF));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "QMAP format %u, flow control %s", QMAP_FORMAT_PLAIN,
                qmap->CommandChannels ? "enabled" : "disabled");
    QmapOpenChannels(qmap, qmap->CommandChannels);  // the data path waits for them, the device does not
    // Set last, so a start that failed earlier leaves it FALSE and the power and release routines
    // leave the channels alone.
    qmap->ChannelsOpen = TRUE;
    return STATUS_SUCCESS;
}

// Closing comes before freeing. When closing fails, everything stays allocated and ChannelsOpen
// stays TRUE, so a later release can try again and a later start reuses what is there.
NTSTATUS QmapRelease(WDFDEVICE device) {
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    if (!qmap->ChannelsOpen) return STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(QmapCloseChannels(qmap))) return STATUS_UNSUCCESSFUL;  // the modem may still use the buffers
    QmapFreeDataBuffers(qmap);
    // Flow-control state and command buffers are released only when this start set flow control
    // up.
    if (qmap->CommandChannels) {
        DfcRelease(qmap);
        QmapFreeCommandBuffers(qmap);
    }
    qmap->ChannelsOpen = FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS QmapD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
    // The framework numbers the power states in rising depth, so D3Final and the hibernation state
    // count as D3 or deeper here.
    if (previousState < WdfPowerDeviceD3) return STATUS_SUCCESS;
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    if (!qmap->ChannelsOpen) return STATUS_SUCCESS;
    const PCIEIO_DEVICE_STATE state = PcieIoGetDeviceState(ZNetGetDeviceContext(device)->MbimClient);
    // Held over the flag and the posts, so that mission mode's return cannot post the same buffers
    // at the same time.
    KeWaitForSingleObject(&qmap->PostLock, Executive, KernelMode, FALSE, nullptr);
    // Set before anything is posted: a buffer whose last frame comes back is queued again only
    // while the device receives.
    InterlockedExchange(&qmap->Receiving, 1);
    NTSTATUS status = STATUS_SUCCESS;
    if (state != PCIEIO_DEVICE_STATE_AMSS) {
        // Mission mode's announcement starts receiving.
        InterlockedExchange(&qmap->MhiState, QmapEnvironmentOf(state));
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "D0 outside mission mode: receiving waits for it");
    } else if (qmap->MhiState == MHI_EE_AMSS) {
        // Posting needs the announced environment to be AMSS as well. If the client already
        // reports AMSS but the announcement has not come, nothing is posted here and
        // QmapEeNotifyCb starts the channels when it does.
        status = QmapPostDlBuffers(qmap);
        if (qmap->CommandChannels) {
            const NTSTATUS commands = QmapPostDlCommandBuffers(qmap);
            // Command buffers are posted even if the data buffers failed; when both fail, the
            // command status is the one returned.
            if (!NT_SUCCESS(commands)) status = commands;
        }
    }
    KeReleaseMutex(&qmap->PostLock, FALSE);
    return status;
}

NTSTATUS QmapD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
    if (targetState < WdfPowerDeviceD3) return STATUS_SUCCESS;
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    if (!qmap->ChannelsOpen) return STATUS_SUCCESS;
    // Waiting for the lock lets a post already under way finish, and clearing the flag under it
    // keeps returned buffers from being queued again during the flush. The lock is let go first
    // because the flush may wait for seconds.
    KeWaitForSingleObject(&qmap->PostLock, Executive, KernelMode, FALSE, nullptr);
    InterlockedExchange(&qmap->Receiving, 0);
    KeReleaseMutex(&qmap->PostLock, FALSE);
    return QmapFlushAllChannels(qmap);
}

void QmapEeNotifyCb(PVOID context, PVOID argument1, PVOID argument2) {
    UNREFERENCED_PARAMETER(argument2);
    auto* qmap = static_cast<PQMAP_CONTEXT>(context);
    // The argument carries the environment's number itself, not a pointer to it.
    const LONG environment = static_cast<LONG>(reinterpret_cast<ULONG_PTR>(argument1));
    // The exchange yields the previous environment in the same step, so only a change into AMSS
    // restarts the channels: ERROR to AMSS does, AMSS to AMSS does not.
    const LONG previous = InterlockedExchange(&qmap->MhiState, environment);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "MHI state %d -> %d", previous, environment);
    if (environment == MHI_EE_AMSS && previous != MHI_EE_AMSS) QmapRestartDataChannels(qmap);
}

// 128 bytes: 8 for version and count, 24 for three offset and size pairs, 96 for three entries.
// The buffer given to QmapBuildDataFormatProposal must hold that many.
ULONG QmapGetDataFormatProposalSize() { return sizeof(QMAP_DATA_FORMAT_PROPOSAL); }

NTSTATUS QmapBuildDataFormatProposal(PVOID buffer) {
    QMAP_DATA_FORMAT_PROPOSAL proposal = {};
    proposal.Version = 1;
    proposal.EntryCount = RTL_NUMBER_OF(QMAP_PROPOSED_FORMATS);
    for (ULONG i = 0; i < proposal.EntryCount; ++i) {
        // Offsets count from the start of the proposal. The formats begin at 8 + 3 * 8 = 32, so
        // the entries lie at 32, 64 and 96.
        proposal.Entries[i] = {static_cast<ULONG>(FIELD_OFFSET(QMAP_DATA_FORMAT_PROPOSAL, Formats) +
                                                  i * sizeof(QMAP_DATA_FORMAT_ENTRY)),
                               sizeof(QMAP_DATA_FORMAT_ENTRY)};
        proposal.Formats[i] = QmapEntry(QMAP_PROPOSED_FORMATS[i]);
    }
    RtlCopyMemory(buffer, &proposal, sizeof(proposal));
    return STATUS_SUCCESS;
}

NTSTATUS QmapApplyDataFormatResponse(WDFDEVICE device, PVOID entry, ULONG length) {
    QMAP_DATA_FORMAT_ENTRY answer;
    if (entry == nullptr || length < sizeof(answer)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "data-format answer of %u bytes refused", length);
        return STATUS_UNSUCCESSFUL;
    }
    // The check and the later use both work on this copy, and the answer buffer needs no
    // alignment.
    RtlCopyMemory(&answer, entry, sizeof(answer));
    if (!QmapValidateDataFormatEntry(answer)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "data-format answer DL %u UL %u is not an offered entry",
                    answer.DlFormat, answer.UlFormat);
        return STATUS_UNSUCCESSFUL;
    }
    // Bytes after the first entry do not refuse the answer; they are reported and ignored.
    if (length > sizeof(answer))
        ZNetDebugPrint(DPFLTR_ERROR_LEVEL, "ZNET: stale data received from ZBX with Data Format CID response\n");
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    qmap->AcceptedFormat = answer;
    return QmapSelectDataFormat(qmap, answer.UlFormat);
}

void QmapOnConnectResponse(WDFDEVICE device, PVOID information, ULONG length) {
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    const auto* bytes = static_cast<const UCHAR*>(information);
    // Cleared first, so an answer too short to read, or one that is not an activation, also ends
    // loopback. The flag belongs to the device, not to a session.
    qmap->Loopback = FALSE;
    if (bytes == nullptr || length < QMAP_CONNECT_ACTIVATION_STATE + sizeof(ULONG)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "CONNECT answer of %u bytes: no session state", length);
        return;
    }
    const ULONG sessionId = QmapRead32(bytes, QMAP_CONNECT_SESSION_ID);
    const ULONG activation = QmapRead32(bytes, QMAP_CONNECT_ACTIVATION_STATE);
    // The length test keeps the subtraction below from wrapping. At exactly 48 bytes no string is
    // present, and the comparison returns FALSE.
    if (activation == QMAP_ACTIVATED && length >= QMAP_CONNECT_ACCESS_STRING)
        qmap->Loopback = QmapIsLoopbackAccessString(bytes + QMAP_CONNECT_ACCESS_STRING,
                                                    QmapRead32(bytes, QMAP_CONNECT_ACCESS_STRING_SIZE),
                                                    length - QMAP_CONNECT_ACCESS_STRING);
    // Comes after the loopback test, so an id above 16 still updates that flag but touches no
    // slot.
    if (sessionId >= QMAP_MAX_SESSIONS) return;
    // The slot need not be registered: the answer may come before an adapter claims it.
    qmap->Sessions[sessionId].ActivationState = activation;
    // Only states 1 and 3 move the count; other states are just recorded in the slot.
    if (activation == QMAP_ACTIVATED) InterlockedIncrement(&qmap->ActiveSessions);
    if (activation == QMAP_DEACTIVATED) {
        InterlockedDecrement(&qmap->ActiveSessions);
        DfcFreeBearers(&qmap->Sessions[sessionId]);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "session %u activation state %u%s, %d active", sessionId,
                activation, qmap->Loopback ? " (loopback)" : "", qmap->ActiveSessions);
}

namespace {

// The registered slot behind a handle, or NULL.
QMAP_SESSION_HANDLE QmapValidSession(QMAP_SESSION_HANDLE session) {
    // Unregistering zeroes the slot, so an old handle fails here until the same id is registered
    // again. The handle is read through, so it must be NULL or point to readable memory.
    return session != nullptr && session->Self == session && session->Registered ? session : nullptr;
}

// The session's RX queue slots close: once each slot's lock has been taken
// after the flag went, the receive path appends nothing more (a frame for
// the session is dropped as having no client), and what waited in the
// slots goes back to its buffers.
void QmapCloseRxSlots(QMAP_SESSION_HANDLE session) {
    InterlockedExchange(&session->RxOpen, 0);
    // Goes through all four slots whether or not a queue claimed them; registration prepared the
    // lists of each.
    for (ULONG i = 0; i < QMAP_SESSION_QUEUES; ++i)
        if (QmapDropRxSlot(session->Qmap, session, i) != 0)
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "session %u: frames still waiting in an RX queue slot dropped",
                        session->SessionId);
}

// The waiting frames and the bearers are given back first, because zeroing the slot wipes the list
// heads and pointers that lead to them. Clearing Registered last keeps a new registration out
// until then. The RX slot locks are in the context and survive the zeroing.
void QmapFreeSlot(PQMAP_CONTEXT qmap, QMAP_SESSION_HANDLE session) {
    QmapCloseRxSlots(session);
    DfcFreeBearers(session);
    InterlockedDecrement(&qmap->SessionCount);
    RtlZeroMemory(session, sizeof(*session));  // Registered 0 with the rest
}

// The adapter's "*RSS" keyword is 1; a configuration that cannot be opened or read offers no scaling.
BOOLEAN QmapReceiveScalingConfigured(NETADAPTER adapter) {
    NETCONFIGURATION configuration = nullptr;
    NTSTATUS status = NetAdapterOpenConfiguration(adapter, WDF_NO_OBJECT_ATTRIBUTES, &configuration);
    if (!NT_SUCCESS(status)) return FALSE;
    DECLARE_CONST_UNICODE_STRING(keyword, u"*RSS");
    WDFSTRING text = nullptr;
    ULONG value = 0;
    status = NetConfigurationQueryString(configuration, &keyword, WDF_NO_OBJECT_ATTRIBUTES, &text);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING string;
        // The result points into the string object's own buffer, so it is converted before the
        // configuration is closed.
        WdfStringGetUnicodeString(text, &string);
        // Base 0 lets a prefix in the text choose the base; without one the text is read as
        // decimal.
        status = RtlUnicodeStringToInteger(&string, 0, &value);
    }
    NetConfigurationClose(configuration);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "*RSS %u %!STATUS!", value, status);
    return NT_SUCCESS(status) && value == 1;
}

void QmapSetDataPathCapabilities(QMAP_SESSION_HANDLE session) {
    NET_ADAPTER_TX_CAPABILITIES tx;
    // One TX queue per adapter, though a session has four TX slots.
    NET_ADAPTER_TX_CAPABILITIES_INIT(&tx, 1);
    tx.MappingRequirement = NetMemoryMappingRequirementNone;  // fragments are read through their addresses
    tx.FragmentRingNumberOfElementsHint = QMAP_RING_HINT;
    NET_ADAPTER_RX_CAPABILITIES rx;
    // Driver-managed buffers: the stack is lent frames inside the downlink buffers and hands each
    // back through the return routine, so a buffer cannot be posted again while a frame of it is
    // out.
    NET_ADAPTER_RX_CAPABILITIES_INIT_DRIVER_MANAGED(&rx, QmapEvtAdapterReturnRxBuffer, QMAP_MAX_RX_FRAME,
                                                    QMAP_RX_QUEUES);
    rx.FragmentRingNumberOfElementsHint = QMAP_RING_HINT;
    NetAdapterSetDataPathCapabilities(session->Adapter, &tx, &rx);
}

void QmapSetLinkLayerCapabilities(QMAP_SESSION_HANDLE session) {
    NET_ADAPTER_LINK_LAYER_CAPABILITIES link;
    NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(&link, QMAP_LINK_SPEED, QMAP_LINK_SPEED);
    NetAdapterSetLinkLayerCapabilities(session->Adapter, &link);
    NetAdapterSetLinkLayerMtuSize(session->Adapter, session->Qmap->Mtu);
    // The session id makes the address differ between sessions: the last byte is 1 for session 0
    // and 17 for session 16.
    const UCHAR address[6] = {QMAP_ADDRESS_PREFIX[0], QMAP_ADDRESS_PREFIX[1], QMAP_ADDRESS_PREFIX[2], 0, 0,
                              static_cast<UCHAR>(session->SessionId + 1)};
    NET_ADAPTER_LINK_LAYER_ADDRESS_INIT(&session->PermanentAddress, sizeof(address), address);
    session->CurrentAddress = session->PermanentAddress;
    NetAdapterSetPermanentLinkLayerAddress(session->Adapter, &session->PermanentAddress);
    NetAdapterSetCurrentLinkLayerAddress(session->Adapter, &session->CurrentAddress);
}

}  // namespace

NTSTATUS QmapRegisterSession(WDFDEVICE device, NETADAPTER adapter, ULONG sessionId,
                             PQMAP_SESSION_WAKE_CALLBACK wakeRoutine, QMAP_SESSION_HANDLE* session) {
    if (device == nullptr || adapter == nullptr || session == nullptr) return STATUS_UNSUCCESSFUL;
    if (sessionId >= QMAP_MAX_SESSIONS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session id %u refused: above %u", sessionId,
                    QMAP_MAX_SESSIONS - 1);
        return STATUS_UNSUCCESSFUL;
    }
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    QMAP_SESSION_HANDLE slot = &qmap->Sessions[sessionId];
    // Claims the slot in one atomic step, so of two registrations racing for the same id one wins
    // and the other is refused without having changed the slot.
    if (InterlockedCompareExchange(&slot->Registered, 1, 0) != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u is registered already", sessionId);
        return STATUS_UNSUCCESSFUL;
    }
    // An activation state stored by an earlier CONNECT answer is left as it is. The event routine
    // is not set here; it has its own setter.
    slot->WakeRoutine = wakeRoutine;
    slot->Device = device;
    slot->Adapter = adapter;
    slot->Self = slot;
    slot->Qmap = qmap;
    slot->SessionId = static_cast<UCHAR>(sessionId);
    InterlockedIncrement(&qmap->SessionCount);
    for (QMAP_RXQUEUE_SLOT& rx : slot->RxQueues) {
        InitializeListHead(&rx.PendingList);
        InitializeListHead(&rx.PrivateList);
    }
    // Opened only after the lists are initialized, because from here on the receive path may
    // append frames to them.
    InterlockedExchange(&slot->RxOpen, 1);
    *session = slot;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "session %u registered, %d in all", sessionId,
                qmap->SessionCount);
    return STATUS_SUCCESS;
}

NTSTATUS QmapUnregisterSession(QMAP_SESSION_HANDLE session) {
    if (session == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "unregister of a NULL session");
        return STATUS_SUCCESS;
    }
    if (QmapValidSession(session) == nullptr) return STATUS_INVALID_PARAMETER_1;
    // Id and context are read out now because freeing the slot zeroes them, and the trace below
    // still needs both.
    const UCHAR sessionId = session->SessionId;
    PQMAP_CONTEXT qmap = session->Qmap;
    QmapFreeSlot(qmap, session);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "session %u unregistered, %d left", sessionId,
                qmap->SessionCount);
    return STATUS_SUCCESS;
}

// The routine is lost when the session is unregistered, so it has to be set again after each
// registration.
void QmapSetSessionEventCallback(QMAP_SESSION_HANDLE session, PQMAP_SESSION_EVENT_CALLBACK routine) {
    if (QmapValidSession(session) == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "event routine for no session");
        return;
    }
    session->EventRoutine = routine;
}

void QmapClearSessionEventCallback(QMAP_SESSION_HANDLE session) {
    if (QmapValidSession(session) == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "event routine cleared for no session");
        return;
    }
    session->EventRoutine = nullptr;
}

void QmapSetSessionPowerState(QMAP_SESSION_HANDLE session, LONG state) {
    if (QmapValidSession(session) == nullptr) return;
    // Written before the power state, so a receive path that sees low power finds the wake already
    // armed. Any state other than 1 disarms it.
    InterlockedExchange(&session->WakeArmed, state == 1 ? 1 : 0);
    InterlockedExchange(&session->PowerState, state);
}

// The order of calls matters: the session must be registered and the format answer applied. A
// format accepted later does not change what was offered to this adapter.
void QmapSetAdapterCapabilities(QMAP_SESSION_HANDLE session) {
    if (QmapValidSession(session) == nullptr) return;
    QmapSetLinkLayerCapabilities(session);
    QmapSetDataPathCapabilities(session);
    // Of the known formats, 4 and 5 pass and 1 does not.
    if (session->Qmap->AcceptedFormat.UlFormat > 3) {  // the checksum formats
        NET_ADAPTER_OFFLOAD_CHECKSUM_CAPABILITIES checksum;
        NET_ADAPTER_OFFLOAD_CHECKSUM_CAPABILITIES_INIT(&checksum, QmapEvtAdapterOffloadSetChecksum);
        // The IPv4 header checksum stays with the stack; the offer covers the TCP and UDP
        // checksums.
        checksum.IPv4 = FALSE;
        checksum.Tcp = TRUE;
        checksum.Udp = TRUE;
        NetAdapterOffloadSetChecksumCapabilities(session->Adapter, &checksum);
    }
    if (QmapReceiveScalingConfigured(session->Adapter)) QmapSetReceiveScalingCapabilities(session);
}

// Records what NetAdapterCx switched on, which may be less than was offered. Queues take up the
// checksum extension when they are created, so a change here does not give one to a queue that
// already exists.
void QmapEvtAdapterOffloadSetChecksum(NETADAPTER adapter, NETOFFLOAD offload) {
    QMAP_SESSION_HANDLE session = QmapValidSession(ZNetGetAdapterContext(adapter)->Session);
    if (session == nullptr) return;
    session->ChecksumIPv4 = NetOffloadIsChecksumIPv4Enabled(offload);
    session->ChecksumTcp = NetOffloadIsChecksumTcpEnabled(offload);
    session->ChecksumUdp = NetOffloadIsChecksumUdpEnabled(offload);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "session %u checksum offload IPv4 %u TCP %u UDP %u",
                session->SessionId, session->ChecksumIPv4, session->ChecksumTcp, session->ChecksumUdp);
}

