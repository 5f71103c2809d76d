/*
 * Carries MBIM messages between MbbCx and the modem. Outgoing fragments are queued to the device's
 * work thread, where MbimSendWorker writes them to the MBIM client and completes the request.
 * Incoming messages wait in response slots: the receive callback takes the oldest ready slot,
 * copies it into the request and puts the slot back on the free list. Each request must be
 * completed exactly once, on failure too.
 */
#include "ZNetMbbCallbacks.h"

#include "MbimIntercept.h"
#include "MbimMessage.h"
#include "MbimRadioState.h"
#include "MbimTrace.h"
#include "ZNetTrace.h"

namespace {

// The largest fragment the driver declared to MbbCx; also its transmit buffers' size.
constexpr size_t ZNET_MAX_FRAGMENT = 4096;

}  // namespace

void MbimSendWorker(PVOID device, PVOID request, PVOID unused) {
    UNREFERENCED_PARAMETER(unused);
    auto fragmentRequest = static_cast<MBBREQUEST>(request);
    auto wdfDevice = static_cast<WDFDEVICE>(device);
    size_t length = 0;
    PVOID fragment = MbbRequestGetBuffer(fragmentRequest, &length);
    // This status stands when the buffer is missing or too long. A length of exactly 4096 is
    // accepted, 4097 is refused.
    NTSTATUS status = STATUS_INVALID_BUFFER_SIZE;
    if (fragment != nullptr && length <= ZNET_MAX_FRAGMENT) {
        const auto bytes = static_cast<ULONG>(length);
        MbimTraceMessage(fragment, bytes);
        // The message is traced as MbbCx handed it over. The dump and the radio report come after
        // preprocessing and look at the same buffer that is then written.
        MbimPreprocessHostMessage(wdfDevice, fragment, bytes);
        MbimHexDump(fragment, bytes, MbimHostToModem);
        MbimReportRadioState(fragment, bytes);
        status = PcieIoWriteWithTimeout(ZNetGetDeviceContext(wdfDevice)->MbimClient, fragment,
                                        static_cast<USHORT>(bytes), MbimGetSendTimeout(fragment, bytes));
    } else {
        // Above the declared size the 16-bit length would cut the message short.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "fragment of %zu bytes refused", length);
    }
    // Fetched before the completion, because the request no longer belongs to the driver
    // afterwards.
    GUID correlationId = MbbRequestGetCorrelationId(fragmentRequest);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ZNET_MBIM, "send %!GUID! completed %!STATUS!", &correlationId, status);
    MbbRequestComplete(fragmentRequest, status);
}

// Once queued, the request belongs to MbimSendWorker, which completes it. Only when queuing fails
// is it completed here.
void ZNetEvtMbbDeviceSendMbimFragment(WDFDEVICE device, MBBREQUEST fragmentRequest) {
    const NTSTATUS status =
        ZNetQueueWork(ZNetGetDeviceContext(device)->WorkThread, MbimSendWorker, device, fragmentRequest, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ZNET_MBIM, "send not queued %!STATUS!", status);
        MbbRequestComplete(fragmentRequest, status);
    }
}

void ZNetEvtMbbDeviceReceiveMbimFragment(WDFDEVICE device, MBBREQUEST fragmentRequest) {
    PDEVICE_CONTEXT context = ZNetGetDeviceContext(device);
    size_t room = 0;
    auto* buffer = static_cast<PUCHAR>(MbbRequestGetBuffer(fragmentRequest, &room));
    WdfSpinLockAcquire(context->ResponseLock);
    // Taking the slot off the list under the lock makes it this call's alone, so the copy below
    // can run without the lock.
    PMBIM_RESPONSE_SLOT slot = IsListEmpty(&context->ReadyResponses)
                                   ? nullptr
                                   : CONTAINING_RECORD(RemoveHeadList(&context->ReadyResponses),
                                                       MBIM_RESPONSE_SLOT, Link);
    // Tested after the removal, so taking the last message counts as drained. Clearing the flag
    // along with the signal wakes the waiter once for each wait.
    if (IsListEmpty(&context->ReadyResponses) && context->WaitingForDrain) {
        context->WaitingForDrain = 0;
        KeSetEvent(&context->ResponsesDrained, 0, FALSE);
    }
    WdfSpinLockRelease(context->ResponseLock);
    if (slot == nullptr) {
        MbbRequestCompleteWithInformation(fragmentRequest, STATUS_REQUEST_CANCELED, 0);
        return;
    }
    // With 100 bytes waiting and room for 64, 64 are delivered and the other 36 are lost, since
    // the slot is then reused.
    const size_t copied = slot->Length < room ? slot->Length : room;  // a longer message is cut to the buffer
    if (copied != 0) RtlCopyMemory(buffer, slot->Data, copied);
    MbimTraceMessage(buffer, static_cast<ULONG>(copied));
    MbbRequestCompleteWithInformation(fragmentRequest, STATUS_SUCCESS, copied);
    WdfSpinLockAcquire(context->ResponseLock);
    InsertTailList(&context->FreeResponses, &slot->Link);
    WdfSpinLockRelease(context->ResponseLock);
}

// Not carried; completed at once so that MbbCx does not wait for it forever.
void ZNetEvtMbbDeviceSendDeviceServiceSessionData(WDFDEVICE device, DSS_SESSION_ID sessionId, WDFMEMORY data) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_ZNET_MBIM, "device %p: device-service session %u data not carried",
                static_cast<void*>(device), sessionId);
    MbbDeviceSendDeviceServiceSessionDataComplete(data, STATUS_NOT_SUPPORTED);
}
