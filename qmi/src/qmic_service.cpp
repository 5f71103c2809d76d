// Service events reported by the transports, and error callbacks.
#include <cstring>
#include <new>

#include "qmic_core.h"
#include "qmic_trace.h"

namespace {

// One queued error callback. It holds a client reference until the callback
// has returned, so that a release cannot return while it may still run,
// unless the release is called from inside the callback itself.
struct qmic_error_work {
    qmic_client* client;
    uint32_t handle;
    qmi_client_error_cb cb;
    int error;
    void* data;
    PTP_WORK work;
};

// The error callback this thread is running, if any. In the static block: a
// driver module that is loaded and unloaded leaves no dynamically allocated
// thread storage behind in threads that outlive it.
thread_local qmic_error_work* t_running_error_cb __attribute__((tls_model("initial-exec")));

void CALLBACK error_work_cb(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK work)
{
    qmic_error_work* w = static_cast<qmic_error_work*>(context);
    t_running_error_cb = w;
    w->cb(w->handle, w->error, w->data);
    t_running_error_cb = nullptr;
    CloseThreadpoolWork(work);
    qmic_client* client = w->client;  // NULL once a release from inside the callback took its reference
    delete w;
    if (client != nullptr) {
        qmic_client_deref(client);
    }
}

bool addr_matches_locked(const qmic_client* c, const uint8_t* addr)
{
    const qmic_xport_binding* b = c->xports.head;
    const uint32_t len = b != nullptr ? b->addr_len : 0;
    return len == 0 || addr == nullptr || std::memcmp(c->service_addr, addr, len) == 0;
}

}  // namespace

void qmic_queue_error_cb(qmic_client* client, qmi_client_error_cb cb, void* data)
{
    qmic_error_work* w = new (std::nothrow) qmic_error_work{client, client->handle, cb, QMIC_ERR_SERVICE, data, nullptr};
    if (w == nullptr) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC client 0x%x: no memory for its error callback", client->handle);
        return;
    }
    w->work = CreateThreadpoolWork(error_work_cb, w, nullptr);
    if (w->work == nullptr) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC client 0x%x: no work item for its error callback", client->handle);
        delete w;
        return;
    }
    qmic_client_ref(client);
    SubmitThreadpoolWork(w->work);
}

void qmic_release_inside_error_cb(qmic_client* client)
{
    qmic_error_work* w = t_running_error_cb;
    if (w != nullptr && w->client == client) {
        w->client = nullptr;
        qmic_client_deref(client);
    }
}

void qmic_service_exit(qmic_client* client, const uint8_t* addr, int code)
{
    qmi_client_error_cb cb = nullptr;
    void* cb_data = nullptr;
    bool flush = false;
    HANDLE notify = nullptr;
    EnterCriticalSection(&client->lock);
    if (client->notifier) {
        notify = client->os_params != nullptr ? client->os_params->event : nullptr;
    } else if (client->state == QMIC_CLIENT_CONNECTED && addr_matches_locked(client, addr)) {
        std::memset(client->service_addr, 0, sizeof client->service_addr);
        client->state = QMIC_CLIENT_SERVICE_EXITED;
        cb = client->err_cb;
        cb_data = client->err_cb_data;
        client->err_pending = cb == nullptr;
        flush = true;
    } else {
        flush = client->state == QMIC_CLIENT_SERVICE_EXITED;
    }
    LeaveCriticalSection(&client->lock);
    QMIC_TRACE(TRACE_LEVEL_INFORMATION, "QMIC client 0x%x: service lost (%d)", client->handle, code);
    if (flush) {
        qmic_client_flush(client, code);
    }
    if (notify != nullptr) {
        SetEvent(notify);
    }
    if (cb != nullptr) {
        qmic_queue_error_cb(client, cb, cb_data);
    }
}

void qmic_service_available(qmic_client* client)
{
    EnterCriticalSection(&client->lock);
    if (client->notifier && client->os_params != nullptr && client->os_params->event != nullptr) {
        SetEvent(client->os_params->event);
    }
    LeaveCriticalSection(&client->lock);
}

int qmi_client_register_error_cb(qmi_client_handle handle, qmi_client_error_cb err_cb, void* err_cb_data)
{
    if (err_cb == nullptr) {
        return QMIC_ERR_PARAM;
    }
    qmic_client* c = qmic_client_get(handle);
    if (c == nullptr) {
        return QMIC_ERR_INVALID_CLIENT;
    }
    if (c->notifier) {
        qmic_client_deref(c);
        return QMIC_ERR_INVALID_CLIENT;
    }
    EnterCriticalSection(&c->lock);
    c->err_cb = err_cb;
    c->err_cb_data = err_cb_data;
    const bool pending = c->err_pending != 0;
    LeaveCriticalSection(&c->lock);
    if (pending) {
        qmic_queue_error_cb(c, err_cb, err_cb_data);
    }
    qmic_client_deref(c);
    return pending ? QMIC_ERR_SERVICE : QMIC_OK;
}
