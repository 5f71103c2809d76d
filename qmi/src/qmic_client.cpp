// Creating and releasing clients and notifiers, decoding for drivers, and
// finding services through the registered transports.
#include <algorithm>
#include <cstring>
#include <new>

#include "qmic_core.h"
#include "qmic_list.h"
#include "qmic_trace.h"

namespace {

// Lists may change between counting and listing; give up after a few rounds.
constexpr int kServiceListRounds = 8;

// The null test comes first because the version check reads the object. Callers compare the result
// with QMIC_OK, which relies on both sets of codes sharing one success value.
int check_service_object(qmi_idl_service_object_type service_obj)
{
    if (service_obj == nullptr) {
        return QMI_IDL_ERR_PARAM;
    }
    return qmi_idl_check_version(service_obj);
}

qmic_xport_binding* new_binding(const qmic_xport_ops* ops)
{
    qmic_xport_binding* b = new (std::nothrow) qmic_xport_binding{};
    if (b != nullptr) {
        b->ops = ops;
        // Capped so that a transport reporting longer addresses cannot make the later copy and
        // compare run past QMI_SERVICE_ADDR_LEN bytes.
        b->addr_len = std::min<uint32_t>(ops->addr_len(), QMI_SERVICE_ADDR_LEN);
    }
    return b;
}

// From here on the binding is reached through the client's list, and the init functions no longer
// delete it themselves.
void append_binding(qmic_client* c, qmic_xport_binding* b)
{
    EnterCriticalSection(&c->lock);
    qmic_list_append<QMIC_BINDING_LINKS>(c->xports, b);
    LeaveCriticalSection(&c->lock);
}

// Takes the binding's transport handle (under the TX lock for a client, so
// that no drain can be using it) and closes it.
void close_binding(qmic_client* c, qmic_xport_binding* b)
{
    CRITICAL_SECTION* lock = c->notifier ? &c->lock : &c->tx_lock;
    EnterCriticalSection(lock);
    void* handle = b->handle;
    // Clearing the handle under the lock means that a second call finds null and the transport is
    // closed once. The close itself runs after the lock is dropped, so a callback that needs this
    // lock cannot deadlock with it.
    b->handle = nullptr;
    LeaveCriticalSection(lock);
    if (handle != nullptr) {
        b->ops->close(handle);
    }
}

// Whether the service the client was opened on is still listed.
int confirm_service(qmi_idl_service_object_type service_obj, const qmi_service_info* info, uint32_t addr_len)
{
    // Each round counts the services, lists them and compares the two totals. If the first call
    // says 3 and the second 4, the array was too short for a sure answer and a new round starts. A
    // list that never settles is reported as QMIC_ERR_SERVICE.
    for (int round = 0; round < kServiceListRounds; ++round) {
        uint32_t total = 0;
        if (qmi_client_get_service_list(service_obj, nullptr, nullptr, &total) != QMIC_OK || total == 0) {
            return QMIC_ERR_SERVICE;
        }
        qmi_service_info* list = new (std::nothrow) qmi_service_info[total];
        if (list == nullptr) {
            return QMIC_ERR_NO_MEMORY;
        }
        uint32_t filled = total;
        uint32_t again = 0;
        const int rc = qmi_client_get_service_list(service_obj, list, &filled, &again);
        bool present = false;
        for (uint32_t i = 0; rc == QMIC_OK && i < filled; ++i) {
            // Only the bytes that the transport uses for an address are compared.
            present = present || std::memcmp(list[i].addr, info->addr, addr_len) == 0;
        }
        delete[] list;
        if (rc == QMIC_OK && again == total) {
            return present ? QMIC_OK : QMIC_ERR_SERVICE;
        }
        if (rc != QMIC_OK) {
            return QMIC_ERR_SERVICE;
        }
    }
    return QMIC_ERR_SERVICE;
}

// Release callback set by qmi_client_release(); it wakes the thread waiting there.
void CALLBACK signal_release(void* event)
{
    SetEvent(static_cast<HANDLE>(event));
}

}  // namespace

int qmi_client_notifier_init(qmi_idl_service_object_type service_obj, qmic_os_params* os_params,
                             qmi_client_handle* handle)
{
    if (handle == nullptr || service_obj == nullptr) {
        return QMIC_ERR_PARAM;
    }
    *handle = 0;
    if (int rc = qmi_idl_check_version(service_obj); rc != QMIC_OK) {
        return rc;
    }
    qmic_client* c = nullptr;
    if (int rc = qmic_client_create(true, service_obj, nullptr, nullptr, os_params, &c); rc != QMIC_OK) {
        return rc;
    }
    // Kept apart from the client because the final deref below may free it, or leave it to be
    // freed by another thread, before the handle is returned.
    const uint32_t h = c->handle;
    qmic_xport_entry xports[QMIC_MAX_XPORTS];
    const uint32_t n = qmic_xport_table_snapshot(xports);
    uint32_t opened = 0;
    // The answer when no transport is registered or none opens. One opened transport is enough for
    // success; failures on the others are skipped.
    int rc = QMIC_ERR_TRANSPORT;
    for (uint32_t i = 0; i < n; ++i) {
        // Each opened transport holds its own reference. It is taken before open() is given the
        // client pointer and handed back here only if the open does not happen or fails.
        qmic_client* ref = qmic_client_get(h);
        if (ref == nullptr) {
            rc = QMIC_ERR_INVALID_CLIENT;
            break;
        }
        qmic_xport_binding* b = new_binding(xports[i].ops);
        if (b == nullptr) {
            qmic_client_deref(ref);
            continue;
        }
        b->handle = xports[i].ops->open(xports[i].data, c, service_obj->service_id, service_obj->idl_version,
                                        nullptr, 0);
        if (b->handle == nullptr) {
            qmic_client_deref(ref);
            delete b;
            continue;
        }
        append_binding(c, b);
        ++opened;
        // Looking up after open() covers a service that was already running before the notifier
        // was attached: the event is then set at once, so the caller does not wait for an arrival
        // that has already happened.
        const uint32_t found = xports[i].ops->lookup(xports[i].data, xports[i].xport_num, service_obj->service_id,
                                                     service_obj->idl_version, nullptr, nullptr);
        if (found != 0 && os_params != nullptr) {
            SetEvent(os_params->event);
        }
    }
    qmic_client_deref(c);  // the creation's: frees a notifier without bindings
    if (opened == 0) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC notifier for service 0x%x: no transport opened",
                   service_obj->service_id);
        return rc;
    }
    *handle = h;
    return QMIC_OK;
}

int qmi_client_init(const qmi_service_info* service_info, qmi_idl_service_object_type service_obj,
                    qmi_client_ind_cb ind_cb, void* ind_cb_data, qmic_os_params* os_params,
                    qmi_client_handle* handle)
{
    (void)os_params;  // only notifiers use a wait record
    if (service_info == nullptr || handle == nullptr) {
        return QMIC_ERR_PARAM;
    }
    *handle = 0;
    if (int rc = check_service_object(service_obj); rc != QMIC_OK) {
        return rc;
    }
    qmic_client* c = nullptr;
    if (int rc = qmic_client_create(false, service_obj, ind_cb, ind_cb_data, nullptr, &c); rc != QMIC_OK) {
        return rc;
    }
    qmic_xport_entry xports[QMIC_MAX_XPORTS];
    const uint32_t n = qmic_xport_table_snapshot(xports);
    const qmic_xport_entry* entry = nullptr;
    for (uint32_t i = 0; i < n && entry == nullptr; ++i) {
        // Stops at the first transport with the number given in service_info; no match leaves
        // entry null, which becomes QMIC_ERR_PARAM below.
        entry = xports[i].xport_num == service_info->xport ? &xports[i] : nullptr;
    }
    int rc = QMIC_OK;
    qmic_xport_binding* b = entry != nullptr ? new_binding(entry->ops) : nullptr;
    // Each step runs only if the one before it worked, and the chain below turns the first missing
    // piece into its error code.
    qmic_client* ref = b != nullptr ? qmic_client_get(c->handle) : nullptr;
    if (entry == nullptr) {
        rc = QMIC_ERR_PARAM;
    } else if (b == nullptr) {
        rc = QMIC_ERR_NO_MEMORY;
    } else if (ref == nullptr) {
        rc = QMIC_ERR_INVALID_CLIENT;
    } else {
        b->handle = entry->ops->open(entry->data, c, service_obj->service_id, service_obj->idl_version,
                                     c->service_addr, service_obj->max_msg_len);
        rc = b->handle != nullptr ? QMIC_OK : QMIC_ERR_TRANSPORT;
    }
    // On this path the transport was not opened and the binding is not yet in the client's list,
    // so the reference meant for the transport and the binding are both given up here.
    if (rc != QMIC_OK) {
        if (ref != nullptr) {
            qmic_client_deref(ref);
        }
        delete b;
        qmic_client_deref(c);
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC client for service 0x%x: %d", service_obj->service_id, rc);
        return rc;
    }
    append_binding(c, b);
    EnterCriticalSection(&c->lock);
    std::memcpy(c->service_addr, service_info->addr, b->addr_len);
    LeaveCriticalSection(&c->lock);

    // The caller's service_info may be out of date, so the service is looked for again now that
    // the transport is open. The handle is handed out only if it is still listed.
    rc = confirm_service(service_obj, service_info, b->addr_len);
    if (rc == QMIC_OK) {
        *handle = c->handle;
    } else {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC client for service 0x%x: service gone (%d)", service_obj->service_id, rc);
        // Unlike the failure path above, this one does not drop the transport's reference: open()
        // succeeded, so the transport holds it.
        close_binding(c, b);
    }
    qmic_client_deref(c);  // the creation's: frees the client on failure
    return rc;
}

int qmi_client_release(qmi_client_handle handle)
{
    // Created before the client is unlinked, so that a failure here leaves the client untouched
    // and the release can be tried again.
    HANDLE released = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (released == nullptr) {
        return QMIC_ERR_EVENT;
    }
    qmic_client* c = qmic_client_unlink(handle);
    if (c == nullptr) {
        CloseHandle(released);
        return QMIC_ERR_INVALID_CLIENT;
    }
    if (!c->notifier) {
        // New work is refused before the flush; in the other order, something queued just after
        // the flush would be left behind.
        EnterCriticalSection(&c->tx_lock);
        c->accepting = 0;
        LeaveCriticalSection(&c->tx_lock);
        qmic_client_flush(c, QMIC_ERR_INTERNAL);
    }
    // Must be set before the bindings are closed and the reference dropped, since any of those
    // steps may lead to the last reference going away.
    qmic_client_set_release_cb(c, signal_release, released);
    // Bindings are only added during creation, so the list is stable here.
    for (qmic_xport_binding* b = c->xports.head; b != nullptr; b = b->next) {
        close_binding(c, b);
    }
    qmic_release_inside_error_cb(c);
    // The client must not be touched after this line: whoever drops the last reference frees it.
    qmic_client_deref(c);
    // The transports' references and those of queued error callbacks.
    WaitForSingleObject(released, INFINITE);
    // Closed only after the wait, because signal_release() still needs the event until then.
    CloseHandle(released);
    return QMIC_OK;
}

int qmi_client_message_decode(qmi_client_handle handle, qmi_msg_type type, uint32_t msg_id, const void* encoded,
                              uint32_t encoded_len, void* c_struct, uint32_t c_struct_len)
{
    // Without this test the cast below would cut the id to 16 bits, and 0x10001 would be decoded
    // as message 1.
    if (msg_id > 0xFFFFu) {
        return QMI_IDL_ERR_MSG_ID_NOT_FOUND;
    }
    // The reference keeps the client alive during the decode, even if another thread releases the
    // handle meanwhile.
    qmic_client* c = qmic_client_get(handle);
    if (c == nullptr) {
        return QMIC_ERR_INVALID_CLIENT;
    }
    const int rc = qmi_idl_decode_message(c->service_obj, type, static_cast<uint16_t>(msg_id), encoded, encoded_len,
                                          c_struct, c_struct_len);
    qmic_client_deref(c);
    return rc;
}

int qmi_client_get_service_list(qmi_idl_service_object_type service_obj, qmi_service_info* entries,
                                uint32_t* num_entries, uint32_t* num_services)
{
    if (num_services == nullptr) {
        return QMIC_ERR_PARAM;
    }
    if (int rc = check_service_object(service_obj); rc != QMIC_OK) {
        return rc;
    }
    // Without an array or its size the capacity is 0, and the call only counts.
    const uint32_t capacity = entries != nullptr && num_entries != nullptr ? *num_entries : 0;
    uint32_t filled = 0;
    uint32_t total = 0;
    qmic_xport_entry xports[QMIC_MAX_XPORTS];
    const uint32_t n = qmic_xport_table_snapshot(xports);
    for (uint32_t i = 0; i < n; ++i) {
        const qmic_xport_entry& x = xports[i];
        // With a capacity of 4, a first transport that finds 3 leaves room for 1. If the second
        // then finds 2, filled ends at 4 and total at 5, which tells the caller that the array was
        // too small.
        if (filled < capacity) {
            uint32_t room = capacity - filled;
            const uint32_t found =
                x.ops->lookup(x.data, x.xport_num, service_obj->service_id, service_obj->idl_version, &room,
                              entries + filled);
            total += found;
            // When nothing was found, room may still hold the value passed in, so it is not added.
            // The min() keeps filled within the capacity whatever the transport reports.
            if (found != 0) {
                filled += std::min(room, capacity - filled);
            }
        } else {
            total += x.ops->lookup(x.data, x.xport_num, service_obj->service_id, service_obj->idl_version, nullptr,
                                   nullptr);
        }
    }
    if (num_entries != nullptr) {
        *num_entries = filled;
    }
    *num_services = total;
    // Finding no service is an error, but both outputs have been set to 0 by then.
    return total != 0 ? QMIC_OK : QMIC_ERR_SERVICE;
}

int qmi_client_get_service_instance(qmi_idl_service_object_type service_obj, uint32_t instance_id,
                                    qmi_service_info* service_info)
{
    if (service_info == nullptr) {
        return QMIC_ERR_PARAM;
    }
    if (int rc = check_service_object(service_obj); rc != QMIC_OK) {
        return rc;
    }
    uint32_t total = 0;
    if (instance_id == QMI_CLIENT_INSTANCE_ANY) {
        uint32_t one = 1;
        const int rc = qmi_client_get_service_list(service_obj, service_info, &one, &total);
        // Checking the filled count as well makes sure that service_info was written.
        return rc == QMIC_OK && one == 1 ? QMIC_OK : QMIC_ERR_SERVICE;
    }
    if (qmi_client_get_service_list(service_obj, nullptr, nullptr, &total) != QMIC_OK || total == 0) {
        return QMIC_ERR_SERVICE;
    }
    qmi_service_info* list = new (std::nothrow) qmi_service_info[total];
    if (list == nullptr) {
        return QMIC_ERR_NO_MEMORY;
    }
    uint32_t filled = total;
    int rc = QMIC_ERR_SERVICE;
    // A single round, unlike confirm_service(): only the entries that fit the counted size are
    // searched, and the first one with the wanted instance wins.
    if (qmi_client_get_service_list(service_obj, list, &filled, &total) == QMIC_OK) {
        for (uint32_t i = 0; i < filled; ++i) {
            if (list[i].instance == instance_id) {
                *service_info = list[i];
                rc = QMIC_OK;
                break;
            }
        }
    }
    delete[] list;
    return rc;
}
