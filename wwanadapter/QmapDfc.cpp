// Flow control's set-up and device-wide parts: the command buffers, timers
// and cache ring made at prepare-hardware, the remaining allowance as the
// transmit path spends it, the query retry, bearers freed, and powersave.
#include "QmapDfc.h"

#include "QmapChannels.h"
#include "QmapFormat.h"
#include "ZNetDevice.h"
#include "ZNetRegistry.h"
#include "ZNetTrace.h"

// Sets up flow control for the device and keeps each session's remaining transmit allowance.
// DfcInitialize builds the buffers, timers, cache ring, events and locks that the rest relies on,
// and DfcRelease stops the timers before freeing the bearers. In between, DfcConsume lowers a
// session's allowance, DfcQueryIfLow asks for more once it runs low, and the query timer repeats
// requests whose reply is late. Powersave requests go out separately and block the caller until an
// acknowledgement event is set or the wait times out.
NTSTATUS DfcSendPowersave(PQMAP_CONTEXT qmap, UCHAR mode, BOOLEAN* sent);
NTSTATUS QmapCreateTxStatsTimer(PQMAP_CONTEXT qmap);

namespace {

void DfcEvtQueryTimer(WDFTIMER timer);

NTSTATUS DfcCreateQueryTimer(PQMAP_CONTEXT qmap) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, DfcEvtQueryTimer);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = qmap->Device;
    return WdfTimerCreate(&config, &attributes, &qmap->Dfc.QueryTimer);
}

// `count` zeroed nodes of the device, linked in creation order into a ring.
NTSTATUS DfcCreateCache(PQMAP_CONTEXT qmap, ULONG count) {
    DFC_CONTEXT& dfc = qmap->Dfc;
    QMAP_UL_CACHE_ENTRY* last = nullptr;
    for (ULONG i = 0; i < count; ++i) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = qmap->Device;
        WDFMEMORY memory = nullptr;
        PVOID buffer = nullptr;
        const NTSTATUS status = WdfMemoryCreate(&attributes, ZNetPoolType, DFC_CACHE_NODE_TAG,
                                                sizeof(QMAP_UL_CACHE_ENTRY), &memory, &buffer);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "cache node %u not created %!STATUS!", i, status);
            return status;
        }
        auto* node = static_cast<QMAP_UL_CACHE_ENTRY*>(buffer);
        RtlZeroMemory(node, sizeof(*node));
        if (last == nullptr) dfc.CacheFirst = node;
        else last->Next = node;
        last = node;
    }
    if (last != nullptr) last->Next = dfc.CacheFirst;
    dfc.CacheRead = dfc.CacheWrite = nullptr;
    dfc.CachedCount = 0;
    return STATUS_SUCCESS;
}

void DfcFreeBearerList(DFC_BEARER* bearer) {
    while (bearer != nullptr) {
        // The link is read before the free because the node must not be touched afterwards.
        DFC_BEARER* next = bearer->Next;
        ExFreePoolWithTag(bearer, DFC_BEARER_TAG);
        bearer = next;
    }
}

// Sends the query again for every session whose reply is 2 s late; re-arms while any is pending.
void DfcEvtQueryTimer(WDFTIMER timer) {
    PQMAP_CONTEXT qmap = QmapGetContext(static_cast<WDFDEVICE>(WdfTimerGetParentObject(timer)));
    // Cleared before the scan, so that a DfcStartQueryTimer call made while the sessions are
    // examined can arm the timer again.
    InterlockedExchange(&qmap->Dfc.QueryTimerArmed, 0);
    const LONGLONG now = static_cast<LONGLONG>(KeQueryInterruptTime());
    LONGLONG next = 0;
    for (QMAP_SESSION& session : qmap->Sessions) {
        if (!session.Registered || !session.Flow.QueryPending) continue;
        const LONGLONG due = session.Flow.QuerySentAt + DFC_REPLY_WAIT;
        if (due > now) {
            // Keeps the earliest deadline among the queries not yet late; 0 means none was found.
            // With a query sent at 9 s and the time now 10 s, it is due at 11 s and the timer is
            // set for 1 s.
            if (next == 0 || due < next) next = due;
            continue;
        }
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "session %u: no query reply in 2 s, asking again",
                    session.SessionId);
        // The old query no longer counts as pending; while this flag is set, DfcQueryIfLow sends
        // nothing for the session.
        InterlockedExchange(&session.Flow.QueryPending, 0);
        const NTSTATUS status = DfcSendQuery(&session);
        if (!NT_SUCCESS(status))
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: query not sent again %!STATUS!",
                        session.SessionId, status);
    }
    // The exchange skips the start if the timer was armed during the scan. The negative value
    // makes the due time relative.
    if (next != 0 && InterlockedExchange(&qmap->Dfc.QueryTimerArmed, 1) == 0) WdfTimerStart(timer, -(next - now));
}

// Waits up to 2 s, so it must be called below DISPATCH_LEVEL. The mode is also the index of the
// event that its acknowledgement sets.
void DfcPowersave(WDFDEVICE device, UCHAR mode) {
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    if (!qmap->CommandChannels || qmap->ActiveSessions <= 0 || !DfcIsComplete(qmap)) return;
    DFC_CONTEXT& dfc = qmap->Dfc;
    KeClearEvent(&dfc.PowersaveAck[mode]);  // an acknowledgement of an earlier request does not count
    BOOLEAN sent = FALSE;
    const NTSTATUS status = DfcSendPowersave(qmap, mode, &sent);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "powersave %u not sent %!STATUS!", mode, status);
        return;
    }
    // A successful call that sent nothing has no acknowledgement to wait for.
    if (!sent) return;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -DFC_REPLY_WAIT;
    // Compared with STATUS_SUCCESS because STATUS_TIMEOUT also passes NT_SUCCESS.
    if (KeWaitForSingleObject(&dfc.PowersaveAck[mode], Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_QMAP, "powersave %u acknowledged", mode);
    } else {
        InterlockedIncrement64(&dfc.PowersaveTimeouts);
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_QMAP, "powersave %u: no acknowledgement in 2 s", mode);
    }
}

}  // namespace

BOOLEAN DfcIsComplete(const QMAP_CONTEXT* qmap) {
    return static_cast<ULONG>(ZNetGetDeviceContext(qmap->Device)->DfcConfig) == DFC_CONFIG_COMPLETE;
}

// A failure in a later step gives the command buffers back before returning. The query timer and
// cache nodes stay with the device, their parent.
NTSTATUS DfcInitialize(WDFDEVICE device) {
    PQMAP_CONTEXT qmap = QmapGetContext(device);
    DFC_CONTEXT& dfc = qmap->Dfc;
    NTSTATUS status = QmapAllocateCommandBuffers(qmap);
    if (!NT_SUCCESS(status)) return status;
    status = QmapCreateTxStatsTimer(qmap);
    if (NT_SUCCESS(status)) status = DfcCreateQueryTimer(qmap);
    if (!NT_SUCCESS(status)) {
        QmapFreeCommandBuffers(qmap);
        return status;
    }
    ZNetReadRegistryULong(u"DFCCacheSize", &qmap->DfcCacheSize, 640, 50000, 640);
    ZNetDebugPrint(DPFLTR_INFO_LEVEL, "QMAP: DFC enabled; cacheSize =%d\n", qmap->DfcCacheSize);
    status = DfcCreateCache(qmap, qmap->DfcCacheSize);
    if (!NT_SUCCESS(status)) {
        QmapFreeCommandBuffers(qmap);
        return status;
    }
    // Synchronization events reset themselves when a wait is satisfied, so one acknowledgement
    // releases one wait.
    for (KEVENT& event : dfc.PowersaveAck) KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    InterlockedExchange(&dfc.PowersaveTransactionId, 0);
    // The locks must be ready before DfcConsume or DfcFreeBearers takes them.
    for (QMAP_SESSION& session : qmap->Sessions) KeInitializeSpinLock(&session.Flow.Lock);
    return STATUS_SUCCESS;
}

// Stopping with TRUE waits for a running callback to finish, so this needs PASSIVE_LEVEL. The null
// checks cover a set-up that ended before the timers were made.
void DfcRelease(PQMAP_CONTEXT qmap) {
    if (qmap->Dfc.QueryTimer != nullptr) WdfTimerStop(qmap->Dfc.QueryTimer, TRUE);
    if (qmap->Dfc.StatsTimer != nullptr) WdfTimerStop(qmap->Dfc.StatsTimer, TRUE);
    DfcFreeAllSessionBearers(qmap);
}

// An atomic 64-bit read without the lock: exchanging 0 for 0 never changes the value.
LONG64 DfcRemaining(QMAP_SESSION_HANDLE session) { return InterlockedCompareExchange64(&session->Flow.Remaining, 0, 0); }

// The lock makes the read, subtraction and write one step against other lock holders. The result
// stops at zero: from 1000 left, 400 bytes leave 600, while 1500 leave 0 instead of wrapping
// round.
void DfcConsume(QMAP_SESSION_HANDLE session, ULONG64 bytes) {
    DFC_SESSION_FLOW& flow = session->Flow;
    KIRQL irql;
    KeAcquireSpinLock(&flow.Lock, &irql);
    const ULONG64 remaining = static_cast<ULONG64>(flow.Remaining);
    InterlockedExchange64(&flow.Remaining, static_cast<LONG64>(remaining > bytes ? remaining - bytes : 0));
    KeReleaseSpinLock(&flow.Lock, irql);
}

void DfcQueryIfLow(QMAP_SESSION_HANDLE session) {
    PQMAP_CONTEXT qmap = session->Qmap;
    if (qmap == nullptr || !qmap->CommandChannels || !DfcIsComplete(qmap)) return;
    DFC_SESSION_FLOW& flow = session->Flow;
    // Asks at one fifth of the allowance or less: with 10000 granted, at 2000. A session with both
    // values at 0 also passes and sends a query.
    if (DfcRemaining(session) > flow.Allowance / 5 || flow.QueryPending) return;
    const NTSTATUS status = DfcSendQuery(session);
    if (!NT_SUCCESS(status))
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_QMAP, "session %u: query not sent %!STATUS!", session->SessionId,
                    status);
}

void DfcStartQueryTimer(PQMAP_CONTEXT qmap) {
    // Armed once: later queries do not push back the retry of an earlier one.
    if (qmap->Dfc.QueryTimer != nullptr && InterlockedExchange(&qmap->Dfc.QueryTimerArmed, 1) == 0)
        WdfTimerStart(qmap->Dfc.QueryTimer, -DFC_REPLY_WAIT);
}

// The list is detached and both counters zeroed under the lock, so the next holder sees no bearers
// and no allowance. The nodes are then freed outside it, which keeps the lock time short.
void DfcFreeBearers(QMAP_SESSION_HANDLE session) {
    DFC_SESSION_FLOW& flow = session->Flow;
    KIRQL irql;
    KeAcquireSpinLock(&flow.Lock, &irql);
    DFC_BEARER* bearers = flow.Bearers;
    flow.Bearers = nullptr;
    InterlockedExchange64(&flow.Remaining, 0);
    InterlockedExchange64(&flow.Allowance, 0);
    KeReleaseSpinLock(&flow.Lock, irql);
    DfcFreeBearerList(bearers);
}

void DfcFreeAllSessionBearers(PQMAP_CONTEXT qmap) {
    for (QMAP_SESSION& session : qmap->Sessions) {
        DfcFreeBearers(&session);
        // Without this the query timer would treat the session as still waiting for a reply and
        // ask again.
        InterlockedExchange(&session.Flow.QueryPending, 0);
    }
}

void QmapEnterPowersave(WDFDEVICE device) { DfcPowersave(device, 1); }
void QmapExitPowersave(WDFDEVICE device) { DfcPowersave(device, 0); }
