// The flow-control commands: grants, query replies, end markers and
// powersave acknowledgements from the modem on 106; the bearers and the
// allowance they give; the acknowledgements, queries and powersave requests
// the host sends. All fields are big-endian.
#include "QmapChannels.h"
#include "QmapDfc.h"
#include "QmapFormat.h"
#include "ZNetDevice.h"
#include "ZNetTrace.h"

namespace {

// Turns the modem's commands into a per-session allowance and answers them. DfcHandleCommand
// checks length and mux id, then DfcHandleSessionCommand passes the command to a handler that
// edits the bearer list and resets the allowance under flow.Lock; acknowledgements go out after
// the lock is released. Indications and version 1 replies charge the existing grants with what was
// spent, while a version 2 reply replaces the whole list. QueryPending links queries with their
// replies and holds back a second query. Powersave requests and acknowledgements share a
// device-wide transaction id instead.
constexpr UCHAR DFC_TYPE_MASK = 0x03;
constexpr UCHAR DFC_TYPE_REQUEST = 0;
constexpr UCHAR DFC_TYPE_ACK = 1;
// Bits 1 to 3 of the flags byte form one field, and only the value 1 in it means removal: 0x02 and
// 0x03 remove the bearer, 0x06 does not.
constexpr UCHAR DFC_IND_REMOVED_MASK = 0x0E;
constexpr UCHAR DFC_IND_REMOVED = 0x02;
// The largest 32-bit grant. It starts the search for the minimum and is also the result for a
// session without bearers, so an empty list means no limit rather than a stop.
constexpr ULONG64 DFC_NO_GRANT_LIMIT = 0xFFFFFFFF;
constexpr ULONG DFC_QUERY_REPLY_V1_BYTES = 20;
// Queries go out as version 2, yet DfcHandleSessionCommand takes replies of version 1 as well.
constexpr UCHAR DFC_QUERY_VERSION = 2;
constexpr UCHAR DFC_POWERSAVE_VERSION = 2;

// Assembled byte by byte, so neither the alignment of `p` nor the host's byte order matters.
ULONG DfcGet32(const UCHAR* p) {
    return (ULONG{p[0]} << 24) | (ULONG{p[1]} << 16) | (ULONG{p[2]} << 8) | ULONG{p[3]};
}
void DfcPut32(PUCHAR p, ULONG value) {
    QmapPut16(p, static_cast<USHORT>(value >> 16));
    QmapPut16(p + 2, static_cast<USHORT>(value));
}

// A command header for `bytes` bytes of command.
void DfcBuildHeader(PUCHAR c, UCHAR muxId, UCHAR command, ULONG bytes, ULONG transactionId) {
    // Command buffers are reused, so the whole command is cleared first; callers then set only the
    // fields that are not zero.
    RtlZeroMemory(c, bytes);
    c[0] = QMAP_FLAG_COMMAND;
    c[1] = muxId;
    // The length field leaves out the 4-byte QMAP header: a 20-byte query announces 16.
    QmapPut16(c + 2, static_cast<USHORT>(bytes - QMAP_HEADER_BYTES));
    c[4] = command;
    c[5] = DFC_TYPE_REQUEST;
    DfcPut32(c + 8, transactionId);
}

// ------------------------------------------------------------ bearers (flow lock held)

DFC_BEARER* DfcFindBearer(DFC_SESSION_FLOW& flow, UCHAR id) {
    // With the same id twice in the list, the first entry wins. The pointer returned is good only
    // while the flow lock is held, because removal and a version 2 reply free bearers.
    for (DFC_BEARER* bearer = flow.Bearers; bearer != nullptr; bearer = bearer->Next)
        if (bearer->BearerId == id) return bearer;
    return nullptr;
}

DFC_BEARER* DfcNewBearer(UCHAR id, USHORT sequence, ULONG64 grant) {
    // Callers hold a spin lock and so run at DISPATCH_LEVEL, where pageable memory must not be
    // touched; hence the nonpaged pool.
    auto* bearer = static_cast<DFC_BEARER*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(DFC_BEARER), DFC_BEARER_TAG));
    if (bearer == nullptr) return nullptr;
    bearer->Grant = grant;
    bearer->Sequence = sequence;
    bearer->BearerId = id;
    bearer->Next = nullptr;
    return bearer;
}

// Stores a grant for one bearer, adding the bearer when it is new, or for the whole list with id
// 0xFF. The allowance is left alone, so the caller recomputes it under the same lock.
NTSTATUS DfcUpdateBearer(DFC_SESSION_FLOW& flow, UCHAR id, USHORT sequence, ULONG64 grant) {
    if (id == DFC_ALL_BEARERS) {
        // On an empty list this stores nothing and still succeeds; no bearer is created with the
        // id 0xFF here.
        for (DFC_BEARER* bearer = flow.Bearers; bearer != nullptr; bearer = bearer->Next) {
            bearer->Grant = grant;
            bearer->Sequence = sequence;
        }
        return STATUS_SUCCESS;
    }
    DFC_BEARER* bearer = DfcFindBearer(flow, id);
    if (bearer == nullptr) {
        bearer = DfcNewBearer(id, sequence, grant);
        if (bearer == nullptr) return STATUS_UNSUCCESSFUL;
        // Put at the head, since the smallest grant does not depend on the order of the list.
        bearer->Next = flow.Bearers;
        flow.Bearers = bearer;
        return STATUS_SUCCESS;
    }
    bearer->Grant = grant;
    bearer->Sequence = sequence;
    return STATUS_SUCCESS;
}

NTSTATUS DfcRemoveBearer(DFC_SESSION_FLOW& flow, UCHAR id) {
    // `link` points at the pointer that leads to the bearer, so the head and a later entry are
    // unlinked by the same assignment.
    for (DFC_BEARER** link = &flow.Bearers; *link != nullptr; link = &(*link)->Next) {
        if ((*link)->BearerId != id) continue;
        DFC_BEARER* bearer = *link;
        *link = bearer->Next;
        ExFreePoolWithTag(bearer, DFC_BEARER_TAG);
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// The bytes sent since the allowance was last computed come off every grant, none below 0.
void DfcAccountConsumption(DFC_SESSION_FLOW& flow) {
    // DfcSetAllowance makes both values equal, so their difference is what was spent since then.
    // With Allowance 15000 and Remaining 9000, 6000 come off each grant, and a grant of 4000
    // becomes 0. The allowance has to be set again afterwards, or the same bytes would be charged
    // twice.
    const LONG64 spent = flow.Allowance - flow.Remaining;
    if (spent <= 0) return;
    for (DFC_BEARER* bearer = flow.Bearers; bearer != nullptr; bearer = bearer->Next)
        bearer->Grant = bearer->Grant > static_cast<ULONG64>(spent) ? bearer->Grant - spent : 0;
}

// The smallest grant less the bytes in flight (none counted with disableBytesInFlight or on loopback).
ULONG64 DfcComputeAllowance(PQMAP_CONTEXT qmap, DFC_SESSION_FLOW& flow) {
    // Example: grants of 60000 and 20000 with 5000 bytes in flight give 20000 - 5000 = 15000.
    ULONG64 smallest = DFC_NO_GRANT_LIMIT;
    for (DFC_BEARER* bearer = flow.Bearers; bearer != nullptr; bearer = bearer->Next)
        if (bearer->Grant < smallest) smallest = bearer->Grant;
    LONG64 inFlight = 0;
    if (qmap->DisableBytesInFlight != 1 && !qmap->Loopback) {
        // The exchange of 0 for 0 changes nothing; it is an atomic 64-bit read of a counter that
        // can move without the flow lock.
        const LONG64 now = InterlockedCompareExchange64(&flow.BytesInFlight, 0, 0);
        // The larger count is taken, so bytes that were in flight at the query still count if they
        // completed before the reply: 3000 now and 5000 at the query give 5000.
        inFlight = now > flow.InFlightAtQuery ? now : flow.InFlightAtQuery;
    }
    // The snapshot serves one computation; kept longer, it would go on lowering later allowances
    // after those bytes had completed.
    flow.InFlightAtQuery = 0;
    const ULONG64 used = inFlight > 0 ? static_cast<ULONG64>(inFlight) : 0;
    // Compared before subtracting, because the unsigned difference would wrap to a huge allowance
    // when more is in flight than granted.
    return used < smallest ? smallest - used : 0;
}

// Starts a new accounting period: with Allowance and Remaining equal, DfcAccountConsumption finds
// nothing spent. Called with the flow lock held; the atomic exchanges keep each value whole for
// readers outside it.
void DfcSetAllowance(DFC_SESSION_FLOW& flow, ULONG64 allowance) {
    InterlockedExchange64(&flow.Allowance, static_cast<LONG64>(allowance));
    InterlockedExchange64(&flow.Remaining, static_cast<LONG64>(allowance));
}

// ------------------------------------------------------------ handlers

struct DFC_INDICATION {
    USHORT Sequence;
    UCHAR BearerId;
    BOOLEAN Removed;
    ULONG Grant;
};

// Applies a grant or a removal and derives the new allowance in one hold of the lock, so the
// transmit path cannot spend between the two. Removing an unknown bearer changes nothing and
// fails.
NTSTATUS DfcHandleIndication(QMAP_SESSION_HANDLE session, const DFC_INDICATION& ind) {
    DFC_SESSION_FLOW& flow = session->Flow;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&flow.Lock, &irql);
    if (ind.Removed) {
        status = DfcRemoveBearer(flow, ind.BearerId);
        if (NT_SUCCESS(status)) {
            DfcAccountConsumption(flow);
            // When the last bearer has gone, this yields the no-limit value less the bytes in
            // flight.
            DfcSetAllowance(flow, DfcComputeAllowance(session->Qmap, flow));
        }
    } else {
        // Charged before the update, so the fresh grant is not reduced by bytes spent under the
        // old one.
        DfcAccountConsumption(flow);
        status = DfcUpdateBearer(flow, ind.BearerId, ind.Sequence, ind.Grant);
        // A grant of 0 stops the session; the other bearers count again at the next computation.
        if (NT_SUCCESS(status))
            DfcSetAllowance(flow, ind.Grant != 0 ? DfcComputeAllowance(session->Qmap, flow) : 0);
    }
    KeReleaseSpinLock(&flow.Lock, irql);
    if (ind.Removed && !NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: removal of unknown bearer %u",
                    session->SessionId, ind.BearerId);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "session %u: bearer %u %s %u seq %u, allowance %lld",
                session->SessionId, ind.BearerId, ind.Removed ? "removed" : "grant", ind.Grant, ind.Sequence,
                flow.Allowance);
    return status;
}

// Reads a single bearer: id in byte 13, grant in bytes 16 to 19. The caller has checked that 20
// bytes arrived. A set low bit in byte 15 is a refusal and leaves grants and allowance as they
// were.
NTSTATUS DfcHandleQueryResponseV1(QMAP_SESSION_HANDLE session, const UCHAR* c) {
    if (c[15] & 1) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: query rejected", session->SessionId);
        return STATUS_UNSUCCESSFUL;
    }
    DFC_SESSION_FLOW& flow = session->Flow;
    KIRQL irql;
    KeAcquireSpinLock(&flow.Lock, &irql);
    DfcAccountConsumption(flow);
    NTSTATUS status = DfcUpdateBearer(flow, c[13], DFC_SEQUENCE_FROM_QUERY, DfcGet32(c + 16));
    if (NT_SUCCESS(status)) DfcSetAllowance(flow, DfcComputeAllowance(session->Qmap, flow));
    KeReleaseSpinLock(&flow.Lock, irql);
    return status;
}

// Entries are read only as far as the modem's bytes reach, whatever count it announces.
NTSTATUS DfcHandleQueryResponseV2(QMAP_SESSION_HANDLE session, const UCHAR* c, ULONG length) {
    // Whole entries after the 16-byte start: 40 bytes leave room for (40 - 16) / 8 = 3, so an
    // announced 5 is cut to 3. The test before the subtraction keeps a short length from wrapping.
    const ULONG room = length > DFC_QUERY_REPLY_V2_ENTRIES
                           ? (length - DFC_QUERY_REPLY_V2_ENTRIES) / DFC_QUERY_REPLY_V2_ENTRY_BYTES
                           : 0;
    ULONG entries = c[13];
    if (entries > room) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: query reply announces %u entries, %u received",
                    session->SessionId, entries, room);
        entries = room;
    }
    DFC_SESSION_FLOW& flow = session->Flow;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&flow.Lock, &irql);
    // The old list is detached under the lock and replaced as a whole, so bearers absent from the
    // reply disappear. Nothing is charged to the old grants, as they are dropped.
    DFC_BEARER* old = flow.Bearers;
    flow.Bearers = nullptr;
    DFC_BEARER** tail = &flow.Bearers;
    for (ULONG i = entries; i-- > 0;) {  // the list ends up in reverse message order
        const UCHAR* entry = c + DFC_QUERY_REPLY_V2_ENTRIES + i * DFC_QUERY_REPLY_V2_ENTRY_BYTES;
        DFC_BEARER* bearer = DfcNewBearer(entry[0], DFC_SEQUENCE_FROM_QUERY, DfcGet32(entry + 4));
        if (bearer == nullptr) {
            // The entries added so far stay, and the allowance below is computed from them
            // although the call reports the failure.
            status = STATUS_MEMORY_NOT_ALLOCATED;
            break;
        }
        *tail = bearer;
        // DfcNewBearer leaves Next null, so the list is properly ended after each step, including
        // an early break.
        tail = &bearer->Next;
    }
    DfcSetAllowance(flow, DfcComputeAllowance(session->Qmap, flow));
    KeReleaseSpinLock(&flow.Lock, irql);
    // No one else can reach the detached list, so it is freed without holding the lock.
    while (old != nullptr) {
        DFC_BEARER* next = old->Next;
        ExFreePoolWithTag(old, DFC_BEARER_TAG);
        old = next;
    }
    return status;
}

NTSTATUS DfcHandleEndMarker(QMAP_SESSION_HANDLE session, UCHAR id, USHORT sequence) {
    DFC_SESSION_FLOW& flow = session->Flow;
    KIRQL irql;
    KeAcquireSpinLock(&flow.Lock, &irql);
    const DFC_BEARER* bearer = DfcFindBearer(flow, id);
    const BOOLEAN match = bearer != nullptr && bearer->Sequence == sequence;
    // Copied while the lock is held, because the bearer may be freed right after release. Beyond
    // that point the pointer is only compared with null.
    const USHORT expected = bearer != nullptr ? bearer->Sequence : 0;
    // The session stops until the next grant, whether or not the marker matched.
    DfcSetAllowance(flow, 0);
    KeReleaseSpinLock(&flow.Lock, irql);
    if (match) return STATUS_SUCCESS;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: end marker for bearer %u seq %u, %s %u",
                session->SessionId, id, sequence, bearer != nullptr ? "expected" : "no such bearer", expected);
    return STATUS_UNSUCCESSFUL;
}

// ------------------------------------------------------------ acknowledgements

using DFC_TAKE_BUFFER = NTSTATUS(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER* buffer);
using DFC_SEND_BUFFER = NTSTATUS(PQMAP_CONTEXT qmap, PQMAP_UL_BUFFER buffer, ULONG length, QMAP_SESSION_HANDLE session);

// The command's first `bytes` back to the modem with the type set to acknowledgement.
void DfcAcknowledge(QMAP_SESSION_HANDLE session, const UCHAR* command, ULONG bytes, DFC_TAKE_BUFFER* take,
                    DFC_SEND_BUFFER* send) {
    // `take` and `send` choose the channel, and both must belong to the same one. A failure is
    // only traced, so the handler's own status reaches the caller unchanged.
    PQMAP_CONTEXT qmap = session->Qmap;
    PQMAP_UL_BUFFER buffer = nullptr;
    NTSTATUS status = take(qmap, &buffer);
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(buffer->VirtualAddress, command, bytes);
        buffer->VirtualAddress[5] = DFC_TYPE_ACK;
        status = send(qmap, buffer, bytes, session);
    }
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: command %u not acknowledged %!STATUS!",
                    session->SessionId, command[4], status);
}

void DfcAckIndication(QMAP_SESSION_HANDLE session, const UCHAR* command) {
    DfcAcknowledge(session, command, DFC_IND_BYTES, QmapAcquireUlCommandBuffer, QmapSendUlCommand);
}

// In band on the uplink data channel: its 24 bytes are in flight until their completion.
void DfcAckEndMarker(QMAP_SESSION_HANDLE session, const UCHAR* command) {
    DfcAcknowledge(session, command, DFC_END_MARKER_ACK_BYTES, QmapAcquireUlBuffer, QmapSubmitUlBuffer);
}

NTSTATUS DfcHandlePowersaveAck(PQMAP_CONTEXT qmap, const UCHAR* c) {
    DFC_CONTEXT& dfc = qmap->Dfc;
    if ((c[5] & DFC_TYPE_MASK) != DFC_TYPE_ACK) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "powersave command of type %u", c[5]);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG transactionId = DfcGet32(c + 8);
    // Read once, so the comparison and the exchange work on the same value. The exchange lets a
    // single acknowledgement advance the id: with 7 expected, the first 7 moves it to 8 and a
    // repeated 7 is refused.
    const LONG expected = dfc.PowersaveTransactionId;
    if (transactionId != static_cast<ULONG>(expected) ||
        InterlockedCompareExchange(&dfc.PowersaveTransactionId, expected + 1, expected) != expected) {
        InterlockedIncrement64(&dfc.PowersaveRefused);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "powersave acknowledgement %u refused: %d expected",
                    transactionId, expected);
        return STATUS_UNSUCCESSFUL;
    }
    if (c[12] != 1 && c[12] != 2) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "powersave acknowledgement of version %u", c[12]);
        return STATUS_UNSUCCESSFUL;
    }
    // One bit, so it stays within the two-element counters and events; entering and leaving
    // powersave are signalled separately.
    const UCHAR mode = c[15] & 1;
    InterlockedIncrement64(&dfc.PowersaveAcked[mode]);
    KeSetEvent(&dfc.PowersaveAck[mode], 0, FALSE);
    ZNetDebugPrint(DPFLTR_INFO_LEVEL, "DFC: Powersave Ack (Modem->APPS), mode:%u\n", mode);
    return STATUS_SUCCESS;
}

// The smallest command each kind needs, from its header on.
ULONG DfcMinimumBytes(UCHAR command) {
    // These sizes cover the fixed fields the handlers read. A version 1 query reply needs 20 bytes
    // and is checked again once its version is known; the default of 16 reaches byte 15, where the
    // powersave mode lies.
    switch (command) {
    case QMAP_DFC_IND: return DFC_END_MARKER_ACK_BYTES;  // through the grant
    case QMAP_DFC_QUERY: return DFC_QUERY_REPLY_V2_ENTRIES;
    case QMAP_DFC_END_MARKER: return DFC_END_MARKER_ACK_BYTES;
    default: return DFC_QUERY_REPLY_V2_ENTRIES;
    }
}

// A `break` leads to the trace at the end and drops a command of the wrong type or version without
// acknowledgement. Handled commands return from their case.
NTSTATUS DfcHandleSessionCommand(QMAP_SESSION_HANDLE session, const UCHAR* c, ULONG length) {
    const UCHAR type = c[5] & DFC_TYPE_MASK;
    const UCHAR version = c[12];
    switch (c[4]) {
    case QMAP_DFC_IND: {
        if (type != DFC_TYPE_REQUEST || version != 1) break;
        const DFC_INDICATION ind = {QmapGet16(c + 14), c[18],
                                    static_cast<BOOLEAN>((c[19] & DFC_IND_REMOVED_MASK) == DFC_IND_REMOVED),
                                    DfcGet32(c + 20)};
        InterlockedIncrement64(&session->Flow.Grants);
        const NTSTATUS status = DfcHandleIndication(session, ind);
        // Called once the new allowance is in place. The acknowledgement follows even if the
        // handler failed.
        QmapNotifyTxCompletions(session);
        DfcAckIndication(session, c);
        return status;
    }
    case QMAP_DFC_QUERY: {
        if (!(type & 1)) break;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        InterlockedIncrement64(&session->Flow.Replies);
        if (version == 1 && length >= DFC_QUERY_REPLY_V1_BYTES) {
            status = DfcHandleQueryResponseV1(session, c);
        } else if (version == 2) {
            status = DfcHandleQueryResponseV2(session, c, length);
            QmapNotifyTxCompletions(session);
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: query reply of version %u, %u bytes",
                        session->SessionId, version, length);
        }
        // Cleared whatever the reply was worth, since DfcSendQuery sends nothing while it is set.
        // This comes after the handler, so a new query cannot start before the reply has been
        // applied.
        InterlockedExchange(&session->Flow.QueryPending, 0);
        return status;
    }
    case QMAP_DFC_END_MARKER: {
        if (type != DFC_TYPE_REQUEST || version != 1) break;
        InterlockedIncrement64(&session->Flow.EndMarkers);
        const NTSTATUS status = DfcHandleEndMarker(session, c[14], QmapGet16(c + 18));
        // Sent after the allowance has gone to 0, and for a marker that did not match as well.
        DfcAckEndMarker(session, c);
        return status;
    }
    default:
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: unknown QMAP command %u", session->SessionId,
                    c[4]);
        return STATUS_UNSUCCESSFUL;
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: QMAP command %u of type %u version %u dropped",
                session->SessionId, c[4], type, version);
    return STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS DfcHandleCommand(PQMAP_CONTEXT qmap, PQMAP_DL_BUFFER buffer, ULONG length) {
    const UCHAR* c = buffer->VirtualAddress;
    if (length > QMAP_COMMAND_BYTES) length = QMAP_COMMAND_BYTES;
    // The length test comes first so that bytes 0 and 4 are read only when they were received.
    if (length < QMAP_COMMAND_HEADER_BYTES + 1 || !(c[0] & QMAP_FLAG_COMMAND) || length < DfcMinimumBytes(c[4])) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "QMAP command of %u bytes dropped", length);
        return STATUS_UNSUCCESSFUL;
    }
    // Powersave is device-wide: its acknowledgement needs no session.
    if (c[4] == QMAP_DFC_POWERSAVE) return DfcHandlePowersaveAck(qmap, c);
    const UCHAR muxId = c[1];
    // The mux id comes from the modem and indexes Sessions, so its range is tested before the
    // lookup.
    if (muxId >= QMAP_MAX_SESSIONS || !qmap->Sessions[muxId].Registered) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "QMAP command %u for mux id %u of no session", c[4], muxId);
        return STATUS_UNSUCCESSFUL;
    }
    return DfcHandleSessionCommand(&qmap->Sessions[muxId], c, length);
}

NTSTATUS DfcSendQuery(QMAP_SESSION_HANDLE session) {
    PQMAP_CONTEXT qmap = session->Qmap;
    DFC_SESSION_FLOW& flow = session->Flow;
    // The exchange both tests and claims the flag, so of two concurrent callers one sends. Success
    // therefore means that a query is out, not that this call sent it; each failure below gives
    // the flag back.
    if (InterlockedExchange(&flow.QueryPending, 1) != 0) return STATUS_SUCCESS;  // one is out already
    PQMAP_UL_BUFFER buffer = nullptr;
    NTSTATUS status = QmapAcquireUlCommandBuffer(qmap, &buffer);
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&flow.QueryPending, 0);
        return status;
    }
    PUCHAR c = buffer->VirtualAddress;
    DfcBuildHeader(c, session->SessionId, QMAP_DFC_QUERY, DFC_QUERY_BYTES, flow.QueryTransactionId++);
    c[12] = DFC_QUERY_VERSION;
    c[14] = DFC_ALL_BEARERS;
    // Taken before the send, so that DfcComputeAllowance can still subtract these bytes when the
    // reply arrives after they have completed.
    flow.InFlightAtQuery = InterlockedCompareExchange64(&flow.BytesInFlight, 0, 0);
    // Interrupt time counts in units of 100 ns, the same as DFC_REPLY_WAIT. It is stored before
    // the send because the reply can come at once.
    flow.QuerySentAt = static_cast<LONGLONG>(KeQueryInterruptTime());
    status = QmapSendUlCommand(qmap, buffer, DFC_QUERY_BYTES, session);
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&flow.QueryPending, 0);
        return status;
    }
    InterlockedIncrement64(&flow.Queries);
    DfcStartQueryTimer(qmap);
    return STATUS_SUCCESS;
}

// Sent with the lowest-numbered registered session's record; none registered: nothing sent.
NTSTATUS DfcSendPowersave(PQMAP_CONTEXT qmap, UCHAR mode, BOOLEAN* sent) {
    *sent = FALSE;
    // `mode` indexes PowersaveSent below, which holds one counter each for 0 and 1.
    if (mode > 1) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "powersave mode %u", mode);
        return STATUS_UNSUCCESSFUL;
    }
    QMAP_SESSION_HANDLE session = nullptr;
    for (QMAP_SESSION& candidate : qmap->Sessions)
        if (candidate.Registered) {
            session = &candidate;
            break;
        }
    // Success with *sent FALSE: no acknowledgement will follow, so a caller must look at *sent
    // before waiting for one.
    if (session == nullptr) return STATUS_SUCCESS;
    PQMAP_UL_BUFFER buffer = nullptr;
    NTSTATUS status = QmapAcquireUlCommandBuffer(qmap, &buffer);
    if (!NT_SUCCESS(status)) return status;
    PUCHAR c = buffer->VirtualAddress;
    const ULONG* parameters = ZNetGetDeviceContext(qmap->Device)->PowersaveParameters;
    // The mux id is 0 whichever session lends its record. The id is read and not advanced, so a
    // request repeated before its acknowledgement carries the same one.
    DfcBuildHeader(c, 0, QMAP_DFC_POWERSAVE, DFC_POWERSAVE_BYTES,
                   static_cast<ULONG>(qmap->Dfc.PowersaveTransactionId));  // advanced by the acknowledgement
    c[12] = DFC_POWERSAVE_VERSION;
    c[15] = mode;
    DfcPut32(c + 16, parameters[0]);
    DfcPut32(c + 20, parameters[1]);
    status = QmapSendUlCommand(qmap, buffer, DFC_POWERSAVE_BYTES, session);
    if (!NT_SUCCESS(status)) return status;
    *sent = TRUE;
    InterlockedIncrement64(&qmap->Dfc.PowersaveSent[mode]);
    ZNetDebugPrint(DPFLTR_INFO_LEVEL, "DFC: Powersave command (APPS->Modem), mode:%u\n", mode);
    return STATUS_SUCCESS;
}
