// Client and notifier records: creation, the handle table, references and
// freeing. The client-table lock guards the table, the handle counter and
// every record's reference count.
#include <new>

#include "qmic_core.h"
#include "qmic_list.h"

namespace {

// Maps numeric handles to client and notifier records through a small hash table, and lets a
// reference count decide when a record dies. Creation links the record with one reference. A
// lookup adds another in the same lock hold that finds the record, so it cannot vanish in between.
// Unlinking hides the handle from later lookups while current holders keep using their pointers.
// Whoever drops the count to zero frees the record after leaving the lock, and the release
// callback runs last.
qmic_list<qmic_client> g_buckets[QMIC_CLIENT_BUCKETS];
uint32_t g_next_handle = 1;  // lives for the process; never reset
uint32_t g_live;             // records created and not yet freed

qmic_list<qmic_client>& bucket_of(uint32_t handle)
{
    // The mask works as a modulo because the bucket count is a power of two: with 16 buckets,
    // handle 35 goes to 35 & 15 = 3.
    return g_buckets[handle & (QMIC_CLIENT_BUCKETS - 1)];
}

qmic_client* find_locked(uint32_t handle)
{
    for (qmic_client* c = bucket_of(handle).head; c != nullptr; c = c->next) {
        if (c->handle == handle) {
            return c;
        }
    }
    return nullptr;
}

void unlink_locked(qmic_client* c)
{
    qmic_list_remove<QMIC_CLIENT_LINKS>(bucket_of(c->handle), c);
    c->linked = false;
}

// The last reference is gone: nothing else can reach the record.
void free_record(qmic_client* c)
{
    DeleteCriticalSection(&c->lock);
    if (!c->notifier) {
        // Creation sets up these two locks for clients only, so a notifier must not reach their
        // deletion.
        qmic_txn_pool_free(c);
        DeleteCriticalSection(&c->txn_lock);
        DeleteCriticalSection(&c->tx_lock);
    } else if (c->os_params != nullptr && c->os_params->event != nullptr) {
        CloseHandle(c->os_params->event);
        c->os_params->event = nullptr;
    }
    for (qmic_xport_binding* b = c->xports.head; b != nullptr;) {
        qmic_xport_binding* next = b->next;
        delete b;
        b = next;
    }
    // Copied out first because the callback runs after the record that stores it is deleted.
    void (*release_cb)(void*) = c->release_cb;
    void* release_cb_data = c->release_cb_data;
    delete c;
    if (release_cb != nullptr) {
        release_cb(release_cb_data);
    }
}

}  // namespace

int qmic_client_create(bool notifier, qmi_idl_service_object_type service_obj, qmi_client_ind_cb ind_cb,
                       void* ind_cb_data, qmic_os_params* os_params, qmic_client** out)
{
    if (!qmic_lib_ready()) {
        return QMIC_ERR_NOT_INITIALISED;
    }
    qmic_client* c = new (std::nothrow) qmic_client{};
    if (c == nullptr) {
        return QMIC_ERR_NO_MEMORY;
    }
    c->notifier = notifier;
    if (notifier) {
        if (os_params != nullptr) {
            os_params->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (os_params->event == nullptr) {
                // No lock is initialised yet on this path, so a plain delete is enough.
                delete c;
                return QMIC_ERR_EVENT;
            }
            os_params->timed_out = 0;
        }
        c->os_params = os_params;
        c->state = QMIC_CLIENT_NOTIFIER;
    } else {
        InitializeCriticalSection(&c->txn_lock);
        InitializeCriticalSection(&c->tx_lock);
        c->next_txn_id = 1;
        c->accepting = 1;
        c->ind_cb = ind_cb;
        c->ind_cb_data = ind_cb_data;
        c->state = QMIC_CLIENT_CONNECTED;
    }
    c->ref_count = 1;
    c->service_obj = service_obj;
    InitializeCriticalSection(&c->lock);

    EnterCriticalSection(&qmic_client_table_lock);
    uint32_t handle = g_next_handle++;
    // After 0xFFFFFFFF the counter wraps to 0, which is skipped, then gives 1, which is skipped
    // too while an old record is still linked under it.
    while (handle == 0 || find_locked(handle) != nullptr) {
        handle = g_next_handle++;
    }
    c->handle = handle;
    qmic_list_append<QMIC_CLIENT_LINKS>(bucket_of(handle), c);
    c->linked = true;
    ++g_live;
    LeaveCriticalSection(&qmic_client_table_lock);
    *out = c;
    return QMIC_OK;
}

qmic_client* qmic_client_get(uint32_t handle)
{
    // The table lock exists only while the library is ready, so this test comes before entering
    // it.
    if (!qmic_lib_ready()) {
        return nullptr;
    }
    EnterCriticalSection(&qmic_client_table_lock);
    qmic_client* c = find_locked(handle);
    if (c != nullptr) {
        ++c->ref_count;
    }
    LeaveCriticalSection(&qmic_client_table_lock);
    return c;
}

void qmic_client_ref(qmic_client* client)
{
    EnterCriticalSection(&qmic_client_table_lock);
    ++client->ref_count;
    LeaveCriticalSection(&qmic_client_table_lock);
}

void qmic_client_deref(qmic_client* client)
{
    EnterCriticalSection(&qmic_client_table_lock);
    const bool last = --client->ref_count == 0;
    // A record dropped while still linked must leave the table in this same lock hold, or a lookup
    // could hand it out again from a count of zero.
    if (last && client->linked) {
        unlink_locked(client);
    }
    g_live -= last ? 1 : 0;
    LeaveCriticalSection(&qmic_client_table_lock);
    if (last) {
        free_record(client);
    }
}

qmic_client* qmic_client_unlink(uint32_t handle)
{
    if (!qmic_lib_ready()) {
        return nullptr;
    }
    EnterCriticalSection(&qmic_client_table_lock);
    qmic_client* c = find_locked(handle);
    if (c != nullptr) {
        unlink_locked(c);
        // The caller's own reference. The one from creation stays, so the caller's use cannot end
        // with a freed record.
        ++c->ref_count;
    }
    LeaveCriticalSection(&qmic_client_table_lock);
    return c;
}

void qmic_client_set_release_cb(qmic_client* client, void (*cb)(void*), void* data)
{
    EnterCriticalSection(&qmic_client_table_lock);
    client->release_cb = cb;
    client->release_cb_data = data;
    LeaveCriticalSection(&qmic_client_table_lock);
}

uint32_t qmic_client_live_count(void)
{
    EnterCriticalSection(&qmic_client_table_lock);
    const uint32_t live = g_live;
    LeaveCriticalSection(&qmic_client_table_lock);
    return live;
}
