// The QMUX transport's operations and its registration with the core.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "qmic_trace.h"
#include "qmux_xport.h"

namespace {

void* g_owner;                        // NULL while not registered
// Its address is the entry's data in the transport table: it comes back as xport_data in open and
// lookup, and unregister needs the same address to find the entry.
int g_qmux_xport_data;                // the transport's data word
uint8_t g_next_xport_num;             // advanced by each registration that adds an entry
std::mutex g_registration;            // register and unregister may race in a driver

HANDLE new_event()
{
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// The client's part of open: it takes a client id on the device handle, then starts the read loop.
// On failure it undoes nothing, because qmux_xport_open passes the record to qmux_teardown.
bool open_client(qmux_xport* x, HANDLE setup)
{
    uint8_t client_id = 0;
    if (!qmux_setup_ioctl(x->device, setup, IOCTL_QMUX_ALLOCATE_CLIENT_ID, x->service_id, x->data_value, &client_id,
                          sizeof client_id)) {
        return false;
    }
    // Ids run from 1 to 254, so 0 and 255 are refused even though the I/O control succeeded.
    if (client_id == 0 || client_id == 0xFF) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX service 0x%x: invalid client id %u", x->service_id, client_id);
        return false;
    }
    // stop_wait takes a set hEvent as the sign that this OVERLAPPED may have been issued, so it is
    // filled in just before the read loop starts.
    x->read_ov.hEvent = x->read_event;
    x->read_wait = CreateThreadpoolWait(qmux_read_cb, x, nullptr);
    if (x->read_wait == nullptr) {
        return false;
    }
    return qmux_issue_read(x);
}

// A null addr opens a notifier, any other value a client. Both hear service events; a client also
// gets an id, a receive buffer and a read loop. A failed open returns null and does not call
// qmic_client_deref.
void* qmux_xport_open(void* xport_data, qmic_client* client, uint32_t service_id, uint32_t idl_version,
                      const void* addr, uint32_t max_msg_len)
{
    (void)idl_version;
    qmux_xport* x = new (std::nothrow) qmux_xport{};
    if (x == nullptr) {
        return nullptr;
    }
    x->client = client;
    x->service_id = service_id;
    x->data_value = *static_cast<int*>(xport_data);
    // Teardown tests the device against INVALID_HANDLE_VALUE, so the zero left by
    // value-initialisation would pass for an open handle.
    x->device = INVALID_HANDLE_VALUE;
    InitializeCriticalSection(&x->arm_lock);
    const bool is_client = addr != nullptr;
    if (is_client) {
        // Room for the service's longest message, header included.
        x->rx_buf_len = std::max<uint32_t>(QMUX_MIN_RX_BUF, max_msg_len + sizeof(qmi_sdu_header));
        x->rx_buf = new (std::nothrow) uint8_t[x->rx_buf_len];
    }
    x->read_event = new_event();
    x->event_event = new_event();
    x->write_event = new_event();
    HANDLE setup = new_event();
    // Failures collect in ok instead of returning early, so that one exit path closes setup and
    // tears down whatever was created.
    bool ok = (!is_client || x->rx_buf != nullptr) && x->read_event != nullptr && x->event_event != nullptr &&
              x->write_event != nullptr && setup != nullptr;
    if (ok) {
        x->device = qmux_open_device();
        ok = x->device != INVALID_HANDLE_VALUE;
    }
    if (ok && is_client) {
        ok = open_client(x, setup);
    } else if (ok) {
        // A notifier takes no client id. The query has to succeed, but the version it delivers is
        // not looked at.
        uint32_t version = 0;
        ok = qmux_setup_ioctl(x->device, setup, IOCTL_QMUX_QUERY_SERVICE_VERSION, service_id, x->data_value, &version,
                              sizeof version);
    }
    if (ok) {
        x->event_ov.hEvent = x->event_event;
        x->event_wait = CreateThreadpoolWait(qmux_event_cb, x, nullptr);
        // Once this succeeds, qmux_event_cb may run on a pool thread before open has returned.
        ok = x->event_wait != nullptr && qmux_issue_event_wait(x);
    }
    if (setup != nullptr) {
        CloseHandle(setup);
    }
    if (!ok) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX service 0x%x: open failed", service_id);
        qmux_teardown(x);  // a read already issued is stopped like at close
        delete x;
        return nullptr;
    }
    return x;
}

// Returns 0 when the whole SDU was written and -1 otherwise. The record has one write_ov and one
// write_event, so sends on a handle must not overlap.
int qmux_xport_send(void* xport_handle, const void* addr, const uint8_t* sdu, uint32_t sdu_len)
{
    (void)addr;
    qmux_xport* x = static_cast<qmux_xport*>(xport_handle);
    if (x == nullptr || x->write_event == nullptr) {
        return -1;
    }
    x->write_ov = {};
    x->write_ov.hEvent = x->write_event;
    DWORD n = 0;
    if (WriteFile(x->device, sdu, sdu_len, &n, &x->write_ov)) {
        return n == sdu_len ? 0 : -1;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX service 0x%x: write failed (%u)", x->service_id, GetLastError());
        return -1;
    }
    if (WaitForSingleObject(x->write_event, QMUX_WRITE_TIMEOUT_MS) != WAIT_OBJECT_0) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX service 0x%x: write timed out", x->service_id);
        // Only this write: the handle's read and event wait stay pending. Its
        // OVERLAPPED and event are reused only once the cancel has completed.
        CancelIoEx(x->device, &x->write_ov);
        qmux_wait_io(x->device, &x->write_ov);
        return -1;
    }
    // The event has been signalled, so the result is fetched without waiting; a short write counts
    // as a failure too.
    if (!GetOverlappedResult(x->device, &x->write_ov, &n, FALSE) || n != sdu_len) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX service 0x%x: write completed with %u (%u of %u bytes)", x->service_id,
                   GetLastError(), n, sdu_len);
        return -1;
    }
    return 0;
}

void qmux_xport_close(void* xport_handle)
{
    qmux_xport* x = static_cast<qmux_xport*>(xport_handle);
    qmux_teardown(x);
    // The pointer is saved before the record goes, and the reference is dropped last, because
    // callbacks may use the client until the teardown has returned.
    qmic_client* client = x->client;
    delete x;
    qmic_client_deref(client);
}

uint32_t qmux_xport_lookup(void* xport_data, uint8_t xport_num, uint32_t service_id, uint32_t idl_version,
                           uint32_t* capacity, qmi_service_info* entries)
{
    const int data_value = *static_cast<int*>(xport_data);
    uint32_t found = 0;
    HANDLE device = qmux_open_device();
    HANDLE event = device != INVALID_HANDLE_VALUE ? new_event() : nullptr;
    if (event != nullptr) {
        uint32_t version = 0;
        if (qmux_setup_ioctl(device, event, IOCTL_QMUX_QUERY_SERVICE_VERSION, service_id, data_value, &version,
                             sizeof version)) {
            // The upper half is ignored: 0x00070001 matches idl_version 1, while 0x00000002 does
            // not.
            found = (version & 0xFFFFu) == idl_version ? 1 : 0;
        }
        CloseHandle(event);
    }
    if (device != INVALID_HANDLE_VALUE) {
        CloseHandle(device);
    }
    if (capacity != nullptr) {
        // A caller after the count alone passes no entries: the function still returns 1, but
        // *capacity becomes 0 because nothing was written.
        const bool fill = found != 0 && entries != nullptr && *capacity >= 1;
        if (fill) {
            entries[0] = {};
            entries[0].xport = xport_num;
            entries[0].version = static_cast<uint8_t>(idl_version);
            entries[0].instance = static_cast<uint8_t>(data_value);
        }
        *capacity = fill ? 1 : 0;
    }
    return found;
}

uint32_t qmux_xport_addr_len(void)
{
    return 0;
}

const qmic_xport_ops qmux_xport_ops = {
    qmux_xport_open, qmux_xport_send, qmux_xport_close, qmux_xport_lookup, qmux_xport_addr_len,
};

}  // namespace

void qmux_xport_register(void* owner)
{
    std::lock_guard lock(g_registration);
    if (owner == nullptr || g_owner != nullptr) {
        return;
    }
    qmic_lib_init();
    g_owner = owner;
    g_qmux_xport_data = QMUX_XPORT_DATA;
    // The number moves on when an entry was added, so the first registration gets 0 and the next
    // one after an unregister gets 1.
    if (qmic_xport_table_add(&qmux_xport_ops, &g_qmux_xport_data, g_next_xport_num)) {
        ++g_next_xport_num;
    }
}

void qmux_xport_unregister(void)
{
    std::lock_guard lock(g_registration);
    if (g_owner == nullptr) {
        return;
    }
    if (const uint32_t live = qmic_client_live_count(); live != 0) {
        // Deleting the locks under live records would crash their callbacks.
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMUX unregister refused: %u clients or notifiers not released", live);
        return;
    }
    // The removal enters the table lock, so it comes before qmic_lib_deinit deletes it. A refused
    // call above leaves g_owner set, and unregistering can be tried again.
    qmic_xport_table_remove(&qmux_xport_ops, &g_qmux_xport_data);
    qmic_lib_deinit();
    g_owner = nullptr;
}
