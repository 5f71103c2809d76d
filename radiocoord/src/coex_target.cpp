// The Wi-Fi driver's I/O target: one remote target per interface class,
// opened by name for each send and kept open only while the asynchronous
// 5 GHz state request pends on the type-1 target. Opening, sending, closing
// and the asynchronous request's state are serialised by the device's
// TargetLock. A framework call made under the lock may run the asynchronous
// request's completion on the calling thread (a completion inside the send,
// the cancel or the close): the completion then leaves its work to the
// caller, which finishes it under the lock it holds.
#include "coex_device.h"

#include <cstring>

namespace {

// Tried in this order, and only for type 1, once both the known link and a fresh lookup have
// failed.
const WCHAR* const kType1FallbackNames[] = {u"\\DosDevices\\RDX_WIFIDEV.00", u"\\DosDevices\\HalbWifi"};

// Slot of a type in Targets: type 1 has slot 0, and every other value falls into slot 1.
ULONG Index(ULONG type) { return type == CoexWifiType1 ? 0 : 1; }

// Waits without a time limit. The lock cannot be taken again by the thread that holds it, which is
// why the functions ending in Locked expect it to be held already.
void Lock(nrcoex_mgr_context_type* ctx) { WdfWaitLockAcquire(ctx->TargetLock, nullptr); }
void Unlock(nrcoex_mgr_context_type* ctx) { WdfWaitLockRelease(ctx->TargetLock); }

// Runs a framework call that may complete the asynchronous request on this
// thread; TargetLock held.
template <class Call>
auto CallDeferringCompletion(nrcoex_mgr_context_type* ctx, Call call) {
    // The mark has to be set before the call, since the completion can run before the call
    // returns. It compares its own thread id with this value to learn whether its thread holds the
    // lock.
    InterlockedExchange(&ctx->LockCaller, static_cast<LONG>(GetCurrentThreadId()));
    auto result = call();
    // Cleared before the deferred work is done, so finishing a request may itself make another
    // such call without nesting the marks.
    InterlockedExchange(&ctx->LockCaller, 0);
    return result;
}

// Declared early because finishing a request closes the target, and closing a target may finish a
// request.
void CloseTargetLocked(nrcoex_mgr_context_type* ctx, ULONG type);

// The asynchronous request came back with `status`; TargetLock held. TRUE
// when the next 5 GHz state exchange follows. A request that is no longer
// the one in hand (an earlier one, cancelled, whose completion came late)
// is only deleted.
BOOL FinishAsyncLocked(nrcoex_mgr_context_type* ctx, WDFREQUEST request, NTSTATUS status) {
    // This happens when a cancelled request is replaced by a new one before its completion
    // arrives. Its status must not touch LastStatus, WifiState or the open target, which now
    // belong to the newer request.
    if (request != ctx->AsyncRequest) {
        WdfObjectDelete(request);
        return FALSE;
    }
    // A removed-device status kept here makes both send functions refuse until
    // CoexForgetDeviceRemoved clears it.
    ctx->LastStatus = status;
    // The request writes its output straight into WifiState, so a failed one resets it rather than
    // leaving an old answer.
    if (status != STATUS_SUCCESS) ctx->WifiState = 0;
    if (status != STATUS_SUCCESS && status != STATUS_CANCELLED && status != STATUS_DEVICE_REMOVED)
        TraceEvents(TRACE_LEVEL_WARNING, kTraceTarget, "5 GHz state request ended %!STATUS!: the exchange stops",
                    status);
    // The memory objects are children of the request and go with it; WifiState itself belongs to
    // the context and stays.
    WdfObjectDelete(request);
    ctx->AsyncRequest = nullptr;
    InterlockedExchange(&ctx->AsyncPending, 0);
    // Done after AsyncRequest and AsyncPending are cleared, so the state already says that nothing
    // is in hand when the target closes.
    CloseTargetLocked(ctx, CoexWifiType1);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceTarget, "5 GHz state request back: %!STATUS!, state %u", status,
                ctx->WifiState);
    // Cancellation and other failures end the exchange. Removal still asks for the next job,
    // although sends are refused while LastStatus holds that status.
    return status == STATUS_SUCCESS || status == STATUS_DEVICE_REMOVED;
}

// After a call made with CallDeferringCompletion: the completion it ran.
BOOL FinishInlineLocked(nrcoex_mgr_context_type* ctx) {
    // The request is taken out of the context before it is finished: FinishAsyncLocked closes the
    // target, CloseTargetLocked comes back here, and must then find nothing, or the request would
    // be finished twice.
    WDFREQUEST request = ctx->InlineRequest;
    if (request == nullptr) return FALSE;
    ctx->InlineRequest = nullptr;
    return FinishAsyncLocked(ctx, request, ctx->InlineStatus);
}

// Most callers release TargetLock first, but CloseTargetLocked calls this with the lock held, so
// queueing a job must not wait for that lock.
void QueueNextIf(nrcoex_mgr_context_type* ctx, BOOL next) {
    if (next) CoexQueueJob(ctx, Coex5GHzStateJob);
}

void CloseTargetLocked(nrcoex_mgr_context_type* ctx, ULONG type) {
    COEX_TARGET& target = ctx->Targets[Index(type)];
    if (!target.Open) return;
    // Cleared before the close, so that the nested call made while finishing an inline completion
    // returns at once instead of closing again.
    target.Open = 0;
    // The close cancels a request that still pends and waits for it.
    CallDeferringCompletion(ctx, [&] {
        // CallDeferringCompletion stores the result of the call, and the framework's close returns
        // none; hence the 0.
        WdfIoTargetClose(target.Target);
        return 0;
    });
    // CoexQueryWifi5GHz sends the asynchronous request to type 1, so only this close looks for a
    // completion left behind.
    if (type == CoexWifiType1) QueueNextIf(ctx, FinishInlineLocked(ctx));
}

NTSTATUS OpenByName(nrcoex_mgr_context_type* ctx, WDFIOTARGET target, PCWSTR name) {
    UNICODE_STRING text;
    // The string only points at `name`, which must stay in place until the open returns.
    RtlInitUnicodeString(&text, name);
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &text, GENERIC_READ | GENERIC_WRITE);
    // No sharing is requested while the target is open.
    params.ShareAccess = 0;
    params.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Opens the existing object, or creates it if there is none.
    params.CreateDisposition = FILE_OPEN_IF;
    const NTSTATUS status = WdfIoTargetOpen(target, &params);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_VERBOSE : TRACE_LEVEL_WARNING, kTraceTarget, "open %S: %!STATUS!",
                name, status);
    (void)ctx;
    return status;
}

// The class's current link, copied; empty when there is none.
void CopyLink(nrcoex_mgr_context_type* ctx, ULONG type, WCHAR (&out)[kCoexLinkChars]) {
    // Set first, so a missing link reads as an empty string.
    out[0] = 0;
    // The lock covers only the copy. Opening works on the copy, so a link replaced meanwhile does
    // not disturb it and LinkLock is not held during the open.
    EnterCriticalSection(&ctx->LinkLock);
    PCWSTR link = type == CoexWifiType1 ? ctx->Type1Link : ctx->Type2Link;
    // `out` is a reference to an array, so sizeof gives the full buffer. The source must therefore
    // be at least kCoexLinkChars characters long, however short its text.
    if (link != nullptr) std::memcpy(out, link, sizeof out);
    LeaveCriticalSection(&ctx->LinkLock);
    // Terminates the copy even if the stored text fills the buffer.
    out[kCoexLinkChars - 1] = 0;
}

// Type 1: its link, the link a new lookup finds, then the fall-back names.
NTSTATUS OpenType1(nrcoex_mgr_context_type* ctx, WDFIOTARGET target) {
    WCHAR link[kCoexLinkChars];
    CopyLink(ctx, CoexWifiType1, link);
    // With no link the status starts as a failure, which sends control on to the lookup and the
    // fallback names.
    NTSTATUS status = link[0] != 0 ? OpenByName(ctx, target, link) : STATUS_OBJECT_NAME_NOT_FOUND;
    if (NT_SUCCESS(status)) return status;
    // Runs with TargetLock held, so the lookup must not take it. The link is copied again
    // afterwards because the lookup may have changed it.
    CoexLookupWifiInterface(ctx, kCoexWifiType1Interface);
    CopyLink(ctx, CoexWifiType1, link);
    if (link[0] != 0) status = OpenByName(ctx, target, link);
    for (PCWSTR name : kType1FallbackNames) {
        // Tested before each open, so a link that opened skips the list and the second name is
        // tried only after the first fails. If none opens, the status of the last name is
        // returned.
        if (NT_SUCCESS(status)) break;
        status = OpenByName(ctx, target, name);
    }
    return status;
}

NTSTATUS OpenTargetLocked(nrcoex_mgr_context_type* ctx, ULONG type) {
    COEX_TARGET& target = ctx->Targets[Index(type)];
    // A synchronous send made while the 5 GHz request pends shares the target that is already
    // open.
    if (target.Open) return STATUS_SUCCESS;
    const bool present = type == CoexWifiType1   ? ctx->Type1Present != 0
                         : type == CoexWifiType2 ? ctx->Type2Present != 0
                                                 : false;
    if (!present) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceTarget, "no type %u interface: no target", type);
        return STATUS_UNSUCCESSFUL;
    }
    // The target object is kept, closed, for the next open.
    if (target.Target == nullptr) {
        const NTSTATUS status = WdfIoTargetCreate(ctx->Device, WDF_NO_OBJECT_ATTRIBUTES, &target.Target);
        if (!NT_SUCCESS(status)) {
            // Leaves the slot empty, so that the next open tries to create the object again.
            target.Target = nullptr;
            return status;
        }
    }
    WCHAR link[kCoexLinkChars];
    CopyLink(ctx, type, link);
    const NTSTATUS status = type == CoexWifiType1 ? OpenType1(ctx, target.Target)
                            : link[0] != 0        ? OpenByName(ctx, target.Target, link)
                                                  : STATUS_OBJECT_NAME_NOT_FOUND;
    // Set only after a successful open, so CloseTargetLocked does nothing after a failed one.
    if (NT_SUCCESS(status)) target.Open = 1;
    return status;
}

// Number of input bytes read from the caller's buffer for each control code. 0 means the code is
// not supported, and CoexSendIoctl refuses it.
ULONG InputLength(ULONG code) {
    switch (code) {
    case IOCTL_COEX_SET_SERVING_PLMN: return sizeof(COEX_PLMN);
    case IOCTL_COEX_WIFI_5GHZ_STATE:
    case IOCTL_COEX_WIFI_5GHZ_SET: return 1;
    default: return 0;
    }
}

void CoexAsyncIoctlCompletion(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                              WDFCONTEXT context) {
    nrcoex_mgr_context_type* ctx = CoexGetContext(static_cast<WDFDEVICE>(context));
    const NTSTATUS status = params->IoStatus.Status;
    // The exchange of 0 for 0 is an atomic read. The value can equal this thread's id only if this
    // thread set it and is still inside the framework call; locking here would then wait for
    // itself.
    if (InterlockedCompareExchange(&ctx->LockCaller, 0, 0) == static_cast<LONG>(GetCurrentThreadId())) {
        ctx->InlineRequest = request;  // the lock's holder called in here: it finishes
        ctx->InlineStatus = status;
        return;
    }
    // On another thread the completion waits until the lock's holder is done. By then a newer
    // request may be in hand, which FinishAsyncLocked checks.
    Lock(ctx);
    const BOOL next = FinishAsyncLocked(ctx, request, status);
    Unlock(ctx);
    QueueNextIf(ctx, next);
}

}  // namespace

NTSTATUS CoexCreateTargetLock(nrcoex_mgr_context_type* ctx) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The device owns the lock and deletes it, so no explicit cleanup is needed.
    attributes.ParentObject = ctx->Device;
    const NTSTATUS status = WdfWaitLockCreate(&attributes, &ctx->TargetLock);
    if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, kTraceTarget, "no target lock: %!STATUS!", status);
    return status;
}

// Opens the target, sends and waits for the answer, all under TargetLock, so other sends and
// closes wait for this one. `input` must hold as many bytes as InputLength gives for the code.
NTSTATUS CoexSendIoctl(nrcoex_mgr_context_type* ctx, ULONG code, const void* input, PUCHAR output, ULONG type) {
    const ULONG length = InputLength(code);
    if (input == nullptr || length == 0) return STATUS_UNSUCCESSFUL;
    Lock(ctx);
    // This is the result when LastStatus reports a removed device: no open is tried.
    NTSTATUS status = STATUS_DEVICE_REMOVED;
    if (ctx->LastStatus != STATUS_DEVICE_REMOVED) status = OpenTargetLocked(ctx, type);
    if (NT_SUCCESS(status)) {
        WDF_MEMORY_DESCRIPTOR in;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, const_cast<void*>(input), length);
        WDF_MEMORY_DESCRIPTOR out;
        if (code == IOCTL_COEX_WIFI_5GHZ_STATE && output != nullptr) WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&out, output, 1);
        status = WdfIoTargetSendIoctlSynchronously(ctx->Targets[Index(type)].Target, nullptr, code, &in,
                                                   code == IOCTL_COEX_WIFI_5GHZ_STATE ? &out : nullptr, nullptr,
                                                   nullptr);
        // Closing type 1 while the asynchronous request pends would cancel it, so in that case the
        // target stays open and is closed when the request finishes.
        if (type != CoexWifiType1 || ctx->AsyncPending == 0) CloseTargetLocked(ctx, type);
    }
    Unlock(ctx);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, kTraceTarget,
                "I/O control %#x to type %u: %!STATUS!", code, type, status);
    return status;
}

// Sends one byte and returns without waiting for the answer, which arrives through
// CoexAsyncIoctlCompletion. Until then the request, its buffers and the open target are kept.
NTSTATUS CoexSendIoctlAsync(nrcoex_mgr_context_type* ctx, ULONG code, UCHAR input, ULONG type) {
    if (code != IOCTL_COEX_WIFI_5GHZ_STATE) return STATUS_INVALID_PARAMETER;
    Lock(ctx);
    if (ctx->LastStatus == STATUS_DEVICE_REMOVED) {
        Unlock(ctx);
        TraceEvents(TRACE_LEVEL_WARNING, kTraceTarget, "5 GHz state request (%u) to type %u: %!STATUS!", input, type,
                    STATUS_DEVICE_REMOVED);
        return STATUS_DEVICE_REMOVED;
    }
    NTSTATUS status = OpenTargetLocked(ctx, type);
    // Read after the open, which creates the object on first use.
    WDFIOTARGET target = ctx->Targets[Index(type)].Target;
    WDFREQUEST request = nullptr;
    if (NT_SUCCESS(status)) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = target;
        status = WdfRequestCreate(&attributes, target, &request);
    }
    WDFMEMORY in = nullptr;
    WDFMEMORY out = nullptr;
    if (NT_SUCCESS(status)) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // With the request as parent, deleting the request also removes both memory objects.
        attributes.ParentObject = request;
        PVOID buffer = nullptr;
        // The input byte is copied to framework memory because `input` is gone once this function
        // returns, while the request may still pend.
        status = WdfMemoryCreate(&attributes, NonPagedPoolNx, MakePoolTag("COXu"), 1, &in, &buffer);
        if (NT_SUCCESS(status)) {
            *static_cast<PUCHAR>(buffer) = input;
            // The answer is written directly to WifiState, without a copy in the completion.
            status = WdfMemoryCreatePreallocated(&attributes, &ctx->WifiState, 1, &out);
            if (!NT_SUCCESS(status)) WdfObjectDelete(in);
        }
    }
    if (NT_SUCCESS(status))
        status = WdfIoTargetFormatRequestForIoctl(target, request, code, in, nullptr, out, nullptr);
    BOOL next = FALSE;
    if (NT_SUCCESS(status)) {
        // The device is passed as context; the completion gets the driver's context from it.
        WdfRequestSetCompletionRoutine(request, CoexAsyncIoctlCompletion, ctx->Device);
        // Pending from before the send: the completion may come at once.
        ctx->AsyncRequest = request;
        InterlockedExchange(&ctx->AsyncPending, 1);
        if (CallDeferringCompletion(ctx, [&] { return WdfRequestSend(request, target, WDF_NO_SEND_OPTIONS); })) {
            // Read before FinishInlineLocked, which may delete the request. A completion on
            // another thread cannot delete it yet, as it needs the lock held here. An inline
            // completion then overwrites LastStatus with its own status.
            ctx->LastStatus = WdfRequestGetStatus(request);
            next = FinishInlineLocked(ctx);
            // Means only that the request was sent. How it ended is told by LastStatus and
            // WifiState, not by the return value.
            status = STATUS_SUCCESS;
        } else {
            // A request that was not sent gets no completion, so the marks set before the send are
            // undone here.
            status = WdfRequestGetStatus(request);
            ctx->AsyncRequest = nullptr;
            InterlockedExchange(&ctx->AsyncPending, 0);
        }
    }
    if (!NT_SUCCESS(status)) {
        if (request != nullptr) WdfObjectDelete(request);
        CloseTargetLocked(ctx, type);
    }
    Unlock(ctx);
    // Queued after the lock is released, as the completion routine does.
    QueueNextIf(ctx, next);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, kTraceTarget,
                "5 GHz state request (%u) to type %u: %!STATUS!", input, type, status);
    // Failures from here on become one general status; only an unsuitable code and a removed
    // device are reported as such above.
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

BOOL CoexCancelAsyncIoctl(nrcoex_mgr_context_type* ctx) {
    Lock(ctx);
    BOOL cancelled = FALSE;
    BOOL next = FALSE;
    if (ctx->AsyncRequest != nullptr && ctx->AsyncPending) {
        WDFREQUEST request = ctx->AsyncRequest;
        // TRUE means that the cancellation was passed on, not that the request has ended: its
        // completion may still come later on another thread.
        cancelled = CallDeferringCompletion(ctx, [&] { return WdfRequestCancelSentRequest(request); });
        // Lets a new query go ahead at once. AsyncRequest is kept until the completion arrives or
        // a new send replaces it.
        if (cancelled) InterlockedExchange(&ctx->AsyncPending, 0);
        // If the completion ran inside the cancel, it is finished here. Should the request have
        // succeeded just before, the next exchange still follows.
        next = FinishInlineLocked(ctx);
    }
    Unlock(ctx);
    QueueNextIf(ctx, next);
    if (cancelled) TraceEvents(TRACE_LEVEL_INFORMATION, kTraceTarget, "5 GHz state request cancelled");
    return cancelled;
}

void CoexCloseTarget(nrcoex_mgr_context_type* ctx, ULONG type) {
    Lock(ctx);
    CloseTargetLocked(ctx, type);
    Unlock(ctx);
}

// The lock is taken and released for each type, so another send may come in between the two
// closes.
void CoexCloseTargetJob(PVOID context, ULONG_PTR, ULONG_PTR) {
    auto* ctx = static_cast<nrcoex_mgr_context_type*>(context);
    CoexCloseTarget(ctx, CoexWifiType1);
    CoexCloseTarget(ctx, CoexWifiType2);
}

void CoexForgetDeviceRemoved(nrcoex_mgr_context_type* ctx) {
    Lock(ctx);
    // Only a removed-device status is reset; another recorded status is left alone.
    if (ctx->LastStatus == STATUS_DEVICE_REMOVED) ctx->LastStatus = STATUS_SUCCESS;
    Unlock(ctx);
}

NTSTATUS CoexQueryWifi5GHz(nrcoex_mgr_context_type* ctx, ULONG mode) {
    // A request already in hand will bring the state, so a second one is not sent and the call
    // counts as successful.
    if (ctx->AsyncPending) return STATUS_SUCCESS;
    // Any mode other than 0 becomes input 1: mode 0 asks and waits for the answer, mode 3, for
    // instance, sends 1 and leaves the request pending.
    const UCHAR input = mode == 0 ? 0 : 1;
    if (mode == 0) return CoexSendIoctl(ctx, IOCTL_COEX_WIFI_5GHZ_STATE, &input, &ctx->WifiState, CoexWifiType1);
    return CoexSendIoctlAsync(ctx, IOCTL_COEX_WIFI_5GHZ_STATE, input, CoexWifiType1);
}

NTSTATUS CoexSetWifi5GHz(nrcoex_mgr_context_type* ctx, UCHAR value) {
    // A pending state request is cancelled first. With AsyncPending cleared, the send below closes
    // the target when it is done instead of keeping it open.
    CoexCancelAsyncIoctl(ctx);
    return CoexSendIoctl(ctx, IOCTL_COEX_WIFI_5GHZ_SET, &value, nullptr, CoexWifiType1);
}
