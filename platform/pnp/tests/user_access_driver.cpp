// The user-access tests' driver: a default queue answering device controls
// (inline, kept cancelable, or sent down the stack), reads and writes, a
// symbolic link and a device interface, and a D0 entry the test can hold.
#include "user_access_abi.h"

#include <wdf/wdf.h>

#include <cstring>
#include <utility>

// Registers a framework driver whose add-device callback builds a device with a parallel default
// queue, a symbolic link and a device interface. Device controls are counted, then reversed in
// place, kept, sent to the next-lower driver or rejected. The function-local state here is where
// driver and tests meet: callbacks change it under its mutex and signal its condition variable. A
// kept request leaves that state through the cancel routine or through UaCompleteKept.
UaDriverState& UaState() {
    static UaDriverState s;
    return s;
}

namespace {

UaDriverState& S() { return UaState(); }


// State is updated and waiters are woken before the request completes, so a test that sees the
// completion finds the cancel already counted.
void EvtCancel(WDFREQUEST request) {
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().kept = nullptr;
        ++S().cancels;
    }
    S().changed.notify_all();
    WdfRequestComplete(request, STATUS_CANCELLED);
}

void Reverse(WDFREQUEST request, size_t inputLength) {
    PVOID in = nullptr;
    PVOID out = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &in, nullptr);
    if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, inputLength, &out, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    auto* bytes = static_cast<UCHAR*>(out);  // the system buffer is shared: in place
    // For 4 bytes, i takes 0 and 1 and swaps 0 with 3 and 1 with 2; with an odd length the middle
    // byte stays put.
    for (size_t i = 0; i < inputLength / 2; ++i) std::swap(bytes[i], bytes[inputLength - 1 - i]);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, inputLength);
}

void Keep(WDFREQUEST request) {
    {
        std::lock_guard<std::mutex> g(S().lock);
        // Published before the marking, because EvtCancel may run as soon as that succeeds;
        // storing the handle afterwards could leave a finished request in `kept`.
        S().kept = request;
    }
    NTSTATUS status = WdfRequestMarkCancelableEx(request, EvtCancel);
    if (!NT_SUCCESS(status)) {
        {
            std::lock_guard<std::mutex> g(S().lock);
            S().kept = nullptr;
        }
        WdfRequestComplete(request, status);
    }
    S().changed.notify_all();
}

void SendDown(WDFQUEUE queue, WDFREQUEST request) {
    PVOID mode = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &mode, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    const UCHAR how = *static_cast<UCHAR*>(mode);
    WDF_REQUEST_SEND_OPTIONS options;
    // After a successful send-and-forget the request is no longer this driver's to touch; a
    // synchronous send hands it back.
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, how == SendSynchronously ? WDF_REQUEST_SEND_OPTION_SYNCHRONOUS
                                                                     : WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    // SendUnformatted skips the formatting, so the send below fails and the request stays with
    // this driver.
    if (how != SendUnformatted) WdfRequestFormatRequestUsingCurrentType(request);
    // Not sent, or back from a synchronous send: the driver completes it.
    if (!WdfRequestSend(request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue)), &options) ||
        how == SendSynchronously)
        WdfRequestComplete(request, WdfRequestGetStatus(request));
}

void EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t inputLength, ULONG code) {
    {
        std::lock_guard<std::mutex> g(S().lock);
        ++S().controls;
    }
    switch (code) {
    case IOCTL_UA_REVERSE: Reverse(request, inputLength); break;
    case IOCTL_UA_KEEP: Keep(request); break;
    case IOCTL_UA_DOWN: SendDown(queue, request); break;
    default: WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void EvtIoRead(WDFQUEUE, WDFREQUEST request, size_t length) {
    PVOID out = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 1, &out, nullptr);
    if (NT_SUCCESS(status)) std::memset(out, 'r', length);
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? length : 0);
}

void EvtIoWrite(WDFQUEUE, WDFREQUEST request, size_t length) {
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
}

NTSTATUS EvtD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    std::unique_lock<std::mutex> lock(S().lock);
    S().inD0Entry = true;
    S().changed.notify_all();
    // The wait releases the lock, which lets a test see inD0Entry and clear holdD0Entry. Whoever
    // clears it must also signal `changed`, or power-up stays blocked.
    S().changed.wait(lock, [] { return !S().holdD0Entry; });
    S().inD0Entry = false;
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    pnpPower.EvtDeviceD0Entry = EvtD0Entry;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnpPower);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;

    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = EvtIoDeviceControl;
    queue.EvtIoRead = EvtIoRead;
    queue.EvtIoWrite = EvtIoWrite;
    // The default queue is power-managed unless configured otherwise, so requests wait in it while
    // the device is out of D0.
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\??\\UaTest");
    status = WdfDeviceCreateSymbolicLink(device, &link);
    if (NT_SUCCESS(status)) status = WdfDeviceCreateDeviceInterface(device, &GUID_UA_INTERFACE, nullptr);
    // idleMs is read once per device, here, so a test must set it before creating the node.
    if (!NT_SUCCESS(status) || S().idleMs == 0) return status;

    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
    idle.IdleTimeout = S().idleMs;
    return WdfDeviceAssignS0IdleSettings(device, &idle);
}

}  // namespace

NTSTATUS UaDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

bool UaCompleteKept(const std::string& answer) {
    WDFREQUEST request;
    {
        std::lock_guard<std::mutex> g(S().lock);
        request = static_cast<WDFREQUEST>(std::exchange(S().kept, nullptr));
    }
    if (request == nullptr || WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) return false;
    PVOID out = nullptr;
    size_t length = 0;
    // An output buffer smaller than the answer still ends the request, with the error status and 0
    // bytes, and the caller gets false.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, answer.size(), &out, &length);
    if (NT_SUCCESS(status)) std::memcpy(out, answer.data(), answer.size());
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? answer.size() : 0);
    return NT_SUCCESS(status);
}

