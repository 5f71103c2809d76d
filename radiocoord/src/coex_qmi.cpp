// The NAS and COEX clients: waiting for each service, opening, the error
// callback, indications, releasing, and the indication registrations.
#include "coex_device.h"

#include <cstdlib>
#include <initializer_list>

namespace {

// Limits one round of waiting in CoexWaitForService, not the whole wait.
constexpr DWORD kServiceWaitMs = 30000;
constexpr uint32_t kSendTimeoutMs = 5000;
constexpr uint64_t kSysInfoReportMask = 4;

// Every slot other than NAS gets the COEX object. The result can be NULL, which CoexOpenClients
// checks before using it.
qmi_idl_service_object_type ServiceObject(ULONG slot) {
    return slot == CoexSlotNas ? qmiNas_get_service_object_v01(NAS_V01_IDL_MAJOR_VERS, NAS_V01_IDL_MINOR_VERS,
                                                                QMI_IDL_LIB_VERSION)
                               : qmiCoex_get_service_object_v01(COEX_V01_IDL_MAJOR_VERS, COEX_V01_IDL_MINOR_VERS,
                                                                QMI_IDL_LIB_VERSION);
}

const char* SlotName(ULONG slot) { return slot == CoexSlotNas ? "NAS" : "COEX"; }

// Waits rounds of up to 30 s for the service to be announced and listed.
BOOL CoexWaitForService(qmi_idl_service_object_type service, qmi_service_info* info) {
    qmic_os_params wait{};
    qmi_client_handle notifier = 0;
    int rc = qmi_client_notifier_init(service, &wait, &notifier);
    if (rc != QMIC_OK) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "service %#x: no notifier (%d)", service->service_id, rc);
        return FALSE;
    }
    BOOL found = FALSE;
    while (WaitForSingleObject(wait.event, kServiceWaitMs) == WAIT_OBJECT_0) {
        // Reset before the lookup, not after, so an announcement that comes during the lookup sets
        // the event again and starts another round.
        ResetEvent(wait.event);
        // A signal alone is not enough, as the service may not be listed yet. Each signal starts a
        // fresh 30 s: one at 20 s without an instance extends the wait to 50 s.
        if (qmi_client_get_service_instance(service, QMI_CLIENT_INSTANCE_ANY, info) == QMIC_OK) {
            found = TRUE;
            break;
        }
    }
    qmi_client_release(notifier);
    if (!found)
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "service %#x not there within %u ms", service->service_id,
                    kServiceWaitMs);
    return found;
}

// Stop must be queued before start: CoexOpenClients skips a client whose handle is still set, and
// the stop job clears it. The pending Wi-Fi request is cancelled after both are queued. The
// argument is the WDFDEVICE given at registration.
void CoexQmiErrorCallback(qmi_client_handle, int error, void* device) {
    nrcoex_mgr_context_type* ctx = CoexGetContext(static_cast<WDFDEVICE>(device));
    TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "service gone (%d): stop and start again", error);
    CoexQueueJob(ctx, CoexStopJob);
    CoexQueueJob(ctx, CoexStartJob);
    CoexCancelAsyncIoctl(ctx);
}

void OnCoexList(nrcoex_mgr_context_type* ctx, qmi_client_handle handle, const void* payload, uint32_t length) {
    QMI_COEX_LIST_IND_MSG indication;
    const int rc = qmi_client_message_decode(handle, QMI_MSG_INDICATION, QMI_COEX_LIST_IND, payload, length,
                                             &indication, sizeof indication);
    if (rc != QMIC_OK) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "COEX list indication not decoded (%d)", rc);
        return;
    }
    const int present = CoexParseCoexIndication(&indication);
    // Only a change goes further. With EntryPresent 0, a first list holding the entry gives 1 and
    // queues the job; the same list again gives 1 against 1 and is dropped, as is an undecided -1.
    if (present < 0 || present == ctx->EntryPresent) return;
    // Stored before the job is queued, because Coex5GHzDecisionJob reads the field and not the
    // indication.
    ctx->EntryPresent = static_cast<UCHAR>(present);
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceCoex, "entry %u %s the modem's list", kCoexEntryId,
                present ? "joins" : "leaves");
    CoexQueueJob(ctx, Coex5GHzDecisionJob);
}

// Sends the serving network itself, on this thread.
void OnSysInfo(nrcoex_mgr_context_type* ctx, qmi_client_handle handle, const void* payload, uint32_t length) {
    auto* info = static_cast<QMI_NAS_SYS_INFO*>(std::calloc(1, sizeof(QMI_NAS_SYS_INFO)));
    if (info == nullptr) return;
    const int rc = qmi_client_message_decode(handle, QMI_MSG_INDICATION, QMI_NAS_SYS_INFO_IND, payload, length, info,
                                             sizeof *info);
    if (rc != QMIC_OK) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "NAS system information not decoded (%d)", rc);
    } else {
        const COEX_PLMN plmn = CoexPlmnFromSysInfo(info);
        if (plmn.Valid) {
            // Only a valid network replaces the stored one, so an indication without service keeps
            // the last known network. FALSE sends it to both types, whatever their presence flags
            // say.
            ctx->Plmn = plmn;
            CoexSendPlmnToWifi(ctx, plmn, FALSE);
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, kTraceCoex, "NAS system information without a serving network");
        }
    }
    std::free(info);
}

void CoexQmiIndicationCallback(qmi_client_handle handle, uint32_t msgId, const void* payload, uint32_t length,
                               void* data) {
    auto* client = static_cast<COEX_QMI_CLIENT*>(data);
    // The handle is compared because an indication can arrive before CoexOpenClients has stored
    // it, or after a release has set it to 0; both are dropped.
    if (client == nullptr || client->Context == nullptr || handle != client->Handle) return;
    nrcoex_mgr_context_type* ctx = client->Context;
    // The client is tested along with the message id, since each service numbers its own messages
    // and an id alone does not identify one.
    if (client == &ctx->Clients[CoexSlotCoex] && msgId == QMI_COEX_LIST_IND) OnCoexList(ctx, handle, payload, length);
    else if (client == &ctx->Clients[CoexSlotNas] && msgId == QMI_NAS_SYS_INFO_IND) OnSysInfo(ctx, handle, payload, length);
    else TraceEvents(TRACE_LEVEL_VERBOSE, kTraceQmi, "indication %#x dropped", msgId);
}

// FALSE when the exchange failed; the modem's result is traced only.
BOOL SendSync(qmi_client_handle handle, const char* name, uint32_t msgId, const void* request, uint32_t size) {
    QMI_COEX_RESPONSE_MSG response{};
    const int rc = qmi_client_send_msg_sync(handle, msgId, request, size, &response, sizeof response, kSendTimeoutMs);
    if (rc != QMIC_OK) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "%s not exchanged (%d)", name, rc);
        return FALSE;
    }
    TraceEvents(response.result == 0 ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, kTraceQmi,
                "%s: modem result %u, error %u", name, response.result, response.error);
    return TRUE;
}

}  // namespace

// Returns a mask with bit 1 << slot set for each open client. A failure in one slot moves on to
// the next, so the two services open independently.
ULONG CoexOpenClients(nrcoex_mgr_context_type* ctx) {
    ULONG open = 0;
    for (ULONG slot : {CoexSlotNas, CoexSlotCoex}) {
        COEX_QMI_CLIENT* client = &ctx->Clients[slot];
        qmi_idl_service_object_type service = ServiceObject(slot);
        if (service == nullptr) {
            TraceEvents(TRACE_LEVEL_ERROR, kTraceQmi, "no %s service object", SlotName(slot));
            continue;
        }
        // Already open: counted in the mask without waiting for the service, which keeps a
        // repeated start job short.
        if (client->Handle != 0) {
            open |= 1u << slot;
            continue;
        }
        qmi_service_info info{};
        if (!CoexWaitForService(service, &info)) continue;
        // Set before qmi_client_init, because the indication callback reads it. CoexReleaseClient
        // also takes a NULL context to mean there is nothing to release.
        client->Context = ctx;
        qmic_os_params os{};
        qmi_client_handle handle = 0;
        const int rc = qmi_client_init(&info, service, CoexQmiIndicationCallback, client, &os, &handle);
        if (rc != QMIC_OK) {
            TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "%s client not opened (%d)", SlotName(slot), rc);
            continue;
        }
        client->Handle = handle;
        // Only the first client opened registers the callback. The exchange makes the test and the
        // set one step, and CoexReleaseClients clears the flag so that the next opening registers
        // again.
        if (InterlockedCompareExchange(&ctx->ErrorCallbackRegistered, 1, 0) == 0)
            qmi_client_register_error_cb(handle, CoexQmiErrorCallback, ctx->Device);
        // From here on CoexReleaseClient will release the client; while Released is 1 it does
        // nothing.
        InterlockedExchange(&client->Released, 0);
        open |= 1u << slot;
        TraceEvents(TRACE_LEVEL_INFORMATION, kTraceQmi, "%s client %u open", SlotName(slot), handle);
    }
    return open;
}

// TRUE when this call released the client.
BOOL CoexReleaseClient(COEX_QMI_CLIENT* client) {
    nrcoex_mgr_context_type* ctx = client->Context;
    if (ctx == nullptr) return FALSE;  // never opened
    // A removal callback and the stop job can both get here for the same client. The lock lets one
    // finish first, and the other then sees Released as 1.
    EnterCriticalSection(&ctx->ClientLock);
    const qmi_client_handle handle = client->Handle;
    // Starts as an error, so a client that is not open or was already released gives FALSE.
    int rc = QMIC_ERR_INVALID_CLIENT;
    if (client->Released == 0 && handle != 0) {
        rc = qmi_client_release(handle);
        // State changes only after a successful release; otherwise the handle stays and a later
        // call can try again. Clearing IndicationsRegistered makes the next client register anew,
        // since registrations belong to the old handle.
        if (rc == QMIC_OK) {
            client->Handle = 0;
            InterlockedExchange(&client->Released, 1);
            InterlockedExchange(&client->IndicationsRegistered, 0);
        }
        TraceEvents(rc == QMIC_OK ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, kTraceQmi,
                    "client %u release: %d", handle, rc);
    }
    LeaveCriticalSection(&ctx->ClientLock);
    return rc == QMIC_OK;
}

// Releasing either client clears the error callback flag, while a call that releases nothing
// leaves it alone. The removal of type 1 bypasses this function, so the flag survives that.
void CoexReleaseClients(nrcoex_mgr_context_type* ctx) {
    for (ULONG slot : {CoexSlotNas, CoexSlotCoex})
        if (CoexReleaseClient(&ctx->Clients[slot])) InterlockedExchange(&ctx->ErrorCallbackRegistered, 0);
}

// Does nothing without an open client or when it is already registered, so repeated start jobs
// send nothing twice. Of the three switches, only the system information one is turned on; it
// brings the indications OnSysInfo handles.
void CoexRegisterNasIndicationsJob(PVOID context, ULONG_PTR, ULONG_PTR) {
    auto* ctx = static_cast<nrcoex_mgr_context_type*>(context);
    COEX_QMI_CLIENT* nas = &ctx->Clients[CoexSlotNas];
    const qmi_client_handle handle = nas->Handle;
    if (handle == 0 || nas->IndicationsRegistered) return;
    QMI_NAS_INDICATION_REGISTER_REQ_MSG reg{};
    *NasRegisterSwitch(&reg, kNasRegSystemSelection) = {1, 0};
    *NasRegisterSwitch(&reg, kNasRegServingSystem) = {1, 0};
    *NasRegisterSwitch(&reg, kNasRegSysInfo) = {1, 1};
    if (!SendSync(handle, "NAS indication registration", QMI_NAS_INDICATION_REGISTER, &reg, sizeof reg)) return;
    QMI_NAS_SYS_INFO_REPORT_MASK_REQ_MSG mask{kSysInfoReportMask};
    if (!SendSync(handle, "NAS report mask", QMI_NAS_SYS_INFO_REPORT_MASK, &mask, sizeof mask)) return;
    // Set only after both exchanges went through. If the second failed, the next start job sends
    // both again.
    InterlockedExchange(&nas->IndicationsRegistered, 1);
}

// Asks for the list indications that OnCoexList handles. A failed exchange leaves the flag at 0,
// so a later start job tries again.
void CoexRegisterCoexIndicationsJob(PVOID context, ULONG_PTR, ULONG_PTR) {
    auto* ctx = static_cast<nrcoex_mgr_context_type*>(context);
    COEX_QMI_CLIENT* coex = &ctx->Clients[CoexSlotCoex];
    const qmi_client_handle handle = coex->Handle;
    if (handle == 0 || coex->IndicationsRegistered) return;
    QMI_COEX_INDICATION_REGISTER_REQ_MSG reg{};
    reg.reg[kCoexRegListIndex] = {1, 1};
    if (SendSync(handle, "COEX indication registration", QMI_COEX_INDICATION_REGISTER, &reg, sizeof reg))
        InterlockedExchange(&coex->IndicationsRegistered, 1);
}

// Fetches the current network once, since indications may only report later changes. Unlike
// OnSysInfo it stores and sends the result even when it is not valid, and only to the types that
// are present.
void CoexSendServingPlmnJob(PVOID context, ULONG_PTR, ULONG_PTR) {
    auto* ctx = static_cast<nrcoex_mgr_context_type*>(context);
    const qmi_client_handle handle = ctx->Clients[CoexSlotNas].Handle;
    if (handle == 0) return;
    auto* response = static_cast<QMI_NAS_GET_SYS_INFO_RESP_MSG*>(std::calloc(1, sizeof(QMI_NAS_GET_SYS_INFO_RESP_MSG)));
    if (response == nullptr) return;
    const int rc = qmi_client_send_msg_sync(handle, QMI_NAS_GET_SYS_INFO, nullptr, 0, response, sizeof *response,
                                            kSendTimeoutMs);
    // The zeroed buffer lets the trace read the result field even when the exchange failed and
    // nothing was written there.
    if (rc != QMIC_OK || response->resp.result != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, kTraceQmi, "NAS system information not had (%d, result %u)", rc,
                    response->resp.result);
    } else {
        ctx->Plmn = CoexPlmnFromSysInfo(&response->info);
        CoexSendPlmnToWifi(ctx, ctx->Plmn, TRUE);
    }
    std::free(response);
}
