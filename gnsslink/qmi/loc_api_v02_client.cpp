// The LOC client: open, send and close over one QMI client of the location
// service, and the indication and error callbacks that classify, decode and
// hand on what the service sends.
//
// Every client record is listed in a registry under one lock. A sender is
// counted there for the length of its request, and a close marks the record
// closing (later sends see an invalid handle), releases the QMI client
// (pending requests complete and no callback runs afterwards), waits for the
// counted senders to leave and only then frees the record.
#include "loc_api_v02_client.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "loc_client_internal.h"
#include "loc_client_tables.h"
#include "loc_client_trace.h"

#define LOC_CLIENT_REQ_TIMEOUT_MS 2000
// Used only while waiting for the service to appear. The event registration that follows has its
// own 2000 ms limit, so one open can spend about 3000 + 2000 = 5000 ms in these two waits.
#define LOC_CLIENT_OPEN_TIMEOUT_MS 3000

// Allocated with calloc and released with free, so it must stay a plain structure with no
// constructors. An all-zero record has to mean "not open": self null, handle 0, no callbacks, no
// senders.
struct LOC_CLIENT_RECORD {
    void* cookie;
    qmi_client_handle qmiHandle;
    // May stay null, both until the open completes and for a caller that wants no events. Events
    // are then dropped before they are decoded.
    locClientEventIndCbType eventIndCb;
    locClientRespIndCbType respIndCb;
    locClientErrorCbType errorCb;
    // Starts at 0 and is replaced after each registration request that succeeds, so local
    // filtering follows what the service accepted.
    locClientEventMaskType eventMask;
    LOC_CLIENT_RECORD* self;  // its own address from a successful open until the close
    // Registry bookkeeping, under the registry lock.
    uint32_t senders;
    // Set once by the close and not reset before the record is wiped. It stops new senders and a
    // second close, while indications still pass Snapshot until the QMI client is released.
    bool closing;
    LOC_CLIENT_RECORD* next;
};

namespace {

// Guards every record field after creation, the list of open records and
// the sender counts.
std::mutex g_registryLock;
// Shared by the closes of all records, so a wakeup may concern another record. Hence notify_all on
// one side and a per-record predicate on the other.
std::condition_variable g_sendersLeft;
LOC_CLIENT_RECORD* g_records;

// Lock held.
bool IsOpenLocked(const LOC_CLIENT_RECORD* record)
{
    for (const LOC_CLIENT_RECORD* r = g_records; r != nullptr; r = r->next) {
        if (r == record) {
            return record->self == record && record->qmiHandle != 0 && !record->closing;
        }
    }
    return false;
}

void UnlinkLocked(LOC_CLIENT_RECORD* record)
{
    // p points at the link that leads to the current record, so the head needs no special case.
    // With A -> B -> C and B to remove, p ends at A's next, which is then set to C. A record that
    // is not listed changes nothing.
    for (LOC_CLIENT_RECORD** p = &g_records; *p != nullptr; p = &(*p)->next) {
        if (*p == record) {
            *p = record->next;
            return;
        }
    }
}

locClientStatusEnumType locClientMapServiceError(uint32_t error)
{
    switch (error) {
    case 1:   // malformed message
    case 48:  // invalid argument
        return LOC_CLIENT_INVALID_PARAMETER;
    case 23:  // device not ready
        return LOC_CLIENT_ENGINE_BUSY;
    default:
        return LOC_CLIENT_GENERAL_FAILURE;
    }
}

// The error code counts only when result is nonzero. For example, result 1 with error 23 gives
// LOC_CLIENT_ENGINE_BUSY, while result 0 gives success whatever error holds.
locClientStatusEnumType locClientQmiResultToStatus(const QMI_LOC_GENERIC_RESP_MSG& resp)
{
    return resp.result == 0 ? LOC_CLIENT_SUCCESS : locClientMapServiceError(resp.error);
}

bool locClientIsEventRegistered(locClientEventMaskType registered, const LOC_CLIENT_EVENT_IND_ENTRY& event)
{
    // One shared bit is enough: registered 0x5 against an event mask of 0x4 gives 0x4, so the
    // event passes. A registered mask of 0 lets no event through.
    return (registered & event.mask) != 0;
}

// Response indications the driver has no use for are dropped after decoding.
bool locClientValidateInd(uint32_t id, const void* decoded)
{
    switch (id) {
    case 0x3D:
    case 0x3F:
    case 0x41:
    case 0x43:
    case 0x46:
    case 0x49:
    case 0x4B:
        return false;
    // The two reports below are only traced and then passed on. An id without a case here also
    // passes, so an indication added to the tables reaches its callback without a change in this
    // function.
    case QMI_LOC_EVENT_POSITION_REPORT_IND: {
        const auto* r = static_cast<const QMI_LOC_EVENT_POSITION_REPORT_IND_MSG*>(decoded);
        LOC_PRINT(TRACE_LEVEL_VERBOSE, "%s:%d]: position report: latitude %f longitude %f altitude %f", r->latitude,
                  r->longitude, static_cast<double>(r->altitude_wrt_ellipsoid));
        return true;
    }
    case QMI_LOC_EVENT_GNSS_SV_INFO_IND: {
        const auto* r = static_cast<const QMI_LOC_EVENT_GNSS_SV_INFO_IND_MSG*>(decoded);
        // The list counts only when its valid flag is set. Testing the flag in the loop condition
        // makes an absent list run zero times, whatever its length field says.
        for (uint32_t i = 0; r->sv_list_valid && i < r->sv_list_len; ++i) {
            const QMI_LOC_SV_INFO& sv = r->sv_list[i];
            LOC_PRINT(TRACE_LEVEL_VERBOSE, "%s:%d]: satellite: valid mask 0x%x prn %u system %u status %u",
                      sv.valid_mask, sv.gnss_sv_id, sv.system, sv.sv_status);
        }
        return true;
    }
    default:
        return true;
    }
}

// What an indication needs of its record, read in one step.
struct IndTarget {
    bool valid;
    qmi_client_handle qmiHandle;
    locClientEventIndCbType eventIndCb;
    locClientRespIndCbType respIndCb;
    locClientEventMaskType eventMask;
    void* cookie;
};

// Copies the fields under the lock so that the callback can run without it. The mutex is not
// recursive, and a callback that sends a request takes the same lock in locClientSendReq.
IndTarget Snapshot(LOC_CLIENT_RECORD* record)
{
    std::lock_guard lock(g_registryLock);
    // self is still null between the creation of the QMI client and the listing of the record, so
    // indications arriving in that window are reported as invalid and dropped.
    if (record == nullptr || record->self != record) {
        return {};
    }
    return {true, record->qmiHandle, record->eventIndCb, record->respIndCb, record->eventMask, record->cookie};
}

void locClientQmiErrorCb(qmi_client_handle qmiHandle, int error, void* data)
{
    auto* record = static_cast<LOC_CLIENT_RECORD*>(data);
    locClientErrorCbType errorCb = nullptr;
    void* cookie = nullptr;
    {
        // The callback and its cookie are copied here and used after the lock is released, so that
        // errorCb may itself call into this client. Before the open has stored the callbacks
        // errorCb is null, and the loss is only traced.
        std::lock_guard lock(g_registryLock);
        if (record != nullptr && record->self == record) {
            errorCb = record->errorCb;
            cookie = record->cookie;
        }
    }
    LOC_PRINT(TRACE_LEVEL_WARNING, "%s:%d]: QMI client 0x%x lost its service (%d)", qmiHandle, error);
    if (errorCb != nullptr) {
        errorCb(record, LOC_CLIENT_ERROR_SERVICE_UNAVAILABLE, cookie);
    }
}

// Creates the QMI client with the record as callback data, so callbacks can arrive before this
// function returns. The record must therefore outlive the QMI client.
locClientStatusEnumType locClientQmiCtrlPointInit(LOC_CLIENT_RECORD* record)
{
    qmi_idl_service_object_type service = qmiLoc_get_service_object_v02(
        LOC_V02_IDL_MAJOR_VERS, LOC_V02_IDL_MINOR_VERS, QMI_IDL_LIB_VERSION);
    if (service == nullptr) {
        LOC_PRINT(TRACE_LEVEL_ERROR, "%s:%d]: qmiLoc_get_service_object_v02 failed");
        return LOC_CLIENT_GENERAL_FAILURE;
    }
    qmic_os_params osParams{};
    qmi_client_handle qmiHandle = 0;
    int rc = qmi_client_init_instance(service, QMI_CLIENT_INSTANCE_ANY, locClientQmiIndCb, record, &osParams,
                                      LOC_CLIENT_OPEN_TIMEOUT_MS, &qmiHandle);
    if (rc != QMIC_OK) {
        LOC_PRINT(TRACE_LEVEL_ERROR, "%s:%d]: qmi_client_init_instance failed (%d)", rc);
        return LOC_CLIENT_GENERAL_FAILURE;
    }
    rc = qmi_client_register_error_cb(qmiHandle, locClientQmiErrorCb, record);
    if (rc != QMIC_OK) {
        LOC_PRINT(TRACE_LEVEL_ERROR, "%s:%d]: qmi_client_register_error_cb failed (%d)", rc);
        // Must come before the return: the caller frees the record on failure, and the QMI client
        // still holds its address.
        qmi_client_release(qmiHandle);
        return LOC_CLIENT_GENERAL_FAILURE;
    }
    // The lock is needed even though the record is not listed yet, because a callback on another
    // thread may already be reading it.
    std::lock_guard lock(g_registryLock);
    record->qmiHandle = qmiHandle;
    return LOC_CLIENT_SUCCESS;
}

locClientStatusEnumType locClientRegisterEvents(LOC_CLIENT_RECORD* record, locClientEventMaskType mask)
{
    QMI_LOC_REG_EVENTS_REQ_MSG req{};
    req.event_reg_mask = mask;
    req.client_str_id_valid = 1;
    // Five bytes are the four letters and the terminating zero.
    std::memcpy(req.client_str_id, "ROZA", 5);
    req.client_type_valid = 1;
    req.client_type = 1;
    // Goes through the public send path, so the record must already be listed with its handle set.
    // On success that path also stores the mask in the record.
    return locClientSendReq(record, QMI_LOC_REG_EVENTS, &req);
}

}  // namespace

void locClientQmiIndCb(qmi_client_handle qmiHandle, uint32_t id, const void* payload, uint32_t length, void* data)
{
    auto* record = static_cast<LOC_CLIENT_RECORD*>(data);
    const IndTarget target = Snapshot(record);
    if (!target.valid) {
        LOC_PRINT(TRACE_LEVEL_WARNING, "%s:%d]: invalid callback data");
        return;
    }
    if (qmiHandle != target.qmiHandle) {
        LOC_PRINT(TRACE_LEVEL_WARNING, "%s:%d]: indication %u of QMI client 0x%x is not this client's", id,
                  qmiHandle);
        return;
    }
    // locClientClassifyInd: an event, else a response indication.
    uint64_t size = 0;
    bool isEvent = false;
    // The event table is searched first, so an id present in both tables would be treated as an
    // event. The entry found also supplies the size of the decoded structure.
    if (const LOC_CLIENT_EVENT_IND_ENTRY* event = locClientFindEventInd(id); event != nullptr) {
        if (target.eventIndCb == nullptr || !locClientIsEventRegistered(target.eventMask, *event)) {
            LOC_PRINT(TRACE_LEVEL_VERBOSE, "%s:%d]: client is not registered for event %d", static_cast<int>(id));
            return;
        }
        size = event->size;
        isEvent = true;
    } else if (const LOC_CLIENT_RESP_IND_ENTRY* resp = locClientFindRespInd(id); resp != nullptr) {
        if (target.respIndCb == nullptr) {
            // The open has not stored the callbacks yet.
            LOC_PRINT(TRACE_LEVEL_WARNING, "%s:%d]: response indication %d before the client is ready",
                      static_cast<int>(id));
            return;
        }
        size = resp->size;
    } else {
        LOC_PRINT(TRACE_LEVEL_WARNING, "%s:%d]: Error indication not found %d", static_cast<int>(id));
        return;
    }
    // Sized for the decoded structure, not for the encoded payload, whose length is passed to the
    // decoder separately.
    void* decoded = std::malloc(size);
    if (decoded == nullptr) {
        LOC_PRINT(TRACE_LEVEL_ERROR, "%s:%d]: no memory for indication %u", id);
        return;
    }
    const int rc = qmi_client_message_decode(qmiHandle, QMI_MSG_INDICATION, id, payload, length, decoded,
                                             static_cast<uint32_t>(size));
    if (rc != QMIC_OK) {
        LOC_PRINT(TRACE_LEVEL_ERROR, "%s:%d]: indication %u does not decode (%d)", id, rc);
    } else if (!locClientValidateInd(id, decoded)) {
        LOC_PRINT(TRACE_LEVEL_VERBOSE, "%s:%d]: indication %u dropped", id);
    } else if (isEvent) {
        // Runs without the registry lock. The buffer is freed right after the callback returns, so
        // a receiver must copy whatever it wants to keep.
        target.eventIndCb(record, id, decoded, target.cookie);
    } else {
        target.respIndCb(record, id, decoded, target.cookie);
    }
    std::free(decoded);
}

locClientStatusEnumType locClientOpen(locClientEventMaskType eventRegMask, const locClientCallbacksType* callbacks,
                                      locClientHandleType* pLocClientHandle, void* cookie)
{
    // Cleared before any check, so every failure below leaves the caller with a null handle.
    if (pLocClientHandle != nullptr) {
        *pLocClientHandle = nullptr;
    }
    // The size field must equal the 32 bytes asserted in the header, which rejects a structure
    // that was not filled in or has another layout. The event and error callbacks are optional.
    if (callbacks == nullptr || pLocClientHandle == nullptr || callbacks->respIndCb == nullptr ||
        callbacks->size != sizeof(locClientCallbacksType)) {
        LOC_PRINT(TRACE_LEVEL_ERROR, "%s:%d]: invalid parameters");
        return LOC_CLIENT_INVALID_PARAMETER;
    }
    auto* record = static_cast<LOC_CLIENT_RECORD*>(std::calloc(1, sizeof(LOC_CLIENT_RECORD)));
    if (record == nullptr) {
        return LOC_CLIENT_GENERAL_FAILURE;
    }
    if (const locClientStatusEnumType status = locClientQmiCtrlPointInit(record); status != LOC_CLIENT_SUCCESS) {
        std::free(record);
        return status;
    }
    {
        // Listing comes before registration because locClientSendReq refuses a record that is not
        // in the list.
        std::lock_guard lock(g_registryLock);
        record->self = record;
        record->next = g_records;
        g_records = record;
    }
    if (locClientRegisterEvents(record, eventRegMask) != LOC_CLIENT_SUCCESS) {
        LOC_PRINT(TRACE_LEVEL_ERROR, "%s:%d]: event registration failed");
        // The record is listed and owns a QMI client by now, so it needs the full close and not
        // just a free. The close clears only the local pointer; the caller's handle is already
        // null.
        locClientClose(&record);
        return LOC_CLIENT_GENERAL_FAILURE;
    }
    {
        // The callbacks are stored last, so none of them runs for a client whose registration
        // failed. Events that arrive before this point are dropped.
        std::lock_guard lock(g_registryLock);
        record->eventIndCb = callbacks->eventIndCb;
        record->respIndCb = callbacks->respIndCb;
        record->errorCb = callbacks->errorCb;
        record->eventMask = eventRegMask;
        record->cookie = cookie;
    }
    *pLocClientHandle = record;
    return LOC_CLIENT_SUCCESS;
}

locClientStatusEnumType locClientSendReq(locClientHandleType handle, uint32_t reqId, const void* reqPayload)
{
    uint32_t length = 0;
    const bool known = locClientGetReqPayloadLength(reqId, &length);
    qmi_client_handle qmiHandle = 0;
    {
        std::lock_guard lock(g_registryLock);
        // The handle is judged before the request id: an unknown id on a closed handle gives
        // LOC_CLIENT_INVALID_HANDLE, and on an open one LOC_CLIENT_INVALID_PARAMETER.
        if (handle == nullptr || !IsOpenLocked(handle)) {
            return LOC_CLIENT_INVALID_HANDLE;
        }
        if (known) {
            qmiHandle = handle->qmiHandle;
            // Counted under the same lock hold as the open check, so a close either sees this
            // sender and waits for it, or has already made the check fail. Every path from here
            // must reach the decrement below.
            ++handle->senders;
        }
    }
    if (!known) {
        LOC_PRINT(TRACE_LEVEL_ERROR, "%s:%d] error invalid request");
        return LOC_CLIENT_INVALID_PARAMETER;
    }
    QMI_LOC_GENERIC_RESP_MSG resp{};
    // Sent without the lock, since it may block for the whole timeout and would otherwise stall
    // every other client and callback.
    const int rc = qmi_client_send_msg_sync(qmiHandle, reqId, length != 0 ? reqPayload : nullptr, length, &resp,
                                            sizeof resp, LOC_CLIENT_REQ_TIMEOUT_MS);
    locClientStatusEnumType status = LOC_CLIENT_GENERAL_FAILURE;
    if (rc != QMIC_OK) {
        LOC_PRINT(TRACE_LEVEL_ERROR, "%s:%d]: request 0x%x failed (%d)", reqId, rc);
    } else {
        status = locClientQmiResultToStatus(resp);
    }
    std::lock_guard lock(g_registryLock);
    // A registration sent later by the caller also lands here. Without this update the indication
    // callback would keep filtering by the old mask.
    if (status == LOC_CLIENT_SUCCESS && reqId == QMI_LOC_REG_EVENTS && reqPayload != nullptr) {
        handle->eventMask = static_cast<const QMI_LOC_REG_EVENTS_REQ_MSG*>(reqPayload)->event_reg_mask;
    }
    // The last use of the record by this sender. The closing thread cannot go on to free it until
    // the lock is released, and that lock is global, so unlocking does not touch the record.
    if (--handle->senders == 0 && handle->closing) {
        g_sendersLeft.notify_all();
    }
    return status;
}

locClientStatusEnumType locClientClose(locClientHandleType* pLocClientHandle)
{
    if (pLocClientHandle == nullptr) {
        return LOC_CLIENT_INVALID_PARAMETER;
    }
    LOC_CLIENT_RECORD* record = *pLocClientHandle;
    qmi_client_handle qmiHandle = 0;
    {
        std::lock_guard lock(g_registryLock);
        if (record == nullptr || !IsOpenLocked(record)) {
            return LOC_CLIENT_INVALID_HANDLE;
        }
        // Of two concurrent closes only the first gets past the check above; the second returns
        // LOC_CLIENT_INVALID_HANDLE.
        record->closing = true;
        qmiHandle = record->qmiHandle;
    }
    // Called without the lock, because callbacks and returning senders need it to finish. It comes
    // before the wait so that pending requests complete now and not at their timeout.
    const int rc = qmi_client_release(qmiHandle);
    {
        std::unique_lock lock(g_registryLock);
        g_sendersLeft.wait(lock, [record] { return record->senders == 0; });
        UnlinkLocked(record);
        std::memset(record, 0, sizeof *record);
    }
    std::free(record);
    *pLocClientHandle = nullptr;
    // A failed release is reported only after the record is gone and the handle cleared, so the
    // caller cannot repeat the close with it.
    if (rc != QMIC_OK) {
        LOC_PRINT(TRACE_LEVEL_ERROR, "%s:%d]: qmi_client_release failed (%d)", rc);
        return LOC_CLIENT_GENERAL_FAILURE;
    }
    return LOC_CLIENT_SUCCESS;
}
