// Device I/O of the QMUX transport: set-up I/O controls, the read and
// service-event loops on thread-pool waits, and their teardown.
#include <cstring>

#include "qmic_trace.h"
#include "qmux_xport.h"

namespace {

// A handle that stops reading or hearing service events is deaf: for its
// client the service is lost (the error callback runs, requests fail), so
// that the driver creates a new one. Nothing is reported once closing began.
void report_deaf(qmux_xport* x, const char* what)
{
    EnterCriticalSection(&x->arm_lock);
    const bool closing = x->closing;
    // The lock is left before the client is told, so that no callback into the client runs while
    // it is held.
    LeaveCriticalSection(&x->arm_lock);
    if (closing) {
        return;
    }
    QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX service 0x%x: %s; the service counts as lost", x->service_id, what);
    static const uint8_t no_addr[QMI_SERVICE_ADDR_LEN] = {};
    qmic_service_exit(x->client, no_addr, QMIC_ERR_SERVICE);
}

// Takes down one loop in a fixed order: callbacks, pending I/O, event. The caller must have set
// closing and disarmed the wait under arm_lock, or a callback still running could arm it again.
void stop_wait(qmux_xport* x, PTP_WAIT* wait, HANDLE* event, OVERLAPPED* ov)
{
    if (*wait != nullptr) {
        // TRUE drops a callback that is queued but has not begun; one that is running is waited
        // for. Called from this wait's own callback, it would wait for itself.
        WaitForThreadpoolWaitCallbacks(*wait, TRUE);
        CloseThreadpoolWait(*wait);
        *wait = nullptr;
    }
    // An I/O that was issued is cancelled and must have completed before its
    // OVERLAPPED, event and buffer go away.
    if (x->device != INVALID_HANDLE_VALUE && ov->hEvent != nullptr) {
        // If nothing is pending, the cancel finds no request and the wait below returns at once.
        CancelIoEx(x->device, ov);
        qmux_wait_io(x->device, ov);
    }
    if (*event != nullptr) {
        CloseHandle(*event);
        *event = nullptr;
    }
}

}  // namespace

HANDLE qmux_open_device(void)
{
    // Overlapped mode lets a read, a service-event wait and a write be pending on one handle
    // together. Failure is INVALID_HANDLE_VALUE, not null.
    return CreateFileA(QMUX_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

void qmux_wait_io(HANDLE device, OVERLAPPED* ov)
{
    DWORD n = 0;
    // The status inside the OVERLAPPED decides, not the event, so an early return from the call
    // below leads to another wait. A zeroed OVERLAPPED that was not issued counts as completed.
    while (!HasOverlappedIoCompleted(ov)) {
        GetOverlappedResult(device, ov, &n, TRUE);
    }
}

bool qmux_setup_ioctl(HANDLE device, HANDLE event, uint32_t code, uint32_t service_id, int data_value, void* out,
                      uint32_t out_len)
{
    // With the registered data word the instance sent is 16 - 16 = 0.
    qmux_service_request in = {service_id, static_cast<uint32_t>(data_value - QMUX_XPORT_DATA)};
    OVERLAPPED ov = {};
    ov.hEvent = event;
    DWORD n = 0;
    if (!DeviceIoControl(device, code, &in, sizeof in, out, out_len, &n, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX ioctl 0x%x failed (%u)", code, GetLastError());
            return false;
        }
        if (WaitForSingleObject(event, QMUX_SETUP_TIMEOUT_MS) != WAIT_OBJECT_0) {
            QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX ioctl 0x%x timed out", code);
            CancelIoEx(device, &ov);
            qmux_wait_io(device, &ov);  // ov and out live on this stack
            return false;
        }
        if (!GetOverlappedResult(device, &ov, &n, FALSE)) {
            QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX ioctl 0x%x completed with %u", code, GetLastError());
            return false;
        }
    }
    // A short answer is a failure, since the rest of out would still hold the caller's initial
    // value.
    if (n < out_len) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX ioctl 0x%x returned %u of %u bytes", code, n, out_len);
        return false;
    }
    return true;
}

// Issues the first read for open_client and each following one for qmux_read_cb, so that a single
// read at a time owns rx_buf and read_ov.
bool qmux_issue_read(qmux_xport* x)
{
    EnterCriticalSection(&x->arm_lock);
    bool ok = !x->closing;
    if (ok) {
        // Armed before the read, because a read that completes at once also signals the event.
        // Both outcomes are therefore handled in qmux_read_cb, and a TRUE from ReadFile needs no
        // path of its own.
        SetThreadpoolWait(x->read_wait, x->read_event, nullptr);
        ok = ReadFile(x->device, x->rx_buf, x->rx_buf_len, nullptr, &x->read_ov) || GetLastError() == ERROR_IO_PENDING;
        if (!ok) {
            QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX service 0x%x: read failed (%u)", x->service_id, GetLastError());
            // No read was started, so no completion will come and the wait is disarmed again.
            SetThreadpoolWait(x->read_wait, nullptr, nullptr);
        }
    }
    LeaveCriticalSection(&x->arm_lock);
    return ok;
}

// Works like qmux_issue_read with its own wait, event and OVERLAPPED. The device fills svc_event
// while the request is pending, so the record may be read only after completion.
bool qmux_issue_event_wait(qmux_xport* x)
{
    EnterCriticalSection(&x->arm_lock);
    bool ok = !x->closing;
    if (ok) {
        SetThreadpoolWait(x->event_wait, x->event_event, nullptr);
        ok = DeviceIoControl(x->device, IOCTL_QMUX_WAIT_SERVICE_EVENT, nullptr, 0, &x->svc_event, sizeof x->svc_event,
                             nullptr, &x->event_ov) ||
             GetLastError() == ERROR_IO_PENDING;
        if (!ok) {
            QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX service 0x%x: event wait failed (%u)", x->service_id, GetLastError());
            SetThreadpoolWait(x->event_wait, nullptr, nullptr);
        }
    }
    LeaveCriticalSection(&x->arm_lock);
    return ok;
}

void CALLBACK qmux_read_cb(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT)
{
    qmux_xport* x = static_cast<qmux_xport*>(context);
    // The event is manual-reset: left set, it would fire the next arming at once for the
    // completion handled here.
    ResetEvent(x->read_event);
    DWORD n = 0;
    if (!GetOverlappedResult(x->device, &x->read_ov, &n, FALSE)) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX service 0x%x: read completed with %u; reading stops", x->service_id,
                   GetLastError());
        report_deaf(x, "a read failed");
        return;
    }
    // The SDU is dispatched before the next read is issued, because that read reuses rx_buf. This
    // also keeps the SDUs of one handle in order.
    qmic_rx_dispatch(x->client, x->rx_buf, n);
    // Also false once closing is set; report_deaf then stays silent.
    if (!qmux_issue_read(x)) {
        report_deaf(x, "the next read was refused");
    }
}

void CALLBACK qmux_event_cb(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT)
{
    qmux_xport* x = static_cast<qmux_xport*>(context);
    ResetEvent(x->event_event);
    DWORD n = 0;
    if (!GetOverlappedResult(x->device, &x->event_ov, &n, FALSE)) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX service 0x%x: event wait completed with %u; events stop", x->service_id,
                   GetLastError());
        report_deaf(x, "a service-event wait failed");
        return;
    }
    // A short record or one for another service is skipped, and the loop goes on with the next
    // wait.
    if (n >= sizeof x->svc_event && x->svc_event.service_id == x->service_id) {
        static const uint8_t no_addr[QMI_SERVICE_ADDR_LEN] = {};
        switch (x->svc_event.event) {
        case QMUX_EVENT_SERVICE_UP: qmic_service_available(x->client); break;
        case QMUX_EVENT_SERVICE_EXIT: qmic_service_exit(x->client, no_addr, QMIC_ERR_SERVICE); break;
        case QMUX_EVENT_SERVICE_REMOVED: qmic_service_exit(x->client, no_addr, QMIC_ERR_SERVICE_REMOVED); break;
        default: break;
        }
    }
    if (!qmux_issue_event_wait(x)) {
        report_deaf(x, "the next service-event wait was refused");
    }
}

// Serves close and a failed open alike, so every part may be missing. The device is closed after
// both stop_wait calls, which cancel I/O on it, and arm_lock goes last because callbacks may enter
// it until they have been waited for.
void qmux_teardown(qmux_xport* x)
{
    // Disarm first, under the lock the callbacks arm with, so that nothing is
    // queued once the callbacks below have been waited for.
    EnterCriticalSection(&x->arm_lock);
    x->closing = true;
    if (x->read_wait != nullptr) {
        SetThreadpoolWait(x->read_wait, nullptr, nullptr);
    }
    if (x->event_wait != nullptr) {
        SetThreadpoolWait(x->event_wait, nullptr, nullptr);
    }
    LeaveCriticalSection(&x->arm_lock);

    stop_wait(x, &x->read_wait, &x->read_event, &x->read_ov);
    // The read has completed and its callback has ended, so nothing uses the buffer any more. For
    // a notifier the pointer is null and the delete does nothing.
    delete[] x->rx_buf;
    x->rx_buf = nullptr;
    stop_wait(x, &x->event_wait, &x->event_event, &x->event_ov);
    if (x->write_event != nullptr) {
        CloseHandle(x->write_event);
        x->write_event = nullptr;
    }
    if (x->device != INVALID_HANDLE_VALUE) {
        CloseHandle(x->device);
        x->device = INVALID_HANDLE_VALUE;
    }
    DeleteCriticalSection(&x->arm_lock);
}
