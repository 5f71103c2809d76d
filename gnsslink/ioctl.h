// The GNSS device's I/O-control front end: its two queues, the gates every
// request passes, the three information requests answered here, the listen
// requests pended in PendingRequestQueue and the routing of the rest to the
// fix engine and the location services.
#pragma once

#include <wdf/wdf.h>

#include <atomic>

#include "gnss_device.h"

// Codes of the GNSS driver interface (device type 0x22, METHOD_BUFFERED).
constexpr ULONG IOCTL_GNSS_SEND_PLATFORM_CAPABILITY = 0x220004;
constexpr ULONG IOCTL_GNSS_GET_DEVICE_CAPABILITY = 0x220008;
constexpr ULONG IOCTL_GNSS_SEND_DRIVERCOMMAND = 0x22000C;
constexpr ULONG IOCTL_GNSS_START_FIXSESSION = 0x220040;
constexpr ULONG IOCTL_GNSS_MODIFY_FIXSESSION = 0x220044;
constexpr ULONG IOCTL_GNSS_STOP_FIXSESSION = 0x220048;
constexpr ULONG IOCTL_GNSS_GET_FIXDATA = 0x22004C;
constexpr ULONG IOCTL_GNSS_INJECT_AGNSS = 0x220080;
constexpr ULONG IOCTL_GNSS_LISTEN_AGNSS = 0x2200C0;
constexpr ULONG IOCTL_GNSS_LISTEN_ERROR = 0x2200C4;
constexpr ULONG IOCTL_GNSS_LISTEN_NI = 0x220100;
constexpr ULONG IOCTL_GNSS_SET_SUPL_HSLP = 0x220104;
constexpr ULONG IOCTL_GNSS_CONFIG_SUPL_CERT = 0x220108;
constexpr ULONG IOCTL_GNSS_RESPOND_NI = 0x22010C;
constexpr ULONG IOCTL_GNSS_EXECUTE_CWTEST = 0x220110;
constexpr ULONG IOCTL_GNSS_GET_CHIPSETINFO = 0x220118;
constexpr ULONG IOCTL_GNSS_LISTEN_NMEA = 0x22011C;
constexpr ULONG IOCTL_GNSS_SET_V2UPL_CONFIG = 0x220120;
constexpr ULONG IOCTL_GNSS_CREATE_GEOFENCE = 0x220140;
constexpr ULONG IOCTL_GNSS_DELETE_GEOFENCE = 0x220144;
constexpr ULONG IOCTL_GNSS_LISTEN_GEOFENCE_ALERT = 0x220148;
constexpr ULONG IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS = 0x22014C;
constexpr ULONG IOCTL_GNSS_LISTEN_DRIVER_REQUEST = 0x220180;
constexpr ULONG IOCTL_GNSS_START_BREADCRUMBING = 0x2201C0;
constexpr ULONG IOCTL_GNSS_STOP_BREADCRUMBING = 0x2201C4;
constexpr ULONG IOCTL_GNSS_LISTEN_BREADCRUMBING_ALERT = 0x2201C8;
constexpr ULONG IOCTL_GNSS_POP_BREADCRUMBS = 0x2201CC;
constexpr ULONG IOCTL_GPS_HALB_GNSS_GTP_WWAN_SET_PROPERTY = 0x220518;
constexpr ULONG IOCTL_GPS_HALB_GNSS_GTP_WWAN_GET_PROPERTY = 0x22051C;
constexpr ULONG IOCTL_GNSS_INJECT_GSM_CELLINFO = 0x220540;

// Record sizes and offsets the front end reads and writes.
constexpr size_t GNSS_PLATFORM_CAPABILITY_SIZE = 532;
constexpr size_t GNSS_DEVICE_CAPABILITY_SIZE = 604;
constexpr size_t GNSS_CHIPSETINFO_SIZE = 660;
constexpr size_t GNSS_FIXSESSION_PARAM_SIZE = 588;
constexpr size_t GNSS_STOPFIXSESSION_PARAM_SIZE = 524;
constexpr size_t GNSS_DRIVERCOMMAND_MIN_SIZE = 12;
constexpr ULONG GNSS_ResetGeofencesTracking = 16;
constexpr ULONG GNSS_SESSION_DISTANCE_TRACKING = 2;
constexpr ULONG GNSS_SESSION_LKG = 4;

// The last accepted platform capability.
struct GPS_PLATFORM_CAPABILITY_COPY {
    ULONG Size;
    ULONG Version;
    ULONG SupportAgnssInjection;
    ULONG AgnssFormatSupported;
};
extern GPS_PLATFORM_CAPABILITY_COPY GpsPlatformCapability;
extern std::atomic<ULONG> GpsNegotiatedVersion;
extern std::atomic<ULONG> GpsLkgSessionId;

NTSTATUS GnssQueueInitialize(FDO_DATA* fdo);
void GpsEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                           ULONG ioControlCode);
NTSTATUS GpsProcessIoctlRequest(ULONG ioControlCode, WDFQUEUE queue, WDFREQUEST request,
                                PWDF_REQUEST_PARAMETERS parameters);
// Takes the pended request of that code (for GET_FIXDATA: of that fix
// session) off the queue; STATUS_UNSUCCESSFUL when none waits.
NTSTATUS GpsFindPendingRequest(WDFQUEUE queue, ULONG ioControlCode, WDFREQUEST* request, const ULONG* fixSessionId);
BOOLEAN GpsIsListenIoctl(ULONG ioControlCode);
BOOLEAN GpsIsResetGeofenceTrackingCommand(ULONG ioControlCode, WDFQUEUE queue, WDFREQUEST request,
                                          PWDF_REQUEST_PARAMETERS parameters);
BOOLEAN GpsWaitEngineReady(FDO_DATA* fdo);
const char* GpsIoctlName(ULONG ioControlCode);
