// QMAP frames on the data channels: the formats' header sizes and checksum
// routines, the uplink frame writer and the downlink frame test.
#include "QmapFormat.h"

#include "ZNetTrace.h"

namespace {

// Builds and checks the QMAP framing around IP packets. QmapSelectDataFormat copies one table row
// into the context, and the frame writer and frame test take their sizes from there, so a format
// has to be selected first. On the uplink, QmapFinishUlFrame has QmapWriteUlFrame put header and
// padding around a payload already in place and call the selected checksum routine. On the
// downlink, QmapTestDlFrame bounds a frame before a checksum routine reads it; those routines
// leave *valid untouched when they reach no verdict.
constexpr ULONG QMAP_IPV4_MIN_HEADER = 20;
constexpr ULONG QMAP_IPV6_HEADER = 40;
constexpr ULONG QMAP_TCP_CHECKSUM = 16;  // offset in the TCP header
constexpr ULONG QMAP_UDP_CHECKSUM = 6;
constexpr ULONG QMAP_UDP_HEADER = 8;
constexpr ULONG QMAP_MAX_SESSION_MUX = QMAP_MAX_SESSIONS - 1;

// Header and trailer sizes and checksum routines of each format.
struct QMAP_FORMAT_LAYOUT {
    // The key of the row. The V4 format carries downlink checksum data in a trailer and V5 in a
    // header, so one of the two sizes grows and the other does not.
    ULONG Format;
    ULONG UplinkHeader;
    ULONG DownlinkHeader;
    ULONG DownlinkTrailer;
    // Null in the plain format, so callers test the pointer before using it.
    QMAP_UL_CHECKSUM_ROUTINE* UplinkChecksum;
    QMAP_DL_CHECKSUM_ROUTINE* DownlinkChecksum;
};
constexpr QMAP_FORMAT_LAYOUT QMAP_FORMAT_LAYOUTS[] = {
    {QMAP_FORMAT_PLAIN, QMAP_HEADER_BYTES, QMAP_HEADER_BYTES, 0, nullptr, nullptr},
    {QMAP_FORMAT_CSUM_V4, QMAP_HEADER_BYTES + QMAP_CSUM_HEADER_BYTES, QMAP_HEADER_BYTES, QMAP_DL_TRAILER_BYTES,
     QmapBuildUlChecksumV4, QmapCheckDlChecksumV4},
    {QMAP_FORMAT_CSUM_V5, QMAP_HEADER_BYTES + QMAP_CSUM_HEADER_BYTES, QMAP_HEADER_BYTES + QMAP_CSUM_HEADER_BYTES, 0,
     QmapBuildUlChecksumV5, QmapCheckDlChecksumV5},
};

// Adds the carries back in until 16 bits remain. One pass may not do: 0x1FFFF becomes 0x10000 and
// then 1.
ULONG QmapFold(ULONG sum) {
    while (sum >> 16) sum = (sum >> 16) + (sum & 0xFFFF);
    return sum;
}

ULONG QmapSumWords(const UCHAR* bytes, ULONG count, ULONG sum) {
    ULONG i = 0;
    // Folding at each word keeps the sum within 16 bits, so no count can overflow it.
    for (; i + 1 < count; i += 2) sum = QmapFold(sum + QmapGet16(bytes + i));
    // An odd last byte is the high half of a word padded with zero: 12 34 56 sums as 0x1234 +
    // 0x5600 = 0x6834.
    if (i < count) sum = QmapFold(sum + (ULONG{bytes[i]} << 8));
    return sum;
}

// The IP header length and transport protocol of a packet of `length`
// bytes; FALSE when it is neither IPv4 nor IPv6 or too short for its header.
BOOLEAN QmapIpHeader(const UCHAR* packet, ULONG length, ULONG* headerLength, UCHAR* protocol, BOOLEAN* ipv6) {
    // Guards the read of the version nibble in the first byte. The outputs may be written even
    // when the result is FALSE, so use them only after TRUE.
    if (length == 0) return FALSE;
    switch (packet[0] >> 4) {
    case 4:
        *headerLength = (packet[0] & 0x0F) * 4u;
        *protocol = length >= QMAP_IPV4_MIN_HEADER ? packet[9] : 0;
        *ipv6 = FALSE;
        // The header length comes from the packet in units of 4 bytes: 5 gives 20, the minimum. A
        // smaller value, or one beyond the packet, is refused.
        return length >= QMAP_IPV4_MIN_HEADER && *headerLength >= QMAP_IPV4_MIN_HEADER && *headerLength <= length;
    case 6:
        *headerLength = QMAP_IPV6_HEADER;
        *protocol = length >= QMAP_IPV6_HEADER ? packet[6] : 0;
        *ipv6 = TRUE;
        // The protocol is the fixed header's next-header byte. Extension headers are not walked,
        // so a packet that has them is reported with the extension's number and callers do not see
        // TCP or UDP.
        return length >= QMAP_IPV6_HEADER;
    default:
        return FALSE;
    }
}

// The transport checksum field of a TCP or UDP packet, when it lies within the packet.
PUCHAR QmapTransportChecksum(PUCHAR packet, ULONG length, ULONG headerLength, UCHAR protocol) {
    const ULONG offset = headerLength + (protocol == QMAP_IPPROTO_TCP ? QMAP_TCP_CHECKSUM : QMAP_UDP_CHECKSUM);
    // Both bytes must fit: with a 20-byte IP header the TCP field is at 36 and needs 38 bytes, the
    // UDP field at 26 and needs 28.
    return offset + 2 <= length ? packet + offset : nullptr;
}

void QmapCountShortFrame(QMAP_SESSION_HANDLE session) {
    if (session != nullptr) InterlockedIncrement64(&session->ShortOrHighMuxFrames);
}

}  // namespace

BOOLEAN QmapIsKnownDataFormat(ULONG format) {
    for (const QMAP_FORMAT_LAYOUT& layout : QMAP_FORMAT_LAYOUTS)
        if (layout.Format == format) return TRUE;
    return FALSE;
}

// An unknown format returns before any field is written, so the previous selection stays in force.
NTSTATUS QmapSelectDataFormat(PQMAP_CONTEXT qmap, ULONG format) {
    for (const QMAP_FORMAT_LAYOUT& layout : QMAP_FORMAT_LAYOUTS) {
        if (layout.Format != format) continue;
        qmap->UplinkHeaderSize = layout.UplinkHeader;
        qmap->DownlinkHeaderSize = layout.DownlinkHeader;
        qmap->DownlinkTrailerSize = layout.DownlinkTrailer;
        qmap->UplinkChecksum = layout.UplinkChecksum;
        qmap->DownlinkChecksum = layout.DownlinkChecksum;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP,
                    "data format %u: UL header %u, DL header %u, DL trailer %u", format, layout.UplinkHeader,
                    layout.DownlinkHeader, layout.DownlinkTrailer);
        return STATUS_SUCCESS;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "data format %u refused", format);
    return STATUS_UNSUCCESSFUL;
}

// Must agree with what QmapWriteUlFrame returns, so that space reckoned with it fits the frame
// written.
ULONG QmapUlFrameBytes(const QMAP_CONTEXT* qmap, ULONG payload) {
    return qmap->UplinkHeaderSize + payload + QmapPad(payload);
}

ULONG QmapWriteUlFrame(const QMAP_CONTEXT* qmap, QMAP_SESSION_HANDLE session, PUCHAR frame, ULONG payload, UCHAR muxId,
                       BOOLEAN checksumOffload, BOOLEAN layer4ChecksumRequired, BOOLEAN* offloaded) {
    const ULONG pad = QmapPad(payload);
    // The payload is already at its place behind the headers; only the padding after it and the
    // headers before it are written.
    PUCHAR packet = QmapUlPayload(qmap, frame);
    for (ULONG i = 0; i < pad; ++i) packet[payload + i] = 0;
    frame[0] = static_cast<UCHAR>(pad);
    frame[1] = muxId;
    // Counts payload and padding but no headers: 61 bytes with a pad of 3 give 64. The field has
    // 16 bits, so the sum must stay within 65535.
    QmapPut16(frame + 2, static_cast<USHORT>(payload + pad));
    *offloaded = FALSE;
    if (qmap->UplinkHeaderSize > QMAP_HEADER_BYTES) {
        frame[4] = frame[5] = frame[6] = frame[7] = 0;
        if (checksumOffload) {
            // ORed in after the pad count was stored, as both share the first byte.
            frame[0] |= QMAP_FLAG_NEXT_HEADER;
            frame[QMAP_HEADER_BYTES] = QMAP_CSUM_V5_HEADER_TYPE;
            if (layer4ChecksumRequired && qmap->UplinkChecksum != nullptr) {
                qmap->UplinkChecksum(session, frame, packet, payload);
                *offloaded = TRUE;
            }
        }
    }
    return qmap->UplinkHeaderSize + payload + pad;
}

ULONG QmapFinishUlFrame(const QMAP_CONTEXT* qmap, QMAP_SESSION_HANDLE session, PUCHAR frame, ULONG payload,
                        UCHAR muxId, BOOLEAN checksumOffload, BOOLEAN layer4ChecksumRequired) {
    BOOLEAN offloaded = FALSE;
    const ULONG bytes =
        QmapWriteUlFrame(qmap, session, frame, payload, muxId, checksumOffload, layer4ChecksumRequired, &offloaded);
    // Counts frames for which the checksum routine ran; a null session is allowed and goes
    // uncounted.
    if (offloaded && session != nullptr) InterlockedIncrement64(&session->PacketsChecksumOffloaded);
    return bytes;
}

// TRUE means the frame lies wholly within `remaining`, and only then is `parsed` complete. The
// checksum routines trust the frame's length field, so this test has to come before them.
BOOLEAN QmapTestDlFrame(const QMAP_CONTEXT* qmap, const UCHAR* frame, ULONG remaining, ULONG index,
                        QMAP_DL_FRAME* parsed) {
    if (remaining < QMAP_HEADER_BYTES || index >= QMAP_DL_MAX_FRAMES) return FALSE;
    if ((frame[0] & QMAP_FLAG_COMMAND) != 0 || frame[1] > QMAP_MAX_DL_MUX_ID) return FALSE;
    parsed->MuxId = frame[1];
    parsed->Pad = frame[0] & QMAP_PAD_MASK;
    parsed->Length = QmapGet16(frame + 2);
    // A length no greater than its padding would leave no IP bytes, and the subtraction below
    // would wrap or give 0.
    if (parsed->Pad > 3 || parsed->Length <= parsed->Pad) return FALSE;
    parsed->IpLength = parsed->Length - parsed->Pad;
    if (parsed->IpLength > QMAP_RX_FRAGMENT_BYTES - qmap->DownlinkHeaderSize) return FALSE;
    // The distance to the next frame. With 8 bytes of header, no trailer and a length of 64, it is
    // 72.
    parsed->Total = qmap->DownlinkHeaderSize + parsed->Length + qmap->DownlinkTrailerSize;
    return parsed->Total <= remaining;
}

void QmapBuildUlChecksumV5(QMAP_SESSION_HANDLE session, PUCHAR frame, PUCHAR packet, ULONG length) {
    UNREFERENCED_PARAMETER(session);
    // The header is complete and valid before the packet is examined, so the early return leaves a
    // frame that asks for no checksum.
    frame[4] = QMAP_CSUM_V5_HEADER_TYPE;
    frame[5] = frame[6] = frame[7] = 0;
    ULONG headerLength = 0;
    UCHAR protocol = 0;
    BOOLEAN ipv6 = FALSE;
    PUCHAR field = nullptr;
    if (QmapIpHeader(packet, length, &headerLength, &protocol, &ipv6) &&
        (protocol == QMAP_IPPROTO_TCP || protocol == QMAP_IPPROTO_UDP))
        field = QmapTransportChecksum(packet, length, headerLength, protocol);
    if (field == nullptr) {  // the modem refuses an offload it cannot do, and the rest of the buffer with it
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "checksum asked of a %u-byte packet that is no TCP or UDP",
                    length);
        return;
    }
    frame[5] = QMAP_CSUM_V5_FLAG;
    // The flag hands the checksum over to the modem, so whatever the field held is cleared.
    field[0] = field[1] = 0;
}

void QmapBuildUlChecksumV4(QMAP_SESSION_HANDLE session, PUCHAR frame, PUCHAR packet, ULONG length) {
    UNREFERENCED_PARAMETER(session);
    PUCHAR header = frame + QMAP_HEADER_BYTES;
    // A zeroed header has the enable bit off, so the returns below send the packet without an
    // offload request.
    RtlZeroMemory(header, QMAP_CSUM_HEADER_BYTES);
    ULONG headerLength = 0;
    UCHAR protocol = 0;
    BOOLEAN ipv6 = FALSE;
    if (!QmapIpHeader(packet, length, &headerLength, &protocol, &ipv6) ||
        (protocol != QMAP_IPPROTO_TCP && protocol != QMAP_IPPROTO_UDP))
        return;
    PUCHAR field = QmapTransportChecksum(packet, length, headerLength, protocol);
    if (field == nullptr) return;
    // The field is inverted in place, bit by bit: 0x1234 becomes 0xEDCB.
    field[0] = static_cast<UCHAR>(~field[0]);
    field[1] = static_cast<UCHAR>(~field[1]);
    USHORT info = QMAP_CSUM_V4_ENABLED;
    if (protocol == QMAP_IPPROTO_TCP) {
        // The field's offset within the transport header shares this word with the flag bits.
        info |= QMAP_TCP_CHECKSUM;
    } else {
        info |= QMAP_UDP_CHECKSUM;
        // Tested on the inverted field, so an IPv4 UDP packet whose field held 0xFFFF goes without
        // this flag.
        if (QmapGet16(field) != 0 || ipv6) info |= QMAP_CSUM_V4_UDP;
    }
    // The IP header length tells where the transport header begins, for example 20.
    QmapPut16(header, static_cast<USHORT>(headerLength));
    QmapPut16(header + 2, info);
}

void QmapCheckDlChecksumV5(QMAP_SESSION_HANDLE session, const UCHAR* frame, PUCHAR valid) {
    UNREFERENCED_PARAMETER(session);
    const ULONG length = QmapGet16(frame + 2);
    const ULONG pad = frame[0] & QMAP_PAD_MASK;
    const ULONG ipLength = length > pad ? length - pad : 0;
    const UCHAR* packet = frame + QMAP_HEADER_BYTES + QMAP_CSUM_HEADER_BYTES;
    ULONG headerLength = 0;
    UCHAR protocol = 0;
    BOOLEAN ipv6 = FALSE;
    // IPv4 alone lets a UDP sender leave the checksum out, so IPv6 goes straight to the modem's
    // flag.
    if (QmapIpHeader(packet, ipLength, &headerLength, &protocol, &ipv6) && !ipv6 && protocol == QMAP_IPPROTO_UDP) {
        // A UDP header beyond the packet, or a zero checksum (none sent): no verdict.
        if (headerLength + QMAP_UDP_HEADER > ipLength || QmapGet16(packet + headerLength + QMAP_UDP_CHECKSUM) == 0)
            return;
    }
    *valid = (frame[5] & QMAP_CSUM_V5_FLAG) != 0 ? 1 : 0;
}

void QmapCheckDlChecksumV4(QMAP_SESSION_HANDLE session, const UCHAR* frame, PUCHAR valid) {
    const ULONG length = QmapGet16(frame + 2);
    const ULONG pad = frame[0] & QMAP_PAD_MASK;
    const ULONG ipLength = length > pad ? length - pad : 0;
    // Only counted; the check goes on.
    if (ipLength <= QMAP_IPV4_MIN_HEADER || frame[1] > QMAP_MAX_SESSION_MUX) QmapCountShortFrame(session);
    const UCHAR* packet = frame + QMAP_HEADER_BYTES;
    // The length includes the padding, so the trailer starts behind the pad bytes and not right
    // after the IP packet.
    const UCHAR* trailer = packet + length;
    // Without this bit the modem's sum is not used and no verdict is given.
    if ((trailer[1] & 1) == 0) return;
    const ULONG modemSum = QmapGet16(trailer + 6);
    ULONG headerLength = 0;
    UCHAR protocol = 0;
    BOOLEAN ipv6 = FALSE;
    if (!QmapIpHeader(packet, ipLength, &headerLength, &protocol, &ipv6)) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_QMAP, "downlink frame of %u bytes is no IP packet", ipLength);
        return;
    }
    if (protocol != QMAP_IPPROTO_TCP && protocol != QMAP_IPPROTO_UDP) return;
    ULONG sum = 0;
    if (!ipv6) {
        // The mask takes the more-fragments bit and the offset but not don't-fragment: 0x4000
        // passes, 0x2000 does not. One fragment lacks the data that the transport checksum covers.
        if ((QmapGet16(packet + 6) & 0x3FFF) != 0) return;  // a fragment
        const USHORT transport = static_cast<USHORT>(ipLength - headerLength);
        // For an intact packet the modem's value equals the pudding-free pseudo-header sum, and
        // the helper returns that sum inverted: 0x1234 + 0xEDCB = 0xFFFF.
        sum = modemSum + QmapPseudoHeaderSum(packet + 12, 8, protocol, transport);
        sum = (sum >> 16) + (sum & 0xFFFF);
        // The modem's sum says nothing about the IPv4 header here, so that is verified separately;
        // an intact header yields 0.
        if ((sum == 0xFFFF || sum == 0) && QmapOnesComplementSum(packet, headerLength) == 0) *valid = 1;
        return;
    }
    const ULONG transport = QmapGet16(packet + 4);
    // Keeps the unsigned `ipLength - transport` below from wrapping.
    if (transport > ipLength) return;
    // For IPv6 the modem's value also covers the bytes before the transport part, so their
    // inverted sum is taken out again. The addresses are the 32 bytes from offset 8.
    sum = modemSum + QmapPseudoHeaderSum(packet + 8, 32, protocol, static_cast<USHORT>(transport)) -
          QmapOnesComplementSum(packet, ipLength - transport);
    sum = (sum >> 16) + (sum & 0xFFFF);
    if (sum == 0xFFFF || sum == 0)
        *valid = 1;
    else
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_ZNET_QMAP, "IPv6 downlink checksum sum 0x%x", sum);
}

// Over a header that includes its own checksum the words add up to 0xFFFF, so the result is 0 when
// it is intact.
USHORT QmapOnesComplementSum(const UCHAR* bytes, ULONG count) {
    return static_cast<USHORT>(~QmapSumWords(bytes, count, 0));
}

// Returns the sum already inverted, ready to be added to the modem's. Addresses summing to 0x1000,
// protocol 6 and length 20 give 0x101A, returned as 0xEFE5.
USHORT QmapPseudoHeaderSum(const UCHAR* addresses, ULONG count, UCHAR protocol, USHORT length) {
    ULONG sum = QmapSumWords(addresses, count, 0);
    sum = QmapFold(sum + protocol + length);
    return static_cast<USHORT>(~sum);
}
