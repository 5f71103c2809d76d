// The serving network passed to the Wi-Fi driver, and the 5 GHz state
// exchanged between the Wi-Fi driver and the modem while the modem's COEX
// list holds entry 202, as NV5GHzPriority selects.
#include "coex_device.h"

#include <cstdlib>

namespace {

// Stands in whenever NV5GHzPriority cannot be read; Coex5GHzDecisionJob then takes its
// query-and-report path.
constexpr ULONG kPriorityDefault = 2;

// The numbers are labels, not a ranking: KindWcdma (4) wins over KindTdscdma (6) in
// CoexSelectServingRat.
enum ServingKind : ULONG {
    KindNone = 0,
    KindCdma = 1,
    KindHdr = 2,
    KindGsm = 3,
    KindWcdma = 4,
    KindLte = 5,
    KindTdscdma = 6,
    KindLteWithNr = 7,
    KindNr = 8
};

// The status is looked at only when its valid flag is set; any non-zero value counts as serving.
bool Serving(UCHAR valid, const QMI_NAS_SERVICE_STATUS& status) { return valid && status.srv_status != 0; }

// The system information of a 3GPP kind; NULL for the others.
const QMI_NAS_3GPP_SYS_INFO* SysInfoOf(const QMI_NAS_SYS_INFO* info, ULONG kind, UCHAR* valid) {
    switch (kind) {
    case KindGsm: *valid = info->gsm_sys_info_valid; return &info->gsm_sys_info;
    case KindWcdma: *valid = info->wcdma_sys_info_valid; return &info->wcdma_sys_info;
    case KindLte:
    case KindLteWithNr: *valid = info->lte_sys_info_valid; return &info->lte_sys_info;
    case KindTdscdma: *valid = info->tdscdma_sys_info_valid; return &info->tdscdma_sys_info;
    case KindNr: *valid = info->nr5g_sys_info_valid; return &info->nr5g_sys_info;
    default: *valid = 0; return nullptr;
    }
}

// A two-digit MNC comes with 0xFF in its third place: '0', '1', 0xFF becomes '0', '1', 0, which
// also ends the text in traces. The cast is needed because a signed char holding 0xFF compares as
// -1.
UCHAR Digit(char c) { return static_cast<UCHAR>(c) == 0xFF ? 0 : static_cast<UCHAR>(c); }

// Owns the response buffer that CoexReportWifiState allocated and must free it whatever the
// result. The modem's answer is only traced; nothing is sent again.
void ReportWifiStateResponse(qmi_client_handle, uint32_t, void* response, uint32_t, void*, int result) {
    const auto* r = static_cast<const QMI_COEX_WLAN_5GHZ_STATE_RESP_MSG*>(response);
    TraceEvents(result == QMIC_OK && r->resp.result == 0 ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, kTraceCoex,
                "COEX 5 GHz state answered: %d, result %u, error %u", result, r->resp.result, r->resp.error);
    std::free(response);
}

}  // namespace

// Each later test overrides the earlier ones, so the order of the lines is the ranking, from CDMA
// up to NR. With GSM and LTE both serving, kind goes from 3 to 5 and LTE is returned.
ULONG CoexSelectServingRat(const QMI_NAS_SYS_INFO* info) {
    ULONG kind = KindNone;
    const bool cdma = Serving(info->cdma_srv_status_valid, info->cdma_srv_status);
    if (cdma) kind = KindCdma;
    // HDR replaces CDMA unless CDMA has status 2 and HDR does not. CDMA 2 with HDR 1 stays CDMA;
    // CDMA 2 with HDR 2, or 1 with 1, gives HDR.
    if (Serving(info->hdr_srv_status_valid, info->hdr_srv_status) &&
        !(cdma && info->cdma_srv_status.srv_status == 2 && info->hdr_srv_status.srv_status != 2))
        kind = KindHdr;
    if (Serving(info->gsm_srv_status_valid, info->gsm_srv_status)) kind = KindGsm;
    if (Serving(info->tdscdma_srv_status_valid, info->tdscdma_srv_status)) kind = KindTdscdma;
    if (Serving(info->wcdma_srv_status_valid, info->wcdma_srv_status)) kind = KindWcdma;
    if (Serving(info->lte_srv_status_valid, info->lte_srv_status)) kind = KindLte;
    if (Serving(info->nr5g_srv_status_valid, info->nr5g_srv_status)) kind = KindNr;
    // Only plain LTE is raised, and only when both fields are valid, endc_available is non-zero
    // and restrict_dcnr is 0. If NR already won, this is skipped.
    if (kind == KindLte && info->endc_available_valid && info->endc_available != 0 && info->restrict_dcnr_valid &&
        info->restrict_dcnr == 0)
        kind = KindLteWithNr;
    return kind;
}

// Returns an all-zero COEX_PLMN, with Valid 0, when the selected kind has no 3GPP record or that
// record carries no network id. It does not fall back to another kind that is also serving.
COEX_PLMN CoexPlmnFromSysInfo(const QMI_NAS_SYS_INFO* info) {
    COEX_PLMN plmn{};
    UCHAR valid = 0;
    const QMI_NAS_3GPP_SYS_INFO* sys = SysInfoOf(info, CoexSelectServingRat(info), &valid);
    if (sys == nullptr || !valid || !sys->network_id_valid) return plmn;
    plmn.Valid = sys->network_id_valid;
    for (int i = 0; i < 3; ++i) {
        plmn.Mcc[i] = Digit(sys->mcc[i]);
        plmn.Mnc[i] = Digit(sys->mnc[i]);
    }
    return plmn;
}

// Returns 1 when the entry is listed, 0 when the list lacks it, and -1 when the indication says
// nothing usable. OnCoexList ignores -1, so a partial message does not read as the entry having
// left.
int CoexParseCoexIndication(const QMI_COEX_LIST_IND_MSG* indication) {
    if (!indication->active_valid || indication->active == 0 || !indication->entries_valid) return -1;
    // The length comes from the message, so it is capped at the size of the array before the loop.
    const uint32_t count = indication->entries_len < QMI_COEX_LIST_MAX ? indication->entries_len : QMI_COEX_LIST_MAX;
    for (uint32_t i = 0; i < count; ++i)
        if (indication->entries[i].id == kCoexEntryId) return 1;
    return 0;
}

// With onlyPresent FALSE both types are tried whatever their presence flags say, as OnSysInfo
// does; the serving network job passes TRUE and skips absent ones.
void CoexSendPlmnToWifi(nrcoex_mgr_context_type* ctx, const COEX_PLMN& plmn, BOOL onlyPresent) {
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceCoex, "serving network %u %.3s/%.3s", plmn.Valid,
                reinterpret_cast<const char*>(plmn.Mcc), reinterpret_cast<const char*>(plmn.Mnc));
    if (!onlyPresent || ctx->Type1Present) CoexSendIoctl(ctx, IOCTL_COEX_SET_SERVING_PLMN, &plmn, nullptr, CoexWifiType1);
    if (!onlyPresent || ctx->Type2Present) CoexSendIoctl(ctx, IOCTL_COEX_SET_SERVING_PLMN, &plmn, nullptr, CoexWifiType2);
}

// TRUE means the request was sent, not that the modem accepted it; that shows up later in
// ReportWifiStateResponse.
BOOL CoexReportWifiState(nrcoex_mgr_context_type* ctx, UCHAR value) {
    const qmi_client_handle handle = ctx->Clients[CoexSlotCoex].Handle;
    if (handle == 0) return FALSE;
    QMI_COEX_WLAN_5GHZ_STATE_REQ_MSG request{};
    request.state = value != 0 ? 1 : 0;
    request.entry_id_valid = 1;
    request.entry_id = kCoexEntryId;
    // On the heap because the answer arrives after this function has returned. Once the send is
    // accepted the callback frees it; when the send is refused no callback comes, so it is freed
    // below.
    void* response = std::calloc(1, sizeof(QMI_COEX_WLAN_5GHZ_STATE_RESP_MSG));
    if (response == nullptr) return FALSE;
    void* txn = nullptr;
    const int rc = qmi_client_send_msg_async(handle, QMI_COEX_WLAN_5GHZ_STATE, &request, sizeof request, response,
                                             sizeof(QMI_COEX_WLAN_5GHZ_STATE_RESP_MSG), ReportWifiStateResponse,
                                             nullptr, &txn);
    if (rc != QMIC_OK) {
        std::free(response);
        TraceEvents(TRACE_LEVEL_WARNING, kTraceCoex, "COEX 5 GHz state {%u, %u} refused (%d)", request.state,
                    kCoexEntryId, rc);
        return FALSE;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceCoex, "COEX 5 GHz state {%u, %u} sent", request.state, kCoexEntryId);
    return TRUE;
}

// Without the entry, 5 GHz is set to 1 and the registry is not read. With it, priority 1 sets 5
// GHz to 0, priority 2 exchanges states with the modem, and any other value does nothing.
void Coex5GHzDecisionJob(PVOID context, ULONG_PTR, ULONG_PTR) {
    auto* ctx = static_cast<nrcoex_mgr_context_type*>(context);
    if (!ctx->EntryPresent) {
        CoexSetWifi5GHz(ctx, 1);
        return;
    }
    ULONG priority = kPriorityDefault;
    // The default is assigned again so that nothing depends on what a failed query left in the
    // variable.
    if (!NT_SUCCESS(CoexRegistryQueryULong(ctx->Device, nullptr, nullptr, u"NV5GHzPriority", &priority)))
        priority = kPriorityDefault;
    TraceEvents(TRACE_LEVEL_INFORMATION, kTraceCoex, "entry %u present, NV5GHzPriority %u", kCoexEntryId, priority);
    if (priority == 1) {
        CoexSetWifi5GHz(ctx, 0);
    } else if (priority == 2) {
        CoexQueryWifi5GHz(ctx, 0);
        // WifiState is read after the first query. Only a non-zero state is reported here, as 0; a
        // zero state is left to Coex5GHzStateJob.
        if (ctx->WifiState != 0) CoexReportWifiState(ctx, 0);
        CoexQueryWifi5GHz(ctx, 1);
    }
}

void Coex5GHzStateJob(PVOID context, ULONG_PTR, ULONG_PTR) {
    auto* ctx = static_cast<nrcoex_mgr_context_type*>(context);
    // The modem gets the inverse of the Wi-Fi state: a WifiState of 3 is reported as 0, and 0 is
    // reported as 1.
    CoexReportWifiState(ctx, ctx->WifiState != 0 ? 0 : 1);
    // Ends with the same query as the decision job's priority 2 path, so the Wi-Fi driver is asked
    // again after each report.
    CoexQueryWifi5GHz(ctx, 1);
}
