// The QMAP data path's state in the device, and the part of its link that
// the MBIM session drives: the data format negotiated at each OPEN, the
// header sizes it selects, and what each CONNECT answer tells of a session.
#pragma once

#include <wdf/wdf.h>

constexpr ULONG QMAP_MAX_SESSIONS = 17;  // session ids 0 to 16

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

struct QMAP_SESSION {
    ULONG ActivationState;  // of the last CONNECT answer for this session id
};

struct QMAP_CONTEXT {
    WDFDEVICE Device;
    QMAP_SESSION Sessions[QMAP_MAX_SESSIONS];
    QMAP_DATA_FORMAT_ENTRY AcceptedFormat;  // DL and UL format 1 before negotiation
    ULONG UplinkHeaderSize;
    ULONG DownlinkHeaderSize;
    ULONG DownlinkTrailerSize;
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
