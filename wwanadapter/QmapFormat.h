// QMAP framing: the frame header, the checksum header and trailer of each
// data format, the uplink frame writer, the downlink frame test, and the
// checksum routines and helpers (all QMAP fields are big-endian).
#pragma once

#include "QmapLink.h"

constexpr ULONG QMAP_HEADER_BYTES = 4;
constexpr ULONG QMAP_CSUM_HEADER_BYTES = 4;
constexpr ULONG QMAP_DL_TRAILER_BYTES = 8;
constexpr UCHAR QMAP_FLAG_COMMAND = 0x80;
constexpr UCHAR QMAP_FLAG_NEXT_HEADER = 0x40;
constexpr UCHAR QMAP_PAD_MASK = 0x3F;
constexpr UCHAR QMAP_MAX_DL_MUX_ID = 7;
constexpr UCHAR QMAP_CSUM_V5_HEADER_TYPE = 0x04;  // header type 2 (checksum offload), no next header
constexpr UCHAR QMAP_CSUM_V5_FLAG = 0x80;         // uplink: requested; downlink: valid
constexpr USHORT QMAP_CSUM_V4_ENABLED = 0x8000;
constexpr USHORT QMAP_CSUM_V4_UDP = 0x4000;
constexpr ULONG QMAP_RX_FRAGMENT_BYTES = 1536;  // a receive fragment's capacity
constexpr UCHAR QMAP_IPPROTO_TCP = 6;
constexpr UCHAR QMAP_IPPROTO_UDP = 17;

inline ULONG QmapPad(ULONG payload) { return (4 - payload % 4) % 4; }
inline USHORT QmapGet16(const UCHAR* p) { return static_cast<USHORT>((p[0] << 8) | p[1]); }
inline void QmapPut16(PUCHAR p, USHORT value) {
    p[0] = static_cast<UCHAR>(value >> 8);
    p[1] = static_cast<UCHAR>(value);
}

// Bytes an uplink frame of `payload` bytes occupies in the negotiated format.
ULONG QmapUlFrameBytes(const QMAP_CONTEXT* qmap, ULONG payload);
// Where the packet of a frame starting at `frame` is copied to.
inline PUCHAR QmapUlPayload(const QMAP_CONTEXT* qmap, PUCHAR frame) { return frame + qmap->UplinkHeaderSize; }
// Finishes the frame at `frame` whose `payload` bytes were copied after its
// header: pad, QMAP header, and with checksum offload on the queue the
// checksum header, filled by the format's routine when the packet asks for
// its layer-4 checksum. Returns the bytes the frame occupies.
ULONG QmapFinishUlFrame(const QMAP_CONTEXT* qmap, QMAP_SESSION_HANDLE session, PUCHAR frame, ULONG payload,
                        UCHAR muxId, BOOLEAN checksumOffload, BOOLEAN layer4ChecksumRequired);
// The same without counting: *offloaded is TRUE when the modem was asked for
// the checksum, for a sender that counts once per buffer.
ULONG QmapWriteUlFrame(const QMAP_CONTEXT* qmap, QMAP_SESSION_HANDLE session, PUCHAR frame, ULONG payload, UCHAR muxId,
                       BOOLEAN checksumOffload, BOOLEAN layer4ChecksumRequired, BOOLEAN* offloaded);

// One downlink frame as its header tells it.
struct QMAP_DL_FRAME {
    UCHAR MuxId;
    ULONG Length;    // payload and pad, from the header
    ULONG Pad;
    ULONG IpLength;  // Length - Pad
    ULONG Total;     // the bytes the frame occupies: DL header, Length, DL trailer
};
// Whether the frame number `index` at `frame`, with `remaining` received
// bytes from it on, is a data frame the receive path can hand on: not a
// command, pad at most 3 and below the length, mux id 0-7, within the first
// 20 frames, an IP packet of 1 to (1536 - DL header) bytes, and whole within
// the bytes received.
BOOLEAN QmapTestDlFrame(const QMAP_CONTEXT* qmap, const UCHAR* frame, ULONG remaining, ULONG index,
                        QMAP_DL_FRAME* parsed);

// Formats 1, 4 and 5; the UL format of the modem's answer selects both directions.
BOOLEAN QmapIsKnownDataFormat(ULONG format);
QMAP_UL_CHECKSUM_ROUTINE QmapBuildUlChecksumV4;
QMAP_UL_CHECKSUM_ROUTINE QmapBuildUlChecksumV5;
QMAP_DL_CHECKSUM_ROUTINE QmapCheckDlChecksumV4;
QMAP_DL_CHECKSUM_ROUTINE QmapCheckDlChecksumV5;
// The Internet checksum (RFC 1071) of `count` bytes as big-endian words:
// 0 exactly when the bytes, checksum field included, verify.
USHORT QmapOnesComplementSum(const UCHAR* bytes, ULONG count);
// The complement of the RFC 1071 sum of the addresses, the protocol and the transport length.
USHORT QmapPseudoHeaderSum(const UCHAR* addresses, ULONG count, UCHAR protocol, USHORT length);
