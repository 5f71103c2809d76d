// The service table: what the GNSS driver core calls of the fix engine and
// of the location services, one record of entry points each, and the
// variables of theirs the core reads. The core fills both records with its
// own entries (the LOC clients, the configuration answer, the client table,
// the recovery gate); each entry a module does not provide yet answers as
// the module would with nothing to do, and its IOCTL handlers answer
// STATUS_NOT_IMPLEMENTED. Module threads register their handle and alive bit
// here.
#pragma once

#include <wdf/wdf.h>
#include <win32/windows.h>

#include <atomic>

#include "containers.h"
#include "gnss_device.h"
#include "loc_api_v02_client.h"

using GPS_IOCTL_HANDLER = NTSTATUS (*)(ULONG ioControlCode, WDFQUEUE queue, WDFREQUEST request,
                                       PWDF_REQUEST_PARAMETERS parameters);

struct GPS_FIX_ENGINE_SERVICES {
    NTSTATUS (*QMILocInit)(FDO_DATA* fdo);
    void (*ResetSessionState)();
    BOOLEAN (*ReopenLocClient)();
    BOOLEAN (*CloseLocClient)();
    BOOLEAN (*DeregisterEvents)();
    BOOLEAN (*StopTimer)(WDFTIMER timer);
    ULONG (*CompletePendingOnD0Exit)(FDO_DATA* fdo);
    GPS_IOCTL_HANDLER ProcessSessionIoctl;
    NTSTATUS (*ProcessLkgFixSession)(ULONG ioControlCode, WDFQUEUE queue, WDFREQUEST request,
                                     PWDF_REQUEST_PARAMETERS parameters, ULONG fixSessionId);
    NTSTATUS (*InjectGsmCellInfo)(WDFQUEUE queue, WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters);
    NTSTATUS (*ClientTableAdd)(WDFFILEOBJECT file);
    NTSTATUS (*ClientTableRemove)(WDFFILEOBJECT file);
    NTSTATUS (*WaitLocConfigResp)();
    NTSTATUS (*RecoveryModuleInit)(FDO_DATA* fdo);
    ULONG (*IsRecovering)();
    GPS_IOCTL_HANDLER ProcessIoctlWhileRecovering;
    NTSTATUS (*FixDataModuleInit)(FDO_DATA* fdo);
    NTSTATUS (*SetOrbitsVersionCheck)();
    ULONG (*ApplySensorConfig)(ULONG mode);
    BOOLEAN (*CheckChipset)(ULONG mode);
};

struct GPS_LOCATION_SERVICES {
    // Module inits, in the order the init work item runs them.
    NTSTATUS (*TimeInjectModuleInit)(FDO_DATA* fdo);
    NTSTATUS (*OrbitsModuleInit)(FDO_DATA* fdo);
    NTSTATUS (*PositionInjectModuleInit)(FDO_DATA* fdo);
    NTSTATUS (*AgnssModuleInit)(FDO_DATA* fdo);
    NTSTATUS (*CmdModuleInit)(FDO_DATA* fdo);
    NTSTATUS (*ATLModuleInit)(FDO_DATA* fdo);
    NTSTATUS (*NIModuleInit)(FDO_DATA* fdo);
    NTSTATUS (*DTModuleInit)(FDO_DATA* fdo);
    NTSTATUS (*BreadcrumbModuleInit)(FDO_DATA* fdo);
    NTSTATUS (*GeofenceModuleInit)(FDO_DATA* fdo);
    NTSTATUS (*ApplyGtpWwanSetting)();
    NTSTATUS (*AgnssCreatePositionWorkItem)(FDO_DATA* fdo);
    void (*InitHs)(FDO_DATA* fdo);
    // Resume.
    NTSTATUS (*DtResumeSession)();
    NTSTATUS (*BreadcrumbResume)();
    ULONG (*AgnssResume)();
    NTSTATUS (*OrbitsSchedulerResume)(WDFDEVICE device);
    BOOLEAN (*NiOpenLocClient)();
    BOOLEAN (*GeofenceReopenLocClient)();
    // Shutdown.
    void (*WifiUnregisterNotifications)();
    ULONG (*AgnssStopTimer)(WDFTIMER timer);
    ULONG (*NiDeregisterEvents)();
    ULONG (*GeofenceDeregisterEvents)();
    ULONG (*AgnssSuspend)();
    ULONG (*NiCloseLocClient)();
    ULONG (*GeofenceCloseLocClient)();
    // IOCTL handlers.
    GPS_IOCTL_HANDLER ProcessDriverCommand;
    GPS_IOCTL_HANDLER ProcessInjectAgnss;
    GPS_IOCTL_HANDLER SuplProcessConfigIoctl;
    GPS_IOCTL_HANDLER NiProcessRespondNi;
    GPS_IOCTL_HANDLER DtProcessFixSessionIoctl;
    GPS_IOCTL_HANDLER GeofenceProcessIoctl;    // completes the request itself
    GPS_IOCTL_HANDLER BreadcrumbProcessIoctl;  // completes the request itself
    ULONG (*DispatchAgnssRequest)(WDFDEVICE device);
    void (*OrbitsStartIntDownloadTimer)(ULONG seconds);
    ULONG (*BreadcrumbGetBatchSize)();
};

extern GPS_FIX_ENGINE_SERVICES GpsFixEngine;
extern GPS_LOCATION_SERVICES GpsLocationServices;

// ------------------------------------------------ variables the core reads
// The fix engine's.
extern std::atomic<locClientHandleType> GpsMainLocClient;
extern std::atomic<BOOLEAN> GpsRecovering;
extern std::atomic<LONG> GpsFixAvailable;
extern WDFTIMER GpsFixSessionTimer;
extern ULONG GpsDelayedStopFixReqTimer;
constexpr size_t GPS_SATELLITE_REPORT_BYTES = 10336;
extern UCHAR GpsSatelliteReport[GPS_SATELLITE_REPORT_BYTES];
constexpr size_t GPS_CHIPSET_ID_BYTES = 60;
extern CHAR GpsChipsetId[GPS_CHIPSET_ID_BYTES];
extern BOOLEAN GpsChipsetIdKnown;
// The location services'.
extern std::atomic<ULONG> AgnssPendingFlags;
extern std::atomic<ULONG> GpsIntDownloadState;
extern std::atomic<ULONG> GpsDtSessionId;
extern GPS_QUEUE* GpsNiMessageQueue;
extern GPS_QUEUE* GpsGeofenceMessageQueue;
extern WDFTIMER GpsAgnssPositionTimer;
constexpr ULONG GPS_ORBITS_TIMERS = 5;
extern WDFTIMER GpsOrbitsTimers[GPS_ORBITS_TIMERS];
constexpr ULONG GPS_INT_DOWNLOAD_DUE = 2;
constexpr ULONG GPS_INT_DOWNLOAD_TIMER_STARTED = 3;

// The modules' wait locks (four of the fix engine, twelve of the location
// services), deleted at de-initialisation.
constexpr ULONG GPS_MODULE_LOCKS = 16;
enum GPS_LOCK_SLOT : ULONG { GpsFixLockSlot, GpsReportLockSlot, GpsSessionLockSlot, GpsRecoveryLockSlot };
extern WDFWAITLOCK GpsModuleLocks[GPS_MODULE_LOCKS];

// ---------------------------------------------------- what the core offers
// A module thread's handle and alive bit (cleared by GpsModuleThreadEnds).
void GpsRegisterModuleThread(FDO_DATA* fdo, GPS_THREAD_SLOT slot, HANDLE thread);
void GpsModuleThreadEnds(FDO_DATA* fdo, GPS_THREAD_SLOT slot);

void GpsAcquireFixLock();
void GpsReleaseFixLock();

// The LOC client open-retry policy: `open` is tried until it succeeds, the
// attempts run out, or the device leaves (D3Final, InD0 clear, a
// query-remove). OpenedNow / Stopped / ExitSignalled tell why it ended.
enum class GpsRetryEnd { Opened, AttemptsUsed, Stopped, ExitSignalled };
GpsRetryEnd GpsOpenLocClientWithRetry(FDO_DATA* fdo, const char* name, locClientEventMaskType mask,
                                      const locClientCallbacksType* callbacks, locClientHandleType* handle,
                                      void* cookie);

// An empty REG_EVENTS (no mask, no client string) on an open client; true
// when the service accepted it.
bool GpsDeregisterLocEvents(const char* name, locClientHandleType handle);
// Closes the client `handle` holds and clears it.
void GpsCloseLocClient(const char* name, std::atomic<locClientHandleType>& handle);

// The LOC status of a response indication as an NTSTATUS.
NTSTATUS GpsLocStatusToNtStatus(ULONG locStatus);

// The event masks of the three clients.
constexpr locClientEventMaskType GPS_MAIN_CLIENT_MASK = 0x80082133;
constexpr locClientEventMaskType GPS_MAIN_CLIENT_MASK_WLAN = 0x80082333;
constexpr locClientEventMaskType GPS_NI_CLIENT_MASK = 0x8;
constexpr locClientEventMaskType GPS_GEOFENCE_CLIENT_MASK = 0x408000;
constexpr locClientEventMaskType GPS_GEOFENCE_CLIENT_MASK_WLAN = 0x608000;
