// Transactions: creation, encoding, the TX queue and its drain, waiting,
// responses and flushing. Lock order: none; each lock is released before the
// next is taken, except a transaction's own lock, held while its response is
// decoded and its asynchronous callback runs.
#include <algorithm>
#include <cstring>
#include <new>

#include "qmi_idl_index.h"
#include "qmic_core.h"
#include "qmic_list.h"
#include "qmic_trace.h"

namespace {

// Carries requests from the send calls to the transport and matches responses back to them. A send
// takes a record from the pool, lists it as pending, encodes into its buffer, queues it and drains
// the queue on its own thread. A response, a failed send, a flush or a sender giving up then takes
// it off the pending list; whoever does so under the transaction lock inherits the list's
// reference, so two paths cannot both complete it. The list, the creator and the TX queue each
// hold a reference, and the last one dropped returns the record to the pool.
bool txn_id_in_use_locked(const qmic_client* c, uint16_t id)
{
    for (const qmic_txn* t = c->txns.head; t != nullptr; t = t->list_next) {
        if (t->txn_id == id) {
            return true;
        }
    }
    return false;
}

// The 16-bit counter skips 0 and, after a wrap, ids still pending, so that a
// response can never be matched to the wrong transaction.
uint16_t next_txn_id_locked(qmic_client* c)
{
    for (;;) {
        // With the counter at 65535, id becomes 65535 and the increment wraps to 0, which is put
        // back to 1. If 1 is still pending, the next turn tries 2.
        const uint16_t id = c->next_txn_id++;
        if (c->next_txn_id == 0) {
            c->next_txn_id = 1;
        }
        if (id != 0 && !txn_id_in_use_locked(c, id)) {
            return id;
        }
    }
}

// Transaction records, with their lock, event and SDU buffer, come from the
// client's pool, so that a request in the steady state allocates nothing.
qmic_txn* txn_take(qmic_client* c)
{
    EnterCriticalSection(&c->txn_lock);
    qmic_txn* t = c->txn_pool;
    if (t != nullptr) {
        c->txn_pool = t->list_next;
    }
    LeaveCriticalSection(&c->txn_lock);
    if (t == nullptr) {
        // Value-initialised, so the record starts without an event or SDU buffer; txn_create and
        // sdu_buffer add them when first needed.
        t = new (std::nothrow) qmic_txn{};
        if (t == nullptr) {
            return nullptr;
        }
        InitializeCriticalSection(&t->lock);
        return t;
    }
    // A pooled record keeps its lock, event and SDU buffer; the rest starts afresh.
    t->list_prev = t->list_next = t->tx_prev = t->tx_next = nullptr;
    // Flags, ids, client, result and reference count are not cleared here because txn_create sets
    // them all before the record can be used.
    t->resp_cb = nullptr;
    t->resp_cb_data = t->resp_buf = nullptr;
    t->resp_buf_len = t->delivered_len = 0;
    t->timed_out = 0;
    t->sdu = nullptr;
    t->sdu_len = 0;
    t->on_list = false;
    return t;
}

void txn_give_locked(qmic_client* c, qmic_txn* t)
{
    // The pool links through list_next, the same field the pending list uses, so a record must be
    // off that list before it comes here.
    t->list_next = c->txn_pool;
    c->txn_pool = t;
}

// For a record that was never listed: its reference count is not set up yet, so txn_deref would
// not bring it back to the pool.
void txn_give(qmic_client* c, qmic_txn* t)
{
    EnterCriticalSection(&c->txn_lock);
    txn_give_locked(c, t);
    LeaveCriticalSection(&c->txn_lock);
}

// The caller must already hold a reference; a record at zero is in the pool and may be serving
// another request.
void txn_ref(qmic_client* c, qmic_txn* t)
{
    EnterCriticalSection(&c->txn_lock);
    ++t->ref_count;
    LeaveCriticalSection(&c->txn_lock);
}

void txn_deref(qmic_client* c, qmic_txn* t)
{
    EnterCriticalSection(&c->txn_lock);
    // Zero pools the record instead of freeing it. It may be reused at once, so a caller must not
    // touch it after dropping its reference.
    if (--t->ref_count == 0) {
        txn_give_locked(c, t);
    }
    LeaveCriticalSection(&c->txn_lock);
}

// True when the transaction was still pending; the caller then owns the
// list's reference.
bool txn_unlink(qmic_client* c, qmic_txn* t)
{
    EnterCriticalSection(&c->txn_lock);
    // The flag is needed because a flush detaches the whole list at once and still walks the
    // links; removing such a record here would break that walk.
    const bool was = t->on_list;
    if (was) {
        qmic_list_remove<QMIC_TXN_LIST_LINKS>(c->txns, t);
        t->on_list = false;
    }
    LeaveCriticalSection(&c->txn_lock);
    return was;
}

// The result is a snapshot that may be stale on return, which is why creating, queueing and
// draining each ask again.
int client_state(qmic_client* c)
{
    EnterCriticalSection(&c->lock);
    const int state = c->state;
    LeaveCriticalSection(&c->lock);
    return state;
}

// Ends a transaction that gets no response; the caller unlinked it.
void txn_complete(qmic_client* c, qmic_txn* t, int result)
{
    EnterCriticalSection(&t->lock);
    // Stored before the event is set, so that a woken waiter, which reads it under the same lock,
    // finds the final value.
    t->result = result;
    if (t->flags & QMIC_TXN_SYNC) {
        SetEvent(t->event);
    } else if (t->resp_cb != nullptr) {
        // The length of 0 tells the callback that nothing was decoded into its buffer.
        t->resp_cb(c->handle, t->msg_id, t->resp_buf, 0, t->resp_cb_data, result);
    }
    t->resp_buf = nullptr;
    t->resp_buf_len = 0;
    t->resp_cb_data = nullptr;
    LeaveCriticalSection(&t->lock);
}

int txn_create(qmic_client* c, uint8_t flags, uint16_t msg_id, void* resp, uint32_t resp_len,
               qmi_client_recv_msg_async_cb resp_cb, void* resp_cb_data, qmic_txn** out)
{
    if (client_state(c) != QMIC_CLIENT_CONNECTED) {
        return QMIC_ERR_SERVICE;
    }
    qmic_txn* t = txn_take(c);
    if (t == nullptr) {
        return QMIC_ERR_NO_MEMORY;
    }
    if (flags & QMIC_TXN_SYNC) {
        if (t->event == nullptr) {
            // Manual reset: the event stays set until txn_wait or the next use of the record
            // resets it.
            t->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        } else {
            ResetEvent(t->event);  // a response after its sender's time-out may have left it set
        }
        if (t->event == nullptr) {
            txn_give(c, t);
            return QMIC_ERR_EVENT;
        }
    }
    t->flags = flags;
    t->msg_id = msg_id;
    t->resp_buf = resp;
    t->resp_buf_len = resp_len;
    t->resp_cb = resp_cb;
    t->resp_cb_data = resp_cb_data;
    t->client = c;
    // Also stands for "no result yet": txn_wait goes back to waiting when it wakes and still finds
    // this value.
    t->result = QMIC_ERR_TIMEOUT;
    EnterCriticalSection(&c->txn_lock);
    // Choosing the id and listing the record share one lock hold; otherwise two senders could find
    // the same id unused.
    t->txn_id = next_txn_id_locked(c);
    qmic_list_append<QMIC_TXN_LIST_LINKS>(c->txns, t);
    t->on_list = true;
    // The list's reference and the creator's: a service exit may complete
    // and unlist the transaction at once, while the creator still uses it.
    t->ref_count = 2;
    LeaveCriticalSection(&c->txn_lock);
    *out = t;
    return QMIC_OK;
}

// A request sent without its structure carries no TLV: only a message
// whose TLVs are all optional may go that way.
int check_no_mandatory_tlv(qmi_idl_service_object_type service, uint16_t msg_id)
{
    qmi_idl::message_ref msg;
    if (int rc = qmi_idl::qmi_idl_find_message(service, QMI_MSG_REQUEST, msg_id, &msg); rc != QMIC_OK) {
        return rc;
    }
    const qmi_idl::tlv_index* index = qmi_idl::message_index(msg);
    if (index == nullptr) {
        return QMIC_ERR_NO_MEMORY;
    }
    if (index->mandatory == 0) {
        return QMIC_OK;
    }
    QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC msg_id 0x%x: mandatory TLVs and no request structure", msg_id);
    return QMI_IDL_ERR_MISSING_TLV;
}

// The record's SDU buffer, grown to hold `len` bytes.
uint8_t* sdu_buffer(qmic_txn* t, uint32_t len)
{
    // Old contents are not copied, as each request is encoded afresh. With a capacity of 64, a
    // request for 40 bytes reuses the buffer and one for 200 replaces it, and the capacity stays
    // 200. The new buffer is allocated before the old one is deleted, so a failure leaves the
    // record usable.
    if (t->sdu_cap < len) {
        uint8_t* buf = new (std::nothrow) uint8_t[len];
        if (buf == nullptr) {
            return nullptr;
        }
        delete[] t->sdu_buf;
        t->sdu_buf = buf;
        t->sdu_cap = len;
    }
    return t->sdu_buf;
}

// Builds the request SDU in the record's buffer: header, then the encoded TLVs.
int txn_encode(qmic_client* c, qmic_txn* t, const void* req, uint32_t req_len, uint8_t** sdu, uint32_t* sdu_len)
{
    uint32_t struct_len = 0;
    if (int rc = qmi_idl_request_struct_len(c->service_obj, t->msg_id, &struct_len); rc != QMIC_OK) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC msg_id 0x%x: no request structure size (%d)", t->msg_id, rc);
        return rc;
    }
    // A length of 0 passes because it means that no structure is sent.
    if (req_len != 0 && req_len != struct_len) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC msg_id 0x%x: request length %u, structure is %u", t->msg_id, req_len,
                   struct_len);
        return QMIC_ERR_PARAM;
    }
    // A pointer with length 0 counts as no request too, and then only a header goes out.
    const bool has_request = req != nullptr && req_len != 0;
    if (!has_request) {
        if (int rc = check_no_mandatory_tlv(c->service_obj, t->msg_id); rc != QMIC_OK) {
            return rc;
        }
    }
    uint32_t max_len = 0;
    if (has_request) {
        if (int rc = qmi_idl_max_request_len(c->service_obj, t->msg_id, &max_len); rc != QMIC_OK) {
            return rc;
        }
    }
    // Without a request max_len is still 0, which leaves room for just the header.
    uint8_t* buf = sdu_buffer(t, max_len + sizeof(qmi_sdu_header));
    if (buf == nullptr) {
        return QMIC_ERR_NO_MEMORY;
    }
    uint32_t tlv_len = 0;
    if (has_request) {
        const int rc = qmi_idl_encode_message(c->service_obj, t->msg_id, req, req_len, buf + sizeof(qmi_sdu_header),
                                              max_len, &tlv_len);
        if (rc != QMIC_OK) {
            QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC msg_id 0x%x: encoding failed (%d)", t->msg_id, rc);
            return rc;
        }
    }
    // Written after the TLVs because their length is known only now. The length field leaves out
    // the header: 12 bytes of TLVs give 12 here, while the SDU length returned below adds the
    // header size.
    const qmi_sdu_header header = {QMI_SDU_REQUEST, t->txn_id, t->msg_id, static_cast<uint16_t>(tlv_len)};
    std::memcpy(buf, &header, sizeof header);
    qmic_debug_msg(true, "REQ", t->txn_id, t->msg_id, static_cast<int>(tlv_len));
    *sdu = buf;
    *sdu_len = tlv_len + sizeof(qmi_sdu_header);
    return QMIC_OK;
}

// Writes queued SDUs in order while the transport takes them; runs on the
// thread that queued. The TX lock is held across each send.
void tx_drain(qmic_client* c)
{
    // Asked again after queueing: a service exit changes the state before it flushes, so a request
    // queued after that flush is caught here instead of waiting for a response that cannot come.
    if (client_state(c) != QMIC_CLIENT_CONNECTED) {
        qmic_client_flush(c, QMIC_ERR_SERVICE);
        return;
    }
    uint8_t addr[QMI_SERVICE_ADDR_LEN];
    EnterCriticalSection(&c->lock);
    // A private copy, so that the client lock is not held during the sends.
    std::memcpy(addr, c->service_addr, sizeof addr);
    LeaveCriticalSection(&c->lock);
    for (;;) {
        // Several senders may drain at once. Holding this lock from reading the head to removing
        // it keeps the order and stops two threads from sending the same SDU.
        EnterCriticalSection(&c->tx_lock);
        qmic_txn* t = c->tx_queue.head;
        if (t == nullptr) {
            LeaveCriticalSection(&c->tx_lock);
            return;
        }
        const qmic_xport_binding* b = c->xports.head;
        int rc = QMIC_ERR_INVALID_CLIENT;
        // Tested for each SDU, since the binding may be closed between two sends. The preset error
        // then takes the failure path below, so the remaining requests are completed rather than
        // left queued.
        if (c->accepting && b != nullptr && b->handle != nullptr) {
            rc = b->ops->send(b->handle, addr, t->sdu, t->sdu_len);
        }
        if (rc == QMIC_ERR_XPORT_BUSY) {
            LeaveCriticalSection(&c->tx_lock);
            return;  // stays at the head; the next queued request drains again
        }
        // Removed only after the send, because a busy transport must find the same SDU at the head
        // next time.
        qmic_list_remove<QMIC_TXN_TX_LINKS>(c->tx_queue, t);
        t->sdu = nullptr;
        LeaveCriticalSection(&c->tx_lock);
        if (rc != QMIC_OK) {
            QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC txn 0x%x: send failed (%d)", t->txn_id, rc);
            // False when a response or a flush got there first and has the completion in hand.
            // Otherwise the count goes from 3 (list, creator, queue) to 2 here and to 1 below, and
            // the creator's drop pools the record.
            if (txn_unlink(c, t)) {
                txn_complete(c, t, QMIC_ERR_INTERNAL);
                txn_deref(c, t);
            }
        }
        txn_deref(c, t);  // the queue's reference
    }
}

// QMIC_OK means only that the request was queued. A failed send is reported through the
// transaction itself, by its event or callback.
int txn_queue(qmic_client* c, qmic_txn* t, uint8_t* sdu, uint32_t sdu_len)
{
    if (client_state(c) != QMIC_CLIENT_CONNECTED) {
        return QMIC_ERR_SERVICE;
    }
    // Taken before the record is on the queue, because another thread's drain may send it and drop
    // this reference at once.
    txn_ref(c, t);
    EnterCriticalSection(&c->tx_lock);
    if (!c->accepting) {
        LeaveCriticalSection(&c->tx_lock);
        txn_deref(c, t);
        return QMIC_ERR_INVALID_CLIENT;
    }
    t->sdu = sdu;
    t->sdu_len = sdu_len;
    qmic_list_append<QMIC_TXN_TX_LINKS>(c->tx_queue, t);
    LeaveCriticalSection(&c->tx_lock);
    tx_drain(c);
    return QMIC_OK;
}

int txn_wait(qmic_txn* t, uint32_t timeout_ms)
{
    for (;;) {
        // A timeout of 0 waits without limit. Each turn of the loop waits for the full timeout
        // again.
        const DWORD w = WaitForSingleObject(t->event, timeout_ms != 0 ? timeout_ms : INFINITE);
        EnterCriticalSection(&t->lock);
        if (w != WAIT_OBJECT_0) {
            t->timed_out = 1;
            LeaveCriticalSection(&t->lock);
            return QMIC_ERR_TIMEOUT;
        }
        // Without the reset, a wake-up that brought no result would make the loop spin on an event
        // that stays set.
        ResetEvent(t->event);
        const int result = t->result;
        LeaveCriticalSection(&t->lock);
        if (result != QMIC_ERR_TIMEOUT) {
            return result;
        }
    }
}

// Common checks of both send calls; on success the caller holds a client reference.
int send_begin(qmi_client_handle handle, uint32_t msg_id, const void* req, uint32_t req_len, const void* resp,
               qmic_client** out)
{
    // Ids are 16 bits wide in the SDU: 0x10000 would be cut to 0 and name another message. A
    // missing request is fine as long as its length is 0 too.
    if (resp == nullptr || (req == nullptr && req_len != 0) || msg_id > 0xFFFFu) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC send on 0x%x: bad arguments (msg_id 0x%x)", handle, msg_id);
        return QMIC_ERR_PARAM;
    }
    qmic_client* c = qmic_client_get(handle);
    if (c == nullptr) {
        return QMIC_ERR_INVALID_CLIENT;
    }
    // Must come before the TX lock is entered, as a notifier has no such lock.
    if (c->notifier) {
        qmic_client_deref(c);
        return QMIC_ERR_SERVICE;
    }
    EnterCriticalSection(&c->tx_lock);
    const bool bound = c->xports.head != nullptr && c->xports.head->handle != nullptr;
    LeaveCriticalSection(&c->tx_lock);
    if (!bound) {
        qmic_client_deref(c);
        return QMIC_ERR_INVALID_CLIENT;
    }
    *out = c;
    return QMIC_OK;
}

void handle_response(qmic_client* c, const qmi_sdu_header& h, const uint8_t* payload, uint32_t payload_len)
{
    EnterCriticalSection(&c->txn_lock);
    qmic_txn* t = c->txns.head;
    while (t != nullptr && t->txn_id != h.txn_id) {
        t = t->list_next;
    }
    if (t != nullptr) {
        // Unlisting passes the list's reference to this function, which keeps the record valid
        // after the lock is left.
        qmic_list_remove<QMIC_TXN_LIST_LINKS>(c->txns, t);
        t->on_list = false;
    }
    LeaveCriticalSection(&c->txn_lock);
    if (t == nullptr) {
        return;  // late (after a time-out) or unknown
    }
    // The id matches but the message does not, so the payload must not be decoded into a buffer
    // meant for another structure.
    if (t->msg_id != h.msg_id) {
        QMIC_TRACE(TRACE_LEVEL_ERROR, "QMIC txn 0x%x: response msg_id 0x%x, request 0x%x", h.txn_id, h.msg_id,
                   t->msg_id);
        txn_complete(c, t, QMIC_ERR_TXN_MISMATCH);
    } else {
        EnterCriticalSection(&t->lock);
        // A sender that gave up has cleared the buffer under this same lock. Holding it through
        // the decode also keeps a sender from returning while its buffer is being written.
        if (t->resp_buf != nullptr) {
            t->result = qmi_idl_decode_message(c->service_obj, QMI_MSG_RESPONSE, h.msg_id, payload, payload_len,
                                               t->resp_buf, t->resp_buf_len);
            t->delivered_len = t->resp_buf_len;
            if (t->flags & QMIC_TXN_SYNC) {
                SetEvent(t->event);
            } else if (t->resp_cb != nullptr) {
                t->resp_cb(c->handle, h.msg_id, t->resp_buf, t->resp_buf_len, t->resp_cb_data, t->result);
            }
        }
        LeaveCriticalSection(&t->lock);
    }
    txn_deref(c, t);  // the list's reference
}

}  // namespace

void qmic_client_flush(qmic_client* c, int error)
{
    // Notifiers have neither of the two locks used below.
    if (c->notifier) {
        return;
    }
    EnterCriticalSection(&c->tx_lock);
    // The queue is emptied first, so that requests about to be completed are no longer sent.
    qmic_txn* queued = qmic_list_detach(c->tx_queue);
    LeaveCriticalSection(&c->tx_lock);
    while (queued != nullptr) {
        // Read before the reference is dropped, since a pooled record can be reused and its links
        // cleared.
        qmic_txn* next = queued->tx_next;
        queued->sdu = nullptr;
        txn_deref(c, queued);
        queued = next;
    }

    EnterCriticalSection(&c->txn_lock);
    qmic_txn* pending = qmic_list_detach(c->txns);
    // Marked in the same lock hold as the detach, so that a concurrent txn_unlink leaves these
    // records, and the completion, to this flush.
    for (qmic_txn* t = pending; t != nullptr; t = t->list_next) {
        t->on_list = false;
    }
    LeaveCriticalSection(&c->txn_lock);
    while (pending != nullptr) {
        qmic_txn* next = pending->list_next;
        // Callbacks run in here, so the transaction lock has been left by now.
        txn_complete(c, pending, error);
        txn_deref(c, pending);
        pending = next;
    }
}

void qmic_txn_pool_free(qmic_client* c)
{
    // Takes no lock, as the caller holds the last client reference. Only pooled records are
    // reached, so each transaction must have dropped its references before.
    while (c->txn_pool != nullptr) {
        qmic_txn* t = c->txn_pool;
        c->txn_pool = t->list_next;
        DeleteCriticalSection(&t->lock);
        if (t->event != nullptr) {
            CloseHandle(t->event);
        }
        delete[] t->sdu_buf;
        delete t;
    }
}

int qmic_rx_dispatch(qmic_client* client, const void* sdu, uint32_t len)
{
    if (len < sizeof(qmi_sdu_header)) {
        QMIC_TRACE(TRACE_LEVEL_WARNING, "QMIC dropped a %u-byte SDU", len);
        return QMIC_ERR_INTERNAL;
    }
    qmi_sdu_header h;
    // Copied because the transport's buffer need not be aligned for the header.
    std::memcpy(&h, sdu, sizeof h);
    const uint8_t* payload = static_cast<const uint8_t*>(sdu) + sizeof h;
    // Takes the smaller of the bytes received and the length claimed: with 20 bytes after the
    // header, a claim of 12 gives 12 and a claim of 30 gives 20.
    const uint32_t payload_len = std::min<uint32_t>(len - sizeof h, h.msg_len);
    if (client->notifier || client_state(client) != QMIC_CLIENT_CONNECTED) {
        return QMIC_ERR_SERVICE;
    }
    qmic_debug_msg(false, qmic_sdu_type_name(h.msg_type), h.txn_id, h.msg_id, h.msg_len);
    switch (h.msg_type) {
    case QMI_SDU_RESPONSE:
        handle_response(client, h, payload, payload_len);
        return QMIC_OK;
    case QMI_SDU_INDICATION:
        if (client->ind_cb != nullptr) {
            // The payload points into the transport's own buffer, so the callback must copy what
            // it wants to keep. An empty payload is passed as NULL.
            client->ind_cb(client->handle, h.msg_id, payload_len != 0 ? payload : nullptr, payload_len,
                           client->ind_cb_data);
        }
        return QMIC_OK;
    default:
        return QMIC_ERR_INTERNAL;
    }
}

int qmi_client_send_msg_sync(qmi_client_handle handle, uint32_t msg_id, const void* req_c_struct,
                             uint32_t req_c_struct_len, void* resp_c_struct, uint32_t resp_c_struct_len,
                             uint32_t timeout_ms)
{
    qmic_client* c = nullptr;
    int rc = send_begin(handle, msg_id, req_c_struct, req_c_struct_len, resp_c_struct, &c);
    if (rc != QMIC_OK) {
        return rc;
    }
    qmic_txn* t = nullptr;
    rc = txn_create(c, QMIC_TXN_SYNC | QMIC_TXN_DECODE, static_cast<uint16_t>(msg_id), resp_c_struct,
                    resp_c_struct_len, nullptr, nullptr, &t);
    if (rc != QMIC_OK) {
        qmic_client_deref(c);
        return rc;
    }
    uint8_t* sdu = nullptr;
    uint32_t sdu_len = 0;
    // A failure here or in queueing skips the wait but still runs the whole cleanup below, because
    // the transaction is already listed.
    rc = txn_encode(c, t, req_c_struct, req_c_struct_len, &sdu, &sdu_len);
    if (rc == QMIC_OK) {
        rc = txn_queue(c, t, sdu, sdu_len);
    }
    if (rc == QMIC_OK) {
        rc = txn_wait(t, timeout_ms);
    }
    // A response that arrives from here on finds no buffer and is dropped.
    EnterCriticalSection(&t->lock);
    t->resp_buf = nullptr;
    t->resp_buf_len = 0;
    t->resp_cb_data = nullptr;
    LeaveCriticalSection(&t->lock);
    // Still listed after a time-out or an early error, and then the list's reference is dropped
    // here too. The buffer is cleared before this because a response may have unlisted the
    // transaction without having decoded it yet.
    if (txn_unlink(c, t)) {
        txn_deref(c, t);
    }
    txn_deref(c, t);  // the sender's
    qmic_client_deref(c);
    return rc;
}

int qmi_client_send_msg_async(qmi_client_handle handle, uint32_t msg_id, const void* req_c_struct,
                              uint32_t req_c_struct_len, void* resp_c_struct, uint32_t resp_c_struct_len,
                              qmi_client_recv_msg_async_cb resp_cb, void* resp_cb_data, void** txn_handle)
{
    if (txn_handle != nullptr) {
        *txn_handle = nullptr;
    }
    qmic_client* c = nullptr;
    int rc = send_begin(handle, msg_id, req_c_struct, req_c_struct_len, resp_c_struct, &c);
    if (rc != QMIC_OK) {
        return rc;
    }
    qmic_txn* t = nullptr;
    rc = txn_create(c, QMIC_TXN_ASYNC | QMIC_TXN_DECODE, static_cast<uint16_t>(msg_id), resp_c_struct,
                    resp_c_struct_len, resp_cb, resp_cb_data, &t);
    if (rc == QMIC_OK) {
        uint8_t* sdu = nullptr;
        uint32_t sdu_len = 0;
        rc = txn_encode(c, t, req_c_struct, req_c_struct_len, &sdu, &sdu_len);
        if (rc == QMIC_OK) {
            // The callback may run before this call returns: a send that fails at once completes
            // the transaction during the drain, and the result here is still QMIC_OK.
            rc = txn_queue(c, t, sdu, sdu_len);
        }
        // Unlinking it here means no other path will call the callback, so the error is returned
        // instead. The caller hears of a failure one way, not both.
        if (rc != QMIC_OK && txn_unlink(c, t)) {
            txn_deref(c, t);
        } else if (rc != QMIC_OK) {
            rc = QMIC_OK;  // a service exit completed it meanwhile: its callback has run
        } else if (txn_handle != nullptr) {
            *txn_handle = t;
        }
        txn_deref(c, t);  // the creator's
    }
    qmic_client_deref(c);
    return rc;
}
