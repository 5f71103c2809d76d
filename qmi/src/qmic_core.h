// Internal records of the QMI client core and the interface between the core
// and its transports.
#pragma once

#include "qmi/qmi_client.h"

#define QMIC_MAX_XPORTS 4
#define QMIC_CLIENT_BUCKETS 16

enum qmic_client_state {
    QMIC_CLIENT_NOTIFIER = 0,
    QMIC_CLIENT_SERVICE_EXITED = 1,
    QMIC_CLIENT_CONNECTED = 2,
};

enum qmic_txn_flags : uint8_t {
    QMIC_TXN_SYNC = 1,
    QMIC_TXN_ASYNC = 2,
    QMIC_TXN_DECODE = 4,
};

struct qmic_client;

// The operations every transport provides, in slot order.
struct qmic_xport_ops {
    // A non-NULL address opens a client, NULL a notifier. The transport keeps
    // the client reference the core took for it until close.
    void* (*open)(void* xport_data, qmic_client* client, uint32_t service_id, uint32_t idl_version,
                  const void* addr, uint32_t max_msg_len);
    int (*send)(void* xport_handle, const void* addr, const uint8_t* sdu, uint32_t sdu_len);
    void (*close)(void* xport_handle);
    uint32_t (*lookup)(void* xport_data, uint8_t xport_num, uint32_t service_id, uint32_t idl_version,
                       uint32_t* capacity, qmi_service_info* entries);
    uint32_t (*addr_len)(void);
};

struct qmic_xport_binding {
    qmic_xport_binding* prev;
    qmic_xport_binding* next;
    const qmic_xport_ops* ops;
    void* handle;  // NULL once closed
    uint32_t addr_len;
};

struct qmic_txn {
    qmic_txn* list_prev;
    qmic_txn* list_next;
    qmic_txn* tx_prev;
    qmic_txn* tx_next;
    uint8_t flags;
    uint16_t txn_id;
    uint16_t msg_id;
    qmi_client_recv_msg_async_cb resp_cb;
    void* resp_cb_data;
    void* resp_buf;
    uint32_t resp_buf_len;
    uint32_t delivered_len;
    int32_t result;
    int32_t ref_count;  // guarded by the owning client's transaction lock
    CRITICAL_SECTION lock;
    qmic_client* client;
    HANDLE event;
    uint8_t timed_out;
    uint8_t* sdu;  // the queued SDU (in sdu_buf) while on the TX queue
    uint32_t sdu_len;
    bool on_list;  // guarded by the owning client's transaction lock
    // Kept when the record returns to its client's pool.
    uint8_t* sdu_buf;
    uint32_t sdu_cap;
};

template <typename T>
struct qmic_list {
    T* head;
    T* tail;
    uint32_t count;
};

struct qmic_client {
    uint32_t handle;
    int32_t ref_count;  // guarded by the client-table lock
    qmic_client* prev;
    qmic_client* next;
    bool linked;    // in the client table; guarded by its lock
    bool notifier;  // fixed at creation
    qmi_idl_service_object_type service_obj;
    qmic_list<qmic_xport_binding> xports;
    void (*release_cb)(void* data);
    void* release_cb_data;

    CRITICAL_SECTION lock;  // state, error callback, address
    int32_t state;
    qmi_client_error_cb err_cb;
    void* err_cb_data;
    uint8_t err_pending;
    qmi_client_ind_cb ind_cb;
    void* ind_cb_data;
    qmic_os_params* os_params;  // notifier only
    uint8_t service_addr[QMI_SERVICE_ADDR_LEN];

    // Client only.
    CRITICAL_SECTION txn_lock;
    qmic_list<qmic_txn> txns;
    qmic_txn* txn_pool;  // finished records for reuse, linked by list_next; grows, never shrinks
    uint16_t next_txn_id;
    CRITICAL_SECTION tx_lock;
    qmic_list<qmic_txn> tx_queue;
    uint8_t accepting;
};

// ---- library lifetime and transport table (qmic_xport_table.cpp)
// Both exist only while a transport is registered.
extern CRITICAL_SECTION qmic_xport_table_lock;
extern CRITICAL_SECTION qmic_client_table_lock;
bool qmic_lib_init(void);
void qmic_lib_deinit(void);
bool qmic_lib_ready(void);
// Appends unless the same {ops, data} is listed or the table is full; true when added.
bool qmic_xport_table_add(const qmic_xport_ops* ops, void* data, uint8_t xport_num);
void qmic_xport_table_remove(const qmic_xport_ops* ops, void* data);
struct qmic_xport_entry {
    const qmic_xport_ops* ops;
    void* data;
    uint8_t xport_num;
};
// A snapshot of the table; returns the number of entries.
uint32_t qmic_xport_table_snapshot(qmic_xport_entry (&out)[QMIC_MAX_XPORTS]);

// ---- client records, handles and references (qmic_client_table.cpp)
int qmic_client_create(bool notifier, qmi_idl_service_object_type service_obj, qmi_client_ind_cb ind_cb,
                       void* ind_cb_data, qmic_os_params* os_params, qmic_client** out);
// Finds a linked record and takes a reference; NULL when gone.
qmic_client* qmic_client_get(uint32_t handle);
void qmic_client_ref(qmic_client* client);
// Drops a reference; the last one frees the record.
void qmic_client_deref(qmic_client* client);
// Unlinks the record from the table, taking a reference; NULL when gone.
qmic_client* qmic_client_unlink(uint32_t handle);
// Records created and not yet freed.
uint32_t qmic_client_live_count(void);
// Called with its data once the record has been freed.
void qmic_client_set_release_cb(qmic_client* client, void (*cb)(void*), void* data);

// ---- transactions (qmic_txn.cpp)
void qmic_client_flush(qmic_client* client, int error);
// Frees the client's pooled transaction records; called with its last reference.
void qmic_txn_pool_free(qmic_client* client);

// ---- service events (qmic_service.cpp)
void qmic_queue_error_cb(qmic_client* client, qmi_client_error_cb cb, void* data);
// A release called from inside the client's own error callback does not wait
// for that callback: the callback's reference goes now.
void qmic_release_inside_error_cb(qmic_client* client);

// ---- entry points for transports
int qmic_rx_dispatch(qmic_client* client, const void* sdu, uint32_t len);
void qmic_service_exit(qmic_client* client, const uint8_t* addr, int code);
void qmic_service_available(qmic_client* client);

// ---- debug lines (qmic_debug.cpp)
void qmic_debug_msg(bool tx, const char* type_name, uint32_t txn_id, uint32_t msg_id, int len);
const char* qmic_sdu_type_name(uint8_t msg_type);
