// The fix engine's entries the core needs to run: the main LOC client
// (opened with the retry policy, reopened, deregistered and closed), the
// answer to configuration requests, the client table, the recovery gate and
// the answers during a recovery. Fix sessions and the fix worker are not
// here: their entries answer STATUS_NOT_IMPLEMENTED.
#include <cstring>

#include "client_table.h"
#include "gnss_power.h"
#include "gnss_trace.h"
#include "ioctl.h"
#include "services.h"

// Keeps the main LOC client open and offers the fix engine's entries to the rest of the driver
// through the GpsFixEngine table. GPSDriverQMILocInit remembers the device context, opens the
// client and creates the locks; the reopen, close and deregister entries work on the same handle.
// A configuration answer arrives in GpsMainRespIndCb, which stores its status and signals the
// event GpsWaitLocConfigResp waits on. GpsRecovering, read under its own lock, decides whether
// requests are diverted to the recovery answers.
std::atomic<locClientHandleType> GpsMainLocClient{nullptr};
std::atomic<BOOLEAN> GpsRecovering{FALSE};
// When this is 1, GpsPendListener signals the fix event for a newly pended GET_FIXDATA. Init and a
// session reset put it back to 0.
std::atomic<LONG> GpsFixAvailable{0};
WDFTIMER GpsFixSessionTimer = nullptr;
ULONG GpsDelayedStopFixReqTimer = 0;
UCHAR GpsSatelliteReport[GPS_SATELLITE_REPORT_BYTES];
CHAR GpsChipsetId[GPS_CHIPSET_ID_BYTES];
BOOLEAN GpsChipsetIdKnown = FALSE;
// A slot is NULL until GpsCreateLock fills it. GpsIsRecovering and the fix-lock pair test for that
// and go on unlocked.
WDFWAITLOCK GpsModuleLocks[GPS_MODULE_LOCKS];

namespace {

// Set by two init entries. GpsFixReopenLocClient and GpsWaitLocConfigResp take no device argument
// and depend on it, so neither may run before an init.
FDO_DATA* GpsFixFdo = nullptr;
// The LOC status of the last configuration request's response indication.
std::atomic<ULONG> GpsConfigRespStatus{0};

constexpr DWORD GPS_CONFIG_RESP_WAIT_MS = 3000;
// Takes the place of the answer when the wait runs out, so a missing answer goes through the same
// status mapping as a refusal.
constexpr ULONG GPS_LOC_STATUS_TIMEOUT = 6;

void GpsMainEventIndCb(locClientHandleType, uint32_t id, const void*, void*) {
    GNSS_TRACE(TRACE_LEVEL_VERBOSE, "main LOC client: event 0x%x", id);
}

// Configuration requests answer through their response indication, LOC
// status first; the waiter is GpsWaitLocConfigResp.
void GpsMainRespIndCb(locClientHandleType, uint32_t id, const void* payload, void* cookie) {
    auto* fdo = static_cast<FDO_DATA*>(cookie);
    // Other indications, and one without a payload, do not wake the waiter.
    if (id != QMI_LOC_SET_PREMIUM_SERVICES_CONFIG || payload == nullptr) return;
    uint32_t status = 0;
    std::memcpy(&status, payload, sizeof status);
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "main LOC client: configuration answered with LOC status %u", status);
    // The status is stored before the event is set, so the woken GpsWaitLocConfigResp reads this
    // answer and not the one before it.
    GpsConfigRespStatus = status;
    SetEvent(GpsEvent(fdo, GpsConfigResponseEventIndex));
}

void GpsMainErrorCb(locClientHandleType, uint32_t error, void*) {
    GNSS_TRACE(TRACE_LEVEL_ERROR, "main LOC client: service lost (%u)", error);
}

constexpr locClientCallbacksType kMainCallbacks = {sizeof(locClientCallbacksType), GpsMainEventIndCb,
                                                   GpsMainRespIndCb, GpsMainErrorCb};

locClientEventMaskType GpsMainClientMask() { return GpsWlanEnable ? GPS_MAIN_CLIENT_MASK_WLAN : GPS_MAIN_CLIENT_MASK; }

GpsRetryEnd GpsOpenMainClient(FDO_DATA* fdo) {
    locClientHandleType handle = nullptr;
    const GpsRetryEnd end = GpsOpenLocClientWithRetry(fdo, "main", GpsMainClientMask(), &kMainCallbacks, &handle, fdo);
    // Stored only on success; any other end leaves the handle as it was.
    if (end == GpsRetryEnd::Opened) GpsMainLocClient = handle;
    return end;
}

// Keeps a lock that already exists, so a repeated init does not replace one that another thread
// may hold. Created without attributes, the lock belongs to the driver object and outlives the
// device.
NTSTATUS GpsCreateLock(GPS_LOCK_SLOT slot) {
    if (GpsModuleLocks[slot] != nullptr) return STATUS_SUCCESS;
    return WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &GpsModuleLocks[slot]);
}

NTSTATUS GPSDriverQMILocInit(FDO_DATA* fdo) {
    GpsFixFdo = fdo;
    // The fix engine's state; the client table keeps the handles that are open.
    GpsFixAvailable = 0;
    GpsRecovering = FALSE;
    const GpsRetryEnd end = GpsOpenMainClient(fdo);
    // An exit signalled during the retries keeps a status of its own, apart from the other ways of
    // not getting the client open.
    if (end == GpsRetryEnd::ExitSignalled) return STATUS_INTERNAL_ERROR;
    if (end != GpsRetryEnd::Opened) return static_cast<NTSTATUS>(0xC0000183);
    for (GPS_LOCK_SLOT slot : {GpsFixLockSlot, GpsReportLockSlot, GpsSessionLockSlot}) {
        if (!NT_SUCCESS(GpsCreateLock(slot))) return static_cast<NTSTATUS>(0xC0000055);
    }
    return STATUS_SUCCESS;
}

void GpsFixResetSessionState() { GpsFixAvailable = 0; }

BOOLEAN GpsFixReopenLocClient() {
    // A client that is still open counts as success and leaves GpsRecovering alone; in this
    // function only a newly opened one clears it.
    if (GpsMainLocClient != nullptr) return TRUE;
    if (GpsOpenMainClient(GpsFixFdo) != GpsRetryEnd::Opened) return FALSE;
    GpsRecovering = FALSE;
    return TRUE;
}

BOOLEAN GpsFixCloseLocClient() {
    GpsCloseLocClient("main", GpsMainLocClient);
    // With the flags cleared, a LISTEN_AGNSS pended after the close does not trigger a dispatch
    // for something asked before it.
    AgnssPendingFlags = 0;
    return TRUE;
}

BOOLEAN GpsFixDeregisterEvents() { return GpsDeregisterLocEvents("main", GpsMainLocClient); }

BOOLEAN GpsFixStopTimer(WDFTIMER timer) {
    // TRUE waits for a running timer callback to finish, so this must not be called from that
    // callback, which would wait for itself.
    if (timer != nullptr) WdfTimerStop(timer, TRUE);
    return TRUE;
}

ULONG GpsFixCompletePendingOnD0Exit(FDO_DATA*) { return 0; }  // no fix session runs without the engine

// Leaves the request open; GpsEvtIoDeviceControl completes it with the returned status.
NTSTATUS GpsFixNotImplemented(ULONG code, WDFQUEUE, WDFREQUEST, PWDF_REQUEST_PARAMETERS) {
    GNSS_TRACE(TRACE_LEVEL_WARNING, "%s: no fix engine", GpsIoctlName(code));
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS GpsLkgNotImplemented(ULONG code, WDFQUEUE queue, WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters,
                              ULONG) {
    return GpsFixNotImplemented(code, queue, request, parameters);
}

NTSTATUS GpsInjectGsmCellInfo(WDFQUEUE, WDFREQUEST request, PWDF_REQUEST_PARAMETERS) {
    // GpsModuleCompletes lists this code, so the dispatcher does not complete the request
    // afterwards and it has to happen here.
    WdfRequestComplete(request, STATUS_NOT_IMPLEMENTED);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS GpsWaitLocConfigResp() {
    const HANDLE event = GpsEvent(GpsFixFdo, GpsConfigResponseEventIndex);
    const DWORD wait = WaitForSingleObject(event, GPS_CONFIG_RESP_WAIT_MS);
    // The event is manual reset: without this the next wait would return at once with the old
    // status.
    ResetEvent(event);
    return GpsLocStatusToNtStatus(wait == WAIT_OBJECT_0 ? GpsConfigRespStatus.load() : GPS_LOC_STATUS_TIMEOUT);
}

NTSTATUS GPSDriverRecoveryModuleInit(FDO_DATA* fdo) {
    const NTSTATUS status = GpsCreateLock(GpsRecoveryLockSlot);
    GpsRecovering = FALSE;
    std::memset(fdo->RecoveryBusy, 0, sizeof fdo->RecoveryBusy);
    return status;
}

ULONG GpsIsRecovering() {
    const WDFWAITLOCK lock = GpsModuleLocks[GpsRecoveryLockSlot];
    if (lock == nullptr) return GpsRecovering ? 1 : 0;
    // Wait locks are not recursive, so a caller must not already hold the recovery lock.
    WdfWaitLockAcquire(lock, nullptr);
    const ULONG recovering = GpsRecovering ? 1 : 0;
    WdfWaitLockRelease(lock);
    return recovering;
}

// Only chooses a status; the dispatcher completes the request with it, even for codes
// GpsModuleCompletes lists. Fix-session calls and NI responses are answered with success without
// reaching a module, while a code not named here, such as IOCTL_GNSS_CREATE_GEOFENCE, is rejected
// as invalid.
NTSTATUS GpsProcessIoctlWhileRecovering(ULONG code, WDFQUEUE, WDFREQUEST, PWDF_REQUEST_PARAMETERS) {
    switch (code) {
    case IOCTL_GNSS_SEND_PLATFORM_CAPABILITY:
    case IOCTL_GNSS_SEND_DRIVERCOMMAND:
    case IOCTL_GNSS_INJECT_AGNSS:
    case IOCTL_GNSS_SET_SUPL_HSLP:
    case IOCTL_GNSS_CONFIG_SUPL_CERT:
    case IOCTL_GNSS_SET_V2UPL_CONFIG:
    case IOCTL_GNSS_EXECUTE_CWTEST:
        return STATUS_DEVICE_OFF_LINE;
    case IOCTL_GNSS_START_FIXSESSION:
    case IOCTL_GNSS_MODIFY_FIXSESSION:
    case IOCTL_GNSS_STOP_FIXSESSION:
    case IOCTL_GNSS_RESPOND_NI:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS GPSDriverFixDataModuleInit(FDO_DATA* fdo) {
    GpsFixFdo = fdo;
    GpsLkgSessionId = 0;
    return STATUS_SUCCESS;
}

NTSTATUS GpsSetOrbitsVersionCheck() { return STATUS_SUCCESS; }  // nothing to check without the engine

ULONG GpsApplySensorConfig(ULONG) { return 0; }

// TRUE while no chipset id is known, and that is when GpsGetDeviceCapability consults
// IsDBTSupported.
BOOLEAN GpsCheckChipset(ULONG) { return GpsChipsetIdKnown ? FALSE : TRUE; }

}  // namespace

void GpsAcquireFixLock() {
    if (GpsModuleLocks[GpsFixLockSlot] != nullptr) WdfWaitLockAcquire(GpsModuleLocks[GpsFixLockSlot], nullptr);
}

void GpsReleaseFixLock() {
    if (GpsModuleLocks[GpsFixLockSlot] != nullptr) WdfWaitLockRelease(GpsModuleLocks[GpsFixLockSlot]);
}

// Filled by position, so the entries must keep the field order of GPS_FIX_ENGINE_SERVICES.
// Neighbours with the same signature, such as reopen and close, could be swapped without a compile
// error.
GPS_FIX_ENGINE_SERVICES GpsFixEngine = {
    GPSDriverQMILocInit,
    GpsFixResetSessionState,
    GpsFixReopenLocClient,
    GpsFixCloseLocClient,
    GpsFixDeregisterEvents,
    GpsFixStopTimer,
    GpsFixCompletePendingOnD0Exit,
    GpsFixNotImplemented,
    GpsLkgNotImplemented,
    GpsInjectGsmCellInfo,
    GpsClientTableAdd,
    GpsClientTableRemove,
    GpsWaitLocConfigResp,
    GPSDriverRecoveryModuleInit,
    GpsIsRecovering,
    GpsProcessIoctlWhileRecovering,
    GPSDriverFixDataModuleInit,
    GpsSetOrbitsVersionCheck,
    GpsApplySensorConfig,
    GpsCheckChipset,
};
