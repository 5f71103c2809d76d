// GpsEvtIoDeviceControl and what it routes to: gates (method, readiness,
// recovery, wake settle), the information requests, the pended listeners
// and the module-bound codes; GpsFindPendingRequest for the modules.
#include "ioctl.h"

#include <cstring>

#include "gnss_power.h"
#include "gnss_trace.h"
#include "registry.h"
#include "services.h"

// Receives the device's I/O control requests and sees that they are answered, parked or passed to
// a module. GpsEvtIoDeviceControl first applies the gates, then answers information requests
// itself, forwards listeners to PendingRequestQueue and sends the rest through
// GpsProcessIoctlRequest to the fix engine or the location services. Modules later fetch a parked
// listener with GpsFindPendingRequest. A request must be completed exactly once, so
// GpsModuleCompletes tells the dispatcher which codes their handlers have already finished. The
// session id remembered here lets a stop request, which is matched by id alone, find the right
// handler.
GPS_PLATFORM_CAPABILITY_COPY GpsPlatformCapability = {0, 0, 1, 0x7B};
// Starts at 6, the value GpsResetProcessState also restores, and is replaced by the version in the
// platform capability request.
std::atomic<ULONG> GpsNegotiatedVersion{6};
// Written when a last-known-good session is started or modified, and compared with the id of a
// later stop.
std::atomic<ULONG> GpsLkgSessionId{0};

namespace {

// This wait and the settle pause below are spent inside the handler of a sequential queue, so they
// also hold back the requests queued behind the current one.
constexpr DWORD GPS_ENGINE_READY_WAIT_MS = 2000;
constexpr DWORD GPS_WAKE_SETTLE_MS = 500;
constexpr ULONG GPS_INT_DOWNLOAD_DELAY_S = 15;

struct GPS_IOCTL_NAME {
    ULONG code;
    const char* name;
};
// Used for trace text only; routing does not depend on it, and a code left out is still handled.
constexpr GPS_IOCTL_NAME kIoctlNames[] = {
    {IOCTL_GNSS_SEND_PLATFORM_CAPABILITY, "IOCTL_GNSS_SEND_PLATFORM_CAPABILITY"},
    {IOCTL_GNSS_GET_DEVICE_CAPABILITY, "IOCTL_GNSS_GET_DEVICE_CAPABILITY"},
    {IOCTL_GNSS_SEND_DRIVERCOMMAND, "IOCTL_GNSS_SEND_DRIVERCOMMAND"},
    {IOCTL_GNSS_START_FIXSESSION, "IOCTL_GNSS_START_FIXSESSION"},
    {IOCTL_GNSS_MODIFY_FIXSESSION, "IOCTL_GNSS_MODIFY_FIXSESSION"},
    {IOCTL_GNSS_STOP_FIXSESSION, "IOCTL_GNSS_STOP_FIXSESSION"},
    {IOCTL_GNSS_GET_FIXDATA, "IOCTL_GNSS_GET_FIXDATA"},
    {IOCTL_GNSS_INJECT_AGNSS, "IOCTL_GNSS_INJECT_AGNSS"},
    {IOCTL_GNSS_LISTEN_AGNSS, "IOCTL_GNSS_LISTEN_AGNSS"},
    {IOCTL_GNSS_LISTEN_ERROR, "IOCTL_GNSS_LISTEN_ERROR"},
    {IOCTL_GNSS_LISTEN_NI, "IOCTL_GNSS_LISTEN_NI"},
    {IOCTL_GNSS_SET_SUPL_HSLP, "IOCTL_GNSS_SET_SUPL_HSLP"},
    {IOCTL_GNSS_CONFIG_SUPL_CERT, "IOCTL_GNSS_CONFIG_SUPL_CERT"},
    {IOCTL_GNSS_RESPOND_NI, "IOCTL_GNSS_RESPOND_NI"},
    {IOCTL_GNSS_EXECUTE_CWTEST, "IOCTL_GNSS_EXECUTE_CWTEST"},
    {IOCTL_GNSS_GET_CHIPSETINFO, "IOCTL_GNSS_GET_CHIPSETINFO"},
    {IOCTL_GNSS_LISTEN_NMEA, "IOCTL_GNSS_LISTEN_NMEA"},
    {IOCTL_GNSS_SET_V2UPL_CONFIG, "IOCTL_GNSS_SET_V2UPL_CONFIG"},
    {IOCTL_GNSS_CREATE_GEOFENCE, "IOCTL_GNSS_CREATE_GEOFENCE"},
    {IOCTL_GNSS_DELETE_GEOFENCE, "IOCTL_GNSS_DELETE_GEOFENCE"},
    {IOCTL_GNSS_LISTEN_GEOFENCE_ALERT, "IOCTL_GNSS_LISTEN_GEOFENCE_ALERT"},
    {IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS, "IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS"},
    {IOCTL_GNSS_LISTEN_DRIVER_REQUEST, "IOCTL_GNSS_LISTEN_DRIVER_REQUEST"},
    {IOCTL_GNSS_LISTEN_BREADCRUMBING_ALERT, "IOCTL_GNSS_LISTEN_BREADCRUMBING_ALERT"},
    {IOCTL_GPS_HALB_GNSS_GTP_WWAN_SET_PROPERTY, "IOCTL_GPS_HALB_GNSS_GTP_WWAN_SET_PROPERTY"},
    {IOCTL_GPS_HALB_GNSS_GTP_WWAN_GET_PROPERTY, "IOCTL_GPS_HALB_GNSS_GTP_WWAN_GET_PROPERTY"},
    {IOCTL_GNSS_INJECT_GSM_CELLINFO, "IOCTL_GNSS_INJECT_GSM_CELLINFO"},
};

// Module-bound codes whose handler completes the request itself.
bool GpsModuleCompletes(ULONG code) {
    switch (code) {
    case IOCTL_GNSS_EXECUTE_CWTEST:
    case IOCTL_GNSS_CREATE_GEOFENCE:
    case IOCTL_GNSS_DELETE_GEOFENCE:
    case IOCTL_GNSS_START_BREADCRUMBING:
    case IOCTL_GNSS_STOP_BREADCRUMBING:
    case IOCTL_GNSS_POP_BREADCRUMBS:
    case IOCTL_GNSS_INJECT_GSM_CELLINFO:
        return true;
    default:
        return false;
    }
}

// Copies bytes because a field in a request buffer need not be aligned for a ULONG. There is no
// bounds check: the caller must already have asked for a buffer of at least offset + 4 bytes.
ULONG GpsReadLe32(const void* buffer, size_t offset) {
    ULONG value;
    std::memcpy(&value, static_cast<const UCHAR*>(buffer) + offset, sizeof value);
    return value;
}

void GpsWriteLe32(void* buffer, size_t offset, ULONG value) {
    std::memcpy(static_cast<UCHAR*>(buffer) + offset, &value, sizeof value);
}

// Copies at most `count` characters and a terminator into the record.
void GpsWriteWide(void* buffer, size_t offset, const char* text, size_t count) {
    // The count includes the terminator: with 25, at most 24 characters are copied, and the field
    // takes up to 50 bytes.
    auto* out = reinterpret_cast<UCHAR*>(buffer) + offset;
    size_t i = 0;
    for (; i + 1 < count && text[i] != '\0'; ++i) {
        // Going through UCHAR keeps a byte above 0x7F from being sign-extended into a wrong wide
        // character.
        const WCHAR c = static_cast<UCHAR>(text[i]);
        std::memcpy(out + i * sizeof(WCHAR), &c, sizeof c);
    }
    const WCHAR nul = 0;
    std::memcpy(out + i * sizeof(WCHAR), &nul, sizeof nul);
}

// The output buffer of exactly `size` bytes, zeroed (the record's unused
// bytes would otherwise carry whatever the caller left there).
NTSTATUS GpsExactOutput(WDFREQUEST request, size_t size, void** buffer) {
    size_t length = 0;
    // The framework refuses a buffer shorter than size; the comparison below refuses a longer one
    // as well.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, size, buffer, &length);
    if (!NT_SUCCESS(status)) return status;
    if (length != size) return STATUS_INVALID_BUFFER_SIZE;
    // For buffered I/O the input and output share one system buffer, so a handler that needs the
    // input must read it before calling this.
    RtlZeroMemory(*buffer, size);
    return STATUS_SUCCESS;
}

void GpsProcessPlatformCapability(WDFQUEUE, WDFREQUEST request, PWDF_REQUEST_PARAMETERS) {
    void* in = nullptr;
    // Only the minimum length is asked for, so a longer record is accepted and its tail ignored.
    // On failure the earlier capability values stay in force.
    const NTSTATUS status = WdfRequestRetrieveInputBuffer(request, GNSS_PLATFORM_CAPABILITY_SIZE, &in, nullptr);
    if (NT_SUCCESS(status)) {
        GpsPlatformCapability = {GpsReadLe32(in, 0), GpsReadLe32(in, 4), GpsReadLe32(in, 8), GpsReadLe32(in, 12)};
        GpsNegotiatedVersion = GpsPlatformCapability.Version;
        GNSS_TRACE(TRACE_LEVEL_INFORMATION, "platform capability version %u, AGNSS injection %u, formats 0x%x",
                   GpsPlatformCapability.Version, GpsPlatformCapability.SupportAgnssInjection,
                   GpsPlatformCapability.AgnssFormatSupported);
    }
    WdfRequestComplete(request, status);
}

void GpsGetChipsetInfo(WDFQUEUE, WDFREQUEST request, PWDF_REQUEST_PARAMETERS) {
    void* out = nullptr;
    const NTSTATUS status = GpsExactOutput(request, GNSS_CHIPSETINFO_SIZE, &out);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    GpsWriteLe32(out, 0, GNSS_CHIPSETINFO_SIZE);
    GpsWriteLe32(out, 4, 6);
    // The text fields lie end to end: 25 wide characters from offset 8 reach 58, and 25 more reach
    // 108, where the version text begins. Changing a count means moving the offsets after it.
    GpsWriteWide(out, 8, "HALBROOK", 25);
    // With no id known the field stays as GpsExactOutput zeroed it, which reads as an empty
    // string.
    if (GpsChipsetIdKnown) GpsWriteWide(out, 58, GpsChipsetId, 25);
    GpsWriteWide(out, 108, "1.0.0.0", 20);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, GNSS_CHIPSETINFO_SIZE);
}

void GpsGetDeviceCapability(WDFQUEUE, WDFREQUEST request, PWDF_REQUEST_PARAMETERS) {
    void* out = nullptr;
    const NTSTATUS status = GpsExactOutput(request, GNSS_DEVICE_CAPABILITY_SIZE, &out);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    // Reported as 0, without a look at the registry, when CheckChipset returns FALSE.
    const ULONG distanceTracking = GpsFixEngine.CheckChipset(0) ? GpsReadRegistryNumber(nullptr, u"IsDBTSupported", 1) : 0;
    const ULONG breadcrumbs = GpsLocationServices.BreadcrumbGetBatchSize();
    // Pairs of byte offset and value. Offsets without a pair, such as 36 to 55 and 60 to 67, keep
    // the zeros from GpsExactOutput. The field at 100 is set only for a batch size above 120: 120
    // gives 0 and 121 gives 1.
    const struct {
        size_t offset;
        ULONG value;
    } fields[] = {
        {0, GNSS_DEVICE_CAPABILITY_SIZE}, {4, 6},  {8, 0},   {12, 0},  {16, 1}, {20, 0x7B}, {24, 0x20},
        {28, distanceTracking},           {32, 1}, {56, 3},  {68, 1},  {72, 1}, {76, 1},    {80, 1},
        {84, 1},                          {88, 0}, {92, GpsReadRegistryNumber(nullptr, u"MaxGeofenceSupported", 195)},
        {96, 1},                          {100, breadcrumbs > 120 ? 1u : 0u},                {104, breadcrumbs},
    };
    for (const auto& field : fields) GpsWriteLe32(out, field.offset, field.value);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, GNSS_DEVICE_CAPABILITY_SIZE);
}

// Forwards a listener to PendingRequestQueue; false when the request was
// completed with the failure.
bool GpsPend(FDO_DATA* fdo, WDFREQUEST request) {
    const NTSTATUS status = WdfRequestForwardToIoQueue(request, fdo->PendingRequestQueue);
    if (NT_SUCCESS(status)) return true;
    WdfRequestComplete(request, status);
    return false;
}

void GpsPendListener(FDO_DATA* fdo, ULONG code, WDFREQUEST request) {
    if (code == IOCTL_GNSS_GET_FIXDATA) {
        void* in = nullptr;
        // GpsFindPendingRequest matches a parked GET_FIXDATA by the session id in its first ULONG,
        // so a request too short to hold one is refused before it is parked.
        if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, sizeof(ULONG), &in, nullptr))) {
            WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
            return;
        }
    }
    // Parking comes before the checks below, so that a thread they wake finds the request in the
    // queue. Data that arrived while no listener was waiting is delivered this way.
    if (!GpsPend(fdo, request)) return;
    switch (code) {
    case IOCTL_GNSS_GET_FIXDATA:
        if (GpsFixAvailable == 1) SetEvent(GpsEvent(fdo, GpsFixEventIndex));
        break;
    case IOCTL_GNSS_LISTEN_AGNSS:
        if (AgnssPendingFlags != 0) GpsLocationServices.DispatchAgnssRequest(fdo->Device);
        break;
    case IOCTL_GNSS_LISTEN_NI:
        // Listeners pass the gate before init has finished, so both the init flag and the queue
        // pointer are tested before the queue is looked at.
        if (GpsInitCompleted && GpsNiMessageQueue != nullptr && !GpsQueueIsEmpty(GpsNiMessageQueue)) {
            SetEvent(GpsEvent(fdo, GpsNiEventIndex));
        }
        break;
    case IOCTL_GNSS_LISTEN_GEOFENCE_ALERT:
        if (GpsGeofenceMessageQueue != nullptr && !GpsQueueIsEmpty(GpsGeofenceMessageQueue)) {
            SetEvent(GpsEvent(fdo, GpsGeofenceEventIndex));
        }
        break;
    default:
        break;
    }
}

// Requests that pass a gate: the platform capability, the listeners and a
// reset of geofence tracking; before the engine is up also the device
// capability.
bool GpsPassesGate(ULONG code, WDFQUEUE queue, WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters,
                   bool beforeInit) {
    // Listeners are only parked here and need no running engine, which is why they may pass.
    if (code == IOCTL_GNSS_SEND_PLATFORM_CAPABILITY || GpsIsListenIoctl(code)) return true;
    // While the engine is recovering the device capability does not pass, and
    // ProcessIoctlWhileRecovering answers it.
    if (beforeInit && code == IOCTL_GNSS_GET_DEVICE_CAPABILITY) return true;
    return GpsIsResetGeofenceTrackingCommand(code, queue, request, parameters) != FALSE;
}

// Reads the ULONG at offset 8, so minimum must be at least 12. Whatever the retrieval error was,
// the caller gets STATUS_INVALID_BUFFER_SIZE. The 0 returned then is no session id, so *status has
// to be tested first.
ULONG GpsFixSessionIdOf(WDFREQUEST request, size_t minimum, NTSTATUS* status) {
    void* in = nullptr;
    *status = WdfRequestRetrieveInputBuffer(request, minimum, &in, nullptr);
    if (!NT_SUCCESS(*status)) {
        *status = STATUS_INVALID_BUFFER_SIZE;
        return 0;
    }
    return GpsReadLe32(in, 8);
}

NTSTATUS GpsRouteFixSession(ULONG code, WDFQUEUE queue, WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters) {
    NTSTATUS status;
    // A stop is routed by id, not by session type. For example, a start of type GNSS_SESSION_LKG
    // with id 7 stores 7, and a stop with id 7 then goes to ProcessLkgFixSession. An id that
    // matches neither remembered session goes to the fix engine.
    if (code == IOCTL_GNSS_STOP_FIXSESSION) {
        const ULONG id = GpsFixSessionIdOf(request, GNSS_STOPFIXSESSION_PARAM_SIZE, &status);
        if (!NT_SUCCESS(status)) return status;
        if (id == GpsLkgSessionId) return GpsFixEngine.ProcessLkgFixSession(code, queue, request, parameters, id);
        if (id == GpsDtSessionId) return GpsLocationServices.DtProcessFixSessionIoctl(code, queue, request, parameters);
        return GpsFixEngine.ProcessSessionIoctl(code, queue, request, parameters);
    }
    const ULONG id = GpsFixSessionIdOf(request, GNSS_FIXSESSION_PARAM_SIZE, &status);
    if (!NT_SUCCESS(status)) return status;
    void* in = nullptr;
    // The result is not tested because the same retrieval with the same size has just succeeded in
    // GpsFixSessionIdOf.
    WdfRequestRetrieveInputBuffer(request, GNSS_FIXSESSION_PARAM_SIZE, &in, nullptr);
    const ULONG type = GpsReadLe32(in, 12);
    if (type == GNSS_SESSION_LKG) {
        // Stored before the handler runs and whatever it returns; a later session of this type
        // replaces the id.
        GpsLkgSessionId = id;
        return GpsFixEngine.ProcessLkgFixSession(code, queue, request, parameters, id);
    }
    if (type == GNSS_SESSION_DISTANCE_TRACKING) {
        return GpsLocationServices.DtProcessFixSessionIoctl(code, queue, request, parameters);
    }
    return GpsFixEngine.ProcessSessionIoctl(code, queue, request, parameters);
}

// The returned status is what the dispatcher completes the request with, except for the codes in
// GpsModuleCompletes, where it is only passed back. A new code needs a case here and, if its
// handler completes the request, an entry there too.
NTSTATUS GpsRouteToModule(ULONG code, WDFQUEUE queue, WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters) {
    switch (code) {
    case IOCTL_GNSS_START_FIXSESSION:
    case IOCTL_GNSS_MODIFY_FIXSESSION:
    case IOCTL_GNSS_STOP_FIXSESSION:
        return GpsRouteFixSession(code, queue, request, parameters);
    case IOCTL_GNSS_SEND_DRIVERCOMMAND:
        return GpsLocationServices.ProcessDriverCommand(code, queue, request, parameters);
    case IOCTL_GNSS_INJECT_AGNSS:
        return GpsLocationServices.ProcessInjectAgnss(code, queue, request, parameters);
    case IOCTL_GNSS_SET_SUPL_HSLP:
    case IOCTL_GNSS_CONFIG_SUPL_CERT:
    case IOCTL_GNSS_SET_V2UPL_CONFIG:
        return GpsLocationServices.SuplProcessConfigIoctl(code, queue, request, parameters);
    case IOCTL_GNSS_RESPOND_NI:
        return GpsLocationServices.NiProcessRespondNi(code, queue, request, parameters);
    case IOCTL_GNSS_CREATE_GEOFENCE:
    case IOCTL_GNSS_DELETE_GEOFENCE:
        return GpsLocationServices.GeofenceProcessIoctl(code, queue, request, parameters);
    case IOCTL_GNSS_START_BREADCRUMBING:
    case IOCTL_GNSS_STOP_BREADCRUMBING:
    case IOCTL_GNSS_POP_BREADCRUMBS:
        return GpsLocationServices.BreadcrumbProcessIoctl(code, queue, request, parameters);
    case IOCTL_GNSS_INJECT_GSM_CELLINFO:
        return GpsFixEngine.InjectGsmCellInfo(queue, request, parameters);
    case IOCTL_GNSS_EXECUTE_CWTEST:
        // Completed on the spot, so the STATUS_SUCCESS returned below never reaches the caller of
        // the IOCTL, who sees STATUS_NOT_SUPPORTED.
        WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

NTSTATUS GnssQueueInitialize(FDO_DATA* fdo) {
    WDF_IO_QUEUE_CONFIG config;
    // Sequential dispatch presents the next request only after the current one has been completed
    // or forwarded. Parking a listener therefore lets the queue move on.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
    config.EvtIoDeviceControl = GpsEvtIoDeviceControl;
    NTSTATUS status = WdfIoQueueCreate(fdo->Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &fdo->DefaultQueue);
    if (!NT_SUCCESS(status)) return status;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    // Listeners can stay parked for a long time. Outside power management they do not keep the
    // device from idling, and they can be fetched while it is not in D0.
    config.PowerManaged = WdfFalse;
    return WdfIoQueueCreate(fdo->Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &fdo->PendingRequestQueue);
}

void GpsEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code) {
    FDO_DATA* fdo = GnssGetFdoData(WdfIoQueueGetDevice(queue));
    // A request arriving shows that the device is still in use, so a query-remove that was not
    // followed by the removal is taken back first.
    GpsUndoQueryRemove(fdo);
    // The low two bits of a control code hold the transfer method. The handlers rely on the system
    // buffer of METHOD_BUFFERED, so other methods are turned away before a buffer is touched.
    if ((code & 3) != METHOD_BUFFERED || code == 0) {
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    if (!GpsInitCompleted) {
        if (!GpsPassesGate(code, queue, request, &parameters, true)) {
            // The return value is ignored and GpsInitCompleted read again: the flag, not the
            // event, decides whether the request may go on.
            GpsWaitEngineReady(fdo);
            if (!GpsInitCompleted) {
                GNSS_TRACE(TRACE_LEVEL_WARNING, "%s: the engine is not up", GpsIoctlName(code));
                WdfRequestComplete(request, STATUS_DEVICE_NOT_READY);
                return;
            }
        }
    } else if (GpsFixEngine.IsRecovering() == 1 && !GpsPassesGate(code, queue, request, &parameters, false)) {
        // The returned status completes the request for every diverted code, because no module
        // handler has seen it.
        WdfRequestComplete(request, GpsFixEngine.ProcessIoctlWhileRecovering(code, queue, request, &parameters));
        return;
    }
    if (fdo->WakeDisarmed) {
        // Clearing an old signal first makes the wait last the full 500 ms unless the event is set
        // meanwhile. Clearing WakeDisarmed afterwards means that one request pays for the pause
        // and the following ones do not.
        ResetEvent(fdo->WakeSettleEvent);
        WaitForSingleObject(fdo->WakeSettleEvent, GPS_WAKE_SETTLE_MS);
        fdo->WakeDisarmed = 0;
    }
    switch (code) {
    case IOCTL_GNSS_SEND_PLATFORM_CAPABILITY:
        GpsProcessPlatformCapability(queue, request, &parameters);
        return;
    case IOCTL_GNSS_GET_DEVICE_CAPABILITY:
        GpsGetDeviceCapability(queue, request, &parameters);
        return;
    case IOCTL_GNSS_GET_CHIPSETINFO:
        GpsGetChipsetInfo(queue, request, &parameters);
        return;
    // Named here because GpsIsListenIoctl does not include it. It is parked like the other
    // listeners but, unlike them, is held at the gates above.
    case IOCTL_GNSS_LISTEN_DRIVER_REQUEST:
        GpsPendListener(fdo, code, request);
        return;
    default:
        break;
    }
    if (GpsIsListenIoctl(code)) {
        GpsPendListener(fdo, code, request);
        return;
    }
    const NTSTATUS status = GpsProcessIoctlRequest(code, queue, request, &parameters);
    // For the listed codes the handler has already completed the request, and completing it a
    // second time is an error in the framework.
    if (!GpsModuleCompletes(code)) WdfRequestComplete(request, status);
}

NTSTATUS GpsProcessIoctlRequest(ULONG code, WDFQUEUE queue, WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters) {
    // The request may already be completed when this returns, so the code below looks only at the
    // control code.
    const NTSTATUS status = GpsRouteToModule(code, queue, request, parameters);
    if (code == IOCTL_GNSS_START_FIXSESSION || code == IOCTL_GNSS_CREATE_GEOFENCE ||
        code == IOCTL_GNSS_START_BREADCRUMBING) {
        ULONG due = GPS_INT_DOWNLOAD_DUE;
        // The exchange succeeds only when the state is still GPS_INT_DOWNLOAD_DUE and changes it
        // in the same step, so two callers cannot both start the timer. The routed status plays no
        // part: a session that failed to start still triggers it.
        if (GpsIntDownloadState.compare_exchange_strong(due, GPS_INT_DOWNLOAD_TIMER_STARTED)) {
            GpsLocationServices.OrbitsStartIntDownloadTimer(GPS_INT_DOWNLOAD_DELAY_S);
        }
    }
    return status;
}

// Takes the first parked request with this code out of the queue; for GET_FIXDATA it must also
// carry the given session id. On success the caller owns *answer and has to complete it; otherwise
// *answer is not written. The function takes the fix lock itself for GET_FIXDATA and LISTEN_AGNSS,
// so a caller must not hold it for those codes.
NTSTATUS GpsFindPendingRequest(WDFQUEUE queue, ULONG code, WDFREQUEST* answer, const ULONG* fixSessionId) {
    const bool fixData = code == IOCTL_GNSS_GET_FIXDATA;
    const bool locked = fixData || code == IOCTL_GNSS_LISTEN_AGNSS;
    // A GET_FIXDATA of another session is out of the queue for a moment during the walk. The lock
    // keeps a second search from missing it then.
    if (locked) GpsAcquireFixLock();
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WDFREQUEST current = nullptr;  // the walk's tag, referenced
    // Starting with this value makes the first pass take the same path as a restart.
    NTSTATUS status = STATUS_NOT_FOUND;
    for (;;) {
        if (status == STATUS_NOT_FOUND) {  // the queue changed: from the start
            status = WdfIoQueueFindRequest(queue, nullptr, nullptr, &parameters, &current);
        }
        if (!NT_SUCCESS(status)) break;
        if (parameters.Parameters.DeviceIoControl.IoControlCode != code) {
            WDFREQUEST next = nullptr;
            // The reference on the current request is dropped only after the search has used it as
            // its starting point. If that request has left the queue, the search reports
            // STATUS_NOT_FOUND and the walk begins again.
            status = WdfIoQueueFindRequest(queue, current, nullptr, &parameters, &next);
            WdfObjectDereference(current);
            current = next;
            continue;
        }
        // One step ahead first: a request put back goes to the head.
        WDFREQUEST next = nullptr;
        WDF_REQUEST_PARAMETERS nextParameters;
        WDF_REQUEST_PARAMETERS_INIT(&nextParameters);
        // Say session 5 and then session 7 are parked and 7 is wanted. The request of 7 is noted
        // as next, 5 is taken out and put back at the head, and the walk goes on at 7. Searching
        // on from the head instead would meet 5 again.
        const NTSTATUS ahead =
            fixData ? WdfIoQueueFindRequest(queue, current, nullptr, &nextParameters, &next) : STATUS_NO_MORE_ENTRIES;
        WDFREQUEST taken = nullptr;
        status = WdfIoQueueRetrieveFoundRequest(queue, current, &taken);
        WdfObjectDereference(current);
        current = nullptr;
        if (!NT_SUCCESS(status)) {
            if (NT_SUCCESS(ahead)) WdfObjectDereference(next);
            // The request was cancelled or taken by someone else between the find and the
            // retrieval, so the walk starts again from the head.
            if (status == STATUS_NOT_FOUND) continue;
            break;
        }
        void* in = nullptr;
        // Codes other than GET_FIXDATA match at once. For GET_FIXDATA a null fixSessionId matches
        // nothing, and the search ends with STATUS_UNSUCCESSFUL.
        if (!fixData || (NT_SUCCESS(WdfRequestRetrieveInputBuffer(taken, sizeof(ULONG), &in, nullptr)) &&
                         fixSessionId != nullptr && GpsReadLe32(in, 0) == *fixSessionId)) {
            if (NT_SUCCESS(ahead)) WdfObjectDereference(next);
            *answer = taken;
            result = STATUS_SUCCESS;
            break;
        }
        // Another session's: back to the queue. One that cannot go back is
        // failed, never handed over as this session's answer.
        const NTSTATUS requeued = WdfRequestRequeue(taken);
        if (!NT_SUCCESS(requeued)) {
            GNSS_TRACE(TRACE_LEVEL_ERROR, "a pended GET_FIXDATA could not go back: %!STATUS!", requeued);
            WdfRequestComplete(taken, requeued);
        }
        if (!NT_SUCCESS(ahead)) break;
        // The reference taken by the look-ahead moves to current along with the handle, and a
        // later pass releases it.
        current = next;
        parameters = nextParameters;
        status = STATUS_SUCCESS;
    }
    if (locked) GpsReleaseFixLock();
    return result;
}

// Used both to let a request through the gates and to park it, so adding a code here changes both.
BOOLEAN GpsIsListenIoctl(ULONG code) {
    switch (code) {
    case IOCTL_GNSS_GET_FIXDATA:
    case IOCTL_GNSS_LISTEN_AGNSS:
    case IOCTL_GNSS_LISTEN_ERROR:
    case IOCTL_GNSS_LISTEN_NI:
    case IOCTL_GNSS_LISTEN_NMEA:
    case IOCTL_GNSS_LISTEN_GEOFENCE_ALERT:
    case IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS:
    case IOCTL_GNSS_LISTEN_BREADCRUMBING_ALERT:
        return TRUE;
    default:
        return FALSE;
    }
}

BOOLEAN GpsIsResetGeofenceTrackingCommand(ULONG code, WDFQUEUE, WDFREQUEST request, PWDF_REQUEST_PARAMETERS) {
    if (code != IOCTL_GNSS_SEND_DRIVERCOMMAND) return FALSE;
    void* in = nullptr;
    size_t length = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, GNSS_DRIVERCOMMAND_MIN_SIZE, &in, &length))) return FALSE;
    // The first ULONG is the size the sender declares: a 40-byte buffer declaring 64 is not
    // accepted as a reset command. This only peeks at the request, which stays open for its
    // handler.
    return length >= GpsReadLe32(in, 0) && GpsReadLe32(in, 8) == GNSS_ResetGeofencesTracking;
}

BOOLEAN GpsWaitEngineReady(FDO_DATA* fdo) {
    const HANDLE initDone = GpsEvent(fdo, GpsInitDoneEventIndex);
    const DWORD wait = WaitForSingleObject(initDone, GPS_ENGINE_READY_WAIT_MS);
    // The event is manual reset, so clearing it makes the next call wait for a new signal. That is
    // why the dispatcher tests GpsInitCompleted before it waits and again afterwards.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_TIMEOUT) ResetEvent(initDone);
    return wait == WAIT_OBJECT_0;
}

// Always returns a string constant, so trace calls can print it without a test. Codes outside the
// table, such as IOCTL_GNSS_START_BREADCRUMBING, share the fallback text.
const char* GpsIoctlName(ULONG code) {
    for (const auto& entry : kIoctlNames) {
        if (entry.code == code) return entry.name;
    }
    return "unknown IOCTL";
}
