#include "QmapLink.h"

#include "ZNetDevice.h"
#include "ZNetRegistry.h"
#include "ZNetTrace.h"

namespace {

constexpr ULONG QMAP_DL_MAX_DATAGRAMS = 20;
constexpr ULONG QMAP_DL_MAX_BUFFER = 30720;
constexpr ULONG QMAP_UL_MAX_DATAGRAMS = 10;
constexpr ULONG QMAP_UL_MAX_BUFFER = 15360;
constexpr ULONG QMAP_PROPOSED_FORMATS[] = {QMAP_FORMAT_CSUM_V5, QMAP_FORMAT_PLAIN, QMAP_FORMAT_CSUM_V4};

// Header and trailer sizes of each format; the UL format selects both directions.
struct QMAP_FORMAT_LAYOUT {
    ULONG Format;
    ULONG UplinkHeader;
    ULONG DownlinkHeader;
    ULONG DownlinkTrailer;
};
constexpr QMAP_FORMAT_LAYOUT QMAP_FORMAT_LAYOUTS[] = {
    {QMAP_FORMAT_PLAIN, 4, 4, 0},
    {QMAP_FORMAT_CSUM_V4, 8, 4, 8},
    {QMAP_FORMAT_CSUM_V5, 8, 8, 0},
};

// CONNECT answer fields the layer reads.
constexpr ULONG QMAP_CONNECT_SESSION_ID = 0;
constexpr ULONG QMAP_CONNECT_ACTIVATION_STATE = 4;
constexpr ULONG QMAP_CONNECT_ACCESS_STRING_SIZE = 44;
constexpr ULONG QMAP_CONNECT_ACCESS_STRING = 48;
constexpr ULONG QMAP_ACTIVATED = 1;
constexpr ULONG QMAP_DEACTIVATED = 3;
constexpr WCHAR QMAP_LOOPBACK[] = u"LOOPBACK";
constexpr ULONG QMAP_LOOPBACK_CHARS = RTL_NUMBER_OF(QMAP_LOOPBACK) - 1;

BOOLEAN QmapIsKnownDataFormat(ULONG format) {
    for (const QMAP_FORMAT_LAYOUT& layout : QMAP_FORMAT_LAYOUTS)
        if (layout.Format == format) return TRUE;
    return FALSE;
}

QMAP_DATA_FORMAT_ENTRY QmapEntry(ULONG format) {
    return {1, format, QMAP_DL_MAX_DATAGRAMS, QMAP_DL_MAX_BUFFER, format, QMAP_UL_MAX_DATAGRAMS, QMAP_UL_MAX_BUFFER, 0};
}

BOOLEAN QmapValidateDataFormatEntry(const QMAP_DATA_FORMAT_ENTRY& entry) {
    return entry.Constant1 == 1 && entry.DlMaxDatagrams == QMAP_DL_MAX_DATAGRAMS &&
           entry.DlMaxBufferSize == QMAP_DL_MAX_BUFFER && entry.UlMaxDatagrams == QMAP_UL_MAX_DATAGRAMS &&
           entry.UlMaxBufferSize == QMAP_UL_MAX_BUFFER && entry.Constant0 == 0 &&
           QmapIsKnownDataFormat(entry.DlFormat) && QmapIsKnownDataFormat(entry.UlFormat);
}

ULONG QmapRead32(const UCHAR* bytes, ULONG offset) {
    ULONG value;
    RtlCopyMemory(&value, bytes + offset, sizeof(value));
    return value;
}

// Whether the access string (UTF-16, `size` bytes, `available` of them present) begins with "LOOPBACK".
BOOLEAN QmapIsLoopbackAccessString(const UCHAR* text, ULONG size, ULONG available) {
    constexpr ULONG bytes = QMAP_LOOPBACK_CHARS * sizeof(WCHAR);
    if (size < bytes || available < bytes) return FALSE;
    for (ULONG i = 0; i < QMAP_LOOPBACK_CHARS; ++i) {
        WCHAR c;
        RtlCopyMemory(&c, text + i * sizeof(WCHAR), sizeof(c));
        if (RtlUpcaseUnicodeChar(c) != QMAP_LOOPBACK[i]) return FALSE;
    }
    return TRUE;
}

}  // namespace

PQMAP_CONTEXT QmapGetContext(WDFDEVICE device) { return &ZNetGetDeviceContext(device)->Qmap; }

NTSTATUS QmapInitialize(WDFDEVICE device) {
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    qmap->Device = device;
    if (qmap->ChannelsOpen) return STATUS_SUCCESS;
    qmap->AcceptedFormat = QmapEntry(QMAP_FORMAT_PLAIN);
    QmapSelectDataFormat(qmap, QMAP_FORMAT_PLAIN);
    ULONG dfcDisabled = 1;
    ZNetReadRegistryULong(u"QmapDfc_disable", &dfcDisabled, 0, 1, 1);
    if (dfcDisabled != 0) InterlockedExchange(&ZNetGetDeviceContext(device)->DfcConfig, static_cast<LONG>(DFC_CONFIG_OFF));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "QMAP format %u, flow control %s", QMAP_FORMAT_PLAIN,
                dfcDisabled != 0 ? "disabled" : "enabled");
    qmap->ChannelsOpen = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS QmapRelease(WDFDEVICE device) {
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    if (!qmap->ChannelsOpen) return STATUS_UNSUCCESSFUL;
    qmap->ChannelsOpen = FALSE;
    return STATUS_SUCCESS;
}

ULONG QmapGetDataFormatProposalSize() { return sizeof(QMAP_DATA_FORMAT_PROPOSAL); }

NTSTATUS QmapBuildDataFormatProposal(PVOID buffer) {
    QMAP_DATA_FORMAT_PROPOSAL proposal = {};
    proposal.Version = 1;
    proposal.EntryCount = RTL_NUMBER_OF(QMAP_PROPOSED_FORMATS);
    for (ULONG i = 0; i < proposal.EntryCount; ++i) {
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
    RtlCopyMemory(&answer, entry, sizeof(answer));
    if (!QmapValidateDataFormatEntry(answer)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "data-format answer DL %u UL %u is not an offered entry",
                    answer.DlFormat, answer.UlFormat);
        return STATUS_UNSUCCESSFUL;
    }
    if (length > sizeof(answer))
        ZNetDebugPrint(DPFLTR_ERROR_LEVEL, "ZNET: stale data received from ZBX with Data Format CID response\n");
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    qmap->AcceptedFormat = answer;
    return QmapSelectDataFormat(qmap, answer.UlFormat);
}

NTSTATUS QmapSelectDataFormat(PQMAP_CONTEXT qmap, ULONG format) {
    for (const QMAP_FORMAT_LAYOUT& layout : QMAP_FORMAT_LAYOUTS) {
        if (layout.Format != format) continue;
        qmap->UplinkHeaderSize = layout.UplinkHeader;
        qmap->DownlinkHeaderSize = layout.DownlinkHeader;
        qmap->DownlinkTrailerSize = layout.DownlinkTrailer;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP,
                    "data format %u: UL header %u, DL header %u, DL trailer %u", format, layout.UplinkHeader,
                    layout.DownlinkHeader, layout.DownlinkTrailer);
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

void QmapOnConnectResponse(WDFDEVICE device, PVOID information, ULONG length) {
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    const auto* bytes = static_cast<const UCHAR*>(information);
    qmap->Loopback = FALSE;
    if (bytes == nullptr || length < QMAP_CONNECT_ACTIVATION_STATE + sizeof(ULONG)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "CONNECT answer of %u bytes: no session state", length);
        return;
    }
    const ULONG sessionId = QmapRead32(bytes, QMAP_CONNECT_SESSION_ID);
    const ULONG activation = QmapRead32(bytes, QMAP_CONNECT_ACTIVATION_STATE);
    if (activation == QMAP_ACTIVATED && length >= QMAP_CONNECT_ACCESS_STRING)
        qmap->Loopback = QmapIsLoopbackAccessString(bytes + QMAP_CONNECT_ACCESS_STRING,
                                                    QmapRead32(bytes, QMAP_CONNECT_ACCESS_STRING_SIZE),
                                                    length - QMAP_CONNECT_ACCESS_STRING);
    if (sessionId >= QMAP_MAX_SESSIONS) return;
    qmap->Sessions[sessionId].ActivationState = activation;
    if (activation == QMAP_ACTIVATED) InterlockedIncrement(&qmap->ActiveSessions);
    if (activation == QMAP_DEACTIVATED) InterlockedDecrement(&qmap->ActiveSessions);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "session %u activation state %u%s, %d active", sessionId,
                activation, qmap->Loopback ? " (loopback)" : "", qmap->ActiveSessions);
}
