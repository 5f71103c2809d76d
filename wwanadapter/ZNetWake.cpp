/*
 * Records why the device woke and hands that reason to NetAdapterCx. The wake fields in the device
 * context form a single record guarded by WakeLock: the first message or matching packet that
 * finds WakeReason at ZNET_WAKE_REASON_NONE fills it, and later ones only send the notification.
 * Bitmap patterns are copied into a table per adapter when the wake sources are collected, and
 * packets are compared with that copy. ZNetReportWakeReason passes the record on and then empties
 * it, which lets the next wake be recorded. ZNetInitWakeRecord has to succeed first, since it
 * creates the lock and the buffer.
 */
#include "ZNetWake.h"

#include "MbimMessage.h"
#include "ZNetAdapter.h"
#include "ZNetPool.h"
#include "ZNetTrace.h"

namespace {

constexpr ULONG ZNET_ETHERNET_HEADER_BYTES = 14;

// Waits for the lower device to complete the request, so it must run at PASSIVE_LEVEL and not
// under WakeLock, which raises the IRQL. Both callers release the lock before they come here.
void ZNetSendWakeNotify(WDFDEVICE device) {
    const NTSTATUS status = WdfIoTargetSendInternalIoctlSynchronously(WdfDeviceGetIoTarget(device), nullptr,
                                                                      IOCTL_ZNET_WAKE_NOTIFY, nullptr, nullptr,
                                                                      nullptr, nullptr);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "wake notification %!STATUS!", status);
}

// Free entries are null and are skipped. The result is null when no adapter carries the session,
// so the caller must be ready for that.
NETADAPTER ZNetAdapterOfSession(PDEVICE_CONTEXT context, ULONG sessionId) {
    for (NETADAPTER adapter : context->Adapters)
        if (adapter != nullptr && MbbAdapterGetSessionId(adapter) == sessionId) return adapter;
    return nullptr;
}

// A CONNECT's SessionId and ActivationState, read where the message's type
// puts its information buffer; reason 0 when they are not inside it.
SHORT ZNetConnectWakeReason(PDEVICE_CONTEXT context, const UCHAR* message, ULONG length) {
    const ULONG type = MbimRead32(message, MBIM_OFFSET_TYPE);
    ULONG information = 0;
    if (type == MBIM_INDICATE_STATUS_MSG) information = MBIM_OFFSET_INDICATION_INFORMATION;
    else if (type == MBIM_COMMAND_DONE) information = MBIM_OFFSET_INFORMATION;
    // Two 32-bit words are read, SessionId at +0 and ActivationState at +4, hence the 8 bytes. A
    // type other than the two above leaves the offset at 0 and ends here too, with WakeAdapter
    // untouched.
    if (information == 0 || length < information + 8) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_PNP, "CONNECT message 0x%x of %u bytes: no session state", type,
                    length);
        return ZNET_WAKE_REASON_MBIM;
    }
    const ULONG state = MbimRead32(message, information + 4);
    // Only states 1 (activated) and 3 (deactivated) are a media change. Any other value, such as 2
    // while activation is still under way, counts as a plain MBIM wake.
    const SHORT reason = state == 1 ? ZNET_WAKE_REASON_CONNECTED
                         : state == 3 ? ZNET_WAKE_REASON_DISCONNECTED
                                      : ZNET_WAKE_REASON_MBIM;
    // May store null when the session has no adapter; ZNetReportWakeReason checks for that before
    // it reports a media change.
    context->WakeAdapter = ZNetAdapterOfSession(context, MbimRead32(message, information));
    return reason;
}

// Call with WakeLock held: for a CONNECT this also writes WakeAdapter, which belongs to the same
// record as the reason returned. The caller must have checked that the message covers the service
// and CID fields.
SHORT ZNetClassifyWakeMessage(PDEVICE_CONTEXT context, const UCHAR* message, ULONG length) {
    switch (MbimServiceIndex(message + MBIM_OFFSET_SERVICE)) {
    case MBIM_SERVICE_BASIC_CONNECT:
        switch (MbimRead32(message, MBIM_OFFSET_CID)) {
        case MBIM_CID_REGISTER_STATE: return ZNET_WAKE_REASON_REGISTER_STATE;
        case MBIM_CID_CONNECT: return ZNetConnectWakeReason(context, message, length);
        default: return ZNET_WAKE_REASON_MBIM;
        }
    case MBIM_SERVICE_SMS: return ZNET_WAKE_REASON_SMS;
    case MBIM_SERVICE_USSD: return ZNET_WAKE_REASON_USSD;
    default: return ZNET_WAKE_REASON_MBIM;
    }
}

// The positions of the mask's set bits, least significant first, all within
// the pattern and the frame and equal there.
BOOLEAN ZNetPatternMatches(const ZNET_WAKE_PATTERN& entry, const UCHAR* frame, SIZE_T frameLength) {
    // Bit k of mask byte j stands for frame byte 8 * j + k. With Mask[1] = 0x04, j is 1 and k is
    // 2, so byte 10 is compared. A mask of size 0 selects nothing and therefore matches every
    // frame.
    for (SIZE_T j = 0; j < entry.MaskSize; ++j) {
        for (ULONG k = 0; k < 8; ++k) {
            if ((entry.Mask[j] & (1u << k)) == 0) continue;
            const SIZE_T position = 8 * j + k;
            // A selected byte outside the pattern or the frame is a mismatch, which also keeps
            // both reads below in bounds. For a 4-byte packet the frame has 18 bytes, so a mask
            // bit for position 18 fails here.
            if (position >= entry.PatternSize || position >= frameLength) return FALSE;
            if (frame[position] != entry.Pattern[position]) return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

NTSTATUS ZNetInitWakeRecord(WDFDEVICE device) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    WDF_OBJECT_ATTRIBUTES attributes = ZNetOwnedByDevice(device);
    WDFMEMORY buffer = nullptr;
    PVOID bytes = nullptr;
    // Nonpaged because the buffer is filled while a spin lock is held, where a page fault is not
    // allowed.
    NTSTATUS status = WdfMemoryCreate(&attributes, NonPagedPoolNx, ZNET_TAG_POWER, ZNET_WAKE_BUFFER_BYTES, &buffer,
                                      &bytes);
    if (!NT_SUCCESS(status)) return status;
    // The report memory only describes the buffer's bytes and does not own them. As a child of the
    // buffer object it is deleted no later than those bytes.
    attributes.ParentObject = buffer;
    status = WdfMemoryCreatePreallocated(&attributes, bytes, ZNET_WAKE_BUFFER_BYTES, &context->WakeReport);
    if (!NT_SUCCESS(status)) return status;
    context->WakeBuffer = static_cast<PUCHAR>(bytes);
    RtlZeroMemory(context->WakeBuffer, ZNET_WAKE_BUFFER_BYTES);
    // Starts from fresh attributes because ParentObject now names the buffer; without this the
    // lock would become the buffer's child.
    attributes = ZNetOwnedByDevice(device);
    return WdfSpinLockCreate(&attributes, &context->WakeLock);
}

void ZNetWakeOnMbimMessage(WDFDEVICE device, const void* message, ULONG length) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    // Keeps the reads of the type, service and CID inside the message. A null or shorter message
    // records no reason, but the notification below is still sent.
    if (message != nullptr && length >= MBIM_INDICATION_HEADER_BYTES) {
        WdfSpinLockAcquire(context->WakeLock);
        // The first message decides. ZNET_WAKE_REASON_MBIM is 0 and the empty mark is -1, so even
        // a message without a more specific reason fills the record and a later SMS does not
        // replace it.
        if (context->WakeReason == ZNET_WAKE_REASON_NONE)
            context->WakeReason = ZNetClassifyWakeMessage(context, static_cast<const UCHAR*>(message), length);
        // Copied under the lock so that the trace after the release shows the reason as it stood
        // here, whether this message or an earlier wake set it.
        const SHORT reason = context->WakeReason;
        WdfSpinLockRelease(context->WakeLock);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "held message of %u bytes, wake reason 0x%x", length,
                    static_cast<USHORT>(reason));
    }
    ZNetSendWakeNotify(device);
}

// Builds a temporary frame so that mask positions can be used as plain offsets. The table is read
// without WakeLock, so it must not be collected or cleared meanwhile. An id of 0 is also what a
// miss leaves behind; the return value tells them apart.
BOOLEAN ZNetMatchWakePattern(NETADAPTER adapter, const void* packet, ULONG length, PULONG patternId) {
    *patternId = 0;
    // Widened before the addition so that a length near the ULONG limit does not wrap on a 64-bit
    // system. A 40-byte packet gives a 54-byte frame.
    const SIZE_T frameLength = SIZE_T{length} + ZNET_ETHERNET_HEADER_BYTES;
    auto* frame = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, frameLength, ZNET_TAG_POWER));
    if (frame == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "no memory to match a packet of %u bytes", length);
        return FALSE;
    }
    // The IP packet starts at position 14. A mask bit for positions 0 to 13 therefore matches only
    // where the pattern byte is zero.
    RtlZeroMemory(frame, ZNET_ETHERNET_HEADER_BYTES);
    if (length != 0) RtlCopyMemory(frame + ZNET_ETHERNET_HEADER_BYTES, packet, length);
    BOOLEAN matched = FALSE;
    PADAPTER_CONTEXT context = ZNetGetAdapterContext(adapter);
    // Stops at the first match, so when several patterns fit, the one stored earliest supplies the
    // id.
    for (ULONG i = 0; i < context->WakePatternCount && !matched; ++i) {
        if (!ZNetPatternMatches(context->WakePatterns[i], frame, frameLength)) continue;
        *patternId = context->WakePatterns[i].Id;
        matched = TRUE;
    }
    ExFreePoolWithTag(frame, ZNET_TAG_POWER);
    return matched;
}

// The match decides only whether the record may be filled. The notification goes out and TRUE is
// returned in either case.
BOOLEAN ZNetWakeOnSessionPacket(WDFDEVICE device, NETADAPTER adapter, PVOID packet, ULONG length) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    ULONG patternId = 0;
    // Matching allocates and scans, so it is finished before the spin lock is taken.
    if (ZNetMatchWakePattern(adapter, packet, length, &patternId)) {
        WdfSpinLockAcquire(context->WakeLock);
        if (context->WakeReason == ZNET_WAKE_REASON_NONE) {
            context->WakeReason = ZNET_WAKE_REASON_PACKET;
            context->WakePatternId = patternId;
            // The full length is kept beside the saved one, because a packet larger than the
            // buffer is cut when copied and the report still gives its original size.
            context->WakePacketLength = length;
            context->WakeAdapter = adapter;
            context->WakeSavedLength = length < ZNET_WAKE_BUFFER_BYTES ? length : ZNET_WAKE_BUFFER_BYTES;
            RtlCopyMemory(context->WakeBuffer, packet, context->WakeSavedLength);
        }
        WdfSpinLockRelease(context->WakeLock);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "adapter %p: wake packet of %u bytes, pattern %u",
                static_cast<void*>(adapter), length, patternId);
    ZNetSendWakeNotify(device);
    return TRUE;
}

void ZNetReportWakeReason(WDFDEVICE device) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    WdfSpinLockAcquire(context->WakeLock);
    const SHORT reason = context->WakeReason;
    const NETADAPTER adapter = context->WakeAdapter;
    if (reason == ZNET_WAKE_REASON_PACKET) {
        // Sets the report memory to exactly the saved bytes. The buffer stays stable after the
        // lock is released, because WakeReason remains ZNET_WAKE_REASON_PACKET and new packets are
        // copied only when it is NONE.
        const NTSTATUS status = WdfMemoryAssignBuffer(context->WakeReport, context->WakeBuffer,
                                                      context->WakeSavedLength);
        const ULONG patternId = context->WakePatternId;
        const ULONG packetLength = context->WakePacketLength;
        // The values needed are now in locals, so NetAdapterCx is called without the spin lock.
        WdfSpinLockRelease(context->WakeLock);
        NET_ADAPTER_WAKE_REASON_PACKET packet;
        NET_ADAPTER_WAKE_REASON_PACKET_INIT(&packet, patternId, context->WakeReport, packetLength);
        if (NT_SUCCESS(status)) NetAdapterReportWakeReasonPacket(adapter, &packet);
        else TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP, "wake packet not reported %!STATUS!", status);
    } else {
        WdfSpinLockRelease(context->WakeLock);
        if ((reason == ZNET_WAKE_REASON_CONNECTED || reason == ZNET_WAKE_REASON_DISCONNECTED) && adapter != nullptr) {
            NetAdapterReportWakeReasonMediaChange(adapter, reason == ZNET_WAKE_REASON_CONNECTED
                                                               ? MediaConnectStateConnected
                                                               : MediaConnectStateDisconnected);
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "wake reason 0x%x: nothing to report",
                        static_cast<USHORT>(reason));
        }
    }
    // Cleared only after the report: setting the reason to NONE earlier would let a new packet
    // overwrite the buffer while the report still points at it.
    WdfSpinLockAcquire(context->WakeLock);
    context->WakeReason = ZNET_WAKE_REASON_NONE;
    context->WakeSavedLength = 0;
    context->WakePatternId = 0;
    context->WakePacketLength = 0;
    context->WakeAdapter = nullptr;
    WdfSpinLockRelease(context->WakeLock);
}

// A pattern is stored only within the limits the adapter declared.
BOOLEAN ZNetStoreWakePattern(NETADAPTER adapter, const NET_WAKE_SOURCE_BITMAP_PARAMETERS& bitmap) {
    PADAPTER_CONTEXT context = ZNetGetAdapterContext(adapter);
    if (context->WakePatterns == nullptr || context->WakePatternCount >= ZNET_MAX_WAKE_PATTERNS ||
        bitmap.MaskSize > ZNET_WAKE_MASK_BYTES || bitmap.PatternSize > ZNET_WAKE_PATTERN_BYTES ||
        (bitmap.MaskSize != 0 && bitmap.Mask == nullptr) || (bitmap.PatternSize != 0 && bitmap.Pattern == nullptr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_PNP,
                    "adapter %p: wake pattern %u (mask %u, pattern %u bytes, %u stored) beyond the limits, not stored",
                    static_cast<void*>(adapter), bitmap.Id, static_cast<ULONG>(bitmap.MaskSize),
                    static_cast<ULONG>(bitmap.PatternSize),
                    context->WakePatternCount);
        return FALSE;
    }
    // The slot is taken only after every check has passed, so a refused pattern leaves the count
    // alone. Bytes beyond the copied sizes may be left from an earlier pattern, but matching never
    // reads past MaskSize and PatternSize.
    ZNET_WAKE_PATTERN& entry = context->WakePatterns[context->WakePatternCount++];
    entry.Id = bitmap.Id;
    entry.MaskSize = bitmap.MaskSize;
    if (bitmap.MaskSize != 0) RtlCopyMemory(entry.Mask, bitmap.Mask, bitmap.MaskSize);
    entry.PatternSize = bitmap.PatternSize;
    if (bitmap.PatternSize != 0) RtlCopyMemory(entry.Pattern, bitmap.Pattern, bitmap.PatternSize);
    return TRUE;
}

// Appends to whatever the tables already hold. ZNetClearWakePatterns has to run between two
// collections, or the same patterns are stored twice and use up the limit.
void ZNetCollectWakePatterns(WDFDEVICE device) {
    NET_WAKE_SOURCE_LIST sources;
    NET_WAKE_SOURCE_LIST_INIT(&sources);
    NetDeviceGetWakeSourceList(device, &sources);
    for (SIZE_T i = 0; i < NetWakeSourceListGetCount(&sources); ++i) {
        const NETWAKESOURCE source = NetWakeSourceListGetElement(&sources, i);
        const NET_WAKE_SOURCE_TYPE type = NetWakeSourceGetType(source);
        const NETADAPTER adapter = NetWakeSourceGetAdapter(source);
        if (type != NetWakeSourceTypeBitmapPattern) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_PNP, "adapter %p: wake source of type %d skipped",
                        static_cast<void*>(adapter), type);
            continue;
        }
        NET_WAKE_SOURCE_BITMAP_PARAMETERS bitmap;
        NET_WAKE_SOURCE_BITMAP_PARAMETERS_INIT(&bitmap);
        NetWakeSourceGetBitmapParameters(source, &bitmap);
        // The result is not needed: a refused pattern has been traced already, and the remaining
        // sources are still collected.
        ZNetStoreWakePattern(adapter, bitmap);
    }
}

void ZNetClearWakePatterns(WDFDEVICE device) {
    for (NETADAPTER adapter : ZNetGetDeviceContext(device)->Adapters) {
        if (adapter == nullptr) continue;
        PADAPTER_CONTEXT context = ZNetGetAdapterContext(adapter);
        for (ULONG i = 0; i < context->WakePatternCount; ++i) {
            context->WakePatterns[i].Id = 0;
            context->WakePatterns[i].MaskSize = 0;
            context->WakePatterns[i].PatternSize = 0;
        }
        // The count is what matching and storing go by, so zero empties the table while its memory
        // stays for the next collection.
        context->WakePatternCount = 0;
    }
}
