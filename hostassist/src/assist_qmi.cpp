// The QMI service layer: message records and their size tables, client
// creation and release, the synchronous send, the indication callback and
// the DSD client with its subscription binding and indication registration.
#include "assist_qmi.h"

#include "assist_qmi_messages.h"

#include <cstdlib>
#include <cstring>

namespace {

// Ties message ids to record sizes, opens the DSD client and carries messages both ways. A sender
// gets a record from AssistQmiMsgAlloc, fills in the request and gives it to AssistQmiSend, which
// also frees it. AssistDsdCreateClient waits for the service, opens the client, binds the
// subscription and registers for indications; these reach AssistQmiIndicationCallback, and an HTTP
// segment goes on to the worker in decoded form. An id without a table row can be neither
// allocated nor decoded.
struct MsgEntry {
    ULONG id;
    const char* name;
    ULONG requestSize;
    ULONG responseSize;
};

// For an indication the request size is that of the decoded structure and the response size is 0.
// AssistDsdIndicationHandler relies on that 0 to tell indications from requests, so a new row must
// keep to it.
const MsgEntry kDsdMessages[] = {
    {QMI_DSD_WLAN_AVAILABLE, "QMI_DSD_WLAN_AVAILABLE", sizeof(QMI_DSD_WLAN_AVAILABLE_REQ_MSG),
     sizeof(QMI_ASSIST_RESPONSE_MSG)},
    {QMI_DSD_WLAN_NOT_AVAILABLE, "QMI_DSD_WLAN_NOT_AVAILABLE", sizeof(QMI_DSD_WLAN_NOT_AVAILABLE_REQ_MSG),
     sizeof(QMI_ASSIST_RESPONSE_MSG)},
    {QMI_DSD_SYSTEM_STATUS_IND, "QMI_DSD_SYSTEM_STATUS_IND", sizeof(QMI_DSD_SYSTEM_STATUS_IND_MSG), 0},
    {QMI_DSD_BIND_SUBSCRIPTION, "QMI_DSD_BIND_SUBSCRIPTION", sizeof(QMI_DSD_BIND_SUBSCRIPTION_REQ_MSG),
     sizeof(QMI_ASSIST_RESPONSE_MSG)},
    {QMI_DSD_INDICATION_REGISTER, "QMI_DSD_INDICATION_REGISTER", sizeof(QMI_DSD_INDICATION_REGISTER_REQ_MSG),
     sizeof(QMI_ASSIST_RESPONSE_MSG)},
    {QMI_DSD_AP_ASST_HTTP_INFO_IND, "QMI_DSD_AP_ASST_HTTP_INFO_IND", sizeof(QMI_DSD_AP_ASST_HTTP_INFO_IND_MSG), 0},
    {QMI_DSD_NOTIFY_AP_ASST_HTTP_RESULT, "QMI_DSD_NOTIFY_AP_ASST_HTTP_RESULT",
     sizeof(QMI_DSD_NOTIFY_AP_ASST_HTTP_RESULT_REQ_MSG), sizeof(QMI_ASSIST_RESPONSE_MSG)},
};

const MsgEntry kDmsMessages[] = {
    {QMI_DMS_SET_AP_VERSION, "QMI_DMS_SET_AP_VERSION", sizeof(QMI_DMS_SET_AP_VERSION_REQ_MSG),
     sizeof(QMI_ASSIST_RESPONSE_MSG)},
};

// The table's length is part of its type, so a new row needs no count changed elsewhere.
template <size_t N>
const MsgEntry* Find(const MsgEntry (&table)[N], ULONG msgId) {
    for (const MsgEntry& e : table)
        if (e.id == msgId) return &e;
    return nullptr;
}

template <size_t N>
HRESULT Sizes(const MsgEntry (&table)[N], ULONG msgId, ULONG* requestSize, ULONG* responseSize) {
    // On this or an unknown id both outputs keep their old values, so callers must look at the
    // result first.
    if (requestSize == nullptr || responseSize == nullptr) return kAssistNullArgument;
    const MsgEntry* e = Find(table, msgId);
    if (e == nullptr) return kAssistUnknownMessage;
    *requestSize = e->requestSize;
    *responseSize = e->responseSize;
    return S_OK;
}

qmi_idl_service_object_type DsdObject() {
    return qmiDsd_get_service_object_v01(DSD_V01_IDL_MAJOR_VERS, DSD_V01_IDL_MINOR_VERS, QMI_IDL_LIB_VERSION);
}

// The modem's answer is only traced.
void AssistQmiResponseDispatch(const ASSIST_QMI_MSG* message) {
    const char* name = message->Kind == AssistServiceDsd ? HSRDSD_QmiToNameStr(message->MsgId)
                                                         : HSRDMS_QmiToNameStr(message->MsgId);
    // ResponseSize is the size from the table, not the number of bytes the modem sent; the test
    // leaves out messages that have no response record.
    if (message->Response == nullptr || message->ResponseSize < sizeof(QMI_ASSIST_RESPONSE_MSG)) return;
    const auto* response = static_cast<const QMI_ASSIST_RESPONSE_MSG*>(message->Response);
    // A refusal by the modem is only a warning here: AssistQmiSend still returns 0, because the
    // exchange itself took place.
    TraceEvents(response->result == 0 ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, kTraceQmi,
                "%s: modem result %u, error %u", name, response->result, response->error);
}

void AssistDsdIndicationHandler(ASSIST_QMI_CLIENT* client, ULONG msgId, const void* payload, ULONG length) {
    ULONG size = 0;
    ULONG unused = 0;
    // Known ids can be dropped too: QMI_DSD_WLAN_AVAILABLE has a row, but its response size is not
    // 0, so it is a request and no indication.
    if (AssistDsdGetMsgSizes(msgId, &size, &unused) != S_OK || unused != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "DSD indication %#x dropped: not one of ours", msgId);
        return;
    }
    // Zero-filled, so that whatever the decoder leaves unwritten reads as 0.
    void* decoded = std::calloc(1, size);
    if (decoded == nullptr) return;
    const int rc = qmi_client_message_decode(client->Handle, QMI_MSG_INDICATION, msgId, payload, length, decoded, size);
    if (rc != QMIC_OK) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "%s dropped: decode failed (%d)", HSRDSD_QmiToNameStr(msgId), rc);
    } else if (msgId == QMI_DSD_AP_ASST_HTTP_INFO_IND) {
        // Queued with the DSD client as first argument and the device, by
        // which the job finds the client current when it runs; the job frees
        // the copy.
        if (client->State != nullptr) {
            DEVICE_CONTEXT* ctx = CONTAINING_RECORD(client->State, DEVICE_CONTEXT, State);
            if (AssistQueueJob(ctx->Device, AssistHttpSegmentJob, decoded, reinterpret_cast<ULONG_PTR>(client),
                               reinterpret_cast<ULONG_PTR>(ctx->Device)))
                decoded = nullptr;
        }
    } else {
        TraceEvents(TRACE_LEVEL_VERBOSE, kTraceQmi, "%s decoded and dropped", HSRDSD_QmiToNameStr(msgId));
    }
    // Once the job has taken the structure over, the pointer is null and this does nothing; on a
    // failed decode, a refused job or another indication it frees the structure.
    std::free(decoded);
}

}  // namespace

HRESULT AssistDsdGetMsgSizes(ULONG msgId, ULONG* requestSize, ULONG* responseSize) {
    return Sizes(kDsdMessages, msgId, requestSize, responseSize);
}

HRESULT AssistDmsGetMsgSizes(ULONG msgId, ULONG* requestSize, ULONG* responseSize) {
    return Sizes(kDmsMessages, msgId, requestSize, responseSize);
}

const char* HSRDSD_QmiToNameStr(ULONG msgId) {
    const MsgEntry* e = Find(kDsdMessages, msgId);
    // Never null, so the result can go straight into a %s of a trace.
    return e != nullptr ? e->name : "UNKNOWN: Add MsgID to HSRDSD_QmiToNameStr(...).";
}

const char* HSRDMS_QmiToNameStr(ULONG msgId) {
    const MsgEntry* e = Find(kDmsMessages, msgId);
    return e != nullptr ? e->name : "UNKNOWN: Add MsgID to HSRDMS_QmiToNameStr(...).";
}

// On success the caller owns the record and passes it to AssistQmiSend or AssistQmiMsgFree. On
// failure *message is null, unless message itself was null.
HRESULT AssistQmiMsgAlloc(UCHAR kind, ULONG msgId, ASSIST_QMI_MSG** message) {
    if (message == nullptr) return kAssistNullArgument;
    *message = nullptr;
    ULONG requestSize = 0;
    ULONG responseSize = 0;
    HRESULT hr = kind == AssistServiceDsd   ? AssistDsdGetMsgSizes(msgId, &requestSize, &responseSize)
                 : kind == AssistServiceDms ? AssistDmsGetMsgSizes(msgId, &requestSize, &responseSize)
                                            : kAssistUnknownMessage;
    if (hr != S_OK) return hr;
    auto* m = static_cast<ASSIST_QMI_MSG*>(std::calloc(1, sizeof(ASSIST_QMI_MSG)));
    if (m == nullptr) return E_OUTOFMEMORY;
    m->MsgId = msgId;
    m->Kind = kind;
    m->RequestSize = requestSize;
    m->ResponseSize = responseSize;
    m->Request = requestSize != 0 ? std::calloc(1, requestSize) : nullptr;
    m->Response = responseSize != 0 ? std::calloc(1, responseSize) : nullptr;
    // A null buffer is an error only where the table asks for a size: an indication has no
    // response buffer and still succeeds.
    if ((requestSize != 0 && m->Request == nullptr) || (responseSize != 0 && m->Response == nullptr)) {
        // The record came zeroed, so a buffer that was not made is null and the free handles a
        // half-built record.
        AssistQmiMsgFree(m);
        return E_OUTOFMEMORY;
    }
    *message = m;
    return S_OK;
}

void AssistQmiMsgFree(ASSIST_QMI_MSG* message) {
    if (message == nullptr) return;
    std::free(message->Request);
    std::free(message->Response);
    std::free(message);
}

// Takes the message over on every path, a null client included, so the caller must not touch it
// afterwards. Past the null check the result is just 0 or 1; the QMI code itself appears only in
// the trace.
DWORD AssistQmiSend(ASSIST_QMI_CLIENT* client, ASSIST_QMI_MSG* message) {
    if (client == nullptr || message == nullptr) {
        AssistQmiMsgFree(message);
        return kAssistNullSendArgument;
    }
    const char* name = message->Kind == AssistServiceDsd ? HSRDSD_QmiToNameStr(message->MsgId)
                                                         : HSRDMS_QmiToNameStr(message->MsgId);
    // Stands when the client is not open: nothing is sent, and the message is traced and freed as
    // after a failed exchange.
    int rc = QMIC_ERR_INTERNAL;
    if (client->Handle != 0 && client->Connected == 1)
        rc = qmi_client_send_msg_sync(client->Handle, message->MsgId, message->Request, message->RequestSize,
                                      message->Response, message->ResponseSize, kAssistSendTimeoutMs);
    if (rc == QMIC_OK) {
        AssistQmiResponseDispatch(message);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "%s not exchanged: %d", name, rc);
    }
    AssistQmiMsgFree(message);
    return rc == QMIC_OK ? 0 : 1;
}

// Waits for the service, looks up an instance, opens the client and registers the error callback.
// A failure in the last step leaves client->Handle set, so the caller has to release the client
// after an error as well.
HRESULT AssistQmiClientInit(WDFDEVICE device, ASSIST_QMI_CLIENT* client, qmi_idl_service_object_type service) {
    if (service == nullptr) return kAssistNullArgument;
    qmic_os_params wait{};
    qmi_client_handle notifier = 0;
    int rc = qmi_client_notifier_init(service, &wait, &notifier);
    if (rc != QMIC_OK) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "service %#x: no notifier (%d)", service->service_id, rc);
        return E_FAIL;
    }
    // A stop ends the wait for the service too (and stays signalled for the
    // retry loop around it), so that leaving D0 is not held up by it.
    HANDLE stop = AssistGetState(device)->StopEvent;
    // The order fixes the results: WAIT_OBJECT_0 is the service and WAIT_OBJECT_0 + 1 the stop. If
    // both are signalled, the lower index wins; the client is then opened and the stop stays
    // signalled for the next wait.
    const HANDLE waits[] = {wait.event, stop};
    const DWORD waited = WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, kAssistServiceWaitMs);
    ResetEvent(wait.event);
    // The notifier serves only this wait, so it is released before the outcome is looked at,
    // whichever it was.
    qmi_client_release(notifier);
    if (waited == WAIT_OBJECT_0 + 1) {
        // The wait has just reset the event. Without this, AssistRetryAfter would sit out its full
        // delay and the loop would try again during the stop.
        SetEvent(stop);
        TraceEvents(TRACE_LEVEL_INFORMATION, kTraceQmi, "service %#x: wait ended by the stop", service->service_id);
        return WAIT_TIMEOUT;
    }
    if (waited != WAIT_OBJECT_0) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "service %#x not there within %u ms", service->service_id,
                    kAssistServiceWaitMs);
        return WAIT_TIMEOUT;
    }
    qmi_service_info info{};
    rc = qmi_client_get_service_instance(service, QMI_CLIENT_INSTANCE_ANY, &info);
    // The client is the data of the indication callback, so it must stay allocated until
    // qmi_client_release. Indications may arrive from here on, before Connected is set.
    if (rc == QMIC_OK) rc = qmi_client_init(&info, service, AssistQmiIndicationCallback, client, nullptr, &client->Handle);
    if (rc != QMIC_OK) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "service %#x: no client (%d)", service->service_id, rc);
        return E_FAIL;
    }
    rc = qmi_client_register_error_cb(client->Handle, AssistQmiErrorCallback, device);
    if (rc != QMIC_OK) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "service %#x: error callback not registered (%d)",
                    service->service_id, rc);
        return E_FAIL;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceQmi, "service %#x: client %u open", service->service_id, client->Handle);
    return S_OK;
}

// On the thread that read the message: DSD indications are copied and
// handled, every other indication is dropped undecoded.
void AssistQmiIndicationCallback(qmi_client_handle, uint32_t msgId, const void* payload, uint32_t length, void* data) {
    auto* client = static_cast<ASSIST_QMI_CLIENT*>(data);
    if (client == nullptr || client->Kind > AssistServiceDms) return;
    if (client->Kind != AssistServiceDsd) {
        TraceEvents(TRACE_LEVEL_VERBOSE, kTraceQmi, "DMS indication %#x dropped", msgId);
        return;
    }
    void* copy = nullptr;
    if (payload != nullptr && length != 0) {
        copy = std::malloc(length);
        if (copy == nullptr) return;
        std::memcpy(copy, payload, length);
    }
    // An empty indication goes on with a null pointer and length 0; it is left to the decoder
    // whether that is valid.
    AssistDsdIndicationHandler(client, msgId, copy, copy != nullptr ? length : 0);
    std::free(copy);
}

DWORD AssistDsdReleaseClient(ASSIST_QMI_CLIENT** slot) {
    // An empty slot is no error to worry about: callers may release twice, and the 1 only says
    // that there was nothing to do.
    if (slot == nullptr || *slot == nullptr) return 1;
    ASSIST_QMI_CLIENT* client = *slot;
    // Cleared before the handle is released, so that AssistQmiSend refuses this client from here
    // on.
    client->Connected = 0;
    if (client->Handle != 0) {
        // A failed release is only traced; the record is freed and the slot emptied all the same.
        const int rc = qmi_client_release(client->Handle);
        if (rc != QMIC_OK) TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "client %u release: %d", client->Handle, rc);
    }
    // Only a DSD client has its transaction's list set up, so other kinds must not reach this
    // call.
    if (client->Kind == AssistServiceDsd) AssistHttpClearTransaction(&client->Transaction);
    std::free(client);
    *slot = nullptr;
    return 0;
}

DWORD AssistDsdCreateClient(ASSIST_QMI_CLIENT** slot, WDFDEVICE device) {
    auto* client = static_cast<ASSIST_QMI_CLIENT*>(std::calloc(1, sizeof(ASSIST_QMI_CLIENT)));
    if (client == nullptr) return 1;
    client->Kind = AssistServiceDsd;
    client->State = AssistGetState(device);
    client->LastWlanReport = 2;
    // A zeroed list head is not an empty list, and the release after a failed open already hands
    // this transaction to AssistHttpClearTransaction.
    InitializeListHead(&client->Transaction.Headers);
    *slot = client;
    const HRESULT hr = AssistQmiClientInit(device, client, DsdObject());
    if (hr != S_OK) {
        // A client opened before a later step failed is released with it.
        AssistDsdReleaseClient(slot);
        return static_cast<DWORD>(hr);
    }
    // Must come before the two sends below, because AssistQmiSend sends nothing while Connected is
    // not 1.
    client->Connected = 1;

    ASSIST_QMI_MSG* message = nullptr;
    // If this message or the next cannot be allocated or exchanged, the client stays open and the
    // function still returns 0, so AssistDsdCreateClientWithRetry does not try again for it.
    if (AssistQmiMsgAlloc(AssistServiceDsd, QMI_DSD_BIND_SUBSCRIPTION, &message) == S_OK) {
        static_cast<QMI_DSD_BIND_SUBSCRIPTION_REQ_MSG*>(message->Request)->bind_subs = 1;
        message->Sync = 1;
        if (AssistQmiSend(client, message) != 0)
            TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "DSD subscription binding not exchanged");
    }
    if (AssistQmiMsgAlloc(AssistServiceDsd, QMI_DSD_INDICATION_REGISTER, &message) == S_OK) {
        auto* request = static_cast<QMI_DSD_INDICATION_REGISTER_REQ_MSG*>(message->Request);
        request->reg[QMI_DSD_REG_AP_ASST_HTTP] = {1, 1};
        message->Sync = 1;
        if (AssistQmiSend(client, message) != 0)
            TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "DSD indication registration not exchanged");
    }
    client->Transaction.RequestId = 0;
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceQmi, "DSD client bound and registered");
    return 0;
}

BOOL AssistRetryAfter(ASSIST_STATE* state, DWORD ms) {
    // TRUE only when the whole delay passed without a stop. A signalled stop, a failed wait or a
    // missing event all give FALSE and end the retries.
    return state->StopEvent != nullptr && WaitForSingleObject(state->StopEvent, ms) == WAIT_TIMEOUT;
}

// Keeps the worker busy until a client opens or the stop comes, so jobs queued meanwhile wait
// behind it.
DWORD AssistDsdCreateClientWithRetry(WDFDEVICE device) {
    ASSIST_STATE* state = AssistGetState(device);
    if (state->StopEvent == nullptr) return 1;
    for (;;) {
        // A failed open has released its client and emptied the slot, so the next round does not
        // overwrite a live one.
        const DWORD result = AssistDsdCreateClient(&state->DsdClient, device);
        if (result == 0) return 0;
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "DSD client attempt failed (%#x); next in %u ms", result,
                    kAssistRetryMs);
        // On a stop the error of the last attempt is returned, so the caller sees a failure and
        // not a success without a client.
        if (!AssistRetryAfter(state, kAssistRetryMs)) return result;
    }
}
