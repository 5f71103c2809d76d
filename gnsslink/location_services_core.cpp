// The location services' entries the core needs to run: the NI and
// geofence LOC clients (opened with the retry policy, reopened,
// deregistered and closed). The modules themselves are not here: their
// inits succeed and trace, their queries answer "not known" and their IOCTL
// handlers STATUS_NOT_IMPLEMENTED.
#include "gnss_power.h"
#include "gnss_trace.h"
#include "ioctl.h"
#include "services.h"

// Fills the function table through which the power code starts, resumes and shuts down the
// location services. Only the NI and geofence entries do real work: their inits store the device
// context and open a LOC client, the resume entries open it again, and the shutdown entries
// deregister its events and then close it. Both go through the same helpers, which take a
// GPS_SERVICE_CLIENT holding the name and the handle. The address of that record is also the
// callback cookie, which is how a shared callback knows its client.
std::atomic<ULONG> AgnssPendingFlags{0};
std::atomic<ULONG> GpsIntDownloadState{0};
std::atomic<ULONG> GpsDtSessionId{0};
GPS_QUEUE* GpsNiMessageQueue = nullptr;
GPS_QUEUE* GpsGeofenceMessageQueue = nullptr;
WDFTIMER GpsAgnssPositionTimer = nullptr;
WDFTIMER GpsOrbitsTimers[GPS_ORBITS_TIMERS] = {};

namespace {

// Stored by the time injection, NI and geofence inits and read by GpsServiceOpen, whose retry loop
// needs the exit event and the device state. A reopen on resume relies on an init having run
// before.
FDO_DATA* GpsServicesFdo = nullptr;

// One of the two LOC clients of the location services.
struct GPS_SERVICE_CLIENT {
    const char* name;
    // Null means closed. GpsCloseLocClient swaps null in atomically, so two closes cannot release
    // the same handle.
    std::atomic<locClientHandleType> handle;
};
// Both records have static storage, so the cookie handed to the LOC library stays valid for as
// long as callbacks can arrive.
GPS_SERVICE_CLIENT GpsNiClient{"NI", nullptr};
GPS_SERVICE_CLIENT GpsGeofenceClient{"geofence", nullptr};

// The cookie is the record passed at the open. The payload is not read; the event is only traced.
void GpsServiceEventIndCb(locClientHandleType, uint32_t id, const void*, void* cookie) {
    GNSS_TRACE(TRACE_LEVEL_VERBOSE, "%s LOC client: event 0x%x", static_cast<GPS_SERVICE_CLIENT*>(cookie)->name, id);
}

void GpsServiceRespIndCb(locClientHandleType, uint32_t id, const void*, void* cookie) {
    GNSS_TRACE(TRACE_LEVEL_VERBOSE, "%s LOC client: answer 0x%x", static_cast<GPS_SERVICE_CLIENT*>(cookie)->name, id);
}

// The handle is left as it is, so GpsServiceOpen opens a new client only after a close has set it
// to null.
void GpsServiceErrorCb(locClientHandleType, uint32_t error, void* cookie) {
    GNSS_TRACE(TRACE_LEVEL_ERROR, "%s LOC client: service lost (%u)", static_cast<GPS_SERVICE_CLIENT*>(cookie)->name,
               error);
}

// One callback table serves both clients, since the cookie tells them apart.
constexpr locClientCallbacksType kServiceCallbacks = {sizeof(locClientCallbacksType), GpsServiceEventIndCb,
                                                      GpsServiceRespIndCb, GpsServiceErrorCb};

// An open client is answered with TRUE and no second open, so init and resume can share this
// helper. It may block for the whole retry policy: with 5 attempts, that is up to 4 delays between
// them.
BOOLEAN GpsServiceOpen(GPS_SERVICE_CLIENT& client, locClientEventMaskType mask) {
    if (client.handle != nullptr) return TRUE;
    // The open writes to a local, and the shared handle is set only after success, so a failed
    // open leaves it null.
    locClientHandleType handle = nullptr;
    if (GpsOpenLocClientWithRetry(GpsServicesFdo, client.name, mask, &kServiceCallbacks, &handle, &client) !=
        GpsRetryEnd::Opened) {
        return FALSE;
    }
    client.handle = handle;
    return TRUE;
}

// Gives 1 only when the request was sent successfully; a closed client gives 0.
ULONG GpsServiceDeregister(GPS_SERVICE_CLIENT& client) {
    return GpsDeregisterLocEvents(client.name, client.handle) ? 1 : 0;
}

// Gives 1 even when no client was open, because the close reports nothing back.
ULONG GpsServiceClose(GPS_SERVICE_CLIENT& client) {
    GpsCloseLocClient(client.name, client.handle);
    return 1;
}

// Evaluated at each open, so a change of GpsWlanEnable reaches the service with the next reopen.
locClientEventMaskType GpsGeofenceMask() {
    return GpsWlanEnable ? GPS_GEOFENCE_CLIENT_MASK_WLAN : GPS_GEOFENCE_CLIENT_MASK;
}

NTSTATUS GpsModuleUp(const char* module) {
    GNSS_TRACE(TRACE_LEVEL_INFORMATION, "%s module up", module);
    return STATUS_SUCCESS;
}

// First row of the module table in GpsRunModuleInits, so the device context is normally stored
// before a LOC client is opened.
NTSTATUS GpsTimeInjectInit(FDO_DATA* fdo) {
    GpsServicesFdo = fdo;
    return GpsModuleUp("time injection");
}
NTSTATUS GpsOrbitsInit(FDO_DATA*) { return GpsModuleUp("predicted orbits"); }
NTSTATUS GpsPositionInjectInit(FDO_DATA*) { return GpsModuleUp("position injection"); }
NTSTATUS GpsAgnssInit(FDO_DATA*) { return GpsModuleUp("AGNSS"); }
NTSTATUS GpsCmdInit(FDO_DATA*) { return GpsModuleUp("driver command"); }
NTSTATUS GpsAtlInit(FDO_DATA*) { return GpsModuleUp("location server connection"); }
NTSTATUS GpsDtInit(FDO_DATA*) { return GpsModuleUp("distance tracking"); }
NTSTATUS GpsBreadcrumbInit(FDO_DATA*) { return GpsModuleUp("breadcrumbing"); }

// Any end of the retry loop other than success becomes STATUS_INTERNAL_ERROR, on which
// GpsRunInitStep ends the initialisation.
NTSTATUS GPSDriverNIModuleInit(FDO_DATA* fdo) {
    GpsServicesFdo = fdo;
    return GpsServiceOpen(GpsNiClient, GPS_NI_CLIENT_MASK) ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

// Last row of the module table, so a failure here comes after the NI client is already open; the
// shutdown closes that one.
NTSTATUS GPSDriverGeofenceModuleInit(FDO_DATA* fdo) {
    GpsServicesFdo = fdo;
    return GpsServiceOpen(GpsGeofenceClient, GpsGeofenceMask()) ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR;
}

NTSTATUS GpsApplyGtpWwanSetting() { return STATUS_SUCCESS; }
NTSTATUS GpsAgnssCreatePositionWorkItem(FDO_DATA*) { return STATUS_SUCCESS; }
void initGpsHs(FDO_DATA*) { GpsModuleUp("data connection"); }

NTSTATUS GpsDtResumeSession() { return STATUS_SUCCESS; }
NTSTATUS GpsBreadcrumbResume() { return STATUS_SUCCESS; }
ULONG GpsAgnssResume() { return 1; }
NTSTATUS GpsOrbitsSchedulerResume(WDFDEVICE) { return STATUS_SUCCESS; }
// On resume the shutdown has already closed the client, so this opens a new one. FALSE makes the
// resume work item stop before it starts the queues.
BOOLEAN GpsNiOpenLocClient() { return GpsServiceOpen(GpsNiClient, GPS_NI_CLIENT_MASK); }
BOOLEAN GpsGeofenceReopenLocClient() { return GpsServiceOpen(GpsGeofenceClient, GpsGeofenceMask()); }

void GpsWifiUnregisterNotifications() {}
ULONG GpsAgnssStopTimer(WDFTIMER) { return 0; }
ULONG GpsNiDeregisterEvents() { return GpsServiceDeregister(GpsNiClient); }
ULONG GpsGeofenceDeregisterEvents() { return GpsServiceDeregister(GpsGeofenceClient); }
ULONG GpsAgnssSuspend() { return 1; }
ULONG GpsNiCloseLocClient() { return GpsServiceClose(GpsNiClient); }
ULONG GpsGeofenceCloseLocClient() { return GpsServiceClose(GpsGeofenceClient); }

// Only returns the status and leaves the request uncompleted, unlike the variant below.
NTSTATUS GpsServiceNotImplemented(ULONG code, WDFQUEUE, WDFREQUEST, PWDF_REQUEST_PARAMETERS) {
    GNSS_TRACE(TRACE_LEVEL_WARNING, "%s: no location service", GpsIoctlName(code));
    return STATUS_NOT_IMPLEMENTED;
}

// For the handlers that complete their request themselves.
NTSTATUS GpsServiceNotImplementedCompleted(ULONG code, WDFQUEUE queue, WDFREQUEST request,
                                           PWDF_REQUEST_PARAMETERS parameters) {
    const NTSTATUS status = GpsServiceNotImplemented(code, queue, request, parameters);
    // Once completed, the request no longer belongs to the driver, so a caller may use the
    // returned status but not the request.
    WdfRequestComplete(request, status);
    return status;
}

ULONG GpsDispatchAgnssRequest(WDFDEVICE) { return 0; }
void GpsOrbitsStartIntDownloadTimer(ULONG) {}
ULONG GpsBreadcrumbGetBatchSize() { return 0; }  // not known

}  // namespace

// The entries are matched to the members by position. Neighbours with the same signature, such as
// the NI and geofence opens, could be swapped without a compile error, so a new entry must go in
// exactly where the structure declares it.
GPS_LOCATION_SERVICES GpsLocationServices = {
    GpsTimeInjectInit,
    GpsOrbitsInit,
    GpsPositionInjectInit,
    GpsAgnssInit,
    GpsCmdInit,
    GpsAtlInit,
    GPSDriverNIModuleInit,
    GpsDtInit,
    GpsBreadcrumbInit,
    GPSDriverGeofenceModuleInit,
    GpsApplyGtpWwanSetting,
    GpsAgnssCreatePositionWorkItem,
    initGpsHs,
    GpsDtResumeSession,
    GpsBreadcrumbResume,
    GpsAgnssResume,
    GpsOrbitsSchedulerResume,
    GpsNiOpenLocClient,
    GpsGeofenceReopenLocClient,
    GpsWifiUnregisterNotifications,
    GpsAgnssStopTimer,
    GpsNiDeregisterEvents,
    GpsGeofenceDeregisterEvents,
    GpsAgnssSuspend,
    GpsNiCloseLocClient,
    GpsGeofenceCloseLocClient,
    GpsServiceNotImplemented,
    GpsServiceNotImplemented,
    GpsServiceNotImplemented,
    GpsServiceNotImplemented,
    GpsServiceNotImplemented,
    GpsServiceNotImplementedCompleted,
    GpsServiceNotImplementedCompleted,
    GpsDispatchAgnssRequest,
    GpsOrbitsStartIntDownloadTimer,
    GpsBreadcrumbGetBatchSize,
};

// Module threads come and go through here.
void GpsRegisterModuleThread(FDO_DATA* fdo, GPS_THREAD_SLOT slot, HANDLE thread) {
    // The device takes over the handle: GpsWaitModuleThreads closes it and empties the slot once
    // the thread has ended.
    fdo->ThreadHandles[slot] = thread;
    fdo->ThreadAliveBits |= GpsThreadAliveBit[slot];
}

// Clears the bit but keeps the handle, which still has to be closed by the de-initialisation.
void GpsModuleThreadEnds(FDO_DATA* fdo, GPS_THREAD_SLOT slot) { fdo->ThreadAliveBits &= ~GpsThreadAliveBit[slot]; }
